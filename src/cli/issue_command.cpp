#include "cli/issue_command.hpp"

#include <CLI/CLI.hpp>

#include "cli/command_options.hpp"
#include "util/errors.hpp"

namespace corvane::cli {

int IssueCommand::call() { throw IllegalStateException("Not implemented yet"); }

CLI::App& setup_issue(CLI::App& parent, IssueCommand& command) {
    auto& app = *parent.add_subcommand(
        "issue", "Generate an ephemeral keypair and issue an SSH certificate");
    options::positional(app, "connectionTarget", command.connectionTarget,
                        "SSH connection target: username@hostname[:port]");
    options::text(app, "-t,--type", "keyType", command.keyType,
                  "Key type: ED25519 or RSA (default: ED25519)");
    options::integer(app, "-b,--bits", "bitCount", command.bitCount,
                     "Bit count for RSA keys (e.g. 2048, 3072, 4096)");
    options::text(app, "--timezone", "timezone", command.timezone,
                  "IANA timezone override for policy evaluation (default: local system timezone)");
    options::flag(app, "--putty-ppk", command.puttyPpk,
                  "Also write a PuTTY .ppk private key file next to the generated private key");
    setup_server_mixin(app, command.serverMixin);
    return app;
}

}  // namespace corvane::cli
