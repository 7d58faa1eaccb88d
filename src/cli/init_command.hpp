#pragma once

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace corvane::cli {

// `corvane init <serverUrl>`: enrols this device with a server.
class InitCommand {
  public:
    std::string serverUrl;
    bool setAsDefault = false;
    std::string clientId = "corvane-cli";
    std::string scope = "signing";
    int pollIntervalSeconds = 5;
    std::optional<int> maxWaitSeconds;  // absent: the server's expires_in
    bool noWait = false;
    bool ignoreSslTrust = false;
    // Automatic re-enrolment runs the dialogue on stderr; never set from the command line.
    bool outputToStderr = false;

    int call();
};

CLI::App& setup_init(CLI::App& parent, InitCommand& command);

}  // namespace corvane::cli
