// Loaded with LD_PRELOAD into `corvane` to interrupt its saves: every libc call that changes a
// file or folder under one folder (creating, writing, syncing and closing a file, renaming,
// linking, unlinking, making a folder) is an event, numbered from 1 in the order the process
// makes them. At one chosen event the process is killed (before or after the call) or the call
// fails with the errno a full or failing disk gives; everything else passes straight through.
//
//   CORVANE_FAULT_DIR     the folder whose changes are events; unset: the library does nothing
//   CORVANE_FAULT_LOG     a file (outside the folder) to append one line per event to:
//                         "<n> <kind> <path>", and " <action>" on the event acted on
//   CORVANE_FAULT_AT      the event to act on, from 1
//   CORVANE_FAULT_ACTION  kill-before | kill-after | fail
//
// errors.log in the folder is left out: appending to it is the error report, not a save.
// Only calls that go through the dynamic symbol table are seen: the store's own code and
// libstdc++'s, not glibc's internal ones (hence mkstemp and remove are caught here themselves).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace {

enum class Action { None, KillBefore, KillAfter, Fail };

constexpr int kMaxFd = 65536;
constexpr std::size_t kPathMax = 8192;

// What an open descriptor is to us: not ours, ours for reading (or a folder), ours for writing.
enum : unsigned char { kNotOurs = 0, kOursRead = 1, kOursWrite = 2 };
std::atomic<unsigned char> g_fds[kMaxFd];

char g_dir[kPathMax];
std::size_t g_dir_length = 0;
char g_log[kPathMax];
long g_at = 0;
Action g_action = Action::None;
std::atomic<long> g_events{0};
std::atomic<int> g_log_fd{-1};
// A write failed half-way by a full disk: the next write on that descriptor fails outright.
std::atomic<int> g_full_fd{-1};

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define REAL(name) static const auto real_##name = real<decltype(&::name)>(#name)

__attribute__((constructor)) void configure() {
    const char* dir = getenv("CORVANE_FAULT_DIR");
    if (dir == nullptr || dir[0] != '/' || strlen(dir) >= kPathMax) return;
    strcpy(g_dir, dir);
    g_dir_length = strlen(g_dir);
    while (g_dir_length > 1 && g_dir[g_dir_length - 1] == '/') g_dir[--g_dir_length] = '\0';
    if (const char* log = getenv("CORVANE_FAULT_LOG"); log != nullptr && strlen(log) < kPathMax) {
        strcpy(g_log, log);
    }
    if (const char* at = getenv("CORVANE_FAULT_AT")) g_at = strtol(at, nullptr, 10);
    if (const char* action = getenv("CORVANE_FAULT_ACTION")) {
        if (strcmp(action, "kill-before") == 0) g_action = Action::KillBefore;
        if (strcmp(action, "kill-after") == 0) g_action = Action::KillAfter;
        if (strcmp(action, "fail") == 0) g_action = Action::Fail;
    }
}

bool active() { return g_dir_length > 0; }

// Collapses "//" and "/./" so that the prefix test below sees the path as the program meant it.
void tidy(char* path) {
    char* out = path;
    for (const char* in = path; *in != '\0';) {
        if (in[0] == '/' && (in[1] == '/' || (in[1] == '.' && (in[2] == '/' || in[2] == '\0')))) {
            in += in[1] == '/' ? 1 : 2;
            continue;
        }
        *out++ = *in++;
    }
    if (out > path + 1 && out[-1] == '/') --out;
    *out = '\0';
}

// The absolute form of `path` as seen from `dirfd`; false when it cannot be told.
bool absolute(int dirfd, const char* path, char* out) {
    if (path == nullptr) return false;
    std::size_t used = 0;
    if (path[0] != '/') {
        if (dirfd == AT_FDCWD) {
            if (getcwd(out, kPathMax) == nullptr) return false;
        } else {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            const ssize_t n = readlink(link, out, kPathMax - 1);
            if (n <= 0) return false;
            out[n] = '\0';
        }
        used = strlen(out);
        if (used + 1 >= kPathMax) return false;
        out[used++] = '/';
    }
    if (used + strlen(path) >= kPathMax) return false;
    strcpy(out + used, path);
    tidy(out);
    return true;
}

bool under_folder(const char* full) {
    if (strncmp(full, g_dir, g_dir_length) != 0) return false;
    const char next = full[g_dir_length];
    if (next != '\0' && next != '/') return false;
    return !(next == '/' && strcmp(full + g_dir_length + 1, "errors.log") == 0);
}

bool ours(int dirfd, const char* path, char* full) {
    return active() && absolute(dirfd, path, full) && under_folder(full);
}

// Where an open descriptor of ours points now (a renamed or deleted file included).
bool ours(int fd, char* full) {
    if (!active() || fd < 0 || fd >= kMaxFd || g_fds[fd].load() == kNotOurs) return false;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, full, kPathMax - 1);
    if (n <= 0) return false;
    full[n] = '\0';
    return under_folder(full);
}

