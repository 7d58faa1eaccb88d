#include "cli/issue_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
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
#include "util/regular_file.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLineSeparator = "\n";
// A PuTTY file of the largest RSA key OpenSSH makes takes about 25 KB.
constexpr std::size_t kMaxPuttyFileBytes = 1024 * 1024;

std::uint64_t randomNumber() {
    std::uint64_t value = 0;
    for (std::uint8_t b : crypto::random_bytes(8)) value = value << 8 | b;
    return value;
}

// A folder only this account can enter, made beside the key files, removed with what is in it.
class PrivateFolder {
  public:
    explicit PrivateFolder(const fs::path& parent) {
        std::string name = (parent / "corvane-putty-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) {
            throw InputOutputException("Cannot create " + name + ": " + std::strerror(errno));
        }
        path_ = name;
    }
    ~PrivateFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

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

EphemeralKeyFiles IssueCommand::writeEphemeralKeyFiles(const KeyPair& keyPair,
                                                       const std::string& publicKeyText,
                                                       const std::string& certificateText,
                                                       const std::string& keyType,
                                                       bool withPutty) {
    const std::string prefix =
        std::string("corvane-ephemeral") + (keyType == "RSA" ? "-rsa" : "-ed25519") + "-";
    EphemeralKeyFiles files =
        EphemeralKeyFiles::create(platform::temp_directory(), prefix, withPutty, randomNumber);
    using File = EphemeralKeyFiles::File;

    std::string privateKey = openssh::formatPrivateKeyFile(keyPair);
    files.writeAndWipe(File::PrivateKey, privateKey);
    files.write(File::PublicKey, publicKeyText + std::string(kLineSeparator));
    files.write(File::Certificate, certificateText + std::string(kLineSeparator));

    restrictPermissions(files.path(File::PrivateKey));
    restrictPermissions(files.path(File::PublicKey));
    restrictPermissions(files.path(File::Certificate));
    return files;
}

void IssueCommand::writePuttyFile(EphemeralKeyFiles& files) {
    using File = EphemeralKeyFiles::File;
    const fs::path& base = files.privateKey();
    try {
        // puttygen opens its output by name: in a shared folder that name could be anybody's
        // by then, so it writes where only we can, and the bytes go into the file made for them.
        const PrivateFolder folder(base.parent_path());
        const fs::path converted = folder.path() / (base.filename().string() + ".ppk");
        writePuttyPpk(base, converted);
        std::string content = regular_file::read(converted, kMaxPuttyFileBytes);
        files.writeAndWipe(File::Putty, content);
    } catch (...) {
        files.remove(File::Putty);
        throw;
    }
    restrictPermissions(files.path(File::Putty));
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
    EphemeralKeyFiles files = writeEphemeralKeyFiles(request.keyPair, request.publicKey,
                                                     attempt.certificate, request.type, puttyPpk);
    const fs::path privateKeyPath = fs::absolute(files.privateKey());
    if (puttyPpk) {
        writePuttyFile(files);
        log->debug("Step 4: generated PuTTY private key at {}",
                   files.path(EphemeralKeyFiles::File::Putty).string());
    }
    log->debug("Ephemeral key issued for server={} target={}", server, connectionTarget);
    log->debug("EXIT issue: privateKeyPath={}", privateKeyPath.string());
    // As it is, tab or byte beyond UTF-8 included: key=$(corvane issue ...) must name the file.
    try {
        printOwnLine(privateKeyPath.string());
    } catch (...) {
        // Nobody learnt the name: the files would only lie there with a live key in them.
        files.removeAll();
        throw;
    }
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
