#pragma once
// How failures reach the user: the red "Error:" lines on the standard error and the
// append-only errors.log under ~/.corvane.

#include <exception>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.hpp"

namespace corvane::cli {

// A command-line error found after parsing (no sub-command, an unknown name for help).
CORVANE_EXCEPTION(ParameterException, Exception, "corvane::cli::ParameterException");

inline constexpr std::string_view kErrorLogHint =
    "  (Full details appended to ~/.corvane/errors.log)";

// Bold red / faint, always: these never look at whether stderr is a terminal.
std::string red(std::string_view text);
std::string dim(std::string_view text);

// The message, or the short type name when the message is absent or blank.
std::string rootMessage(const FailureInfo& failure);

// "Error: " line, one "  → " line per cause message that is not blank and differs from the last
// one shown, and the hint line when asked for. Messages are shown through text::visible.
void printError(const std::vector<FailureInfo>& chain, bool hint, std::ostream& out);
void printError(std::exception_ptr failure, bool hint);  // to std::cerr

// Local wall-clock time as the error log shows it.
struct LocalDateTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    long nano = 0;
};
LocalDateTime localNow();
// ISO-8601 without zone; seconds only when seconds or fraction are non-zero, fraction in
// 3, 6 or 9 digits, whichever is the shortest that loses nothing.
std::string toIsoText(const LocalDateTime& at);

// "type: message" then a "Caused by: " line per cause, each through text::visible.
std::string diagnosticText(const std::vector<FailureInfo>& chain);
// "[date-time]" line, diagnostic text, empty line.
std::string errorLogEntry(const std::vector<FailureInfo>& chain, const LocalDateTime& at);
// Appends to <folder>/errors.log, creating the folder 0700 and the log 0600; an existing folder
// and log lose their group and other permissions. Input-output failures are swallowed.
void appendErrorLog(const std::filesystem::path& folder, std::string_view entry);
// One entry for `failure` in ~/.corvane/errors.log; fails when no home folder is known.
void logError(std::exception_ptr failure);

// A command-line error: error lines without hint, then `usage`, all on stderr. Returns 2.
int handleParseException(std::exception_ptr error, std::string_view usage);
// A failure that left a command: error lines with hint, then one log entry. Returns 1.
int handleExecutionException(std::exception_ptr failure);

}  // namespace corvane::cli
