#pragma once
// A real OpenSSH server (/usr/sbin/sshd) on loopback as a child process, with host keys made by
// ssh-keygen in a folder of its own. Construction fails loudly (throws) when sshd or ssh-keygen
// is missing or the server does not come up: these tests are never skipped.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace corvane::testing {

struct SshdOptions {
    // ssh-keygen -t values, one host key each, offered in this order.
    std::vector<std::string> host_key_types{"ed25519"};
    // 127.0.0.1 or ::1.
    std::string listen_address = "127.0.0.1";
    // 0 picks a free one; a given port lets a test bring up a new server where an old one was.
    int port = 0;
    // Further sshd_config lines (e.g. TrustedUserCAKeys, AuthorizedKeysFile), added as given.
    std::vector<std::string> extra_config;
};

class SshdServer {
  public:
    static constexpr const char* kSshd = "/usr/sbin/sshd";  // sshd re-executes itself: absolute

    explicit SshdServer(const SshdOptions& options = {});
    ~SshdServer();
    SshdServer(const SshdServer&) = delete;
    SshdServer& operator=(const SshdServer&) = delete;

    const std::string& address() const { return address_; }
    int port() const { return port_; }
    // Folder with the configuration and keys; removed on destruction.
    const std::filesystem::path& dir() const { return dir_; }

    // The private host key file of that type; its public half is beside it with ".pub".
    std::filesystem::path host_key(const std::string& type) const;
    // "SHA256:…" as `ssh-keygen -l -E sha256` prints it for that host key.
    std::string host_key_fingerprint(const std::string& type) const;

    // The server's log (LogLevel DEBUG1) so far. It goes to a file, not a pipe: a pipe that
    // nobody drains between reads would stall the server once it fills.
    const std::string& log() const;
    // Reads the log until `needle` shows; false on time-out.
    bool wait_for_log(const std::string& needle,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    void start(const SshdOptions& options);
    std::filesystem::path log_file() const;

    std::filesystem::path dir_;
    std::string address_;
    int port_ = 0;
    std::unique_ptr<Process> process_;
    mutable std::string log_;
};

// A port on that loopback address that was free a moment ago (nothing listens on it now).
int free_loopback_port(const std::string& address = "127.0.0.1");

// What the system resolver says when it cannot resolve `host`; empty when it can.
std::string resolver_failure(const std::string& host);

// "SHA256:…" for a public key file, from ssh-keygen.
std::string ssh_keygen_fingerprint(const std::filesystem::path& public_key);

}  // namespace corvane::testing
