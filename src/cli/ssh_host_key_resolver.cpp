#include "cli/ssh_host_key_resolver.hpp"

#include <libssh/libssh.h>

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

// Any failure of the library on the way to the host key, reported under the target's name.
class ProbeFailure {
  public:
    explicit ProbeFailure(std::string target) : target_(std::move(target)) {}

    // Connection, protocol and time-out failures all arrive as the session's error text.
    [[noreturn]] void raise(ssh_session session) const {
        raise(InputOutputException(ssh_get_error(session)));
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

    Session session(ssh_new());
    if (!session) throw std::bad_alloc();
    ssh_session s = session.get();

    // Nothing outside this call may change the outcome: no ssh_config (which could swap the host,
    // port or algorithms), and no known_hosts (which would reorder the host key algorithms and so
    // change which of the server's keys is offered). No file is written either: the key is taken
    // as offered and never recorded.
    const bool process_config = false;
    const std::string host = connect_host(hostname);
    const int port_value = port;
    const long seconds = static_cast<long>(connectTimeout.count() / 1000);
    const long micros = static_cast<long>((connectTimeout.count() % 1000) * 1000);
    if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_PORT, &port_value) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_USER, std::string(kProbeUser).c_str()) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &micros) != SSH_OK) {
        failure.raise(s);
    }

    // Connecting ends with the key exchange; authentication would be a separate, later step.
    if (ssh_connect(s) != SSH_OK) failure.raise(s);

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
