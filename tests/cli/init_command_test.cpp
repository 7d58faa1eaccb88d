// The init command run in-process, the way automatic re-enrolment runs it.
#include "cli/init_command.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace corvane::cli {
namespace {

using nlohmann::json;

TEST(InitCommand, OutputToStderrPutsTheWholeDialogueOnStderr) {
    corvane::testing::TestServer server(corvane::testing::TestServerOptions{""});
    server.set_rules(json::parse(R"([{"path_prefix": "/oauth2/", "handler": "device_grant",
                                      "args": {"polls": [{"approve": {"expires_in": 7199}}]}}])"));
    corvane::testing::TempDir home;
    corvane::testing::ScopedEnv env("HOME", home.path().c_str());

    // Made directly, without the option defaults, as re-enrolment does.
    InitCommand command;
    command.serverUrl = server.http_url();
    command.clientId = "corvane-cli";
    command.scope = "signing";
    command.pollIntervalSeconds = 1;
    command.outputToStderr = true;

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = command.call();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "");
    const std::string url = server.http_url();
    const std::string banner(42, '=');
    EXPECT_EQ(err, "Contacting " + url + " to start device authorization...\n\n" + banner +
                       "\n  Visit: " + url + "/device?user_code=WDJB-MJHT\n" + banner +
                       "\n\nWaiting for authorization (expires in 600s) ...\n\nAuthorized!\n"
                       "Default server auto-configured: " + url + "\nCredentials saved for " + url +
                       "\nAccess token valid for 1 hours.\n"
                       "Refresh token saved (automatic renewal enabled).\n");
    EXPECT_EQ(server.control("GET", "device_grant").at("proof_failures"), json::array());
}

}  // namespace
}  // namespace corvane::cli
