/*
 * Converts the two stored records to and from JSON. Writing puts every field under a fixed key,
 * while reading goes through the small helpers below, which fold a missing member and a null one
 * into the same absent value. nlohmann::json finds the four conversion functions by
 * argument-dependent lookup, so they have to stay in this namespace with these signatures.
 */
#include "lib/abstract_file_device_store.hpp"

#include <nlohmann/json.hpp>

#include "util/errors.hpp"

namespace corvane::lib {
namespace {

nlohmann::json text_value(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// A null result stands for both a missing and a null member, so callers need one test. The pointer
// refers into json and is good only while that value lives unchanged.
const nlohmann::json* member(const nlohmann::json& json, const char* name) {
    if (!json.is_object()) throw JsonBindingException("Expected a JSON object");
    const auto it = json.find(name);
    return it == json.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> text_member(const nlohmann::json& json, const char* name) {
    const nlohmann::json* value = member(json, name);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) {
        throw JsonBindingException(std::string("Member \"") + name + "\" is not a string");
    }
    return value->get<std::string>();
}

std::int64_t integer_member(const nlohmann::json& json, const char* name) {
    const nlohmann::json* value = member(json, name);
    if (value == nullptr) return 0;
    if (value->is_number_integer()) {
        // An unsigned value above INT64_MAX would turn negative in the conversion below:
        // 9223372036854775808 would read as the lowest 64-bit number.
        if (value->is_number_unsigned() &&
            value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            throw JsonBindingException(std::string("Member \"") + name + "\" is out of range");
        }
        return value->get<std::int64_t>();
    }
    // Floating-point values end here too, so 1.0 is refused just like a string.
    throw JsonBindingException(std::string("Member \"") + name + "\" is not an integer");
}

}  // namespace

void to_json(nlohmann::json& json, const AbstractFileDeviceStore::DefaultsRecord& record) {
    json = nlohmann::json::object();
    json["defaultServer"] = text_value(record.defaultServer());
}

void from_json(const nlohmann::json& json, AbstractFileDeviceStore::DefaultsRecord& record) {
    record = AbstractFileDeviceStore::DefaultsRecord(text_member(json, "defaultServer"));
}

void to_json(nlohmann::json& json, const AbstractFileDeviceStore::StoredCredentials& record) {
    json = nlohmann::json::object();
    json["serverUrl"] = text_value(record.serverUrl());
    json["accessToken"] = text_value(record.accessToken());
    json["refreshToken"] = text_value(record.refreshToken());
    json["accessTokenExpiresAt"] = record.accessTokenExpiresAt();
    json["keyId"] = text_value(record.keyId());
}

void from_json(const nlohmann::json& json, AbstractFileDeviceStore::StoredCredentials& record) {
    // The new record is complete before it is assigned, so a member that fails to read leaves the
    // target as it was.
    record = AbstractFileDeviceStore::StoredCredentials(
        text_member(json, "serverUrl"), text_member(json, "accessToken"),
        text_member(json, "refreshToken"), integer_member(json, "accessTokenExpiresAt"),
        text_member(json, "keyId"));
}

}  // namespace corvane::lib
