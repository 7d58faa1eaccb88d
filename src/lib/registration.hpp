/*
 * Bundles the data of a started enrolment and of a polled one into two value types. Their
 * constructors move the strings in, and there are no setters afterwards. Nothing is checked on the
 * way in, so agreement between the state and the other fields rests with whoever builds the
 * object. Strings and optionals are handed out as references into the object, the state and
 * expiresIn as copies.
 */
#pragma once
// What starting and polling a device enrolment hand back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::lib {

enum class RegistrationState { AUTHORIZED, AUTHORIZATION_PENDING, ACCESS_DENIED, EXPIRED_TOKEN, ERROR };

std::string_view toString(RegistrationState state) noexcept;

class RegistrationStart {
public:
    // Four neighbouring strings share one type, so swapped arguments still compile; keep to the
    // order given here.
    RegistrationStart(std::string serverUrl, std::string verificationUri, std::string userCode,
                      std::string deviceCode, std::int64_t expiresIn)
        : serverUrl_(std::move(serverUrl)),
          verificationUri_(std::move(verificationUri)),
          userCode_(std::move(userCode)),
          deviceCode_(std::move(deviceCode)),
          expiresIn_(expiresIn) {}

    // The reference ends with the object, so copy the string when the object is a temporary.
    const std::string& serverUrl() const noexcept { return serverUrl_; }
    const std::string& verificationUri() const noexcept { return verificationUri_; }
    const std::string& userCode() const noexcept { return userCode_; }
    const std::string& deviceCode() const noexcept { return deviceCode_; }
    std::int64_t expiresIn() const noexcept { return expiresIn_; }

private:
    std::string serverUrl_;
    std::string verificationUri_;
    std::string userCode_;
    std::string deviceCode_;
    std::int64_t expiresIn_;
};

class RegistrationResult {
public:
    // The last three arguments default to absent, so a result with nothing to say about them is
    // built from six.
    RegistrationResult(RegistrationState state, std::string serverUrl, std::string verificationUri,
                       std::string userCode, std::string deviceCode, std::string message,
                       std::optional<std::int64_t> accessTokenExpiresAt = std::nullopt,
                       std::optional<std::string> keyId = std::nullopt,
                       std::optional<bool> isDefault = std::nullopt)
        : state_(state),
          serverUrl_(std::move(serverUrl)),
          verificationUri_(std::move(verificationUri)),
          userCode_(std::move(userCode)),
          deviceCode_(std::move(deviceCode)),
          message_(std::move(message)),
          accessTokenExpiresAt_(accessTokenExpiresAt),
          keyId_(std::move(keyId)),
          isDefault_(isDefault) {}

    RegistrationState state() const noexcept { return state_; }
    const std::string& serverUrl() const noexcept { return serverUrl_; }
    const std::string& verificationUri() const noexcept { return verificationUri_; }
    const std::string& userCode() const noexcept { return userCode_; }
    const std::string& deviceCode() const noexcept { return deviceCode_; }
    const std::string& message() const noexcept { return message_; }
    // Only for AUTHORIZED.
    const std::optional<std::int64_t>& accessTokenExpiresAt() const noexcept {
        return accessTokenExpiresAt_;
    }
    const std::optional<std::string>& keyId() const noexcept { return keyId_; }
    // Test presence and value apart: an optional holding false still counts as true in a
    // condition.
    const std::optional<bool>& isDefault() const noexcept { return isDefault_; }

private:
    RegistrationState state_;
    std::string serverUrl_;
    std::string verificationUri_;
    std::string userCode_;
    std::string deviceCode_;
    std::string message_;
    std::optional<std::int64_t> accessTokenExpiresAt_;
    std::optional<std::string> keyId_;
    std::optional<bool> isDefault_;
};

}  // namespace corvane::lib
