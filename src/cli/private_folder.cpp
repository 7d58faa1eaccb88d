#include "cli/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
        throw InputOutputException("Cannot create " + pattern + ": " + std::strerror(errno));
    }
    return PrivateFolder(fs::path(name));
}

PrivateFolder::PrivateFolder(const fs::path& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), path_(path) {
    if (fd_.get() < 0) {
        // Gone, a link, something else, or a folder we may not enter: not the one just made.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == EACCES) taken(path);
        throw InputOutputException("Cannot open " + path.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
        throw InputOutputException("Cannot open " + path.string() + ": " + std::strerror(errno));
    }
    // Group bits may come from a set-group-ID parent; access for anyone else may not.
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
        throw InputOutputException("Cannot write " + shown.string() + ": " + std::strerror(errno));
    }
    names_.push_back(name);
    if (const int err = fdio::write_all(file.get(), content); err != 0) {
        throw InputOutputException("Cannot write " + shown.string() + ": " + std::strerror(err));
    }
    if (file.close() != 0) {
        throw InputOutputException("Cannot write " + shown.string() + ": " + std::strerror(errno));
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
