/*
 * Checks how a connection target is split into user, host and port, and how the host key of the
 * server behind it is fetched and turned into a fingerprint. The parsing tests run through tables
 * of accepted and refused targets and need no server. The probe tests start a real sshd, compare
 * the result with the server's own fingerprint, and read the server's log for the negotiated
 * algorithms and for signs of an authentication attempt. The failure tests use closed ports, mute
 * or full listeners and names that do not resolve, and inspect the thrown exception together with
 * its nested causes.
 */
#include "cli/ssh_host_key_resolver.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "cli/diagnostics.hpp"
#include "support/sshd_server.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace corvane::cli {
namespace {

using testing::SshdOptions;
using testing::SshdServer;
using Resolver = SshHostKeyResolver;

// The failure chain of whatever `call` throws; empty when it returns.
template <typename Call>
std::vector<FailureInfo> failure_of(Call&& call) {
    // The thrown exception comes first in the chain and its nested causes follow. A test must
    // check that the chain is not empty before it indexes it, since a call that returns normally
    // gives no entries.
    try {
        call();
    } catch (...) {
        return failure_chain(std::current_exception());
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Parsing

struct ParseCase {
    std::string target;
    // Upper and lower case are kept as typed, here and in the host name.
    std::string principal;
    std::string hostname;
    // 22 when the target names no port.
    std::int32_t port;
};

// Used by the test framework to show the parameter. PrintToString adds quotes and escapes control
// characters, which keeps targets with tabs and newlines readable.
std::ostream& operator<<(std::ostream& out, const ParseCase& c) {
    return out << ::testing::PrintToString(c.target);
}

class ParseTargetAccepts : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTargetAccepts, Splits) {
    const auto& c = GetParam();
    SCOPED_TRACE(c.target);
    auto parsed = Resolver::parseTarget(c.target);
    EXPECT_EQ(parsed.principal(), c.principal);
    EXPECT_EQ(parsed.hostname(), c.hostname);
    EXPECT_EQ(parsed.port(), c.port);
}

// The part after "@" is cut at its last colon, unless that colon comes first. So
// "alice@2001:db8::1" gives host "2001:db8:" and port 1. Trimming removes everything up to U+0020,
// control characters such as \x01 included, from the ends of each part but not from the middle, so
// "alice smith" stays whole. A colon in the user name has no meaning.
INSTANTIATE_TEST_SUITE_P(
    Targets, ParseTargetAccepts,
    ::testing::Values(ParseCase{"Alice@Build.Example.COM", "Alice", "Build.Example.COM", 22},
                      ParseCase{"alice@host:2222", "alice", "host", 2222},
                      ParseCase{"  alice  @  host  :  2222  ", "alice", "host", 2222},
                      ParseCase{"\talice\r@\nhost\x01:\x1f 2222\x0b", "alice", "host", 2222},
                      ParseCase{"alice@host:+22", "alice", "host", 22},
                      ParseCase{"alice@host:0022", "alice", "host", 22},
                      ParseCase{"alice@host:1", "alice", "host", 1},
                      ParseCase{"alice@host:65535", "alice", "host", 65535},
                      // A colon in first position belongs to the host name.
                      ParseCase{"alice@:2222", "alice", ":2222", 22},
                      ParseCase{"alice@ :2222", "alice", ":2222", 22},
                      // IPv6 literals get no special treatment.
                      ParseCase{"alice@[::1]:2222", "alice", "[::1]", 2222},
                      ParseCase{"alice@2001:db8::1", "alice", "2001:db8:", 1},
                      ParseCase{"alice@fe80::1:22", "alice", "fe80::1", 22},
                      ParseCase{"alice smith@host", "alice smith", "host", 22},
                      ParseCase{"al:ice@host", "al:ice", "host", 22}));

struct RejectCase {
    // Absent and empty are different inputs that must fail with the same message.
    std::optional<std::string> target;
    std::string message;
    std::optional<std::string> cause;  // message of the nested number-conversion failure
};

std::ostream& operator<<(std::ostream& out, const RejectCase& c) {
    return out << ::testing::PrintToString(c.target);
}

class ParseTargetRejects : public ::testing::TestWithParam<RejectCase> {};

// Checks the length of the chain as well as the messages, so a cause that is missing or one too
// many fails the test.
TEST_P(ParseTargetRejects, WithInvalidArgument) {
    const auto& c = GetParam();
    SCOPED_TRACE(c.target.value_or("<absent>"));
    auto chain = failure_of([&] { Resolver::parseTarget(c.target); });
    ASSERT_FALSE(chain.empty()) << "accepted";
    EXPECT_EQ(chain[0].type_name, "corvane::InvalidArgumentException");
    EXPECT_EQ(chain[0].message, c.message);
    // Only a port that is not a number has a cause: the failed conversion, which quotes the text
    // it was given.
    if (c.cause) {
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[1].type_name, "corvane::InvalidArgumentException");
        EXPECT_EQ(chain[1].message, *c.cause);
    } else {
        EXPECT_EQ(chain.size(), 1u);
    }
}

const std::string kEmpty = "Connection target cannot be empty";
const std::string kFormat = "Invalid connection target format. Expected: username@hostname[:port]";
const std::string kUser = "Username cannot be empty";
const std::string kHost = "Hostname cannot be empty";
const std::string kNumber = "Port must be a valid integer";
const std::string kRange = "Port must be between 1 and 65535";

// A port can fail in two ways. Text that is no 32-bit signed integer gives `kNumber` with a cause,
// so 2147483648 fails there. 2147483647 still converts and then fails the check for 1 to 65535,
// which gives `kRange` without a cause; "-0" converts to 0 and ends there too. The count of "@" is
// checked before the parts, so "@@" is a format failure and not an empty user name.
INSTANTIATE_TEST_SUITE_P(
    Targets, ParseTargetRejects,
    ::testing::Values(
        RejectCase{std::nullopt, kEmpty, {}}, RejectCase{"", kEmpty, {}},
        RejectCase{" \t\r\n", kEmpty, {}}, RejectCase{"alice.example.com", kFormat, {}},
        RejectCase{"a@b@c", kFormat, {}}, RejectCase{"@@", kFormat, {}},
        RejectCase{"alice@host@", kFormat, {}}, RejectCase{"@host", kUser, {}},
        RejectCase{" \t@host:22", kUser, {}},
        // The user name is checked before the host name.
        RejectCase{"@", kUser, {}}, RejectCase{"alice@", kHost, {}},
        RejectCase{"alice@ \t ", kHost, {}},
        // White space that trimming leaves (beyond U+0020) is still blank.
        RejectCase{"\u2003", kEmpty, {}}, RejectCase{"\u2003@host", kUser, {}},
        RejectCase{"alice@\u3000:22", kHost, {}},
        RejectCase{"alice@host:", kNumber, R"(For input string: "")"},
        RejectCase{"alice@host: ", kNumber, R"(For input string: "")"},
        RejectCase{"alice@host:ssh", kNumber, R"(For input string: "ssh")"},
        RejectCase{"alice@host:+", kNumber, R"(For input string: "+")"},
        RejectCase{"alice@host:-", kNumber, R"(For input string: "-")"},
        RejectCase{"alice@host:+-22", kNumber, R"(For input string: "+-22")"},
        RejectCase{"alice@host:2 2", kNumber, R"(For input string: "2 2")"},
        RejectCase{"alice@host:0x16", kNumber, R"(For input string: "0x16")"},
        RejectCase{"alice@host:2147483648", kNumber, R"(For input string: "2147483648")"},
        RejectCase{"alice@host:-2147483649", kNumber, R"(For input string: "-2147483649")"},
        RejectCase{"alice@host:99999999999999999999", kNumber,
                   R"(For input string: "99999999999999999999")"},
        // Without a port, the last colon of a bracketed literal is taken as the port's.
        RejectCase{"alice@[::1]", kNumber, R"(For input string: "1]")"},
        RejectCase{"alice@host:0", kRange, {}}, RejectCase{"alice@host:-0", kRange, {}},
        RejectCase{"alice@host:-22", kRange, {}}, RejectCase{"alice@host:65536", kRange, {}},
        RejectCase{"alice@host:2147483647", kRange, {}},
        RejectCase{"alice@host:-2147483648", kRange, {}}));

