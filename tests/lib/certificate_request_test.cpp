// Certificate requests, the approval wait and device revocation against the test server's
// ssh_sign handler, on a fake clock. The device is enrolled through the server's device grant,
// so every request is checked there for its token and DPoP proof.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include "enrolment_fixture.hpp"
#include "lib/corvane_client.hpp"
#include "lib/corvane_http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::lib {
namespace {

using nlohmann::json;
using testing::FakeClock;
using testing::FakeSleeper;
using testing::MemoryStore;
using Approval = CorvaneClient::CertificateApprovalException;
using Outcome = Approval::Outcome;

constexpr std::int64_t kStart = 1'800'000'000'000;  // fake wall clock, milliseconds

// The arguments of one onPending call, copied so that a test can compare them after the wait has
// ended.
struct Pending {
    std::string transactionId;
    std::chrono::system_clock::time_point expiresAt;
};

// Keeps the calls in the order they come. A test that goes through several waits clears the list
// itself, because the fixture makes one listener per test and not one per wait.
class RecordingListener final : public CorvaneClient::ApprovalListener {
public:
    void onPending(const std::string& transactionId,
                   std::chrono::system_clock::time_point expiresAt) override {
        calls.push_back({transactionId, expiresAt});
    }
    std::vector<Pending> calls;
};

std::chrono::system_clock::time_point at(std::int64_t millis) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
}

