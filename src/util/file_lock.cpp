/*
 * Holds one flock per file for the whole process and shares it through a registry keyed by device
 * and inode. acquire opens the path, then either deepens a hold already registered or polls until
 * it gets the lock and registers the descriptor. Each destructor of a held FileLock gives back one
 * level, and the last one closes the descriptor. registry_mutex guards the registry and is not
 * held while polling.
 */
#include "util/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/errors.hpp"
#include "util/unique_fd.hpp"

namespace corvane {
namespace {

// A flock belongs to an open file description: a second open of the same file in this process
// would wait for the first forever. So this process keeps one descriptor per locked file.
struct Held {
    // Device and inode identify the file itself, so two different paths to it find the same entry.
    dev_t device;
    ino_t inode;
    int fd;
    int depth;
};

std::mutex registry_mutex;
std::vector<Held> registry;

std::vector<Held>::iterator find_held(dev_t device, ino_t inode) {
    return std::find_if(registry.begin(), registry.end(),
                        [&](const Held& h) { return h.device == device && h.inode == inode; });
}

}  // namespace

FileLock FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail_io("Cannot open lock file", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail_io("Cannot examine lock file", path, errno);
    {
        const std::lock_guard<std::mutex> guard(registry_mutex);
        const auto held = find_held(st.st_dev, st.st_ino);
        if (held != registry.end()) {
            ++held->depth;
            return FileLock(st.st_dev, st.st_ino);
        }
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::chrono::milliseconds pause(5);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) fail_io("Cannot lock", path, errno);
        // Checked only after a failed try, so a zero timeout still makes one attempt.
        if (std::chrono::steady_clock::now() >= deadline) {
            throw InputOutputException("Timed out waiting for another corvane process to release " +
                                       path.string());
        }
        std::this_thread::sleep_for(pause);
        // Pauses run 5, 10, 20, 40, 80 and then 100 ms, so a long wait polls about ten times a
        // second.
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    const std::lock_guard<std::mutex> guard(registry_mutex);
    registry.push_back({st.st_dev, st.st_ino, fd.release(), 1});
    return FileLock(st.st_dev, st.st_ino);
}

// The moved-from object gives up its hold, so each acquire lowers the depth only once.
FileLock::FileLock(FileLock&& other) noexcept
    : device_(other.device_), inode_(other.inode_), held_(std::exchange(other.held_, false)) {}

FileLock::~FileLock() {
    if (!held_) return;
    const std::lock_guard<std::mutex> guard(registry_mutex);
    const auto held = find_held(device_, inode_);
    // With depth 2 this leaves 1 and keeps the lock; with depth 1 it reaches 0 and goes on to
    // close.
    if (held == registry.end() || --held->depth > 0) return;
    ::close(held->fd);  // releases the lock
    registry.erase(held);
}

}  // namespace corvane