// Equality, hash and text depend on the parsed parts, not on the spelling of the target, so spaces
// make no difference. Port, host and user each count, and the last two with their case.
TEST(ParsedTarget, IsAValue) {
    auto a = Resolver::parseTarget("alice@host:2222");
    EXPECT_EQ(a, Resolver::parseTarget(" alice @ host : 2222 "));
    EXPECT_EQ(a.hash(), Resolver::parseTarget(" alice @ host : 2222 ").hash());
    EXPECT_NE(a, Resolver::parseTarget("alice@host:2223"));
    EXPECT_NE(a, Resolver::parseTarget("alice@Host:2222"));
    EXPECT_NE(a, Resolver::parseTarget("Alice@host:2222"));
    // Three targets go in, but the second equals the first, so two remain. This works only if
    // equal targets also have equal hashes.
    std::unordered_set<Resolver::ParsedTarget> set{a, Resolver::parseTarget("alice@host:2222"),
                                                   Resolver::parseTarget("alice@host")};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(a.toString(), "ParsedTarget[principal=alice, hostname=host, port=2222]");
    EXPECT_EQ(Resolver::parseTarget("bob@[::1]:22").toString(),
              "ParsedTarget[principal=bob, hostname=[::1], port=22]");
}

// ---------------------------------------------------------------------------------------------
// Probing a real sshd

