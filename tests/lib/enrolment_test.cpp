/*
 * Runs the client's device enrolment, start and then poll, against a local test server whose
 * answers are scripted beforehand. The store is in memory and logs its writes in order, and
 * sleeping just moves a fake clock on, so minutes of polling pass without waiting. A test scripts
 * the server, enrols, and then compares three views: the result returned, the store's log and
 * contents, and what the server recorded. Tables reuse one fixture, so server, script and store
 * have to be set anew before a case, in that order, and the clock and the sleeper's records too
 * where a case checks them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <set>

#include "enrolment_fixture.hpp"
#include "lib/corvane_client.hpp"
#include "lib/corvane_http_client.hpp"
#include "lib/dpop_signer.hpp"
#include "util/base64.hpp"

namespace corvane::lib {
namespace {

using nlohmann::json;
using testing::FakeClock;
using testing::FakeSleeper;
using testing::MemoryStore;
using testing::message_of;

// A whole number of seconds, so kStart / 1000 is exact and expiry times can be worked out by
// adding the waits.
constexpr std::int64_t kStart = 1'800'000'000'000;  // fake wall clock, milliseconds

class Enrolment : public testing::DeviceGrantTest {
protected:
    // Starts an enrolment, then polls it on the fake clock.
    RegistrationResult enrol(std::int32_t interval, std::int32_t maxWait, bool setAsDefault = false) {
        // The client is new for each call, while store, clock and sleeper belong to the fixture.
        // The clock therefore stays advanced after the call, and what was stored can be inspected.
        CorvaneClient client(store, url(), false);
        const RegistrationStart start = client.startRegistration("corvane-cli", "signing");
        // The values of the start answer are handed on by the caller, as the poll takes them as
        // arguments. The two numbers are seconds, although the clock counts milliseconds.
        return client.pollRegistration("corvane-cli", start.deviceCode(), start.verificationUri(),
                                       start.userCode(), interval, maxWait, setAsDefault, clock,
                                       sleeper);
    }

    // A fresh server, store and clock for the next case of a table, the polls answered by `polls`.
    void startOver(const json& polls) {
        // The server is reset before it is scripted, so that the script is in force for the next
        // enrolment. The sleeper's records are not cleared here; a test that compares them does so
        // itself.
        server().reset();
        script({{"polls", polls}});
        store = MemoryStore();
        clock.now = kStart;
    }

    MemoryStore store;
    FakeClock clock{kStart};
    // The sleeper holds a reference to the clock above, so its waits move the same time the client
    // reads. It asks the server for the number of polls at the start of each wait.
    FakeSleeper sleeper{clock, [] { return count("poll"); }};
};

// Pins the polling rules: wait first, then poll; a pending answer keeps the interval; slow_down
// lengthens it by 5 seconds; and the limit is looked at after an answer, so a wait may run past
// it.
TEST_F(Enrolment, PollTimingFollowsIntervalDeadlineAndSlowDown) {
    struct Case {
        const char* name;
        std::int32_t interval;
        std::int32_t maxWait;
        json polls;
        std::vector<std::int64_t> sleeps;
        RegistrationState state;
    };
    // The last scripted answer repeats once the list is used up. Zero or negative values act as an
    // interval of 1 and a limit of 5 seconds, hence five waits of 1. With interval 1, limit 5 and
    // slow_down, the first poll comes at second 1, the interval becomes 6, and the second poll at
    // second 7 is past the limit, so the enrolment ends as pending.
    const std::vector<Case> cases = {
        // Exactly one poll, one interval after the start.
        {"limit equals interval", 5, 5, {"pending"}, {5}, RegistrationState::AUTHORIZATION_PENDING},
        // The poll leaves after the deadline and its answer still decides.
        {"interval beyond limit", 10, 5, {"approve"}, {10}, RegistrationState::AUTHORIZED},
        {"zero interval and limit", 0, 0, {"pending"}, {1, 1, 1, 1, 1},
         RegistrationState::AUTHORIZATION_PENDING},
        {"negative interval and limit", -3, -1, {"pending"}, {1, 1, 1, 1, 1},
         RegistrationState::AUTHORIZATION_PENDING},
        {"slow_down adds up", 5, 60, {"slow_down", "slow_down", "pending", "denied"}, {5, 10, 15, 15},
         RegistrationState::ACCESS_DENIED},
        {"slow_down past the deadline", 1, 5, {"slow_down"}, {1, 6},
         RegistrationState::AUTHORIZATION_PENDING},
        {"pending then approval", 2, 600, {"pending", "pending", "approve"}, {2, 2, 2},
         RegistrationState::AUTHORIZED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver(c.polls);
        // The records grow over the life of the fixture, so without this the waits of earlier
        // cases would be compared too.
        sleeper.sleeps.clear();
        sleeper.pollsBefore.clear();

        const RegistrationResult result = enrol(c.interval, c.maxWait);
        // Compared as text so that a failure prints the state's name.
        EXPECT_EQ(toString(result.state()), toString(c.state));
        EXPECT_EQ(sleeper.sleeps, c.sleeps);
        // Never a poll before the first wait, and one poll after each wait.
        std::vector<std::size_t> expectedBefore;
        // Wait number i must begin with i polls seen: three waits give 0, 1, 2. Together with the
        // total below, this rules out a poll before the first wait and two polls in a row.
        for (std::size_t i = 0; i < c.sleeps.size(); ++i) expectedBefore.push_back(i);
        EXPECT_EQ(sleeper.pollsBefore, expectedBefore);
        EXPECT_EQ(count("poll"), c.sleeps.size());
    }
}

TEST_F(Enrolment, EveryPollCarriesAFreshProofOfOneKeyForTheWholeCall) {
    script(json::parse(R"({"polls": ["pending", "slow_down", "approve"]})"));
    const RegistrationResult result = enrol(1, 60);
    ASSERT_EQ(result.state(), RegistrationState::AUTHORIZED);

    std::set<std::string> proofs;
    std::set<std::string> keys;
    // Goes through the requests the server recorded. The start request must carry no proof, as the
    // key matters from the polls on.
    for (const auto& request : server().requests()) {
        if (request.path == "/oauth2/device_authorization") {
            EXPECT_FALSE(request.header("DPoP").has_value());
            continue;
        }
        const auto proof = request.header("DPoP");
        ASSERT_TRUE(proof.has_value());
        proofs.insert(*proof);
        // The header is the part before the first dot and contains the public key, so the
        // signature need not be checked to tell keys apart.
        const std::string header = proof->substr(0, proof->find('.'));
        const auto bytes = base64::decode_url(header);
        // This json type sorts its members, so the same key gives the same text and falls together
        // in the set.
        keys.insert(json::parse(std::string(bytes.begin(), bytes.end())).at("jwk").dump());
    }
    // Three polls make three different proofs, and a single key behind them.
    EXPECT_EQ(proofs.size(), 3u);
    EXPECT_EQ(keys.size(), 1u);
}

TEST_F(Enrolment, OutcomesOtherThanApprovalStoreNothing) {
    struct Case {
        std::string poll;
        RegistrationState state;
        std::string message;
    };
    // Error codes are matched exactly: "Access_Denied" is not access_denied, and " odd " keeps its
    // spaces in the message. A null error and an empty body both read as "unknown", even with
    // status 200.
    const std::vector<Case> cases = {
        {R"("denied")", RegistrationState::ACCESS_DENIED, "Authorization was denied by the user."},
        {R"("expired")", RegistrationState::EXPIRED_TOKEN,
         "Authorization code expired. Restart registration."},
        {R"({"status": 200, "body": ""})", RegistrationState::ERROR,
         "Unexpected registration error: unknown"},
        {R"({"status": 400, "body": {"error": "Access_Denied"}})", RegistrationState::ERROR,
         "Unexpected registration error: Access_Denied"},
        {R"({"status": 400, "body": {"error": " odd "}})", RegistrationState::ERROR,
         "Unexpected registration error:  odd "},
        {R"({"status": 400, "body": {"error": null}})", RegistrationState::ERROR,
         "Unexpected registration error: unknown"},
        {R"("pending")", RegistrationState::AUTHORIZATION_PENDING,
         "Authorization still pending. Complete approval and poll again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.poll);
        startOver(json::array({json::parse(c.poll)}));

        // Calls the client directly instead of through enrol(), to pass a link and a user code
        // that the server never gave out.
        CorvaneClient client(store, url(), false);
        const std::string deviceCode = client.startRegistration("corvane-cli", "signing").deviceCode();
        // Link and user code are never sent; they only come back in the result.
        const RegistrationResult result = client.pollRegistration(
            "corvane-cli", deviceCode, "https://verify.example/device", "USER-CODE", 1, 5, true,
            clock, sleeper);
        EXPECT_EQ(toString(result.state()), toString(c.state));
        EXPECT_EQ(result.message(), c.message);
        EXPECT_EQ(result.serverUrl(), url());
        EXPECT_EQ(result.verificationUri(), "https://verify.example/device");
        EXPECT_EQ(result.userCode(), "USER-CODE");
        EXPECT_EQ(result.deviceCode(), deviceCode);
        // These tests are about presence, not value: without an approval the result has no expiry
        // and no key id.
        EXPECT_FALSE(result.accessTokenExpiresAt() || result.keyId() || result.isDefault());
        // The default server was asked for in this call, yet it must not be written either.
        // Preparing the server is logged as "init" and is not among the writes.
        EXPECT_EQ(store.writes(), std::vector<std::string>{});
    }
}

TEST_F(Enrolment, ApprovalStoresKeyThenCredentialsThenDefault) {
    script(json::parse(R"({"polls": [{"approve": {"expires_in": 7200}}]})"));
    const RegistrationResult result = enrol(5, 60);

    ASSERT_EQ(result.state(), RegistrationState::AUTHORIZED);
    EXPECT_EQ(result.message(), "Device authorized and credentials saved.");
    EXPECT_EQ(store.writes(), (std::vector<std::string>{"key", "credentials", "default"}));
    EXPECT_EQ(store.log.front(), "init " + url());
    // Key and credentials in one save, under the server's lock, so that neither an interrupted
    // save nor a refresh in another process leaves tokens of one key beside the other key.
    EXPECT_EQ(store.pairSaves, 1);
    // Both the start and the poll prepare the server, hence two "init" entries. The default is
    // written after the lock has been released, because the lock covers just the key and
    // credentials.
    EXPECT_EQ(store.log, (std::vector<std::string>{"init " + url(), "init " + url(),
                                                   "lock " + url(), "key", "credentials", "unlock",
                                                   "default"}));

    const DeviceCredentials& creds = store.credentials.at(url());
    const json issued = report().at("issued_tokens");
    // An ASSERT because both entries are indexed below: the access token comes first, the refresh
    // token second.
    ASSERT_EQ(issued.size(), 2u);
    EXPECT_EQ(creds.accessToken(), issued[0].get<std::string>());
    EXPECT_EQ(creds.refreshToken(), issued[1].get<std::string>());
    // The answer arrived after one 5-second wait.
    EXPECT_EQ(creds.accessTokenExpiresAt(), kStart / 1000 + 5 + 7200);
    // Both are in seconds: 1800000000 + 5 + 7200 = 1800007205.
    EXPECT_EQ(result.accessTokenExpiresAt(), creds.accessTokenExpiresAt());

    // Reading the stored text back shows that it is a usable key, and that its id is the one saved
    // with the credentials.
    const DpopSigner stored = DpopSigner::fromPrivateKeyJwk(store.keys.at(url()));
    EXPECT_EQ(stored.getKeyId(), creds.keyId());
    EXPECT_EQ(result.keyId(), creds.keyId());
    // The server saw the same key sign the polls.
    EXPECT_EQ(report().at("enrolled_keys").begin().value(), *creds.keyId());
    EXPECT_EQ(result.isDefault(), true);
    EXPECT_EQ(store.defaultServer, url());
}

TEST_F(Enrolment, TokenAnswerVariants) {
    // One wait of 1 second comes before the answer, so lifetimes count from 1800000001.
    const std::int64_t answeredAt = kStart / 1000 + 1;
    // A marker for the table, since the real token is known only after the server has answered. It
    // is replaced by the reported token in the comparison below.
    const std::string issued = "<issued>";  // the refresh token the server made
    struct Case {
        std::string poll;
        std::optional<std::string> refresh;
        std::int64_t expiresAt;
    };
    // A missing lifetime means 86400 seconds, while one that is present but null or unreadable
    // means 0, so the token expires at the moment of the answer. The text "120" is read as a
    // number. A refresh token that is absent stays absent, and an empty one is stored as empty.
    const std::vector<Case> cases = {
        {R"("approve")", issued, answeredAt + 3600},
        {R"({"approve": {"refresh_token": false}})", std::nullopt, answeredAt + 3600},
        {R"({"approve": {"refresh_token": ""}})", "", answeredAt + 3600},
        {R"({"approve": {"expires_in": "omit"}})", issued, answeredAt + 86400},
        {R"({"approve": {"expires_in": "120"}})", issued, answeredAt + 120},
        {R"({"approve": {"expires_in": null}})", issued, answeredAt},
        // The user has approved: a lifetime with no integer reading keeps the enrolment, its
        // token due at once.
        {R"({"approve": {"expires_in": "soon"}})", issued, answeredAt},
        {R"({"approve": {"expires_in": ""}})", issued, answeredAt},
        {R"({"approve": {"expires_in": "1.5"}})", issued, answeredAt},
        {R"({"approve": {"expires_in": {"seconds": 60}}})", issued, answeredAt},
        {R"({"approve": {"expires_in": [60]}})", issued, answeredAt},
        {R"({"approve": {"expires_in": true}})", issued, answeredAt},
        {R"({"approve": {"expires_in": false}})", issued, answeredAt},
        // An answer with both a token and an error is a success.
        {R"({"status": 200, "body": {"access_token": "at-1", "refresh_token": "rt-1",
                                      "error": "access_denied"}})",
         "rt-1", answeredAt + 86400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.poll);
        startOver(json::array({json::parse(c.poll)}));

        ASSERT_EQ(enrol(1, 5).state(), RegistrationState::AUTHORIZED);
        const DeviceCredentials& creds = store.credentials.at(url());
        EXPECT_EQ(creds.accessTokenExpiresAt(), c.expiresAt);
        // An absent refresh token does not equal the marker, so it falls through to the table's
        // own value and is compared as absent.
        EXPECT_EQ(creds.refreshToken(), c.refresh == issued
                                            ? report().at("issued_tokens")[1].get<std::string>()
                                            : c.refresh);
    }
}

TEST_F(Enrolment, BlankAccessTokenOrUnreadableAnswerFailsAndStoresNothing) {
    // Blank, null and empty tokens count as missing. Although the server approved, the poll throws
    // instead of returning a state.
    for (const json& token : {json(" "), json(nullptr), json("")}) {
        SCOPED_TRACE(token.dump());
        server().reset();
        json poll = json::object();
        // Indexing creates the missing levels, giving {"approve": {"access_token": " "}} for the
        // first case.
        poll["approve"]["access_token"] = token;
        script({{"polls", json::array({poll})}});
        store = MemoryStore();
        EXPECT_EQ(message_of<IllegalStateException>([&] { enrol(1, 5); }),
                  "Missing expected field: access_token");
        EXPECT_EQ(store.writes(), std::vector<std::string>{});
    }

    server().reset();
    // The body is not JSON, so the failure is a syntax error about the answer and not a
    // registration state made from the status 502.
    script(json::parse(R"({"polls": [{"status": 502, "body": "<html>bad gateway</html>"}]})"));
    store = MemoryStore();
    EXPECT_THROW(enrol(1, 5), JsonSyntaxException);
    EXPECT_EQ(store.writes(), std::vector<std::string>{});
}

TEST_F(Enrolment, DefaultServerChoice) {
    struct Case {
        bool setAsDefault;
        std::optional<std::string> existing;
        bool isDefault;
        bool written;
    };
    // The server becomes the default when this is asked for or when there is no default yet. Just
    // the second row, with another default and no request, leaves the old one in place.
    const std::vector<Case> cases = {
        {false, std::nullopt, true, true},
        {false, "https://other.example", false, false},
        {true, "https://other.example", true, true},
        {true, std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.setAsDefault) + " " + c.existing.value_or("none"));
        server().reset();
        script(json::parse(R"({"polls": ["approve"]})"));
        store = MemoryStore();
        // Set directly on the field, so that it does not show up in the log as a write by the
        // client.
        store.defaultServer = c.existing;
        const RegistrationResult result = enrol(1, 5, c.setAsDefault);
        EXPECT_EQ(result.isDefault(), c.isDefault);
        EXPECT_EQ(store.defaultServer, c.written ? std::optional(url()) : c.existing);
        // The default comes last among the writes, so the final entry tells whether it was written
        // at all.
        EXPECT_EQ(store.writes().back(), c.written ? "default" : "credentials");
    }
}

TEST_F(Enrolment, InterruptedWaitEndsThePollWithNothingStored) {
    // Throws at the first wait. As a wait comes before the first poll, no poll reaches the server,
    // although an approval is scripted.
    struct Interrupting final : Sleeper {
        void sleep(std::chrono::milliseconds) override {
            throw InterruptedException("Interrupted while waiting");
        }
    } interrupting;
    script(json::parse(R"({"polls": ["approve"]})"));
    CorvaneClient client(store, url(), false);
    const auto start = client.startRegistration("corvane-cli", "signing");
    // The exception reaches the caller unchanged and is not turned into a result state.
    EXPECT_THROW(client.pollRegistration("corvane-cli", start.deviceCode(), start.verificationUri(),
                                         start.userCode(), 1, 5, true, clock, interrupting),
                 InterruptedException);
    EXPECT_EQ(store.writes(), std::vector<std::string>{});
    EXPECT_EQ(count("poll"), 0u);
}

TEST_F(Enrolment, StartReadsTheDeviceAuthorizationAnswer) {
    struct Case {
        json authorization;
        std::string verificationUri;  // "<complete>" / "<plain>" / the value itself
        std::int64_t expiresIn;
    };
    // As long as the dialogue takes them.
    const std::string longestUri = "https://verify.example/" + std::string(2048 - 23, 'u');
    // The complete link is preferred, and the plain one steps in when it is blank or null. A null
    // or unreadable lifetime gives 600, while negative numbers pass through unchanged, down to the
    // smallest 64-bit value. Texts of exactly 2048 bytes are still accepted: the address before
    // the filler is 23 bytes, and 23 + 2025 = 2048.
    const std::vector<Case> cases = {
        {json::object(), "<complete>", 600},
        {{{"verification_uri_complete", "  "}}, "<plain>", 600},
        {{{"verification_uri_complete", nullptr}, {"expires_in", 3}}, "<plain>", 3},
        {{{"expires_in", nullptr}}, "<complete>", 600},
        {{{"expires_in", "soon"}}, "<complete>", 600},
        {{{"expires_in", -5}}, "<complete>", -5},
        {{{"user_code", " AB CD "}}, "<complete>", 600},
        {{{"expires_in", std::numeric_limits<std::int64_t>::min()}},
         "<complete>",
         std::numeric_limits<std::int64_t>::min()},
        {{{"user_code", std::string(2048, 'A')}}, "<complete>", 600},
        {{{"verification_uri_complete", longestUri}}, longestUri, 600},
        {{{"verification_uri_complete", nullptr}, {"verification_uri", longestUri}},
         longestUri,
         600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorization.dump());
        server().reset();
        script({{"authorization", c.authorization}});
        // The trailing slash must be dropped, since the server URL is expected without it below
        // and also serves as the key in the store.
        CorvaneClient client(store, url() + "/", false);
        const RegistrationStart start = client.startRegistration("corvane-cli", "signing");
        EXPECT_EQ(start.serverUrl(), url());
        const std::string plain = url() + "/device";
        // The server's link contains its usual code even where a case replaces user_code, so the
        // client is seen to take the link as sent and not build it from the code.
        const std::string complete = plain + "?user_code=WDJB-MJHT";
        EXPECT_EQ(start.verificationUri(), c.verificationUri == "<plain>"      ? plain
                                           : c.verificationUri == "<complete>" ? complete
                                                                               : c.verificationUri);
        // Falls back to the server's usual code where the case sets none. Spaces around and inside
        // a code are kept.
        EXPECT_EQ(start.userCode(), c.authorization.value("user_code", std::string("WDJB-MJHT")));
        // rfind with position 0 looks at the start of the text only, so this tests the prefix.
        EXPECT_EQ(start.deviceCode().rfind("dc-", 0), 0u);
        EXPECT_EQ(start.expiresIn(), c.expiresIn);
        const auto request = server().only_request();
        EXPECT_EQ(request.body, "client_id=corvane-cli&scope=signing");
    }
}

TEST_F(Enrolment, StartFailures) {
    struct Case {
        json authorization;
        std::string message;
    };
    // A blank field counts as missing, and when both links are unusable the message names
    // verification_uri. A complete link that is too long fails the start and does not fall back to
    // the plain one. For user_code, 2049 bytes is the first length refused.
    const std::vector<Case> cases = {
        {{{"device_code", nullptr}}, "Missing expected field: device_code"},
        {{{"user_code", "   "}}, "Missing expected field: user_code"},
        {{{"verification_uri_complete", ""}, {"verification_uri", nullptr}},
         "Missing expected field: verification_uri"},
        // The dialogue would show them whole; the message never quotes them.
        {{{"user_code", std::string(2049, 'A')}},
         "The server's user_code is longer than the limit of 2048 bytes"},
        {{{"verification_uri_complete", "https://verify.example/" + std::string(2049, 'u')}},
         "The server's verification_uri_complete is longer than the limit of 2048 bytes"},
        {{{"verification_uri_complete", nullptr},
          {"verification_uri", "https://verify.example/" + std::string(900000, 'u')}},
         "The server's verification_uri is longer than the limit of 2048 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        server().reset();
        script({{"authorization", c.authorization}});
        CorvaneClient client(store, url(), false);
        EXPECT_EQ(message_of<IllegalStateException>(
                      [&] { client.startRegistration("corvane-cli", "signing"); }),
                  c.message);
    }

    server().reset();
    script({{"authorization", {{"status", 503}, {"body", "busy"}}}});
    // Emptied because the log is compared as a whole at the end, and the client above was given
    // the same store.
    store = MemoryStore();
    CorvaneClient client(store, url(), false);
    // Caught by hand because both the status code and the message are checked, and the message
    // includes the response body.
    try {
        client.startRegistration("corvane-cli", "signing");
        ADD_FAILURE() << "no failure";
    } catch (const CorvaneApiException& e) {
        EXPECT_EQ(e.statusCode(), 503);
        EXPECT_STREQ(e.what(), "Server returned 503 for device_authorization: busy");
    }
    // The server's storage was prepared before the request went out.
    EXPECT_EQ(store.log, std::vector<std::string>{"init " + url()});
}

}  // namespace
}  // namespace corvane::lib
