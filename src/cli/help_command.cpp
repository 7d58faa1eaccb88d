/*
 * Builds the usage text of the commands and runs the help sub-command. The formatter keeps CLI11's
 * layout but changes the option labels, drops the hidden group and squeezes blank lines. usageHelp
 * uses the formatter that the given command holds, so the layout appears only where the result of
 * makeUsageFormatter was installed.
 */
#include "cli/help_command.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "cli/command_options.hpp"
#include "cli/error_report.hpp"
#include "util/console.hpp"

namespace corvane::cli {
namespace {

class UsageFormatter : public CLI::Formatter {
  public:
    UsageFormatter() { column_width(40); }

    // An option that takes no value has type size 0 and gets no label at all. Each part starts
    // with its own space because the result is appended to the option's name.
    std::string make_option_opts(const CLI::Option* option) const override {
        std::string text;
        if (option->get_type_size() == 0) return text;
        if (!option->get_type_name().empty()) text += " " + option->get_type_name();
        if (!option->get_default_str().empty()) text += " [" + option->get_default_str() + "]";
        if (option->get_required()) text += " REQUIRED";
        return text;
    }

    std::string make_group(std::string group, bool is_positional,
                           std::vector<const CLI::Option*> opts) const override {
        if (group == options::kHiddenGroup) return {};
        return CLI::Formatter::make_group(std::move(group), is_positional, std::move(opts));
    }

    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override {
        std::string text = CLI::Formatter::make_help(app, std::move(name), mode);
        // Each pass removes one newline and searches again from the start, so five newlines in a
        // row shrink to two, which is a single blank line.
        for (auto pos = text.find("\n\n\n"); pos != std::string::npos; pos = text.find("\n\n\n")) {
            text.erase(pos, 1);
        }
        while (text.size() >= 2 && text.ends_with("\n\n")) text.pop_back();
        return text;
    }
};

}  // namespace

std::shared_ptr<CLI::FormatterBase> makeUsageFormatter() {
    return std::make_shared<UsageFormatter>();
}

std::string usageHelp(const CLI::App& command) {
    std::string path = command.get_name();
    // Walks up to the root and prepends each name, so the result reads from the top command down.
    for (const CLI::App* parent = command.get_parent(); parent != nullptr;
         parent = parent->get_parent()) {
        path = parent->get_name() + " " + path;
    }
    return command.get_formatter()->make_help(&command, path, CLI::AppFormatMode::Normal);
}

int HelpCommand::call() {
    if (!command) {
        platform::write_text(stdout, usageHelp(top_));
        return 0;
    }
    // The filter that accepts everything makes CLI11 list the defined sub-commands; without one it
    // would list only those parsed on this command line. Nested sub-commands are not searched.
    for (const CLI::App* sub : top_.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_name() == *command) {
            platform::write_text(stdout, usageHelp(*sub));
            return 0;
        }
    }
    throw ParameterException("Unknown subcommand '" + *command + "'.");
}

CLI::App& setup_help(CLI::App& parent, HelpCommand& command) {
    auto& app =
        *parent.add_subcommand("help", "Display help information about the specified command.");
    app.set_help_flag("-h,--help", "Show usage help for the help command and exit.");
    // The empty type name makes make_option_opts leave out the type label.
    options::text(app, "COMMAND", "COMMAND", command.command,
                  "The COMMAND to display the usage help message for.")
        ->type_name("");
    app.footer(
        "When no COMMAND is given, the usage help for the main command is displayed.\n"
        "If a COMMAND is specified, the help for that command is shown.");
    return app;
}

}  // namespace corvane::cli
