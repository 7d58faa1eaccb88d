/*
 * Checks the logic that a device store builds on its storage primitives, and the construction of a
 * client on top of such a store. A map-backed store supplies the primitives, so the inherited
 * server resolution and signer loading run without files. Tests seed its public fields directly,
 * call the inherited method, then compare the result, the exact failure message or the recorded
 * calls. Server URLs are normalised both when resolved by the store and when passed to the client.
 */
#include "lib/device_store.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "lib/corvane_client.hpp"
#include "support/failure_message.hpp"
#include "util/errors.hpp"

namespace corvane::lib {
namespace {

using corvane::testing::message_of;

constexpr const char* kNoServer =
    "No server specified and no default server configured. Run 'corvane init <server>' first.";

class InMemoryStore final : public DeviceStore {
  public:
    void initServer(const std::string& serverUrl) override { servers.push_back(serverUrl); }
    // Credentials without a server URL are filed under the empty string, and a second save for the
    // same server replaces the first.
    void saveCredentials(const DeviceCredentials& c) override {
        credentials.insert_or_assign(c.serverUrl().value_or(""), c);
    }
    std::optional<DeviceCredentials> loadCredentials(const std::string& serverUrl) override {
        const auto it = credentials.find(serverUrl);
        return it == credentials.end() ? std::nullopt : std::optional(it->second);
    }
    void saveDpopPrivateKey(const std::string& serverUrl, const std::string& jwkJson) override {
        keys[serverUrl] = jwkJson;
    }
    // The request is recorded before the lookup, so failed loads show up in keyRequests too.
    std::string loadDpopPrivateKey(const std::string& serverUrl) override {
        keyRequests.push_back(serverUrl);
        const auto it = keys.find(serverUrl);
        if (it == keys.end()) throw IllegalStateException("No DPoP key stored for " + serverUrl);
        return it->second;
    }
    void setDefaultServer(const std::string& serverUrl) override { defaultServer = serverUrl; }
    std::optional<std::string> getDefaultServer() override { return defaultServer; }

    std::vector<std::string> servers;
    std::map<std::string, DeviceCredentials> credentials;
    std::map<std::string, std::string> keys;
    std::vector<std::string> keyRequests;
    std::optional<std::string> defaultServer;
};

TEST(DeviceStore, ResolveServer) {
    struct Case {
        std::optional<std::string> server;
        std::optional<std::string> defaultServer;
        std::string result;
    };
    const Case cases[] = {
        {" \t", "https://def:8443", "https://def:8443"},
        {"\u2003\u3000\x1c", "https://def:8443", "https://def:8443"},  // white space beyond ASCII
        {std::nullopt, "HTTP://def:80/", "http://def:80"},
        {"", "def", "https://def"},
        {"MyHost:8443", "https://other", "https://MyHost:8443"},
        {"MyHost:8443", std::nullopt, "https://MyHost:8443"},
        {"  https://given ", std::nullopt, "https://given"},
    };
    for (const Case& c : cases) {
        // A fresh store per case keeps one row's default from leaking into the next.
        InMemoryStore store;
        store.defaultServer = c.defaultServer;
        EXPECT_EQ(store.resolveServer(c.server), c.result) << c.server.value_or("(absent)");
    }
}

TEST(DeviceStore, ResolveServerFailures) {
    InMemoryStore store;
    // No default is set yet, so absent, empty and blank input must all end in the same message.
    for (const std::optional<std::string>& server :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>(" \n")}) {
        EXPECT_EQ(message_of<IllegalStateException>([&] { store.resolveServer(server); }),
                  kNoServer);
    }
    store.defaultServer = "https://def/api";
    EXPECT_EQ(message_of<InvalidArgumentException>([&] { store.resolveServer(std::nullopt); }),
              "Server URL must not include a path");
    // The default still has its invalid path here. Getting the scheme error instead shows that a
    // given server is used without examining the default.
    EXPECT_EQ(message_of<InvalidArgumentException>([&] { store.resolveServer("ftp://x"); }),
              "Server URL scheme must be http or https");
    // A control character is no white space, so it is taken as the server and normalised.
    EXPECT_EQ(message_of<InvalidArgumentException>([&] { store.resolveServer("\x01"); }),
              "Invalid server URL: \x01");
    store.defaultServer = "";  // a present but blank default is not replaced by the message above
    EXPECT_EQ(message_of<InvalidArgumentException>([&] { store.resolveServer(std::nullopt); }),
              "Server URL cannot be blank");
}

TEST(DeviceStore, LoadDpopSignerRebuildsTheStoredKey) {
    InMemoryStore store;
    const DpopSigner enrolled = DpopSigner::generate();
    store.saveDpopPrivateKey("https://server:8443", enrolled.toPrivateKeyJwkJson());

    // The signer is rebuilt from the stored JWK text, so the key id and the exported private key
    // must both match, and one load may ask the store for the key only once.
    const DpopSigner loaded = store.loadDpopSigner("https://server:8443");
    EXPECT_EQ(loaded.getKeyId(), enrolled.getKeyId());
    EXPECT_EQ(loaded.toPrivateKeyJwkJson(), enrolled.toPrivateKeyJwkJson());
    EXPECT_EQ(store.keyRequests, std::vector<std::string>{"https://server:8443"});
}

TEST(DeviceStore, LoadDpopSignerPassesFailuresOnUnchanged) {
    InMemoryStore store;
    // A plain try block is used because the chain has to be read from the exception while it is
    // being handled. A chain of one means the store's own exception arrives without a wrapper
    // around it.
    try {
        store.loadDpopSigner("https://server");
        FAIL() << "no failure";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "No DPoP key stored for https://server");
        EXPECT_EQ(failure_chain(std::current_exception()).size(), 1u);
    }