// Collects what the resolver's logger writes while it is alive.
class CapturedLog {
  public:
    // Adds a sink to the logger and lowers its level to debug, so that messages normally held back
    // are recorded too. It depends on `diagnosticLogger` giving the logger that the resolver
    // itself writes to.
    CapturedLog() : logger_(diagnosticLogger("SshHostKeyResolver")) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        // Level and message only. Without a time stamp the text can be compared exactly.
        sink_->set_pattern("%l %v");
        old_level_ = logger_->level();
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::debug);
    }
    ~CapturedLog() {
        // The sink writes into `out_`, which ends with this object, so it has to leave the logger
        // here. `pop_back` takes the last sink, so captures that overlap must end in reverse
        // order.
        logger_->sinks().pop_back();
        logger_->set_level(old_level_);
    }
    std::string text() const { return out_.str(); }

  private:
    std::shared_ptr<spdlog::logger> logger_;
    // Declared before the sink that keeps a reference to it, so it is destroyed after this
    // object's hold on the sink is gone.
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    spdlog::level::level_enum old_level_;
};

// Restricts the server to the given host key types and leaves the other options at their defaults.
SshdOptions host_keys(std::vector<std::string> types) {
    SshdOptions options;
    options.host_key_types = std::move(types);
    return options;
}

// Joins the parts without brackets, which suits an IPv4 address; the IPv6 test writes its target
// out itself.
std::string target_of(const std::string& user, const SshdServer& server) {
    return user + "@" + server.address() + ":" + std::to_string(server.port());
}

// The server saw the probe connect and leave again, and no authentication request came in.
void expect_left_without_authenticating(SshdServer& server) {
    // sshd names the end of a connection one way or the other, depending on who closes first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each turn waits up to 100 milliseconds for one wording and then looks for the other. After
    // ten seconds the loop gives up, and the expectations below fail and print the log.
    while (!server.wait_for_log("Connection closed by", std::chrono::milliseconds(100)) &&
           server.log().find("Received disconnect from") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
    }
    // Shows that the key exchange was completed and the probe did not leave halfway through.
    EXPECT_NE(server.log().find("KEX done"), std::string::npos) << server.log();
    EXPECT_TRUE(server.log().find("Connection closed by") != std::string::npos ||
                server.log().find("Received disconnect from") != std::string::npos)
        << server.log();
    // These two absences mean something only because the end of the connection is already in the
    // log; earlier, a request could still have been on its way.
    EXPECT_EQ(server.log().find("userauth-request"), std::string::npos) << server.log();
    EXPECT_EQ(server.log().find("Invalid user"), std::string::npos) << server.log();
}

TEST(SshHostKeyProbe, Ed25519HostKeyFingerprintMatchesSshKeygen) {
    SshdServer server;
    CapturedLog log;
    auto info = Resolver::resolve(target_of("Deploy", server));

    const std::string expected = server.host_key_fingerprint("ed25519");
    EXPECT_EQ(info.principal(), "Deploy");
    EXPECT_EQ(info.serverFingerprint(), expected);
    // "SHA256:" is 7 characters. The digest has 32 bytes, that is 256 bits, which at 6 bits a
    // character take 43 characters of base64 without padding.
    EXPECT_EQ(info.serverFingerprint().size(), 7u + 43u);
    EXPECT_EQ(info.toString(),
              "ConnectionInfo[principal=Deploy, serverFingerprint=" + expected + "]");
    // The whole captured text is compared, so this must be the only message at debug level or
    // above during the probe.
    EXPECT_EQ(log.text(), "debug Resolving SSH host key for Deploy@127.0.0.1:" +
                              std::to_string(server.port()) + "\n");
    expect_left_without_authenticating(server);
}

