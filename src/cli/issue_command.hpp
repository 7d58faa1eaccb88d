#pragma once

#include <optional>
#include <string>

#include "cli/server_mixin.hpp"

namespace CLI {
class App;
}

namespace corvane::cli {

// `corvane issue <connectionTarget>`: makes an ephemeral key pair and has it certified.
class IssueCommand {
  public:
    ServerMixin serverMixin;
    std::string connectionTarget;
    std::optional<std::string> keyType;   // absent: ED25519
    std::optional<int> bitCount;          // RSA only
    std::optional<std::string> timezone;  // absent: the local system zone
    bool puttyPpk = false;

    int call();
};

CLI::App& setup_issue(CLI::App& parent, IssueCommand& command);

}  // namespace corvane::cli
