// Certificate requests with the approval wait, and device revocation.

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "lib/answer_fields.hpp"
#include "lib/corvane_client.hpp"
#include "lib/corvane_http_client.hpp"
#include "lib/dpop_signer.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time_zone.hpp"

namespace corvane::lib {
namespace {

using Outcome = CorvaneClient::CertificateApprovalException::Outcome;

constexpr std::string_view kPendingApproval = "pending_approval";
constexpr std::string_view kDefaultCertificateType = "ED25519";
// Stands in when the answer has no readable "expires_in"; the next constant does the same for
// "interval".
constexpr std::int64_t kDefaultApprovalSeconds = 90;
constexpr std::int64_t kDefaultIntervalSeconds = 2;
// The wait outlasts the server's own expiry a little, so that its final answer can still come.
constexpr std::int64_t kDeadlineGraceSeconds = 10;
// Bounds what a server can ask for, so the time arithmetic below cannot overflow (~31 years).
constexpr std::int64_t kLongestSeconds = 1'000'000'000;

class NoOpListener final : public CorvaneClient::ApprovalListener {
  public:
    void onPending(const std::string&, std::chrono::system_clock::time_point) override {}
};

// Has static lifetime, so the NO_OP reference below can be handed out freely.
NoOpListener g_noOp;

// An access token held only for one request.
struct Token {
    std::string value;
    // Runs on exceptions as well as on normal return, so no path needs its own cleanup.
    ~Token() { crypto::wipe(value); }
};

// The result lies between 1 and kLongestSeconds. The lower bound keeps a server that sends 0 or a
// negative interval from causing polls without a pause; an absent or unreadable value takes the
// fallback.
std::int64_t seconds(const nlohmann::json& answer, std::string_view name, std::int64_t fallback) {
    const std::int64_t value = answer::integerOrNothing(answer, name).value_or(fallback);
    return std::clamp<std::int64_t>(value, 1, kLongestSeconds);
}

// An empty result covers a missing, null, structured or blank member alike, so callers test only
// for emptiness.
std::string trimmedText(const nlohmann::json& node, std::string_view name) {
    return std::string(text::trim(answer::memberText(node, name)));
}

struct ApprovalError {
    std::string_view error;
    Outcome outcome;
    const char* message;
};

// Maps the server's error codes to outcomes. approvalFailure searches it by exact match, and a
// code not listed becomes a plain IllegalStateException, so a new outcome needs an entry here.
constexpr ApprovalError kApprovalErrors[] = {
    {"approval_denied", Outcome::DENIED, "Approval denied"},
    {"approval_expired", Outcome::EXPIRED, "Approval request expired"},
    {"approval_cancelled", Outcome::CANCELLED, "Approval request cancelled"},
    {"approval_refused", Outcome::REFUSED, "Approval no longer permitted"},
    {"approval_already_used", Outcome::ALREADY_USED, "Approval already used"},
};

}  // namespace

CorvaneClient::ApprovalListener& CorvaneClient::ApprovalListener::NO_OP = g_noOp;

std::string CorvaneClient::requestCertificate(const std::string& principal,
                                              const std::string& serverFingerprint,
                                              const std::string& publicKey,
                                              const std::optional<std::string>& certificateType,
                                              const std::optional<std::string>& timezone) {
    return requestCertificate(principal, serverFingerprint, publicKey, certificateType, timezone,
                              ApprovalListener::NO_OP);
}

std::string CorvaneClient::requestCertificate(const std::string& principal,
                                              const std::string& serverFingerprint,
                                              const std::string& publicKey,
                                              const std::optional<std::string>& certificateType,
                                              const std::optional<std::string>& timezone,
                                              ApprovalListener& listener) {
    return requestCertificate(principal, serverFingerprint, publicKey, certificateType, timezone,
                              listener, SystemClock::instance(), InterruptibleSleeper::instance());
}

// Does the work for the shorter overloads. The signer is loaded first because both the token
// upkeep and the proof need it. The answer then leads to one of three ends: the approval wait, the
// trimmed certificate, or an exception carrying the server's error text.
std::string CorvaneClient::requestCertificate(const std::string& principal,
                                              const std::string& serverFingerprint,
                                              const std::string& publicKey,
                                              const std::optional<std::string>& certificateType,
                                              const std::optional<std::string>& timezone,
                                              ApprovalListener& listener, const Clock& clock,
                                              Sleeper& sleeper) {
    const DpopSigner signer = store_->loadDpopSigner(serverUrl_);
    CorvaneHttpClient http(serverUrl_, insecure_);
    Token accessToken{store_->getCurrentAccessToken(serverUrl_, signer, insecure_, clock)};

    const std::string zone =
        timezone && !text::is_blank(*timezone) ? *timezone : platform::default_time_zone_id();
    const std::string type = certificateType && !text::is_blank(*certificateType)
                                 ? *certificateType
                                 : std::string(kDefaultCertificateType);

    // A DPoP proof is bound to the method, the URL and the access token, so it has to be made
    // after the token is known and for the very endpoint called next.
    const std::string proof = signer.createProof("POST", http.signEndpointUrl(), accessToken.value);
    const nlohmann::json answer =
        http.sign(accessToken.value, proof, publicKey, principal, serverFingerprint, zone, type);
    // Wiped here rather than at scope end, because awaitApproval may run for minutes and fetches
    // its own tokens.
    crypto::wipe(accessToken.value);

    // A pending answer waits even when it already holds a certificate.
    if (answer::memberText(answer, "status") == kPendingApproval) {
        return awaitApproval(http, signer, answer, listener, clock, sleeper);
    }
    std::string certificate = trimmedText(answer, "certificate");
    if (!certificate.empty()) return certificate;

    const std::string error = answer::memberText(answer, "error");
    // The server's text is cut to a bounded excerpt before it goes into the message.
    throw IllegalStateException(text::is_blank(error)
                                    ? "Certificate response missing certificate"
                                    : text::excerpt(error, kQuotedServerTextBytes));
}

// Tells the listener once, then sleeps and polls until an answer settles the request or the
// deadline passes. An interruption and a timeout both cancel the request on the server; other
// failures leave without cancelling.
std::string CorvaneClient::awaitApproval(CorvaneHttpClient& http, const DpopSigner& signer,
                                         const nlohmann::json& answer, ApprovalListener& listener,
                                         const Clock& clock, Sleeper& sleeper) {
    // A missing transaction id fails here, before the listener hears of an approval that could not
    // be resumed.
    const std::string transactionId = answer::text(answer, "transaction_id");
    const std::int64_t expiresIn = seconds(answer, "expires_in", kDefaultApprovalSeconds);
    const std::int64_t interval = seconds(answer, "interval", kDefaultIntervalSeconds);

    // The listener gets a wall-clock instant to show to people, without the grace period: with
    // "expires_in" 90 it is told now plus 90 s.
    listener.onPending(transactionId, std::chrono::system_clock::time_point(
                                          std::chrono::milliseconds(clock.nowMillis()) +
                                          std::chrono::seconds(expiresIn)));

    // Measured on the monotonic clock, so a change of the system time neither shortens nor extends
    // the wait, and started after the listener returns, so its time is not counted. With
    // "expires_in" 90 the deadline is 100 s away. The largest clamped value gives about 1e18 ns,
    // well within 64 bits.
    const std::int64_t deadline =
        clock.monotonicNanos() +
        std::chrono::nanoseconds(std::chrono::seconds(expiresIn + kDeadlineGraceSeconds)).count();
    // Ignoring request time, an interval of 30 s and a deadline of 100 s give polls at 30, 60, 90
    // and 100 s. The last sleep is cut to 10 s, and its poll still goes out because the deadline
    // is tested only at the top of the loop.
    for (std::int64_t now = clock.monotonicNanos(); now < deadline; now = clock.monotonicNanos()) {
        nlohmann::json resume;
        try {
            // The server's interval never carries a sleep past the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                std::chrono::nanoseconds(deadline - now));
            sleeper.sleep(
                std::min<std::chrono::milliseconds>(std::chrono::seconds(interval), left));
            // Token and proof are obtained anew for every poll: the wait can outlast a token's
            // lifetime, and a DPoP proof is meant for a single request.
            Token accessToken{store_->getCurrentAccessToken(serverUrl_, signer, insecure_, clock)};
            const std::string proof =
                signer.createProof("POST", http.signResumeEndpointUrl(), accessToken.value);
            // Only an error status from the resume request is translated. Failures of the store or
            // the token upkeep in the lines above pass to the caller unchanged.
            try {
                resume = http.signResume(accessToken.value, proof, transactionId);
            } catch (const CorvaneApiException& e) {
                std::rethrow_exception(approvalFailure(e));
            }
        } catch (const InterruptedException&) {
            // cancelQuietly cannot throw, so the bare throw below still passes on the original
            // interruption.
            cancelQuietly(http, signer, transactionId, clock);
            throw;
        }
        // A certificate wins over a status that still says pending.
        std::string certificate = trimmedText(resume, "certificate");
        if (!certificate.empty()) return certificate;
        // The loop header reads the clock again before the next pass. An answer with neither a
        // certificate nor the pending status ends the wait at once.
        if (answer::memberText(resume, "status") == kPendingApproval) continue;
        throw IllegalStateException("Unexpected approval response from server");
    }
    cancelQuietly(http, signer, transactionId, clock);
    throw CertificateApprovalException("Timed out waiting for approval", Outcome::TIMED_OUT);
}

// Returns the exception instead of throwing it, leaving the throw to awaitApproval. A known error
// code gives a CertificateApprovalException without a cause; anything else gives an
// IllegalStateException with the server's failure nested inside.
std::exception_ptr CorvaneClient::approvalFailure(const CorvaneApiException& e) {
    std::string error;
    try {
        error = answer::memberText(jsonio::parse_bounded(e.responseBody()), "error");
    } catch (const std::exception&) {
        // A body that is not JSON names no approval error.
    }
    for (const ApprovalError& known : kApprovalErrors) {
        if (error == known.error) {
            return std::make_exception_ptr(
                CertificateApprovalException(known.message, known.outcome));
        }
    }
    try {
        // std::throw_with_nested attaches whatever exception is currently being handled, so e is
        // thrown first to make it that one. The inner handler then captures the combined exception
        // as a pointer.
        throw e;
    } catch (...) {
        try {
            std::throw_with_nested(IllegalStateException(e.what()));
        } catch (...) {
            return std::current_exception();
        }
    }
}

// Needs a token and a proof of its own, since the poll's are gone or bound to another URL. If
// either cannot be had, no cancel request is sent.
void CorvaneClient::cancelQuietly(CorvaneHttpClient& http, const DpopSigner& signer,
                                  const std::string& transactionId, const Clock& clock) noexcept {
    try {
        Token accessToken{store_->getCurrentAccessToken(serverUrl_, signer, insecure_, clock)};
        const std::string proof =
            signer.createProof("POST", http.signCancelEndpointUrl(), accessToken.value);
        http.signCancel(accessToken.value, proof, transactionId);
    } catch (...) {
        // The caller's own failure is what matters; the server lets the request lapse anyway.
    }
}

std::int32_t CorvaneClient::revokeDevice(const std::string& deviceId) {
    return revokeDevice(deviceId, SystemClock::instance());
}

// Follows the same order as a certificate request: signer, token, then a proof, here for DELETE on
// this device's own URL. The token is wiped when the method returns, after the request has used
// it.
std::int32_t CorvaneClient::revokeDevice(const std::string& deviceId, const Clock& clock) {
    const DpopSigner signer = store_->loadDpopSigner(serverUrl_);
    CorvaneHttpClient http(serverUrl_, insecure_);
    Token accessToken{store_->getCurrentAccessToken(serverUrl_, signer, insecure_, clock)};
    const std::string proof =
        signer.createProof("DELETE", http.revokeDeviceUrl(deviceId), accessToken.value);
    return http.revokeDevice(deviceId, accessToken.value, proof);
}

}  // namespace corvane::lib
