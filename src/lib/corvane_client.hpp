#pragma once
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/device_store.hpp"
#include "lib/registration.hpp"
#include "lib/waiting.hpp"
#include "util/errors.hpp"

namespace corvane::lib {

class CorvaneApiException;
class CorvaneHttpClient;

// The client of one Corvane server, made once per command run. It holds no connection and no
// token: each operation makes its own HTTP client for serverUrl and insecure, and reads what it
// needs from the store afresh.
class CorvaneClient final {
public:
    // The store is shared: the caller keeps it alive for the client's lifetime. Fails with
    // NullArgumentException when serverUrl is absent, and with the normaliser's
    // InvalidArgumentException when it is not a valid server URL.
    CorvaneClient(DeviceStore& store, const std::optional<std::string>& serverUrl, bool insecure);

    DeviceStore& store() const { return *store_; }
    // Canonical.
    const std::string& serverUrl() const { return serverUrl_; }
    // TLS certificate and host-name checks are off for every request.
    bool insecure() const { return insecure_; }

    using RegistrationStart = lib::RegistrationStart;
    using RegistrationResult = lib::RegistrationResult;
    using RegistrationState = lib::RegistrationState;

    // Asks the server for a device code and a user code (no DPoP proof on this request).
    // IllegalStateException "Missing expected field: …" for an answer without them;
    // CorvaneApiException for an error status.
    RegistrationStart startRegistration(const std::string& clientId, const std::string& scope);

    // Polls the token endpoint with a new device key until the user approved, the server
    // refused or the wait is over; the first poll goes out one interval after the start, and
    // "slow_down" lengthens the interval by 5 s. On approval stores the device key, the
    // credentials and, when asked or when none is set, the default server, in that order.
    // An interrupted wait ends with InterruptedException and nothing stored.
    RegistrationResult pollRegistration(const std::string& clientId, const std::string& deviceCode,
                                        const std::string& verificationUri,
                                        const std::string& userCode,
                                        std::int32_t pollIntervalSeconds,
                                        std::int32_t maxWaitSeconds, bool setAsDefault);
    // The same on the given wall clock and sleeper.
    RegistrationResult pollRegistration(const std::string& clientId, const std::string& deviceCode,
                                        const std::string& verificationUri,
                                        const std::string& userCode,
                                        std::int32_t pollIntervalSeconds,
                                        std::int32_t maxWaitSeconds, bool setAsDefault,
                                        const Clock& clock, Sleeper& sleeper);

    // Told once per certificate request, on the caller's thread, when the server answers that
    // the request awaits approval.
    class ApprovalListener {
    public:
        virtual ~ApprovalListener() = default;
        // expiresAt: when the pending approval lapses.
        virtual void onPending(const std::string& transactionId,
                               std::chrono::system_clock::time_point expiresAt) = 0;
        // Does nothing.
        static ApprovalListener& NO_OP;
    };

    // A certificate request that the server did not approve, or that ran out of time here.
    // It has no cause.
    class CertificateApprovalException : public IllegalStateException {
    public:
        enum class Outcome { DENIED, EXPIRED, CANCELLED, REFUSED, ALREADY_USED, TIMED_OUT };

        CertificateApprovalException(std::string message, Outcome kind)
            : IllegalStateException(std::move(message)), outcome(kind) {}
        const char* type_name() const noexcept override {
            return "corvane::lib::CorvaneClient::CertificateApprovalException";
        }

        const Outcome outcome;
    };

    // Asks the server to certify the OpenSSH one-line publicKey for principal on the host whose
    // key has serverFingerprint, and returns the certificate text, trimmed. A blank timezone
    // sends the system's zone; a blank certificateType sends "ED25519". When the request awaits
    // approval, the listener is told and the resume endpoint polled at the server's interval
    // until a certificate comes, the server refuses (CertificateApprovalException, or
    // IllegalStateException carrying the CorvaneApiException) or the server's expiry plus 10 s
    // has passed; then the request is cancelled and TIMED_OUT raised. An interrupted wait
    // cancels too and ends with InterruptedException. Failures of the store, the token upkeep
    // and of the first request itself reach the caller unchanged.
    std::string requestCertificate(const std::string& principal,
                                   const std::string& serverFingerprint,
                                   const std::string& publicKey,
                                   const std::optional<std::string>& certificateType,
                                   const std::optional<std::string>& timezone,
                                   ApprovalListener& listener);
    // The same with NO_OP.
    std::string requestCertificate(const std::string& principal,
                                   const std::string& serverFingerprint,
                                   const std::string& publicKey,
                                   const std::optional<std::string>& certificateType,
                                   const std::optional<std::string>& timezone);
    // The same on the given clock (token expiry, the listener's instant and the wait) and
    // sleeper.
    std::string requestCertificate(const std::string& principal,
                                   const std::string& serverFingerprint,
                                   const std::string& publicKey,
                                   const std::optional<std::string>& certificateType,
                                   const std::optional<std::string>& timezone,
                                   ApprovalListener& listener, const Clock& clock,
                                   Sleeper& sleeper);

    // Asks the server to revoke the device and returns the HTTP status of the answer, whatever
    // it is; the caller judges it. The identifier travels as one percent-encoded path segment.
    std::int32_t revokeDevice(const std::string& deviceId);
    // The same on the given clock (token expiry).
    std::int32_t revokeDevice(const std::string& deviceId, const Clock& clock);

private:
    std::string awaitApproval(CorvaneHttpClient& http, const DpopSigner& signer,
                              const nlohmann::json& answer, ApprovalListener& listener,
                              const Clock& clock, Sleeper& sleeper);
    // The failure that a refused resume request ends the wait with.
    static std::exception_ptr approvalFailure(const CorvaneApiException& e);
    // Cancels the pending request on the server; every failure is swallowed.
    void cancelQuietly(CorvaneHttpClient& http, const DpopSigner& signer,
                       const std::string& transactionId, const Clock& clock) noexcept;


    DeviceStore* store_;
    std::string serverUrl_;
    bool insecure_;
};

}  // namespace corvane::lib
