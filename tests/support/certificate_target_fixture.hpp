#pragma once
// For the end-to-end certificate commands: one scripted server and one real sshd trusting its CA
// per suite, a home folder per test, and `corvane` run in it.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace corvane::testing {

// The error report's first line starts with this; its last line is the hint.
inline const std::string kErrorPrefix = "\x1b[31;1mError: \x1b[0m";
inline const std::string kHintLine =
    "\x1b[2m  (Full details appended to ~/.corvane/errors.log)\x1b[0m\n";

inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

inline std::string userName() {
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr) throw std::runtime_error("no user name");
    return entry->pw_name;
}

class CertificateTargetTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<TestServer>(TestServerOptions{""});
        SshdOptions options;
        options.extra_config = {"TrustedUserCAKeys " + server_->ca_public_key().string(),
                                "AuthorizedKeysFile none", "PubkeyAuthentication yes",
                                "PermitRootLogin prohibit-password"};
        sshd_ = std::make_unique<SshdServer>(options);
    }
    static void TearDownTestSuite() {
        sshd_.reset();
        server_.reset();
    }

    void SetUp() override {
        server_->reset();
        std::filesystem::create_directories(tmp());
        script({{"polls", {{{"approve", {{"expires_in", 7200}}}}}}}, nlohmann::json::object());
    }
    void TearDown() override {
        EXPECT_EQ(server_->control("GET", "device_grant").at("proof_failures"),
                  nlohmann::json::array());
        EXPECT_EQ(report().at("failures"), nlohmann::json::array());
    }

    static std::string url() { return server_->http_url(); }
    static std::string target() {
        return userName() + "@127.0.0.1:" + std::to_string(sshd_->port());
    }
    // Replaces both scripts: the device grant's and the certificate endpoints'.
    static void script(const nlohmann::json& grant, const nlohmann::json& sign) {
        server_->set_rules(nlohmann::json::array(
            {{{"path_prefix", "/oauth2/"}, {"handler", "device_grant"}, {"args", grant}},
             {{"path_prefix", "/api/v1/"}, {"handler", "ssh_sign"}, {"args", sign}}}));
    }
    static nlohmann::json report() { return server_->control("GET", "ssh_sign"); }
    static std::vector<nlohmann::json> events(const std::string& kind) {
        std::vector<nlohmann::json> out;
        const nlohmann::json all = report();  // kept alive for the loop
        for (const auto& e : all.at("events")) {
            if (e.at("kind") == kind) out.push_back(e);
        }
        return out;
    }

    std::filesystem::path tmp() const { return home / "tmp"; }
    std::filesystem::path base() const { return home / ".corvane"; }
    // The store's folder name for the server: its URL without scheme, ":" as "_".
    static std::string serverFolder() {
        return replaceAll(url().substr(url().find("://") + 3), ":", "_");
    }

    // A user key made by ssh-keygen; the path of its ".pub".
    std::filesystem::path userKey(const std::string& type = "ed25519") const {
        const std::filesystem::path key = home / ("id_" + type);
        const ProcessResult r =
            run({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "me@desk", "-f", key.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return std::filesystem::path(key.string() + ".pub");
    }

    virtual ProcessOptions options() const {
        ProcessOptions o;
        o.env = {{"HOME", home.path().string()},
                 {"TMPDIR", tmp().string()},
                 {"TZ", "Europe/Berlin"},
                 {"SPDLOG_LEVEL", std::nullopt},
                 {"CORVANE_STORE_SECRET", std::nullopt}};
        o.cwd = home.path();
        return o;
    }
    ProcessResult corvane(const std::vector<std::string>& args) const {
        return run_corvane(args, options());
    }

    // Enrols with the server (the current script's device grant) and makes it the default.
    void enrol() const {
        const ProcessResult r = corvane({"init", url(), "--poll-interval", "1"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    // `ssh ... <user>@127.0.0.1 echo logged-in` against the sshd, without password or host-key
    // questions; `keyOptions` say where ssh finds the key and certificate.
    static ProcessResult sshLogin(const std::vector<std::string>& keyOptions,
                                  const ProcessOptions& options) {
        std::vector<std::string> args = {"ssh",
                                         "-F",
                                         "/dev/null",
                                         "-o",
                                         "BatchMode=yes",
                                         "-o",
                                         "StrictHostKeyChecking=no",
                                         "-o",
                                         "UserKnownHostsFile=/dev/null",
                                         "-o",
                                         "PasswordAuthentication=no",
                                         "-o",
                                         "ConnectTimeout=10"};
        args.insert(args.end(), keyOptions.begin(), keyOptions.end());
        args.insert(args.end(), {"-p", std::to_string(sshd_->port()), userName() + "@127.0.0.1",
                                 "echo", "logged-in"});
        return run(args, options);
    }

    TempDir home;
    static inline std::unique_ptr<TestServer> server_;
    static inline std::unique_ptr<SshdServer> sshd_;
};

}  // namespace corvane::testing
