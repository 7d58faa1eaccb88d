#pragma once
// Connection targets ("username@hostname[:port]") of the certificate commands, and the probe
// that reads the target's SSH host key so the certificate request can name the server.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace corvane::cli {

class SshHostKeyResolver {
  public:
    // Each address of the host gets this long to take the connection, and the key exchange has
    // to be over within this time, counted from the start of the connect that succeeded.
    static constexpr std::chrono::seconds kConnectTimeout{30};
    // The user name the probe announces; it never authenticates as anybody.
    static constexpr std::string_view kProbeUser = "corvane-probe";

    class ParsedTarget {
      public:
        const std::string& principal() const { return principal_; }
        // As typed apart from trimming: case kept, IPv6 brackets kept.
        const std::string& hostname() const { return hostname_; }
        std::int32_t port() const { return port_; }

        bool operator==(const ParsedTarget&) const = default;
        std::size_t hash() const noexcept;
        // "ParsedTarget[principal=…, hostname=…, port=…]"
        std::string toString() const;

      private:
        friend class SshHostKeyResolver;
        ParsedTarget(std::string principal, std::string hostname, std::int32_t port)
            : principal_(std::move(principal)), hostname_(std::move(hostname)), port_(port) {}

        std::string principal_;
        std::string hostname_;
        std::int32_t port_;
    };

    class ConnectionInfo {
      public:
        const std::string& principal() const { return principal_; }
        // "SHA256:" and the unpadded Base64 of the host key blob's digest, as ssh-keygen -l shows.
        const std::string& serverFingerprint() const { return serverFingerprint_; }

        bool operator==(const ConnectionInfo&) const = default;
        std::size_t hash() const noexcept;
        // "ConnectionInfo[principal=…, serverFingerprint=…]"
        std::string toString() const;

      private:
        friend class SshHostKeyResolver;
        ConnectionInfo(std::string principal, std::string serverFingerprint)
            : principal_(std::move(principal)), serverFingerprint_(std::move(serverFingerprint)) {}

        std::string principal_;
        std::string serverFingerprint_;
    };

    SshHostKeyResolver() = delete;

    // Fails with an InvalidArgumentException naming what is wrong with the target.
    static ParsedTarget parseTarget(std::optional<std::string_view> target);

    // Parses the target and probes its server once.
    static ConnectionInfo resolve(std::optional<std::string_view> target);

    // Connects as far as the key exchange, accepts whatever host key the server offers and
    // disconnects without authenticating. The host name is the system resolver's to resolve, and
    // its addresses are tried in turn; a bracketed IPv6 literal is connected to without its
    // brackets. Legacy algorithms (SHA-1, CBC) are offered after the modern ones, so old servers
    // can be probed too. Resolution, connection and protocol failures are a GeneralException
    // with an InputOutputException nested whose text says what failed.
    static std::string resolveHostKeyFingerprint(const std::string& hostname, std::int32_t port);
    static std::string resolveHostKeyFingerprint(const std::string& hostname, std::int32_t port,
                                                 std::chrono::milliseconds connectTimeout);
};

std::ostream& operator<<(std::ostream& out, const SshHostKeyResolver::ParsedTarget& target);
std::ostream& operator<<(std::ostream& out, const SshHostKeyResolver::ConnectionInfo& info);

}  // namespace corvane::cli

template <>
struct std::hash<corvane::cli::SshHostKeyResolver::ParsedTarget> {
    std::size_t operator()(const corvane::cli::SshHostKeyResolver::ParsedTarget& t) const noexcept {
        return t.hash();
    }
};

template <>
struct std::hash<corvane::cli::SshHostKeyResolver::ConnectionInfo> {
    std::size_t operator()(
        const corvane::cli::SshHostKeyResolver::ConnectionInfo& c) const noexcept {
        return c.hash();
    }
};
