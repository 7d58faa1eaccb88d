// What a command does when its output cannot be written: a full disk, a stream closed at start, a
// reader that went away. The text was meant for someone: not delivering it is a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/certificate_target_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kLogHeader = R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d(:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?)?\])";
const std::string kCertificateType = "-cert-v01@openssh.com";

// A redirection that spoils a standard stream, and the system's reason that the report gives.
struct Spoilt {
    const char* redirection;
    const char* reason;
};
const Spoilt kFull{">/dev/full", "No space left on device"};
const Spoilt kClosed{">&-", "Bad file descriptor"};

// The access token is due at once, so the next command refreshes it first.
json dueToken(const json& refreshes) {
    return {{"polls", {{{"approve", {{"expires_in", 30}}}}}}, {"refreshes", refreshes}};
}
const json kRejectedRefresh = json::array(
    {{{"status", 400}, {"body", {{"error", "invalid_grant"}, {"error_description", "expired"}}}}});

class UnwritableOutput : public CertificateTargetTest {
  protected:
    // corvane with its streams changed by a shell redirection such as ">&-" before it starts.
    ProcessResult corvaneWith(const std::string& redirection,
                              const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirection,
                                      corvane_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return Process(argv, options()).wait(std::chrono::seconds(30));
    }

    // corvane writing into a pipe whose read end is closed before it starts; SIGPIPE ignored,
    // blocked or at its default across exec, as the parent chose.
    enum class Sigpipe { Default, Ignored, Blocked };
    ProcessResult corvaneIntoClosedPipe(Sigpipe sigpipe,
                                        const std::vector<std::string>& args) const {
        const char* script =
            "import os, signal, sys\n"
            "r, w = os.pipe()\n"
            "os.close(r)\n"
            "os.dup2(w, 1)\n"
            "signal.signal(signal.SIGPIPE,"
            " signal.SIG_IGN if sys.argv[1] == 'ignore' else signal.SIG_DFL)\n"
            "if sys.argv[1] == 'block':\n"
            "    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGPIPE])\n"
            "os.execv(sys.argv[2], sys.argv[2:])\n";
        const char* mode = sigpipe == Sigpipe::Ignored   ? "ignore"
                           : sigpipe == Sigpipe::Blocked ? "block"
                                                         : "default";
        std::vector<std::string> argv{CORVANE_PYTHON, "-c", script, mode, corvane_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return Process(argv, options()).wait(std::chrono::seconds(30));
    }

    static std::string failureReport(const std::string& what, const char* reason) {
        return kErrorPrefix + "Cannot write to the standard " + what + ": " + reason + "\n" +
               kHintLine;
    }

    // errors.log holds this one entry; it is removed for the next run.
    void expectOneLoggedFailure(const std::string& what, const char* reason) const {
        const fs::path log = base() / "errors.log";
        ASSERT_TRUE(fs::exists(log));
        const std::string text = read_file(log);
        EXPECT_TRUE(std::regex_match(
            text, std::regex(kLogHeader + "\ncorvane::InputOutputException: Cannot write to the "
                                          "standard " +
                             what + ": " + reason + "\n\n")))
            << text;
        fs::remove(log);
    }

    static std::size_t grantEvents(const std::string& kind) {
        std::size_t n = 0;
        const json all = server_->control("GET", "device_grant");
        for (const auto& e : all.at("events")) n += e.at("kind") == kind ? 1u : 0u;
        return n;
    }

    // Store files holding certificate text, which belongs on the standard output only.
    std::vector<std::string> storeFilesWithCertificates() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(base())) {
            if (entry.is_regular_file() &&
                read_file(entry.path()).find(kCertificateType) != std::string::npos) {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }
};

TEST_F(UnwritableOutput, FailedWriteToStdoutEndsEveryCommandWithTheErrorReport) {
    enrol();
    const std::string pub = userKey().string();
    const std::vector<std::vector<std::string>> commands = {
        {"--version"},
        {"--help"},
        {"help"},
        {"help", "sign"},
        {"devices", "list"},
        {"devices", "revoke", "dev-1"},
        {"sign", "-k", pub, target()},
        {"sign", "-k", pub, target(), "-o", "cert.txt"},
        {"issue", target()},
    };
    for (const Spoilt& spoilt : {kFull, kClosed}) {
        for (const auto& args : commands) {
            std::string name = spoilt.redirection;
            for (const auto& a : args) name += " " + a;
            SCOPED_TRACE(name);
            const ProcessResult r = corvaneWith(spoilt.redirection, args);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, failureReport("output", spoilt.reason));
            expectOneLoggedFailure("output", spoilt.reason);
        }
    }
    // Each certificate command got as far as its certificate: the write alone failed.
    EXPECT_EQ(report().at("certificates").size(), 6u);
}