TEST(SshHostKeyProbe, RsaHostKeyFingerprintMatchesSshKeygen) {
    // With an RSA key alone the server cannot fall back on another type, so the fingerprint has to
    // be the RSA one.
    SshdServer server(host_keys({"rsa"}));
    EXPECT_EQ(Resolver::resolveHostKeyFingerprint("127.0.0.1", server.port()),
              server.host_key_fingerprint("rsa"));
    expect_left_without_authenticating(server);
}

// Servers that speak only algorithms of an older day: SHA-1 key exchanges and RSA signatures,
// CBC ciphers, SHA-1 MACs.
struct LegacyServer {
    // Becomes part of the test's name, where the framework takes only letters, digits and
    // underscores.
    std::string name;
    std::string host_key;
    // Configuration lines for sshd that narrow what it offers.
    std::vector<std::string> config;
    std::string negotiated;  // as sshd logs it
};

std::ostream& operator<<(std::ostream& out, const LegacyServer& c) { return out << c.name; }

class SshHostKeyProbeOfLegacyServer : public ::testing::TestWithParam<LegacyServer> {};

TEST_P(SshHostKeyProbeOfLegacyServer, GetsTheHostKey) {
    const auto& c = GetParam();
    SshdOptions options = host_keys({c.host_key});
    options.extra_config = c.config;
    SshdServer server(options);
    // The fingerprint is taken from the key itself, so it is the same whichever signature
    // algorithm was used with that key.
    EXPECT_EQ(Resolver::resolveHostKeyFingerprint("127.0.0.1", server.port()),
              server.host_key_fingerprint(c.host_key));
    // A matching fingerprint alone would not show which algorithm was used; the server's log line
    // does.
    EXPECT_TRUE(server.wait_for_log(c.negotiated)) << server.log();
    expect_left_without_authenticating(server);
}

// Most rows narrow one kind of algorithm and leave the rest to sshd, so a failure points to that
// kind; the last row combines them all. The "hmac_sha1" row also fixes the cipher at aes128-ctr,
// because a cipher with built-in authentication would leave no separate MAC to negotiate.
INSTANTIATE_TEST_SUITE_P(
    Algorithms, SshHostKeyProbeOfLegacyServer,
    ::testing::Values(
        LegacyServer{
            "ssh_rsa", "rsa", {"HostKeyAlgorithms ssh-rsa"}, "host key algorithm: ssh-rsa"},
        LegacyServer{"group14_sha1",
                     "ed25519",
                     {"KexAlgorithms diffie-hellman-group14-sha1"},
                     "kex: algorithm: diffie-hellman-group14-sha1"},
        LegacyServer{"group_exchange_sha1",
                     "ed25519",
                     {"KexAlgorithms diffie-hellman-group-exchange-sha1"},
                     "kex: algorithm: diffie-hellman-group-exchange-sha1"},
        LegacyServer{"group1_sha1",
                     "ed25519",
                     {"KexAlgorithms diffie-hellman-group1-sha1"},
                     "kex: algorithm: diffie-hellman-group1-sha1"},
        LegacyServer{"aes_cbc", "ed25519", {"Ciphers aes128-cbc"}, "cipher: aes128-cbc MAC"},
        LegacyServer{"triple_des", "ed25519", {"Ciphers 3des-cbc"}, "cipher: 3des-cbc MAC"},
        LegacyServer{"hmac_sha1",
                     "ed25519",
                     {"Ciphers aes128-ctr", "MACs hmac-sha1"},
                     "MAC: hmac-sha1 compression"},
        LegacyServer{"all_of_them",
                     "rsa",
                     {"HostKeyAlgorithms ssh-rsa", "KexAlgorithms diffie-hellman-group1-sha1",
                      "Ciphers 3des-cbc", "MACs hmac-sha1"},
                     "cipher: 3des-cbc MAC: hmac-sha1"}),
    [](const ::testing::TestParamInfo<LegacyServer>& param) { return param.param.name; });

