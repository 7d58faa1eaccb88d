// Keeping the access token fresh: the stored one while it lives, else a refresh.

#include <nlohmann/json.hpp>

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

}  // namespace

std::string DeviceStore::getCurrentAccessToken(const std::string& serverUrl,
                                               const DpopSigner& signer, bool insecure) {
    return getCurrentAccessToken(serverUrl, signer, insecure, SystemClock::instance());
}

std::string DeviceStore::getCurrentAccessToken(const std::string& serverUrl,
                                               const DpopSigner& signer, bool insecure,
                                               const Clock& clock) {
    const std::optional<DeviceCredentials> stored = loadCredentials(serverUrl);
    if (!stored) {
        throw IllegalStateException("Not initialised for " + serverUrl +
                                    " \u2014 run 'corvane init " + serverUrl + "' first");
    }
    const std::int64_t now = clock.nowSeconds();
    if (saturating::subtract(stored->accessTokenExpiresAt(), kRefreshMargin) > now) {
        return stored->accessToken().value_or("");
    }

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
    const std::int64_t lifetime =
        answer::integer(answer, "expires_in").value_or(kDefaultAccessTokenLifetime);

    answer::wipeMembers(answer, {"access_token", "refresh_token"});
    saveCredentials(DeviceCredentials(serverUrl, accessToken, refreshToken,
                                      saturating::add(now, lifetime), stored->keyId()));
    if (refreshToken) crypto::wipe(*refreshToken);
    return accessToken;
}

}  // namespace corvane::lib
