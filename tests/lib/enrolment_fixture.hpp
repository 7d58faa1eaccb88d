#pragma once
// Shared by the enrolment and token-upkeep tests: a store in memory that logs its writes,
// a fake wall clock with a sleeper that advances it, and the test server's device grant.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/device_store.hpp"
#include "lib/waiting.hpp"
#include "support/failure_message.hpp"
#include "support/test_server.hpp"
#include "util/errors.hpp"

namespace corvane::lib::testing {

class MemoryStore final : public DeviceStore {
    class LoggedLock final : public ServerLock {
    public:
        explicit LoggedLock(std::vector<std::string>& log) : log_(log) {}
        ~LoggedLock() override { log_.push_back("unlock"); }

    private:
        std::vector<std::string>& log_;
    };

public:
    void initServer(const std::string& serverUrl) override { log.push_back("init " + serverUrl); }
    void saveCredentials(const DeviceCredentials& c) override {
        log.push_back("credentials");
        credentials.insert_or_assign(c.serverUrl().value_or(""), c);
    }
    std::optional<DeviceCredentials> loadCredentials(const std::string& serverUrl) override {
        const auto it = credentials.find(serverUrl);
        return it == credentials.end() ? std::nullopt : std::optional(it->second);
    }
    void saveDpopPrivateKey(const std::string& serverUrl, const std::string& jwkJson) override {
        log.push_back("key");
        keys[serverUrl] = jwkJson;
    }
    std::string loadDpopPrivateKey(const std::string& serverUrl) override {
        const auto it = keys.find(serverUrl);
        if (it == keys.end()) throw IllegalStateException("No DPoP key stored for " + serverUrl);
        return it->second;
    }
    void setDefaultServer(const std::string& serverUrl) override {
        log.push_back("default");
        defaultServer = serverUrl;
    }
    std::optional<std::string> getDefaultServer() override { return defaultServer; }
    void saveDpopKeyAndCredentials(const std::string& serverUrl, const std::string& jwkJson,
                                   const DeviceCredentials& c) override {
        ++pairSaves;
        DeviceStore::saveDpopKeyAndCredentials(serverUrl, jwkJson, c);
    }
    // Logs "lock <url>", and "unlock" when the guard goes.
    std::unique_ptr<ServerLock> lockServer(const std::string& serverUrl) override {
        log.push_back("lock " + serverUrl);
        if (whileWaitingForTheLock) whileWaitingForTheLock();
        return std::make_unique<LoggedLock>(log);
    }

    // Writes only, in order: "key", "credentials", "default" (not "init <url>" nor the lock).
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const auto& entry : log) {
            if (entry.rfind("init ", 0) != 0 && entry.rfind("lock ", 0) != 0 && entry != "unlock") {
                out.push_back(entry);
            }
        }
        return out;
    }

    std::vector<std::string> log;
    // What another process does before the lock is free.
    std::function<void()> whileWaitingForTheLock;
    std::map<std::string, DeviceCredentials> credentials;
    std::map<std::string, std::string> keys;
    std::optional<std::string> defaultServer;
    int pairSaves = 0;  // key and credentials saved as one
};

class FakeClock final : public Clock {
public:
    explicit FakeClock(std::int64_t startMillis) : now(startMillis) {}
    std::int64_t nowMillis() const override { return now; }
    std::int64_t now;
};

// Each sleep moves the clock on by its duration and notes how many token polls the server
// had seen when it began.
class FakeSleeper final : public Sleeper {
public:
    FakeSleeper(FakeClock& clock, std::function<std::size_t()> pollsSoFar)
        : clock_(clock), pollsSoFar_(std::move(pollsSoFar)) {}
    void sleep(std::chrono::milliseconds duration) override {
        sleeps.push_back(duration.count() / 1000);
        pollsBefore.push_back(pollsSoFar_());
        clock_.now += duration.count();
    }
    std::vector<std::int64_t> sleeps;  // seconds
    std::vector<std::size_t> pollsBefore;

private:
    FakeClock& clock_;
    std::function<std::size_t()> pollsSoFar_;
};

inline std::int64_t realNowMillis() { return SystemClock::instance().nowMillis(); }

// One server for the whole suite, reset before each test.
class DeviceGrantTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<corvane::testing::TestServer>(
            corvane::testing::TestServerOptions{""});
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override { server_->reset(); }
    void TearDown() override {
        if (expectCleanProofs_) {
            EXPECT_EQ(report().at("proof_failures"), nlohmann::json::array());
        }
    }

    static corvane::testing::TestServer& server() { return *server_; }
    static std::string url() { return server_->http_url(); }

    // The device grant's script (see tests/server/device_grant.py).
    static void script(const nlohmann::json& args) {
        server_->set_rules(nlohmann::json::array(
            {{{"path_prefix", "/oauth2/"}, {"handler", "device_grant"}, {"args", args}}}));
    }
    static nlohmann::json report() { return server_->control("GET", "device_grant"); }
    static std::size_t count(const std::string& kind) {
        std::size_t n = 0;
        const nlohmann::json events = report().at("events");
        for (const auto& e : events) n += e.at("kind") == kind ? 1u : 0u;
        return n;
    }

    bool expectCleanProofs_ = true;

private:
    static inline std::unique_ptr<corvane::testing::TestServer> server_;
};

using corvane::testing::message_of;

}  // namespace corvane::lib::testing
