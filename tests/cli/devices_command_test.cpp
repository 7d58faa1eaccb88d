// `corvane devices`, `devices list` and `devices revoke` as a user runs them: the built binary
// with HOME in a test folder, its store written through FilesystemDeviceStore (or by
// `corvane init`), and the test server's ssh_sign handler answering the revocations.

#include "cli/devices_command.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>

#include "cli/filesystem_device_store.hpp"
#include "lib/device_credentials.hpp"
#include "lib/dpop_signer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using lib::DeviceCredentials;
using nlohmann::json;
using testing::ProcessResult;

// Bold red for the word and a reset after it. The tests expect these escapes in the captured error
// text as well.
const std::string kErrorPrefix = "\x1b[31;1mError: \x1b[0m";
// Follows messages that start with the error prefix. Plain outcomes such as "Device not found" or
// a failed HTTP status come without it.
const std::string kHintLine = "\x1b[2m  (Full details appended to ~/.corvane/errors.log)\x1b[0m\n";
const std::string kNoServers = "No servers registered \u2014 run 'corvane init <server-url>' first\n";

// Seconds since the epoch, the unit that expiresAt is compared in.
std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

TEST(TokenStatus, ByTimeLeftAndStoredTokens) {
    // The current time is passed in as an argument, so the cases can sit exactly on the second of
    // expiry without depending on the clock.
    constexpr std::int64_t t = 1'750'000'000;
    struct Case {
        std::optional<std::string> access;
        std::optional<std::string> refresh;
        std::int64_t expiresAt;
        std::string status;
    };
    // A missing access token decides first, whatever the expiry. A token that ends exactly at t
    // has expired, and an empty refresh token still counts as available. Hours do not roll over
    // into days: 90061 s is 25 * 3600 + 61, so 25h 1m. The two limits guard the arithmetic: the
    // lowest value minus t would overflow, so expiry must be settled without that subtraction, and
    // the highest leaves 1407 s after the full hours, which is 23m.
    const std::vector<Case> cases = {
        {std::nullopt, "r", t + 7200, "no token"},
        {std::nullopt, std::nullopt, t - 5, "no token"},
        {"", std::nullopt, t + 7200, "valid, expires in 2h 0m"},  // empty is still a token
        {"a", "r", t + 1, "valid, expires in 0h 0m"},
        {"a", "r", t + 59, "valid, expires in 0h 0m"},
        {"a", "r", t + 60, "valid, expires in 0h 1m"},
        {"a", "r", t + 3599, "valid, expires in 0h 59m"},
        {"a", "r", t + 90061, "valid, expires in 25h 1m"},
        {"a", "r", t, "expired (refresh available)"},
        {"a", "", t - 100, "expired (refresh available)"},
        {"a", std::nullopt, t, "expired"},
        {"a", std::nullopt, std::numeric_limits<std::int64_t>::min(), "expired"},
        {"a", std::nullopt, std::numeric_limits<std::int64_t>::max(),
         "valid, expires in 2562047787529104h 23m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status + " at " + std::to_string(c.expiresAt));
        const DeviceCredentials credentials("https://s", c.access, c.refresh, c.expiresAt, "kid");
        EXPECT_EQ(DevicesCommand::ListCommand::tokenStatus(credentials, t), c.status);
    }
}

// Runs the real binary against one server shared by the suite, with a new home folder for each
// test. Tests prepare the store with enrol, the answers with script, and start the program with
// corvane, which also records what TearDown searches for leaked tokens.
class Devices : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<testing::TestServer>(testing::TestServerOptions{"localhost"});
    }
    static void TearDownTestSuite() { server_.reset(); }
    // The server outlives the single test, so it is reset here to keep rules and requests of one
    // test out of the next.
    void SetUp() override { server_->reset(); }
    // Runs after each test, so every scenario also checks that the server recorded no failed
    // proofs and no failures in the signing handler, even when the test itself looks only at
    // console text.
    void TearDown() override {
        const json grant = server_->control("GET", "device_grant");
        EXPECT_EQ(grant.at("proof_failures"), json::array());
        const json sign = server_->control("GET", "ssh_sign");
        EXPECT_EQ(sign.at("failures"), json::array());
        // No token, handed out or written here, in any output or any file in clear.
        std::vector<std::string> tokens = writtenTokens;
        // Tokens the server handed out during the test, for example by an init or a refresh, join
        // those that enrol wrote.
        for (const auto& token : grant.at("issued_tokens")) tokens.push_back(token);
        // The console text of all runs is searched as one place, next to each file below the home
        // folder.
        std::vector<std::pair<std::string, std::string>> places{{"outputs", outputs}};
        for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
            // The walk includes subfolders, so server folders and the error log are covered along
            // with the files directly in the store.
            if (entry.is_regular_file()) {
                places.emplace_back(entry.path().string(), testing::read_file(entry.path()));
            }
        }
        for (const auto& token : tokens) {
            for (const auto& [where, content] : places) {
                EXPECT_EQ(content.find(token), std::string::npos) << "token in clear in " << where;
            }
        }
    }

    static testing::TestServer& server() { return *server_; }

    fs::path base() const { return home / ".corvane"; }
    FilesystemDeviceStore store() const { return FilesystemDeviceStore(base()); }

    // A server enrolled with a device key and these credentials, written as corvane writes them.
    void enrol(const std::string& url, std::optional<std::string> access,
               std::optional<std::string> refresh, std::int64_t expiresAt,
               std::optional<std::string> keyId = std::string("kid-1")) {
        // Goes through the store's own class, so the files have the form the program reads. A
        // token written by hand into the JSON would not be encrypted and would trip the search in
        // TearDown.
        FilesystemDeviceStore s = store();
        s.initServer(url);
        s.saveDpopPrivateKey(url, lib::DpopSigner::generate().toPrivateKeyJwkJson());
        // Only keyId is moved from; access and refresh are read again in the loop below.
        s.saveCredentials(DeviceCredentials(url, access, refresh, expiresAt, std::move(keyId)));
        for (const auto* token : {&access, &refresh}) {
            // Very short tokens are left out of the leak search, since one or two letters would
            // turn up in ordinary text by chance, and an empty string is found in any content.
            if (*token && token->value().size() > 3) writtenTokens.push_back(**token);
        }
    }

    // The ssh_sign script (tests/server/ssh_sign.py) next to the device grant.
    void script(const json& args, const json& grant = {{"polls", {"approve"}}}) {
        // Token requests and API calls are told apart by path prefix, so a test can vary the
        // revocation answers and keep the default grant, which approves at the first poll.
        server_->set_rules(json::array(
            {{{"path_prefix", "/oauth2/"}, {"handler", "device_grant"}, {"args", grant}},
             {{"path_prefix", "/api/v1/"}, {"handler", "ssh_sign"}, {"args", args}}}));
    }

    // HOME decides where the program looks for its store, so this keeps it inside the test folder,
    // the same one that base() names.
    ProcessResult corvane(std::vector<std::string> args) {
        testing::ProcessOptions o;
        o.env = {{"HOME", home.path().string()},
                 {"SPDLOG_LEVEL", std::nullopt},
                 {"CORVANE_STORE_SECRET", std::nullopt}};
        ProcessResult r = testing::run_corvane(args, o);
        // Both streams are kept for the token search in TearDown. A run started in another way
        // would not be covered by it.
        outputs += r.out + r.err;
        return r;
    }

    // The targets are kept as sent, percent-encoding included, so tests can compare the exact
    // path. An empty result means that no DELETE reached the server.
    std::vector<std::string> deleteTargets() {
        std::vector<std::string> targets;
        for (const auto& r : server_->requests()) {
            if (r.method == "DELETE") targets.push_back(r.target);
        }
        return targets;
    }

    // GoogleTest builds a new fixture object for each test, so the folder, the collected output
    // and the token list start out empty every time.
    testing::TempDir home;
    std::string outputs;
    std::vector<std::string> writtenTokens;
    static inline std::unique_ptr<testing::TestServer> server_;
};

