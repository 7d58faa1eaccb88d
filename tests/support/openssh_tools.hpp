#pragma once
// OpenSSH's own tools for tests. A real OpenSSH agent (`ssh-agent -D -a <socket>`) as a child
// process, listening in a folder of its own. Construction throws when the agent does not come up:
// these tests are never skipped.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace corvane::testing {

class SshAgent {
  public:
    SshAgent();
    ~SshAgent();
    SshAgent(const SshAgent&) = delete;
    SshAgent& operator=(const SshAgent&) = delete;

    // The value for SSH_AUTH_SOCK.
    const std::filesystem::path& socket() const { return socket_; }

    // ssh-add with SSH_AUTH_SOCK set to this agent, e.g. {"-l"} or {"-L"}.
    ProcessResult ssh_add(const std::vector<std::string>& args,
                          const std::string& stdin_data = "") const;
    // The lines of `ssh-add -L`, none when the agent holds no key.
    std::vector<std::string> public_keys() const;

  private:
    std::filesystem::path dir_;
    std::filesystem::path socket_;
    std::unique_ptr<Process> process_;
};

// ssh-keygen with the given arguments; throws unless it exits with 0. Returns its stdout.
std::string ssh_keygen(const std::vector<std::string>& args);

// A user CA made by ssh-keygen in `dir` that certifies keys with ssh-keygen -s.
class CertificateAuthority {
  public:
    explicit CertificateAuthority(std::filesystem::path dir, const std::string& type = "ed25519");

    std::filesystem::path public_key() const { return key_.string() + ".pub"; }

    // The certificate text ssh-keygen writes (line end included) for a public-key text, with key
    // id "key-id-1" and the further ssh-keygen arguments given (-n, -V, ...).
    std::string certify(const std::string& public_key_text, const std::vector<std::string>& extra);

  private:
    std::filesystem::path dir_;
    std::filesystem::path key_;
    int count_ = 0;
};

}  // namespace corvane::testing
