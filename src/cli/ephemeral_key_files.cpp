#include "cli/ephemeral_key_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/fdio.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
    throw InputOutputException(what + " " + path.string() + ": " + std::strerror(err));
}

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
    std::vector<File> wanted{File::PrivateKey, File::PublicKey, File::Certificate};
    if (withPutty) wanted.push_back(File::Putty);

    for (int attempt = 1; attempt <= kNamesTried; ++attempt) {
        EphemeralKeyFiles set;
        const std::string base = (folder / (prefix + std::to_string(nextNumber()))).string();
        bool taken = false;
        for (File file : wanted) {
            fs::path path = base + std::string(suffix(file));
            // O_EXCL: a file or link already there, whoever made it, is never opened.
            UniqueFd fd(
                ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            struct stat st {};
            if (fd.get() >= 0 && ::fstat(fd.get(), &st) != 0) {
                const int err = errno;
                (void)::unlink(path.c_str());  // made a moment ago, not yet known by its inode
                set.removeAll();
                fail("Cannot create", path, err);
            }
            if (fd.get() < 0) {
                const int err = errno;
                set.removeAll();
                if (err != EEXIST) fail("Cannot create", path, err);
                taken = true;
                break;
            }
            set.members_.push_back({file, std::move(path), std::move(fd), st.st_dev, st.st_ino});
        }
        if (!taken) return set;
    }
    throw InputOutputException("Cannot create the key files in " + folder.string() + ": " +
                               std::to_string(kNamesTried) + " names in a row were taken");
}

const fs::path& EphemeralKeyFiles::path(File file) const {
    const Member* m = find(file);
    if (m == nullptr) throw IllegalStateException("No such file in the set");
    return m->path;
}

bool EphemeralKeyFiles::has(File file) const { return find(file) != nullptr; }

void EphemeralKeyFiles::write(File file, std::string_view content) {
    Member& m = member(file);
    if (m.fd.get() < 0) throw IllegalStateException("Already written: " + m.path.string());
    if (const int err = fdio::write_all(m.fd.get(), content); err != 0) {
        fail("Cannot write", m.path, err);
    }
    if (m.fd.close() != 0) fail("Cannot write", m.path, errno);
}

void EphemeralKeyFiles::writeAndWipe(File file, std::string& secret) {
    try {
        write(file, secret);
    } catch (...) {
        crypto::wipe(secret);
        throw;
    }
    crypto::wipe(secret);
}

void EphemeralKeyFiles::remove(File file) noexcept {
    for (Member& m : members_) {
        if (m.file == file) removeIfOurs(m);
    }
}

void EphemeralKeyFiles::removeAll() noexcept {
    for (Member& m : members_) removeIfOurs(m);
}

void EphemeralKeyFiles::removeIfOurs(Member& m) noexcept {
    if (m.removed) return;
    m.removed = true;
    (void)m.fd.close();
    // In a folder with the sticky bit nobody else can replace our file; elsewhere the check keeps
    // us from removing what another account has put there since.
    struct stat st {};
    if (::lstat(m.path.c_str(), &st) == 0 && st.st_dev == m.device && st.st_ino == m.inode) {
        (void)::unlink(m.path.c_str());
    }
}

EphemeralKeyFiles::Member& EphemeralKeyFiles::member(File file) {
    for (Member& m : members_) {
        if (m.file == file) return m;
    }
    throw IllegalStateException("No such file in the set");
}

const EphemeralKeyFiles::Member* EphemeralKeyFiles::find(File file) const {
    for (const Member& m : members_) {
        if (m.file == file) return &m;
    }
    return nullptr;
}

}  // namespace corvane::cli
