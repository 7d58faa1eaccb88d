#pragma once

#include <CLI/App.hpp>
#include <functional>
#include <utility>
#include <vector>

#include "cli/agent_command.hpp"
#include "cli/devices_command.hpp"
#include "cli/help_command.hpp"
#include "cli/init_command.hpp"
#include "cli/issue_command.hpp"
#include "cli/sign_command.hpp"

namespace corvane::cli {

// The top command: holds the command tree and runs the one command a command line selects.
class CorvaneCli {
  public:
    CorvaneCli();
    CorvaneCli(const CorvaneCli&) = delete;
    CorvaneCli& operator=(const CorvaneCli&) = delete;

    // Parses `argv` and runs the selected command; returns the exit code (0, 1 or 2).
    int run(int argc, const char* const* argv);

  private:
    const CLI::App& commandBeingParsed() const;
    const CLI::App& commandAskingForHelp() const;

    CLI::App app_;
    InitCommand init_;
    SignCommand sign_;
    IssueCommand issue_;
    AgentCommand agent_;
    DevicesCommand devices_;
    DevicesCommand::ListCommand devicesList_;
    DevicesCommand::RevokeCommand devicesRevoke_;
    HelpCommand help_;
    std::vector<std::pair<const CLI::App*, std::function<int()>>> commands_;
};

// Runs one command line and returns the process exit code (0, 1 or 2).
int main(int argc, char** argv);

}  // namespace corvane::cli