TEST(SshHostKeyProbe, PrefersModernAlgorithmsWhereTheServerOffersBoth) {
    // The server lists the old ones first; the client's order decides.
    SshdOptions options = host_keys({"rsa", "ed25519"});
    // In SSH the first entry of the client's list that the server also supports is chosen. If the
    // server's order counted, the RSA key would come back here and not the Ed25519 one.
    options.extra_config = {"HostKeyAlgorithms ssh-rsa,ssh-ed25519",
                            "KexAlgorithms diffie-hellman-group1-sha1,curve25519-sha256",
                            "Ciphers 3des-cbc,aes128-ctr", "MACs hmac-sha1,hmac-sha2-256"};
    SshdServer server(options);
    EXPECT_EQ(Resolver::resolveHostKeyFingerprint("127.0.0.1", server.port()),
              server.host_key_fingerprint("ed25519"));
    // The space after "hmac-sha2-256" ends the name, so a longer one that begins the same way does
    // not match.
    for (const std::string negotiated :
         {"kex: algorithm: curve25519-sha256", "kex: host key algorithm: ssh-ed25519",
          "cipher: aes128-ctr MAC: hmac-sha2-256 "}) {
        EXPECT_TRUE(server.wait_for_log(negotiated)) << negotiated << "\n" << server.log();
    }
}

TEST(SshHostKeyProbe, ResultIsAValueAndProbesAfresh) {
    // Held in an optional so that the server can be stopped and another started in its place
    // within the test.
    std::optional<SshdServer> server(std::in_place);
    // Read now, because the port is needed again after this server is gone.
    const int port = server->port();
    const std::string target = target_of("alice", *server);
    auto first = Resolver::resolve(target);
    EXPECT_EQ(first, Resolver::resolve(target));
    EXPECT_EQ(first.hash(), Resolver::resolve(target).hash());

    // Same address, new host key: nothing remembered the old one, nothing complains.
    server.reset();
    SshdOptions same_port;
    // The new server must take the old port; otherwise the target would differ and the test would
    // say nothing about remembered keys.
    same_port.port = port;
    server.emplace(same_port);
    auto second = Resolver::resolve(target);
    EXPECT_EQ(second.serverFingerprint(), server->host_key_fingerprint("ed25519"));
    // The principals are equal, as checked next, so the difference comes from the fingerprint.
    EXPECT_NE(second, first);
    EXPECT_EQ(second.principal(), first.principal());
}

// Tries to bind to ::1 and does not stop at creating the socket, since a system can offer IPv6
// sockets and still have no loopback address for them. The port stays 0, which lets the system
// pick a free one.
bool ipv6_loopback_available() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

TEST(SshHostKeyProbe, BracketedIpv6LiteralConnectsToTheBareAddress) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    SshdOptions options;
    // The server needs the bare address, while the target below puts brackets round it to set the
    // port apart. The probe has to take the brackets off again before it connects.
    options.listen_address = "::1";
    SshdServer server(options);
    auto info = Resolver::resolve("alice@[::1]:" + std::to_string(server.port()));
    EXPECT_EQ(info.serverFingerprint(), server.host_key_fingerprint("ed25519"));
}

// A loopback listener that is not an SSH server.
class NonSshListener {
  public:
    // The first mode answers with something that is not SSH and hangs up; the second accepts and
    // then says nothing.
    enum class Mode { kGarbageThenClose, kSilent };

