// `corvane init` as a user meets it: the dialogue bytes, exit codes and what is left under
// ~/.corvane, against the scripted test server's device grant.
#include <algorithm>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "support/foreign_keystore.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "util/base64.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Parentheses matter here: with braces the initializer-list constructor would win and give a
// two-character string, since 42 would be taken as a character rather than a count.
const std::string kBanner(42, '=');
// The reset code comes after the space, so the message text that follows is expected in the
// terminal's normal style.
const std::string kErrorPrefix = "\x1b[31;1mError: \x1b[0m";
// The three hex bytes are the UTF-8 form of the arrow U+2192. The string ends with dim switched
// on, so the text of the cause itself is expected dim.
const std::string kCausePrefix = "\x1b[31;1m  \xe2\x86\x92 \x1b[0m\x1b[2m";
const std::string kHintLine = "\x1b[2m  (Full details appended to ~/.corvane/errors.log)\x1b[0m\n";

// Runs the real program against one server shared by the suite. googletest builds a new fixture
// object for each test, so home and outputs start fresh, while server_ is static and has to be
// reset between tests. Every test in the fixture ends in the checks of TearDown, whatever else it
// looks at.
class Init : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<TestServer>(TestServerOptions{""}); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override { server_->reset(); }
    // Runs even when an ASSERT has ended the test body early, and before the members are
    // destroyed, so the files under home can still be read. A test that makes the client send a
    // bad proof or leave a token in clear therefore fails here without checking for it itself.
    void TearDown() override {
        const json report = server_->control("GET", "device_grant");
        EXPECT_EQ(report.at("proof_failures"), json::array());
        expectNoTokenInClear(report.at("issued_tokens"));
    }

    static std::string url() { return server_->http_url(); }
    // Installs a single rule that sends every path under /oauth2/ to the device_grant handler, so
    // the authorization request and the polls are answered from the same script. The args carry
    // the overrides for the authorization answer and the list of poll answers.
    static void script(const json& args) {
        server_->set_rules(json::array(
            {{{"path_prefix", "/oauth2/"}, {"handler", "device_grant"}, {"args", args}}}));
    }
    // Counts token requests alone. The request that starts the device authorization goes to
    // another path, so a run with --no-wait is expected to give 0.
    static std::size_t polls() {
        std::size_t n = 0;
        for (const auto& r : server_->requests()) n += r.path == "/oauth2/token" ? 1u : 0u;
        return n;
    }

    ProcessOptions options() const {
        ProcessOptions o;
        // HOME points into the test's own temporary directory, which makes ~/.corvane the same
        // folder as base() and keeps the runs away from the store of whoever runs the tests.
        o.env = {{"HOME", home.path().string()}, {"SPDLOG_LEVEL", std::nullopt}};
        return o;
    }
    // Takes args by value because the subcommand is inserted in front of them. It also adds stdout
    // and stderr to outputs, which TearDown searches for tokens; a test that starts the program
    // another way has to append its output itself to have it searched.
    ProcessResult init(std::vector<std::string> args, std::optional<mode_t> umask = std::nullopt) {
        args.insert(args.begin(), "init");
        ProcessOptions o = options();
        o.umask = umask;
        ProcessResult r = run_corvane(args, o);
        outputs += r.out + r.err;
        return r;
    }

    fs::path base() const { return home / ".corvane"; }
    fs::path serverDir() const {
        std::string key = url().substr(std::string("http://").size());
        for (char& ch : key) {
            if (ch == ':' || ch == '/') ch = '_';
        }
        return base() / key;
    }

    // The expected stdout from the first line to the waiting line, newline included; tests append
    // what follows. The link is passed as it should be displayed, so for hostile server text it is
    // the escaped form. Without an argument the lifetime is the 600 seconds the server announces
    // unless a script overrides it.
    std::string head(const std::string& link, const std::string& expiresIn = "600") const {
        return "Contacting " + url() + " to start device authorization...\n\n" + kBanner +
               "\n  Visit: " + link + "\n" + kBanner + "\n\nWaiting for authorization (expires in " +
               expiresIn + "s) ...\n";
    }
    std::string link() const { return url() + "/device?user_code=WDJB-MJHT"; }

    // No token the server handed out may appear in any file under HOME or in any output.
    void expectNoTokenInClear(const json& tokens) const {
        // The captured output is searched as one more place beside the files, so a failure message
        // says "outputs" or the path of the file that holds the token.
        std::vector<std::pair<std::string, std::string>> places{{"outputs", outputs}};
        for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
            if (entry.is_regular_file()) places.emplace_back(entry.path().string(), read_file(entry.path()));
        }
        // With no issued tokens the loop does nothing, so runs that were denied or never polled
        // pass. The search is over raw bytes and works on binary files such as the keystore too.
        for (const auto& token : tokens) {
            for (const auto& [where, content] : places) {
                EXPECT_EQ(content.find(token.get<std::string>()), std::string::npos)
                    << "token in clear in " << where;
            }
        }
    }

    // Looks for the three files that a finished enrolment leaves. The server folder, the keystore
    // or a lock file may exist without failing this check.
    void expectNoCredentials() const {
        EXPECT_FALSE(fs::exists(serverDir() / "config.json"));
        EXPECT_FALSE(fs::exists(serverDir() / "dpop-key.enc"));
        EXPECT_FALSE(fs::exists(base() / "defaults.json"));
    }

    TempDir home;
    std::string outputs;
    // Inline, so that the static member is defined here in the class and needs no separate
    // definition.
    static inline std::unique_ptr<TestServer> server_;
};

