// The command frame as a user meets it: streams, exit codes and errors.log of the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// The reset comes before the message, so whatever follows this prefix on the line is the plain
// message text. One test depends on that: it cuts the prefix off and looks for the rest in the
// log.
const std::string kErrorPrefix = "\x1b[31;1mError: \x1b[0m";
// The three bytes in the middle are the UTF-8 form of a right arrow. The prefix ends by switching
// to dim text, so a full cause line has to close with its own reset, which
// expectExecutionFailureLines checks separately.
const std::string kCausePrefix = "\x1b[31;1m  \xe2\x86\x92 \x1b[0m\x1b[2m";
// Held without a newline, so it can be compared with an element from lines() and also searched for
// in raw stderr.
const std::string kHintLine = "\x1b[2m  (Full details appended to ~/.corvane/errors.log)\x1b[0m";
// A regular expression, not literal text. Seconds are optional, and a fraction must have 3, 6 or 9
// digits: a time of 03:04, 03:04:05 or 03:04:05.123 fits, 03:04:05.12 does not. No zone suffix is
// accepted.
const std::string kLogHeader = R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d(:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?)?\])";

// GoogleTest builds a new fixture object for each test, so each starts with its own home folder,
// while several runs inside one test share it. The run helpers are public because usageOf, a free
// function, calls them from outside the class.
class CliFrame : public ::testing::Test {
  public:
    // HOME points into the temporary folder, so the binary's files land where errorLog() looks for
    // them. Tests that need a trace level or their own wait build on ProcessOptions directly
    // instead of calling run().
    ProcessOptions options(std::optional<mode_t> umask = std::nullopt) const {
        ProcessOptions o;
        o.env = {{"HOME", home.path().string()}, {"SPDLOG_LEVEL", std::nullopt}};
        o.umask = umask;
        return o;
    }
    ProcessResult run(const std::vector<std::string>& args,
                      std::optional<mode_t> umask = std::nullopt) {
        return run_corvane(args, options(umask));
    }

  protected:
    fs::path errorLog() const { return home / ".corvane" / "errors.log"; }

    TempDir home;
};

// A final newline adds no empty element: "a\nb\n" gives two lines, and an empty text gives none.
// Blank lines in the middle are kept as empty strings. Callers that take the first element need at
// least one line of output.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Starts the real binary in the frame's home, so the expected usage comes from the program rather
// than from a copy here. An empty command means the main usage. A wrong exit code marks the test
// as failed, but the captured output is still returned.
std::string usageOf(CliFrame& frame, const std::string& command) {
    auto result = command.empty() ? frame.run({"help"}) : frame.run({"help", command});
    EXPECT_EQ(result.exit_code, 0) << command;
    return result.out;
}

// Error line, cause lines, hint line, and nothing else.
void expectExecutionFailureLines(const std::string& err) {
    ASSERT_EQ(err.back(), '\n');
    const auto all = lines(err);
    // A failed ASSERT leaves this helper, not the test that called it. Two lines are the minimum,
    // an error and the hint, because a failure may have no cause at all.
    ASSERT_GE(all.size(), 2u) << err;
    EXPECT_EQ(all.front().rfind(kErrorPrefix, 0), 0u) << err;
    // Skips the first and last lines, which have their own checks. With four lines, indexes 1 and
    // 2 must be causes; with two, the loop does not run.
    for (std::size_t i = 1; i + 1 < all.size(); ++i) {
        // Searching backwards from position 0 can match at the very start alone, so this is a
        // "starts with" test.
        EXPECT_EQ(all[i].rfind(kCausePrefix, 0), 0u) << all[i];
        EXPECT_TRUE(all[i].ends_with("\x1b[0m")) << all[i];
    }
    EXPECT_EQ(all.back(), kHintLine);
}

// A command that fails for any reason: nothing can be reached at port 1 on loopback.
const std::vector<std::string> kFailingCommand = {"issue", "alice@127.0.0.1:1", "--server",
                                                  "http://127.0.0.1:1"};

// A user's first command, before any enrolment: it fails, and only its error report writes.
const std::vector<std::string> kUnenrolledCommand = {"devices", "revoke", "dev-1"};

