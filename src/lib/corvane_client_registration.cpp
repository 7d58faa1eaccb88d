// Device enrolment: the OAuth device authorization grant with DPoP-bound token requests.

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "lib/answer_fields.hpp"
#include "lib/corvane_client.hpp"
#include "lib/corvane_http_client.hpp"
#include "lib/device_credentials.hpp"
#include "lib/device_store.hpp"
#include "lib/dpop_signer.hpp"
#include "util/crypto.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace corvane::lib {
namespace {

// Seconds, used when the server's answer gives no lifetime for the device code: ten minutes.
constexpr std::int64_t kDefaultDeviceCodeLifetime = 600;
constexpr std::int64_t kDefaultAccessTokenLifetime = 86400;
// Each slow_down answer adds this many seconds to the wait for the rest of the polling: an
// interval of 5 becomes 10, then 15.
constexpr std::int64_t kSlowDownStep = 5;
// The dialogue shows the user code and the link whole; real ones are tens of bytes.
constexpr std::size_t kMaxShownTextBytes = 2048;

// Overwrites secrets on every way out of the scope.
struct Wiped {
    // Pointers to the live strings, not copies, so this object must be declared after them: locals
    // are destroyed in reverse order, and the strings must still exist when the destructor runs. A
    // null entry stands for a secret that was not issued.
    std::array<std::string*, 3> secrets;
    ~Wiped() {
        for (std::string* s : secrets) {
            if (s != nullptr) crypto::wipe(*s);
        }
    }
};

}  // namespace

// Opens the grant without waiting for approval. The codes and link in the result are what
// pollRegistration needs as arguments, so the caller has to carry them over.
RegistrationStart CorvaneClient::startRegistration(const std::string& clientId,
                                                   const std::string& scope) {
    store_->initServer(serverUrl_);
    CorvaneHttpClient http(serverUrl_, insecure_);
    const nlohmann::json answer = http.deviceAuthorize(clientId, scope);

    // Checked before any value is taken out, and refused rather than cut, since a shortened code
    // or link would not work. A text of 2048 bytes passes, one of 2049 throws.
    for (const std::string_view name :
         {"user_code", "verification_uri_complete", "verification_uri"}) {
        if (answer::memberText(answer, name).size() > kMaxShownTextBytes) {
            throw IllegalStateException("The server's " + std::string(name) +
                                        " is longer than the limit of " +
                                        std::to_string(kMaxShownTextBytes) + " bytes");
        }
    }
    std::string deviceCode = answer::text(answer, "device_code");
    std::string userCode = answer::text(answer, "user_code");
    std::string verificationUri =
        answer::firstPresentText(answer, "verification_uri_complete", "verification_uri");
    const std::int64_t expiresIn =
        answer::integerOrNothing(answer, "expires_in").value_or(kDefaultDeviceCodeLifetime);
    return RegistrationStart(serverUrl_, std::move(verificationUri), std::move(userCode),
                             std::move(deviceCode), expiresIn);
}

RegistrationResult CorvaneClient::pollRegistration(const std::string& clientId,
                                                   const std::string& deviceCode,
                                                   const std::string& verificationUri,
                                                   const std::string& userCode,
                                                   std::int32_t pollIntervalSeconds,
                                                   std::int32_t maxWaitSeconds, bool setAsDefault) {
    return pollRegistration(clientId, deviceCode, verificationUri, userCode, pollIntervalSeconds,
                            maxWaitSeconds, setAsDefault, SystemClock::instance(),
                            InterruptibleSleeper::instance());
}

