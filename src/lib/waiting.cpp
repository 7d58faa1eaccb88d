/*
 * Implements the clocks and a sleep that SIGINT can end. The sleep publishes the write end of a
 * fresh pipe in a process-wide atomic and polls the read end until a steady-clock deadline. The
 * signal handler only writes a byte to that pipe, so the exception is thrown from ordinary code
 * and not from the handler. As the atomic holds a single descriptor, two sleeps must not overlap.
 */
#include "lib/waiting.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "util/errors.hpp"
#include "util/unique_fd.hpp"

namespace corvane::lib {
namespace {

// The write end of the current wait's self-pipe, or -1 outside a wait.
std::atomic<int> g_wake_fd{-1};

// Limited to calls that are allowed in a signal handler. errno is restored because the interrupted
// code may be about to read it.
extern "C" void on_sigint(int) {
    const int saved = errno;
    const int fd = g_wake_fd.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

[[noreturn]] void fail_errno(const char* what) {
    throw InputOutputException(std::string(what) + ": " + std::strerror(errno));
}

// Installs the SIGINT handler for one wait and puts the old disposition back.
class SigintScope {
public:
    explicit SigintScope(int wake_fd) {
        // Published before the handler goes in, so a signal arriving at once finds a pipe to write
        // to.
        g_wake_fd.store(wake_fd);
        struct sigaction action {};
        action.sa_handler = &on_sigint;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        if (::sigaction(SIGINT, &action, &previous_) != 0) {
            g_wake_fd.store(-1);
            fail_errno("sigaction");
        }
    }
    // Restores the old disposition before withdrawing the descriptor. In sleep the scope is
    // declared after both pipe ends, so it is gone before they close.
    ~SigintScope() {
        ::sigaction(SIGINT, &previous_, nullptr);
        g_wake_fd.store(-1);
    }
    SigintScope(const SigintScope&) = delete;
    SigintScope& operator=(const SigintScope&) = delete;

private:
    struct sigaction previous_ {};
};

}  // namespace

// For -1500 ms the second branch gives -((1500 + 999) / 1000) = -2, where plain division would
// give -1.
std::int64_t Clock::nowSeconds() const {
    const std::int64_t ms = nowMillis();
    // Rounded down, also before 1970.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::int64_t Clock::monotonicNanos() const { return nowMillis() * 1'000'000; }

std::int64_t SystemClock::monotonicNanos() const {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::nowMillis() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const SystemClock& SystemClock::instance() {
    static const SystemClock clock;
    return clock;
}

InterruptibleSleeper& InterruptibleSleeper::instance() {
    static InterruptibleSleeper sleeper;
    return sleeper;
}

void InterruptibleSleeper::sleep(std::chrono::milliseconds duration) {
    int fds[2];
    // Non-blocking, so that the handler's write can never hang on a full pipe.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fail_errno("pipe");
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    SigintScope scope(write_end.get());

    // The monotonic clock bounds the sleep, so a wall-clock jump cannot stretch it.
    const auto until = std::chrono::steady_clock::now() + duration;
    for (;;) {
        // Rounded up: a remainder of 0.4 ms polls for 1 ms instead of ending the sleep early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd pfd{read_end.get(), POLLIN, 0};
        // The cap keeps the count within int; a sleep of 2,500,000 ms simply takes several rounds.
        const int timeout = left.count() > 1'000'000 ? 1'000'000 : static_cast<int>(left.count());
        const int rc = ::poll(&pfd, 1, timeout);
        // EINTR is no failure: if SIGINT caused it, the byte in the pipe ends the next poll.
        if (rc < 0 && errno != EINTR) fail_errno("poll");
        if (rc > 0 && (pfd.revents & POLLIN) != 0) {
            throw InterruptedException("Interrupted while waiting");
        }
    }
}

}  // namespace corvane::lib
