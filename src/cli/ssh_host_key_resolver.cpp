#include "cli/ssh_host_key_resolver.hpp"

#include <libssh/libssh.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "cli/command_options.hpp"
#include "cli/diagnostics.hpp"
#include "util/base64.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace corvane::cli {
namespace {

constexpr std::int32_t kDefaultPort = 22;

std::size_t combine(std::size_t hash, std::size_t next) noexcept { return hash * 31 + next; }

std::int32_t parse_port(std::string_view text) {
    if (auto port = options::parseInt32(text)) return *port;
    try {
        throw InvalidArgumentException("For input string: \"" + std::string(text) + "\"");
    } catch (const InvalidArgumentException&) {
        std::throw_with_nested(InvalidArgumentException("Port must be a valid integer"));
    }
}

// Any failure on the way to the host key, reported under the target's name.
class ProbeFailure {
  public:
    explicit ProbeFailure(std::string target) : target_(std::move(target)) {}

    // The library's text for its last failure, or `what` where it gives none: it refuses some
    // settings without a word.
    [[noreturn]] void raise(ssh_session session, const std::string& what) const {
        const char* text = ssh_get_error(session);
        raise(InputOutputException(text != nullptr && !text::is_blank(text) ? text : what));
    }
    template <typename Cause>
    [[noreturn]] void raise(const Cause& cause) const {
        try {
            throw cause;
        } catch (const Cause&) {
            std::throw_with_nested(GeneralException("Failed to resolve host key for " + target_));
        }
    }

  private:
    std::string target_;
};

// The connection wants the bare address of a bracketed IPv6 literal.
std::string connect_host(const std::string& hostname) {
    if (hostname.size() >= 2 && hostname.front() == '[' && hostname.back() == ']') {
        return hostname.substr(1, hostname.size() - 2);
    }
    return hostname;
}

using Clock = std::chrono::steady_clock;

// The TCP connection the session runs over. The session closes it itself when the connection
// breaks and leaves it open otherwise, so it is closed here only while its number still names
// this very socket.
class Socket {
  public:
    explicit Socket(UniqueFd fd) : fd_(std::move(fd)) {
        struct stat st {};
        if (::fstat(fd_.get(), &st) == 0) {
            device_ = st.st_dev;
            inode_ = st.st_ino;
        }
    }
    Socket(Socket&&) noexcept = default;
    Socket& operator=(Socket&&) = delete;
    ~Socket() {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_) {
            fd_.release();
        }
    }
    int fd() const { return fd_.get(); }

  private:
    UniqueFd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

struct Connection {
    Socket socket;
    std::string address;  // numeric, without brackets
    Clock::time_point started;
};

std::string numeric_address(const addrinfo& address) {
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(address.ai_addr, address.ai_addrlen, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
        return "?";
    }
    return text;
}

// 0 once connected, else the errno of the failure (ETIMEDOUT when the time runs out).
int connect_within(int fd, const addrinfo& address, std::chrono::milliseconds timeout) {
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) return errno;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

// The probe connects itself rather than through the library, which refuses host names that the
// system resolves (with "_", as container names have) and says nothing about why. Each address
// of the host is tried in turn with the whole time-out; the last failure tells.
Connection connect_tcp(const std::string& host, std::int32_t port,
                       std::chrono::milliseconds timeout, const ProbeFailure& failure) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        const std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        failure.raise(InputOutputException("Cannot resolve host name " + host + ": " + reason));
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    std::string last_failure = "Cannot resolve host name " + host + ": no address";
    for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
        const std::string address = numeric_address(*a);
        const auto started = Clock::now();
        UniqueFd fd(
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        const int error = fd.get() < 0 ? errno : connect_within(fd.get(), *a, timeout);
        if (error == 0) return Connection{Socket(std::move(fd)), address, started};
        last_failure = "Cannot connect to " + address + " port " + std::to_string(port) + ": " +
                       std::strerror(error);
    }
    failure.raise(InputOutputException(last_failure));
}

// The library's own preferences first, then what older servers still speak: SHA-1 key exchanges
// and RSA signatures, CBC ciphers, SHA-1 MACs. The probe accepts any host key and sends no
// secret, so offering them weakens nothing, and the server's key is the same whichever algorithm
// carries it. The library drops names it does not know.
constexpr const char* kKeyExchanges =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group14-sha256,"
    "diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1,diffie-hellman-group1-sha1";
constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
    "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256,"
    "ssh-rsa";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,"
    "aes192-ctr,aes128-ctr,aes256-cbc,aes192-cbc,aes128-cbc,3des-cbc";
constexpr const char* kMacs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512,"
    "hmac-sha1-etm@openssh.com,hmac-sha1";

struct SessionCloser {
    void operator()(ssh_session session) const noexcept {
        ssh_disconnect(session);
        ssh_free(session);
    }
};
using Session = std::unique_ptr<ssh_session_struct, SessionCloser>;

struct KeyFree {
    void operator()(ssh_key key) const noexcept { ssh_key_free(key); }
};
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

struct HashFree {
    void operator()(unsigned char* hash) const noexcept { ssh_clean_pubkey_hash(&hash); }
};

// OpenSSH's form: "SHA256:" and the Base64 of the digest of the key blob, without padding.
std::string fingerprint(ssh_key key, const ProbeFailure& failure) {
    unsigned char* raw = nullptr;
    std::size_t length = 0;
    const int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &raw, &length);
    std::unique_ptr<unsigned char, HashFree> digest(raw);
    if (rc != 0 || !digest) {
        failure.raise(GeneralException("Cannot compute the SHA-256 digest of the host key"));
    }
    std::string encoded = base64::encode(digest.get(), length);
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    return "SHA256:" + encoded;
}

}  // namespace

std::size_t SshHostKeyResolver::ParsedTarget::hash() const noexcept {
    std::size_t h = std::hash<std::string>{}(principal_);
    h = combine(h, std::hash<std::string>{}(hostname_));
    return combine(h, static_cast<std::size_t>(port_));
}

std::string SshHostKeyResolver::ParsedTarget::toString() const {
    return "ParsedTarget[principal=" + principal_ + ", hostname=" + hostname_ +
           ", port=" + std::to_string(port_) + "]";
}

std::size_t SshHostKeyResolver::ConnectionInfo::hash() const noexcept {
    return combine(std::hash<std::string>{}(principal_),
                   std::hash<std::string>{}(serverFingerprint_));
}

std::string SshHostKeyResolver::ConnectionInfo::toString() const {
    return "ConnectionInfo[principal=" + principal_ + ", serverFingerprint=" + serverFingerprint_ +
           "]";
}

std::ostream& operator<<(std::ostream& out, const SshHostKeyResolver::ParsedTarget& target) {
    return out << target.toString();
}

std::ostream& operator<<(std::ostream& out, const SshHostKeyResolver::ConnectionInfo& info) {
    return out << info.toString();
}

SshHostKeyResolver::ParsedTarget SshHostKeyResolver::parseTarget(
    std::optional<std::string_view> target) {
    if (!target || text::is_blank(*target)) {
        throw InvalidArgumentException("Connection target cannot be empty");
    }
    auto at = target->find('@');
    if (at == std::string_view::npos || target->find('@', at + 1) != std::string_view::npos) {
        throw InvalidArgumentException(
            "Invalid connection target format. Expected: username@hostname[:port]");
    }
    std::string_view principal = text::trim(target->substr(0, at));
    if (text::is_blank(principal)) throw InvalidArgumentException("Username cannot be empty");

    std::string_view rest = text::trim(target->substr(at + 1));
    std::string_view hostname = rest;
    std::int32_t port = kDefaultPort;
    // A colon in first position belongs to the host name.
    auto colon = rest.rfind(':');
    if (colon != std::string_view::npos && colon >= 1) {
        hostname = text::trim(rest.substr(0, colon));
        port = parse_port(text::trim(rest.substr(colon + 1)));
    }
    if (text::is_blank(hostname)) throw InvalidArgumentException("Hostname cannot be empty");
    if (port < 1 || port > 65535) {
        throw InvalidArgumentException("Port must be between 1 and 65535");
    }
    return ParsedTarget(std::string(principal), std::string(hostname), port);
}