TEST_F(UnwritableOutput, ReaderThatWentAwayEndsTheCommand) {
    enrol();
    const std::string pub = userKey().string();
    const std::vector<std::vector<std::string>> commands = {
        {"--version"}, {"help"}, {"sign", "-k", pub, target()}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args.front());
        // The default action: killed by the signal, as any filter in a pipeline.
        const ProcessResult killed = corvaneIntoClosedPipe(Sigpipe::Default, args);
        EXPECT_EQ(killed.exit_code, 128 + SIGPIPE);
        EXPECT_EQ(killed.err, "");

        // Ignored by the parent: the write fails and says so.
        const ProcessResult reported = corvaneIntoClosedPipe(Sigpipe::Ignored, args);
        EXPECT_EQ(reported.exit_code, 1);
        EXPECT_EQ(reported.err, failureReport("output", "Broken pipe"));
        expectOneLoggedFailure("output", "Broken pipe");
    }
}

TEST_F(UnwritableOutput, IssueThatCannotPrintThePathLeavesNoKeyFiles) {
    enrol();
    struct Case {
        Spoilt spoilt;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {kFull, {}},
        {kClosed, {}},
        {kFull, {"--putty-ppk"}},
        {kClosed, {"--putty-ppk", "-t", "rsa", "-b", "2048"}},
    };
    std::size_t issued = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args{"issue", target()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(std::string(c.spoilt.redirection) + " " + ::testing::PrintToString(c.options));
        const ProcessResult r = corvaneWith(c.spoilt.redirection, args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, failureReport("output", c.spoilt.reason));
        // The key files were made, from a certificate, and are gone again.
        EXPECT_EQ(report().at("certificates").size(), ++issued);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(tmp())) {
            left.push_back(entry.path().filename().string());
        }
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
        for (const auto& entry : fs::directory_iterator(tmp())) fs::remove_all(entry.path());
    }

    fs::remove(base() / "errors.log");
    // A reader that went away: SIGPIPE still ends the command, after the files are gone; where
    // the parent ignored or blocked it, the failure is reported.
    for (const Sigpipe sigpipe : {Sigpipe::Default, Sigpipe::Ignored, Sigpipe::Blocked}) {
        SCOPED_TRACE(static_cast<int>(sigpipe));
        const ProcessResult r = corvaneIntoClosedPipe(sigpipe, {"issue", target(), "--putty-ppk"});
        if (sigpipe == Sigpipe::Default) {
            EXPECT_EQ(r.exit_code, 128 + SIGPIPE);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, failureReport("output", "Broken pipe"));
            expectOneLoggedFailure("output", "Broken pipe");
        }
        EXPECT_EQ(report().at("certificates").size(), ++issued);
        EXPECT_TRUE(fs::is_empty(tmp()));
        for (const auto& entry : fs::directory_iterator(tmp())) fs::remove_all(entry.path());
    }
}

