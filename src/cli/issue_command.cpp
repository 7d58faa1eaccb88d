#include "cli/issue_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>

#include "cli/certificate_flow.hpp"
#include "cli/child_process.hpp"
#include "cli/cli_reauth_support.hpp"
#include "cli/cli_user_output.hpp"
#include "cli/command_options.hpp"
#include "cli/diagnostics.hpp"
#include "cli/filesystem_device_store.hpp"
#include "cli/key_pair.hpp"
#include "cli/key_pair_generator.hpp"
#include "cli/openssh/certificate.hpp"
#include "cli/openssh/key_encoding.hpp"
#include "cli/openssh/private_key_file.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/platform.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLineSeparator = "\n";
constexpr int kCreateAttempts = 16;

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
    throw InputOutputException(what + " " + path.string() + ": " + std::strerror(err));
}

std::uint64_t randomNumber() {
    std::uint64_t value = 0;
    for (std::uint8_t b : crypto::random_bytes(8)) value = value << 8 | b;
    return value;
}

// A new file that nobody else can have opened or linked: O_EXCL under a random name, owner-only
// from the start, so the private key is never readable by others even for a moment.
std::pair<fs::path, int> createExclusive(const fs::path& folder, const std::string& prefix) {
    for (int attempt = 1;; ++attempt) {
        fs::path path = folder / (prefix + std::to_string(randomNumber()));
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return {path, fd};
        if (errno != EEXIST || attempt == kCreateAttempts) fail("Cannot create", path, errno);
    }
}

void writeAll(int fd, std::string_view content, const fs::path& path) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write", path, errno);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Creates or replaces the file's content. A symbolic link in its place is refused rather than
// followed, since the folder is usually a shared one.
void writeText(const fs::path& path, std::string_view content) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("Cannot create", path, errno);
    writeAll(fd.get(), content, path);
    if (fd.close() != 0) fail("Cannot write", path, errno);
}

// An IllegalStateException of `prefix` and the failure's own message, the failure as its cause.
[[noreturn]] void raiseWithCause(const std::string& prefix, std::exception_ptr failure) {
    const std::string message = prefix + CliReauthSupport::failureMessage(failure);
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        std::throw_with_nested(IllegalStateException(message));
    }
}

}  // namespace

fs::path IssueCommand::writeEphemeralKeyFiles(const KeyPair& keyPair,
                                              const std::string& publicKeyText,
                                              const std::string& certificateText,
                                              const std::string& keyType) {
    const std::string prefix =
        std::string("corvane-ephemeral") + (keyType == "RSA" ? "-rsa" : "-ed25519") + "-";
    auto [base, rawFd] = createExclusive(platform::temp_directory(), prefix);
    UniqueFd fd(rawFd);

    fs::path publicKeyPath = base;
    publicKeyPath += ".pub";
    fs::path certificatePath = base;
    certificatePath += "-cert.pub";

    std::string privateKey = openssh::formatPrivateKeyFile(keyPair);
    try {
        writeAll(fd.get(), privateKey, base);
    } catch (...) {
        crypto::wipe(privateKey);
        throw;
    }
    crypto::wipe(privateKey);
    if (fd.close() != 0) fail("Cannot write", base, errno);

    writeText(publicKeyPath, publicKeyText + std::string(kLineSeparator));
    writeText(certificatePath, certificateText + std::string(kLineSeparator));

    restrictPermissions(base);
    restrictPermissions(publicKeyPath);
    restrictPermissions(certificatePath);
    return base;
}

void IssueCommand::writePuttyPpk(const fs::path& privateKeyPath, const fs::path& puttyKeyPath) {
    const ChildResult result =
        runMergingOutput({"puttygen", fs::absolute(privateKeyPath).string(), "-O", "private", "-o",
                          fs::absolute(puttyKeyPath).string()});
    std::error_code ec;
    if (result.exitCode == 0 && fs::exists(puttyKeyPath, ec)) return;

    const std::string output = utf8::decode_replacing(result.output);
    const std::string_view trimmed = text::trim(output);
    std::string message =
        "Failed to generate PuTTY PPK. Ensure puttygen is installed and on PATH. ";
    if (!text::is_blank(trimmed)) message.append("puttygen output: ").append(trimmed);
    throw IllegalStateException(message);
}

