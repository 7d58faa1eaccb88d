// Keeping the access token fresh: the stored one while it lives, else a refresh.

#include <nlohmann/json.hpp>

#include <memory>

#include "lib/answer_fields.hpp"
#include "lib/corvane_http_client.hpp"
#include "lib/device_credentials.hpp"
#include "lib/device_store.hpp"
#include "lib/dpop_signer.hpp"
#include "lib/waiting.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace corvane::lib {
namespace {

constexpr std::int64_t kRefreshMargin = 60;
constexpr std::int64_t kDefaultAccessTokenLifetime = 86400;

[[noreturn]] void notInitialised(const std::string& serverUrl) {
    throw IllegalStateException("Not initialised for " + serverUrl + " \u2014 run 'corvane init " +
                                serverUrl + "' first");
}

// More than the margin to live: used as it is, no refresh.
bool hasTimeLeft(const DeviceCredentials& credentials, std::int64_t now) {
    return saturating::subtract(credentials.accessTokenExpiresAt(), kRefreshMargin) > now;
}

}  // namespace

std::string DeviceStore::getCurrentAccessToken(const std::string& serverUrl,
                                               const DpopSigner& signer, bool insecure) {
    return getCurrentAccessToken(serverUrl, signer, insecure, SystemClock::instance());
}

std::string DeviceStore::getCurrentAccessToken(const std::string& serverUrl,
                                               const DpopSigner& signer, bool insecure,
                                               const Clock& clock) {
    // Most calls find a token with time left and need no lock.
    const std::optional<DeviceCredentials> stored = loadCredentials(serverUrl);
    if (!stored) notInitialised(serverUrl);
    if (hasTimeLeft(*stored, clock.nowSeconds())) return stored->accessToken().value_or("");

    // A refresh token is good for one trade only: a server that rotates them takes a second use
    // for theft and revokes the whole grant. So the trade happens under the server's lock, on a
    // fresh read of the store, since another process may have refreshed while this one waited.
    const std::unique_ptr<ServerLock> lock = lockServer(serverUrl);
    return refreshIfDue(serverUrl, signer, insecure, clock);
}

std::string DeviceStore::refreshIfDue(const std::string& serverUrl, const DpopSigner& signer,
                                      bool insecure, const Clock& clock) {
    const std::optional<DeviceCredentials> stored = loadCredentials(serverUrl);
    if (!stored) notInitialised(serverUrl);
    const std::int64_t now = clock.nowSeconds();
    if (hasTimeLeft(*stored, now)) return stored->accessToken().value_or("");

    const std::optional<std::string>& storedRefresh = stored->refreshToken();
    if (!storedRefresh || text::is_blank(*storedRefresh)) {
        throw IllegalStateException(
            "Access token expired and no refresh token available. Run 'corvane init " + serverUrl +
            "' again.");
    }

    CorvaneHttpClient http(serverUrl, insecure);
    const std::string proof = signer.createProof("POST", http.tokenEndpointUrl());
    nlohmann::json answer = http.refreshToken(*storedRefresh, proof);

    std::string accessToken = answer::memberText(answer, "access_token");
    if (text::is_blank(accessToken)) {
        throw IllegalStateException("Token refresh failed: no access_token returned by server");
    }
    std::optional<std::string> refreshToken = storedRefresh;
    if (answer::has(answer, "refresh_token")) refreshToken = answer::memberText(answer, "refresh_token");
    // A rotating server has already retired the refresh token it was sent: an odd lifetime
    // makes the new tokens due at once, but they are saved.
    const std::int64_t lifetime =
        answer::integerOrZero(answer, "expires_in").value_or(kDefaultAccessTokenLifetime);

    answer::wipeMembers(answer, {"access_token", "refresh_token"});
    saveCredentials(DeviceCredentials(serverUrl, accessToken, refreshToken,
                                      saturating::add(now, lifetime), stored->keyId()));
    if (refreshToken) crypto::wipe(*refreshToken);
    return accessToken;
}

}  // namespace corvane::lib
