#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/server_mixin.hpp"

namespace CLI {
class App;
}

namespace corvane::cli {

class KeyPair;

// `corvane agent <connectionTarget>`: like issue, but hands key and certificate to ssh-agent
// instead of writing files; the agent forgets them when the certificate expires.
class AgentCommand {
  public:
    ServerMixin serverMixin;
    std::string connectionTarget;
    std::optional<std::string> keyType;   // absent: ED25519
    std::optional<int> bitCount;          // RSA only
    std::optional<std::string> timezone;  // absent: the local system zone

    int call();

    // What follows the certificate's arrival (its text as the client returns it, trimmed): checks
    // it and adds it with the key to the agent that SSH_AUTH_SOCK names, as "<principal>@corvane",
    // for the certificate's remaining validity counted from nowSeconds. Returns the exit code; a
    // certificate that has expired and an answer that is no certificate for the key
    // (openssh::requireCertificateFor) are each reported on stderr in one plain line (1), and in
    // both cases the agent is left alone.
    static int loadIntoAgent(const KeyPair& keyPair, const std::string& certificateText,
                             const std::string& principal, std::int64_t nowSeconds);

    // validBefore minus now in seconds; an end beyond the signed 64-bit range (OpenSSH's
    // "forever") counts as the largest value.
    static std::int64_t remainingValidity(std::uint64_t validBefore, std::int64_t nowSeconds);
};

CLI::App& setup_agent(CLI::App& parent, AgentCommand& command);

}  // namespace corvane::cli
