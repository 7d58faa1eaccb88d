// `corvane agent` end to end: enrolled with `corvane init` against the scripted server, for a
// target that is a real sshd trusting the server's CA, handing the key to a real ssh-agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/certificate_target_fixture.hpp"
#include "support/openssh_tools.hpp"
#include "support/process.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Cuts a public key line down to type and key data, so that keys with different comments compare
// equal: "ssh-ed25519 AAAA me@host" becomes "ssh-ed25519 AAAA". A line without a comment is cut at
// its line end, or kept whole if it has none.
std::string firstTwoFields(const std::string& line) {
    const auto first = line.find(' ');
    return line.substr(0, line.find_first_of(" \n", first + 1));
}

// Gives each test its own ssh-agent. Overriding the virtual options() means that base class code
// asking for options gets this agent's socket too.
class AgentCommand : public CertificateTargetTest {
  protected:
    void TearDown() override {
        // The base class tears down first, so the check below sees what is left in tmp() at the
        // very end. It holds for every test of this fixture, including those where the command
        // fails.
        CertificateTargetTest::TearDown();
        // The key never lands on disk.
        EXPECT_TRUE(fs::is_empty(tmp()));
    }

    // SSH_AUTH_SOCK names the test's agent unless `authSock` says otherwise (nullopt: unset).
    ProcessOptions options(std::optional<std::string> authSock) const {
        // The qualified name is needed: a plain options() would pick the override below, which
        // calls this overload again without end.
        ProcessOptions o = CertificateTargetTest::options();
        o.env["SSH_AUTH_SOCK"] = std::move(authSock);
        return o;
    }
    ProcessOptions options() const override { return options(agent.socket().string()); }

    // The seconds in "... (expires in <n>s)", or -1.
    static long expiresIn(const std::string& out) {
        // regex_match must cover the whole output, so extra text before or after the line gives -1
        // just as a missing line does.
        static const std::regex pattern(
            "Certificate for [^ ]+ loaded into the SSH agent \\(expires in ([0-9]+)s\\)\n");
        std::smatch m;
        return std::regex_match(out, m, pattern) ? std::stol(m[1]) : -1;
    }

    SshAgent agent;
};

