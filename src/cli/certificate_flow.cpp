/*
 * Carries a connection target through to a certificate attempt and turns that attempt into an exit
 * code. serverForTarget and probeHostKey supply the server and the connection that
 * requestEphemeralCertificate needs. The attempt it returns goes to exitCodeUnlessIssued, whose
 * empty result means that the certificate text may be used.
 */
#include "cli/certificate_flow.hpp"

#include <spdlog/logger.h>

#include <cstdio>

#include "cli/filesystem_device_store.hpp"
#include "cli/key_pair_generator.hpp"
#include "cli/openssh/key_encoding.hpp"
#include "util/console.hpp"
#include "util/text.hpp"
#include "util/time_zone.hpp"

namespace corvane::cli {
// Parsing comes first, so a bad target fails before the store is asked. The lookup uses the host
// name and port but not the user name.
std::string serverForTarget(FilesystemDeviceStore& store, const std::optional<std::string>& server,
                            const std::string& connectionTarget, spdlog::logger& log) {
    const auto target = SshHostKeyResolver::parseTarget(connectionTarget);
    std::string resolved = store.resolveServerForTarget(server, target.hostname(), target.port());
    log.debug("Step 1: resolved server={} for target={}:{}", resolved, target.hostname(),
              target.port());
    return resolved;
}

SshHostKeyResolver::ConnectionInfo probeHostKey(const std::string& connectionTarget,
                                                spdlog::logger& log) {
    auto connection = SshHostKeyResolver::resolve(connectionTarget);
    log.debug("Step 1: principal={} fingerprint={}", connection.principal(),
              connection.serverFingerprint());
    return connection;
}

EphemeralRequest requestEphemeralCertificate(
    FilesystemDeviceStore& store, const std::string& server, bool insecure,
    const SshHostKeyResolver::ConnectionInfo& connection, const std::optional<std::string>& keyType,
    std::optional<int> bitCount, const std::optional<std::string>& timezone,
    lib::CorvaneClient::ApprovalListener& listener, spdlog::logger& log) {
    // The normalized type is used both to generate the key and to name it in the request, so the
    // two cannot disagree.
    std::string type = normalizeType(keyType, bitCount);
    log.debug("Step 2: generating ephemeral {} keypair", type);
    KeyPair keyPair = generateKeyPair(type, bitCount);
    std::string publicKey = openssh::publicKeyText(keyPair);

    lib::CorvaneClient client(store, server, insecure);
    const std::string zone = effectiveTimeZone(timezone);

    log.debug("Step 3: requesting certificate for {}", server);
    // The lambda can run twice, the second time after a new enrolment. The key pair is made
    // outside it, so the retry asks for a certificate for the same public key, which is the one
    // returned with the attempt.
    auto attempt = CliReauthSupport::requestWithReauth(
        [&] {
            return client.requestCertificate(connection.principal(), connection.serverFingerprint(),
                                             publicKey, type, zone, listener);
        },
        server, insecure, log);
    // The moves wait until here because the lambda reads type and publicKey by reference; moved
    // any earlier, a request could go out with emptied strings. The order follows the fields of
    // EphemeralRequest.
    return {std::move(type), std::move(keyPair), std::move(publicKey), std::move(attempt)};
}

std::optional<int> exitCodeUnlessIssued(const CliReauthSupport::Attempt& attempt,
                                        spdlog::logger& log) {
    using Result = CliReauthSupport::Attempt::Result;
    // There is no default case, so a compiler can warn when a Result is added without being
    // handled here.
    switch (attempt.result) {
        case Result::Issued:
            return std::nullopt;
        case Result::ReauthNotCompleted:
            return 1;
        case Result::Failed: {
            const std::string message = CliReauthSupport::failureMessage(attempt.failure);
            log.warn("Certificate request failed: {}", message);
            printErrorLine("Certificate request failed: " + message);
            return 1;
        }
        case Result::FailedAfterReauth: {
            const std::string message = CliReauthSupport::failureMessage(attempt.failure);
            log.warn("Certificate request failed after re-auth: {}", message);
            printErrorLine("Certificate request failed after re-authentication: " + message);
            return 1;
        }
    }
    // Reached only by a value outside the enumeration, which counts as a failure and not as an
    // issued certificate.
    return 1;
}

std::string effectiveTimeZone(const std::optional<std::string>& timezone) {
    // An option of spaces alone counts as absent, while text with a leading space is passed on
    // with that space.
    if (timezone && !text::is_blank(*timezone)) return *timezone;
    return platform::default_time_zone_id();
}

void printLine(const std::string& text) { platform::write_line(stdout, text); }
void printErrorLine(const std::string& text) { platform::write_line(stderr, text); }
void printOwnLine(const std::string& text) { platform::write_own_line(stdout, text); }

}  // namespace corvane::cli