void IssueCommand::restrictPermissions(const fs::path& path) {
    // Through a descriptor opened without following links, so a link put in the file's place
    // cannot redirect the change to another file.
    constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Unreadable to its owner: the library call still refuses to act on a link.
        if (errno == EACCES)
            (void)::fchmodat(AT_FDCWD, path.c_str(), kOwnerOnly, AT_SYMLINK_NOFOLLOW);
        return;
    }
    UniqueFd guard(fd);
    (void)::fchmod(fd, kOwnerOnly);
}

int IssueCommand::call() {
    const auto log = diagnosticLogger("IssueCommand");
    log->debug("ENTER issue: connectionTarget={}", connectionTarget);

    auto store = FilesystemDeviceStore::defaultStore();
    const std::string server = serverForTarget(store, serverMixin.server, connectionTarget, *log);
    // A key too large for OpenSSH takes minutes to make: refuse it before the probe.
    refuseOversizedRsaKey(keyType, bitCount);

    const auto connection = probeHostKey(connectionTarget, *log);

    const auto request =
        requestEphemeralCertificate(store, server, serverMixin.ignoreSslTrust, connection, keyType,
                                    bitCount, timezone, CliUserOutput::approvalNotice(), *log);
    const auto& attempt = request.attempt;

    using Result = CliReauthSupport::Attempt::Result;
    switch (attempt.result) {
        case Result::Issued:
            break;
        case Result::ReauthNotCompleted:
            return 1;
        case Result::Failed:
            log->warn("Certificate request failed for server={}", server);
            raiseWithCause("Certificate request failed: ", attempt.failure);
        case Result::FailedAfterReauth:
            log->warn("Certificate request failed after re-auth for server={}", server);
            raiseWithCause("Certificate request failed after re-authentication: ", attempt.failure);
    }

    // Before any file exists: nothing may be written as "-cert.pub" that is not one.
    openssh::requireCertificateFor(attempt.certificate, openssh::publicKeyBlob(request.keyPair));
    const fs::path privateKeyPath = fs::absolute(writeEphemeralKeyFiles(
        request.keyPair, request.publicKey, attempt.certificate, request.type));
    if (puttyPpk) {
        fs::path puttyKeyPath = privateKeyPath;
        puttyKeyPath += ".ppk";
        writePuttyPpk(privateKeyPath, puttyKeyPath);
        restrictPermissions(puttyKeyPath);
        log->debug("Step 4: generated PuTTY private key at {}", puttyKeyPath.string());
    }
    log->debug("Ephemeral key issued for server={} target={}", server, connectionTarget);
    log->debug("EXIT issue: privateKeyPath={}", privateKeyPath.string());
    // As it is, tab or byte beyond UTF-8 included: key=$(corvane issue ...) must name the file.
    printOwnLine(privateKeyPath.string());
    return 0;
}

CLI::App& setup_issue(CLI::App& parent, IssueCommand& command) {
    auto& app = *parent.add_subcommand(
        "issue", "Generate an ephemeral keypair and issue an SSH certificate");
    options::positional(app, "connectionTarget", command.connectionTarget,
                        "SSH connection target: username@hostname[:port]");
    options::text(app, "-t,--type", "keyType", command.keyType,
                  "Key type: ED25519 or RSA (default: ED25519)");
    options::integer(app, "-b,--bits", "bitCount", command.bitCount,
                     "Bit count for RSA keys (e.g. 2048, 3072, 4096)");
    options::text(app, "--timezone", "timezone", command.timezone,
                  "IANA timezone override for policy evaluation (default: local system timezone)");
    options::flag(app, "--putty-ppk", command.puttyPpk,
                  "Also write a PuTTY .ppk private key file next to the generated private key");
    setup_server_mixin(app, command.serverMixin);
    return app;
}

}  // namespace corvane::cli
