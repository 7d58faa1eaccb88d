#include "cli/server_mixin.hpp"

#include <CLI/CLI.hpp>

#include "cli/command_options.hpp"

namespace corvane::cli {

void setup_server_mixin(CLI::App& command, ServerMixin& mixin) {
    options::text(command, "-s,--server", "server", mixin.server,
                  "Corvane server (https://host[:port] or host[:port]; uses configured default "
                  "when omitted)");
    options::flag(command, "-I,--ignore-ssl-trust", mixin.ignoreSslTrust,
                  "Disable TLS certificate validation (for self-signed certs in dev/test only)");
}

}  // namespace corvane::cli
