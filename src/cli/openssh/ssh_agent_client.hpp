#pragma once
// The client side of the OpenSSH agent protocol, as far as handing the agent a certified key.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/key_pair.hpp"
#include "cli/openssh/agent_transport.hpp"
#include "cli/openssh/certificate.hpp"
#include "cli/openssh/ssh_wire.hpp"

namespace corvane::cli::openssh {

inline constexpr std::uint8_t kAgentFailure = 5;
inline constexpr std::uint8_t kAgentSuccess = 6;
inline constexpr std::uint8_t kAgentAddIdConstrained = 25;
inline constexpr std::uint8_t kAgentConstrainLifetime = 1;

struct KeyConstraints {
    std::optional<std::uint32_t> lifetimeSeconds;  // the agent forgets the key after it

    // InvalidArgumentException for a lifetime that 32 unsigned bits cannot hold.
    static KeyConstraints withLifetime(std::int64_t seconds);
};

// The add-identity request for a key with its certificate (without the length that frames it):
// the certificate type name, the certificate, the private numbers the key kind needs, the
// comment and the constraints. InvalidArgumentException when the certificate is not for this key.
void writeAddIdentity(SshWriter& out, const KeyPair& keyPair, const OpenSshCertificate& certificate,
                      const std::string& comment, const KeyConstraints& constraints);

// One connection to an agent; closed by close() or when the client goes away.
class SshAgentClient {
  public:
    explicit SshAgentClient(std::unique_ptr<AgentTransport> transport);

    // The agent at `location` (see agentLocation()).
    static SshAgentClient connectOpenSSHAgent(const std::string& location);

    // The agent holds key and certificate afterwards. Any answer but success is the
    // InputOutputException "The key could not be added".
    void addKey(const KeyPair& keyPair, const OpenSshCertificate& certificate,
                const std::string& comment, const KeyConstraints& constraints);

    void close();

  private:
    // Sends one message and returns the agent's answer.
    Bytes exchange(const Bytes& message);

    std::unique_ptr<AgentTransport> transport_;
};

}  // namespace corvane::cli::openssh