TEST_F(Init, EnrolsAndLeavesAnEncryptedOwnerOnlyStore) {
    // One pending answer before the approval makes init poll twice. The lifetime of 7199 seconds
    // is one short of two hours, so the expected "1 hours" shows that the division rounds down:
    // 7199 / 3600 = 1.
    script(json::parse(R"({"polls": ["pending", {"approve": {"expires_in": 7199}}]})"));
    const ProcessResult r = init({url(), "--poll-interval", "1"});

    EXPECT_EQ(r.out, head(link()) + "\nAuthorized!\nDefault server auto-configured: " + url() +
                         "\nCredentials saved for " + url() +
                         "\nAccess token valid for 1 hours.\n"
                         "Refresh token saved (automatic renewal enabled).\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(polls(), 2u);

    const json config = json::parse(read_file(serverDir() / "config.json"));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the stored value must begin with the encryption marker.
    EXPECT_EQ(config.at("accessToken").get<std::string>().rfind("enc::", 0), 0u);
    EXPECT_EQ(config.at("refreshToken").get<std::string>().rfind("enc::", 0), 0u);
    EXPECT_EQ(config.at("serverUrl"), url());
    // The key id in the configuration must be the one the server recorded for this enrolment,
    // which ties the stored credentials to the key that was actually registered.
    EXPECT_EQ(config.at("keyId"),
              server_->control("GET", "device_grant").at("enrolled_keys").begin().value());
    EXPECT_TRUE(fs::exists(serverDir() / "dpop-key.enc"));
    // Compared byte for byte, so the spaces around the colon and the missing final newline are
    // part of the expected format.
    EXPECT_EQ(read_file(base() / "defaults.json"), "{\n  \"defaultServer\" : \"" + url() + "\"\n}");
    EXPECT_EQ(file_mode(base()), 0700u);
    EXPECT_EQ(file_mode(serverDir()), 0700u);
    for (const char* file : {"config.json", "dpop-key.enc"}) {
        EXPECT_EQ(file_mode(serverDir() / file), 0600u) << file;
    }
    EXPECT_EQ(file_mode(base() / "defaults.json"), 0600u);
    EXPECT_FALSE(fs::exists(base() / "errors.log"));
}

TEST_F(Init, LeavesAnOwnerOnlyStoreWhateverTheUmaskAndNarrowsOneOthersCouldRead) {
    script(json::parse(R"({"polls": [{"approve": {"expires_in": 7199}}]})"));
    // A umask of 0 takes no permission bits away, so the 0700 and 0600 modes below must come from
    // the program itself and not from the environment.
    ASSERT_EQ(init({url(), "--poll-interval", "1"}, 0).exit_code, 0);
    EXPECT_EQ(file_mode(base()), 0700u);
    EXPECT_EQ(file_mode(serverDir()), 0700u);
    for (const char* file : {"config.json", "dpop-key.enc", "corvane-hsm.p12", "store.lock"}) {
        EXPECT_EQ(file_mode(serverDir() / file), 0600u) << file;
    }
    EXPECT_EQ(file_mode(base() / "defaults.json"), 0600u);

    // As a lax umask and an earlier failing command left it.
    fs::permissions(base(), fs::perms(0755));
    // The log gets known content before the second run, so the check below can tell that init
    // neither truncates it nor adds to it when it succeeds.
    write_file(base() / "errors.log", "earlier entry\n\n");
    fs::permissions(base() / "errors.log", fs::perms(0644));
    const std::string defaults = read_file(base() / "defaults.json");
    // The second enrolment works on the existing store: the base folder was just widened to 0755
    // and must come back to 0700.
    ASSERT_EQ(init({url(), "--poll-interval", "1"}, 022).exit_code, 0);
    EXPECT_EQ(file_mode(base()), 0700u);
    EXPECT_EQ(read_file(base() / "errors.log"), "earlier entry\n\n");
    // This server is already the default from the first run, so the second must leave the file
    // identical to the last byte.
    EXPECT_EQ(read_file(base() / "defaults.json"), defaults);
}

TEST_F(Init, PlainVerificationUriGetsTheUserCodeAndNoRefreshTokenNoLine) {
    // With no complete URI the client has to build the link from the plain one and the user code.
    // The lifetime of 100 seconds rounds down to 0 hours, and without a refresh token the line
    // about automatic renewal must be absent.
    script(json::parse(R"({"authorization": {"verification_uri_complete": null},
                           "polls": [{"approve": {"refresh_token": false, "expires_in": 100}}]})"));
    // Passing --max-wait is what brings in the "Polling for up to" line; the runs without it
    // expect none.
    const ProcessResult r = init({url(), "--poll-interval", "1", "--max-wait", "120"});
    EXPECT_EQ(r.out, head(url() + "/device?user_code=WDJB-MJHT") +
                         "Polling for up to 120 seconds...\n\nAuthorized!\n"
                         "Default server auto-configured: " + url() + "\nCredentials saved for " +
                         url() + "\nAccess token valid for 0 hours.\n");
    EXPECT_EQ(r.exit_code, 0);
    // The field must be present and null: at() throws if the key is missing.
    EXPECT_EQ(json::parse(read_file(serverDir() / "config.json")).at("refreshToken"), nullptr);
}

TEST_F(Init, DefaultServerLines) {
    struct Case {
        const char* name;
        std::optional<std::string> existing;  // "<self>" for this server
        bool flag;
        std::string line;                     // empty: no default line
        bool defaultIsThisServer;
    };
    const std::vector<Case> cases = {
        {"--default over another", "https://other.example", true, "Default server set to: ", true},
        {"another stays", "https://other.example", false, "", false},
        {"this server already", "<self>", false, "", true},
    };
    // Each round starts from an empty store holding nothing but defaults.json, so the credentials
    // of one case cannot influence the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->reset();
        script(json::parse(R"({"polls": [{"approve": {"expires_in": 7199}}]})"));
        fs::remove_all(base());
        fs::create_directories(base());
        // The placeholder is replaced at run time because the server's URL is not a constant. The
        // dereference relies on every case giving a value for existing.
        const std::string existing = c.existing == "<self>" ? url() : *c.existing;
        write_file(base() / "defaults.json", "{\n  \"defaultServer\" : \"" + existing + "\"\n}");

        std::vector<std::string> args{url(), "--poll-interval", "1"};
        if (c.flag) args.emplace_back("--default");
        const ProcessResult r = init(args);
        const std::string defaultLine = c.line.empty() ? "" : c.line + url() + "\n";
        EXPECT_EQ(r.out, head(link()) + "\nAuthorized!\n" + defaultLine + "Credentials saved for " +
                             url() + "\nAccess token valid for 1 hours.\n"
                             "Refresh token saved (automatic renewal enabled).\n");
        EXPECT_EQ(r.exit_code, 0);
        // What the file must name afterwards: the flag replaces the other server, without the flag
        // the other server stays, and in the third case the existing value is already this server.
        const std::string stored = c.defaultIsThisServer ? url() : existing;
        EXPECT_EQ(json::parse(read_file(base() / "defaults.json")).at("defaultServer"), stored);
    }
}

