/*
 * Brings up a real sshd on a loopback port for tests and offers helpers around ssh-keygen and the
 * resolver. The constructor checks the tools, makes a folder and calls start(), which creates the
 * host keys, writes sshd_config and launches the daemon until its log says that it listens. The
 * log file is the link to the running server: log() reads it afresh and wait_for_log() polls it.
 * Keys, configuration and log share the one folder, which goes away after the process has been
 * stopped.
 */
#include "support/sshd_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("sshd fixture: " + what);
}

}  // namespace

// Binds to port 0, so the kernel picks a free port, and reads the choice back with getsockname().
// The socket is closed before returning, so another process can take the port before the caller
// uses it; start() retries for that reason.
int free_loopback_port(const std::string& address) {
    const bool v6 = address.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) fail("bad address");
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) fail("bad address");
        length = sizeof *a;
    }
    auto* addr = reinterpret_cast<sockaddr*>(&storage);
    if (::bind(fd, addr, length) != 0 || ::getsockname(fd, addr, &length) != 0) {
        // Saved before close(), which may overwrite errno.
        std::string error = std::strerror(errno);
        ::close(fd);
        fail("cannot bind " + address + ": " + error);
    }
    ::close(fd);
    return ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

std::string resolver_failure(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), "22", &hints, &found);
    if (rc == 0) {
        ::freeaddrinfo(found);
        return {};
    }
    // EAI_SYSTEM means that the real cause is in errno; the other codes have texts of their own.
    return rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
}

namespace {

void require_executable(const char* path) {
    if (::access(path, X_OK) != 0) {
        fail(std::string(path) + " is missing; install openssh-server (scripts/setup.sh)");
    }
}

std::filesystem::path make_dir() {
    const char* base = std::getenv("CORVANE_TEST_TMP");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvane-sshd-XXXXXX";
    // mkdtemp() replaces the X characters in tmpl itself, so tmpl holds the real name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) fail(std::string("mkdtemp: ") + std::strerror(errno));
    // sshd wants an absolute path for every file it is given.
    return std::filesystem::absolute(tmpl);
}

}  // namespace

std::string ssh_keygen_fingerprint(const std::filesystem::path& public_key) {
    require_executable("/usr/bin/ssh-keygen");
    auto r = run({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", public_key.string()});
    // "<bits> SHA256:<digest> <comment> (<type>)"
    std::istringstream fields(r.out);
    // Splits at white space: "256 SHA256:abc name (ED25519)" gives bits "256" and fingerprint
    // "SHA256:abc". The prefix check below also catches output of another shape when the exit code
    // is 0.
    std::string bits, fingerprint;
    fields >> bits >> fingerprint;
    if (r.exit_code != 0 || fingerprint.rfind("SHA256:", 0) != 0) {
        fail("ssh-keygen -l failed for " + public_key.string() + ": " + r.out + r.err);
    }
    return fingerprint;
}

SshdServer::SshdServer(const SshdOptions& options) : address_(options.listen_address) {
    require_executable(kSshd);
    require_executable("/usr/bin/ssh-keygen");
    dir_ = make_dir();
    // The destructor does not run for an object whose constructor throws, so the folder has to be
    // removed here.
    try {
        start(options);
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        throw;
    }
}

SshdServer::~SshdServer() {
    // Stopped before the folder goes, since the server still writes its log there.
    process_.reset();  // kills the listener; connection children end with their connections
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void SshdServer::start(const SshdOptions& options) {
    // Debian's sshd refuses to start without its privilege-separation folder.
    std::error_code ec;
    if (!std::filesystem::exists("/run/sshd", ec)) {
        std::filesystem::create_directories("/run/sshd", ec);
        if (ec) fail("cannot create /run/sshd: " + ec.message());
        std::filesystem::permissions("/run/sshd", std::filesystem::perms(0755), ec);
    }

    std::ostringstream config;
    // The HostKey lines follow the order of host_key_types. A type listed twice would lead to the
    // same file name.
    for (const auto& type : options.host_key_types) {
        auto key = host_key(type);
        auto r = run({"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-C",
                      "corvane-test-" + type, "-f", key.string()});
        if (r.exit_code != 0) fail("ssh-keygen -t " + type + " failed: " + r.out + r.err);
        config << "HostKey " << key.string() << "\n";
    }
    // StrictModes is off because sshd would otherwise check the owner and mode of a user's key
    // files and the folders above them, which temporary test folders need not satisfy.
    config << "ListenAddress " << address_ << "\n"
           << "PidFile none\n"
           << "UsePAM no\n"
           << "StrictModes no\n"
           << "LogLevel DEBUG1\n"
           << "LoginGraceTime 30\n"
           << "PasswordAuthentication no\n"
           << "KbdInteractiveAuthentication no\n";
    // For most keywords sshd keeps the first value it reads, so an extra line cannot override a
    // setting written above, such as LogLevel. Lines that may repeat, such as HostKey, add to the
    // list.
    for (const auto& line : options.extra_config) config << line << "\n";
    const auto config_file = dir_ / "sshd_config";
    write_file(config_file, config.str());

    std::string last_error;
    // A port found by free_loopback_port() can be lost before sshd binds it, so that case gets
    // three tries, each with a new port. A port the caller asked for is tried once.
    const int attempts = options.port != 0 ? 1 : 3;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        port_ = options.port != 0 ? options.port : free_loopback_port(address_);
        // sshd appends to the file given with -E, so the log of a failed try would otherwise run
        // into the next one.
        std::filesystem::remove(log_file());
        // -D keeps sshd in the foreground. Without it the daemon would detach and process_ would
        // hold a child that has already exited.
        process_ = std::make_unique<Process>(
            std::vector<std::string>{kSshd, "-D", "-E", log_file().string(), "-f",
                                     config_file.string(), "-p", std::to_string(port_)});
        const std::string ready =
            "Server listening on " + address_ + " port " + std::to_string(port_);
        // sshd logs this line once its socket listens, so clients can connect as soon as the
        // constructor returns.
        if (wait_for_log(ready, std::chrono::seconds(10))) return;
        last_error = log() + process_->err();
        process_.reset();
    }
    fail("sshd did not start: " + last_error);
}

std::filesystem::path SshdServer::host_key(const std::string& type) const {
    return dir_ / ("ssh_host_" + type + "_key");
}

std::string SshdServer::host_key_fingerprint(const std::string& type) const {
    auto pub = host_key(type);
    // += extends the file name; the / operator would make ".pub" an entry below it.
    pub += ".pub";
    return ssh_keygen_fingerprint(pub);
}

std::filesystem::path SshdServer::log_file() const { return dir_ / "sshd.log"; }

// Each call reads the whole file into log_ again, so a reference from an earlier call shows the
// new text. Before sshd has created the file the result is empty.
const std::string& SshdServer::log() const {
    std::error_code ec;
    log_ = std::filesystem::exists(log_file(), ec) ? read_file(log_file()) : std::string();
    return log_;
}

bool SshdServer::wait_for_log(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches the log from its start, so a line from before the call counts too. The search comes
    // before the deadline check, so a zero time-out still looks once.
    while (log().find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace corvane::testing
