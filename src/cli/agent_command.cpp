/*
 * Turns a connection target into a key that the local SSH agent holds for as long as its
 * certificate is valid. setup_agent ties the command-line options to the fields of an
 * AgentCommand, and call() then reads them. call() settles the server and the host key, requests a
 * certificate for a fresh key pair, and hands both to loadIntoAgent only when one was issued.
 * loadIntoAgent finishes its checks before it connects, so a refused or expired certificate leaves
 * the agent untouched.
 */
#include "cli/agent_command.hpp"

#include <CLI/CLI.hpp>
#include <chrono>
#include <limits>
#include <optional>

#include "cli/certificate_flow.hpp"
#include "cli/command_options.hpp"
#include "cli/diagnostics.hpp"
#include "cli/filesystem_device_store.hpp"
#include "cli/key_pair.hpp"
#include "cli/key_pair_generator.hpp"
#include "cli/openssh/agent_transport.hpp"
#include "cli/openssh/certificate.hpp"
#include "cli/openssh/key_encoding.hpp"
#include "cli/openssh/ssh_agent_client.hpp"
#include "lib/corvane_client.hpp"
#include "util/errors.hpp"

namespace corvane::cli {

// An end of 1000 gives 600 at time 400, 0 at time 1000 and -300 at time 1300, so a caller must
// treat everything below 1 as expired.
std::int64_t AgentCommand::remainingValidity(std::uint64_t validBefore, std::int64_t nowSeconds) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Compared as unsigned before the cast: a value above the signed maximum would not survive the
    // conversion below.
    if (validBefore > static_cast<std::uint64_t>(kMax)) return kMax;
    const auto end = static_cast<std::int64_t>(validBefore);
    // Subtracting a negative time adds to the end and could overflow. The sum on the right cannot,
    // because nowSeconds is negative here: with -10, an end above kMax - 10 gives kMax.
    if (nowSeconds < 0 && end > kMax + nowSeconds) return kMax;
    return end - nowSeconds;
}

int AgentCommand::loadIntoAgent(const KeyPair& keyPair, const std::string& certificateText,
                                const std::string& principal, std::int64_t nowSeconds) {
    const auto log = diagnosticLogger("AgentCommand");
    log->debug("Step 4: parsing certificate for expiry time");
    // Taken from the key pair that will be loaded, so the certificate is checked against that key
    // and not against anything the server says about it.
    const auto sentKey = openssh::publicKeyBlob(keyPair);
    // Declared outside the try block so that the certificate outlives it. Past the handler it
    // always holds a value, since the handler returns.
    std::optional<openssh::OpenSshCertificate> checked;
    try {
        checked = openssh::requireCertificateFor(certificateText, sentKey);
    } catch (const InvalidArgumentException& refused) {
        // Unlike sign and issue, agent ends here in one plain line: no error report, no log entry.
        log->warn("Server returned a non-certificate public key");
        // Must run inside the handler, where the current exception is still the refusal. The
        // deeper reason goes to the debug log only; the user sees just the outer message.
        const auto chain = failure_chain(std::current_exception());
        if (chain.size() > 1 && chain[1].message)
            log->debug("Certificate refused: {}", *chain[1].message);
        printErrorLine(refused.what());
        return 1;
    }
    const openssh::OpenSshCertificate& certificate = *checked;
    const std::uint64_t validBefore = certificate.validBefore;
    // Has to come before remainingValidity, which would clamp such an end to the largest value and
    // let it through as a huge lifetime.
    if (validBefore > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // OpenSSH's "forever"; the agent takes a key only with a lifetime to forget it after.
        throw InvalidArgumentException(
            "The certificate has no expiry, so it cannot be given to the SSH agent with a "
            "lifetime");
    }
    const std::int64_t remaining = remainingValidity(validBefore, nowSeconds);
    // Zero counts as expired too: a validBefore of 1000 at time 1000 leaves no second to use the
    // key in.
    if (remaining < 1) {
        log->warn("Certificate has already expired: validBefore={}", validBefore);
        printErrorLine("Error: received certificate is already expired");
        return 1;
    }
    log->debug("Step 4: certificate valid for {}s (expires {})", remaining, validBefore);
    log->debug("Step 5: connecting to local SSH agent");

    const auto constraints = openssh::KeyConstraints::withLifetime(remaining);
    const std::string comment = principal + "@corvane";
    auto agent = openssh::SshAgentClient::connectOpenSSHAgent(openssh::agentLocation());
    agent.addKey(keyPair, certificate, comment, constraints);
    agent.close();
    printLine("Certificate for " + principal + " loaded into the SSH agent (expires in " +
              std::to_string(remaining) + "s)");
    return 0;
}

int AgentCommand::call() {
    const auto log = diagnosticLogger("AgentCommand");
    log->debug("ENTER agent: connectionTarget={}", connectionTarget);

    auto store = FilesystemDeviceStore::defaultStore();
    const std::string server = serverForTarget(store, serverMixin.server, connectionTarget, *log);
    // A key too large for OpenSSH takes minutes to make: refuse it before the probe.
    refuseOversizedRsaKey(keyType, bitCount);

    log->debug("Step 1: resolving host key for {}", connectionTarget);
    const auto connection = probeHostKey(connectionTarget, *log);

    // No approval notice: agent shows nothing while the request waits for approval.
    const auto request = requestEphemeralCertificate(
        store, server, serverMixin.ignoreSslTrust, connection, keyType, bitCount, timezone,
        lib::CorvaneClient::ApprovalListener::NO_OP, *log);
    const auto& attempt = request.attempt;
    // Must come before the certificate is read: for every result but Issued that text is empty.
    if (const auto exitCode = exitCodeUnlessIssued(attempt, *log)) return *exitCode;
    log->debug("Step 3: certificate received");

    // The clock is read after the request returns, because approval may take a while. An earlier
    // reading would make the lifetime too long and keep the key in the agent past the
    // certificate's end.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return loadIntoAgent(request.keyPair, attempt.certificate, connection.principal(), now.count());
}

// The returned subcommand belongs to parent, so the reference is good only while parent lives.
CLI::App& setup_agent(CLI::App& parent, AgentCommand& command) {
    auto& app = *parent.add_subcommand(
        "agent", "Issue an ephemeral SSH certificate and load it into the local ssh-agent");
    options::positional(app, "connectionTarget", command.connectionTarget,
                        "SSH connection target: username@hostname[:port]");
    options::text(app, "-t,--type", "keyType", command.keyType,
                  "Key type: ED25519 or RSA (default: ED25519)");
    options::integer(app, "-b,--bits", "bitCount", command.bitCount,
                     "Bit count for RSA keys (e.g. 2048, 3072, 4096)");
    options::text(app, "--timezone", "timezone", command.timezone,
                  "IANA timezone override for policy evaluation (default: local system timezone)");
    setup_server_mixin(app, command.serverMixin);
    return app;
}

}  // namespace corvane::cli
