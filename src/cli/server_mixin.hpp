#pragma once
// The server options shared by sign, issue, agent, devices list and devices revoke.

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace corvane::cli {

class ServerMixin {
  public:
    ServerMixin() = default;

    std::optional<std::string> server;  // absent: the configured default server
    bool ignoreSslTrust = false;
};

void setup_server_mixin(CLI::App& command, ServerMixin& mixin);

}  // namespace corvane::cli
