/*
 * Creates a set of files that share one base name, keeps each open until its content is written,
 * and can remove them again. create() notes the device and inode of each file, and removal
 * compares them with what the path names now. Writing closes the descriptor, so each file takes
 * its content once. Members sit in the order of the File enum, whose values serve as the index.
 */
#include "cli/ephemeral_key_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/fdio.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;

std::string_view suffix(EphemeralKeyFiles::File file) {
    switch (file) {
        case EphemeralKeyFiles::File::PrivateKey:
            return "";
        case EphemeralKeyFiles::File::PublicKey:
            return ".pub";
        case EphemeralKeyFiles::File::Certificate:
            return "-cert.pub";
        case EphemeralKeyFiles::File::Putty:
            return ".ppk";
    }
    return "";
}

}  // namespace

EphemeralKeyFiles EphemeralKeyFiles::create(const fs::path& folder, const std::string& prefix,
                                            bool withPutty,
                                            const std::function<std::uint64_t()>& nextNumber) {
    // Must follow the order of the File enum, since members_ is filled in this order. Putty stands
    // last, so leaving it out shifts no other index.
    constexpr File kAll[] = {File::PrivateKey, File::PublicKey, File::Certificate, File::Putty};
    const std::span<const File> wanted(kAll, withPutty ? 4 : 3);

    for (int attempt = 1; attempt <= kNamesTried; ++attempt) {
        EphemeralKeyFiles set;
        const std::string base = (folder / (prefix + std::to_string(nextNumber()))).string();
        for (File file : wanted) {
            fs::path path = base + std::string(suffix(file));
            // O_EXCL: a file or link already there, whoever made it, is never opened.
            UniqueFd fd(
                ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd.get() < 0) {
                // Saved first, because the system calls in removeAll() can change errno.
                const int err = errno;
                set.removeAll();
                if (err != EEXIST) fail_io("Cannot create", path, err);
                // Leaves only the inner loop. The file whose name was taken never joined members_,
                // so the size check below fails and the next number is tried.
                break;
            }
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) {
                const int err = errno;
                (void)::unlink(path.c_str());  // made a moment ago, not yet known by its inode
                set.removeAll();
                fail_io("Cannot create", path, err);
            }
            // The identity comes from the open descriptor, not the path, so it is that of the file
            // made here.
            set.members_.push_back({std::move(path), std::move(fd), st.st_dev, st.st_ino});
        }
        if (set.members_.size() == wanted.size()) return set;
    }
    throw InputOutputException("Cannot create the key files in " + folder.string() + ": " +
                               std::to_string(kNamesTried) + " names in a row were taken");
}

const fs::path& EphemeralKeyFiles::path(File file) const { return members_[indexOf(file)].path; }

void EphemeralKeyFiles::write(File file, std::string_view content) {
    Member& m = members_[indexOf(file)];
    if (m.fd.get() < 0) throw IllegalStateException("Already written: " + m.path.string());
    if (const int err = fdio::write_all(m.fd.get(), content); err != 0) {
        fail_io("Cannot write", m.path, err);
    }
    // Some file systems report a failed write only at close, so its result counts too. After
    // either failure the file stays until remove() or removeAll() is called.
    if (m.fd.close() != 0) fail_io("Cannot write", m.path, errno);
}

void EphemeralKeyFiles::writeAndWipe(File file, std::string& secret) {
    try {
        write(file, secret);
    } catch (...) {
        // Wiped before the exception goes on, also when write() refused the file without writing
        // anything.
        crypto::wipe(secret);
        throw;
    }
    crypto::wipe(secret);
}

void EphemeralKeyFiles::remove(File file) noexcept {
    // Not indexOf(), which throws: out of a noexcept function that would end the program. Putty in
    // a set made without it is passed over.
    const auto index = static_cast<std::size_t>(file);
    if (index < members_.size()) removeIfOurs(members_[index]);
}

void EphemeralKeyFiles::removeAll() noexcept {
    for (Member& m : members_) removeIfOurs(m);
}

void EphemeralKeyFiles::removeIfOurs(Member& m) noexcept {
    if (m.removed) return;
    // Set before the attempt, so a failed removal is not tried again.
    m.removed = true;
    (void)m.fd.close();
    // In a folder with the sticky bit nobody else can replace our file; elsewhere the check keeps
    // us from removing what another account has put there since.
    struct stat st {};
    // lstat looks at a link itself, so a link put in place of our file does not match, even one
    // that points to it.
    if (::lstat(m.path.c_str(), &st) == 0 && st.st_dev == m.device && st.st_ino == m.inode) {
        (void)::unlink(m.path.c_str());
    }
}

std::size_t EphemeralKeyFiles::indexOf(File file) const {
    const auto index = static_cast<std::size_t>(file);
    if (index >= members_.size()) throw IllegalStateException("No such file in the set");
    return index;
}

}  // namespace corvane::cli