TEST_F(Devices, AloneOnlyPrintsTheUsageHint) {
    const ProcessResult r = corvane({"devices"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Use: corvane devices list | revoke <id>\n");
    EXPECT_EQ(r.exit_code, 1);
    // The hint must come before any use of the store, as even the folder is not created.
    EXPECT_FALSE(fs::exists(base()));
}

TEST_F(Devices, ListWithNothingEnrolled) {
    // A blank or empty --server counts as not given and leads to the same message as the plain
    // listing.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"devices", "list"}, {"devices", "list", "--server", "  "},
          {"devices", "list", "-s", ""}}) {
        const ProcessResult r = corvane(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kNoServers);
        EXPECT_EQ(r.exit_code, 1);
    }
    // Reading creates nothing, not even the folder.
    EXPECT_TRUE(fs::is_empty(home.path()));

    // A named server is shown even when it was never enrolled. It gets the https scheme if none
    // was typed, and the exit code is 0 because the question was answered.
    const ProcessResult named = corvane({"devices", "list", "--server", "never.example:8443", "-I"});
    EXPECT_EQ(named.out,
              "Server:      https://never.example:8443\n"
              "Status:      not initialized\n");
    EXPECT_EQ(named.err, "");
    EXPECT_EQ(named.exit_code, 0);
    EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST_F(Devices, ListBlocksOneServer) {
    // The display drops seconds, so the 30 extra ones give the test time: 90091 s falls below 25h
    // 1m only after 31 seconds.
    const std::int64_t later = now() + 90061 + 30;  // 25 h 1 m while this test runs
    struct Case {
        const char* name;
        std::optional<std::string> access;
        std::optional<std::string> refresh;
        std::int64_t expiresAt;
        std::optional<std::string> keyId;
        std::string keyLine;
        std::string tokenLine;
    };
    // An absent key id is shown as a dash, an empty one as nothing after the label, so the two
    // stay distinguishable. The last case has a refresh token and a past expiry, yet the missing
    // access token decides the text.
    const std::vector<Case> cases = {
        {"valid", "access-token-1", "refresh-token-1", later, "kid-1", "Key ID:      kid-1",
         "Token:       valid, expires in 25h 1m"},
        {"absent key id", "access-token-2", std::nullopt, now() - 10, std::nullopt,
         "Key ID:      \u2014", "Token:       expired"},
        {"empty key id", "access-token-3", "", now() - 10, "", "Key ID:      ",
         "Token:       expired (refresh available)"},
        {"no access token", std::nullopt, "refresh-token-4", now() - 10, "k",
         "Key ID:      k", "Token:       no token"},
    };
    int port = 9000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own port, 9001 and up, and so its own URL, which keeps the
        // credentials of one case from being read for another.
        const std::string url = "https://host.example:" + std::to_string(++port);
        enrol(url, c.access, c.refresh, c.expiresAt, c.keyId);
        const ProcessResult r = corvane({"devices", "list", "--server", url});
        EXPECT_EQ(r.out, "Server:      " + url + "\n" + c.keyLine + "\n" + c.tokenLine +
                             "\nManage:      " + url + "/devices\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST_F(Devices, ListAllWithDefaultMarkAndSeparators) {
    const std::string a = "https://a.example";
    const std::string b = "http://b.example:8080";
    enrol(a, "access-token-a", "refresh-token-a", now() + 7200 + 30);
    enrol(b, "access-token-b", std::nullopt, now() - 1, "kid-b");
    store().setDefaultServer(b);
    // A credentials file whose URL leads to a folder with none: listed, not initialized.
    const std::string c = "https://c.example";
    fs::create_directories(base() / "stray");
    // Starts from a valid file and changes only the URL, so the entry is listed for its form but
    // leads to c's own folder, which does not exist.
    json stray = json::parse(testing::read_file(base() / "a.example" / "config.json"));
    stray["serverUrl"] = c;
    testing::write_file(base() / "stray" / "config.json", stray.dump(2));

    const auto block = [&](const std::string& url) -> std::string {
        const std::string mark = url == b ? " [default]" : "";
        if (url == a) {
            return "Server:      " + a + "\nKey ID:      kid-1\nToken:       valid, expires in 2h 0m\n"
                   "Manage:      " + a + "/devices\n";
        }
        if (url == b) {
            return "Server:      " + b + mark + "\nKey ID:      kid-b\nToken:       expired\n"
                   "Manage:      " + b + "/devices\n";
        }
        return "Server:      " + url + "\nStatus:      not initialized\n";
    };
    std::string expected;
    // The order is taken from the store, so the test does not depend on how folders are
    // enumerated. The blank line stands between blocks, with none before the first or after the
    // last.
    for (const std::string& url : store().listServers()) {
        if (!expected.empty()) expected += "\n";
        expected += block(url);
    }
    // The expected text is built from this same list, so a server missing from it would be missing
    // on both sides. The count catches that.
    ASSERT_EQ(store().listServers().size(), 3u);

    const ProcessResult r = corvane({"devices", "list"});
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
}

TEST_F(Devices, DefaultMarkComparesTextsExactly) {
    // The default may name a server that was never enrolled, which lets the mark be tested without
    // any credentials.
    store().setDefaultServer("https://never.example");
    struct Case {
        const char* option;
        std::string serverLine;
    };
    // The option is normalized first, and only then compared as text. Adding the scheme or
    // dropping the final slash gives the stored default, so the mark appears. An explicit port 443
    // or capital letters in the host are kept, so those lines carry no mark although they would
    // reach the same host.
    const std::vector<Case> cases = {
        {"never.example", "Server:      https://never.example [default]"},
        {"https://never.example/", "Server:      https://never.example [default]"},
        {"never.example:443", "Server:      https://never.example:443"},
        {"https://NEVER.example", "Server:      https://NEVER.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const ProcessResult r = corvane({"devices", "list", "--server", c.option});
        EXPECT_EQ(r.out, c.serverLine + "\nStatus:      not initialized\n");
        EXPECT_EQ(r.exit_code, 0);
    }

    // A default that names no enrolled server marks nothing.
    enrol("https://a.example", "access-token-a", std::nullopt, now() + 3600 + 30);
    const ProcessResult r = corvane({"devices", "list"});
    EXPECT_EQ(r.out, "Server:      https://a.example\nKey ID:      kid-1\n"
                     "Token:       valid, expires in 1h 0m\nManage:      https://a.example/devices\n");
}

TEST_F(Devices, ListFailures) {
    // An unreadable defaults file stops the listing before any output, --server or not.
    fs::create_directories(base());
    // JSON that breaks off before its value, so reading the default server fails before the first
    // block is printed.
    testing::write_file(base() / "defaults.json", "{\"defaultServer\": ");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"devices", "list"}, {"devices", "list", "-s", "x.example"}}) {
        const ProcessResult r = corvane(args);
        EXPECT_EQ(r.out, "");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check.
        EXPECT_EQ(r.err.rfind(kErrorPrefix, 0), 0u) << r.err;
        EXPECT_TRUE(r.err.ends_with(kHintLine)) << r.err;
        EXPECT_EQ(r.exit_code, 1);
    }
    // Removed so that the failures below come from their own cause and not from the defaults file.
    fs::remove(base() / "defaults.json");

    // A scheme other than http or https is reported as an error, unlike an unknown host, which
    // would be listed as not initialized.
    const ProcessResult bad = corvane({"devices", "list", "--server", "ftp://x.example"});
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err.rfind(kErrorPrefix, 0), 0u) << bad.err;
    EXPECT_EQ(bad.exit_code, 1);

    // A token that cannot be decrypted stops the listing at its server: what came before stays,
    // the separator included.
    enrol("https://a.example", "access-token-a", std::nullopt, now() + 3600 + 30);
    enrol("https://b.example", "access-token-b", std::nullopt, now() + 3600 + 30);
    // The listing order is read from the store, since the failing server has to come second for
    // the first block to be printed before the stop.
    const auto servers = store().listServers();
    ASSERT_EQ(servers.size(), 2u);
    const std::string broken = servers[1];
    // Each server has its own keystore file, so spoiling this one leaves the first server's token
    // readable.
    testing::write_file(store().serverDir(broken) / "corvane-hsm.p12", "not a keystore");
    const ProcessResult r = corvane({"devices", "list"});
    // The output ends with an empty line because the separator is written before the second
    // server's token is decrypted.
    EXPECT_EQ(r.out, "Server:      " + servers[0] + "\nKey ID:      kid-1\n"
                     "Token:       valid, expires in 1h 0m\nManage:      " + servers[0] +
                     "/devices\n\n");
    EXPECT_EQ(r.err.rfind(kErrorPrefix + "Stored token for " + broken + " cannot be decrypted.", 0),
              0u)
        << r.err;
    EXPECT_EQ(r.exit_code, 1);
}

