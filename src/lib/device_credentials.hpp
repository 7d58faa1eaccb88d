#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace corvane::lib {

// One server's tokens and the key id of the DPoP key they are bound to. A value: no field can be
// changed, nothing is validated, any text may be absent or empty. The text form shows only the
// server URL and key id, so credentials may be logged.
class DeviceCredentials {
public:
    DeviceCredentials(std::optional<std::string> serverUrl, std::optional<std::string> accessToken,
                      std::optional<std::string> refreshToken, std::int64_t accessTokenExpiresAt,
                      std::optional<std::string> keyId);
    DeviceCredentials(const DeviceCredentials&) = default;
    DeviceCredentials(DeviceCredentials&&) noexcept = default;
    DeviceCredentials& operator=(const DeviceCredentials&) = default;
    DeviceCredentials& operator=(DeviceCredentials&&) noexcept = default;
    ~DeviceCredentials();

    // Canonical server URL the credentials belong to.
    const std::optional<std::string>& serverUrl() const { return serverUrl_; }
    const std::optional<std::string>& accessToken() const { return accessToken_; }
    // Absent when the server issued none.
    const std::optional<std::string>& refreshToken() const { return refreshToken_; }
    // Whole seconds since the epoch.
    std::int64_t accessTokenExpiresAt() const { return accessTokenExpiresAt_; }
    const std::optional<std::string>& keyId() const { return keyId_; }

    // An absent text equals only an absent text, never an empty one.
    bool operator==(const DeviceCredentials& other) const = default;

    std::size_t hash() const noexcept;
    // "DeviceCredentials{serverUrl='…', keyId='…'}", an absent value written as null.
    std::string toString() const;

private:
    std::optional<std::string> serverUrl_;
    std::optional<std::string> accessToken_;
    std::optional<std::string> refreshToken_;
    std::int64_t accessTokenExpiresAt_;
    std::optional<std::string> keyId_;
};

std::ostream& operator<<(std::ostream& out, const DeviceCredentials& credentials);

}  // namespace corvane::lib

template <>
struct std::hash<corvane::lib::DeviceCredentials> {
    std::size_t operator()(const corvane::lib::DeviceCredentials& c) const noexcept {
        return c.hash();
    }
};
