/*
 * Prints what the local store holds about each server, and asks a server to revoke a device. The
 * setup functions bind the options of list and revoke to fields of their command objects, which
 * must outlive the parse; call() reads those fields afterwards and returns the exit code. The
 * listing and the success message go to stdout, hints and refusals to stderr.
 */
#include "cli/devices_command.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/command_options.hpp"
#include "cli/filesystem_device_store.hpp"
#include "lib/corvane_client.hpp"
#include "lib/waiting.hpp"
#include "util/console.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace corvane::cli {
namespace {

constexpr std::string_view kEmDash = "\u2014";

// Flushed line by line, so that a listing cut short by a failure keeps what it had printed.
using platform::write_line;

}  // namespace

int DevicesCommand::call() {
    write_line(stderr, "Use: corvane devices list | revoke <id>");
    return 1;
}

int DevicesCommand::ListCommand::call() {
    auto store = FilesystemDeviceStore::defaultStore();
    // Read first, whatever the options: an unreadable defaults file ends the listing at once.
    const std::optional<std::string> defaultServer = store.getDefaultServer();

    std::vector<std::string> servers;
    // A blank --server counts as not given and lists every stored server. Only an empty store
    // gives exit code 1 here: a named server without credentials still gets a block and 0.
    if (serverMixin.server && !text::is_blank(*serverMixin.server)) {
        servers.push_back(store.resolveServer(serverMixin.server));
    } else {
        servers = store.listServers();
        if (servers.empty()) {
            write_line(stderr,
                       "No servers registered \u2014 run 'corvane init <server-url>' first");
            return 1;
        }
    }

    bool first = true;
    for (const std::string& server : servers) {
        if (!first) write_line(stdout, "");
        first = false;
        // Compared as stored and as listed; neither side is normalised here.
        const std::string mark = defaultServer && *defaultServer == server ? " [default]" : "";
        // Loaded before the block's heading is written, so a failure here leaves the earlier
        // blocks whole and no heading without its lines.
        const std::optional<lib::DeviceCredentials> credentials = store.loadCredentials(server);
        if (!credentials) {
            write_line(stdout, "Server:      " + server + mark);
            write_line(stdout, "Status:      not initialized");
            continue;
        }
        write_line(stdout, "Server:      " + server + mark);
        write_line(stdout, "Key ID:      " + credentials->keyId().value_or(std::string(kEmDash)));
        write_line(stdout, "Token:       " + tokenStatus(*credentials));
        write_line(stdout, "Manage:      " + server + "/devices");
    }
    return 0;
}

std::string DevicesCommand::ListCommand::tokenStatus(const lib::DeviceCredentials& credentials) {
    return tokenStatus(credentials, lib::SystemClock::instance().nowSeconds());
}

std::string DevicesCommand::ListCommand::tokenStatus(const lib::DeviceCredentials& credentials,
                                                     std::int64_t nowSeconds) {
    if (!credentials.accessToken()) return "no token";
    // Saturates instead of wrapping, so an expiry far in the past never reads as valid.
    const std::int64_t left = saturating::subtract(credentials.accessTokenExpiresAt(), nowSeconds);
    // A token that expires this very second counts as expired. For the refresh token only its
    // presence is checked, not its own expiry.
    if (left < 1) {
        return credentials.refreshToken() ? "expired (refresh available)" : "expired";
    }
    // Whole hours, then the minutes left over; seconds are dropped. 7384 seconds give "2h 3m", 59
    // give "0h 0m", and 90000 give "25h 0m", since there is no day part.
    return "valid, expires in " + std::to_string(left / 3600) + "h " +
           std::to_string(left % 3600 / 60) + "m";
}

int DevicesCommand::RevokeCommand::call() {
    auto store = FilesystemDeviceStore::defaultStore();
    const std::string server = store.resolveServer(serverMixin.server);
    lib::CorvaneClient client(store, server, serverMixin.ignoreSslTrust);
    const std::int32_t status = client.revokeDevice(deviceId);
    // Even a 200 would end in the failure message at the bottom. Exceptions from the store or the
    // client are not caught here; CorvaneCli::run turns them into an exit code.
    if (status == 204) {
        write_line(stdout, "Device " + deviceId + " revoked.");
        return 0;
    }
    if (status == 404) {
        write_line(stderr, "Device not found: " + deviceId);
        return 1;
    }
    write_line(stderr, "Revocation failed (HTTP " + std::to_string(status) + ")");
    return 1;
}

// The command has no option to bind, so its object is left unnamed. The returned sub-command
// belongs to parent and is valid only as long as parent is.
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
