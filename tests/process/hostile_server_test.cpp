// `corvane` against a server that answers with hostile bodies (deeply nested, huge, endless,
// announced as huge), absurd lifetimes and intervals, and against broken store files. None may
// crash the program, fill its memory, put a whole server value into a message, or stretch a
// wait past its deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/answer_limits.hpp"
#include "support/certificate_target_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Plays two parts in the lifetime cases: the largest lifetime the server sends, and the expiry
// expected once the sum of clock and lifetime no longer fits.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// Sentence for a server answer. The store-file message has the same words in lower case after the
// path, so it is written out there.
const std::string kTooDeep = "The JSON text is nested deeper than the limit of 64 levels";
// Terminal codes around the arrow of a cause line: bold red for the arrow, a reset, then dim for
// the text. The reset after the text is not included, so an expected line has to add it.
const std::string kCausePrefix = "\x1b[31;1m  \xe2\x86\x92 \x1b[0m\x1b[2m";

// A JSON body whose `member` holds `depth` nested arrays, after the members in `before`.
json nestedBody(const std::string& before, const std::string& member, int depth) {
    // `before` is pasted in as it is and must end in a comma when it is not empty. The repeats
    // travel as counts, so the rule stays short whatever the depth. The object itself is a level
    // too: with `depth` 64 the text has 1 + 64 = 65 levels, the first count past the limit of 64.
    return json::array({"{" + before + "\"" + member + "\":",
                        {{"repeat", "["}, {"times", depth}},
                        {{"repeat", "]"}, {"times", depth}},
                        "}"});
}

// A text of `size` letters.
std::string letters(std::size_t size) { return std::string(size, 'a'); }

// Whole seconds since the epoch, the unit of accessTokenExpiresAt. Tests take it before and after
// a command, because the command reads its own clock somewhere in between.
std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Adds hostile rules in front of the normal handlers, and a view of what the program saved for
// this server. Tests first build the state they need with normal answers, then put the hostile
// rule in place and compare output, store and server events.
class HostileServer : public CertificateTargetTest {
  protected:
    // The device grant and the certificate handler behind `first`, which answers before them.
    static void scriptBehind(const json& first,
                             const json& grant = {{"polls",
                                                   {{{"approve", {{"expires_in", 7200}}}}}}},
                             const json& sign = json::object()) {
        // `first` takes one path, such as /oauth2/token, out of a prefix that a handler below
        // serves. The other paths still get normal answers, so a case about the token poll gets
        // past the device authorization.
        server_->set_rules(json::array(
            {first,
             {{"path_prefix", "/oauth2/"}, {"handler", "device_grant"}, {"args", grant}},
             {{"path_prefix", "/api/v1/"}, {"handler", "ssh_sign"}, {"args", sign}}}));
    }

    // Enrolled with an access token that every later command must refresh first.
    void enrolShortLived() {
        // A lifetime of 30 seconds already counts as due. Call this before scriptBehind: enrolment
        // polls /oauth2/token itself and would fail on a hostile rule for that path.
        script({{"polls", {{{"approve", {{"expires_in", 30}}}}}}}, json::object());
        enrol();
    }

    // Counts the refreshes that the device_grant handler answered. One that a rule in front of it
    // answered is not among them, so 0 can also mean that the hostile rule did its part.
    static std::size_t refreshes() {
        std::size_t n = 0;
        const json all = server_->control("GET", "device_grant").at("events");
        for (const auto& e : all) n += e.at("kind") == "refresh" ? 1u : 0u;
        return n;
    }

    // Follows the program's directory name for a server: the URL without its scheme, each colon
    // turned into an underscore, so host:8080 becomes host_8080. If the two drift apart, config()
    // finds no file, and the checks that no config.json exists would pass without proving
    // anything.
    fs::path serverDir() const {
        std::string key = url().substr(std::string("http://").size());
        for (char& ch : key) {
            if (ch == ':') ch = '_';
        }
        return base() / key;
    }
    // Parsed afresh at each call, so it shows what the last command saved. It needs a finished
    // enrolment; tests that cannot be sure of one check the exit code first.
    json config() const { return json::parse(read_file(serverDir() / "config.json")); }

