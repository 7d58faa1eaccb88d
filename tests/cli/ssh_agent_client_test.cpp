// Handing certified keys to a real ssh-agent, and what happens when there is none.
#include "cli/openssh/ssh_agent_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "cli/key_pair_generator.hpp"
#include "cli/openssh/agent_transport.hpp"
#include "cli/openssh/certificate.hpp"
#include "cli/openssh/key_encoding.hpp"
#include "support/openssh_tools.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"
#include "util/unique_fd.hpp"

namespace corvane::cli::openssh {
namespace {

using testing::CertificateAuthority;
using testing::SshAgent;
using testing::TempDir;
using testing::write_file;

// Keeps the key type and the encoded key of a public key line and drops the comment behind them:
// "ssh-ed25519 AAAA alice" gives "ssh-ed25519 AAAA". The newline is a stop too, since a line
// without a comment ends right after its second field.
std::string firstTwoFields(const std::string& line) {
    const auto first = line.find(' ');
    return line.substr(0, line.find_first_of(" \n", first + 1));
}

// Polls until the agent holds no key; false when one is still there after `limit`.
bool becomesEmpty(const SshAgent& agent, std::chrono::milliseconds limit) {
    // The steady clock keeps the limit right even when the system time is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (agent.public_keys().empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // One more look after the deadline, so that a key which went during the last sleep still
    // counts as gone.
    return agent.public_keys().empty();
}

// A Unix socket that listens at `path`, takes one connection, reads the request and hangs up.
class HangingUpPeer {
  public:
    // Socket, bind and listen are done before the thread starts, so a client can connect as soon
    // as the constructor returns. Its connection waits in the queue until the thread accepts it.
    explicit HangingUpPeer(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed above, which ends the copied path with a null byte. The path has
        // to be shorter than `sun_path` for that, 108 bytes on Linux.
        std::memcpy(address.sun_path, path.data(), path.size());
        fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_.get(), 1) != 0) {
            throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
        }
        // Nothing is ever sent back. The accepted socket closes when the lambda ends, and that is
        // the hang-up the client sees.
        thread_ = std::thread([this] {
            UniqueFd peer(::accept(fd_.get(), nullptr, nullptr));
            // A request longer than this buffer stays partly unread, so the client may meet a
            // reset rather than a plain end of the stream.
            char buffer[4096];
            (void)::recv(peer.get(), buffer, sizeof buffer, 0);
        });
    }
    // The thread ends only after it has accepted a connection, so a test that makes a peer must
    // also connect to it, or this join waits on.
    ~HangingUpPeer() { thread_.join(); }

  private:
    UniqueFd fd_;
    std::thread thread_;
};

// Every test gets its own directory, certificate authority and agent, so no key is left over from
// another test. `dir` has to stay ahead of `ca`, which is built from its path.
class AgentClientTest : public ::testing::Test {
  protected:
    TempDir dir;
    CertificateAuthority ca{dir.path()};
    SshAgent agent;

    // Key pair and its certificate for alice, valid for five minutes.
    std::pair<KeyPair, OpenSshCertificate> certified(const std::string& keyType) {
        // Makes the pair, has the authority certify its public half, and parses the resulting text
        // into the certificate that `addKey` takes. The text is kept as well, because the tests
        // compare it with what the agent lists.
        KeyPair pair = generateKeyPair(keyType, std::nullopt);
        const std::string text = ca.certify(publicKeyText(pair), {"-n", "alice", "-V", "+5m"});
        certificateTexts.push_back(text);
        return {std::move(pair), *parsePublicKey(text).certificate};
    }

    // Uses a connection of its own for each key. A failure of `addKey` passes straight to the
    // caller, which the locked agent test relies on. The default lifetime of 300 seconds equals
    // the five minutes of the certificate.
    void add(const KeyPair& pair, const OpenSshCertificate& cert, std::uint32_t lifetime = 300) {
        auto client = SshAgentClient::connectOpenSSHAgent(agent.socket().string());
        client.addKey(pair, cert, "alice@corvane", KeyConstraints{lifetime});
        client.close();
    }

    // In the order of the `certified` calls, so `back()` belongs to the latest pair.
    std::vector<std::string> certificateTexts;
};

