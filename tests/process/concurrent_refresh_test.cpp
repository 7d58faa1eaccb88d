// Several `corvane` commands started at once while the access token is due, against a server that
// rotates refresh tokens and takes a retired one that comes back for theft: it revokes the whole
// grant, and every command after that would need a new enrolment in the browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace corvane::testing {
namespace {

using nlohmann::json;

constexpr int kCommands = 5;

class ConcurrentRefresh : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = std::make_unique<TestServer>(TestServerOptions{""}); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override { server_->reset(); }
    void TearDown() override {
        EXPECT_EQ(grantReport().at("proof_failures"), json::array());
        EXPECT_EQ(server_->control("GET", "ssh_sign").at("failures"), json::array());
    }

    static std::string url() { return server_->http_url(); }
    // Enrolment gives a token that is due at once; every refresh answer takes its time, so that
    // each command has read the store before the first answer comes back.
    static void script(const json& refreshes) {
        server_->set_rules(json::array(
            {{{"path_prefix", "/oauth2/"},
              {"handler", "device_grant"},
              {"args",
               {{"polls", {{{"approve", {{"expires_in", 30}}}}}},
                {"refreshes", refreshes},
                {"rotate_refresh_tokens", true},
                {"refresh_delay", 2}}}},
             {{"path_prefix", "/api/v1/"}, {"handler", "ssh_sign"}, {"args", json::object()}}}));
    }
    static json grantReport() { return server_->control("GET", "device_grant"); }
    static std::size_t events(const std::string& kind) {
        std::size_t n = 0;
        const json report = grantReport();
        for (const auto& e : report.at("events")) n += e.at("kind") == kind ? 1u : 0u;
        return n;
    }

    ProcessOptions options() const {
        ProcessOptions o;
        o.env = {{"HOME", home.path().string()},
                 {"SPDLOG_LEVEL", std::nullopt},
                 {"CORVANE_STORE_SECRET", std::nullopt}};
        o.cwd = home.path();
        return o;
    }
    std::vector<std::string> revoke(const std::string& device) const {
        return {corvane_binary(), "devices", "revoke", device};
    }

    TempDir home;
    static inline std::unique_ptr<TestServer> server_;
};

TEST_F(ConcurrentRefresh, CommandsAtRefreshTimeKeepTheEnrolment) {
    struct Case {
        const char* name;
        json refreshes;
        std::size_t refreshesMade;
    };
    const Case cases[] = {
        // The first command refreshes; the others find its token and use it.
        {"refreshed token lasts an hour", json::array({"grant"}), 1},
        // Each refreshed token is due at once again: one after the other, each command trades
        // the refresh token that the one before it saved.
        {"refreshed token due at once", json::array({{{"grant", {{"expires_in", 30}}}}}),
         kCommands},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->reset();
        std::filesystem::remove_all(home.path() / ".corvane");
        script(c.refreshes);
        const ProcessResult enrolled =
            run_corvane({"init", url(), "--poll-interval", "1"}, options());
        ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;

        std::vector<std::unique_ptr<Process>> commands;
        for (int i = 0; i < kCommands; ++i) {
            commands.push_back(
                std::make_unique<Process>(revoke("device-" + std::to_string(i)), options()));
        }
        for (int i = 0; i < kCommands; ++i) {
            const ProcessResult r = commands[static_cast<std::size_t>(i)]->wait();
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, "Device device-" + std::to_string(i) + " revoked.\n");
        }
        const json report = grantReport();
        EXPECT_EQ(report.at("reused_refresh_tokens"), json::array());
        EXPECT_EQ(report.at("revoked_grants"), json::array());
        EXPECT_EQ(events("refresh"), c.refreshesMade);

        // The enrolment still serves the next command.
        const ProcessResult later = run_corvane({"devices", "revoke", "device-later"}, options());
        EXPECT_EQ(later.exit_code, 0) << later.err;
        EXPECT_EQ(events("device_authorization"), 1u) << "no new enrolment was needed";
    }
}

}  // namespace
}  // namespace corvane::testing