    // Hands the result back unjudged, since enrolment has to fail in some cases and succeed in
    // others.
    ProcessResult init() const { return corvane({"init", url(), "--poll-interval", "1"}); }

    // The error report of a failure that left a command, with this one message.
    static std::string report(const std::string& message) {
        // Mostly compared with the whole of stderr, so one extra line of output, such as a quoted
        // piece of the answer, fails the test.
        return kErrorPrefix + message + "\n" + kHintLine;
    }
};

// A recursive parser can run out of stack at 100000 levels. The program has to stop at its limit
// instead, with exit code 1 and one fixed message, in each of the three exchanges that read JSON
// for a token.
TEST_F(HostileServer, DeeplyNestedAnswersFailWithoutACrash) {
    struct Case {
        const char* name;
        json rule;
        bool refresh;  // the command refreshes the token of an enrolment first
    };
    // Valid members ahead of the nested one, so only the depth is wrong with the answer. The
    // trailing comma joins them to the member that nestedBody appends.
    const std::string tokens = R"("access_token":"at-1","token_type":"DPoP",)";
    const Case cases[] = {
        {"device authorization",
         {{"path", "/oauth2/device_authorization"},
          {"body_parts", nestedBody("", "device_code", 100000)}},
         false},
        {"token poll",
         {{"path", "/oauth2/token"}, {"body_parts", nestedBody(tokens, "expires_in", 100000)}},
         false},
        // Just past the limit, and nested in the member that is read as a number.
        {"token poll one level too deep",
         {{"path", "/oauth2/token"}, {"body_parts", nestedBody(tokens, "expires_in", 64)}},
         false},
        {"token refresh",
         {{"path", "/oauth2/token"}, {"body_parts", nestedBody(tokens, "expires_in", 100000)}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no enrolment and no log. A config.json left by an earlier case
        // would break the check that a failed enrolment saves nothing, and an old errors.log would
        // add to the size measured.
        server_->reset();
        fs::remove_all(base());
        if (c.refresh) enrolShortLived();
        scriptBehind(c.rule);
        const ProcessResult r = c.refresh ? corvane({"devices", "revoke", "dev-1"}) : init();
        EXPECT_EQ(r.exit_code, 1) << r.err.substr(0, 300);
        EXPECT_EQ(r.err, report(kTooDeep));
        // Fatal, because file_size throws when the file is missing.
        ASSERT_TRUE(fs::exists(base() / "errors.log"));
        // The deep bodies have over 200000 bytes, so this bound shows that the answer was not
        // copied into the log.
        EXPECT_LT(fs::file_size(base() / "errors.log"), 2048u);
        if (c.refresh) {
            EXPECT_EQ(refreshes(), 0u);  // the static rule answered it
            // The expiry from enrolment was at most 30 seconds ahead then, and the clock has only
            // moved on. A later value would mean that something from the refused answer was saved.
            EXPECT_LE(config().at("accessTokenExpiresAt").get<std::int64_t>(), nowSeconds() + 30);
        } else {
            EXPECT_FALSE(fs::exists(serverDir() / "config.json"));
        }
    }
}

// One enrolment serves all cases, as the certificate requests need its token. Each case sends one
// oversized text and checks how the output ends and that output and log stay small.
TEST_F(HostileServer, MessagesQuoteOnlyTheStartOfALongServerText) {
    enrol();
    const fs::path pub = home / "id.pub";
    {
        // `sign` reads a real public key, so that its cases get as far as the server's answer.
        const ProcessResult k =
            run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (home / "id").string()});
        ASSERT_EQ(k.exit_code, 0) << k.err;
    }
    const std::string huge = letters(200000);
    // Tied to the size of `huge`. Each letter is one byte, so the count of letters is also the
    // count of bytes.
    const std::string inAll = "\u2026 (200000 bytes in all)";
    struct Case {
        const char* name;
        json rule;
        std::vector<std::string> args;
        std::string lastLines;  // of stdout and stderr together
    };
    // The dialogue would show these whole: refused, and not quoted at all.
    const auto authorization = [&](const char* member) {
        // Starts from a complete, valid answer, so the long member is the only fault. At 900000
        // letters the body still has to pass the limit on a whole answer, or that message would
        // come instead of the one that names the member.
        json body = {{"device_code", "dc-1"},
                     {"user_code", "WDJB-MJHT"},
                     {"verification_uri", url() + "/device"}};
        body[member] = letters(900000);
        return json{{"path", "/oauth2/device_authorization"}, {"json", body}};
    };
    // Quotes of a message stop at 256 bytes. Where the raw body is quoted, {"error":" takes 10 of
    // them and leaves 246 letters; the total is 10 + 200000 + 2 = 200012. An unknown key type
    // stops at 64.
    const Case cases[] = {
        {"user code of the device authorization",
         authorization("user_code"),
         {"init", url(), "--poll-interval", "1"},
         report("The server's user_code is longer than the limit of 2048 bytes")},
        {"verification URI of the device authorization",
         authorization("verification_uri"),
         {"init", url(), "--poll-interval", "1"},
         report("The server's verification_uri is longer than the limit of 2048 bytes")},
        {"complete verification URI of the device authorization",
         authorization("verification_uri_complete"),
         {"init", url(), "--poll-interval", "1"},
         report("The server's verification_uri_complete is longer than the limit of 2048 bytes")},
        // The body is {"error":"aaa...aaa"}, 200012 bytes.
        {"error status of the device authorization",
         {{"path", "/oauth2/device_authorization"}, {"status", 400}, {"json", {{"error", huge}}}},
         {"init", url()},
         report("Server returned 400 for device_authorization: {\"error\":\"" + letters(246) +
                "\u2026 (200012 bytes in all)")},
        {"error of the token poll",
         {{"path", "/oauth2/token"}, {"status", 400}, {"json", {{"error", huge}}}},
         {"init", url(), "--poll-interval", "1"},
         "\nUnexpected registration error: " + letters(256) + inAll + "\n"},
        {"error of the certificate request",
         {{"path", "/api/v1/ssh/sign"}, {"json", {{"error", huge}}}},
         {"sign", target(), "-k", pub.string()},
         "Certificate request failed: " + letters(256) + inAll + "\n"},
        {"key type of the certificate",
         {{"path", "/api/v1/ssh/sign"}, {"json", {{"certificate", huge + " AAAA"}}}},
         {"sign", target(), "-k", pub.string()},
         kErrorPrefix + "Unexpected response: server did not return an SSH certificate\n" +
             kCausePrefix + "Invalid OpenSSH public key\x1b[0m\n" + kCausePrefix +
             "Unknown key type: " + letters(64) + inAll + "\x1b[0m\n" + kHintLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the log goes, so that its size belongs to this case. Clearing the whole store would
        // take away the enrolment that the `sign` cases use.
        fs::remove(base() / "errors.log");
        scriptBehind(c.rule);
        const ProcessResult r = corvane(c.args);
        EXPECT_EQ(r.exit_code, 1);
        // Joined so that a case need not say which stream carries its message. Only the end is
        // compared, because a command may print other lines first.
        const std::string all = r.out + r.err;
        EXPECT_LT(all.size(), 2048u) << all.substr(0, 300);
        // Fatal, because the subtraction below is unsigned: with shorter output it would wrap
        // round and substr would throw.
        ASSERT_GE(all.size(), c.lastLines.size()) << all;
        EXPECT_EQ(all.substr(all.size() - c.lastLines.size()), c.lastLines);
        if (fs::exists(base() / "errors.log")) {
            EXPECT_LT(fs::file_size(base() / "errors.log"), 4096u);
        }
    }
}

// Each answer either never ends or announces a length far too large. Four things are checked
// together: the message, the peak memory, the time taken, and that the store holds nothing from
// the answer.
TEST_F(HostileServer, EndlessOrHugeAnswersAreCutAtTheLimit) {
    // Each message names the bound that stopped the answer.
    struct Case {
        const char* name;
        json rule;
        bool refresh = false;  // the command refreshes the token of an enrolment first
        // Points at one of the shared messages. A case that leaves it out expects the limit on the
        // whole answer; limits on the header block and on a single header line have their own.
        const std::string* message = &kAnswerTooLarge;
    };
    const Case cases[] = {
        {"endless device authorization",
         {{"path", "/oauth2/device_authorization"}, {"mode", "endless"}, {"unit", "["}}},
        {"endless token poll",
         {{"path", "/oauth2/token"},
          {"mode", "endless"},
          {"body", "{\"error\":\""},
          {"unit", "a"}}},
        // Refused when the length is announced, before any of the body is waited for.
        {"announced 100 MB",
         {{"path", "/oauth2/device_authorization"},
          {"headers", {{"Content-Length", "104857600"}}},
          {"body", "{}"}}},
        // Around the body the limit holds as well: the HTTP library keeps every line it reads
        // there at several times its size.
        {"endless trailers after a short body",
         {{"path", "/oauth2/device_authorization"},
          {"mode", "endless"},
          {"part", "trailers"},
          {"body", "{}"},
          {"unit", "X-T: b\r\n"}}},
        {"endless header lines",
         {{"path", "/oauth2/token"},
          {"mode", "endless"},
          {"part", "headers"},
          {"unit", "X-H: b\r\n"}},
         false,
         &kHeadersTooLarge},
        {"endless interim answers",
         {{"path", "/oauth2/device_authorization"},
          {"mode", "endless"},
          {"part", "interim"},
          {"unit", "HTTP/1.1 102 Processing\r\n\r\n"}},
         false,
         &kHeadersTooLarge},
        {"one header line without end",
         {{"path", "/oauth2/token"},
          {"mode", "endless"},
          {"part", "headers"},
          {"lead", "X-Long: "},
          {"unit", "a"}},
         false,
         &kHeaderLineTooLong},
        {"endless trailers at a token refresh",
         {{"path", "/oauth2/token"},
          {"mode", "endless"},
          {"part", "trailers"},
          {"json", {{"access_token", "at-2"}}},
          {"unit", "X-T: b\r\n"}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->reset();
        fs::remove_all(base());
        // Read after the normal enrolment and before the hostile rule, to compare with the store
        // after the failed refresh.
        std::int64_t expiry = 0;
        if (c.refresh) {
            enrolShortLived();
            expiry = config().at("accessTokenExpiresAt").get<std::int64_t>();
        }
        scriptBehind(c.rule);
        ProcessOptions o = options();
        // A regression fails here, not the machine. The sanitizer reserves terabytes of address
        // space for itself and keeps more memory, so its build is bounded by the plain one.
        if (!kSanitized) o.address_space_limit = std::size_t{1} << 30;
        const auto started = std::chrono::steady_clock::now();
        // Calls run_corvane directly to pass the options with the memory limit. Both branches name
        // the vector type, since a braced list alone cannot stand in a conditional expression.
        const ProcessResult r =
            run_corvane(c.refresh ? std::vector<std::string>{"devices", "revoke", "dev-1"}
                                  : std::vector<std::string>{"init", url(), "--poll-interval", "1"},
                        o);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, report(*c.message)) << r.err.substr(0, 300);
        // Counted in KiB: 64 MiB for the plain build, 512 MiB with the sanitizer. This is memory
        // really used, a much tighter bound than the 1 GiB of address space above, and a slow
        // build-up shows here first.
        EXPECT_LT(r.peak_rss_kib, (kSanitized ? 512 : 64) * 1024);
        EXPECT_LT(took, 10s);  // well before the 20-second time-out of a request
        if (c.refresh) {
            // The body of this answer is complete and holds a new access token, but the trailers
            // after it never end. The answer counts as failed as a whole, so the saved expiry must
            // not move.
            EXPECT_EQ(config().at("accessTokenExpiresAt").get<std::int64_t>(), expiry);
        } else {
            EXPECT_FALSE(fs::exists(serverDir() / "config.json"));
        }
    }
}

// Each lifetime is tried twice, at enrolment and at a refresh, since both turn it into a saved
// expiry. A fraction is cut to whole seconds; a sum past the end of the range becomes the largest
// value instead of wrapping to a time in the past.
TEST_F(HostileServer, AnyNumberIsALifetimeAndTheSumsSaturate) {
    struct Case {
        const char* name;
        json expiresIn;
        std::int64_t lifetime;  // kInt64Max: the expiry is the end of the range
    };
    // The third value is 2^64 - 1, which the JSON library keeps as an unsigned integer that no
    // int64 can hold. The fourth is a double far outside the range, where a plain cast to int64 is
    // undefined in C++, so the range has to be checked before the conversion.
    const Case cases[] = {
        {"fraction", 7199.5, 7199},
        {"largest integer", kInt64Max, kInt64Max},
        {"beyond the integers", json::parse("18446744073709551615"), kInt64Max},
        {"beyond the integers as a float", 1e300, kInt64Max},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At enrolment.
        fs::remove_all(base());
        script({{"polls", {{{"approve", {{"expires_in", c.expiresIn}}}}}}}, json::object());
        std::int64_t before = nowSeconds();
        ProcessResult r = init();
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Without an enrolment config() would throw and end the whole test; this way the remaining
        // cases still run.
        if (r.exit_code != 0) continue;
        std::int64_t expiry = config().at("accessTokenExpiresAt").get<std::int64_t>();
        if (c.lifetime == kInt64Max) {
            EXPECT_EQ(expiry, kInt64Max);
        } else {
            // 7199 seconds are one short of two hours, and the message counts full hours: 7199 /
            // 3600 gives 1.
            EXPECT_NE(r.out.find("\nAccess token valid for 1 hours.\n"), std::string::npos);
            // The command read its clock between `before` and now. If that was from 1000 to 1002,
            // the expiry must lie from 8199 to 8201.
            EXPECT_GE(expiry, before + c.lifetime);
            EXPECT_LE(expiry, nowSeconds() + c.lifetime);
        }

        // At a refresh.
        fs::remove_all(base());
        // The enrolment token is due at once, so the next command refreshes, and only that answer
        // carries the lifetime under test.
        script({{"polls", {{{"approve", {{"expires_in", 30}}}}}},
                {"refreshes", {{{"grant", {{"expires_in", c.expiresIn}}}}}}},
               json::object());
        enrol();
        before = nowSeconds();
        r = corvane({"devices", "revoke", "dev-1"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "Device dev-1 revoked.\n");
        expiry = config().at("accessTokenExpiresAt").get<std::int64_t>();
        if (c.lifetime == kInt64Max) {
            EXPECT_EQ(expiry, kInt64Max);
        } else {
            EXPECT_GE(expiry, before + c.lifetime);
            EXPECT_LE(expiry, nowSeconds() + c.lifetime);
        }
    }
}

// Tokens handed over with a lifetime that is no number are kept, due at once: at enrolment the
// device the user approved stays enrolled, and at a refresh the rotated refresh token is saved,
// so the next command trades it rather than the retired one, which the server takes for theft.
TEST_F(HostileServer, ALifetimeThatIsNoNumberKeepsTheTokensDueAtOnce) {
    struct Case {
        const char* name;
        json expiresIn;
    };
    // The object holds a number inside, which must not be taken for the lifetime.
    const Case cases[] = {
        {"a word", "soon"},
        {"an object", {{"seconds", 7200}}},
        {"a long text", letters(200000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At enrolment.
        server_->reset();
        fs::remove_all(base());
        script({{"polls", {{{"approve", {{"expires_in", c.expiresIn}}}}}}}, json::object());
        std::int64_t before = nowSeconds();
        ProcessResult r = init();
        EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 300);
        EXPECT_NE(r.out.find("\nAuthorized!\n"), std::string::npos) << r.out.substr(0, 300);
        EXPECT_NE(r.out.find("\nAccess token valid for 0 hours.\n"), std::string::npos);
        // Guards config(), which needs the file. The refresh part below enrols anew and runs
        // either way.
        if (r.exit_code == 0) {
            const std::int64_t expiry = config().at("accessTokenExpiresAt").get<std::int64_t>();
            // A lifetime of 0 puts the expiry at the moment the command handled the answer, so it
            // lies between the two clock readings.
            EXPECT_GE(expiry, before);
            EXPECT_LE(expiry, nowSeconds());
        }

        // At a refresh, against a server that rotates refresh tokens.
        server_->reset();
        fs::remove_all(base());
        // Two refresh answers in order: the first with the lifetime that is no number, for dev-1,
        // then a normal one for dev-2.
        script({{"polls", {{{"approve", {{"expires_in", 30}}}}}},
                {"refreshes", {{{"grant", {{"expires_in", c.expiresIn}}}}, "grant"}},
                {"rotate_refresh_tokens", true}},
               json::object());
        enrol();
        before = nowSeconds();
        r = corvane({"devices", "revoke", "dev-1"});
        EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 300);
        EXPECT_EQ(r.out, "Device dev-1 revoked.\n");
        const std::int64_t expiry = config().at("accessTokenExpiresAt").get<std::int64_t>();
        EXPECT_GE(expiry, before);
        EXPECT_LE(expiry, nowSeconds());

        // The saved token is already due, so this command has to refresh again, with the refresh
        // token that the command before it saved.
        r = corvane({"devices", "revoke", "dev-2"});
        EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 300);
        EXPECT_EQ(r.out, "Device dev-2 revoked.\n");
        EXPECT_EQ(r.err, "");
        // One for each command. A count of 1 would mean that the second command took the token for
        // a valid one.
        EXPECT_EQ(refreshes(), 2u);
        const json grant = server_->control("GET", "device_grant");
        // The server lists here each retired refresh token that came back. Both lists stay empty
        // only if the rotated token was saved and used.
        EXPECT_EQ(grant.at("reused_refresh_tokens"), json::array());
        EXPECT_EQ(grant.at("revoked_grants"), json::array());
    }
}

// Ten above the smallest int64, subtracting even a margin of a minute from the expiry would
// overflow, and a wrapped result would look like a token valid for ages. The program must see it
// as expired and refresh once.
TEST_F(HostileServer, StoredExpiryAtTheBottomOfTheRangeIsRefreshed) {
    enrol();
    json stored = config();
    // Only the expiry changes; the tokens stay those of the real enrolment, so the refresh can
    // succeed.
    stored["accessTokenExpiresAt"] = std::numeric_limits<std::int64_t>::min() + 10;
    write_file(serverDir() / "config.json", stored.dump(2));

    const std::int64_t before = nowSeconds();
    const ProcessResult r = corvane({"devices", "revoke", "dev-1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(refreshes(), 1u);
    EXPECT_GE(config().at("accessTokenExpiresAt").get<std::int64_t>(), before + 3600);
}

// The server asks for 60 seconds between polls but lets the request live for only 3. Sleeping for
// the full interval would overrun the deadline, so the wait has to be cut to the time that is
// left.
TEST_F(HostileServer, ApprovalWaitEndsAtItsDeadlineWhateverTheInterval) {
    enrol();
    // Set after enrolment. The certificate request is answered as pending, and so is the poll that
    // follows, so the command can only end by its own deadline.
    script({{"polls", {"approve"}}},
           {{"sign", {{{"pending", {{"interval", 60}, {"expires_in", 3}}}}}},
            {"resumes", {"pending"}}});
    const ProcessResult k =
        run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (home / "id").string()});
    ASSERT_EQ(k.exit_code, 0) << k.err;

    const auto started = std::chrono::steady_clock::now();
    const ProcessResult r = corvane({"sign", target(), "-k", (home / "id.pub").string()});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exit_code, 1);
    const std::string last = "Certificate request failed: Timed out waiting for approval\n";
    ASSERT_GE(r.err.size(), last.size());
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
    // Covers the whole command and is well under the interval of 60 seconds, so a full sleep
    // between polls fails here.
    EXPECT_LT(took, 25s);

    // The wait ends 3 + 10 seconds after the pending answer: one poll then, and the cancel.
    const auto signs = events("sign");
    const auto resumes = events("resume");
    const auto cancels = events("cancel");
    // Fatal, because the first elements are read below and an empty list has none.
    ASSERT_EQ(signs.size(), 1u);
    ASSERT_EQ(resumes.size(), 1u);
    ASSERT_EQ(cancels.size(), 1u);
    // Both times come from the server's record, so the start-up of the command does not count. The
    // expected 13 seconds get half a second of slack below and three above.
    const double cancelledAfter =
        cancels[0].at("at").get<double>() - signs[0].at("at").get<double>();
    EXPECT_GE(cancelledAfter, 12.5);
    EXPECT_LT(cancelledAfter, 16.0);
}

// Each case breaks one store file and expects its path, the reason with the position where there
// is one, and advice that fits the file: the two that `init` writes name the command, the target
// map can only be fixed or deleted.
TEST_F(HostileServer, BrokenStoreFilesAreNamedWithWhatToDo) {
    enrol();
    const fs::path defaults = base() / "defaults.json";
    const fs::path targets = base() / "target-servers.json";
    const fs::path credentials = serverDir() / "config.json";
    const std::string defaultsText = read_file(defaults);
    const std::string credentialsText = read_file(credentials);
    const std::string initAgain = "Fix or delete the file, or run 'corvane init <server>' again.";
    const std::string initDefault =
        "Fix or delete the file, or run 'corvane init <server> --default'.";
    struct Case {
        const char* name;
        fs::path file;
        std::string content;
        std::vector<std::string> args;
        std::string message;
    };
    // Lines and columns count from 1. In the second line of the credentials text, the brace where
    // a value should be is character 13; in the target map, the 1 in place of a colon is character
    // 19. The 100000 brackets stay under 1 MiB, so the depth limit stops them. The 3 MiB of blanks
    // must be refused for their size before parsing, which would report a syntax error instead.
    const Case cases[] = {
        {"defaults not JSON",
         defaults,
         "{\n",
         {"devices", "list"},
         "Cannot read " + defaults.string() + ": not valid JSON at line 2, column 1. " +
             initDefault},
        {"credentials not JSON",
         credentials,
         "{\"accessToken\" : \"x\",\n  \"keyId\" : }",
         {"devices", "list"},
         "Cannot read " + credentials.string() + ": not valid JSON at line 2, column 13. " +
             initAgain},
        {"target map not JSON",
         targets,
         "{\"mappings\": {\"a\" 1}}",
         {"sign", target(), "-k", "none.pub"},
         "Cannot read " + targets.string() +
             ": not valid JSON at line 1, column 19. Fix or delete the file."},
        {"defaults nested too deep",
         defaults,
         std::string(100000, '['),
         {"devices", "list"},
         "Cannot read " + defaults.string() +
             ": the JSON text is nested deeper than the limit of 64 levels. " + initDefault},
        {"credentials too large",
         credentials,
         std::string(3 << 20, ' '),
         {"devices", "list"},
         "Cannot read " + credentials.string() +
             ": the file is larger than the limit of 1 MiB for a store file. " + initAgain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are put back and the target map is removed before the broken content goes in.
        // In any other order the restore could undo the damage, or a file from the case before
        // could cause the failure.
        write_file(defaults, defaultsText);
        write_file(credentials, credentialsText);
        fs::remove(targets);
        write_file(c.file, c.content);
        const ProcessResult r = corvane(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, report(c.message));
    }
}

}  // namespace
}  // namespace corvane::testing