SshHostKeyResolver::ConnectionInfo SshHostKeyResolver::resolve(
    std::optional<std::string_view> target) {
    ParsedTarget parsed = parseTarget(target);
    diagnosticLogger("SshHostKeyResolver")
        ->debug("Resolving SSH host key for {}@{}:{}", parsed.principal(), parsed.hostname(),
                parsed.port());
    std::string fingerprint = resolveHostKeyFingerprint(parsed.hostname(), parsed.port());
    return ConnectionInfo(parsed.principal(), std::move(fingerprint));
}

std::string SshHostKeyResolver::resolveHostKeyFingerprint(const std::string& hostname,
                                                          std::int32_t port) {
    return resolveHostKeyFingerprint(hostname, port, kConnectTimeout);
}

std::string SshHostKeyResolver::resolveHostKeyFingerprint(
    const std::string& hostname, std::int32_t port, std::chrono::milliseconds connectTimeout) {
    const std::string target = hostname + ":" + std::to_string(port);
    const ProbeFailure failure(target);

    const Connection connection =
        connect_tcp(connect_host(hostname), port, connectTimeout, failure);
    // Declared after the connection, so that it is gone before the socket is closed.
    Session session(ssh_new());
    if (!session) throw std::bad_alloc();
    ssh_session s = session.get();
    const auto set = [&](ssh_options_e option, const void* value, const std::string& what) {
        if (ssh_options_set(s, option, value) != SSH_OK) {
            failure.raise(s, "The SSH library refused the setting for " + what);
        }
    };

    // Nothing outside this call may change the outcome: no ssh_config (which could swap the host,
    // port or algorithms), and no known_hosts (which would reorder the host key algorithms and so
    // change which of the server's keys is offered). No file is written either: the key is taken
    // as offered and never recorded.
    const bool process_config = false;
    const int fd = connection.socket.fd();
    const int port_value = port;
    // What is left of the time-out, counted from the start of the connect.
    const auto left = std::max(std::chrono::milliseconds(1),
                               std::chrono::ceil<std::chrono::milliseconds>(
                                   connection.started + connectTimeout - Clock::now()));
    const long seconds = static_cast<long>(left.count() / 1000);
    const long micros = static_cast<long>((left.count() % 1000) * 1000);
    set(SSH_OPTIONS_PROCESS_CONFIG, &process_config, "configuration files");
    set(SSH_OPTIONS_FD, &fd, "the connected socket");
    // The library names the host in its messages; the address always passes its checks.
    set(SSH_OPTIONS_HOST, connection.address.c_str(), "host " + connection.address);
    set(SSH_OPTIONS_PORT, &port_value, "port " + std::to_string(port));
    set(SSH_OPTIONS_USER, std::string(kProbeUser).c_str(), "user name " + std::string(kProbeUser));
    set(SSH_OPTIONS_KNOWNHOSTS, "/dev/null", "known hosts files");
    set(SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null", "known hosts files");
    set(SSH_OPTIONS_TIMEOUT, &seconds, "the time-out");
    set(SSH_OPTIONS_TIMEOUT_USEC, &micros, "the time-out");
    set(SSH_OPTIONS_KEY_EXCHANGE, kKeyExchanges, "key exchange algorithms");
    set(SSH_OPTIONS_HOSTKEYS, kHostKeys, "host key algorithms");
    set(SSH_OPTIONS_CIPHERS_C_S, kCiphers, "ciphers");
    set(SSH_OPTIONS_CIPHERS_S_C, kCiphers, "ciphers");
    set(SSH_OPTIONS_HMAC_C_S, kMacs, "MAC algorithms");
    set(SSH_OPTIONS_HMAC_S_C, kMacs, "MAC algorithms");

    // Connecting ends with the key exchange; authentication would be a separate, later step.
    if (ssh_connect(s) != SSH_OK) {
        failure.raise(s, "The SSH handshake with " + connection.address + " port " +
                             std::to_string(port) + " failed");
    }

    ssh_key raw_key = nullptr;
    if (ssh_get_server_publickey(s, &raw_key) != SSH_OK || raw_key == nullptr) {
        throw GeneralException("No host key received from " + target);
    }
    Key key(raw_key);
    std::string result = fingerprint(key.get(), failure);
    key.reset();
    session.reset();
    return result;
}

}  // namespace corvane::cli
