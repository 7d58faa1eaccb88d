#include "cli/corvane_cli.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/command_options.hpp"
#include "cli/diagnostics.hpp"
#include "cli/error_report.hpp"
#include "util/console.hpp"

namespace corvane::cli {

CorvaneCli::CorvaneCli()
    : app_("Corvane CLI — manages DPoP-authenticated SSH certificate requests", "corvane"),
      help_(app_) {
    // Sub-commands copy the parent's help flag when they are added; they must not have one,
    // so the top command gets its flags only once the tree stands.
    app_.set_help_flag();
    // Sub-commands take over the formatter and the limit of one sub-command when added;
    // the limit keeps "devices list revoke" or "init x sign" from running two commands.
    app_.formatter(makeUsageFormatter());
    app_.require_subcommand(1);

    auto add = [this](const CLI::App& command, auto& target) {
        commands_.emplace_back(&command, [&target] { return target.call(); });
    };
    add(setup_init(app_, init_), init_);
    add(setup_sign(app_, sign_), sign_);
    add(setup_issue(app_, issue_), issue_);
    add(setup_agent(app_, agent_), agent_);
    auto& devices = setup_devices(app_, devices_);
    add(devices, devices_);
    add(setup_devices_list(devices, devicesList_), devicesList_);
    add(setup_devices_revoke(devices, devicesRevoke_), devicesRevoke_);
    add(setup_help(app_, help_), help_);

    app_.set_help_flag("-h,--help", "Show this help message and exit.");
    app_.set_version_flag("-V,--version", CORVANE_VERSION, "Print version information and exit.");
}

const CLI::App& CorvaneCli::commandBeingParsed() const {
    const CLI::App* command = &app_;
    while (!command->get_subcommands().empty()) command = command->get_subcommands().front();
    return *command;
}

const CLI::App& CorvaneCli::commandAskingForHelp() const {
    for (const CLI::App* command = &app_;;) {
        const CLI::Option* flag = command->get_help_ptr();
        if ((flag != nullptr && flag->count() > 0) || command->get_subcommands().empty())
            return *command;
        command = command->get_subcommands().front();
    }
}

namespace {

// Help and version succeed only once they are out: a failed write is reported like any failure.
int show(const std::function<void()>& write) {
    try {
        write();
        return 0;
    } catch (...) {
        return handleExecutionException(std::current_exception());
    }
}

}  // namespace

int CorvaneCli::run(int argc, const char* const* argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (const auto misuse = options::findFlagGivenAValue(app_, args)) {
        return handleParseException(
            std::make_exception_ptr(ParameterException(
                "Option '" + misuse->flag + "' is a flag and takes no value: " + misuse->argument)),
            usageHelp(*misuse->command));
    }
    try {
        app_.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return show([this] { platform::write_text(stdout, usageHelp(commandAskingForHelp())); });
    } catch (const CLI::CallForVersion& version) {
        const std::string text = version.what();
        return show([&text] { platform::write_own_line(stdout, text); });
    } catch (const CLI::RequiredError&) {
        // The parser checks requirements before it complains about arguments it could not
        // place; the unplaced argument ("init -h", "corvane nosuch") is the better message.
        if (auto extras = app_.remaining(true); !extras.empty()) {
            return handleParseException(std::make_exception_ptr(CLI::ExtrasError(extras)),
                                        usageHelp(commandBeingParsed()));
        }
        if (app_.get_subcommands().empty()) {
            // The only requirement of the top command itself.
            return handleParseException(
                std::make_exception_ptr(ParameterException("Missing required subcommand")),
                usageHelp(app_));
        }
        return handleParseException(std::current_exception(), usageHelp(commandBeingParsed()));
    } catch (const CLI::ParseError&) {
        return handleParseException(std::current_exception(), usageHelp(commandBeingParsed()));
    }

    const CLI::App& selected = commandBeingParsed();
    for (const auto& [command, call] : commands_) {
        if (command != &selected) continue;
        configureDiagnostics();
        try {
            return call();
        } catch (const ParameterException&) {
            return handleParseException(std::current_exception(), usageHelp(app_));
        } catch (...) {
            return handleExecutionException(std::current_exception());
        }
    }
    throw IllegalStateException("No command registered for '" + selected.get_name() + "'");
}

int main(int argc, char** argv) {
    if (!platform::reserve_standard_streams()) {
        std::fputs("corvane: cannot open /dev/null\n", stderr);
        return 1;
    }
    try {
        CorvaneCli cli;
        return cli.run(argc, argv);
    } catch (...) {
        std::cerr << diagnosticText(failure_chain(std::current_exception())) << std::flush;
        return 1;
    }
}

}  // namespace corvane::cli
