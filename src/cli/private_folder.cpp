#include "cli/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "util/errors.hpp"
#include "util/fdio.hpp"
#include "util/regular_file.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void taken(const fs::path& path) {
    throw InputOutputException("Cannot use " + path.string() +
                               ": the folder made there was moved or replaced by another "
                               "account; no key was written");
}

}  // namespace

PrivateFolder PrivateFolder::create(const fs::path& parent, const std::string& prefix) {
    const std::string pattern = (parent / (prefix + "XXXXXX")).string();
    std::string name = pattern;
    if (::mkdtemp(name.data()) == nullptr) {
        const int err = errno;
        fail_io("Cannot create", pattern, err);
    }
    return PrivateFolder(fs::path(name));
}

PrivateFolder::PrivateFolder(const fs::path& path) : path_(path) {
    fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd_.get() < 0) {
        const int err = errno;
        // Gone, a link, something else, or a folder we may not enter: not the one just made.
        if (err == ENOENT || err == ELOOP || err == ENOTDIR || err == EACCES) taken(path);
        fail_io("Cannot open", path, err);
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
        const int err = errno;
        fail_io("Cannot open", path, err);
    }
    // Its group may come from a set-group-ID parent, with that bit; access for others may not.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        taken(path);
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
}

PrivateFolder::~PrivateFolder() {
    for (const std::string& name : names_) (void)::unlinkat(fd_.get(), name.c_str(), 0);
    // Only while the name still leads to this folder: what someone put in its place is theirs.
    // A folder they renamed away stays where they put it, empty.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device_ &&
        st.st_ino == inode_) {
        (void)::rmdir(path_.c_str());
    }
}

void PrivateFolder::write(const std::string& name, std::string_view content) {
    const fs::path shown = path_ / name;
    UniqueFd file(::openat(fd_.get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        const int err = errno;
        // Only the folder's own removal leaves nothing to create a file in: someone else's,
        // since in a folder without the sticky bit anyone may remove an empty folder.
        if (err == ENOENT) taken(path_);
        fail_io("Cannot write", shown, err);
    }
    names_.push_back(name);
    if (const int err = fdio::write_all(file.get(), content); err != 0) {
        fail_io("Cannot write", shown, err);
    }
    if (file.close() != 0) {
        const int err = errno;
        fail_io("Cannot write", shown, err);
    }
}

void PrivateFolder::adopt(const std::string& name) { names_.push_back(name); }

bool PrivateFolder::holds(const std::string& name) const {
    struct stat st {};
    return ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string PrivateFolder::read(const std::string& name, std::size_t limit) const {
    return regular_file::read_in(fd_.get(), name, path_ / name, limit);
}

}  // namespace corvane::cli