TEST_F(Devices, RevokeReportsTheStatus) {
    const std::string url = server().http_url();
    enrol(url, "access-token-revoke", "refresh-token-revoke", now() + 3600);
    // With a default set, revoke can be run without --server in the cases below.
    store().setDefaultServer(url);
    struct Case {
        json answer;
        std::string out;
        std::string err;
        int exit;
    };
    // Only 204 counts as a revocation: 200 and 202 are failures although they are success codes in
    // HTTP. The body of an answer is not shown, as the HTML of the 500 case proves. A 401 is
    // reported like the others and leads to no second attempt.
    const std::vector<Case> cases = {
        {204, "Device dev-1 revoked.\n", "", 0},
        {404, "", "Device not found: dev-1\n", 1},
        {200, "", "Revocation failed (HTTP 200)\n", 1},
        {{{"status", 202}, {"body", ""}}, "", "Revocation failed (HTTP 202)\n", 1},
        {401, "", "Revocation failed (HTTP 401)\n", 1},
        {403, "", "Revocation failed (HTTP 403)\n", 1},
        {{{"status", 500}, {"body", "<html>oops</html>"}}, "", "Revocation failed (HTTP 500)\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        // The enrolment serves all cases, so the request log is emptied each time. The comparison
        // with exactly one target then also proves that nothing was retried.
        server().clear_requests();
        script({{"access_tokens", {"access-token-revoke"}}, {"revoke", {c.answer}}});
        const ProcessResult r = corvane({"devices", "revoke", "dev-1"});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_code, c.exit);
        EXPECT_EQ(deleteTargets(), std::vector<std::string>{"/api/v1/devices/dev-1"});
    }
    // An HTTP status is an answer and not an internal error, so nothing is logged, which matches
    // the missing hint line.
    EXPECT_FALSE(fs::exists(base() / "errors.log"));
}