TEST_F(AgentCommand, LoadsKeyAndCertificateAndSshLogsInWithTheAgentAlone) {
    enrol();
    const ProcessResult r = corvane({"agent", target(), "--server", url()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The server's default validity is an hour from now.
    const long seconds = expiresIn(r.out);
    // The remaining time is counted when the line is printed, not when the certificate is signed.
    // The window allows five seconds for the steps in between and nothing above the full hour.
    EXPECT_GE(seconds, 3595) << r.out;
    EXPECT_LE(seconds, 3600) << r.out;
    EXPECT_EQ(r.out.rfind("Certificate for " + userName() + " loaded", 0), 0u);

    const json body = events("sign").at(0).at("body");
    EXPECT_EQ(body.at("principal"), userName());
    EXPECT_EQ(body.at("server_fingerprint"), sshd_->host_key_fingerprint("ed25519"));
    EXPECT_EQ(body.at("certificate_type"), "ED25519");
    EXPECT_EQ(body.at("timezone"), "Europe/Berlin");

    const auto listed = agent.ssh_add({"-l"});
    EXPECT_NE(listed.out.find(" " + userName() + "@corvane (ED25519-CERT)\n"), std::string::npos)
        << listed.out;
    const auto keys = agent.public_keys();
    ASSERT_EQ(keys.size(), 1u);
    // The comments may differ between the agent's listing and the server's report, so only type
    // and key data are compared. Equality shows that the agent holds the very certificate the
    // server signed.
    EXPECT_EQ(firstTwoFields(keys[0]),
              firstTwoFields(report().at("certificates").at(0).get<std::string>()));

    // No key file anywhere: ssh gets key and certificate from the agent only.
    ProcessOptions sshOptions = options();
    sshOptions.env["HOME"] = (home / "no-such-home").string();
    // With IdentitiesOnly=yes ssh would offer only identities configured as files; "no" lets it
    // offer what the agent holds.
    const ProcessResult login = sshLogin({"-o", "IdentitiesOnly=no"}, sshOptions);
    EXPECT_EQ(login.exit_code, 0) << login.err << "\n" << sshd_->log();
    EXPECT_EQ(login.out, "logged-in\n");
    EXPECT_TRUE(sshd_->wait_for_log("Accepted publickey for " + userName()));
    EXPECT_NE(sshd_->log().find("ED25519-CERT"), std::string::npos);
    EXPECT_FALSE(fs::exists(base() / "errors.log"));
}

TEST_F(AgentCommand, RsaKeyWithAShortCertificate) {
    enrol();
    // The validity runs from one minute before signing to five minutes after it, so at most 300
    // seconds remain, not the 360 of the whole span.
    script({{"polls", {"approve"}}}, {{"sign", {{{"issue", {{"validity", "-1m:+5m"}}}}}}});
    const ProcessResult r = corvane({"agent", target(), "-t", "rsa", "-b", "2048"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const long seconds = expiresIn(r.out);
    EXPECT_GE(seconds, 295) << r.out;
    EXPECT_LE(seconds, 300) << r.out;
    EXPECT_EQ(events("sign").at(0).at("body").at("certificate_type"), "RSA");
    EXPECT_NE(agent.ssh_add({"-l"}).out.find(" " + userName() + "@corvane (RSA-CERT)\n"),
              std::string::npos);
}

TEST_F(AgentCommand, WaitsForApprovalWithoutANotice) {
    enrol();
    // The sign request is answered with pending, the first resume with pending again and the
    // second with approval, which gives the two resume events expected below.
    script({{"polls", {"approve"}}}, {{"sign", {"pending"}}, {"resumes", {"pending", "approve"}}});
    ProcessResult r = corvane({"agent", target()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Unlike sign and issue, agent stays silent on stderr while it waits.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(events("resume").size(), 2u);
    EXPECT_EQ(agent.public_keys().size(), 1u);

    script({{"polls", {"approve"}}}, {{"sign", {"pending"}}, {"resumes", {"denied"}}});
    r = corvane({"agent", target()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Certificate request failed: Approval denied\n");
    // The one key is left from the approved run above; the denied run neither adds a key nor
    // removes that one.
    EXPECT_EQ(agent.public_keys().size(), 1u);
    EXPECT_FALSE(fs::exists(base() / "errors.log"));
}

TEST_F(AgentCommand, AnswersThatAreNoUsableCertificate) {
    enrol();
    std::string plainKey = read_file(userKey());
    // The line end is cut so that the scripted answer is the bare key line.
    plainKey = plainKey.substr(0, plainKey.find('\n'));
    struct Case {
        const char* name;
        json issue;
        std::string err;
    };
    // Whatever the certificate check refuses: one plain line, no error report, no log entry.
    const std::string noCertificate =
        "Unexpected response: server did not return an SSH certificate\n";
    const Case cases[] = {
        {"expired", {{"validity", "-10m:-5m"}}, "Error: received certificate is already expired\n"},
        {"plain key", {{"text", plainKey}}, noCertificate},
        {"text that is no key", {{"text", "garbage"}}, noCertificate},
        {"the sent key itself", {{"text", "{public_key}"}}, noCertificate},
        {"a host certificate", {{"host", true}}, noCertificate},
    };
    // Each round replaces the server's script and then runs the command afresh. No round may leave
    // a key behind, so the agent has to be empty after every one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script({{"polls", {"approve"}}}, {{"sign", {{{"issue", c.issue}}}}});
        const ProcessResult r = corvane({"agent", target()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(base() / "errors.log"));
        EXPECT_TRUE(agent.public_keys().empty());
    }
    // The sign events add up over the rounds. One per case shows that the command got as far as
    // asking for a certificate and refused the answer, rather than failing earlier.
    EXPECT_EQ(events("sign").size(), std::size(cases));

    // The reason is a diagnostic, shown only when asked for.
    script({{"polls", {"approve"}}}, {{"sign", {{{"issue", {{"host", true}}}}}}});
    ProcessOptions debug = options();
    debug.env["SPDLOG_LEVEL"] = "debug";
    const ProcessResult r = run_corvane({"agent", target()}, debug);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Server returned a non-certificate public key"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("The certificate is a host certificate, not a user certificate"),
              std::string::npos)
        << r.err;
    // The leading line feed makes sure that the message stands on a line of its own after the
    // diagnostics, in the same words as without debug output.
    EXPECT_TRUE(r.err.ends_with("\n" + noCertificate)) << r.err;
    EXPECT_FALSE(fs::exists(base() / "errors.log"));
    EXPECT_TRUE(agent.public_keys().empty());
}

TEST_F(AgentCommand, AgentFailuresEndThroughTheErrorReport) {
    enrol();
    const std::string missing = (home / "no-agent.sock").string();
    // ssh-add asks for the new lock password twice, hence the two lines of input. The lock stays
    // on for all the cases and matters only to the last one, which is the one that reaches the
    // agent.
    ASSERT_EQ(agent.ssh_add({"-x"}, "pw\npw\n").exit_code, 0);  // a locked agent refuses keys
    struct Case {
        const char* name;
        std::optional<std::string> authSock;
        std::string message;
        std::string type;
    };
    const Case cases[] = {
        {"no SSH_AUTH_SOCK", std::nullopt, "SSH_AUTH_SOCK is undefined",
         "corvane::GeneralException"},
        {"nobody listens", missing,
         "Cannot connect to the SSH agent at " + missing + ": No such file or directory",
         "corvane::InputOutputException"},
        {"agent refuses", agent.socket().string(), "The key could not be added",
         "corvane::InputOutputException"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the log first means that the entry found below was written by this run.
        fs::remove(base() / "errors.log");
        const ProcessResult r = run_corvane({"agent", target()}, options(c.authSock));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kErrorPrefix + c.message + "\n" + kHintLine);
        // The exception type appears in the log entry but not in the stderr text, which is
        // compared whole above.
        EXPECT_NE(read_file(base() / "errors.log").find(c.type + ": " + c.message + "\n"),
                  std::string::npos);
    }
    EXPECT_EQ(events("sign").size(), 3u);  // each got its certificate before the agent failed
    // A locked agent lists no keys at all, so it has to be unlocked before an empty list can prove
    // that nothing was added.
    ASSERT_EQ(agent.ssh_add({"-X"}, "pw\n").exit_code, 0);
    EXPECT_TRUE(agent.public_keys().empty());
}

// The access token expires within the minute, so every request first refreshes it.
json shortLivedGrant(const json& refreshes) {
    return {{"polls", {{{"approve", {{"expires_in", 30}}}}}}, {"refreshes", refreshes}};
}
// The array has one element, the answer to one refresh. json::array is spelled out because
// nlohmann::json may read a nested brace list as an object.
const json kRejectedRefresh = json::array(
    {{{"status", 400}, {"body", {{"error", "invalid_grant"}, {"error_description", "expired"}}}}});

TEST_F(AgentCommand, RejectedRefreshTokenReenrolsThenLoadsOrReports) {
    // The script has to be in place before enrol(), because the token that init stores decides
    // whether the later command must refresh.
    script(shortLivedGrant(kRejectedRefresh), json::object());
    enrol();
    // Enrolled again with a token that needs no refresh: the retry goes through.
    script({{"polls", {{{"approve", {{"expires_in", 7200}}}}}}, {"refreshes", kRejectedRefresh}},
           json::object());
    ProcessResult r = corvane({"agent", target()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Only the start of stderr is compared, because the output of the new enrolment follows it.
    EXPECT_EQ(r.err.rfind("Device authorization has expired. Refresh your login with " + url() +
                              "\nStarting automatic device re-authorization...\n",
                          0),
              0u)
        << r.err;
    EXPECT_GT(expiresIn(r.out), 0) << r.out;
    EXPECT_EQ(agent.public_keys().size(), 1u);

    // Enrolled again, but the token is refused once more: reported, not retried.
    script(shortLivedGrant(kRejectedRefresh), json::object());
    enrol();
    // The script was not changed after enrol(), so the automatic re-enrolment also gets a
    // 30-second token. The retry has to refresh again and is refused again.
    r = corvane({"agent", target()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    const std::string tail =
        "\nCertificate request failed after re-authentication: Server returned 400 for "
        "refresh_token: {\"error\":\"invalid_grant\",\"error_description\":\"expired\"}\n";
    // Without this check a shorter text would make the subtraction below wrap around, and substr
    // would throw instead of showing what was printed.
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    // Still the key from the first command; the failed one added none.
    EXPECT_EQ(agent.public_keys().size(), 1u);
    EXPECT_FALSE(fs::exists(base() / "errors.log"));
}

}  // namespace
}  // namespace corvane::testing
