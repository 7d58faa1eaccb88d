/*
 * Builds, hashes, prints and finally wipes a credentials value. The constructor moves its
 * arguments into the fields, and the destructor wipes both token texts before their memory is
 * released. The hash folds in the same fields that the defaulted operator== compares, so equal
 * values hash equally. The text form reads just the server URL and key id, and the stream operator
 * goes through it, which keeps tokens out of that output.
 */
#include "lib/device_credentials.hpp"

#include "util/crypto.hpp"

namespace corvane::lib {
namespace {

// Stands for an absent text in the hash.
constexpr std::size_t kAbsentHash = 0x9e3779b97f4a7c15ULL;

std::size_t hash_of(const std::optional<std::string>& text) noexcept {
    return text ? std::hash<std::string>{}(*text) : kAbsentHash;
}

// The shifts of the running hash make order count: the same two texts in swapped fields normally
// give a different result.
std::size_t combine(std::size_t hash, std::size_t value) noexcept {
    return hash ^ (value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2));
}

}  // namespace

DeviceCredentials::DeviceCredentials(std::optional<std::string> serverUrl,
                                     std::optional<std::string> accessToken,
                                     std::optional<std::string> refreshToken,
                                     std::int64_t accessTokenExpiresAt,
                                     std::optional<std::string> keyId)
    : serverUrl_(std::move(serverUrl)),
      accessToken_(std::move(accessToken)),
      refreshToken_(std::move(refreshToken)),
      accessTokenExpiresAt_(accessTokenExpiresAt),
      keyId_(std::move(keyId)) {}

DeviceCredentials::~DeviceCredentials() {
    if (accessToken_) crypto::wipe(*accessToken_);
    if (refreshToken_) crypto::wipe(*refreshToken_);
}

std::size_t DeviceCredentials::hash() const noexcept {
    std::size_t h = hash_of(serverUrl_);
    h = combine(h, hash_of(accessToken_));
    h = combine(h, hash_of(refreshToken_));
    h = combine(h, std::hash<std::int64_t>{}(accessTokenExpiresAt_));
    h = combine(h, hash_of(keyId_));
    return h;
}

std::string DeviceCredentials::toString() const {
    return "DeviceCredentials{serverUrl='" + serverUrl_.value_or("null") + "', keyId='" +
           keyId_.value_or("null") + "'}";
}

std::ostream& operator<<(std::ostream& out, const DeviceCredentials& credentials) {
    return out << credentials.toString();
}

}  // namespace corvane::lib
