#include "cli/issue_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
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
#include "util/console.hpp"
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
// A PuTTY file of the largest RSA key OpenSSH makes takes about 25 KB.
constexpr std::size_t kMaxPuttyFileBytes = 1024 * 1024;

std::uint64_t randomNumber() {
    std::uint64_t value = 0;
    for (std::uint8_t b : crypto::random_bytes(8)) value = value << 8 | b;
    return value;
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

EphemeralKeyFiles IssueCommand::writeEphemeralKeyFiles(const KeyPair& keyPair,
                                                       const std::string& publicKeyText,
                                                       const std::string& certificateText,
                                                       const std::string& keyType,
                                                       PrivateFolder* puttyFolder) {
    const std::string prefix =
        std::string("corvane-ephemeral") + (keyType == "RSA" ? "-rsa" : "-ed25519") + "-";
    EphemeralKeyFiles files = EphemeralKeyFiles::create(platform::temp_directory(), prefix,
                                                        puttyFolder != nullptr, randomNumber);
    using File = EphemeralKeyFiles::File;

    std::string privateKey = openssh::formatPrivateKeyFile(keyPair);
    try {
        // What puttygen converts: the set's own file is known by a name that, in a folder
        // without the sticky bit, anyone may point at another key.
        if (puttyFolder != nullptr) puttyFolder->write(files.privateKey().filename(), privateKey);
    } catch (...) {
        crypto::wipe(privateKey);
        // Still empty, and no key is to be left anywhere when the folder is lost.
        files.removeAll();
        throw;
    }
    files.writeAndWipe(File::PrivateKey, privateKey);
    files.write(File::PublicKey, publicKeyText + std::string(kLineSeparator));
    files.write(File::Certificate, certificateText + std::string(kLineSeparator));

    restrictPermissions(files.path(File::PrivateKey));
    restrictPermissions(files.path(File::PublicKey));
    restrictPermissions(files.path(File::Certificate));
    return files;
}

void IssueCommand::writePuttyFile(EphemeralKeyFiles& files, PrivateFolder& folder) {
    using File = EphemeralKeyFiles::File;
    const std::string key = files.privateKey().filename();
    const std::string converted = key + ".ppk";
    try {
        writePuttyPpk(folder, key, converted);
        std::string content = folder.read(converted, kMaxPuttyFileBytes);
        files.writeAndWipe(File::Putty, content);
    } catch (...) {
        files.remove(File::Putty);
        throw;
    }
    restrictPermissions(files.path(File::Putty));
}

void IssueCommand::writePuttyPpk(PrivateFolder& folder, const std::string& privateKeyName,
                                 const std::string& puttyKeyName) {
    folder.adopt(puttyKeyName);
    // Run inside the folder, on names in it: no path through the shared folder is taken again.
    const ChildResult result = runMergingOutput(
        {"puttygen", privateKeyName, "-O", "private", "-o", puttyKeyName}, folder.fd());
    if (result.exitCode == 0 && folder.holds(puttyKeyName)) return;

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
    const auto writeFiles = [&]() -> EphemeralKeyFiles {
        if (!puttyPpk) {
            return writeEphemeralKeyFiles(request.keyPair, request.publicKey, attempt.certificate,
                                          request.type);
        }
        // Checked before the set exists: a folder someone swapped in stops the command with no
        // key written anywhere.
        PrivateFolder folder = PrivateFolder::create(platform::temp_directory(), "corvane-putty-");
        EphemeralKeyFiles files = writeEphemeralKeyFiles(
            request.keyPair, request.publicKey, attempt.certificate, request.type, &folder);
        writePuttyFile(files, folder);
        log->debug("Step 4: generated PuTTY private key at {}",
                   files.path(EphemeralKeyFiles::File::Putty).string());
        return files;
    };
    EphemeralKeyFiles files = writeFiles();
    const fs::path privateKeyPath = fs::absolute(files.privateKey());
    log->debug("Ephemeral key issued for server={} target={}", server, connectionTarget);
    log->debug("EXIT issue: privateKeyPath={}", privateKeyPath.string());
    // A reader that went away still ends the command by SIGPIPE, but only once the files that
    // nobody learnt the name of are gone.
    const platform::HeldBrokenPipe heldUntilTidied;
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