TEST_F(Init, EndsWithoutApproval) {
    struct Case {
        const char* name;
        json script;
        std::vector<std::string> args;
        std::string middle;  // after the head
        std::string last;
    };
    const std::vector<Case> cases = {
        {"denied", json::parse(R"({"polls": ["pending", "denied"]})"), {}, "",
         "Authorization was denied."},
        {"expired", json::parse(R"({"polls": ["expired"]})"), {}, "",
         "Authorization code expired. Run 'corvane init' again."},
        {"unknown error", json::parse(R"({"polls": [{"status": 400, "body": {"error": "server_error"}}]})"),
         {}, "", "Unexpected registration error: server_error"},
        // --max-wait 0 shows 1 second; the client still waits its 5-second minimum.
        {"pending at the deadline", json::parse(R"({"polls": ["pending"]})"), {"--max-wait", "0"},
         "Polling for up to 1 seconds...\n",
         "Authorization still pending. Complete approval and poll again."},
    };
    // These endings are ordinary outcomes rather than errors: the reason goes to stdout, stderr
    // stays empty and no errors.log is written, yet the exit code is 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->reset();
        script(c.script);
        std::vector<std::string> args{url(), "--poll-interval", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = init(args);
        // For the deadline case this is the head, the polling line, an empty line and the final
        // message; where middle is empty, the empty line follows the head directly.
        EXPECT_EQ(r.out, head(link()) + c.middle + "\n" + c.last + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 1);
        expectNoCredentials();
        EXPECT_FALSE(fs::exists(base() / "errors.log"));
    }
}

