/*
 * Replaces, renames and removes files so that a change reaches the disk in a fixed order. A write
 * sweeps old leftovers, fills a new temporary file beside the target, syncs it, renames it and
 * then syncs the folder. Syncing the content before the rename keeps a crash from leaving the
 * target's name on unwritten data; syncing the folder makes the rename itself last. The test hook
 * is process-wide and has no lock, so it should be set while no write is running.
 */
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/fdio.hpp"
#include "util/unique_fd.hpp"

namespace corvane::atomic_file {
namespace {

// Returns a reference so that the setter and both renaming functions share one hook. It starts
// empty, hence the test before each call.
std::function<void(const std::filesystem::path&)>& before_rename_hook() {
    static std::function<void(const std::filesystem::path&)> hook;
    return hook;
}

// Creation and sweep both build on these constants and must agree: "a" becomes "a.tmp-" plus 12
// hex digits.
constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kSuffixBytes = 6;  // written as twice as many hex digits
constexpr std::chrono::minutes kLeftoverAge{1};

std::string random_suffix() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : crypto::random_bytes(kSuffixBytes)) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
    }
    return out;
}

// Opens a fresh temporary file next to the target; O_EXCL so that nothing already there (a file,
// a planted link) is ever reused.
std::pair<std::filesystem::path, int> create_temporary(const std::filesystem::path& target) {
    // Only a name collision is retried, with a new suffix each time, for nine attempts at most;
    // any other error ends the loop at once.
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path temp = target;
        temp += std::string(kTemporaryMark) + random_suffix();
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return {temp, fd};
        if (errno != EEXIST || attempt >= 8) fail_io("Cannot create", temp, errno);
    }
}

void write_all(int fd, std::string_view content, const std::filesystem::path& p) {
    if (const int err = fdio::write_all(fd, content); err != 0) fail_io("Cannot write", p, err);
}

// A bare file name has an empty parent path, which cannot be opened, so the current folder stands
// in.
std::filesystem::path folder_of(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail_io("Cannot open folder", folder, errno);
    UniqueFd dir(fd);
    // Some file systems do not sync folders; the rename itself has happened either way.
    if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
        fail_io("Cannot sync folder", folder, errno);
    }
}

}  // namespace

void write(const std::filesystem::path& target, std::string_view content) {
    const std::filesystem::path folder = folder_of(target);
    remove_stale_leftovers(folder, target.filename().string() + std::string(kTemporaryMark),
                           2 * kSuffixBytes);
    auto [temp, raw_fd] = create_temporary(target);
    UniqueFd fd(raw_fd);
    try {
        // The umask may have taken bits away; make the mode exact.
        if (::fchmod(fd.get(), 0600) != 0) fail_io("Cannot set permissions of", temp, errno);
        write_all(fd.get(), content, temp);
        if (::fsync(fd.get()) != 0) fail_io("Cannot sync", temp, errno);
        // Closed explicitly to see the result: a late write error may show up only here, and it
        // has to stop the rename.
        if (fd.close() != 0) fail_io("Cannot close", temp, errno);
        // Inside the try block, so an exception from the hook also removes the temporary file.
        if (const auto& hook = before_rename_hook()) hook(temp);
        if (::rename(temp.c_str(), target.c_str()) != 0) fail_io("Cannot replace", target, errno);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // Outside the try block, because after the rename there is no temporary file left to unlink.
    sync_folder(folder);
}

void rename_over(const std::filesystem::path& from, const std::filesystem::path& target) {
    // Unlike in `write`, a failure here leaves `from` where it is; cleaning it up is up to the
    // caller.
    if (const auto& hook = before_rename_hook()) hook(from);
    if (::rename(from.c_str(), target.c_str()) != 0) fail_io("Cannot replace", target, errno);
    sync_folder(folder_of(target));
}

void remove(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0) {
        // Nothing was removed, so there is no folder change to sync.
        if (errno == ENOENT) return;
        fail_io("Cannot remove", file, errno);
    }
    sync_folder(folder_of(file));
}

void remove_stale_leftovers(const std::filesystem::path& folder, std::string_view prefix,
                            std::size_t suffixLength) {
    const auto cutoff = std::chrono::system_clock::now() - kLeftoverAge;
    std::error_code ec;
    // The error_code overloads keep a missing or unreadable folder from throwing; the loop then
    // just ends.
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The exact length matters: with the prefix "a.tmp-" only names of 18 characters qualify,
        // so "a.tmp-notes" stays.
        if (name.size() != prefix.size() + suffixLength || !name.starts_with(prefix)) continue;
        struct stat st {};
        // lstat looks at the entry itself, so a symbolic link is skipped whatever it points to.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // The result is ignored, as another process may have swept the same file first.
        if (changed < cutoff) ::unlink(it->path().c_str());
    }
}

void set_before_rename_hook(std::function<void(const std::filesystem::path&)> hook) {
    before_rename_hook() = std::move(hook);
}

}  // namespace corvane::atomic_file
