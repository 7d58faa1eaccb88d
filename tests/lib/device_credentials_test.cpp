/*
 * Pins down how device credentials compare, hash, print and convert to JSON. The first two tests
 * work on the in-memory value and share one constant as their reference, while the last covers the
 * records that a file-based store binds to JSON. Absent and empty optionals count as different
 * values in comparison, and an absent one prints as null in text and is written as null in JSON.
 */
#include "lib/device_credentials.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_set>

#include "lib/abstract_file_device_store.hpp"
#include "util/errors.hpp"

namespace corvane::lib {
namespace {

// Both tokens contain SECRET and the expiry is 1700000000 because the text test searches its
// output for exactly those strings. Changing them here without changing the searches would let a
// leaked value pass.
const DeviceCredentials kBase("https://server:8443", "SECRET-ACCESS", "SECRET-REFRESH", 1700000000,
                              "5b0d1c9e-0000-4000-8000-000000000001");

TEST(DeviceCredentials, EqualityCoversEveryFieldAndTellsAbsentFromEmpty) {
    const DeviceCredentials same("https://server:8443", "SECRET-ACCESS", "SECRET-REFRESH",
                                 1700000000, "5b0d1c9e-0000-4000-8000-000000000001");
    EXPECT_EQ(kBase, same);
    EXPECT_EQ(std::hash<DeviceCredentials>{}(kBase), std::hash<DeviceCredentials>{}(same));

    // Each row differs from kBase in one field, so a field left out of the comparison fails its
    // own row, and the label names it.
    const std::pair<const char*, DeviceCredentials> different[] = {
        {"server",
         {"https://server", "SECRET-ACCESS", "SECRET-REFRESH", 1700000000, kBase.keyId()}},
        {"access", {kBase.serverUrl(), "other", "SECRET-REFRESH", 1700000000, kBase.keyId()}},
        {"refresh", {kBase.serverUrl(), "SECRET-ACCESS", "other", 1700000000, kBase.keyId()}},
        {"expiry",
         {kBase.serverUrl(), "SECRET-ACCESS", "SECRET-REFRESH", 1700000001, kBase.keyId()}},
        {"key id", {kBase.serverUrl(), "SECRET-ACCESS", "SECRET-REFRESH", 1700000000, "other"}},
        {"absent refresh",
         {kBase.serverUrl(), "SECRET-ACCESS", std::nullopt, 1700000000, kBase.keyId()}},
    };
    for (const auto& [name, other] : different) EXPECT_NE(kBase, other) << name;

    const DeviceCredentials absent(std::nullopt, "a", std::nullopt, 0, std::nullopt);
    const DeviceCredentials empty("", "a", "", 0, "");
    EXPECT_NE(absent, empty);
    EXPECT_EQ(absent, DeviceCredentials(std::nullopt, "a", std::nullopt, 0, std::nullopt));
    EXPECT_EQ(absent.hash(),
              DeviceCredentials(std::nullopt, "a", std::nullopt, 0, std::nullopt).hash());

    // Four values go in, but same equals kBase and is dropped as a duplicate. With absent and
    // empty kept apart, three remain.
    std::unordered_set<DeviceCredentials> set{kBase, same, absent, empty};
    EXPECT_EQ(set.size(), 3u);
}

TEST(DeviceCredentials, TextFormShowsServerAndKeyIdButNoToken) {
    EXPECT_EQ(kBase.toString(),
              "DeviceCredentials{serverUrl='https://server:8443', "
              "keyId='5b0d1c9e-0000-4000-8000-000000000001'}");
    const DeviceCredentials absent(std::nullopt, "SECRET-ACCESS", std::nullopt, 5, std::nullopt);
    EXPECT_EQ(absent.toString(), "DeviceCredentials{serverUrl='null', keyId='null'}");

    std::ostringstream out;
    out << kBase << absent;
    // The streamed text is checked along with toString, so operator<< cannot expose a token by
    // formatting on its own.
    for (const std::string& text : {kBase.toString(), out.str()}) {
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
        EXPECT_EQ(text.find("1700000000"), std::string::npos) << text;
    }
}

TEST(StoredRecords, BindToJsonByFieldName) {
    using Stored = AbstractFileDeviceStore::StoredCredentials;
    using Defaults = AbstractFileDeviceStore::DefaultsRecord;

    const Stored empty;
    EXPECT_FALSE(empty.serverUrl() || empty.accessToken() || empty.refreshToken() || empty.keyId());
    EXPECT_EQ(empty.accessTokenExpiresAt(), 0);
    EXPECT_FALSE(Defaults().defaultServer());

    // The absent refresh token must appear as an explicit null rather than a missing key, and the
    // negative expiry must keep its sign in both directions.
    const Stored stored("https://s", "a", std::nullopt, -7, "k");
    const nlohmann::json json = stored;
    EXPECT_EQ(json, nlohmann::json::parse(R"({"serverUrl":"https://s","accessToken":"a",
        "refreshToken":null,"accessTokenExpiresAt":-7,"keyId":"k"})"));
    const auto back = json.get<Stored>();
    EXPECT_EQ(back.serverUrl(), "https://s");
    EXPECT_FALSE(back.refreshToken());
    EXPECT_EQ(back.accessTokenExpiresAt(), -7);
    EXPECT_EQ(back.keyId(), "k");

    EXPECT_EQ(nlohmann::json(Defaults("https://d")).dump(), R"({"defaultServer":"https://d"})");
    // A missing key reads as absent and is no error, unlike the wrongly typed values below.
    EXPECT_EQ(nlohmann::json::parse("{}").get<Defaults>().defaultServer(), std::nullopt);

    // A string for a number, a number for a string and an array for an object must all surface as
    // the binding exception.
    EXPECT_THROW(nlohmann::json::parse(R"({"accessTokenExpiresAt":"soon"})").get<Stored>(),
                 JsonBindingException);
    EXPECT_THROW(nlohmann::json::parse(R"({"keyId":3})").get<Stored>(), JsonBindingException);
    EXPECT_THROW(nlohmann::json::parse("[]").get<Defaults>(), JsonBindingException);
}

}  // namespace
}  // namespace corvane::lib