TEST_F(Init, ShortServerLifetimeWaitsFiveSecondsWithoutAPollingLine) {
    script(json::parse(R"({"authorization": {"expires_in": 3}, "polls": ["pending"]})"));
    // A steady clock, so an adjustment of the system time during the run cannot distort the
    // measured wait.
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult r = init({url(), "--poll-interval", "1"});
    const auto took = std::chrono::steady_clock::now() - started;
    // The announced 3 seconds are displayed as received, although the client goes on polling for
    // its minimum of five.
    EXPECT_EQ(r.out, head(link(), "3") +
                         "\nAuthorization still pending. Complete approval and poll again.\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_GE(took, std::chrono::seconds(5));
    // The upper bound leaves ten seconds of slack for a slow machine while still catching a client
    // that waits far beyond the minimum.
    EXPECT_LT(took, std::chrono::seconds(15));
    // At one poll a second, five seconds hold about five polls; asking for four tolerates some
    // delay.
    EXPECT_GE(polls(), 4u);
}

// A lifetime below zero is over: no negative count of seconds.
TEST_F(Init, ALifetimeBelowZeroIsShownAsZero) {
    // The smallest 64-bit value is tried beside an ordinary negative one because negating it, or
    // subtracting from it, would overflow.
    for (const json& expiresIn : {json(-5), json(std::numeric_limits<std::int64_t>::min())}) {
        SCOPED_TRACE(expiresIn.dump());
        server_->reset();
        script({{"authorization", {{"expires_in", expiresIn}}}});
        const ProcessResult r = init({url(), "--no-wait"});
        EXPECT_EQ(r.out, head(link(), "0") +
                             "Authorization started. Re-run 'corvane init' without --no-wait after "
                             "approving, or run another command to trigger re-auth.\n");
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST_F(Init, NoWaitStartsOnlyAndDiagnosticsStayOffUnlessAskedFor) {
    // An approval lies ready, so if init did poll it would enrol; zero polls and no credentials
    // show that it stopped after the first request.
    script(json::parse(R"({"polls": ["approve"]})"));
    const ProcessResult r = init({url(), "--no-wait"});
    EXPECT_EQ(r.out, head(link()) +
                         "Authorization started. Re-run 'corvane init' without --no-wait after "
                         "approving, or run another command to trigger re-auth.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(polls(), 0u);
    expectNoCredentials();

    ProcessOptions debug = options();
    debug.env["SPDLOG_LEVEL"] = "debug";
    const ProcessResult traced = run_corvane({"init", url(), "--no-wait", "-I"}, debug);
    // The trace must go to stderr alone: stdout has to be the same as in the run without
    // diagnostics.
    EXPECT_EQ(traced.out, r.out);
    EXPECT_NE(traced.err.find("ENTER init: serverUrl=" + url() + " setAsDefault=false ignoreSslTrust=true"),
              std::string::npos)
        << traced.err;
    EXPECT_NE(traced.err.find("Step 1: starting device authorization"), std::string::npos);
}

TEST_F(Init, InvalidServerTextFailsBeforeAnythingIsCreated) {
    const ProcessResult r = init({"https://host.example/some/path"});
    // Not even the "Contacting" line appears, so the text is rejected before the dialogue begins.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(kErrorPrefix, 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with(kHintLine));
    EXPECT_EQ(r.exit_code, 1);
    // Only the error log is there.
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(base())) entries.push_back(e.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"errors.log"});
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Init, UnreachableServerFailsWithTheErrorLines) {
    const ProcessResult r = init({"http://127.0.0.1:1"});
    // The line is printed before the connection is tried. The empty line that follows it in head()
    // belongs to a successful start and is not expected here.
    EXPECT_EQ(r.out, "Contacting http://127.0.0.1:1 to start device authorization...\n");
    EXPECT_EQ(r.exit_code, 1);
    // One Error line, one cause line, the hint.
    EXPECT_EQ(r.err.rfind(kErrorPrefix + "Couldn't connect to server\n\x1b[31;1m  \u2192 \x1b[0m\x1b[2m", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
    EXPECT_TRUE(r.err.ends_with(kHintLine)) << r.err;
    const std::string log = read_file(base() / "errors.log");
    EXPECT_NE(log.find("corvane::InputOutputException: Couldn't connect to server\nCaused by: corvane::InputOutputException: "), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(base() / "defaults.json"));
    // Spelled out because serverDir() names the folder of the test server; the rule is the same,
    // with ':' replaced by '_'.
    EXPECT_FALSE(fs::exists(base() / "127.0.0.1_1" / "config.json"));
}

TEST_F(Init, CtrlCWhileWaitingStoresNothingAndReportsTheInterruption) {
    script(json::parse(R"({"polls": ["pending"]})"));
    // Started as a Process instead of through init(), because the test must send a signal while
    // the program is still running.
    Process p({corvane_binary(), "init", url(), "--poll-interval", "3"}, options());
    ASSERT_TRUE(p.wait_for_output("Waiting for authorization"));
    // Gives the program time to get from printing the line into its wait. With three seconds
    // between polls, the signal then arrives well inside the first interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    p.signal(SIGINT);
    const ProcessResult r = p.wait(std::chrono::seconds(20));
    outputs += r.out + r.err;
    EXPECT_EQ(r.out, head(link()));
    EXPECT_EQ(r.err, kErrorPrefix + "Interrupted while waiting\n" + kHintLine);
    // An exit code of 1 means the program caught the signal and ended through its error path,
    // rather than being killed by it.
    EXPECT_EQ(r.exit_code, 1);
    expectNoCredentials();
    EXPECT_NE(read_file(base() / "errors.log").find("corvane::InterruptedException: Interrupted while waiting"),
              std::string::npos);
}

// A keystore that the store secret cannot open would fail the save only after the user approved
// the device: init stops before it asks the server for anything and names the keystore and the
// way out, and leaves the server folder as it was.
TEST_F(Init, AKeystoreTheSecretCannotOpenStopsInitBeforeAnyRequest) {
    script(json::parse(R"({"polls": ["approve"]})"));
    // A normal enrolment first, so that there is a genuine keystore to keep, damage or replace.
    ASSERT_EQ(init({url(), "--poll-interval", "1"}).exit_code, 0);
    const fs::path keystore = serverDir() / "corvane-hsm.p12";
    const std::string made = read_file(keystore);
    std::string damaged = made;
    // Changes three bytes in the middle and keeps the length. XOR with a value other than zero
    // always alters a byte, so the damage does not depend on the content.
    for (std::size_t at = damaged.size() / 2; at < damaged.size() / 2 + 3; ++at)
        damaged[at] ^= 0x21;
    const std::string foreign = foreign_keystore("another-secret");

    // Maps each file name to its content, so comparing two snapshots reveals files added, removed
    // or changed.
    const auto folder = [&] {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(serverDir())) {
            files[e.path().filename()] = read_file(e.path());
        }
        return files;
    };
    // Stops right after the keystore path in the cause line, because the reason that follows
    // differs between a wrong secret and damaged bytes. It is therefore matched as a prefix of
    // stderr.
    const std::string advice =
        kErrorPrefix + "Cannot open the keystore " + keystore.string() +
        " with the current store secret. Set CORVANE_STORE_SECRET to the secret it was made with, "
        "or remove " +
        serverDir().string() + " to enrol afresh.\n" + kCausePrefix + "Cannot load keystore " +
        keystore.string() + ": ";
    const struct {
        const char* name;
        std::string keystore;
        std::optional<std::string> secret;
        std::vector<std::string> args;
    } cases[] = {
        {"another secret", made, "another-secret", {"--default"}},
        {"another secret, without waiting", made, "another-secret", {"--no-wait"}},
        {"bytes changed", damaged, std::nullopt, {"--default"}},
        {"made under another password", foreign, std::nullopt, {"--default"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(keystore, c.keystore);
        // Taken after the case's keystore is written, so the comparison below covers what init did
        // and not the test's own change.
        const auto before = folder();
        // Clears the recorded requests and not the whole server: the approval script and the key
        // enrolled at the start are still needed for the last run.
        server_->clear_requests();
        ProcessOptions o = options();
        o.env["CORVANE_STORE_SECRET"] = c.secret;
        std::vector<std::string> args = {"init", url(), "--poll-interval", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());

        const ProcessResult r = run_corvane(args, o);
        outputs += r.out + r.err;
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");  // the refusal alone: nobody was contacted
        EXPECT_EQ(r.err.rfind(advice, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
        EXPECT_TRUE(r.err.ends_with(kHintLine)) << r.err;
        EXPECT_TRUE(server_->requests().empty());
        EXPECT_EQ(folder(), before);
    }

    // Under the secret it was made with, the same keystore enrols again.
    write_file(keystore, made);
    server_->clear_requests();
    const ProcessResult r = init({url(), "--poll-interval", "1", "--default"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The single request to the token path shows that this run got past the keystore check and was
    // approved at its first poll.
    EXPECT_EQ(polls(), 1u);
    // The existing keystore is used again and not rewritten, so it must still equal the bytes
    // saved at the start.
    EXPECT_EQ(read_file(keystore), made);
    // One key from the first enrolment and one from this last one; the refused runs in between
    // have registered none.
    EXPECT_EQ(server_->control("GET", "device_grant").at("enrolled_keys").size(), 2u);
}

// Server values in the dialogue and in failures: shown, but never as bytes the terminal obeys.
TEST_F(Init, ServerTextReachesTheTerminalAndTheLogEscaped) {
    struct Case {
        const char* name;
        json script;
        std::string link;  // as shown
        std::string last;  // the line after the head's empty line
    };
    const std::vector<Case> cases = {
        {"user code and plain verification URI",
         {{"authorization",
           {{"user_code", "AB\x1b[2JCD\nFAKE LINE"},
            {"verification_uri", url() + "/device\x1b]8;;http://evil.example\x07"},
            {"verification_uri_complete", nullptr}}},
          {"polls", {"denied"}}},
         url() + R"(/device\x1b]8;;http://evil.example\x07?user_code=AB\x1b[2JCD\x0aFAKE LINE)",
         "Authorization was denied."},
        {"complete verification URI and the poll's error code",
         {{"authorization", {{"verification_uri_complete", url() + "/d?user_code=1\r\n\u009b2J"}}},
          {"polls", {{{"status", 400}, {"body", {{"error", "boom\x1b[31m\x7f"}}}}}}},
         url() + R"(/d?user_code=1\x0d\x0a\u009b2J)",
         R"(Unexpected registration error: boom\x1b[31m\x7f)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->reset();
        script(c.script);
        const ProcessResult r = init({url(), "--poll-interval", "1"});
        // The whole of stdout is compared, so an unescaped newline in a server value would show up
        // as an extra line.
        EXPECT_EQ(r.out, head(c.link) + "\n" + c.last + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 1);
    }

    // A failure body, its bytes not even UTF-8 (the client reads those as U+FFFD): escaped on
    // stderr and in errors.log alike.
    server_->set_rules(json::array(
        {{{"path", "/oauth2/device_authorization"},
          {"status", 503},
          {"body_base64", base64::encode(std::string_view("down\x1b[2J\nFAKE \xff\xc2\x9b!"))}}}));
    const ProcessResult r = init({url()});
    // The body's byte ff is not valid UTF-8 and becomes U+FFFD, the bytes ef bf bd. The pair c2 9b
    // is valid and decodes to U+009B, a control character, so it is escaped instead.
    const std::string shown =
        std::string(R"(Server returned 503 for device_authorization: down\x1b[2J\x0aFAKE )") +
        "\xef\xbf\xbd" + R"(\u009b!)";
    EXPECT_EQ(r.err, kErrorPrefix + shown + "\n" + kHintLine);
    EXPECT_EQ(r.exit_code, 1);
    const std::string log = read_file(base() / "errors.log");
    EXPECT_NE(log.find("corvane::lib::CorvaneApiException: " + shown + "\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    // Had the newline in the body been logged as it came, the rest would stand at the start of a
    // line and pass for an entry of its own.
    EXPECT_EQ(log.find("\nFAKE"), std::string::npos) << log;
}

// The README's way to try init by hand: the server's demo mode.
TEST(InitByHand, DemoServerApprovesOnTheThirdPoll) {
    Process server({CORVANE_PYTHON, std::string(CORVANE_TESTS_DIR) + "/server/corvane_test_server.py",
                    "--demo"});
    // Waiting for this text ensures that the banner with the URL has been printed before it is
    // searched.
    ASSERT_TRUE(server.wait_for_output("Ctrl-C stops the server."));
    const std::string& banner = server.out();
    const auto at = banner.find("http://");
    // Takes the text from the scheme to the end of that line as the URL.
    const std::string url = banner.substr(at, banner.find('\n', at) - at);

    TempDir home;
    ProcessOptions options;
    options.env = {{"HOME", home.path().string()}, {"SPDLOG_LEVEL", std::nullopt}};
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult r = run_corvane({"init", url, "--poll-interval", "1"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nAuthorized!\n"), std::string::npos);
    // Approval on the third poll at one-second intervals cannot come before three seconds if the
    // client also waits ahead of its first poll.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(std::chrono::seconds(10)).exit_code, 0);
}

}  // namespace
}  // namespace corvane::testing
