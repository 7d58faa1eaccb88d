#pragma once
// Where the user's OpenSSH agent listens and the byte stream to it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::cli::openssh {

// The name of the Windows OpenSSH agent's named pipe.
inline constexpr std::string_view kWindowsAgentPipe = "openssh-ssh-agent";

// The agent's location from the value of SSH_AUTH_SOCK (absent when unset) and the operating
// system's name: the variable's value when set, on Windows (a name beginning with "windows" in
// any case) the OpenSSH agent's pipe, otherwise GeneralException "SSH_AUTH_SOCK is undefined".
std::string agentLocation(const std::optional<std::string>& authSock, std::string_view osName);
// The same for this process's environment and platform.
std::string agentLocation();

// A connection to an agent. Failures of the stream are InputOutputExceptions.
class AgentTransport {
  public:
    virtual ~AgentTransport() = default;
    virtual void write(std::span<const std::uint8_t> data) = 0;
    // Exactly data.size() bytes; the agent hanging up before that is a failure.
    virtual void read(std::span<std::uint8_t> data) = 0;
};

// Connects to the agent at a location from agentLocation(): a Unix-domain socket path here, a
// pipe name on Windows. InputOutputException when no agent can be reached there.
std::unique_ptr<AgentTransport> connectAgentTransport(const std::string& location);

}  // namespace corvane::cli::openssh