// Runs f and hands back what it threw, of whatever type, or null when it returned normally. The
// tables use this to run a case first, check listener, sleeps and events, and only then sort out
// the failure by rethrowing it.
std::exception_ptr failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Gives each test a store that already holds an enrolled device, a clock standing at kStart, and
// an SSH public key shared by the suite. request() runs one certificate request with these
// members, scriptSign() decides how the server answers it, and report() and events() read back
// what the server saw.
class CertificateRequest : public testing::DeviceGrantTest {
protected:
    // The base suite comes up first and goes down last, so the key directory lives inside the
    // server's lifetime. The key pair is made once, as no test changes it and each ssh-keygen run
    // costs a process.
    static void SetUpTestSuite() {
        DeviceGrantTest::SetUpTestSuite();
        keyDir_ = std::make_unique<corvane::testing::TempDir>();
        const auto key = keyDir_->path() / "id_ed25519";
        const auto r = corvane::testing::run(
            {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "user@ws", "-f", key.string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        publicKey_ = corvane::testing::read_file(key.string() + ".pub");
        // The .pub file ends in a line break, which must not be part of the key text the tests
        // expect in the request body. For "abc\n" the last other character is at 2, so the text is
        // cut from 3 on. A text of nothing but line breaks gives npos + 1, which is 0, and becomes
        // empty.
        publicKey_.erase(publicKey_.find_last_not_of('\n') + 1);
    }
    static void TearDownTestSuite() {
        // The directory is held by a static member, which would otherwise keep it until the
        // program exits.
        keyDir_.reset();
        DeviceGrantTest::TearDownTestSuite();
    }

    // Enrols through the real registration calls and not by writing credentials into the store, so
    // the server knows the token and key that later requests carry. The rules must be set before
    // startRegistration, since the device grant is one of them.
    void SetUp() override {
        DeviceGrantTest::SetUp();
        scriptSign({});
        // Enrolment gets its own sleeper so that the member sleeper has an empty record when the
        // test starts; tests that expect no wait check exactly that. There are no resume polls to
        // count here, hence the constant 0.
        FakeSleeper enrolSleeper(clock, [] { return std::size_t{0}; });
        CorvaneClient client(store, url(), false);
        const auto start = client.startRegistration("corvane-cli", "signing");
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // half-enrolled store.
        ASSERT_EQ(client.pollRegistration("corvane-cli", start.deviceCode(),
                                          start.verificationUri(), start.userCode(), 1, 5, false,
                                          clock, enrolSleeper)
                      .state(),
                  RegistrationState::AUTHORIZED);
        // Takes back any time the enrolment wait has added, so that expected instants can be
        // written as kStart plus an offset. The enrolment requests are dropped as well, or
        // only_request() would find more than the one the test sends.
        clock.now = kStart;
        server().clear_requests();
    }

    // The server handler notes failed checks in its report instead of only answering with an
    // error. Looking here makes a test fail for them even if its own expectations hold. It has to
    // happen before the base class takes its part down.
    void TearDown() override {
        EXPECT_EQ(report().at("failures"), json::array());
        DeviceGrantTest::TearDown();
    }

    // The ssh_sign script (tests/server/ssh_sign.py) next to the device grant.
    void scriptSign(const json& args, const json& grant = {{"polls", {"approve"}}}) {
        // Both rules go out together, so a test that scripts only the signing side also sets the
        // default grant again. A test that needs token refreshes passes its own grant as the
        // second argument.
        server().set_rules(json::array(
            {{{"path_prefix", "/oauth2/"}, {"handler", "device_grant"}, {"args", grant}},
             {{"path_prefix", "/api/v1/"}, {"handler", "ssh_sign"}, {"args", args}}}));
    }
    static json report() { return server().control("GET", "ssh_sign"); }
    // A new scene: no requests, events or certificates recorded; tokens stay valid.
    static void forget() {
        // Two separate records: the server's log of HTTP requests, and the ssh_sign handler's own
        // events and certificates. Clearing just one would leave either only_request() or events()
        // counting the previous case.
        server().clear_requests();
        server().control("DELETE", "ssh_sign");
    }
    // Counts the handler's events of one kind, such as "resume" or "cancel". It asks the server
    // anew on each call, so the number is current even in the middle of a wait, which the member
    // sleeper relies on.
    static std::size_t events(const std::string& kind) {
        std::size_t n = 0;
        const json all = report().at("events");
        for (const auto& e : all) n += e.at("kind") == kind ? 1u : 0u;
        return n;
    }

    // Builds a new client for each call, so whatever carries over between two requests, such as a
    // refreshed token, does so through the store. Listener, clock and sleeper are the fixture's
    // and keep their state from call to call.
    std::string request(const std::optional<std::string>& type = "ED25519",
                        const std::optional<std::string>& zone = "UTC") {
        CorvaneClient client(store, url(), false);
        return client.requestCertificate("alice", "SHA256:host", publicKey_, type, zone, listener,
                                         clock, sleeper);
    }

    MemoryStore store;
    FakeClock clock{kStart};
    // Must be declared after the clock it refers to, as members are set up in the order of
    // declaration. The function gives the number of resume polls the server has seen when a sleep
    // begins; the sleeper's pollsBefore list holds these numbers.
    FakeSleeper sleeper{clock, [] { return events("resume"); }};
    RecordingListener listener;
    static inline std::unique_ptr<corvane::testing::TempDir> keyDir_;
    static inline std::string publicKey_;
};

// With no script the server signs at once, so neither the listener nor the sleeper may be touched.
// The text is then given to ssh-keygen, which shows that it is a certificate OpenSSH can read and
// not just the same string on both sides.
TEST_F(CertificateRequest, IssuedCertificateIsTheServersRealOneForTheKey) {
    const std::string certificate = request();
    const json issued = report().at("certificates");
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(certificate, issued.at(0).get<std::string>());
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_TRUE(sleeper.sleeps.empty());

    corvane::testing::TempDir dir;
    corvane::testing::write_file(dir / "id-cert.pub", certificate + "\n");
    const auto shown = corvane::testing::run({"ssh-keygen", "-L", "-f", (dir / "id-cert.pub").string()});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_NE(shown.out.find("user certificate"), std::string::npos) << shown.out;
    // The spaces before and the line break after the name tie the match to a line that ends in the
    // bare principal. A mention of alice inside a longer text, as in a quoted key identifier, does
    // not count.
    EXPECT_NE(shown.out.find("        alice\n"), std::string::npos) << shown.out;
}

// A blank or absent zone is replaced by the system's, and a blank or absent type by ED25519.
// Anything else goes out untouched: " Asia/Tokyo " keeps its spaces, so blankness is tested on a
// trimmed view but the original is sent.
TEST_F(CertificateRequest, RequestBodyTakesTheZoneAndTypeAsGivenOrTheirDefaults) {
    // Fixes the zone the client finds as the system's. It differs from the zones given in the
    // table, so a default used in the wrong place shows up.
    corvane::testing::ScopedEnv tz("TZ", "Europe/Berlin");
    struct Case {
        std::optional<std::string> type;
        std::optional<std::string> zone;
        std::string sentType;
        std::string sentZone;
    };
    const std::vector<Case> cases = {
        {"ED25519", std::nullopt, "ED25519", "Europe/Berlin"},
        {"ED25519", "", "ED25519", "Europe/Berlin"},
        {"ED25519", " \t", "ED25519", "Europe/Berlin"},
        {"ED25519", " Asia/Tokyo ", "ED25519", " Asia/Tokyo "},
        {std::nullopt, "UTC", "ED25519", "UTC"},
        {"  ", "UTC", "ED25519", "UTC"},
        {" rsa", "UTC", " rsa", "UTC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentType + "|" + c.sentZone);
        forget();
        request(c.type, c.zone);
        const auto sent = server().only_request();
        // Compares the text and not parsed JSON, so the order of the members and the compact form
        // count too. ordered_json is needed for this: the plain json type would sort the members
        // by name.
        EXPECT_EQ(sent.body, nlohmann::ordered_json({{"public_key", publicKey_},
                                   {"principal", "alice"},
                                   {"server_fingerprint", "SHA256:host"},
                                   {"timezone", c.sentZone},
                                   {"certificate_type", c.sentType}})
                                 .dump());
    }
}

// A first answer that is not pending settles the matter at once, as a certificate or as an
// IllegalStateException. Outer white space is trimmed from a certificate but kept in an error
// text, and a blank error counts as no error, which leaves the message about the missing
// certificate.
TEST_F(CertificateRequest, FirstAnswerWithoutWaiting) {
    struct Case {
        const char* name;
        json sign;
        std::string result;  // the certificate text with {certificate} for the real one
        // Empty when the case is to yield a certificate; otherwise the exact message.
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"spaces and line break around", {{"issue", {{"text", "  {certificate}\n"}}}},
         "{certificate}", ""},
        {"white space only", {{"issue", {{"text", " \n\t"}}}}, "",
         "Certificate response missing certificate"},
        {"error text kept as it is", {{"status", 200}, {"body", {{"error", " Policy: no sign "}}}},
         "", " Policy: no sign "},
        {"blank error", {{"status", 200}, {"body", {{"error", "  "}}}}, "",
         "Certificate response missing certificate"},
        {"empty answer", {{"status", 200}, {"body", ""}}, "",
         "Certificate response missing certificate"},
        {"other status wins nothing", {{"status", 200}, {"body", {{"status", "approved"}}}}, "",
         "Certificate response missing certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scriptSign({{"sign", {c.sign}}});
        std::string certificate;
        const auto failure = failureOf([&] { certificate = request(); });
        if (c.failure.empty()) {
            ASSERT_EQ(failure, nullptr);
            const json issued = report().at("certificates");
            // This loop does not call forget(), so the certificates of earlier cases may still be
            // listed and the newest is the one to compare with. It is the bare text, so equality
            // also shows that the client has trimmed the answer.
            EXPECT_EQ(certificate, issued.back().get<std::string>());
        } else {
            // The handler for Approval stands first so that an approval failure is reported as
            // wrong whatever its base class. An exception of a type named in neither handler
            // leaves the test body, and GoogleTest counts that as a failure too.
            try {
                std::rethrow_exception(failure);
            } catch (const Approval&) {
                ADD_FAILURE() << "an approval failure";
            } catch (const IllegalStateException& e) {
                EXPECT_EQ(std::string(e.what()), c.failure);
            }
        }
    }
    // The listener is not cleared between the cases, so one check after the loop speaks for all of
    // them.
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_EQ(events("resume"), 0u);
}

// On the first request "approval_denied" has no special meaning and stays an API failure with its
// status and body. The same word in the answer to a resume poll becomes Outcome::DENIED, as
// ResumeAnswers shows.
TEST_F(CertificateRequest, FirstRequestRefusedReachesTheCallerUnchanged) {
    scriptSign({{"sign", {{{"status", 403}, {"body", {{"error", "approval_denied"}}}}}}});
    try {
        request();
        FAIL() << "no failure";
    } catch (const CorvaneApiException& e) {
        EXPECT_EQ(e.statusCode(), 403);
        EXPECT_EQ(std::string(e.what()), "Server returned 403 for sign: {\"error\":\"approval_denied\"}");
    }
}

// Without a usable transaction identifier there is nothing to poll for, cancel or show to the
// user. The check must therefore come before the listener is called, and the failure must not try
// to send a cancel.
TEST_F(CertificateRequest, PendingAnswerWithoutTransactionIdTellsNoOne) {
    for (const json& id : {json(nullptr), json("  ")}) {
        SCOPED_TRACE(id.dump());
        scriptSign({{"sign", {{{"pending", {{"members", {{"transaction_id", id}}}}}}}}});
        EXPECT_EQ(testing::message_of<IllegalStateException>([&] { request(); }),
                  "Missing expected field: transaction_id");
    }
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_EQ(events("resume") + events("cancel"), 0u);
}

TEST_F(CertificateRequest, ApprovalTiming) {
    struct Case {
        const char* name;
        json pending;  // members of the pending answer; null leaves one out
        // Answers to the resume polls in order. The last one serves for all later polls too, so a
        // single "pending" is enough for fifty of them.
        json resumes;
        // This is the server's window without the 10 extra seconds: 20 here goes with sleeps that
        // add up to 30.
        std::int64_t listenerSeconds;       // the listener's instant after the start
        std::vector<std::int64_t> sleeps;  // seconds
        bool approved;
    };
    // The round brackets matter: they ask for n elements of value s, where braces would make a
    // list of the two numbers n and s.
    const auto every = [](std::size_t n, std::int64_t s) { return std::vector<std::int64_t>(n, s); };
    const std::vector<Case> cases = {
        // 100 seconds of polling every 2 seconds.
        {"server gives no times", {{"expires_in", nullptr}, {"interval", nullptr}}, {"pending"}, 90,
         every(50, 2), false},
        // A 1-second window: the deadline is 11 seconds after the start.
        {"nothing left, no pause", {{"expires_in", 0}, {"interval", 0}}, {"pending"}, 1,
         every(11, 1), false},
        // The last sleep ends at the 11-second deadline, not one interval past it.
        {"negative expiry", {{"expires_in", -30}, {"interval", 3}}, {"pending"}, 1, {3, 3, 3, 2},
         false},
        {"interval as text", {{"expires_in", "20"}, {"interval", "7"}}, {"pending"}, 20,
         {7, 7, 7, 7, 2}, false},
        {"approved on the third poll", {{"expires_in", 60}, {"interval", 5}},
         {"pending", "pending", "approve"}, 60, every(3, 5), true},
        {"approved on the last poll at the deadline", {{"expires_in", 5}, {"interval", 4}},
         {"pending", "pending", "pending", "approve"}, 5, {4, 4, 4, 3}, true},
        // The server's interval cannot carry the first poll past the deadline of 13 seconds.
        {"interval longer than the wait", {{"expires_in", 3}, {"interval", 60}}, {"pending"}, 3,
         {13}, false},
        {"interval of decades", {{"expires_in", 30}, {"interval", 999'999'999'999}}, {"pending"},
         30, {40}, false},
        {"fractional times", {{"expires_in", 4.9}, {"interval", 6.5}}, {"pending"}, 4, {6, 6, 2},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        scriptSign({{"sign", {{{"pending", {{"transaction_id", "tx-1"}, {"members", c.pending}}}}}},
                    {"resumes", c.resumes}});
        // Clock, sleeper and listener outlive the single case. The previous wait has moved the
        // clock, and the instants below are counted from kStart.
        clock.now = kStart;
        sleeper.sleeps.clear();
        sleeper.pollsBefore.clear();
        listener.calls.clear();

        std::string certificate;
        const auto failure = failureOf([&] { certificate = request(); });
        ASSERT_EQ(listener.calls.size(), 1u);
        EXPECT_EQ(listener.calls[0].transactionId, "tx-1");
        // In the case without server times this is kStart + 90 * 1000, which is 1'800'000'090'000
        // milliseconds.
        EXPECT_EQ(listener.calls[0].expiresAt, at(kStart + c.listenerSeconds * 1000));
        EXPECT_EQ(sleeper.sleeps, c.sleeps);
        // One resume poll after each wait, none before the first.
        std::vector<std::size_t> before;
        // For the sleeps 3, 3, 3, 2 the list is 0, 1, 2, 3, and the event count below is 4.
        // Together they show that sleep and poll alternate, starting with a sleep and ending with
        // a poll.
        for (std::size_t i = 0; i < c.sleeps.size(); ++i) before.push_back(i);
        EXPECT_EQ(sleeper.pollsBefore, before);
        EXPECT_EQ(events("resume"), c.sleeps.size());
        if (c.approved) {
            EXPECT_EQ(failure, nullptr);
            EXPECT_EQ(certificate, report().at("certificates").back().get<std::string>());
            EXPECT_EQ(events("cancel"), 0u);
        } else {
            try {
                std::rethrow_exception(failure);
            } catch (const Approval& e) {
                EXPECT_EQ(e.outcome, Outcome::TIMED_OUT);
                EXPECT_EQ(std::string(e.what()), "Timed out waiting for approval");
            }
            // Exactly one cancel, for the transaction, after the last poll.
            const json all = report().at("events");
            // Fatal, since the lines after it take the last event to be that cancel.
            ASSERT_EQ(events("cancel"), 1u);
            EXPECT_EQ(all.back().at("kind"), "cancel");
            EXPECT_EQ(all.back().at("transaction_id"), "tx-1");
        }
    }
}

// Wall clock and monotonic clock apart: the wait counts on the monotonic one only.
class SplitClock final : public Clock {
public:
    std::int64_t nowMillis() const override { return wall; }
    std::int64_t monotonicNanos() const override { return monotonic; }
    std::int64_t wall = kStart;
    // 5 seconds in nanoseconds, far from the wall clock's value, so that code which mixed the two
    // clocks would get a deadline that is plainly wrong.
    std::int64_t monotonic = 5'000'000'000;
};

// The window of 10 seconds plus the 10 extra makes 20 seconds, or 10 sleeps of 2. That number must
// be the same whether the wall clock loses or gains an hour at every sleep. Measured on the wall
// clock, the wait would end after one sleep when it jumps forward and go on without end when it
// jumps back.
TEST_F(CertificateRequest, WallClockJumpsNeitherShortenNorLengthenTheWait) {
    scriptSign({{"sign", {{{"pending", {{"expires_in", 10}, {"interval", 2}}}}}},
                {"resumes", {"pending"}}});
    for (const std::int64_t jump : {-3'600'000, 3'600'000}) {
        SCOPED_TRACE(jump);
        SplitClock split;
        struct JumpingSleeper final : Sleeper {
            SplitClock& c;
            std::int64_t jumpMillis;
            int count = 0;
            JumpingSleeper(SplitClock& clock, std::int64_t j) : c(clock), jumpMillis(j) {}
            void sleep(std::chrono::milliseconds d) override {
                ++count;
                // Moves the monotonic clock by just the time asked for, from milliseconds to
                // nanoseconds: 2000 becomes 2'000'000'000. The wall clock gets the jump alone.
                c.monotonic += d.count() * 1'000'000;
                c.wall += jumpMillis;
            }
        } jumping(split, jump);
        CorvaneClient client(store, url(), false);
        EXPECT_EQ(testing::message_of<Approval>([&] {
                      client.requestCertificate("alice", "SHA256:host", publicKey_, "ED25519",
                                                "UTC", listener, split, jumping);
                  }),
                  "Timed out waiting for approval");
        EXPECT_EQ(jumping.count, 10);  // 20 seconds of monotonic time, every 2 seconds
    }
}

// One resume answer per case, and what the caller gets for it. The known error words turn into an
// approval failure with its outcome; another error status becomes an IllegalStateException
// carrying the API failure as its cause; a success without a usable certificate has no cause.
TEST_F(CertificateRequest, ResumeAnswers) {
    struct Case {
        const char* name;
        json resume;
        std::optional<Outcome> outcome;  // an approval failure
        std::string message;             // of the failure; empty for a certificate
        // True where the server's error answer must be found nested inside the
        // IllegalStateException.
        bool apiCause = false;
    };
    const std::vector<Case> cases = {
        {"denied", "denied", Outcome::DENIED, "Approval denied"},
        {"expired", "expired", Outcome::EXPIRED, "Approval request expired"},
        {"cancelled", "cancelled", Outcome::CANCELLED, "Approval request cancelled"},
        {"refused", "refused", Outcome::REFUSED, "Approval no longer permitted"},
        {"already used", "already_used", Outcome::ALREADY_USED, "Approval already used"},
        // Only the body decides, never the status.
        {"denied with 500", {{"status", 500}, {"body", {{"error", "approval_denied"}}}},
         Outcome::DENIED, "Approval denied"},
        {"other letter case", {{"status", 403}, {"body", {{"error", "Approval_Denied"}}}},
         std::nullopt, "Server returned 403 for sign-resume: {\"error\":\"Approval_Denied\"}", true},
        {"HTML page",
         {{"status", 403}, {"body", "<html>denied</html>"}, {"headers", {{"Content-Type", "text/html"}}}},
         std::nullopt, "Server returned 403 for sign-resume: <html>denied</html>", true},
        {"empty error body", {{"status", 502}, {"body", ""}}, std::nullopt,
         "Server returned 502 for sign-resume: ", true},
        {"approved without certificate", {{"status", 200}, {"body", {{"status", "approved"}}}},
         std::nullopt, "Unexpected approval response from server"},
        {"blank certificate",
         {{"approve", {{"text", "  \n"}}}}, std::nullopt, "Unexpected approval response from server"},
        {"empty document", {{"status", 200}, {"body", "{}"}}, std::nullopt,
         "Unexpected approval response from server"},
        {"certificate wins over pending",
         {{"approve", {{"text", " {certificate}\n"}, {"members", {{"status", "pending_approval"}}}}}},
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        scriptSign({{"sign", {"pending"}}, {"resumes", {c.resume}}});
        std::string certificate;
        const auto failure = failureOf([&] { certificate = request(); });
        // No outcome of the server's leads to a cancellation.
        EXPECT_EQ(events("cancel"), 0u);
        // An empty message marks the case that must succeed. A certificate in a resume answer ends
        // the wait even though the same answer says pending_approval.
        if (c.message.empty()) {
            ASSERT_EQ(failure, nullptr);
            EXPECT_EQ(certificate, report().at("certificates").back().get<std::string>());
            continue;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const Approval& e) {
            ASSERT_TRUE(c.outcome.has_value()) << e.what();
            EXPECT_EQ(e.outcome, *c.outcome);
            EXPECT_EQ(std::string(e.what()), c.message);
            // An exception thrown with std::throw_with_nested also derives from
            // std::nested_exception, so a failed cast means that there is no cause. An approval
            // failure is complete in itself and must not carry the HTTP error along.
            EXPECT_EQ(dynamic_cast<const std::nested_exception*>(&e), nullptr);
        } catch (const IllegalStateException& e) {
            EXPECT_FALSE(c.outcome.has_value());
            EXPECT_EQ(std::string(e.what()), c.message);
            const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
            // Fatal in both directions: a missing cause and an unexpected one. After it, the null
            // check only has to pass over the cases that rightly have none.
            ASSERT_EQ(nested != nullptr, c.apiCause);
            if (nested == nullptr) continue;
            try {
                nested->rethrow_nested();
            } catch (const CorvaneApiException& cause) {
                // Outer failure and cause have the same text, so the caller sees status and body
                // without having to unpack the cause.
                EXPECT_EQ(std::string(cause.what()), c.message);
            }
        }
    }
}

// In the sign answer, unlike in a resume answer, the pending status wins over a certificate. Two
// certificates are therefore issued, one with the sign answer and one on approval, and the caller
// must get the second.
TEST_F(CertificateRequest, PendingSignAnswerWithACertificateStillWaits) {
    scriptSign({{"sign", {{{"pending", {{"certificate", json::object()}}}}}},
                {"resumes", {"approve"}}});
    const std::string certificate = request();
    const json issued = report().at("certificates");
    ASSERT_EQ(issued.size(), 2u);
    EXPECT_EQ(certificate, issued.at(1).get<std::string>());
    EXPECT_EQ(listener.calls.size(), 1u);
    EXPECT_EQ(events("resume"), 1u);
}

// An answer that cannot be read says nothing about the approval, so the wait ends with the
// parser's own failure and the request on the server is left alone.
TEST_F(CertificateRequest, OtherFailuresInTheWaitSendNoCancel) {
    struct Case {
        const char* name;
        json resume;
        // Holds the short name of the expected exception type, not its text.
        std::string message;
    };
    const std::vector<Case> cases = {
        {"HTML with 200", {{"status", 200}, {"body", "<html/>"}}, "JsonSyntaxException"},
        {"second value", {{"status", 200}, {"body", "{} {}"}}, "JsonBindingException"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scriptSign({{"sign", {"pending"}}, {"resumes", {c.resume}}});
        const auto failure = failureOf([&] { request(); });
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure_chain(failure).front().short_type_name(), c.message);
        // A chain of one link means that the parser's failure arrives without a wrapper around it.
        EXPECT_EQ(failure_chain(failure).size(), 1u);
    }
    EXPECT_EQ(events("cancel"), 0u);
}

// The token is fetched anew before each poll, because a wait can outlast it. The window of 60
// seconds plus 10 leaves room for the six polls that the script needs before it approves.
TEST_F(CertificateRequest, EveryPollTakesACurrentTokenAndARefreshFailureEndsTheWait) {
    // The token lives 100 s: it is refreshed once 40 s have passed.
    scriptSign({{"sign", {{{"pending", {{"interval", 10}, {"expires_in", 60}}}}}},
                {"resumes", {"pending", "pending", "pending", "pending", "pending", "approve"}}},
               {{"polls", {"approve"}}, {"refreshes", {"grant"}}});
    const DeviceCredentials enrolled = store.credentials.at(url());
    // The expiry is in seconds while kStart is in milliseconds, hence the division: 1'800'000'000
    // + 100.
    store.saveCredentials(DeviceCredentials(enrolled.serverUrl(), enrolled.accessToken(),
                                            enrolled.refreshToken(), kStart / 1000 + 100,
                                            enrolled.keyId()));
    request();
    std::vector<std::string> tokens;
    const json all = report().at("events");
    for (const auto& e : all) tokens.push_back(e.at("access_token"));
    ASSERT_EQ(tokens.size(), 7u);  // sign and six polls at 10..60 s
    // The sign request at 0 s and the polls at 10, 20 and 30 s use the old token. At 40 s it has
    // 60 s left and is replaced, so the polls at 40, 50 and 60 s carry the new one.
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), *enrolled.accessToken()), 4);
    // The new token must also have been saved, or the next command would start from the old one.
    // That it is refreshed only once shows that the later polls take it from there.
    EXPECT_EQ(tokens.back(), *store.credentials.at(url()).accessToken());
    EXPECT_EQ(count("refresh"), 1u);

    // A refresh that the server refuses ends the wait as it is, and cancels nothing.
    forget();
    scriptSign({{"sign", {{{"pending", {{"interval", 10}, {"expires_in", 60}}}}}},
                {"resumes", {"pending"}}},
               {{"polls", {"approve"}},
                {"refreshes", {{{"status", 400}, {"body", {{"error", "invalid_grant"}}}}}}});
    const DeviceCredentials current = store.credentials.at(url());
    // With 75 s left the sign request and the poll at 10 s, when 65 s remain, still pass. At 20 s
    // only 55 s remain, so the refresh is tried in the middle of the wait and refused.
    store.saveCredentials(DeviceCredentials(current.serverUrl(), current.accessToken(),
                                            current.refreshToken(), clock.nowSeconds() + 75,
                                            current.keyId()));
    const auto failure = failureOf([&] { request(); });
    try {
        std::rethrow_exception(failure);
    } catch (const CorvaneApiException& e) {
        EXPECT_EQ(e.statusCode(), 400);
        // The operation named in the message tells the refused refresh from a refused resume
        // request.
        EXPECT_NE(std::string(e.what()).find("for refresh_token:"), std::string::npos);
    }
    EXPECT_EQ(events("cancel"), 0u);
}

// The cancel is a courtesy to the server. Whether it gets an error status or an answer that cannot
// be parsed, the caller must still learn that time ran out, and the cancel is not repeated.
TEST_F(CertificateRequest, TimeUpCancelsOnceEvenWhenTheCancelFails) {
    for (const json& cancel : {json({{"status", 500}, {"body", "down"}}),
                               json({{"status", 200}, {"body", "<html/>"}})}) {
        SCOPED_TRACE(cancel.dump());
        forget();
        scriptSign({{"sign", {{{"pending", {{"expires_in", 1}, {"interval", 5}}}}}},
                    {"resumes", {"pending"}}, {"cancel", cancel}});
        try {
            request();
            FAIL() << "no failure";
        } catch (const Approval& e) {
            EXPECT_EQ(e.outcome, Outcome::TIMED_OUT);
        }
        // The deadline is 1 + 10 = 11 seconds, so the sleeps are 5, 5 and 1, with a poll after
        // each.
        EXPECT_EQ(events("resume"), 3u);
        EXPECT_EQ(events("cancel"), 1u);
    }
}

// The sleeper never moves the clock, so the deadline cannot be reached and the one cancel must
// come from the interruption. The first sleep returns and is followed by a poll; the second
// throws, so no other poll is sent.
TEST_F(CertificateRequest, InterruptedWaitCancelsAndEndsWithTheInterruption) {
    scriptSign({{"sign", {"pending"}}, {"resumes", {"pending"}}});
    struct InterruptedSecondTime final : Sleeper {
        int calls = 0;
        void sleep(std::chrono::milliseconds) override {
            if (++calls == 2) throw InterruptedException("Interrupted while waiting");
        }
    } interrupted;
    CorvaneClient client(store, url(), false);
    EXPECT_THROW(client.requestCertificate("alice", "SHA256:host", publicKey_, "ED25519", "UTC",
                                           listener, clock, interrupted),
                 InterruptedException);
    EXPECT_EQ(events("resume"), 1u);
    EXPECT_EQ(events("cancel"), 1u);
}

// The short form has no parameters for clock and sleeper, so the test really waits. The interval
// is set to 1 second to keep that brief, and a steady clock measures it so that a change of the
// system time cannot disturb the result.
TEST_F(CertificateRequest, FormWithoutListenerWaitsOnTheRealClock) {
    scriptSign({{"sign", {{{"pending", {{"interval", 1}}}}}}, {"resumes", {"approve"}}});
    CorvaneClient client(store, url(), false);
    const auto started = std::chrono::steady_clock::now();
    const std::string certificate =
        client.requestCertificate("alice", "SHA256:host", publicKey_, "ED25519", std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(certificate, report().at("certificates").back().get<std::string>());
    EXPECT_TRUE(listener.calls.empty());
}

// Revocation reports the status as a plain number: 404 and 500 come back like 204 and do not
// throw, which leaves the judgement to the caller. The script gives one status per call, in this
// order.
TEST_F(CertificateRequest, RevokeReturnsEveryStatusAndEncodesTheIdentifier) {
    scriptSign({{"revoke", {204, 404, 500, 200}}});
    CorvaneClient client(store, url(), false);
    EXPECT_EQ(client.revokeDevice("dev-1", clock), 204);
    EXPECT_EQ(client.revokeDevice("dev-1", clock), 404);
    EXPECT_EQ(client.revokeDevice("dev-1", clock), 500);
    // The identifier holds a space, slashes, dots, a question mark and a two-byte UTF-8 character.
    // Unencoded it would address another path and start a query; the server must see it as one
    // segment and decode it to the same bytes.
    EXPECT_EQ(client.revokeDevice("a b/../c?d=\xC3\xA9", clock), 200);

    const auto last = server().requests().back();
    EXPECT_EQ(last.method, "DELETE");
    EXPECT_EQ(last.target, "/api/v1/devices/a%20b%2F..%2Fc%3Fd%3D%C3%A9");
    EXPECT_EQ(report().at("events").back().at("device_id"), "a b/../c?d=\xC3\xA9");
    EXPECT_FALSE(last.header("Content-Type").has_value());
    EXPECT_TRUE(last.body.empty());
}

// Without stored credentials there is no token to send, so the call must fail before it reaches
// the network. SetUp has emptied the request log, so an empty log here belongs to this call.
TEST_F(CertificateRequest, RevokeWithoutEnrolmentSendsNothing) {
    MemoryStore empty;
    CorvaneClient client(empty, url(), false);
    EXPECT_THROW(client.revokeDevice("dev-1", clock), IllegalStateException);
    EXPECT_TRUE(server().requests().empty());
}

}  // namespace
}  // namespace corvane::lib
