#include "cli/agent_command.hpp"

#include <CLI/CLI.hpp>

#include "cli/command_options.hpp"
#include "util/errors.hpp"

namespace corvane::cli {

int AgentCommand::call() { throw IllegalStateException("Not implemented yet"); }

CLI::App& setup_agent(CLI::App& parent, AgentCommand& command) {
    auto& app = *parent.add_subcommand(
        "agent", "Issue an ephemeral SSH certificate and load it into the local ssh-agent");
    options::positional(app, "connectionTarget", command.connectionTarget,
                        "SSH connection target: username@hostname[:port]");
    options::text(app, "-t,--type", "keyType", command.keyType,
                  "Key type: ED25519 or RSA (default: ED25519)");
    options::integer(app, "-b,--bits", "bitCount", command.bitCount,
                     "Bit count for RSA keys (e.g. 2048, 3072, 4096)");
    options::text(app, "--timezone", "timezone", command.timezone,
                  "IANA timezone override for policy evaluation (default: local system timezone)");
    setup_server_mixin(app, command.serverMixin);
    return app;
}

}  // namespace corvane::cli
