/*
 * Drives the store's getCurrentAccessToken() against a scripted server to pin when a saved access
 * token is reused, when it is traded for a new one and what is written back. A test scripts the
 * refresh answers and runs a whole registration with enrol(), moves the saved expiry with
 * expireIn(), then calls current(). Results are read from three places: the store, the requests
 * the server recorded and the server's report. Expiry is compared exactly, because the helpers
 * share one fixed `now`. enrol() has to come first, since the other helpers look up credentials
 * saved for url().
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

// `enrolled` keeps the credentials as registration left them, while `stored` keeps them as the
// last expireIn() left them. Comparing the store with `stored` therefore shows whether current()
// wrote anything.
class AccessToken : public testing::DeviceGrantTest {
protected:
    // Enrols with the server, then sets the stored expiry relative to `now`.
    void enrol(const json& refreshes = json::array({"grant"})) {
        script({{"polls", json::array({"approve"})}, {"refreshes", refreshes}});
        // Registration gets its own clock and sleeper, so whatever polling does to time leaves
        // `clock`, and with it the expiry arithmetic, untouched.
        FakeClock enrolClock(now * 1000);
        FakeSleeper sleeper(enrolClock, [] { return std::size_t{0}; });
        CorvaneClient client(store, url(), false);
        const auto start = client.startRegistration("corvane-cli", "signing");
        // A failed ASSERT_EQ returns from enrol() only, not from the test that called it, and it
        // compiles only while enrol() returns void.
        ASSERT_EQ(client.pollRegistration("corvane-cli", start.deviceCode(), start.verificationUri(),
                                          start.userCode(), 1, 5, false, enrolClock, sleeper)
                      .state(),
                  RegistrationState::AUTHORIZED);
        enrolled = store.credentials.at(url());
        // Drops the registration traffic so that refreshes() and only_request() see just what the
        // test causes. The report is not cleared by this: issued_tokens still begins with the two
        // tokens of the enrolment.
        server().clear_requests();
    }

    // Without `refresh` the saved refresh token is kept, so this helper can blank a refresh token
    // but cannot remove it. A test that needs none at all saves its own credentials.
    void expireIn(std::int64_t seconds, std::optional<std::string> refresh = std::nullopt) {
        const DeviceCredentials& c = store.credentials.at(url());
        // `c` refers into the store being written; the new value is fully built from it before
        // saveCredentials() runs.
        store.saveCredentials(DeviceCredentials(c.serverUrl(), c.accessToken(),
                                                refresh ? refresh : c.refreshToken(), now + seconds,
                                                c.keyId()));
        stored = store.credentials.at(url());
    }

    std::string current() {
        const DpopSigner signer = store.loadDpopSigner(url());
        return store.getCurrentAccessToken(url(), signer, false, clock);
    }

    // Counts since the last clear_requests() or reset(), so a test that calls current() repeatedly
    // has to clear in between or expect the sum.
    std::size_t refreshes() {
        std::size_t n = 0;
        for (const auto& r : server().requests()) n += r.path == "/oauth2/token" ? 1u : 0u;
        return n;
    }

    std::int64_t now = SystemClock::instance().nowSeconds();
    // If the reading were rounded up it would be now + 1, and a token saved with expireIn(61)
    // would have 60 seconds left and be traded.
    FakeClock clock{now * 1000 + 999};  // late in the second: still `now`
    MemoryStore store;
    std::optional<DeviceCredentials> enrolled;
    std::optional<DeviceCredentials> stored;
};

// The margin includes its limit: 61 seconds left means the token is used as it is, with no request
// and no write, and 60 left means it is traded.
TEST_F(AccessToken, SixtySecondMargin) {
    enrol();
    expireIn(61);
    EXPECT_EQ(current(), stored->accessToken());
    EXPECT_EQ(refreshes(), 0u);
    EXPECT_EQ(store.credentials.at(url()), *stored);

    // Each pass starts from the pair the previous pass saved. Only one grant is scripted for the
    // three trades, so the loop needs the server to go on granting after that.
    for (std::int64_t left : {60, 0, -3600}) {
        SCOPED_TRACE(left);
        expireIn(left);
        server().clear_requests();
        const std::string token = current();
        EXPECT_NE(token, stored->accessToken());
        EXPECT_EQ(refreshes(), 1u);
        EXPECT_EQ(store.credentials.at(url()).accessToken(), token);
    }
}

// A refresh token is good for one trade only, so a due token is traded under the server's lock,
// after reading the store again: what another process saved meanwhile is used as it is.
TEST_F(AccessToken, ADueTokenIsTradedUnderTheLockFromAFreshRead) {
    enrol();
    expireIn(61);
    store.log.clear();
    current();
    EXPECT_EQ(store.log, std::vector<std::string>{}) << "a token with time left takes no lock";

    expireIn(0);
    store.log.clear();
    current();
    // The look that finds the token due leaves no entry, as the empty log above shows. The
    // "credentials" entry is thus the second read, and its place between lock and unlock is what
    // the test is after.
    EXPECT_EQ(store.log, (std::vector<std::string>{"lock " + url(), "credentials", "unlock"}));
    EXPECT_EQ(refreshes(), 1u);

    expireIn(0);
    server().clear_requests();
    const DeviceCredentials elsewhere(url(), std::string("at-elsewhere"),
                                      std::string("rt-elsewhere"), now + 3600, enrolled->keyId());
    // Plays another process that saves a fresh pair while this one waits. With 3600 seconds left,
    // the second read finds nothing due and the refresh token is not spent.
    store.whileWaitingForTheLock = [&] { store.saveCredentials(elsewhere); };
    EXPECT_EQ(current(), "at-elsewhere");
    EXPECT_EQ(refreshes(), 0u);
    EXPECT_EQ(store.credentials.at(url()), elsewhere);

    expireIn(0);
    // A lock that cannot be had has to end the call before any request: trading without it could
    // spend a refresh token another process is also using.
    store.whileWaitingForTheLock = [] { throw InputOutputException("Timed out"); };
    EXPECT_THROW(current(), InputOutputException);
    EXPECT_EQ(refreshes(), 0u);
    EXPECT_EQ(store.credentials.at(url()), *stored);
}

TEST_F(AccessToken, RefreshRequestCarriesAProofOfTheEnrolledKeyWithoutAth) {
    enrol();
    expireIn(60);
    current();
    const auto request = server().only_request();
    // Compared as a whole, so a further parameter or another order fails too.
    EXPECT_EQ(request.body, "refresh_token=" + *stored->refreshToken() + "&grant_type=refresh_token");
    EXPECT_FALSE(request.header("Authorization").has_value());
    const std::string proof = request.header("DPoP").value_or("");
    // A proof is header.claims.signature, and the part between the first and last dot is taken.
    // For "aa.bbb.cc" the dots are at 2 and 6, giving 3 characters from position 3.
    const auto claimsPart = proof.substr(proof.find('.') + 1, proof.rfind('.') - proof.find('.') - 1);
    const auto bytes = base64::decode_url(claimsPart);
    const json claims = json::parse(std::string(bytes.begin(), bytes.end()));
    // "ath" ties a proof to the access token sent with it, and a refresh request sends none.
    EXPECT_FALSE(claims.contains("ath"));
    EXPECT_EQ(claims.at("htu"), url() + "/oauth2/token");
    // The server's own checks (signature, key of the enrolment, fresh jti) run in TearDown.
}

TEST_F(AccessToken, RefreshAnswerTable) {
    // Markers for tokens known only at run time; any other value in the refreshToken column is
    // expected literally, such as the empty string.
    const std::string issued = "<issued>";
    const std::string kept = "<kept>";
    struct Case {
        std::string refresh;  // the server's refresh outcome
        std::optional<std::string> refreshToken;
        std::int64_t lifetime;
    };
    // A lifetime left out counts as a day, 86400 seconds, whereas null counts as 0. An absent
    // refresh token keeps the old one, but an empty one replaces it.
    const std::vector<Case> cases = {
        {R"("grant")", issued, 3600},
        {R"({"grant": {"refresh_token": false}})", kept, 3600},
        {R"({"grant": {"refresh_token": ""}})", "", 3600},
        {R"({"grant": {"expires_in": "omit"}})", issued, 86400},
        {R"({"grant": {"expires_in": null}})", issued, 0},
        {R"({"grant": {"expires_in": "120"}})", issued, 120},
        {R"({"grant": {"expires_in": 45}})", issued, 45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refresh);
        // Both sides start afresh for each row; otherwise issued_tokens would grow across rows and
        // the fixed indexes below would point at older tokens.
        server().reset();
        store = MemoryStore();
        enrol(json::array({json::parse(c.refresh)}));
        expireIn(10);

        const std::string token = current();
        const json tokens = report().at("issued_tokens");
        // Enrolment issued two; the refresh one or two more.
        EXPECT_EQ(token, tokens[2].get<std::string>());
        const DeviceCredentials& after = store.credentials.at(url());
        EXPECT_EQ(after.accessToken(), token);
        // tokens[3] exists only where the refresh also issued a refresh token, so it is read only
        // in the branch for `issued`; indexing a const json array past its end is undefined.
        EXPECT_EQ(after.refreshToken(),
                  c.refreshToken == issued ? std::optional(tokens[3].get<std::string>())
                  : c.refreshToken == kept ? stored->refreshToken()
                                           : c.refreshToken);
        // Counted from the moment read before the request.
        EXPECT_EQ(after.accessTokenExpiresAt(), now + c.lifetime);
        EXPECT_EQ(after.keyId(), enrolled->keyId());
        EXPECT_EQ(after.serverUrl(), url());
    }
}

// The server has retired the refresh token it was sent once it answers: an answer with tokens
// but a lifetime with no integer reading is saved, due at once, so the next use trades the new
// refresh token, which a rotating server takes as it should.
TEST_F(AccessToken, ALifetimeWithNoIntegerReadingKeepsTheTokensAndIsDueAtOnce) {
    const json odd[] = {"soon", "", "1.5", json::object({{"seconds", 60}}), json::array({60}),
                        true, false};
    for (const json& expiresIn : odd) {
        SCOPED_TRACE(expiresIn.dump());
        server().reset();
        store = MemoryStore();
        enrol();
        // Replaces the refresh script enrol() set: the first trade gets the odd lifetime, the
        // second a plain grant.
        script({{"refreshes", json::array({{{"grant", {{"expires_in", expiresIn}}}}, "grant"})},
                {"rotate_refresh_tokens", true}});
        expireIn(0);

        const std::string token = current();
        const json tokens = report().at("issued_tokens");
        // Has to stop the test here, as the lines below index this array.
        ASSERT_EQ(tokens.size(), 4u);
        EXPECT_EQ(token, tokens[2].get<std::string>());
        const DeviceCredentials& after = store.credentials.at(url());
        EXPECT_EQ(after.accessToken(), token);
        EXPECT_EQ(after.refreshToken(), tokens[3].get<std::string>());
        EXPECT_EQ(after.accessTokenExpiresAt(), now);

        // The saved expiry is `now`, inside the margin, so this call trades again without
        // expireIn(). It must send the rotated token; sending the first one again would show up in
        // reused_refresh_tokens.
        const std::string next = current();
        EXPECT_EQ(next, report().at("issued_tokens")[4].get<std::string>());
        EXPECT_EQ(refreshes(), 2u);
        EXPECT_EQ(report().at("reused_refresh_tokens"), json::array());
        EXPECT_EQ(report().at("revoked_grants"), json::array());
    }
}

// The null lifetime makes the new token due at once and the empty refresh token is saved over the
// old one, so the second call fails before it sends anything.
TEST_F(AccessToken, AnEmptyRotatedRefreshTokenEndsRenewal) {
    enrol(json::parse(R"([{"grant": {"refresh_token": "", "expires_in": null}}])"));
    expireIn(0);
    current();
    server().clear_requests();
    EXPECT_EQ(message_of<IllegalStateException>([&] { current(); }),
              "Access token expired and no refresh token available. Run 'corvane init " + url() +
                  "' again.");
    EXPECT_EQ(refreshes(), 0u);
}

TEST_F(AccessToken, FailuresWriteNothing) {
    struct Case {
        std::string refresh;
        std::string message;  // empty: only the kind is checked
    };
    const std::vector<Case> cases = {
        {R"({"grant": {"access_token": null}})",
         "Token refresh failed: no access_token returned by server"},
        {R"({"grant": {"access_token": "  "}})",
         "Token refresh failed: no access_token returned by server"},
        {R"({"status": 200, "body": {"token_type": "DPoP"}})",
         "Token refresh failed: no access_token returned by server"},
        {R"({"status": 400, "body": {"error": "invalid_grant"}})",
         R"(Server returned 400 for refresh_token: {"error":"invalid_grant"})"},
        {R"({"status": 200, "body": "<html></html>"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refresh);
        server().reset();
        store = MemoryStore();
        enrol(json::array({json::parse(c.refresh)}));
        expireIn(30);
        // The type of the exception is part of the expectation: a refusal carries its status, a
        // 200 without a usable token is an illegal state, and a body that is not JSON fails in
        // parsing. The last handler accepts only the row with an empty message.
        try {
            current();
            ADD_FAILURE() << "no failure";
        } catch (const CorvaneApiException& e) {
            EXPECT_EQ(e.statusCode(), 400);
            EXPECT_EQ(e.what(), c.message);
        } catch (const IllegalStateException& e) {
            EXPECT_EQ(e.what(), c.message);
        } catch (const JsonException& e) {
            EXPECT_EQ(c.message, "");
        }
        EXPECT_EQ(store.credentials.at(url()), *stored);
        EXPECT_EQ(refreshes(), 1u);
    }
}

TEST_F(AccessToken, NothingToRefreshWith) {
    MemoryStore empty;
    const DpopSigner signer = DpopSigner::generate();
    const std::string other = "https://never-enrolled.example:8443";
    EXPECT_EQ(message_of<IllegalStateException>(
                  [&] { empty.getCurrentAccessToken(other, signer, false, clock); }),
              "Not initialised for " + other + " \u2014 run 'corvane init " + other + "' first");

    enrol();
    // An empty optional would mean "keep" to expireIn(), but these hold a blank string, so the
    // blank value is really saved.
    for (const std::optional<std::string>& refresh :
         {std::optional<std::string>(""), std::optional<std::string>(" \t")}) {
        expireIn(60, refresh);
        EXPECT_EQ(message_of<IllegalStateException>([&] { current(); }),
                  "Access token expired and no refresh token available. Run 'corvane init " +
                      url() + "' again.");
    }
    store.saveCredentials(DeviceCredentials(url(), "at", std::nullopt, now, enrolled->keyId()));
    EXPECT_EQ(message_of<IllegalStateException>([&] { current(); }),
              "Access token expired and no refresh token available. Run 'corvane init " + url() +
                  "' again.");
    EXPECT_EQ(refreshes(), 0u);
}

TEST_F(AccessToken, TheServerRefusesARefreshSignedByAnotherKey) {
    enrol();
    expireIn(0);
    const DpopSigner stranger = DpopSigner::generate();
    EXPECT_THROW(store.getCurrentAccessToken(url(), stranger, false, clock), CorvaneApiException);
    EXPECT_EQ(report().at("proof_failures"),
              json::array({"refresh proof signed by another key than the enrolled one"}));
    // This test causes a proof failure on purpose, so it opts out of the fixture's expectation of
    // clean proofs.
    expectCleanProofs_ = false;
}

}  // namespace
}  // namespace corvane::lib
