/*
 * Finds the SSH agent's address and carries bytes to and from it over a Unix-domain stream socket.
 * agentLocation turns SSH_AUTH_SOCK into a location, connectAgentTransport opens a socket there
 * and hands it to a UnixSocketTransport, whose write and read loop until the whole span is done. A
 * system call that fails for good ends as an InputOutputException with the system's error text.
 */
#include "cli/openssh/agent_transport.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/errors.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace corvane::cli::openssh {
namespace {

#ifdef _WIN32
constexpr std::string_view kOsName = "Windows";
#else
constexpr std::string_view kOsName = "Linux";
#endif

[[noreturn]] void fail(const std::string& what, int err) {
    throw InputOutputException(what + ": " + std::strerror(err));
}

class UnixSocketTransport final : public AgentTransport {
  public:
    explicit UnixSocketTransport(UniqueFd fd) : fd_(std::move(fd)) {}

    void write(std::span<const std::uint8_t> data) override {
        // send may take just part of the data: if it accepts 6 of 10 bytes, the next round offers
        // the last 4.
        while (!data.empty()) {
            // MSG_NOSIGNAL: an agent that hung up is a failure to report, not a SIGPIPE.
            const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("Cannot write to the SSH agent", errno);
            }
            data = data.subspan(static_cast<std::size_t>(n));
        }
    }

    void read(std::span<std::uint8_t> data) override {
        while (!data.empty()) {
            const ssize_t n = ::recv(fd_.get(), data.data(), data.size(), 0);
            if (n < 0) {
                // A signal came in before any byte arrived, so asking again loses nothing.
                if (errno == EINTR) continue;
                fail("Cannot read from the SSH agent", errno);
            }
            // The loop never asks for zero bytes, so 0 here means the end of the stream.
            if (n == 0) throw InputOutputException("The SSH agent closed the connection");
            data = data.subspan(static_cast<std::size_t>(n));
        }
    }

  private:
    UniqueFd fd_;
};

}  // namespace

std::string agentLocation(const std::optional<std::string>& authSock, std::string_view osName) {
    // A variable that is set but empty wins too; connectAgentTransport then refuses the empty
    // path.
    if (authSock) return *authSock;
    if (text::to_lower_ascii(osName).starts_with("windows")) return std::string(kWindowsAgentPipe);
    throw GeneralException("SSH_AUTH_SOCK is undefined");
}

std::string agentLocation() {
    const char* value = std::getenv("SSH_AUTH_SOCK");
    return agentLocation(value ? std::optional<std::string>(value) : std::nullopt, kOsName);
}

std::unique_ptr<AgentTransport> connectAgentTransport(const std::string& location) {
    const std::string where = "Cannot connect to the SSH agent at " + location;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At least one byte of sun_path must stay zero to end the path: where it holds 108 bytes, 107
    // is the longest accepted.
    if (location.empty() || location.size() >= sizeof(address.sun_path)) {
        throw InputOutputException(where + ": not a usable socket path");
    }
    std::memcpy(address.sun_path, location.data(), location.size());

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) fail(where, errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        fail(where, errno);
    }
    return std::make_unique<UnixSocketTransport>(std::move(fd));
}

}  // namespace corvane::cli::openssh
