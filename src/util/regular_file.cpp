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

// Reads what is left of `fd` up to the bound; one byte past it at most, since a size seen before
// may have grown since and a pipe has none.
std::string read_to_bound(int fd, const std::filesystem::path& path, std::size_t limit,
                          std::size_t expected) {
    std::string content;
    content.reserve(expected);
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

// A regular file's size over the bound refuses it before anything is read.
void check_size(const struct stat& st, const std::filesystem::path& path, std::size_t limit) {
    if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > limit) {
        too_large(path, limit);
    }
}

std::size_t expected_size(const struct stat& st) {
    return S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
}

}  // namespace

std::string read(const std::filesystem::path& path, std::size_t limit) {
    // Without O_NONBLOCK the open of a FIFO waits for a writer; regular files ignore the flag.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) fail(path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(path, errno);
    if (!S_ISREG(st.st_mode)) {
        throw Refused("Cannot read " + path.string() + ": not a regular file",
                      Refused::Reason::NotRegularFile);
    }
    check_size(st, path, limit);
    return read_to_bound(fd.get(), path, limit, expected_size(st));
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
    check_size(st, path, limit);
    return read_to_bound(fd.get(), path, limit, expected_size(st));
}

}  // namespace corvane::regular_file