TEST_F(UnwritableOutput, InitWhoseDialogueCannotBeWrittenContactsNoServer) {
    for (const Spoilt& spoilt : {kFull, kClosed}) {
        SCOPED_TRACE(spoilt.redirection);
        fs::remove_all(base());
        const std::size_t authorizations = grantEvents("device_authorization");
        const std::size_t polls = grantEvents("poll");
        const ProcessResult r =
            corvaneWith(spoilt.redirection, {"init", url(), "--poll-interval", "1"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, failureReport("output", spoilt.reason));
        expectOneLoggedFailure("output", spoilt.reason);
        EXPECT_EQ(grantEvents("device_authorization"), authorizations);
        EXPECT_EQ(grantEvents("poll"), polls);
        EXPECT_FALSE(fs::exists(base() / serverFolder() / "config.json"));
        EXPECT_FALSE(fs::exists(base() / serverFolder() / "dpop-key.enc"));
        EXPECT_FALSE(fs::exists(base() / "defaults.json"));
    }
}

// The re-enrolment that a rejected refresh token starts talks on the standard error.
TEST_F(UnwritableOutput, ReenrolmentWhoseDialogueCannotBeWrittenDoesNotPoll) {
    script(dueToken(kRejectedRefresh), json::object());
    enrol();
    // A re-enrolment, were there one, would get a token that lasts and would succeed.
    script({{"polls", {{{"approve", {{"expires_in", 7199}}}}}}, {"refreshes", kRejectedRefresh}},
           json::object());
    const std::string pub = userKey().string();
    // Each case starts from the store as enrolled, whatever the one before it did.
    const fs::path enrolled = home / "enrolled";
    fs::copy(base(), enrolled, fs::copy_options::recursive);
    const Spoilt spoiltStderr[] = {{"2>/dev/full", kFull.reason}, {"2>&-", kClosed.reason}};
    const std::vector<std::vector<std::string>> commands = {{"sign", "-k", pub, target()},
                                                            {"issue", target()}};
    for (const Spoilt& spoilt : spoiltStderr) {
        for (const auto& args : commands) {
            SCOPED_TRACE(std::string(spoilt.redirection) + " " + args.front());
            fs::remove_all(base());
            fs::copy(enrolled, base(), fs::copy_options::recursive);
            const std::size_t refreshes = grantEvents("refresh");
            const std::size_t authorizations = grantEvents("device_authorization");
            const std::size_t polls = grantEvents("poll");
            const ProcessResult r = corvaneWith(spoilt.redirection, args);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(grantEvents("refresh"), refreshes + 1) << "the refresh was rejected";
            EXPECT_EQ(grantEvents("device_authorization"), authorizations);
            EXPECT_EQ(grantEvents("poll"), polls);
            expectOneLoggedFailure("error", spoilt.reason);
        }
    }
    EXPECT_TRUE(events("sign").empty());
    EXPECT_TRUE(fs::is_empty(tmp()));
}

// A file opened after start takes the lowest free number: in place of a closed standard stream,
// a store file such as the lock that a refresh opens would receive what was meant for the user.
TEST_F(UnwritableOutput, ClosedStandardStreamIsNotTakenByAStoreFile) {
    script(dueToken(json::array({{{"grant", {{"expires_in", 30}}}}})), json::object());
    enrol();
    const std::string pub = userKey().string();

    ProcessResult r = corvaneWith(kClosed.redirection, {"sign", "-k", pub, target()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, failureReport("output", kClosed.reason));
    EXPECT_EQ(grantEvents("refresh"), 1u) << "the refresh locks the store";
    EXPECT_EQ(report().at("certificates").size(), 1u);
    EXPECT_EQ(storeFilesWithCertificates(), std::vector<std::string>{});
    expectOneLoggedFailure("output", kClosed.reason);

    // The store still serves: an ordinary sign refreshes and prints.
    r = corvane({"sign", "-k", pub, target()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, report().at("certificates").back().get<std::string>() + "\n");

    // Without input and error streams, the output still carries the certificate.
    r = corvaneWith("<&- 2>&-", {"sign", "-k", pub, target()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, report().at("certificates").back().get<std::string>() + "\n");
    EXPECT_EQ(grantEvents("refresh"), 3u);
    EXPECT_EQ(storeFilesWithCertificates(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(base() / "errors.log"));
}

}  // namespace
}  // namespace corvane::testing