TEST_F(AgentClientTest, AgentHoldsKeyWithCertificateAndCanSignWithIt) {
    for (const std::string keyType : {"ED25519", "RSA"}) {
        SCOPED_TRACE(keyType);
        // Empties the agent between the two rounds; otherwise the RSA round would find two keys
        // where it expects one.
        ASSERT_EQ(agent.ssh_add({"-D"}).exit_code, 0);
        const auto [pair, cert] = certified(keyType);
        add(pair, cert);

        const auto listed = agent.ssh_add({"-l"});
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        // ssh-add ends each listed line with the type in brackets, and "-CERT" shows that the
        // certificate went along with the key.
        const std::string suffix = keyType == "RSA" ? "(RSA-CERT)" : "(ED25519-CERT)";
        EXPECT_NE(listed.out.find(" alice@corvane " + suffix), std::string::npos) << listed.out;

        const auto keys = agent.public_keys();
        ASSERT_EQ(keys.size(), 1u);
        // Compared without comments, since the agent shows the comment given to `addKey` and not
        // the one in the certificate text.
        EXPECT_EQ(firstTwoFields(keys[0]), firstTwoFields(certificateTexts.back()));
        EXPECT_TRUE(keys[0].ends_with(" alice@corvane")) << keys[0];

        // ssh-add -T has the agent sign and checks the signature against the certificate's key:
        // it fails unless the private numbers reached the agent intact.
        const auto certFile = dir / (keyType + "-cert.pub");
        write_file(certFile, certificateTexts.back());
        const auto tested = agent.ssh_add({"-T", certFile.string()});
        EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
    }
}

TEST_F(AgentClientTest, AgentForgetsTheKeyAfterItsLifetime) {
    const auto [pair, cert] = certified("ED25519");
    // Two seconds is long enough for the check on the next line to find the key, and short enough
    // to run out within the five seconds allowed after it.
    add(pair, cert, 2);
    EXPECT_EQ(agent.public_keys().size(), 1u);
    EXPECT_TRUE(becomesEmpty(agent, std::chrono::seconds(5)));
}

TEST_F(AgentClientTest, CertificateForAnotherKeyIsNotSent) {
    const auto [pair, cert] = certified("ED25519");
    const auto [otherPair, otherCert] = certified("RSA");
    // A second pair of the same type: a check that compared only key types would let this
    // certificate through.
    const auto [samePair, sameTypeCert] = certified("ED25519");
    auto client = SshAgentClient::connectOpenSSHAgent(agent.socket().string());
    EXPECT_THROW(client.addKey(pair, otherCert, "x", {}), InvalidArgumentException);
    EXPECT_THROW(client.addKey(pair, sameTypeCert, "x", {}), InvalidArgumentException);
    client.close();
    // Both refusals must come before anything is stored, so the agent still holds no key.
    EXPECT_TRUE(agent.public_keys().empty());
}

TEST_F(AgentClientTest, LockedAgentRefusesTheKey) {
    // ssh-add asks for a new lock password twice, hence two lines here and a single one for
    // unlocking.
    const auto locked = agent.ssh_add({"-x"}, "lock-password\nlock-password\n");
    ASSERT_EQ(locked.exit_code, 0) << locked.err;
    const auto [pair, cert] = certified("ED25519");
    try {
        add(pair, cert);
        FAIL() << "added to a locked agent";
    } catch (const InputOutputException& e) {
        EXPECT_STREQ(e.what(), "The key could not be added");
    }
    // Unlocked before looking, because a locked agent lists no keys and would seem empty even if
    // it had taken this one.
    ASSERT_EQ(agent.ssh_add({"-X"}, "lock-password\n").exit_code, 0);
    EXPECT_TRUE(agent.public_keys().empty());
}