TEST_F(Devices, StoreTextAndIdentifiersReachTheConsoleEscaped) {
    const std::string url = server().http_url();
    // The newline matters as much as the escape: printed raw, it would let a key id add a line
    // that looks like the program's own output.
    enrol(url, "access-token-shown", std::nullopt, now() + 3600, "kid\x1b[2J\nFAKE LINE");
    // A credentials file whose server text holds a C1 control sequence and a bell.
    fs::create_directories(base() / "stray");
    json stray = json::parse(testing::read_file(store().serverDir(url) / "config.json"));
    stray["serverUrl"] = "https://evil.example\u009b2J\u0007";
    testing::write_file(base() / "stray" / "config.json", stray.dump(2));

    const ProcessResult listed = corvane({"devices", "list"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("Key ID:      kid\\x1b[2J\\x0aFAKE LINE\n"), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("Server:      https://evil.example\\u009b2J\\x07\n"),
              std::string::npos)
        << listed.out;
    // The listing uses no colours of its own, so no ESC at all may appear in it.
    EXPECT_EQ(listed.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(listed.out.find('\x07'), std::string::npos);

    // A terminal title sequence, ended by the bell. The identifier comes from the command line and
    // must be escaped in both the success and the failure message.
    const std::string id = "dev\x1b]0;owned\x07";
    // The two answers are used in turn: 404 for the first revocation and 204 for the second.
    script({{"access_tokens", {"access-token-shown"}}, {"revoke", {404, 204}}});
    const ProcessResult missing = corvane({"devices", "revoke", id, "-s", url});
    EXPECT_EQ(missing.err, "Device not found: dev\\x1b]0;owned\\x07\n");
    const ProcessResult revoked = corvane({"devices", "revoke", id, "-s", url});
    EXPECT_EQ(revoked.out, "Device dev\\x1b]0;owned\\x07 revoked.\n");
}

TEST_F(Devices, RevokeIdentifierIsOnePathSegment) {
    const std::string url = server().http_url();
    enrol(url, "access-token-revoke", std::nullopt, now() + 3600);
    script({{"access_tokens", {"access-token-revoke"}}, {"revoke", {204}}});

    // Holds characters that would end or split a path if sent raw. The slash becomes %2F, so the
    // leading dots cannot climb out of the devices folder, and the percent sign becomes %25, so it
    // is not decoded twice. The last two bytes are one UTF-8 letter, encoded byte by byte in the
    // path but printed unchanged.
    const std::string id = "../a b/c%d?e#\xC3\xA9";
    const ProcessResult r = corvane({"devices", "revoke", id, "--server", url});
    EXPECT_EQ(r.out, "Device " + id + " revoked.\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(deleteTargets(),
              std::vector<std::string>{"/api/v1/devices/..%2Fa%20b%2Fc%25d%3Fe%23%C3%A9"});
    const json sign = server().control("GET", "ssh_sign");
    // The server's decoded value equals the typed one, so the encoding loses nothing.
    EXPECT_EQ(sign.at("events").back().at("device_id"), id);

    // Identifiers that no encoding keeps from naming something else are refused unsent.
    server().clear_requests();
    // Dots are not percent-encoded, so "." and ".." would stay path steps, and an empty identifier
    // would leave the path of the collection itself.
    for (const std::string bad : {"", ".", ".."}) {
        SCOPED_TRACE(bad);
        const ProcessResult refused = corvane({"devices", "revoke", bad, "-s", url});
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err,
                  kErrorPrefix + "Invalid device identifier: \"" + bad + "\"\n" + kHintLine);
        EXPECT_EQ(refused.exit_code, 1);
    }
    // Checks all requests and not only DELETE, so the refusal comes before any token refresh as
    // well.
    EXPECT_TRUE(server().requests().empty());
}

TEST_F(Devices, RevokeFailuresBeforeAndInsteadOfTheRequest) {
    // No server at all.
    const ProcessResult none = corvane({"devices", "revoke", "dev-1"});
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, kErrorPrefix +
                            "No server specified and no default server configured. Run 'corvane "
                            "init <server>' first.\n" +
                            kHintLine);
    EXPECT_EQ(none.exit_code, 1);

    // A refresh token that the server refuses ends the command: no re-enrolment, no DELETE.
    const std::string url = server().http_url();
    // The access token has already run out, so revoke must try the refresh token before it can
    // send anything.
    enrol(url, "access-token-old", "refresh-token-old", now() - 5);
    store().setDefaultServer(url);
    script({{"revoke", {204}}});
    const ProcessResult refused = corvane({"devices", "revoke", "dev-1"});
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind(kErrorPrefix + "Server returned 400 for refresh_token: ", 0), 0u)
        << refused.err;
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(deleteTargets().empty());
    std::size_t tokenRequests = 0;
    for (const auto& request : server().requests()) tokenRequests += request.path == "/oauth2/token";
    // One request to the token endpoint means that the refusal is final: neither a second refresh
    // nor the polling of a new enrolment follows.
    EXPECT_EQ(tokenRequests, 1u);
}

