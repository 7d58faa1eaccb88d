#include "cli/init_command.hpp"

#include <CLI/CLI.hpp>

#include "cli/command_options.hpp"
#include "util/errors.hpp"

namespace corvane::cli {

int InitCommand::call() { throw IllegalStateException("Not implemented yet"); }

CLI::App& setup_init(CLI::App& parent, InitCommand& command) {
    auto& app = *parent.add_subcommand(
        "init", "Authenticate this device with an Corvane server (OAuth2 device flow + DPoP)");
    options::positional(
        app, "serverUrl", command.serverUrl,
        "Corvane server (https://host[:port] or host[:port], e.g. corvane.example.com)");
    options::flag(app, "--default", command.setAsDefault,
                  "Set this server as the default for all commands");
    options::text(app, "--client-id", "clientId", command.clientId, "OAuth client ID");
    options::hidden(options::text(app, "--scope", "scope", command.scope, "OAuth scope"));
    options::integer(app, "--poll-interval", "pollIntervalSeconds", command.pollIntervalSeconds,
                     "Polling interval in seconds");
    options::integer(app, "--max-wait", "maxWaitSeconds", command.maxWaitSeconds,
                     "Maximum time to wait for approval in seconds (default: server expires_in)");
    options::flag(app, "--no-wait", command.noWait,
                  "Start device authorization and return immediately without polling");
    options::flag(app, "-I,--ignore-ssl-trust", command.ignoreSslTrust,
                  "Disable TLS certificate validation (for self-signed certs in dev/test only)");
    return app;
}

}  // namespace corvane::cli