    // In a JWK, "d" holds the private value, so erasing it leaves a well-formed public key. That
    // is refused as an invalid argument, whereas text that cannot be parsed gives an illegal
    // state.
    auto jwk = nlohmann::json::parse(DpopSigner::generate().toPrivateKeyJwkJson());
    jwk.erase("d");
    store.keys["https://public"] = jwk.dump();
    EXPECT_EQ(message_of<InvalidArgumentException>([&] { store.loadDpopSigner("https://public"); }),
              "JWK does not contain a private key");
    store.keys["https://garbage"] = "not a key";
    EXPECT_EQ(message_of<IllegalStateException>([&] { store.loadDpopSigner("https://garbage"); }),
              "Failed to parse DPoP key JWK");
}

TEST(CorvaneClient, KeepsStoreAndSettingsAndNormalisesTheUrl) {
    InMemoryStore store;
    const CorvaneClient client(store, "  Server.example:8443/ \n", true);
    // Comparing addresses proves that the client refers to the caller's store and not to a copy,
    // so the store has to outlive the client.
    EXPECT_EQ(&client.store(), &store);
    EXPECT_EQ(client.serverUrl(), "https://Server.example:8443");
    EXPECT_TRUE(client.insecure());
    EXPECT_FALSE(CorvaneClient(store, "http://s", false).insecure());
}

TEST(CorvaneClient, RefusesAnAbsentOrInvalidUrl) {
    InMemoryStore store;
    // An absent URL and an empty one fail with different exception types, so callers can tell them
    // apart.
    EXPECT_EQ(message_of<NullArgumentException>([&] { CorvaneClient(store, std::nullopt, false); }),
              "serverUrl cannot be null");
    EXPECT_EQ(message_of<InvalidArgumentException>([&] { CorvaneClient(store, "", false); }),
              "Server URL cannot be blank");
    EXPECT_EQ(
        message_of<InvalidArgumentException>([&] { CorvaneClient(store, "https://s/api", false); }),
        "Server URL must not include a path");
    // Refused construction must leave the store alone: no server was initialised and no key was
    // requested.
    EXPECT_TRUE(store.servers.empty() && store.keyRequests.empty());
}

}  // namespace
}  // namespace corvane::lib
