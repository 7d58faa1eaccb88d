#pragma once

#include <cstdint>
#include <string>

#include "cli/server_mixin.hpp"
#include "lib/device_credentials.hpp"

namespace CLI {
class App;
}

namespace corvane::cli {

// `corvane devices` with `list` and `revoke`.
class DevicesCommand {
  public:
    class ListCommand {
      public:
        ServerMixin serverMixin;

        // Lists, from local state only, every enrolled server or the one --server names.
        int call();

        // The "Token:" value: "no token", "expired" (with " (refresh available)" when a refresh
        // token is stored, an empty one included) or "valid, expires in <H>h <M>m".
        static std::string tokenStatus(const lib::DeviceCredentials& credentials);
        static std::string tokenStatus(const lib::DeviceCredentials& credentials,
                                       std::int64_t nowSeconds);
    };

    class RevokeCommand {
      public:
        ServerMixin serverMixin;
        std::string deviceId;

        // Asks the server to revoke the device; only an answer of 204 counts as success.
        int call();
    };

    // Without a sub-command: a usage hint on the standard error, and 1.
    int call();
};

// Registers `devices` on `parent`; its sub-commands go on the returned command.
CLI::App& setup_devices(CLI::App& parent, DevicesCommand& command);
CLI::App& setup_devices_list(CLI::App& devices, DevicesCommand::ListCommand& command);
CLI::App& setup_devices_revoke(CLI::App& devices, DevicesCommand::RevokeCommand& command);

}  // namespace corvane::cli
