// The agent command's hand-off once a certificate has arrived, against a real ssh-agent and
// certificates made by ssh-keygen.
#include "cli/agent_command.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

#include "cli/diagnostics.hpp"
#include "cli/key_pair_generator.hpp"
#include "cli/openssh/key_encoding.hpp"
#include "support/failure_message.hpp"
#include "support/openssh_tools.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"

namespace corvane::cli {
namespace {

using testing::CertificateAuthority;
using testing::ScopedEnv;
using testing::SshAgent;
using testing::TempDir;

// End of validity, in Unix seconds, of most certificates here. The tests pass a "now" chosen
// relative to it, so the computed lifetimes do not depend on the machine's clock.
constexpr std::uint64_t kValidBefore = 1900000000;

// Writes a time in the form ssh-keygen's -V option takes as plain seconds, free of any time zone:
// 1900000000 becomes "0x713fb300". The longest result, "0x" and 16 digits, fits the buffer easily.
std::string hex(std::uint64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

// Takes over the command's logger while alive: every level, into a text instead of stderr.
class CapturedLog {
  public:
    CapturedLog() : logger_(diagnosticLogger("AgentCommand")) {
        // The sink keeps a reference to out_, so it must be off the logger before out_ is
        // destroyed. The destructor's body sees to that, since members go after it has run.
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%l %v");
        // Saved before the change so that the destructor can put them back. This also lets
        // captures nest: an inner one takes the lines for its own lifetime, then hands the logger
        // back to the outer one's sink.
        oldSinks_ = logger_->sinks();
        oldLevel_ = logger_->level();
        logger_->sinks() = {sink};
        logger_->set_level(spdlog::level::debug);
    }
    ~CapturedLog() {
        logger_->sinks() = oldSinks_;
        logger_->set_level(oldLevel_);
    }
    std::string text() const { return out_.str(); }

  private:
    std::shared_ptr<spdlog::logger> logger_;
    std::ostringstream out_;
    std::vector<spdlog::sink_ptr> oldSinks_;
    spdlog::level::level_enum oldLevel_;
};

struct Outcome {
    // Stays -1 unless the command returns, so it cannot be mistaken for the 0 or 1 the tests
    // expect.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the hand-off against a private agent and certificate authority. The order of the members
// matters: the authority needs the directory and the variable needs the agent's socket, and
// destruction runs the other way round, so the variable's guard goes before the agent it points
// at.
class AgentHandOff : public ::testing::Test {
  protected:
    TempDir dir;
    CertificateAuthority ca{dir.path()};
    SshAgent agent;
    ScopedEnv authSock{"SSH_AUTH_SOCK", agent.socket().c_str()};
    CapturedLog log;

    // Without ssh-keygen's line end, as the client hands the server's certificate on.
    std::string certify(const KeyPair& pair, const std::string& validity) {
        const std::string text =
            ca.certify(openssh::publicKeyText(pair), {"-n", "alice", "-V", validity});
        return text.substr(0, text.find('\n'));
    }
    std::string certifyUntil(const KeyPair& pair, std::uint64_t validBefore) {
        return certify(pair, "always:" + hex(validBefore));
    }

    // Calls the command with both output streams captured. A failure passes through to the test,
    // but the captures are ended first: googletest allows one capture per stream at a time, and
    // one left open would break the next call.
    static Outcome load(const KeyPair& pair, const std::string& certificate,
                        std::int64_t nowSeconds, const std::string& principal = "alice") {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        Outcome o;
        try {
            o.exitCode = AgentCommand::loadIntoAgent(pair, certificate, principal, nowSeconds);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            ::testing::internal::GetCapturedStderr();
            throw;
        }
        o.out = ::testing::internal::GetCapturedStdout();
        o.err = ::testing::internal::GetCapturedStderr();
        return o;
    }
};

// The lifetime must come from the "now" passed in and then be enforced by the agent in real time.
// The second load names "bob" although its certificate was made for "alice", which shows that the
// output and the key's comment take the name from the argument.
TEST_F(AgentHandOff, AddsForTheRemainingValidityUnderThePrincipalsName) {
    const KeyPair shortLived = generateKeyPair("ED25519", std::nullopt);
    // Both keys exist before the first load, because creating an RSA key takes time that would
    // come off the short-lived key's two seconds before the listing below.
    const KeyPair longLived = generateKeyPair("RSA", 2048);

    // Two seconds left by the clock it is given: the agent drops the key after two seconds.
    Outcome o = load(shortLived, certifyUntil(shortLived, kValidBefore), kValidBefore - 2);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, "Certificate for alice loaded into the SSH agent (expires in 2s)\n");
    EXPECT_EQ(o.err, "");
    // Checked before the second load, as the log gathers the lines of both.
    EXPECT_EQ(log.text(),
              "debug Step 4: parsing certificate for expiry time\n"
              "debug Step 4: certificate valid for 2s (expires 1900000000)\n"
              "debug Step 5: connecting to local SSH agent\n");

    o = load(longLived, certifyUntil(longLived, kValidBefore), kValidBefore - 300, "bob");
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, "Certificate for bob loaded into the SSH agent (expires in 300s)\n");

    const auto listed = agent.ssh_add({"-l"});
    EXPECT_NE(listed.out.find(" alice@corvane (ED25519-CERT)\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" bob@corvane (RSA-CERT)\n"), std::string::npos) << listed.out;

    // Polls instead of sleeping for a fixed time: the loop ends as soon as one key is left, and
    // after five seconds at the latest, when the size check below reports the failure.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (agent.public_keys().size() > 1 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const auto left = agent.public_keys();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].ends_with(" bob@corvane")) << left[0];
}

// Runs a table of certificates that must be turned down with exit code 1, one line on stderr and
// nothing on stdout, first with an agent at hand and then without one.
TEST_F(AgentHandOff, ExpiredOrPlainKeysNeverReachTheAgent) {
    const KeyPair pair = generateKeyPair("ED25519", std::nullopt);
    const KeyPair other = generateKeyPair("ED25519", std::nullopt);
    const std::string certificate = certifyUntil(pair, kValidBefore);
    // Made directly through the authority, since certify() makes user certificates. It has no end
    // of validity, so its refusal cannot come from expiry.
    std::string hostCertificate = ca.certify(openssh::publicKeyText(pair),
                                             {"-h", "-n", "host.example", "-V", "always:forever"});
    hostCertificate = hostCertificate.substr(0, hostCertificate.find('\n'));
    struct Case {
        const char* name;
        std::string text;
        std::int64_t now;
        std::string err;
        std::string log;  // after the step line
    };
    const std::string expired = "Error: received certificate is already expired\n";
    const std::string expiredWarning = "warning Certificate has already expired: validBefore=";
    // Whatever the shared check refuses ends in one plain line, its reason on a debug line.
    const std::string noCertificate =
        "Unexpected response: server did not return an SSH certificate\n";
    const std::string refused =
        "warning Server returned a non-certificate public key\ndebug Certificate refused: ";
    // Zero seconds left already counts as expired. In the third case the times are hexadecimal,
    // 0x10 to 0x20, so the logged end is 32. The refused texts span two log lines, a warning and
    // the debug line with the reason.
    const Case cases[] = {
        {"0 seconds left", certificate, kValidBefore, expired, expiredWarning + "1900000000"},
        {"ended long ago", certificate, kValidBefore + 86400, expired,
         expiredWarning + "1900000000"},
        {"ended before it began", certify(pair, "0x10:0x20"), kValidBefore, expired,
         expiredWarning + "32"},
        {"plain key", openssh::publicKeyText(pair), kValidBefore - 300, noCertificate,
         refused + "Not an OpenSSH certificate: ssh-ed25519"},
        {"not a key", "not a key", 0, noCertificate, refused + "Invalid OpenSSH public key"},
        {"another key's certificate", certifyUntil(other, kValidBefore), kValidBefore - 300,
         noCertificate, refused + "The certificate is for another key than the one sent"},
        {"a host certificate", hostCertificate, kValidBefore - 300, noCertificate,
         refused + "The certificate is a host certificate, not a user certificate"},
    };
    const auto check = [&](const Case& c) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, nested in the fixture's, so that the comparison below
        // sees the lines of this case alone.
        CapturedLog caseLog;
        const Outcome o = load(pair, c.text, c.now);
        EXPECT_EQ(o.exitCode, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(caseLog.text(),
                  "debug Step 4: parsing certificate for expiry time\n" + c.log + "\n");
    };
    for (const Case& c : cases) check(c);
    EXPECT_TRUE(agent.public_keys().empty());
    // Not contacted at all: even without any agent these end the same way.
    ScopedEnv noAgent("SSH_AUTH_SOCK", nullptr);
    // An attempt to connect would now fail with an exception about the undefined variable, as the
    // next test shows, instead of giving the same outcome as before.
    for (const Case& c : cases) check(c);
}

// Here the command throws instead of returning an exit code: for lifetimes it cannot hand on and
// for an agent it cannot reach.
TEST_F(AgentHandOff, FailuresThatLeaveTheCommand) {
    const KeyPair pair = generateKeyPair("ED25519", std::nullopt);
    const std::string certificate = certifyUntil(pair, kValidBefore);
    // The first lifetime that no longer fits an unsigned 32-bit count of seconds. 4294967296
    // seconds from now is refused, and one second less, 4294967295, is accepted at the end of the
    // test.
    constexpr std::int64_t k32 = std::int64_t{1} << 32;

    // A lifetime the agent protocol cannot carry; and none at all, said in words.
    constexpr std::int64_t now = 1700000000;
    const auto until = [](std::int64_t t) { return static_cast<std::uint64_t>(t); };
    EXPECT_THROW(load(pair, certifyUntil(pair, until(now + k32)), now), InvalidArgumentException);
    const std::string noExpiry =
        "The certificate has no expiry, so it cannot be given to the SSH agent with a lifetime";
    // Two ways to reach the same answer: "forever", and an end of 2^63, one past the largest
    // signed value. The cast to unsigned comes before the addition, which would overflow as a
    // signed one.
    for (const std::string& validity :
         {std::string("always:forever"), "always:" + hex(until(INT64_MAX) + 1)}) {
        EXPECT_EQ(testing::failure_message<InvalidArgumentException>(
                      [&] { load(pair, certify(pair, validity), kValidBefore); }),
                  noExpiry)
            << validity;
    }
    EXPECT_TRUE(agent.public_keys().empty());

    {
        // Hides the fixture's socket for this block. The guard must end with the block, because
        // the last load needs the real agent again.
        ScopedEnv noAgent("SSH_AUTH_SOCK", nullptr);
        try {
            load(pair, certificate, kValidBefore - 300);
            FAIL() << "no failure";
        } catch (const GeneralException& e) {
            EXPECT_STREQ(e.what(), "SSH_AUTH_SOCK is undefined");
        }
    }
    {
        // The variable is set but no socket exists at that path, so the failure comes from
        // connecting and has another type than the one for a missing variable.
        ScopedEnv gone("SSH_AUTH_SOCK", (dir / "gone.sock").c_str());
        EXPECT_THROW(load(pair, certificate, kValidBefore - 300), InputOutputException);
    }
    // The largest lifetime that fits still goes through.
    EXPECT_EQ(load(pair, certifyUntil(pair, until(now + k32 - 1)), now).exitCode, 0);
}

// Checks the subtraction of a signed clock from an unsigned end of validity. An end in the past
// gives a negative number, and a result beyond the signed range stops at kMax: with an end of kMax
// and a clock of -5, the true difference would be kMax + 5.
TEST(AgentCommandValidity, RemainingSeconds) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::uint64_t validBefore;
        std::int64_t now;
        std::int64_t expected;
    };
    const Case cases[] = {
        {1000, 700, 300},
        {1000, 1000, 0},
        {1000, 1001, -1},
        {0, 1700000000, -1700000000},
        {std::numeric_limits<std::uint64_t>::max(), 1700000000, kMax},
        {static_cast<std::uint64_t>(kMax) + 1, 0, kMax},
        {static_cast<std::uint64_t>(kMax), 0, kMax},
        {static_cast<std::uint64_t>(kMax), -5, kMax},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AgentCommand::remainingValidity(c.validBefore, c.now), c.expected)
            << c.validBefore << " - " << c.now;
    }
}

}  // namespace
}  // namespace corvane::cli
