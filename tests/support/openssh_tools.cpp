/*
 * Drives the installed OpenSSH programs: an ssh-agent held by one object, and a certificate
 * authority that signs public keys. Calls to ssh-add reach that agent through the socket in its
 * own temporary folder, passed as SSH_AUTH_SOCK. Keys and certificates pass through files in the
 * folder given to the authority, which must already exist and is not removed here. Setup and
 * ssh-keygen failures throw, while ssh_add hands its exit code to the caller.
 */
#include "support/openssh_tools.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("ssh-agent fixture: " + what);
}

}  // namespace

SshAgent::SshAgent() {
    // Short, since a socket path has to fit into about 100 bytes.
    const char* base = std::getenv("CORVANE_TEST_TMP");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvane-agent-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) fail(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = tmpl;
    socket_ = dir_ / "agent.sock";
    // -D keeps the agent in the foreground, so process_ is the agent itself and not a parent that
    // exits after forking.
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/ssh-agent", "-D", "-a", socket_.string()});
    // Printed once the socket listens.
    if (!process_->wait_for_output("Agent pid")) {
        fail("did not start: " + process_->out() + process_->err());
    }
}

SshAgent::~SshAgent() {
    // The agent goes before the folder that holds its socket; the error code keeps a failed
    // removal from throwing out of the destructor.
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

ProcessResult SshAgent::ssh_add(const std::vector<std::string>& args,
                                const std::string& stdin_data) const {
    std::vector<std::string> argv{"/usr/bin/ssh-add"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env["SSH_AUTH_SOCK"] = socket_.string();
    options.env["DISPLAY"] = std::nullopt;
    options.env["SSH_ASKPASS"] = std::nullopt;
    options.stdin_data = stdin_data;
    return run(argv, options);
}

std::vector<std::string> SshAgent::public_keys() const {
    const auto r = ssh_add({"-L"});
    std::vector<std::string> lines;
    // Exit code 1 with "The agent has no identities." when it is empty.
    if (r.exit_code != 0) return lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::string ssh_keygen(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/ssh-keygen"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run(argv);
    if (r.exit_code != 0) fail("ssh-keygen failed: " + r.out + r.err);
    return r.out;
}

CertificateAuthority::CertificateAuthority(std::filesystem::path dir, const std::string& type)
    : dir_(std::move(dir)), key_(dir_ / ("ca-" + type)) {
    ssh_keygen({"-q", "-t", type, "-N", "", "-C", "test-ca", "-f", key_.string()});
}

std::string CertificateAuthority::certify(const std::string& public_key_text,
                                          const std::vector<std::string>& extra) {
    // The count gives each call its own files: the first writes certified-1.pub, and ssh-keygen
    // puts the result in certified-1-cert.pub.
    const std::string base = (dir_ / ("certified-" + std::to_string(++count_))).string();
    {
        // The block closes the stream, so the whole key is on file before ssh-keygen reads it.
        std::ofstream out(base + ".pub", std::ios::binary | std::ios::trunc);
        out << public_key_text << " user@example\n";
        if (!out) fail("cannot write " + base + ".pub");
    }
    std::vector<std::string> args{"-q", "-s", key_.string(), "-I", "key-id-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(base + ".pub");
    ssh_keygen(args);
    std::ifstream in(base + "-cert.pub", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A failed open leaves the stream failed, so this check after the read still catches a missing
    // certificate.
    if (!in) fail("no certificate in " + base + "-cert.pub");
    return text.str();
}

}  // namespace corvane::testing
