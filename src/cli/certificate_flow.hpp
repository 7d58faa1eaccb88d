#pragma once
// Steps that sign, issue and agent share.

#include <optional>
#include <string>

#include "cli/cli_reauth_support.hpp"
#include "cli/key_pair.hpp"
#include "cli/ssh_host_key_resolver.hpp"
#include "lib/corvane_client.hpp"

namespace spdlog {
class logger;
}

namespace corvane::cli {

class FilesystemDeviceStore;

// The server that certifies for `connectionTarget`: the --server option, else the one remembered
// for the target, else the default. Fails with an InvalidArgumentException on a bad target.
std::string serverForTarget(FilesystemDeviceStore& store, const std::optional<std::string>& server,
                            const std::string& connectionTarget, spdlog::logger& log);

// The principal and the host key fingerprint the certificate request names.
SshHostKeyResolver::ConnectionInfo probeHostKey(const std::string& connectionTarget,
                                                spdlog::logger& log);

// A fresh key pair and the outcome of asking the server to certify it.
struct EphemeralRequest {
    std::string type;  // "ED25519" or "RSA"
    KeyPair keyPair;
    std::string publicKey;
    CliReauthSupport::Attempt attempt;
};

// Generates the key of --type/--bits and requests its certificate for `connection`, enrolling
// again once if the refresh token was rejected.
EphemeralRequest requestEphemeralCertificate(FilesystemDeviceStore& store, const std::string& server,
                                             bool insecure,
                                             const SshHostKeyResolver::ConnectionInfo& connection,
                                             const std::optional<std::string>& keyType,
                                             std::optional<int> bitCount,
                                             const std::optional<std::string>& timezone,
                                             lib::CorvaneClient::ApprovalListener& listener,
                                             spdlog::logger& log);

// Empty when the certificate was issued; else the exit code, after a plain error line for a
// failed request (an enrolment that did not complete has already said why).
std::optional<int> exitCodeUnlessIssued(const CliReauthSupport::Attempt& attempt,
                                        spdlog::logger& log);

// The --timezone text exactly as typed when it is not blank, else the system's zone.
std::string effectiveTimeZone(const std::optional<std::string>& timezone);

// One line on stdout / stderr through text::visible, flushed.
void printLine(const std::string& line);
void printErrorLine(const std::string& line);
// One line on stdout as it is, for a result that names a path of the user's own.
void printOwnLine(const std::string& line);

}  // namespace corvane::cli
