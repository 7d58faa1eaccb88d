#include "cli/sign_command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>

#include "cli/certificate_flow.hpp"
#include "cli/cli_reauth_support.hpp"
#include "cli/cli_user_output.hpp"
#include "cli/command_options.hpp"
#include "cli/diagnostics.hpp"
#include "cli/filesystem_device_store.hpp"
#include "cli/openssh/certificate.hpp"
#include "lib/corvane_client.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/fdio.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;

// A public key takes a line of a few hundred bytes, an RSA one of 16384 bits a few KB.
constexpr std::size_t kMaxKeyFileBytes = 1024 * 1024;

// The user may name a pipe (`-k /dev/stdin`, a process substitution) as well as a file.
std::string readUtf8File(const fs::path& path) {
    std::string bytes = regular_file::read_named(path, kMaxKeyFileBytes);
    if (utf8::decode_replacing(bytes) != bytes) {
        throw InputOutputException("Cannot read " + path.string() + ": not valid UTF-8 text");
    }
    return bytes;
}

// The armour of a private key in any of its PEM-like forms (OpenSSH, PKCS #1 and #8, SEC 1,
// SSH.COM), or a PuTTY private key file.
bool holdsPrivateKey(std::string_view content) {
    if (text::trim(content).starts_with("PuTTY-User-Key-File-")) return true;
    while (!content.empty()) {
        const auto end = content.find('\n');
        const std::string_view line = text::trim(content.substr(0, end));
        if ((line.starts_with("-----BEGIN ") || line.starts_with("---- BEGIN ")) &&
            line.find("PRIVATE KEY") != std::string_view::npos) {
            return true;
        }
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    }
    return false;
}

// `-k ~/.ssh/id_ed25519` is an easy slip; the private key must never reach the server.
void refusePrivateKey(const fs::path& path, std::string& content) {
    if (!holdsPrivateKey(content)) return;
    crypto::wipe(content);
    fs::path publicKeyPath = path;
    if (publicKeyPath.extension() == ".ppk") publicKeyPath.replace_extension();
    publicKeyPath += ".pub";
    throw InvalidArgumentException("Refusing to send " + path.string() +
                                   ": it holds a private key. Give its public key instead, e.g. " +
                                   publicKeyPath.string());
}

// Creates the file or replaces its content; its permissions stay as they are or as the umask
// makes them.
void writeFile(const fs::path& path, std::string_view content) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) fail_io("Cannot write", path, errno);
    if (const int err = fdio::write_all(fd.get(), content); err != 0) {
        fail_io("Cannot write", path, err);
    }
    if (fd.close() != 0) fail_io("Cannot write", path, errno);
}

}  // namespace

int SignCommand::call() {
    const auto log = diagnosticLogger("SignCommand");
    log->debug("ENTER sign: connectionTarget={}", connectionTarget);

    auto store = FilesystemDeviceStore::defaultStore();
    const std::string server = serverForTarget(store, serverMixin.server, connectionTarget, *log);

    const auto connection = probeHostKey(connectionTarget, *log);

    lib::CorvaneClient client(store, server, serverMixin.ignoreSslTrust);
    std::string keyFileContent = readUtf8File(publicKeyFile);
    refusePrivateKey(publicKeyFile, keyFileContent);
    const std::string publicKey(text::trim(keyFileContent));
    const std::string zone = effectiveTimeZone(timezone);

    log->debug("Step 2: requesting certificate for {}", server);
    const auto attempt = CliReauthSupport::requestWithReauth(
        [&] {
            return client.requestCertificate(connection.principal(),
                                             connection.serverFingerprint(), publicKey,
                                             text::to_upper_ascii(certificateType), zone,
                                             CliUserOutput::approvalNotice());
        },
        server, serverMixin.ignoreSslTrust, *log);

    if (const auto exitCode = exitCodeUnlessIssued(attempt, *log)) return *exitCode;
    openssh::requireCertificateFor(attempt.certificate, publicKey);

    if (outputFile) {
        // A single LF whatever the platform: the file is read by ssh tools, not shown.
        writeFile(*outputFile, attempt.certificate + "\n");
        // The path as given, so that what is printed names the file.
        printOwnLine("Certificate written to " + outputFile->string());
        log->debug("Certificate written to file: {}", outputFile->string());
    } else {
        printLine(attempt.certificate);
    }
    log->debug("EXIT sign: success");
    return 0;
}

CLI::App& setup_sign(CLI::App& parent, SignCommand& command) {
    auto& app =
        *parent.add_subcommand("sign", "Request an ephemeral SSH certificate from the server");
    options::positional(app, "connectionTarget", command.connectionTarget,
                        "SSH connection target: username@hostname[:port]");
    options::path(app, "-k,--public-key", "publicKeyFile", command.publicKeyFile,
                  "Path to the SSH public key file to certify")
        ->required();
    options::path(app, "-o,--output", "outputFile", command.outputFile,
                  "Write the certificate to this file (default: stdout)");
    options::text(
        app, "--timezone", "timezone", command.timezone,
        "IANA timezone override for time-restriction evaluation (default: local system timezone)");
    options::text(app, "--type", "certificateType", command.certificateType,
                  "Certificate type: ED25519 or RSA (default: ED25519)");
    setup_server_mixin(app, command.serverMixin);
    return app;
}

}  // namespace corvane::cli
