#include "cli/devices_command.hpp"

#include <CLI/CLI.hpp>

#include "cli/command_options.hpp"
#include "util/errors.hpp"

namespace corvane::cli {

int DevicesCommand::call() { throw IllegalStateException("Not implemented yet"); }

int DevicesCommand::ListCommand::call() { throw IllegalStateException("Not implemented yet"); }

int DevicesCommand::RevokeCommand::call() { throw IllegalStateException("Not implemented yet"); }

CLI::App& setup_devices(CLI::App& parent, DevicesCommand&) {
    return *parent.add_subcommand("devices", "Manage registered CLI devices");
}

CLI::App& setup_devices_list(CLI::App& devices, DevicesCommand::ListCommand& command) {
    auto& app = *devices.add_subcommand("list", "List registered device info");
    setup_server_mixin(app, command.serverMixin);
    return app;
}

CLI::App& setup_devices_revoke(CLI::App& devices, DevicesCommand::RevokeCommand& command) {
    auto& app = *devices.add_subcommand("revoke", "Revoke a registered device by ID (web API)");
    options::positional(app, "deviceId", command.deviceId, "Device ID to revoke");
    setup_server_mixin(app, command.serverMixin);
    return app;
}

}  // namespace corvane::cli
