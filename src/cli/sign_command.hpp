#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/server_mixin.hpp"

namespace CLI {
class App;
}

namespace corvane::cli {

// `corvane sign <connectionTarget> -k <publicKeyFile>`: certifies an existing public key.
class SignCommand {
  public:
    ServerMixin serverMixin;
    std::string connectionTarget;
    std::filesystem::path publicKeyFile;
    std::optional<std::filesystem::path> outputFile;  // absent: stdout
    std::optional<std::string> timezone;              // absent: the local system zone
    std::string certificateType = "ED25519";

    int call();
};

CLI::App& setup_sign(CLI::App& parent, SignCommand& command);

}  // namespace corvane::cli
