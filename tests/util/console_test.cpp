// Writes to the standard streams that cannot go out, and streams closed before the program ran,
// each in a child process so that this one's streams stay as they are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "util/console.hpp"
#include "util/errors.hpp"

namespace corvane::platform {
namespace {

// Runs `body` in a child; its exit code, or -1 when it did not exit normally.
int inChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Console, AWriteThatCannotGoOutIsAFailureNamingTheCause) {
    struct Case {
        const char* name;
        const char* device;  // opened on the stream's descriptor; nullptr: closed
        int flags;
        int fd;
        const char* message;
    };
    const Case cases[] = {
        {"full disk", "/dev/full", O_WRONLY, STDOUT_FILENO,
         "Cannot write to the standard output: No space left on device"},
        {"closed", nullptr, 0, STDOUT_FILENO,
         "Cannot write to the standard output: Bad file descriptor"},
        {"read-only", "/dev/null", O_RDONLY, STDOUT_FILENO,
         "Cannot write to the standard output: Bad file descriptor"},
        {"standard error full", "/dev/full", O_WRONLY, STDERR_FILENO,
         "Cannot write to the standard error: No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const int code = inChild([&] {
            ::close(pipeFds[0]);
            ::close(c.fd);
            if (c.device != nullptr && ::open(c.device, c.flags) != c.fd) return 10;
            try {
                write_line(c.fd == STDERR_FILENO ? stderr : stdout, "line");
            } catch (const InputOutputException& e) {
                const std::string message = e.what();
                (void)::write(pipeFds[1], message.data(), message.size());
                return 0;
            }
            return 11;
        });
        ::close(pipeFds[1]);
        char buffer[256];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        ::close(pipeFds[0]);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), c.message);
    }
}

TEST(Console, ClosedStandardStreamsAreNeverTakenByAFileOpenedLater) {
    // Codes: 0 all held; 1-3 which check failed.
    const int code = inChild([] {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        if (!reserve_standard_streams()) return 1;
        const int file = ::open("/dev/null", O_RDWR);
        if (file <= STDERR_FILENO) return 2;
        // Each still fails the way the closed stream would have.
        char byte = 0;
        errno = 0;
        if (::read(STDIN_FILENO, &byte, 1) != -1 || errno != EBADF) return 3;
        for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            errno = 0;
            if (::write(fd, "x", 1) != -1 || errno != EBADF) return 3;
        }
        return 0;
    });
    EXPECT_EQ(code, 0);

    // Open streams are left as they are.
    EXPECT_EQ(inChild([] {
                  const int before = ::fcntl(STDOUT_FILENO, F_GETFL);
                  if (!reserve_standard_streams()) return 1;
                  return ::fcntl(STDOUT_FILENO, F_GETFL) == before ? 0 : 2;
              }),
              0);
}

}  // namespace
}  // namespace corvane::platform
