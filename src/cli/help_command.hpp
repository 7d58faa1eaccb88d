#pragma once

#include <memory>
#include <optional>
#include <string>

namespace CLI {
class App;
class FormatterBase;
}  // namespace CLI

namespace corvane::cli {

// The layout of every usage help: "--client-id <clientId> [corvane-cli]", no stray blank lines.
std::shared_ptr<CLI::FormatterBase> makeUsageFormatter();

// Usage help of `command`, headed "Usage: corvane <path to command>".
std::string usageHelp(const CLI::App& command);

// `corvane help [COMMAND]`: usage help of the top command or of one of its sub-commands.
class HelpCommand {
  public:
    explicit HelpCommand(const CLI::App& top) : top_(top) {}

    std::optional<std::string> command;

    // ParameterException for a name that is not a sub-command of the top command.
    int call();

  private:
    const CLI::App& top_;
};

CLI::App& setup_help(CLI::App& parent, HelpCommand& command);

}  // namespace corvane::cli
