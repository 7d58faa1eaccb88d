#pragma once
// An exclusive advisory lock (flock) on a lock file, between processes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace corvane {

class FileLock {
public:
    // Opens `path` (created owner-only when missing, never through a symbolic link) and waits up
    // to `timeout` until no other process holds its lock; InputOutputException when the file
    // cannot be opened or the time is up. The kernel drops the lock when its process ends, so a
    // lock file left behind holds nobody up. A process that locks a file again while it holds it
    // gets a nested hold; the lock goes with the last one.
    static FileLock acquire(const std::filesystem::path& path, std::chrono::milliseconds timeout);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    FileLock(dev_t device, ino_t inode) : device_(device), inode_(inode), held_(true) {}

    dev_t device_;
    ino_t inode_;
    bool held_;
};

}  // namespace corvane
