#pragma once

#include <string>

#include "cli/server_mixin.hpp"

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

        int call();
    };

    class RevokeCommand {
      public:
        ServerMixin serverMixin;
        std::string deviceId;

        int call();
    };

    int call();
};

// Registers `devices` on `parent`; its sub-commands go on the returned command.
CLI::App& setup_devices(CLI::App& parent, DevicesCommand& command);
CLI::App& setup_devices_list(CLI::App& devices, DevicesCommand::ListCommand& command);
CLI::App& setup_devices_revoke(CLI::App& devices, DevicesCommand::RevokeCommand& command);

}  // namespace corvane::cli
