#pragma once

#include <optional>
#include <string>

#include "cli/server_mixin.hpp"

namespace CLI {
class App;
}

namespace corvane::cli {

// `corvane agent <connectionTarget>`: like issue, but hands key and certificate to ssh-agent.
class AgentCommand {
  public:
    ServerMixin serverMixin;
    std::string connectionTarget;
    std::optional<std::string> keyType;   // absent: ED25519
    std::optional<int> bitCount;          // RSA only
    std::optional<std::string> timezone;  // absent: the local system zone

    int call();
};

CLI::App& setup_agent(CLI::App& parent, AgentCommand& command);

}  // namespace corvane::cli
