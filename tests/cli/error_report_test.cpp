/*
 * Checks how a chain of failures, outermost first, becomes text for the terminal and text for the
 * log file. The expected strings are spelled out byte by byte, so colour sequences, escapes and
 * line ends are part of what is fixed here. Table cases build their chains by hand with failure(),
 * while two tests throw nested exceptions to cover the way from a live exception to the same
 * output. The log file tests write below a temporary folder and read errors.log back.
 */
#include "cli/error_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "support/temp_dir.hpp"

namespace corvane::cli {
namespace {

using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// The sequences are written out instead of taken from red() and dim(), so a change in those
// functions shows up as a difference.
const std::string kRed = "\x1b[31;1m";
const std::string kDim = "\x1b[2m";
const std::string kReset = "\x1b[0m";
const std::string kErrorPrefix = kRed + "Error: " + kReset;
// The three bytes are the UTF-8 form of U+2192. The spaces around the arrow lie inside the red
// part, so moving the reset changes the expected bytes.
const std::string kArrow = kRed + "  \xe2\x86\x92 " + kReset;
// The path is fixed text with a literal tilde, not the expanded home folder. The line feed follows
// the reset, so the dim style ends with the line.
const std::string kHintLine =
    kDim + "  (Full details appended to ~/.corvane/errors.log)" + kReset + "\n";

// An absent message and an empty one are different inputs: the log entry prints them differently,
// although the terminal treats both as nothing to show.
FailureInfo failure(std::string type, std::optional<std::string> message) {
    return {std::move(type), std::move(message)};
}

// Empty text still gets both sequences.
TEST(Colours, WrapWithExactSequences) {
    EXPECT_EQ(red("x"), "\x1b[31;1mx\x1b[0m");
    EXPECT_EQ(dim(""), "\x1b[2m\x1b[0m");
}

// The short name is what follows the last "::", so corvane::cli::ParameterException gives
// ParameterException.
TEST(RootMessage, FallsBackToShortTypeNameWhenMessageIsAbsentOrBlank) {
    EXPECT_EQ(rootMessage(failure("corvane::IllegalStateException", "boom")), "boom");
    // Blankness is only tested, not trimmed away: a message with other text keeps its outer
    // spaces.
    EXPECT_EQ(rootMessage(failure("corvane::IllegalStateException", " boom ")), " boom ");
    // White space here includes U+2003, U+3000 and also 0x1f, although that last one is a control
    // character.
    for (const char* blank : {"", "   ", "\t\r\n", "\x1f\u2003", "\u3000"}) {
        EXPECT_EQ(rootMessage(failure("corvane::IllegalStateException", blank)),
                  "IllegalStateException")
            << "message '" << blank << "'";
    }
    // Only white space is blank: control characters and no-break spaces are a message.
    for (const char* message : {"\x01", "\x1b[0m", "\u00A0"}) {
        // The escape byte comes back raw. Escaping belongs to printError, so a caller that prints
        // this result itself has to deal with control characters.
        EXPECT_EQ(rootMessage(failure("corvane::IllegalStateException", message)), message);
    }
    EXPECT_EQ(rootMessage(failure("corvane::cli::ParameterException", std::nullopt)),
              "ParameterException");
}

// A cause gets an arrow line if it has a message that is not blank and that differs from the last
// text shown.
TEST(PrintError, ShowsEachDifferingCauseOnceAndTheHintWhenAsked) {
    struct Case {
        const char* name;
        std::vector<FailureInfo> chain;
        bool hint;
        std::string expected;
    };
    // Skipped causes leave the last shown text alone. For a, b, none, b, a the output is a, b, a:
    // the second b equals the b shown last, while the final a is compared with b and not with the
    // first line.
    const std::vector<Case> cases = {
        {"single failure, hint",
         {failure("corvane::InputOutputException", "disk full")},
         true,
         kErrorPrefix + "disk full\n" + kHintLine},
        {"no hint for command-line errors",
         {failure("CLI::RequiredError", "<serverUrl> is required")},
         false,
         kErrorPrefix + "<serverUrl> is required\n"},
        {"blank message shows the short type name",
         {failure("corvane::IllegalStateException", "  ")},
         false,
         kErrorPrefix + "IllegalStateException\n"},
        {"cause repeating the message is skipped, a deeper new one is shown",
         {failure("corvane::IllegalStateException", "outer"),
          failure("corvane::InputOutputException", "outer"),
          failure("corvane::GeneralException", "root cause")},
         true,
         kErrorPrefix + "outer\n" + kArrow + kDim + "root cause" + kReset + "\n" + kHintLine},
        {"causes without message are skipped",
         {failure("corvane::IllegalStateException", "outer"),
          failure("corvane::InputOutputException", std::nullopt),
          failure("corvane::GeneralException", std::nullopt)},
         true,
         kErrorPrefix + "outer\n" + kHintLine},
        {"a skipped cause does not reset the comparison",
         {failure("corvane::IllegalStateException", "a"), failure("corvane::Exception", "b"),
          failure("corvane::Exception", std::nullopt), failure("corvane::Exception", "b"),
          failure("corvane::Exception", "a")},
         false,
         kErrorPrefix + "a\n" + kArrow + kDim + "b" + kReset + "\n" + kArrow + kDim + "a" + kReset +
             "\n"},
        {"empty or blank cause messages never make an empty arrow line",
         {failure("corvane::IllegalStateException", "outer"), failure("corvane::Exception", ""),
          failure("corvane::Exception", " \t"), failure("corvane::Exception", "\u2003"),
          failure("corvane::Exception", "inner")},
         false,
         kErrorPrefix + "outer\n" + kArrow + kDim + "inner" + kReset + "\n"},
        {"a control character is no white space: it is shown, escaped",
         {failure("corvane::IllegalStateException", "outer"),
          failure("corvane::Exception", "\x1b")},
         false,
         kErrorPrefix + "outer\n" + kArrow + kDim + "\\x1b" + kReset + "\n"},
        {"outside text is escaped, our colours are not",
         {failure("corvane::lib::CorvaneApiException",
                  "Server returned 500 for sign: AB\x1b[2JCD\nFAKE LINE"),
          failure("corvane::Exception", "\u009b31m\x7f\xff")},
         true,
         kErrorPrefix + R"(Server returned 500 for sign: AB\x1b[2JCD\x0aFAKE LINE)" + "\n" +
             kArrow + kDim + R"(\u009b31m\x7f\xff)" + kReset + "\n" + kHintLine},
        {"causes compare against the type name shown for a blank message",
         {failure("corvane::IllegalStateException", ""),
          failure("corvane::Exception", "IllegalStateException")},
         false,
         kErrorPrefix + "IllegalStateException\n"},
    };
    for (const auto& c : cases) {
        // A new stream for each case keeps the output of one case out of the next comparison.
        std::ostringstream out;
        printError(c.chain, c.hint, out);
        EXPECT_EQ(out.str(), c.expected) << c.name;
    }
}

TEST(PrintError, WalksNestedExceptions) {
    try {
        try {
            throw InputOutputException("connection refused");
        } catch (...) {
            // This has to run inside the handler, because throw_with_nested captures the exception
            // being handled as the nested one.
            std::throw_with_nested(IllegalStateException("Cannot reach server"));
        }
    } catch (...) {
        std::ostringstream out;
        printError(failure_chain(std::current_exception()), false, out);
        EXPECT_EQ(out.str(), kErrorPrefix + "Cannot reach server\n" + kArrow + kDim +
                                 "connection refused" + kReset + "\n");
    }
}

// Seconds are left out when both seconds and nanoseconds are zero. A fraction takes 3, 6 or 9
// digits, whichever is the shortest that loses nothing.
TEST(LocalDateTimeText, ShowsSecondsAndTheShortestLosslessFraction) {
    struct Case {
        LocalDateTime at;
        const char* expected;
    };
    // 100000 ns needs six digits, .000100, as three would give .000. With 5000000 ns the zero
    // seconds are still written, 10:15:00.005. Years are padded to four digits, and 10000 gets a
    // plus sign.
    const std::vector<Case> cases = {
        {{2025, 3, 4, 10, 15, 0, 0}, "2025-03-04T10:15"},
        {{2025, 3, 4, 10, 15, 30, 0}, "2025-03-04T10:15:30"},
        {{2025, 3, 4, 10, 15, 0, 5000000}, "2025-03-04T10:15:00.005"},
        {{2025, 3, 4, 10, 15, 30, 123000000}, "2025-03-04T10:15:30.123"},
        {{2025, 3, 4, 10, 15, 30, 123456000}, "2025-03-04T10:15:30.123456"},
        {{2025, 3, 4, 10, 15, 30, 100000}, "2025-03-04T10:15:30.000100"},
        {{2025, 3, 4, 10, 15, 30, 123456789}, "2025-03-04T10:15:30.123456789"},
        {{2025, 3, 4, 10, 15, 30, 1}, "2025-03-04T10:15:30.000000001"},
        {{999, 12, 31, 23, 59, 59, 0}, "0999-12-31T23:59:59"},
        {{10000, 1, 1, 0, 0, 0, 0}, "+10000-01-01T00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(toIsoText(c.at), c.expected);
}

TEST(ErrorLogEntry, HoldsTimeTypeMessageCausesAndAnEmptyLine) {
    const std::vector<FailureInfo> chain = {
        failure("corvane::IllegalStateException", "outer"),
        failure("corvane::InputOutputException", std::nullopt),
        failure("std::runtime_error", ""),
    };
    // The absent message leaves the type name alone on its line, while the empty one still gets a
    // colon and a space. The blank line at the end separates entries.
    EXPECT_EQ(errorLogEntry(chain, {2025, 3, 4, 10, 15, 30, 123456000}),
              "[2025-03-04T10:15:30.123456]\n"
              "corvane::IllegalStateException: outer\n"
              "Caused by: corvane::InputOutputException\n"
              "Caused by: std::runtime_error: \n"
              "\n");
}

// Line breaks inside a message are escaped too, so text from outside cannot start a line that
// looks like a further cause.
TEST(ErrorLogEntry, EscapesControlCharactersOfEveryMessage) {
    const std::vector<FailureInfo> chain = {
        failure("corvane::IllegalStateException", "Certificate request failed: x\x1b]0;pwned\x07"),
        failure("corvane::lib::CorvaneApiException", "body\r\nCaused by: forged\xc2\x9b"),
    };
    EXPECT_EQ(errorLogEntry(chain, {2025, 3, 4, 10, 15, 0, 0}),
              "[2025-03-04T10:15]\n"
              R"(corvane::IllegalStateException: Certificate request failed: x\x1b]0;pwned\x07)"
              "\n"
              R"(Caused by: corvane::lib::CorvaneApiException: body\x0d\x0aCaused by: forged\u009b)"
              "\n\n");
}

TEST(AppendErrorLog, CreatesTheFolderAndNeverTruncates) {
    TempDir home;
    // Neither "a" nor ".corvane" exists yet, so the first append has to create both levels.
    const auto folder = home / "a" / ".corvane";
    appendErrorLog(folder, "first\n\n");
    appendErrorLog(folder, "second\n\n");
    EXPECT_EQ(read_file(folder / "errors.log"), "first\n\nsecond\n\n");
}

TEST(AppendErrorLog, IgnoresALogItCannotWrite) {
    TempDir home;
    // A folder stands where the log file belongs, so opening it for writing fails.
    std::filesystem::create_directories(home / ".corvane" / "errors.log");
    EXPECT_NO_THROW(appendErrorLog(home / ".corvane", "entry\n\n"));
    // Here the parent is a regular file, so the log folder cannot be created. The error must stay
    // inside, since logging runs while another failure is being reported.
    write_file(home / "file", "x");
    EXPECT_NO_THROW(appendErrorLog(home / "file" / ".corvane", "entry\n\n"));
    EXPECT_EQ(read_file(home / "file"), "x");
}

TEST(LogError, AppendsOneEntryUnderTheHomeFolder) {
    TempDir home;
    // logError takes no folder, so HOME is pointed at the temporary folder for the length of this
    // test.
    ScopedEnv env("HOME", home.path().c_str());
    try {
        try {
            throw InputOutputException("inner");
        } catch (...) {
            std::throw_with_nested(IllegalStateException("outer"));
        }
    } catch (...) {
        logError(std::current_exception());
    }
    const std::string log = read_file(home / ".corvane" / "errors.log");
    // The time is the current one, so the pattern admits the forms toIsoText can give for a
    // four-digit year, including one without seconds.
    const std::regex entry(
        R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d(:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?)?\]
corvane::IllegalStateException: outer
Caused by: corvane::InputOutputException: inner

)");
    // regex_match has to cover the whole text, so a second entry or any stray output fails the
    // test.
    EXPECT_TRUE(std::regex_match(log, entry)) << log;
}

}  // namespace
}  // namespace corvane::cli
