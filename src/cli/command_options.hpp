#pragma once
// Registers options and positional parameters so that each value is labelled with the name
// of the field it fills ("<serverUrl>") and converted strictly.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace corvane::cli::options {

// Options in this group work but stay out of usage help. (CLI11's own hiding, the empty
// group, also blanks the option's name in error messages.)
inline constexpr const char* kHiddenGroup = "Hidden";
CLI::Option* hidden(CLI::Option* option);

// A required positional parameter, shown and reported as "<field>".
CLI::Option* positional(CLI::App& app, const std::string& field, std::string& value,
                        const std::string& description);

// `names` as CLI11 takes them ("-s,--server"); `field` gives the label.
CLI::Option* text(CLI::App& app, const std::string& names, const std::string& field,
                  std::string& value, const std::string& description);
CLI::Option* text(CLI::App& app, const std::string& names, const std::string& field,
                  std::optional<std::string>& value, const std::string& description);
CLI::Option* integer(CLI::App& app, const std::string& names, const std::string& field, int& value,
                     const std::string& description);
CLI::Option* integer(CLI::App& app, const std::string& names, const std::string& field,
                     std::optional<int>& value, const std::string& description);
CLI::Option* path(CLI::App& app, const std::string& names, const std::string& field,
                  std::filesystem::path& value, const std::string& description);
CLI::Option* path(CLI::App& app, const std::string& names, const std::string& field,
                  std::optional<std::filesystem::path>& value, const std::string& description);
CLI::Option* flag(CLI::App& app, const std::string& names, bool& value,
                  const std::string& description);

// A flag given a value on the command line ("--no-wait=false", "-I=1"). The parser would take
// the value as the flag's setting; here a flag is switched on by naming it, and nothing else.
struct FlagGivenAValue {
    const CLI::App* command;  // whose flag it is
    std::string flag;         // as named: "--no-wait", "-I"
    std::string argument;     // the whole argument
};
// Walks `args` (without the program name) through the command tree under `top` the way the
// parser does (sub-commands, option values, "--"), looking for the first such flag. A word
// switches command only where the command being walked has a sub-command of that name; any
// other word is a value, of an option or a positional parameter.
std::optional<FlagGivenAValue> findFlagGivenAValue(const CLI::App& top,
                                                   const std::vector<std::string>& args);

// A signed 32-bit decimal integer with an optional sign; nothing else (no hex, no octal,
// no spaces).
std::optional<int> parseInt32(std::string_view text) noexcept;

}  // namespace corvane::cli::options
