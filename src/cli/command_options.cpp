/*
 * Binds command-line names to variables the caller owns, and checks raw arguments for flags that
 * carry a value. The registration functions hand CLI11 references to those variables, so they must
 * outlive the parse, which fills them. The scan looks names up among the same registered options,
 * so the command tree must be complete first, and it must come before the parse, which accepts
 * what the scan refuses.
 */
#include "cli/command_options.hpp"

#include <CLI/CLI.hpp>
#include <charconv>

namespace corvane::cli::options {
namespace {

std::string label(const std::string& field) { return "<" + field + ">"; }

// The name that error messages use: the long form when there is one.
std::string displayName(const std::string& names) {
    std::string first;
    std::size_t start = 0;
    while (start <= names.size()) {
        auto end = names.find(',', start);
        // The last name has no comma after it, so it ends at the size, and start then passes the
        // size, which ends the loop. "-s,--server" gives "-s" from 0 to 2, then "--server" from 3
        // to 11, which is returned.
        if (end == std::string::npos) end = names.size();
        std::string name = names.substr(start, end - start);
        if (name.rfind("--", 0) == 0) return name;
        if (first.empty()) first = name;
        start = end + 1;
    }
    return first;
}

// Runs during the parse, from the callbacks of both integer() overloads. ConversionError is a
// CLI11 parse error, so bad input is reported with the usage and the variable stays unassigned.
int toInt32(const std::string& input, const std::string& names) {
    auto parsed = parseInt32(input);
    if (!parsed) throw CLI::ConversionError(input, displayName(names));
    return *parsed;
}

bool isFlag(const CLI::Option& option) { return option.get_items_expected_max() == 0; }

// A sub-command of the command itself. Every command takes one sub-command at most, so the
// parser never goes back up: once a command without sub-commands is chosen, a word that names
// a command is a value ("init sign", "devices revoke list").
const CLI::App* subcommandNamed(const CLI::App& command, const std::string& name) {
    // With a filter CLI11 searches the registered sub-commands; without one it returns those
    // already parsed, and the scan runs before any are.
    const auto found =
        command.get_subcommands([&](const CLI::App* sub) { return sub->check_name(name); });
    return found.empty() ? nullptr : found.front();
}

}  // namespace

std::optional<FlagGivenAValue> findFlagGivenAValue(const CLI::App& top,
                                                   const std::vector<std::string>& args) {
    const CLI::App* command = &top;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") break;  // only positional parameters follow
        if (const CLI::App* sub = subcommandNamed(*command, arg)) {
            command = sub;
        } else if (arg.size() > 2 && arg.starts_with("--")) {
            const auto equals = arg.find('=');
            const std::string name = arg.substr(0, equals);
            const CLI::Option* option = command->get_option_no_throw(name);
            if (option == nullptr) continue;  // the parser reports it
            // Only "--server url" uses up the next word. "--server=url" carries its value and a
            // bare flag has none, so skipping there would miss a sub-command or flag behind it.
            if (isFlag(*option)) {
                if (equals != std::string::npos) return FlagGivenAValue{command, name, arg};
            } else if (equals == std::string::npos) {
                ++i;  // the option's value, whatever it looks like
            }
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
            // Short names in a cluster ("-Ik key"): flags, then perhaps one that takes a value.
            for (std::size_t k = 1; k < arg.size(); ++k) {
                const std::string name{'-', arg[k]};
                const CLI::Option* option = command->get_option_no_throw(name);
                if (option == nullptr) break;
                // An option with a value ends the cluster. In "-Ik key" k is the last letter, so
                // the next word is its value; in "-kI=1" the rest, "I=1", is the value and no flag
                // is reported.
                if (!isFlag(*option)) {
                    if (k + 1 == arg.size()) ++i;
                    break;
                }
                if (k + 1 < arg.size() && arg[k + 1] == '=') {
                    return FlagGivenAValue{command, name, arg};
                }
            }
        }
    }
    return std::nullopt;
}

std::optional<int> parseInt32(std::string_view text) noexcept {
    // std::from_chars reads a minus sign but no plus sign, so a plus is taken off here. Without
    // the second check "+-5" would then be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    int value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    // Success needs the whole text used up: "12a" stops at the letter, "2147483648" is out of
    // range for a 32-bit int, and a lone "+" leaves nothing to read.
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

CLI::Option* hidden(CLI::Option* option) { return option->group(kHiddenGroup); }

CLI::Option* positional(CLI::App& app, const std::string& field, std::string& value,
                        const std::string& description) {
    return app.add_option(label(field), value, description)->required()->type_name("");
}

CLI::Option* text(CLI::App& app, const std::string& names, const std::string& field,
                  std::string& value, const std::string& description) {
    auto* option = app.add_option(names, value, description)->type_name(label(field));
    // The default shown is the variable's content at registration, so it must be set before this
    // call.
    if (!value.empty()) option->default_str(value);
    return option;
}

CLI::Option* text(CLI::App& app, const std::string& names, const std::string& field,
                  std::optional<std::string>& value, const std::string& description) {
    // The callback runs only when the option is given, so an optional still empty after the parse
    // means it was absent.
    return app
        .add_option_function<std::string>(
            names, [&value](const std::string& given) { value = given; }, description)
        ->type_name(label(field));
}

CLI::Option* integer(CLI::App& app, const std::string& names, const std::string& field, int& value,
                     const std::string& description) {
    // Taken as a string so that toInt32 decides what a number is, not CLI11's own conversion.
    // names is captured by copy, because the parameter may be gone when the callback runs.
    return app
        .add_option_function<std::string>(
            names, [&value, names](const std::string& given) { value = toInt32(given, names); },
            description)
        ->type_name(label(field))
        ->default_str(std::to_string(value));
}

CLI::Option* integer(CLI::App& app, const std::string& names, const std::string& field,
                     std::optional<int>& value, const std::string& description) {
    return app
        .add_option_function<std::string>(
            names, [&value, names](const std::string& given) { value = toInt32(given, names); },
            description)
        ->type_name(label(field));
}

CLI::Option* path(CLI::App& app, const std::string& names, const std::string& field,
                  std::filesystem::path& value, const std::string& description) {
    return app
        .add_option_function<std::string>(
            names, [&value](const std::string& given) { value = given; }, description)
        ->type_name(label(field));
}

CLI::Option* path(CLI::App& app, const std::string& names, const std::string& field,
                  std::optional<std::filesystem::path>& value, const std::string& description) {
    return app
        .add_option_function<std::string>(
            names, [&value](const std::string& given) { value = std::filesystem::path(given); },
            description)
        ->type_name(label(field));
}

CLI::Option* flag(CLI::App& app, const std::string& names, bool& value,
                  const std::string& description) {
    // Leaving the flag out keeps the value the caller had.
    return app.add_flag(names, value, description);
}

}  // namespace corvane::cli::options