TEST_F(Devices, EnrolListAndRevokeOverTlsWithoutTrust) {
    const std::string url = server().https_url();
    // The token has 1 h 0 m left for half a minute.
    script({{"revoke", {204}}}, {{"polls", {{{"approve", {{"expires_in", 3630}}}}}}});
    // The -I here applies to this run alone; the revocation without it further down must fail
    // against the same server.
    const ProcessResult init = corvane({"init", url, "--poll-interval", "1", "-I"});
    ASSERT_EQ(init.exit_code, 0) << init.err;

    // The key id is assigned during enrolment, so it is read back from the stored file to be used
    // as the device to revoke.
    const std::string keyId =
        json::parse(testing::read_file(store().serverDir(url) / "config.json")).at("keyId");
    const ProcessResult list = corvane({"devices", "list"});
    EXPECT_EQ(list.out.rfind("Server:      " + url + " [default]\nKey ID:      " + keyId +
                                 "\nToken:       valid, expires in 1h 0m\nManage:      " + url +
                                 "/devices\n",
                             0),
              0u)
        << list.out;
    EXPECT_EQ(list.exit_code, 0);

    // Runs before the trusted attempt, while the script's single 204 is still unused. The refused
    // connection leaves no DELETE behind, so the access token is not sent to a server whose
    // certificate was not accepted.
    const ProcessResult untrusted = corvane({"devices", "revoke", keyId});
    EXPECT_EQ(untrusted.out, "");
    EXPECT_EQ(untrusted.err.rfind(kErrorPrefix, 0), 0u);
    EXPECT_EQ(untrusted.exit_code, 1);
    EXPECT_TRUE(deleteTargets().empty());

    const ProcessResult revoked = corvane({"devices", "revoke", keyId, "-I"});
    EXPECT_EQ(revoked.out, "Device " + keyId + " revoked.\n");
    EXPECT_EQ(revoked.err, "");
    EXPECT_EQ(revoked.exit_code, 0);
    // Exactly one target for the whole test, which confirms that the failed attempt was not sent
    // later.
    EXPECT_EQ(deleteTargets(), std::vector<std::string>{"/api/v1/devices/" + keyId});
}

}  // namespace
}  // namespace corvane::cli