TEST_F(AgentClientTest, NoAgentAtTheLocation) {
    const auto [pair, cert] = certified("ED25519");

    const auto regularFile = dir / "not-a-socket";
    write_file(regularFile, "");
    // A socket file nobody listens on any more, as a crashed agent leaves it.
    const auto stale = dir / "stale.sock";
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Binding creates the socket file, and closing the descriptor leaves it in place. As
        // `listen` was never called, a connect finds the file but nobody behind it.
        std::memcpy(address.sun_path, stale.c_str(), stale.string().size());
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    // Five ways to have no agent: no file, a file of the wrong kind, a dead socket, an empty
    // location and a path of 201 characters.
    const std::vector<std::string> locations{
        (dir / "missing.sock").string(), regularFile.string(), stale.string(), "",
        "/" + std::string(200, 'x'),  // longer than a socket address holds
    };
    for (const auto& location : locations) {
        SCOPED_TRACE(location);
        try {
            SshAgentClient::connectOpenSSHAgent(location);
            FAIL() << "connected";
        } catch (const InputOutputException& e) {
            // The location is repeated as given, so the empty one yields "Cannot connect to the
            // SSH agent at : " and then the reason.
            EXPECT_TRUE(std::string(e.what()).starts_with("Cannot connect to the SSH agent at " +
                                                          location + ": "))
                << e.what();
        }
    }
}

// Writing to a socket whose other end is closed raises SIGPIPE by default, which would end the
// whole test program. Reaching the handler shows that the failure came as an exception.
TEST_F(AgentClientTest, PeerThatHangsUpIsAFailureNotASignal) {
    const auto [pair, cert] = certified("ED25519");
    const auto path = dir / "peer.sock";
    HangingUpPeer peer(path.string());
    auto client = SshAgentClient::connectOpenSSHAgent(path.string());
    try {
        client.addKey(pair, cert, "alice@corvane", KeyConstraints{300});
        FAIL() << "a peer that said nothing accepted the key";
    } catch (const InputOutputException& e) {
        // Either the write or the read notices, depending on when the peer goes.
        const std::string message = e.what();
        EXPECT_TRUE(message == "The SSH agent closed the connection" ||
                    message.starts_with("Cannot write to the SSH agent") ||
                    message.starts_with("Cannot read from the SSH agent"))
            << message;
    }
}

TEST(AgentLocation, EnvironmentFirstThenTheWindowsPipe) {
    struct Case {
        std::optional<std::string> authSock;
        std::string osName;
        std::optional<std::string> expected;  // absent: "SSH_AUTH_SOCK is undefined"
    };
    // A set variable wins on any system, even when empty: "" is returned as it is and does not
    // count as unset. Without it, the system name must begin with "windows" in either case, so
    // "WINDOWS" gets the pipe and "Not Windows" fails.
    const std::vector<Case> cases{
        {"/run/user/1/agent", "Linux", "/run/user/1/agent"},
        {"/run/user/1/agent", "Windows 11", "/run/user/1/agent"},
        {"", "Linux", ""},
        {std::nullopt, "Windows 10", "openssh-ssh-agent"},
        {std::nullopt, "WINDOWS", "openssh-ssh-agent"},
        {std::nullopt, "Linux", std::nullopt},
        {std::nullopt, "Mac OS X", std::nullopt},
        {std::nullopt, "Not Windows", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authSock.value_or("<unset>") + " on " + c.osName);
        if (c.expected) {
            EXPECT_EQ(agentLocation(c.authSock, c.osName), *c.expected);
        } else {
            try {
                agentLocation(c.authSock, c.osName);
                FAIL() << "no failure";
            } catch (const GeneralException& e) {
                EXPECT_STREQ(e.what(), "SSH_AUTH_SOCK is undefined");
            }
        }
    }
}

TEST(KeyConstraints, LifetimeMustFitIn32UnsignedBits) {
    // Held in 64 bits so that `kMax + 1` is really 4294967296. Cut down to 32 bits it would become
    // 0, and -1 would become 4294967295, so both must be refused before the conversion.
    constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(KeyConstraints::withLifetime(1).lifetimeSeconds, 1u);
    EXPECT_EQ(KeyConstraints::withLifetime(kMax).lifetimeSeconds, static_cast<std::uint32_t>(kMax));
    EXPECT_THROW(KeyConstraints::withLifetime(kMax + 1), InvalidArgumentException);
    EXPECT_THROW(KeyConstraints::withLifetime(-1), InvalidArgumentException);
}

}  // namespace
}  // namespace corvane::cli::openssh
