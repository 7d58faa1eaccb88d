#include "util/console.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/errors.hpp"
#include "util/fdio.hpp"
#include "util/text.hpp"

namespace corvane::platform {

bool has_interactive_console() noexcept {
    return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

void write_line(std::FILE* stream, std::string_view line) {
    write_own_line(stream, text::visible(line));
}

void write_own_line(std::FILE* stream, std::string_view line) {
    std::string bytes(line);
    bytes += '\n';
    write_text(stream, bytes);
}

void write_text(std::FILE* stream, std::string_view text) {
    // Whatever stdio still holds goes first, so the order on the stream stays as written.
    std::fflush(stream);
    const int fd = ::fileno(stream);
    if (const int err = fdio::write_all(fd, text); err != 0) {
        const char* name = fd == STDERR_FILENO ? "the standard error" : "the standard output";
        throw InputOutputException(std::string("Cannot write to ") + name + ": " +
                                   std::strerror(err));
    }
}

HeldBrokenPipe::HeldBrokenPipe() noexcept {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // A write raises SIGPIPE in the thread that wrote: this thread's mask is the one that counts.
    (void)pthread_sigmask(SIG_BLOCK, &pipe, &before_);
}

HeldBrokenPipe::~HeldBrokenPipe() {
    // Delivers a SIGPIPE raised meanwhile, unless it was blocked before.
    (void)pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

bool reserve_standard_streams() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is `fd` itself, the ones below it being open by now.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (opened < 0) return false;
        if (opened != fd) {
            const bool moved = ::dup2(opened, fd) == fd;
            ::close(opened);
            if (!moved) return false;
        }
    }
    return true;
}

}  // namespace corvane::platform
