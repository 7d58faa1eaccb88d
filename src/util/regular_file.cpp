#include "util/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util/unique_fd.hpp"

namespace corvane::regular_file {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, int err) {
    throw InputOutputException("Cannot read " + path.string() + ": " + std::strerror(err));
}

// A bound in words: "1 MiB", "1000 bytes".
std::string limit_text(std::size_t limit) {
    constexpr std::size_t kMiB = 1024 * 1024;
    if (limit >= kMiB && limit % kMiB == 0) return std::to_string(limit / kMiB) + " MiB";
    return std::to_string(limit) + " bytes";
}

[[noreturn]] void too_large(const std::filesystem::path& path, std::size_t limit) {
    throw Refused("Cannot read " + path.string() + ": the file is larger than the limit of " +
                      limit_text(limit),
                  Refused::Reason::TooLarge);
}

// Reads `fd` to its end, but one byte past the bound at most: a regular file's size may have
// grown since `st` was taken, and a pipe has none. A regular file already over the bound is
// refused before anything is read.
std::string read_to_bound(int fd, const struct stat& st, const std::filesystem::path& path,
                          std::size_t limit) {
    std::string content;
    if (S_ISREG(st.st_mode)) {
        if (static_cast<std::uintmax_t>(st.st_size) > limit) too_large(path, limit);
        content.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buffer[8192];
    while (content.size() <= limit) {
        const std::size_t room = limit - content.size();
        const std::size_t want = room < sizeof buffer ? room + 1 : sizeof buffer;
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(path, errno);
        }
        if (n == 0) return content;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    too_large(path, limit);
}

// Without O_NONBLOCK the open of a FIFO waits for a writer; regular files ignore the flag.
constexpr int kOpenRegular = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::string read_regular(int raw, const std::filesystem::path& path, std::size_t limit) {
    UniqueFd fd(raw);
    if (fd.get() < 0) fail(path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(path, errno);
    if (!S_ISREG(st.st_mode)) {
        throw Refused("Cannot read " + path.string() + ": not a regular file",
                      Refused::Reason::NotRegularFile);
    }
    return read_to_bound(fd.get(), st, path, limit);
}

}  // namespace

std::string read(const std::filesystem::path& path, std::size_t limit) {
    return read_regular(::open(path.c_str(), kOpenRegular), path, limit);
}

std::string read_in(int folder, const std::string& name, const std::filesystem::path& path,
                    std::size_t limit) {
    return read_regular(::openat(folder, name.c_str(), kOpenRegular | O_NOFOLLOW), path, limit);
}

std::string read_named(const std::filesystem::path& path, std::size_t limit) {
    int raw = -1;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    UniqueFd fd(raw);
    if (fd.get() < 0) fail(path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(path, errno);
    if (S_ISDIR(st.st_mode)) fail(path, EISDIR);
    return read_to_bound(fd.get(), st, path, limit);
}

}  // namespace corvane::regular_file