    // Binds to port 0, so the system picks a free port and `getsockname` reports which one. The
    // thread starts last, when the descriptor and the port it belongs to are settled.
    explicit NonSshListener(Mode mode) : mode_(mode) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~NonSshListener() {
        // The thread sees the flag after at most one poll of 50 milliseconds. It must be joined
        // before the descriptors are closed, because until then it may still use `fd_` or add to
        // `clients_`.
        stop_ = true;
        thread_.join();
        for (int fd : clients_) ::close(fd);
        ::close(fd_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short time-out brings the loop back to its `stop_` check; a plain blocking
            // accept would never notice the flag.
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Counted before the reply goes out, so a client that has seen the answer or the
            // hang-up can rely on the count including it.
            ++accepted_;
            if (mode_ == Mode::kGarbageThenClose) {
                // A complete HTTP response, which holds no SSH version line. It is sent with
                // MSG_NOSIGNAL because the client may have left already, and a SIGPIPE would end
                // the test program.
                const std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
                (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(client);
            } else {
                // Kept open until the destructor runs. Closing it would give the client a hang-up
                // at once, where the test needs a silence that lasts.
                clients_.push_back(client);
            }
        }
    }

    Mode mode_;
    int fd_ = -1;
    int port_ = 0;
    // Atomic, like the counter below, because the test's thread and the serving thread both use
    // it. `clients_` needs no such care, as the destructor reads it only after the join.
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> clients_;
    std::thread thread_;
};

// A loopback listener whose accept queue is full, so that a further connect is never answered.
class FullBacklogListener {
  public:
    FullBacklogListener() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        auto* a = reinterpret_cast<sockaddr*>(&addr);
        // The conditions run from left to right and stop at the first failure. A backlog of 0 asks
        // for the shortest queue the system allows, and nothing here ever accepts from it.
        if (listener_.get() < 0 || ::bind(listener_.get(), a, length) != 0 ||
            ::listen(listener_.get(), 0) != 0 || ::getsockname(listener_.get(), a, &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(addr.sin_port);
        // Linux holds one connection for a backlog of 0 and drops further attempts, so eight are
        // more than enough to fill the queue.
        for (int i = 0; i < 8; ++i) {
            // Non-blocking, because an attempt that finds the queue full would otherwise hold up
            // this constructor.
            UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            (void)::connect(filler.get(), a, length);
            // The sockets have to stay open as long as the listener is in use, so that the
            // attempts keep the queue occupied.
            fillers_.push_back(std::move(filler));
        }
    }
    int port() const { return port_; }

  private:
    UniqueFd listener_;
    std::vector<UniqueFd> fillers_;
    int port_ = 0;
};

// The probe's failure for `target`, with a cause that says what went wrong.
void expect_probe_failure(const std::vector<FailureInfo>& chain, const std::string& target,
                          const std::optional<std::string>& cause = std::nullopt) {
    // The resolver's own failure wraps the one from the network. `target` is host and port as
    // written in the connection target, without the user.
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0].type_name, "corvane::GeneralException");
    EXPECT_EQ(chain[0].message, "Failed to resolve host key for " + target);
    EXPECT_EQ(chain[1].type_name, "corvane::InputOutputException");
    // The message is optional, so its presence is asserted before it is dereferenced below.
    ASSERT_TRUE(chain[1].message.has_value());
    EXPECT_FALSE(text::is_blank(*chain[1].message)) << "blank cause";
    if (cause) {
        // Compared only when the caller can predict the wording. Otherwise it is enough that the
        // cause is not blank.
        EXPECT_EQ(chain[1].message, *cause);
    }
}

TEST(SshHostKeyProbe, ClosedPortFails) {
    // A port on which nothing listens, so the system refuses the connection at once and no
    // time-out is involved.
    const int port = testing::free_loopback_port();
    auto chain = failure_of([&] { Resolver::resolve("alice@127.0.0.1:" + std::to_string(port)); });
    expect_probe_failure(
        chain, "127.0.0.1:" + std::to_string(port),
        "Cannot connect to 127.0.0.1 port " + std::to_string(port) + ": Connection refused");
}

TEST(SshHostKeyProbe, ClosedPortOfABracketedIpv6LiteralFails) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    const std::string port = std::to_string(testing::free_loopback_port("::1"));
    auto chain = failure_of([&] { Resolver::resolve("alice@[::1]:" + port); });
    // The outer message keeps the brackets of the target, while the cause names the bare address
    // that was actually used.
    expect_probe_failure(chain, "[::1]:" + port,
                         "Cannot connect to ::1 port " + port + ": Connection refused");
}