RegistrationResult CorvaneClient::pollRegistration(
    const std::string& clientId, const std::string& deviceCode, const std::string& verificationUri,
    const std::string& userCode, std::int32_t pollIntervalSeconds, std::int32_t maxWaitSeconds,
    bool setAsDefault, const Clock& clock, Sleeper& sleeper) {
    auto result = [&](RegistrationState state, std::string message) {
        return RegistrationResult(state, serverUrl_, verificationUri, userCode, deviceCode,
                                  std::move(message));
    };

    store_->initServer(serverUrl_);
    CorvaneHttpClient http(serverUrl_, insecure_);
    // One key serves every poll of this call, because the issued token is bound to the key that
    // signed the successful request. It stays in memory until approval, so a call that ends
    // pending or refused saves no key, and the next call generates another.
    const DpopSigner signer = DpopSigner::generate();

    // Zero or negative intervals become one second, so the loop cannot spin. The 64-bit type also
    // keeps the millisecond product below from overflowing at large waits.
    std::int64_t waitSeconds = std::max<std::int64_t>(pollIntervalSeconds, 1);
    const std::int64_t deadline =
        clock.nowMillis() + std::max<std::int64_t>(maxWaitSeconds, 5) * 1000;

    nlohmann::json answer;
    bool authorized = false;
    // The deadline is tested before the sleep, not after it, so the last poll may fall beyond it.
    // With an interval of 5 and a maximum of 12, and requests taking no time, polls go out at 5,
    // 10 and 15 seconds.
    while (clock.nowMillis() < deadline) {
        sleeper.sleep(std::chrono::seconds(waitSeconds));
        // Made afresh for each poll, since a DPoP proof is meant for a single request. Its method
        // and URL must match what pollToken sends, hence the client's own endpoint text.
        const std::string proof = signer.createProof("POST", http.tokenEndpointUrl());
        // Refusals with an error status come back here as parsed documents, while transport
        // failures throw and end the polling.
        answer = http.pollToken(clientId, deviceCode, proof);
        if (answer::has(answer, "access_token")) {
            authorized = true;
            break;
        }
        const std::string error = answer::memberText(answer, "error");
        if (error == "authorization_pending") continue;
        if (error == "slow_down") {
            waitSeconds += kSlowDownStep;
            continue;
        }
        if (error == "access_denied") {
            return result(RegistrationState::ACCESS_DENIED,
                          "Authorization was denied by the user.");
        }
        if (error == "expired_token") {
            return result(RegistrationState::EXPIRED_TOKEN,
                          "Authorization code expired. Restart registration.");
        }
        return result(RegistrationState::ERROR,
                      "Unexpected registration error: " +
                          (text::is_blank(error) ? std::string("unknown")
                                                 : text::excerpt(error, kQuotedServerTextBytes)));
    }
    if (!authorized) {
        return result(RegistrationState::AUTHORIZATION_PENDING,
                      "Authorization still pending. Complete approval and poll again.");
    }

    // Read before waiting for the store's lock, so a long wait there does not push the recorded
    // expiry later.
    const std::int64_t now = clock.nowSeconds();
    // The user has approved this device: an odd lifetime makes its token due at once, but
    // the enrolment is kept.
    const std::int64_t expiresIn =
        answer::integerOrZero(answer, "expires_in").value_or(kDefaultAccessTokenLifetime);
    std::string accessToken = answer::text(answer, "access_token");
    std::optional<std::string> refreshToken;
    if (answer::has(answer, "refresh_token"))
        refreshToken = answer::memberText(answer, "refresh_token");
    // Must follow both extractions above, which read these members.
    answer::wipeMembers(answer, {"access_token", "refresh_token"});
    std::string keyJson = signer.toPrivateKeyJwkJson();
    const Wiped wiped{{&accessToken, &keyJson, refreshToken ? &*refreshToken : nullptr}};

    // Saturates so that a huge lifetime cannot wrap round into a time in the past.
    const std::int64_t expiresAt = saturating::add(now, expiresIn);
    {
        // Under the server's lock, so that no refresh in another process saves tokens of the
        // old key over the new ones.
        const std::unique_ptr<DeviceStore::ServerLock> lock = store_->lockServer(serverUrl_);
        // Key and tokens go in together, because tokens stored beside another key could not be
        // used.
        store_->saveDpopKeyAndCredentials(
            serverUrl_, keyJson,
            DeviceCredentials(serverUrl_, accessToken, refreshToken, expiresAt, signer.getKeyId()));
    }

    // The first enrolled server becomes the default even when the caller did not ask; later ones
    // replace it only on request.
    const bool isDefault = setAsDefault || !store_->getDefaultServer().has_value();
    if (isDefault) store_->setDefaultServer(serverUrl_);

    return RegistrationResult(RegistrationState::AUTHORIZED, serverUrl_, verificationUri, userCode,
                              deviceCode, "Device authorized and credentials saved.", expiresAt,
                              signer.getKeyId(), isDefault);
}

}  // namespace corvane::lib
