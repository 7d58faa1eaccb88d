#include "util/owner_only.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/errors.hpp"
#include "util/unique_fd.hpp"

namespace corvane::owner_only {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const fs::path& folder, int err) {
    throw InputOutputException("Cannot create folder " + folder.string() + ": " +
                               std::strerror(err));
}

bool is_folder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void make_missing(const fs::path& folder) {
    if (is_folder(folder)) return;
    const fs::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder) make_missing(parent);
    if (::mkdir(folder.c_str(), 0700) != 0) {
        if (errno == EEXIST && is_folder(folder)) return;  // made by another process meanwhile
        fail(folder, errno);
    }
    // The umask may have taken bits away; the descriptor makes sure it is the folder just made.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) {
        (void)::fchmod(fd.get(), 0700);
    } else {
        (void)::chmod(folder.c_str(), 0700);  // a umask that took the owner's read permission
    }
}

}  // namespace

void make_folder(const fs::path& folder) {
    make_missing(folder);
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
        narrow(fd.get());
    } else if (errno == EACCES) {
        // A folder its owner cannot list can still be narrowed by name.
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
            ::chmod(folder.c_str(), st.st_mode & 07700);
        }
    }
}

void narrow(int fd) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_mode & 077) == 0) return;
    (void)::fchmod(fd, st.st_mode & 07700);
}

}  // namespace corvane::owner_only
