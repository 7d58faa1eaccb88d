#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::lib {

// Holds the device's elliptic-curve key and makes DPoP proofs (RFC 9449) with it: a compact JWS
// signed with ES256 whose header carries the public key and whose claims bind one request's
// method and URL, and optionally its access token. Immutable; copies share the key, and proofs
// may be made from any thread.
class DpopSigner {
public:
    // Wall-clock time in milliseconds since the epoch.
    using Clock = std::function<std::int64_t()>;

    // A new P-256 key whose key id is a random UUID. Fails with IllegalStateException.
    static DpopSigner generate();

    // Rebuilds a signer from the private JSON Web Key text that toPrivateKeyJwkJson gave.
    // InvalidArgumentException when the key has no private part, IllegalStateException for
    // anything else that is wrong with the text. Keys on other supported curves are accepted
    // here but cannot make proofs.
    static DpopSigner fromPrivateKeyJwk(const std::optional<std::string>& jwkJson);

    // Compact JSON with "kty", "crv", "kid", "x", "y" and "d". Holds the private key: never log it.
    std::string toPrivateKeyJwkJson() const;

    // The "kid"; absent only for a key read from text that had none.
    const std::optional<std::string>& getKeyId() const;

    // A proof without an access token.
    std::string createProof(const std::optional<std::string>& method,
                            const std::optional<std::string>& url) const;
    // A proof that also binds the access token, unless it is absent or blank.
    // Fails with IllegalStateException "Failed to create DPoP proof".
    std::string createProof(const std::optional<std::string>& method,
                            const std::optional<std::string>& url,
                            const std::optional<std::string>& accessToken) const;

    // base64url(SHA-256(token)); a character beyond ASCII counts as "?".
    static std::string computeAth(std::string_view accessToken);
    // The URL cut before its first "?" or "#".
    static std::string normalizeHtu(std::string_view url);

    // The same key reading another clock for "iat".
    DpopSigner withClock(Clock clock) const;

private:
    struct Key;
    DpopSigner(std::shared_ptr<const Key> key, Clock clock);

    std::shared_ptr<const Key> key_;
    Clock clock_;
};

}  // namespace corvane::lib