TEST_F(CliFrame, NoArgumentsIsACommandLineError) {
    const auto result = run({});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    // Compares the whole of stderr, so any extra line between the error and the usage, or after
    // it, fails the test.
    EXPECT_EQ(result.err, kErrorPrefix + "Missing required subcommand\n" + usageOf(*this, ""));
    // Neither the hint nor the folder may appear: errors in the command line are reported to the
    // user but not logged.
    EXPECT_EQ(result.err.find(kHintLine), std::string::npos);
    EXPECT_FALSE(fs::exists(home / ".corvane"));
}

TEST_F(CliFrame, VersionPrintsOnlyTheVersionAndTouchesNothing) {
    for (const char* option : {"-V", "--version"}) {
        const auto result = run({option});
        EXPECT_EQ(result.exit_code, 0) << option;
        EXPECT_EQ(result.out, "0.0.1-SNAPSHOT\n") << option;
        EXPECT_EQ(result.err, "") << option;
    }
    // Stricter than checking for .corvane, since any file left in the home folder would fail.
    EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST_F(CliFrame, TopUsageListsTheCommandsInOrder) {
    const auto result = run({"-h"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(run({"--help"}).out, result.out);
    EXPECT_EQ(usageOf(*this, ""), result.out);
    const std::string& usage = result.out;
    EXPECT_NE(
        usage.find("Corvane CLI \xe2\x80\x94 manages DPoP-authenticated SSH certificate requests"),
        std::string::npos);
    EXPECT_NE(usage.find("Usage: corvane"), std::string::npos);
    EXPECT_NE(usage.find("Show this help message and exit."), std::string::npos);
    EXPECT_NE(usage.find("Print version information and exit."), std::string::npos);
    // Each search starts where the previous text was found, so the texts must appear in the listed
    // order. The spaces around the command names keep them from matching inside words of the
    // descriptions.
    std::size_t last = 0;
    for (const char* line :
         {"  init ", "Authenticate this device with an Corvane server (OAuth2 device flow + DPoP)",
          "  sign ", "Request an ephemeral SSH certificate from the server", "  issue ",
          "Generate an ephemeral keypair and issue an SSH certificate", "  agent ",
          "Issue an ephemeral SSH certificate and load it into the local ssh-agent", "  devices ",
          "Manage registered CLI devices", "  help ",
          "Display help information about the specified command."}) {
        const auto at = usage.find(line, last);
        // Has to be fatal, as the position found becomes the start of the next search.
        ASSERT_NE(at, std::string::npos) << line << "\n" << usage;
        last = at;
    }
}

TEST_F(CliFrame, HelpShowsTheUsageOfASubCommand) {
    const auto devices = run({"help", "devices"});
    EXPECT_EQ(devices.exit_code, 0);
    EXPECT_EQ(devices.err, "");
    EXPECT_NE(devices.out.find("Manage registered CLI devices"), std::string::npos);
    EXPECT_NE(devices.out.find("Usage: corvane devices"), std::string::npos);
    EXPECT_LT(devices.out.find("List registered device info"),
              devices.out.find("Revoke a registered device by ID (web API)"));

    const auto help = run({"help", "help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(run({"help", "--help"}).out, help.out);
    for (const char* text :
         {"Usage: corvane help", "[COMMAND]", "The COMMAND to display the usage help message for.",
          "Show usage help for the help command and exit.",
          "When no COMMAND is given, the usage help for the main command is displayed.\n"
          "If a COMMAND is specified, the help for that command is shown.\n"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
}

TEST_F(CliFrame, HelpForAnUnknownNameIsACommandLineError) {
    // Only direct sub-commands of corvane count.
    for (const char* name : {"nosuch", "list"}) {
        // "list" is a real command, but it belongs to devices, so help must reject it just like
        // the made-up name.
        const auto result = run({"help", name});
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  kErrorPrefix + "Unknown subcommand '" + name + "'.\n" + usageOf(*this, ""));
    }
    EXPECT_FALSE(fs::exists(home / ".corvane"));
}

TEST_F(CliFrame, UsageLabelsValuesWithTheirFieldNames) {
    struct Case {
        const char* command;
        std::vector<std::string> shown;
        std::vector<std::string> absent;
    };
    // The absent texts matter as much as the shown ones. "-h," with its comma is how a short alias
    // would be listed, as in "-k,--public-key"; sub-commands offer no such alias. For sign, "-t,"
    // must be missing because its --type is long only, unlike in issue and agent. The devices
    // usage omits --server even though devices revoke accepts -s.
    const std::vector<Case> cases = {
        {"init",
         {"Usage: corvane init", "<serverUrl>",
          "Corvane server (https://host[:port] or host[:port], e.g. corvane.example.com)",
          "--default", "--client-id <clientId>", "corvane-cli",
          "--poll-interval <pollIntervalSeconds>", "--max-wait <maxWaitSeconds>", "--no-wait",
          "-I,--ignore-ssl-trust"},
         {"--scope", "signing", "--server", "-h,"}},
        {"sign",
         {"Usage: corvane sign", "<connectionTarget>",
          "SSH connection target: username@hostname[:port]", "-k,--public-key <publicKeyFile>",
          "-o,--output <outputFile>", "--timezone <timezone>",
          "IANA timezone override for time-restriction evaluation (default: local system timezone)",
          "--type <certificateType>", "Certificate type: ED25519 or RSA (default: ED25519)",
          "-s,--server <server>",
          "Corvane server (https://host[:port] or host[:port]; uses configured default when "
          "omitted)",
          "-I,--ignore-ssl-trust",
          "Disable TLS certificate validation (for self-signed certs in dev/test only)"},
         {"-t,", "-h,"}},
        {"issue",
         {"<connectionTarget>", "-t,--type <keyType>", "-b,--bits <bitCount>",
          "Bit count for RSA keys (e.g. 2048, 3072, 4096)",
          "IANA timezone override for policy evaluation (default: local system timezone)",
          "--putty-ppk", "-s,--server <server>"},
         {"-h,"}},
        {"agent",
         {"Issue an ephemeral SSH certificate and load it into the local ssh-agent",
          "<connectionTarget>", "-t,--type <keyType>",
          "Key type: ED25519 or RSA (default: ED25519)", "-b,--bits <bitCount>",
          "--timezone <timezone>", "-s,--server <server>", "-I,--ignore-ssl-trust"},
         {"--putty-ppk", "-h,"}},
        {"devices", {"list", "revoke"}, {"--server", "-h,"}},
    };
    for (const auto& c : cases) {
        const std::string usage = usageOf(*this, c.command);
        for (const auto& text : c.shown)
            EXPECT_NE(usage.find(text), std::string::npos) << c.command << ": " << text;
        for (const auto& text : c.absent)
            EXPECT_EQ(usage.find(text), std::string::npos) << c.command << ": " << text;
    }
}

TEST_F(CliFrame, CommandLineErrorsShowTheErrorAndTheUsageOfTheCommand) {
    // The heading tells whose usage was printed, and inMessage is a fragment that must be in the
    // error line itself.
    struct Case {
        std::vector<std::string> args;
        std::string usageHeading;  // the command whose usage follows
        std::string inMessage;
    };
    // The numeric cases mark the limits of the integer options: 2147483648 is one more than a
    // signed 32-bit integer can hold, 1.5 is a fraction and 0x10 is hexadecimal, and each must be
    // refused. Others cover missing values, surplus arguments, and options that belong to another
    // command, such as --putty-ppk on agent. For an unknown first word or option, the main usage
    // follows.
    const std::vector<Case> cases = {
        {{"init"}, "Usage: corvane init", "<serverUrl>"},
        {{"init", "h", "--max-wait", "abc"}, "Usage: corvane init", "--max-wait"},
        {{"init", "h", "--max-wait", "1.5"}, "Usage: corvane init", "1.5"},
        {{"init", "h", "--max-wait", "2147483648"}, "Usage: corvane init", "2147483648"},
        {{"init", "h", "--poll-interval", "0x10"}, "Usage: corvane init", "--poll-interval"},
        {{"init", "h", "--max-wait"}, "Usage: corvane init", "--max-wait"},
        {{"init", "h", "--scope"}, "Usage: corvane init", "--scope"},
        {{"init", "h", "extra"}, "Usage: corvane init", "extra"},
        {{"init", "-h"}, "Usage: corvane init", "-h"},
        {{"sign", "alice@host"}, "Usage: corvane sign", "--public-key"},
        {{"sign", "-k", "id.pub"}, "Usage: corvane sign", "<connectionTarget>"},
        {{"issue", "alice@host", "--bits", "big"}, "Usage: corvane issue", "--bits"},
        {{"agent", "alice@host", "--putty-ppk"}, "Usage: corvane agent", "--putty-ppk"},
        {{"devices", "revoke"}, "Usage: corvane devices revoke", "<deviceId>"},
        {{"devices", "list", "--help"}, "Usage: corvane devices list", "--help"},
        {{"devices", "list", "revoke"}, "Usage: corvane devices list", "revoke"},
        {{"help", "devices", "list"}, "Usage: corvane help", "list"},
        {{"nosuch"}, "Usage: corvane [OPTIONS] SUBCOMMAND", "nosuch"},
        {{"--nosuch"}, "Usage: corvane [OPTIONS] SUBCOMMAND", "--nosuch"},
    };
    for (const auto& c : cases) {
        // Prints the argument list, so a failure in the loop shows which case it came from.
        const std::string name = ::testing::PrintToString(c.args);
        const auto result = run(c.args);
        EXPECT_EQ(result.exit_code, 2) << name;
        EXPECT_EQ(result.out, "") << name;
        const auto all = lines(result.err);
        ASSERT_GE(all.size(), 2u) << name;
        EXPECT_EQ(all[0].rfind(kErrorPrefix, 0), 0u) << name;
        // Looks in the first line alone. The usage below also names options such as --max-wait, so
        // a search through all of stderr could succeed without the message mentioning it.
        EXPECT_NE(all[0].find(c.inMessage), std::string::npos) << name << ": " << all[0];
        EXPECT_NE(result.err.find(c.usageHeading), std::string::npos) << name << "\n" << result.err;
        EXPECT_EQ(result.err.find(kHintLine), std::string::npos) << name;
    }
    EXPECT_FALSE(fs::exists(home / ".corvane"));
}

TEST_F(CliFrame, ArgumentsInMessagesAreEscaped) {
    // A command-line error quoting the argument, and a failure of a command quoting it, logged.
    auto result = run({"init", "h", "--bad\x1b[2J\nFAKE"});
    EXPECT_EQ(result.exit_code, 2);
    // Looks for the full clear-screen sequence and not for a bare escape byte, because the error
    // prefix contains escape bytes of its own for colour.
    EXPECT_EQ(lines(result.err).front().find("\x1b[2J"), std::string::npos) << result.err;
    // In a raw string literal, \x1b is four visible characters, which is the form expected in the
    // output. The newline must become \x0a too, or FAKE would stand on a line of its own and could
    // pass for output of the program.
    EXPECT_NE(result.err.find(R"(--bad\x1b[2J\x0aFAKE)"), std::string::npos) << result.err;

    // The arguments parse correctly, so this fails while the command runs: exit code 1, the hint
    // line and a log entry. The embedded sequence is one that sets a terminal's window title.
    result = run({"devices", "revoke", "x", "-s", "https://host\x1b]0;owned\x07/path"});
    EXPECT_EQ(result.exit_code, 1);
    expectExecutionFailureLines(result.err);
    EXPECT_NE(result.err.find(R"(https://host\x1b]0;owned\x07/path)"), std::string::npos)
        << result.err;
    const std::string log = read_file(errorLog());
    EXPECT_NE(log.find(R"(https://host\x1b]0;owned\x07/path)"), std::string::npos) << log;
    // The log carries no colour codes, so here a single raw escape byte anywhere is a failure.
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_EQ(log.find('\x07'), std::string::npos) << log;

    // The trace lines, when asked for, quote the argument escaped as well.
    ProcessOptions traced;
    // HOME has to be repeated, since these options do not come from options(). The debug level
    // makes the ENTER line appear on stderr, where the checks below expect it.
    traced.env = {{"HOME", home.path().string()}, {"SPDLOG_LEVEL", "debug"}};
    result = run_corvane({"init", "host\x1b[2J\x07", "--no-wait"}, traced);
    EXPECT_NE(result.err.find(R"(ENTER init: serverUrl=host\x1b[2J\x07 )"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("\x1b[2J"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\x07'), std::string::npos) << result.err;
}

TEST_F(CliFrame, AFailingCommandPrintsErrorLinesLogsAndExitsWithOne) {
    const auto result = run(kFailingCommand);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    expectExecutionFailureLines(result.err);

    // lines() has already removed the newline, so this is the bare message, ready to be matched in
    // the log.
    const std::string message = lines(result.err).front().substr(kErrorPrefix.size());
    const std::string log = read_file(errorLog());
    // regex_match must cover the entire file, so the log holds exactly one entry: a time line, one
    // line for the failure, any number of causes and a closing blank line.
    EXPECT_TRUE(
        std::regex_match(log, std::regex(kLogHeader + "\n[^\n]+\n(Caused by: [^\n]+\n)*\n")))
        << log;
    // The Error line and the log entry describe the same failure.
    EXPECT_NE(log.find(": " + message + "\n"), std::string::npos) << log;
}

TEST_F(CliFrame, FailuresAppendToAnExistingLog) {
    fs::create_directories(home / ".corvane");
    write_file(errorLog(), "earlier entry\n\n");
    EXPECT_EQ(run(kFailingCommand).exit_code, 1);
    EXPECT_EQ(run(kFailingCommand).exit_code, 1);
    const std::string log = read_file(errorLog());
    const std::string entry = kLogHeader + "\n[^\n]+\n(Caused by: [^\n]+\n)*\n";
    // The old text must come first, followed by exactly two entries. A run that truncated the file
    // or wrote at its start would not match.
    EXPECT_TRUE(std::regex_match(log, std::regex("earlier entry\n\n" + entry + entry))) << log;
}

TEST_F(CliFrame, AnUnwritableLogChangesNothingTheUserSees) {
    fs::create_directories(errorLog());  // a folder in place of the file stops even root
    const auto result = run(kFailingCommand);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    // Includes the hint line, which is printed even though nothing could be appended here.
    expectExecutionFailureLines(result.err);
    EXPECT_TRUE(fs::is_empty(errorLog()));
}

TEST_F(CliFrame, ALogThatIsAFifoIsPassedOverWithoutWaitingForAReader) {
    fs::create_directories(home / ".corvane");
    // Opening a FIFO for writing normally blocks until some process opens it for reading, and no
    // reader exists in this test.
    ASSERT_EQ(::mkfifo(errorLog().c_str(), 0600), 0);
    // Started directly rather than through run() so that the wait can have a limit. A binary stuck
    // on the FIFO then shows up as exit code 137, which is 128 plus signal 9, instead of stalling
    // the test run.
    Process p({corvane_binary(), "devices", "revoke", "dev-1"}, options());
    const ProcessResult result = p.wait(std::chrono::seconds(10));  // then killed: 137
    EXPECT_EQ(result.exit_code, 1);
    expectExecutionFailureLines(result.err);
}

TEST_F(CliFrame, TheLogAndItsFolderAreOwnerOnlyWhateverTheUmask) {
    // Under 022, default creation would give modes 0755 and 0644, and under 0 it would give 0777
    // and 0666. Getting 0700 and 0600 in both passes shows that the modes do not depend on the
    // umask.
    for (const mode_t umask : {mode_t{022}, mode_t{0}}) {
        // Printed in decimal, so a failure under 022 is labelled 18.
        SCOPED_TRACE(umask);
        // Makes the second pass create the folder and log afresh; otherwise it would see the modes
        // left by the first.
        fs::remove_all(home / ".corvane");
        EXPECT_EQ(run(kUnenrolledCommand, umask).exit_code, 1);
        EXPECT_EQ(file_mode(home / ".corvane"), 0700u);
        EXPECT_EQ(file_mode(errorLog()), 0600u);
        // Only the log was written.
        EXPECT_EQ(std::distance(fs::directory_iterator(home / ".corvane"), {}), 1);
    }
}

TEST_F(CliFrame, AFailureNarrowsALogAndFolderThatOthersCouldRead) {
    fs::create_directories(home / ".corvane");
    write_file(errorLog(), "earlier entry\n\n");
    // Set explicitly after creation, so the starting modes are known whatever umask the test
    // process itself has.
    fs::permissions(home / ".corvane", fs::perms(0755));
    fs::permissions(errorLog(), fs::perms(0644));

    EXPECT_EQ(run(kUnenrolledCommand, 022).exit_code, 1);
    EXPECT_EQ(file_mode(home / ".corvane"), 0700u);
    EXPECT_EQ(file_mode(errorLog()), 0600u);
    const std::string log = read_file(errorLog());
    const std::string entry = kLogHeader + "\n[^\n]+\n(Caused by: [^\n]+\n)*\n";
    // The earlier entry must survive, so the modes cannot be narrowed by swapping in a new, empty
    // log.
    EXPECT_TRUE(std::regex_match(log, std::regex("earlier entry\n\n" + entry))) << log;
}

}  // namespace
}  // namespace corvane::testing