void remember(int fd, bool is_ours, int flags) {
    if (fd < 0 || fd >= kMaxFd) return;
    unsigned char kind = kNotOurs;
    if (is_ours) kind = (flags & O_ACCMODE) == O_RDONLY ? kOursRead : kOursWrite;
    g_fds[fd].store(kind);
}

void log_line(const char* text, std::size_t length) {
    REAL(open);
    REAL(write);
    if (g_log[0] == '\0') return;
    int fd = g_log_fd.load();
    if (fd < 0) {
        fd = real_open(g_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        g_log_fd.store(fd);
    }
    if (fd >= 0) (void)real_write(fd, text, length);
}

[[noreturn]] void die() {
    kill(getpid(), SIGKILL);
    for (;;) pause();
}

// One event: counts and logs it, and kills before the call when told to.
class Event {
  public:
    Event(const char* kind, const char* path) : saved_errno_(errno) {
        number_ = ++g_events;
        const bool chosen = number_ == g_at;
        const char* action = !chosen                          ? ""
                             : g_action == Action::KillBefore ? " kill-before"
                             : g_action == Action::KillAfter  ? " kill-after"
                             : g_action == Action::Fail       ? " fail"
                                                              : "";
        char line[kPathMax + 64];
        const int n = snprintf(line, sizeof line, "%ld %s %s%s\n", number_, kind, path, action);
        if (n > 0) log_line(line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
        if (chosen && g_action == Action::KillBefore) die();
        fail_ = chosen && g_action == Action::Fail;
        errno = saved_errno_;
    }
    ~Event() {
        if (number_ == g_at && g_action == Action::KillAfter) die();
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool fails() const { return fail_; }

  private:
    long number_ = 0;
    bool fail_ = false;
    int saved_errno_;
};

// A failed call's result with errno set, as libc reports it.
int failed(int error) {
    errno = error;
    return -1;
}

bool creates(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

int open_at(int dirfd, const char* path, int flags, mode_t mode) {
    REAL(openat);
    char full[kPathMax];
    const bool is_ours = ours(dirfd, path, full);
    if (!is_ours || !creates(flags)) {
        const int fd = real_openat(dirfd, path, flags, mode);
        remember(fd, is_ours, flags);
        return fd;
    }
    Event event("create", full);
    if (event.fails()) return failed(ENOSPC);
    const int fd = real_openat(dirfd, path, flags, mode);
    remember(fd, true, flags);
    return fd;
}

mode_t mode_argument(int flags, va_list args) {
    return creates(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int make_temporary(char* pattern, const char* kind, int (*call)(char*, int, int), int suffix,
                   int flags) {
    char full[kPathMax];
    if (!ours(AT_FDCWD, pattern, full)) return call(pattern, suffix, flags);
    Event event(kind, full);
    if (event.fails()) return failed(ENOSPC);
    const int fd = call(pattern, suffix, flags);
    remember(fd, true, O_RDWR);
    return fd;
}

int real_mkostemps(char* pattern, int suffix, int flags) {
    REAL(mkostemps);
    return real_mkostemps(pattern, suffix, flags);
}

// Writes on a descriptor of ours: a full disk takes half of the bytes, then refuses the rest.
template <typename Call>
ssize_t write_event(int fd, std::size_t count, Call call) {
    char full[kPathMax];
    if (!ours(fd, full) || g_fds[fd].load() != kOursWrite) return call(count);
    Event event("write", full);
    if (g_full_fd.load() == fd) {
        g_full_fd.store(-1);
        return failed(ENOSPC);
    }
    if (event.fails()) {
        if (count < 2) return failed(ENOSPC);
        g_full_fd.store(fd);
        return call(count / 2);
    }
    return call(count);
}

int sync_event(int fd, int (*call)(int)) {
    char full[kPathMax];
    if (!ours(fd, full)) return call(fd);
    Event event("fsync", full);
    if (event.fails()) return failed(EIO);
    return call(fd);
}

int rename_event(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                 const char* kind, int error, int (*call)(int, const char*, int, const char*, int),
                 int flags) {
    char from[kPathMax];
    char to[kPathMax];
    const bool from_ours = ours(olddirfd, oldpath, from);
    if (!from_ours && !ours(newdirfd, newpath, to)) {
        return call(olddirfd, oldpath, newdirfd, newpath, flags);
    }
    if (!ours(newdirfd, newpath, to)) strcpy(to, newpath);
    Event event(kind, to);
    if (event.fails()) return failed(error);
    return call(olddirfd, oldpath, newdirfd, newpath, flags);
}

int call_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                   int flags) {
    REAL(renameat2);
    return real_renameat2(olddirfd, oldpath, newdirfd, newpath, static_cast<unsigned>(flags));
}

int call_linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
    REAL(linkat);
    return real_linkat(olddirfd, oldpath, newdirfd, newpath, flags);
}

int unlink_event(int dirfd, const char* path, int flags, int (*call)(int, const char*, int)) {
    char full[kPathMax];
    if (!ours(dirfd, path, full)) return call(dirfd, path, flags);
    Event event("unlink", full);
    if (event.fails()) return failed(EIO);
    return call(dirfd, path, flags);
}

int call_unlinkat(int dirfd, const char* path, int flags) {
    REAL(unlinkat);
    return real_unlinkat(dirfd, path, flags);
}

int call_remove(int, const char* path, int) {
    REAL(remove);
    return real_remove(path);
}

int mkdir_event(int dirfd, const char* path, mode_t mode) {
    REAL(mkdirat);
    char full[kPathMax];
    if (!ours(dirfd, path, full)) return real_mkdirat(dirfd, path, mode);
    Event event("mkdir", full);
    if (event.fails()) return failed(ENOSPC);
    return real_mkdirat(dirfd, path, mode);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_at(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_at(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_at(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_at(dirfd, path, flags, mode);
}

// The fortified forms, called without a mode.
int __open_2(const char* path, int flags) { return open_at(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return open_at(AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return open_at(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) { return open_at(dirfd, path, flags, 0); }

int creat(const char* path, mode_t mode) {
    return open_at(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}
int creat64(const char* path, mode_t mode) {
    return open_at(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int mkstemp(char* pattern) { return make_temporary(pattern, "create", real_mkostemps, 0, 0); }
int mkstemp64(char* pattern) { return mkstemp(pattern); }
int mkostemp(char* pattern, int flags) {
    return make_temporary(pattern, "create", real_mkostemps, 0, flags);
}
int mkostemp64(char* pattern, int flags) { return mkostemp(pattern, flags); }
int mkstemps(char* pattern, int suffix) {
    return make_temporary(pattern, "create", real_mkostemps, suffix, 0);
}
int mkstemps64(char* pattern, int suffix) { return mkstemps(pattern, suffix); }
int mkostemps(char* pattern, int suffix, int flags) {
    return make_temporary(pattern, "create", real_mkostemps, suffix, flags);
}
int mkostemps64(char* pattern, int suffix, int flags) { return mkostemps(pattern, suffix, flags); }

ssize_t write(int fd, const void* data, size_t count) {
    REAL(write);
    return write_event(fd, count, [&](size_t n) { return real_write(fd, data, n); });
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
    REAL(pwrite);
    return write_event(fd, count, [&](size_t n) { return real_pwrite(fd, data, n, offset); });
}

ssize_t pwrite64(int fd, const void* data, size_t count, off_t offset) {
    return pwrite(fd, data, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    REAL(writev);
    std::size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
    // A short write of a vector is the first buffer alone; good enough for a full disk.
    return write_event(fd, total, [&](size_t n) {
        return n == total || iovcnt < 2 ? real_writev(fd, iov, iovcnt) : real_writev(fd, iov, 1);
    });
}

int fsync(int fd) {
    REAL(fsync);
    return sync_event(fd, real_fsync);
}

int fdatasync(int fd) {
    REAL(fdatasync);
    return sync_event(fd, real_fdatasync);
}

int close(int fd) {
    REAL(close);
    char full[kPathMax];
    const bool counted = ours(fd, full) && g_fds[fd].load() == kOursWrite;
    if (fd >= 0 && fd < kMaxFd) g_fds[fd].store(kNotOurs);
    if (g_full_fd.load() == fd) g_full_fd.store(-1);
    if (!counted) return real_close(fd);
    Event event("close", full);
    // Linux releases the descriptor even when close reports an error.
    const int rc = real_close(fd);
    if (event.fails()) return failed(EIO);
    return rc;
}

int rename(const char* oldpath, const char* newpath) {
    return rename_event(AT_FDCWD, oldpath, AT_FDCWD, newpath, "rename", ENOSPC, call_renameat2, 0);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    return rename_event(olddirfd, oldpath, newdirfd, newpath, "rename", ENOSPC, call_renameat2, 0);
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags) {
    return rename_event(olddirfd, oldpath, newdirfd, newpath, "rename", ENOSPC, call_renameat2,
                        static_cast<int>(flags));
}

int link(const char* oldpath, const char* newpath) {
    return rename_event(AT_FDCWD, oldpath, AT_FDCWD, newpath, "link", EDQUOT, call_linkat, 0);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
    return rename_event(olddirfd, oldpath, newdirfd, newpath, "link", EDQUOT, call_linkat, flags);
}

int unlink(const char* path) { return unlink_event(AT_FDCWD, path, 0, call_unlinkat); }

int unlinkat(int dirfd, const char* path, int flags) {
    return unlink_event(dirfd, path, flags, call_unlinkat);
}

int remove(const char* path) { return unlink_event(AT_FDCWD, path, 0, call_remove); }

int mkdir(const char* path, mode_t mode) { return mkdir_event(AT_FDCWD, path, mode); }

int mkdirat(int dirfd, const char* path, mode_t mode) { return mkdir_event(dirfd, path, mode); }

}  // extern "C"
