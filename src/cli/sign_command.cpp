#include "cli/sign_command.hpp"

#include <CLI/CLI.hpp>

#include "cli/command_options.hpp"
#include "util/errors.hpp"

namespace corvane::cli {

int SignCommand::call() { throw IllegalStateException("Not implemented yet"); }

CLI::App& setup_sign(CLI::App& parent, SignCommand& command) {
    auto& app =
        *parent.add_subcommand("sign", "Request an ephemeral SSH certificate from the server");
    options::positional(app, "connectionTarget", command.connectionTarget,
                        "SSH connection target: username@hostname[:port]");
    options::path(app, "-k,--public-key", "publicKeyFile", command.publicKeyFile,
                  "Path to the SSH public key file to certify")
        ->required();
    options::path(app, "-o,--output", "outputFile", command.outputFile,
                  "Write the certificate to this file (default: stdout)");
    options::text(
        app, "--timezone", "timezone", command.timezone,
        "IANA timezone override for time-restriction evaluation (default: local system timezone)");
    options::text(app, "--type", "certificateType", command.certificateType,
                  "Certificate type: ED25519 or RSA (default: ED25519)");
    setup_server_mixin(app, command.serverMixin);
    return app;
}

}  // namespace corvane::cli
