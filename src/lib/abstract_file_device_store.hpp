#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "lib/device_store.hpp"

namespace corvane::lib {

// A base for stores kept in JSON files. It implements none of the store's operations; it is the
// home of the two records that describe the stored documents, bound to JSON by field name.
class AbstractFileDeviceStore : public DeviceStore {
public:
    // defaults.json
    class DefaultsRecord {
    public:
        DefaultsRecord() = default;
        explicit DefaultsRecord(std::optional<std::string> defaultServer)
            : defaultServer_(std::move(defaultServer)) {}

        const std::optional<std::string>& defaultServer() const { return defaultServer_; }

        bool operator==(const DefaultsRecord&) const = default;

    private:
        std::optional<std::string> defaultServer_;
    };

    // One server's credentials file.
    class StoredCredentials {
    public:
        StoredCredentials() = default;
        StoredCredentials(std::optional<std::string> serverUrl,
                          std::optional<std::string> accessToken,
                          std::optional<std::string> refreshToken,
                          std::int64_t accessTokenExpiresAt, std::optional<std::string> keyId)
            : serverUrl_(std::move(serverUrl)),
              accessToken_(std::move(accessToken)),
              refreshToken_(std::move(refreshToken)),
              accessTokenExpiresAt_(accessTokenExpiresAt),
              keyId_(std::move(keyId)) {}

        const std::optional<std::string>& serverUrl() const { return serverUrl_; }
        const std::optional<std::string>& accessToken() const { return accessToken_; }
        const std::optional<std::string>& refreshToken() const { return refreshToken_; }
        std::int64_t accessTokenExpiresAt() const { return accessTokenExpiresAt_; }
        const std::optional<std::string>& keyId() const { return keyId_; }

        bool operator==(const StoredCredentials&) const = default;

    private:
        std::optional<std::string> serverUrl_;
        std::optional<std::string> accessToken_;
        std::optional<std::string> refreshToken_;
        std::int64_t accessTokenExpiresAt_ = 0;
        std::optional<std::string> keyId_;
    };

protected:
    AbstractFileDeviceStore() = default;
};

// JSON binding by field name: an absent text is written as null; a missing or null member reads
// as absent (the expiry as 0). A member of the wrong kind is a JsonBindingException.
void to_json(nlohmann::json& json, const AbstractFileDeviceStore::DefaultsRecord& record);
void from_json(const nlohmann::json& json, AbstractFileDeviceStore::DefaultsRecord& record);
void to_json(nlohmann::json& json, const AbstractFileDeviceStore::StoredCredentials& record);
void from_json(const nlohmann::json& json, AbstractFileDeviceStore::StoredCredentials& record);

}  // namespace corvane::lib