TEST(SshHostKeyProbe, ConnectThatIsNeverAnsweredFailsOnceTheTimeOutRunsOut) {
    FullBacklogListener listener;
    const std::string port = std::to_string(listener.port());
    const auto start = std::chrono::steady_clock::now();
    auto chain = failure_of([&] {
        Resolver::resolveHostKeyFingerprint("127.0.0.1", listener.port(),
                                            std::chrono::milliseconds(700));
    });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    expect_probe_failure(chain, "127.0.0.1:" + port,
                         "Cannot connect to 127.0.0.1 port " + port + ": Connection timed out");
    // The lower limit is 100 milliseconds under the time-out, which leaves room for coarse timers.
    // The upper one shows that the probe's own time-out ended the wait, as the system's limit for
    // a connect is usually far longer.
    EXPECT_GE(elapsed, std::chrono::milliseconds(600));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// The SSH library refuses some names that resolve (with "_", as container names have) without
// a word; the system resolver decides instead. No name here resolves, so the resolver's answer
// shows that the probe got as far as asking it.
TEST(SshHostKeyProbe, HostNameIsLeftToTheSystemResolver) {
    // Names under ".invalid" are reserved and never registered. The two differ only in the
    // underscore and must fail alike.
    for (const std::string host : {"corvane_probe.invalid", "corvane-probe.invalid"}) {
        SCOPED_TRACE(host);
        // The test asks the resolver itself first, because the wording of its answer can vary
        // between machines.
        const std::string reason = testing::resolver_failure(host);
        ASSERT_FALSE(reason.empty()) << host << " resolves on this machine";
        auto chain = failure_of([&] { Resolver::resolve("alice@" + host + ":2222"); });
        expect_probe_failure(chain, host + ":2222",
                             "Cannot resolve host name " + host + ": " + reason);
    }
}

TEST(SshHostKeyProbe, ServerThatIsNotSshFails) {
    NonSshListener listener(NonSshListener::Mode::kGarbageThenClose);
    auto chain =
        failure_of([&] { Resolver::resolveHostKeyFingerprint("127.0.0.1", listener.port()); });
    // No exact cause is given here; the check is only that there is one and that it has text.
    expect_probe_failure(chain, "127.0.0.1:" + std::to_string(listener.port()));
    // One connection and no more: the probe does not try again after a bad answer.
    EXPECT_EQ(listener.accepted(), 1);
}

// Here the connect succeeds and the silence comes afterwards, so the time-out has to cover the
// wait for the server's first words as well as the connect.
TEST(SshHostKeyProbe, ServerThatNeverAnswersFailsOnceTheTimeOutRunsOut) {
    NonSshListener listener(NonSshListener::Mode::kSilent);
    const auto start = std::chrono::steady_clock::now();
    auto chain = failure_of([&] {
        Resolver::resolveHostKeyFingerprint("127.0.0.1", listener.port(),
                                            std::chrono::milliseconds(700));
    });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    expect_probe_failure(chain, "127.0.0.1:" + std::to_string(listener.port()));
    EXPECT_GE(elapsed, std::chrono::milliseconds(600));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// Counts the entries that Linux keeps for this process's open descriptors. Reading the directory
// takes a descriptor too, but it is part of each count and so cancels out when two counts are
// compared.
std::size_t open_descriptors() {
    const std::filesystem::directory_iterator fds("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

TEST(SshHostKeyProbe, ClosesItsConnectionOnEveryPath) {
    SshdServer server;
    NonSshListener garbage(NonSshListener::Mode::kGarbageThenClose);
    NonSshListener silent(NonSshListener::Mode::kSilent);
    const int closed = testing::free_loopback_port();
    // Taken once the server and both listeners are up, so their own descriptors are in both
    // counts.
    const std::size_t before = open_descriptors();

    // One success and three kinds of failure run in turn: refused, answered with something else,
    // and timed out. A descriptor left open on any of these ways out would raise the final count.
    // With 20 before and one connection held by the silent listener, 21 are expected.
    EXPECT_NO_THROW(Resolver::resolveHostKeyFingerprint("127.0.0.1", server.port()));
    EXPECT_FALSE(
        failure_of([&] { Resolver::resolveHostKeyFingerprint("127.0.0.1", closed); }).empty());
    EXPECT_FALSE(failure_of([&] {
                     Resolver::resolveHostKeyFingerprint("127.0.0.1", garbage.port());
                 }).empty());
    EXPECT_FALSE(failure_of([&] {
                     Resolver::resolveHostKeyFingerprint("127.0.0.1", silent.port(),
                                                         std::chrono::milliseconds(300));
                 }).empty());
    // The silent listener still holds its end of the connection.
    EXPECT_EQ(open_descriptors(), before + static_cast<std::size_t>(silent.accepted()));
}

TEST(SshHostKeyProbe, BadTargetFailsBeforeConnecting) {
    auto chain = failure_of([] { Resolver::resolve("alice@127.0.0.1:0"); });
    // A single entry shows that the parser's failure comes through as it is, without the "Failed
    // to resolve host key" wrapper that failures of the probe get.
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].message, kRange);
}

}  // namespace
}  // namespace corvane::cli
