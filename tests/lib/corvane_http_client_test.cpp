/*
 * Drives the HTTP client against a scripted local server and checks both directions: the exact
 * request each operation sends, and the JSON value, status or exception each kind of answer turns
 * into. A test sets the server's rules, makes the call, and then reads either the recorded request
 * or the result. The server is shared by the suite and reset before each test, while clients are
 * made per test and often reused for several calls, so state left behind in a client would show.
 * Where a test expects a call to fail before sending, an empty request log is the proof. Size and
 * time limits are tested with endless, slow or silent answers under short time-outs.
 */
#include "lib/corvane_http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include "support/answer_limits.hpp"
#include "support/test_server.hpp"
#include "util/base64.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

namespace corvane::lib {
namespace {

using nlohmann::json;
using testing::RecordedRequest;
using testing::TestServer;
using namespace std::chrono_literals;

constexpr const char* kFormType = "application/x-www-form-urlencoded";

// Rules travel to the server as JSON, whose strings must be valid UTF-8. Bodies in other charsets
// or with broken bytes therefore go as Base64 under "body_base64".
std::string body_base64(std::string_view bytes) { return base64::encode(bytes); }

// One scripted server for the whole suite; every test starts from an empty script and log.
class HttpClientTest : public ::testing::Test {
  protected:
    // Held by a plain pointer that is set and deleted by hand, so that the server stops with the
    // suite and not during the destruction of statics. A failure in one test cannot leak rules
    // into the next, because SetUp resets them.
    static void SetUpTestSuite() { server_ = new TestServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { server_->reset(); }

    static TestServer& server() { return *server_; }
    // Certificates are checked unless a test builds its own client. The second time-out limits the
    // request as a whole; the tests for silent and slow answers shorten it.
    static CorvaneHttpClient client(HttpTimeouts timeouts = {}) {
        return CorvaneHttpClient(server_->http_url(), false, timeouts);
    }
    // Every request is answered with this status and body.
    static void answer_all(int status, const std::string& body,
                           const std::string& content_type = "application/json") {
        // The prefix "/" matches every path, so the rule serves whichever operation the test
        // calls.
        server().set_rules(json::array({{{"path_prefix", "/"},
                                         {"status", status},
                                         {"headers", {{"Content-Type", content_type}}},
                                         {"body", body}}}));
    }

  private:
    static TestServer* server_;
};

TestServer* HttpClientTest::server_ = nullptr;

// The program's own headers must be exactly `own`; besides them only what libcurl adds itself.
void expect_headers(const RecordedRequest& r, const std::map<std::string, std::string>& own,
                    bool with_body) {
    // libcurl adds Accept and Host by itself, and Content-Length when there is a body. Everything
    // else must have been passed in by the test.
    std::vector<std::string> expected{"accept", "host"};
    if (with_body) expected.push_back("content-length");
    for (const auto& [name, value] : own) {
        expected.push_back(text::to_lower_ascii(name));
        EXPECT_EQ(r.header(name), value) << name;
    }
    // The names are compared as one sorted, lower-case list, so the order on the wire does not
    // matter, but an additional header fails the test just like a missing one.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(r.header_names(), expected);
    EXPECT_EQ(r.header("Accept"), "*/*");
    if (with_body) {
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    }
}

// One row per operation, each with the method, path, headers and body as literal text. The server
// answers "{}" to them all, the shortest body that the parsing operations accept, so only the
// sending side is under test.
TEST_F(HttpClientTest, EveryOperationPutsItsExactRequestOnTheWire) {
    // Long enough that libcurl would ask for "100 Continue" unless told not to.
    const std::string public_key = "ssh-ed25519 " + std::string(3000, 'A') + " alice@laptop";
    struct Case {
        const char* name;
        std::function<void(CorvaneHttpClient&)> call;
        const char* method;
        const char* target;
        std::map<std::string, std::string> headers;
        std::optional<std::string> body;  // nullopt: no body at all
    };
    // The three JSON operations share these headers. The token goes under the scheme "DPoP" and
    // not "Bearer", since it is bound to the key that signs the proof.
    const std::map<std::string, std::string> bearer{{"Content-Type", "application/json"},
                                                    {"Authorization", "DPoP at-1"},
                                                    {"DPoP", "proof.b.c"}};
    const Case cases[] = {
        {"deviceAuthorize",
         [](auto& c) { c.deviceAuthorize("corvane-cli", "signing"); },
         "POST",
         "/oauth2/device_authorization",
         {{"Content-Type", kFormType}},
         "client_id=corvane-cli&scope=signing"},
        {"pollToken",
         [](auto& c) { c.pollToken("corvane-cli", "dc-1", "proof.b.c"); },
         "POST",
         "/oauth2/token",
         {{"Content-Type", kFormType}, {"DPoP", "proof.b.c"}},
         "client_id=corvane-cli&device_code=dc-1&grant_type="
         "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"},
        {"refreshToken",
         [](auto& c) { c.refreshToken("rt/1+2=", "proof.b.c"); },
         "POST",
         "/oauth2/token",
         {{"Content-Type", kFormType}, {"DPoP", "proof.b.c"}},
         "refresh_token=rt%2F1%2B2%3D&grant_type=refresh_token"},
        {"sign",
         [&](auto& c) {
             c.sign("at-1", "proof.b.c", public_key, "alice", "SHA256:fp", "UTC", "user");
         },
         "POST", "/api/v1/ssh/sign", bearer,
         "{\"public_key\":\"" + public_key +
             "\",\"principal\":\"alice\",\"server_fingerprint\":\"SHA256:fp\","
             "\"timezone\":\"UTC\",\"certificate_type\":\"user\"}"},
        {"signResume", [](auto& c) { c.signResume("at-1", "proof.b.c", "tx-1"); }, "POST",
         "/api/v1/ssh/sign/resume", bearer, "{\"transaction_id\":\"tx-1\"}"},
        {"signCancel", [](auto& c) { c.signCancel("at-1", "proof.b.c", "tx-1"); }, "POST",
         "/api/v1/ssh/sign/cancel", bearer, "{\"transaction_id\":\"tx-1\"}"},
        {"revokeDevice",
         [](auto& c) { c.revokeDevice("dev-1", "at-1", "proof.b.c"); },
         "DELETE",
         "/api/v1/devices/dev-1",
         {{"Authorization", "DPoP at-1"}, {"DPoP", "proof.b.c"}},
         std::nullopt},
    };
    answer_all(200, "{}");
    auto c = client();  // one client for all: requests in a row share its handle
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        server().clear_requests();
        tc.call(c);
        RecordedRequest r = server().only_request();
        EXPECT_EQ(r.method, tc.method);
        EXPECT_EQ(r.target, tc.target);
        // An absent body and an empty one look the same here. The difference is caught by
        // expect_headers, which allows Content-Length only where the row has a body.
        EXPECT_EQ(r.body, tc.body.value_or(""));
        expect_headers(r, tc.headers, tc.body.has_value());
    }
}

// Empty strings are values like others: the form fields keep their names and the headers stay on
// the wire, so that the server and not the client decides what to make of them.
TEST_F(HttpClientTest, EmptyValuesAreSentEmpty) {
    answer_all(200, "{}");
    auto c = client();
    c.pollToken("", "", "");
    RecordedRequest r = server().only_request();
    EXPECT_EQ(r.body,
              "client_id=&device_code=&grant_type="
              "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
    // libcurl takes a header line with nothing after the colon as an order to leave that header
    // out. An empty DPoP value therefore needs libcurl's separate form for empty headers, and this
    // line fails without it.
    expect_headers(r, {{"Content-Type", kFormType}, {"DPoP", ""}}, true);

    server().clear_requests();
    c.revokeDevice("d", "", "");
    expect_headers(server().only_request(), {{"Authorization", "DPoP "}, {"DPoP", ""}}, false);
}

// HTML form rules, not those for paths: a space becomes "+" and "~" becomes "%7E", while "*", "-",
// "." and "_" stay. Other characters are encoded byte by byte, so the two bytes of the accented
// letter give "%C3%A9". In a path segment, as the device identifier test shows, the space is "%20"
// and "~" stays.
TEST_F(HttpClientTest, FormValuesUseHtmlFormEncoding) {
    answer_all(200, "{}");
    auto c = client();
    c.deviceAuthorize("a b~*-._:/?&=%+\xC3\xA9\x7F", "x y");
    EXPECT_EQ(server().only_request().body,
              "client_id=a+b%7E*-._%3A%2F%3F%26%3D%25%2B%C3%A9%7F&scope=x+y");
}

TEST_F(HttpClientTest, SignBodyLeavesOutABlankTimezoneAndWritesCompactJson) {
    answer_all(200, "{}");
    auto c = client();
    // The expected text when there is no zone: the member is missing altogether, neither null nor
    // empty. The principal contains a quote, a backslash and a line break, each of which must come
    // out escaped.
    const std::string without =
        "{\"public_key\":\"k\",\"principal\":\"j\\\"o\\\\e\\n\","
        "\"server_fingerprint\":\"f\",\"certificate_type\":\"user\"}";
    struct Case {
        std::optional<std::string> timezone;
        std::string body;
    };
    const Case cases[] = {
        {std::nullopt, without},
        {"", without},
        {" \t ", without},
        {"Europe/Z\xC3\xBCrich",
         "{\"public_key\":\"k\",\"principal\":\"j\\\"o\\\\e\\n\",\"server_fingerprint\":\"f\","
         "\"timezone\":\"Europe/Z\xC3\xBCrich\",\"certificate_type\":\"user\"}"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.timezone.value_or("(absent)"));
        server().clear_requests();
        c.sign("at", "p", "k", "j\"o\\e\n", "f", tc.timezone, "user");
        EXPECT_EQ(server().only_request().body, tc.body);
    }
}

// Exactly one slash is taken off the end of the base URL, and each endpoint path begins with its
// own. From base + "//" one slash is left, which gives "//oauth2/token".
TEST_F(HttpClientTest, BaseUrlLosesOneTrailingSlash) {
    const std::string base = server().http_url();
    EXPECT_EQ(CorvaneHttpClient(base + "/", false).tokenEndpointUrl(), base + "/oauth2/token");
    EXPECT_EQ(CorvaneHttpClient(base + "/", false).baseUrl(), base);
    EXPECT_EQ(CorvaneHttpClient(base + "/corvane/", false).signEndpointUrl(),
              base + "/corvane/api/v1/ssh/sign");

    CorvaneHttpClient doubled(base + "//", false);
    EXPECT_EQ(doubled.signCancelEndpointUrl(), base + "//api/v1/ssh/sign/cancel");
    EXPECT_EQ(doubled.signResumeEndpointUrl(), base + "//api/v1/ssh/sign/resume");
    // The path goes out exactly as in the URL the proof names, unnormalised.
    doubled.pollToken("c", "d", "p");
    EXPECT_EQ(server().only_request().target, "//oauth2/token");
    server().clear_requests();
    // libcurl would by default resolve the dot segments and send "/b/oauth2/token". The DPoP proof
    // names the URL as it was written, so the server would then see a path that the proof does not
    // cover.
    CorvaneHttpClient(base + "/a/../b/./", false).pollToken("c", "d", "p");
    EXPECT_EQ(server().only_request().target, "/a/../b/./oauth2/token");
}

// With an Expect header libcurl would hold back the body and wait for the server's interim answer,
// which adds a delay against servers that never send one.
TEST_F(HttpClientTest, LargeBodiesGoOutWholeWithoutExpectContinue) {
    answer_all(200, "{}");
    const std::string key(1024 * 1024 + 1, 'A');  // past libcurl's threshold for "Expect"
    client().sign("a", "p", key, "u", "f", std::nullopt, "user");
    RecordedRequest r = server().only_request();
    EXPECT_EQ(r.header("Expect"), std::nullopt);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both strings of more than a
    // megabyte on a mismatch.
    EXPECT_TRUE(r.body == "{\"public_key\":\"" + key +
                              "\",\"principal\":\"u\",\"server_fingerprint\":\"f\","
                              "\"certificate_type\":\"user\"}");
}

// A status of 400 or more raises the API exception with the operation's name, and the body is
// carried as text without being parsed, so HTML, two JSON values or nothing at all do no harm to
// the message. Token polls and revocation are not in the table because they return error answers
// to the caller.
TEST_F(HttpClientTest, ErrorStatusesRaiseApiExceptionNamingTheOperation) {
    struct Case {
        const char* operation;
        std::function<void(CorvaneHttpClient&)> call;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"device_authorization", [](auto& c) { c.deviceAuthorize("c", "s"); }, 400,
         "{\"error\":\"invalid_client\"}"},
        {"refresh_token", [](auto& c) { c.refreshToken("r", "p"); }, 400,
         "{\"error\":\"invalid_grant\"}"},
        {"sign", [](auto& c) { c.sign("a", "p", "k", "u", "f", std::nullopt, "user"); }, 503, ""},
        {"sign-resume", [](auto& c) { c.signResume("a", "p", "t"); }, 409,
         "<html>not JSON, not parsed</html>"},
        {"sign-cancel", [](auto& c) { c.signCancel("a", "p", "t"); }, 599, "{} {}"},
    };
    auto c = client();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.operation);
        answer_all(tc.status, tc.body);
        try {
            tc.call(c);
            ADD_FAILURE() << "no failure";
        } catch (const CorvaneHttpClient::CorvaneApiException& e) {
            EXPECT_EQ(e.statusCode(), tc.status);
            EXPECT_EQ(e.responseBody(), tc.body);
            EXPECT_EQ(std::string(e.what()), "Server returned " + std::to_string(tc.status) +
                                                 " for " + tc.operation + ": " + tc.body);
            // Code that catches InputOutputException gets API failures too. To tell a status
            // answer from a broken transport it has to look for the derived type, as the later
            // tests do.
            EXPECT_NE(dynamic_cast<const InputOutputException*>(&e), nullptr);
        }
    }
}

// The body is 6 + 300000 + 7 = 300013 bytes long. The message quotes the first
// kQuotedServerTextBytes of them, which are "<html>" and that number less 6 of the letter x, then
// an ellipsis and the full size. responseBody() keeps the whole text for callers that need to
// examine it.
TEST_F(HttpClientTest, ApiExceptionMessageQuotesTheStartOfALongBodyWhichItKeepsWhole) {
    const std::string body = "<html>" + std::string(300000, 'x') + "</html>";
    answer_all(502, body, "text/html");
    auto c = client();
    try {
        c.signResume("a", "p", "t");
        ADD_FAILURE() << "no failure";
    } catch (const CorvaneApiException& e) {
        EXPECT_EQ(e.responseBody(), body);
        EXPECT_EQ(std::string(e.what()), "Server returned 502 for sign-resume: <html>" +
                                             std::string(kQuotedServerTextBytes - 6, 'x') +
                                             "\u2026 (300013 bytes in all)");
    }
}

TEST_F(HttpClientTest, AnswersOverTheSizeLimitEndTheRequestAtOnce) {
    // Each message names the bound that stopped the answer.
    struct Case {
        const char* name;
        json rule;
        // Most rows end at the limit for the whole answer, so that is the default; rows that end
        // at a header limit name their own text.
        const std::string* message = &testing::kAnswerTooLarge;
    };
    // The row with a known length holds kMaxAnswerBytes - 1 spaces and the two bytes "{}", one
    // more than allowed. The row that announces 100 MiB and sends two bytes must fail on the
    // announcement; a client that counted only what arrives would sit there until its time-out.
    const Case cases[] = {
        {"endless", {{"mode", "endless"}, {"unit", "["}}},
        {"endless after an error status", {{"mode", "endless"}, {"status", 400}}},
        {"one byte over, length announced",
         {{"body_parts", json::array({{{"repeat", " "}, {"times", kMaxAnswerBytes - 1}}, "{}"})}}},
        {"one byte over, chunked",
         {{"mode", "endless"}, {"unit", "x"}, {"chunk_bytes", kMaxAnswerBytes + 1}}},
        {"announced, never sent", {{"headers", {{"Content-Length", "104857600"}}}, {"body", "{}"}}},
        // Everything before and after the body counts too; libcurl keeps each of these lines.
        {"endless trailers after a short body",
         {{"mode", "endless"}, {"part", "trailers"}, {"body", "{}"}, {"unit", "X-T: b\r\n"}}},
        {"endless header lines",
         {{"mode", "endless"}, {"part", "headers"}, {"unit", "X-H: b\r\n"}},
         &testing::kHeadersTooLarge},
        {"endless interim answers",
         {{"mode", "endless"},
          {"part", "interim"},
          {"unit", "HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n"}},
         &testing::kHeadersTooLarge},
        {"one header line without end",
         {{"mode", "endless"}, {"part", "headers"}, {"lead", "X-Long: "}, {"unit", "a"}},
         &testing::kHeaderLineTooLong},
        {"a status line without end",
         {{"mode", "endless"}, {"part", "interim"}, {"lead", "HTTP/1.1 200 "}, {"unit", "a"}},
         &testing::kHeaderLineTooLong},
    };
    // One operation that raises on error statuses, one that returns every answer, and one that
    // looks only at the status. The limit must hold for the last one too, although it has no use
    // for the body.
    const std::function<void(CorvaneHttpClient&)> calls[] = {
        [](auto& c) { c.deviceAuthorize("c", "s"); },
        [](auto& c) { c.pollToken("c", "d", "p"); },
        [](auto& c) { c.revokeDevice("d", "a", "p"); },
    };
    // The request limit of 10 seconds is twice the 5 seconds allowed below, so a call that was
    // ended by the time-out instead of the size limit fails the test.
    auto c = client(HttpTimeouts{2s, 10s});
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        json rule = tc.rule;
        // Added to a copy, because the table is constant and its rows describe only the answer.
        rule["path_prefix"] = "/";
        server().set_rules(json::array({rule}));
        for (const auto& call : calls) {
            const auto started = std::chrono::steady_clock::now();
            try {
                call(c);
                ADD_FAILURE() << "no failure";
            } catch (const InputOutputException& e) {
                // Holds for the row with status 400 as well: an answer that was cut off is a
                // transport failure, even when its status had already been read.
                EXPECT_EQ(dynamic_cast<const CorvaneApiException*>(&e), nullptr);
                EXPECT_EQ(std::string(e.what()), *tc.message);
            }
            EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        }
    }
}

// One bound for status line, header lines and body together: the whole answer exactly at the
// limit is still read, one byte more is not, though neither part alone comes near it.
TEST_F(HttpClientTest, HeaderLinesAndBodyShareTheSizeLimit) {
    // Four lines of 50000 bytes make a head of over 200000 bytes, a good part of the whole
    // allowance.
    json headers = json::array();
    for (int i = 0; i < 4; ++i) {
        headers.push_back({"X-Pad-" + std::to_string(i), std::string(50000, 'p')});
    }
    // Scripts a body of exactly body_bytes: the padding is two short to make room for "{}". The
    // size must be at least 2, since the subtraction is unsigned. Leading spaces keep the body
    // valid JSON at every length.
    auto script_body = [&](std::size_t body_bytes) {
        server().set_rules(json::array(
            {{{"path_prefix", "/"},
              {"headers", headers},
              {"body_parts", json::array({{{"repeat", " "}, {"times", body_bytes - 2}}, "{}"})}}}));
    };
    // Every body of six digits' length comes with the same header lines.
    script_body(500000);
    // The size of the head is measured and not computed, as the server adds lines of its own. It
    // must be taken with a body whose length has as many digits as the final one, because
    // Content-Length is part of the head.
    const std::size_t head = server().answer_head("/").size();
    // Makes sure that the padding is really in the measured head; without it the body alone would
    // nearly reach the limit and the test would prove nothing about sharing.
    ASSERT_GT(head, 200000u);
    const std::size_t exact = kMaxAnswerBytes - head;
    // Confirms the assumption behind the measurement. With a limit of 1 MiB and a head slightly
    // over 200000 bytes, about 848000 bytes are left, which is six digits.
    ASSERT_EQ(std::to_string(exact).size(), 6u);

    auto c = client(HttpTimeouts{2s, 10s});
    // The oversized answer comes first and the exact one second on the same client, so the second
    // call also shows that the byte count starts again with each request.
    script_body(exact + 1);
    try {
        c.deviceAuthorize("c", "s");
        ADD_FAILURE() << "no failure";
    } catch (const InputOutputException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The server's answer is larger than the limit of 1 MiB; it was not read further");
    }
    script_body(exact);
    EXPECT_EQ(c.deviceAuthorize("c", "s"), json::object());
}

// A server that sends a byte now and then cannot hold the request past its time-out.
TEST_F(HttpClientTest, TricklingAnswerEndsAtTheRequestTimeOut) {
    // One byte every 0.05 seconds keeps the connection busy, so a limit on idle time would never
    // strike. The answer also stays far below the size limit: about 30 bytes in 1.5 seconds.
    server().set_rules(json::array({{{"path_prefix", "/"},
                                     {"mode", "endless"},
                                     {"body", "{\"device_code\":\""},
                                     {"unit", "a"},
                                     {"chunk_bytes", 1},
                                     {"every", 0.05}}}));
    auto c = client(HttpTimeouts{2s, 1500ms});
    const auto started = std::chrono::steady_clock::now();
    try {
        c.deviceAuthorize("c", "s");
        ADD_FAILURE() << "no failure";
    } catch (const InputOutputException& e) {
        EXPECT_STREQ(e.what(), "Timeout was reached");
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the time-out ended the request and not some earlier failure; it
    // leaves 100 ms for imprecise timers. The upper bound leaves room for a slow machine.
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 3s);
}

// The border between answer and failure lies at 400, so 399 is still parsed. A blank body counts
// as an empty object, which spares the callers a separate case for it.
TEST_F(HttpClientTest, StatusesBelow400AreParsedAndRedirectsNotFollowed) {
    auto c = client();

    answer_all(399, "{\"device_code\":\"dc\"}");
    EXPECT_EQ(c.deviceAuthorize("c", "s"), json({{"device_code", "dc"}}));

    answer_all(201, " \r\n ");
    EXPECT_EQ(c.signResume("a", "p", "t"), json::object());
    // White space beyond JSON's own is still nothing to read; a control character is not.
    answer_all(200, "\u2003\u3000\x1f");
    EXPECT_EQ(c.signResume("a", "p", "t"), json::object());
    answer_all(200, " \x01 ");
    EXPECT_THROW(c.signResume("a", "p", "t"), JsonSyntaxException);

    // The second rule is a trap: if the client followed the redirect, the access token from there
    // would appear in the result. The 302 itself has no body and so yields an empty object.
    server().set_rules(json::array(
        {{{"path", "/oauth2/token"}, {"status", 302}, {"headers", {{"Location", "/elsewhere"}}}},
         {{"path", "/elsewhere"}, {"status", 200}, {"json", {{"access_token", "x"}}}}}));
    server().clear_requests();
    json doc = c.refreshToken("r", "p");
    EXPECT_TRUE(doc.empty());
    EXPECT_FALSE(doc.contains("access_token"));
    EXPECT_EQ(server().only_request().target, "/oauth2/token");
}

// Two kinds of failure are kept apart: text that is not JSON raises JsonSyntaxException, while a
// valid value with something after it raises JsonBindingException. The content type plays no part;
// the body alone decides.
TEST_F(HttpClientTest, BodiesThatAreNotOneJsonValue) {
    auto c = client();

    answer_all(200, "<!DOCTYPE html><html><body>Welcome</body></html>", "text/html");
    EXPECT_THROW(c.sign("a", "p", "k", "u", "f", std::nullopt, "user"), JsonSyntaxException);

    answer_all(200, "{\"status\":\"issued\"}\n{\"status\":\"again\"}");
    EXPECT_THROW(c.signResume("a", "p", "t"), JsonBindingException);

    // The token poll parses whatever the status.
    answer_all(502, "<html><body>Bad Gateway</body></html>", "text/html");
    EXPECT_THROW(c.pollToken("c", "d", "p"), JsonSyntaxException);
    answer_all(400, "{\"error\":\"slow_down\"} []");
    EXPECT_THROW(c.pollToken("c", "d", "p"), JsonBindingException);

    // A truncated token answer: the failure does not quote the token.
    answer_all(200, "{\"access_token\":\"eyGaMSZoXMXikJ5lJG5");
    // A JSON parser's error text commonly quotes what it read last, which here would be the
    // beginning of an access token. Messages end up in logs and on terminals, so that text must
    // not be passed on.
    try {
        c.refreshToken("r", "p");
        ADD_FAILURE() << "no failure";
    } catch (const JsonSyntaxException& e) {
        EXPECT_EQ(std::string(e.what()).find("eyJzZWNyZXQ"), std::string::npos) << e.what();
    }
}

// While the user has not yet approved, the token endpoint answers with an error status and the
// reason in the body. The poll must hand over that body instead of throwing, or the caller could
// not tell waiting from refusal. An empty error body becomes an empty object, where other
// operations would raise the API exception.
TEST_F(HttpClientTest, TokenPollHandsBackEveryAnswer) {
    auto c = client();
    for (int status : {400, 401, 500}) {
        answer_all(status, "{\"error\":\"authorization_pending\"}");
        EXPECT_EQ(c.pollToken("c", "d", "p"), json({{"error", "authorization_pending"}}));
    }
    answer_all(400, "");
    EXPECT_EQ(c.pollToken("c", "d", "p"), json::object());
}

// The body is never parsed: HTML and two JSON values in a row, which make other operations fail,
// change nothing here. A redirect is reported as 302 and not followed.
TEST_F(HttpClientTest, RevocationReturnsTheStatusWhateverTheBody) {
    auto c = client();
    for (auto [status, body] : {std::pair{204, ""}, std::pair{404, "{\"error\":\"not_found\"}"},
                                std::pair{500, "<html>oops</html>"}, std::pair{302, "{} {}"}}) {
        answer_all(status, body);
        EXPECT_EQ(c.revokeDevice("dev-1", "a", "p"), status);
    }
}

// The body is converted to UTF-8 by the charset of the Content-Type before it is parsed. Without a
// charset, or with one that is not known, it is read as UTF-8. Bytes that do not fit the charset
// become U+FFFD, written here as EF BF BD, and do not make the request fail.
TEST_F(HttpClientTest, AnswerTextIsDecodedByItsCharset) {
    struct Case {
        const char* content_type;
        std::string body;
        std::string name;  // as UTF-8
    };
    // The UTF-16BE body contains zero bytes, so it is built with its length of 4; as a plain
    // literal it would end before the first character. The row with "//TRANSLIT" shows that the
    // suffix is not passed on as a conversion option: the name counts as unknown and the text is
    // read as UTF-8, where Latin-1 would turn each of the two bytes into a letter.
    const Case cases[] = {
        {"application/json; charset=ISO-8859-1", "{\"name\":\"caf\xE9\"}", "caf\xC3\xA9"},
        {"application/json;charset=\"latin1\"", "{\"name\":\"\xFC\"}", "\xC3\xBC"},
        {"application/json; charset=UTF-16BE", std::string("\0{\0}", 4), ""},
        // A stateful charset: the text ends in the two-byte set and is shifted back.
        {"application/json; charset=ISO-2022-JP", "{\"name\":\"\x1b$B$\"\x1b(B\"}", "\xE3\x81\x82"},
        {"application/json; charset=US-ASCII", "{\"name\":\"a\xE9\"}", "a\xEF\xBF\xBD"},
        {"application/json", "{\"name\":\"caf\xC3\xA9\"}", "caf\xC3\xA9"},
        {"application/json", "{\"name\":\"a\xE9z\"}", "a\xEF\xBF\xBDz"},  // not UTF-8
        {"application/json; charset=x-no-such-charset", "{\"name\":\"caf\xC3\xA9\"}",
         "caf\xC3\xA9"},
        {"application/json; charset=latin1//TRANSLIT", "{\"name\":\"caf\xC3\xA9\"}", "caf\xC3\xA9"},
    };
    auto c = client();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.content_type);
        server().set_rules(json::array({{{"path_prefix", "/"},
                                         {"headers", {{"Content-Type", tc.content_type}}},
                                         {"body_base64", body_base64(tc.body)}}}));
        json doc = c.signResume("a", "p", "t");
        // An empty name stands for the row whose whole document is "{}".
        if (tc.name.empty()) {
            EXPECT_EQ(doc, json::object());
        } else {
            EXPECT_EQ(doc.at("name"), tc.name);
        }
    }
    // The error body too.
    server().set_rules(
        json::array({{{"path_prefix", "/"},
                      {"status", 400},
                      {"headers", {{"Content-Type", "text/plain; charset=ISO-8859-1"}}},
                      {"body_base64", body_base64("refus\xE9")}}}));
    try {
        c.sign("a", "p", "k", "u", "f", std::nullopt, "user");
        ADD_FAILURE() << "no failure";
    } catch (const CorvaneApiException& e) {
        // The single byte E9 has become the two bytes C3 A9, so messages built from an error body
        // are valid UTF-8 as well.
        EXPECT_EQ(e.responseBody(), "refus\xC3\xA9");
    }
}

// Everything outside the unreserved characters is percent-encoded, so no identifier can add a path
// segment, a query or a fragment. The percent sign is encoded too: "%2e%2e" becomes "%252e%252e"
// and decodes to the identifier again, not to two dots.
TEST_F(HttpClientTest, DeviceIdentifierStaysOnePathSegment) {
    answer_all(204, "");
    auto c = client();
    const std::string base = server().http_url();
    struct Case {
        std::string id;
        std::string segment;
    };
    const Case cases[] = {
        {"3f2a-9b_c.d~e", "3f2a-9b_c.d~e"},
        {"../../oauth2/token", "..%2F..%2Foauth2%2Ftoken"},
        {"a b?c=1#frag", "a%20b%3Fc%3D1%23frag"},
        {"%2e%2e", "%252e%252e"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"...", "..."},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.id);
        server().clear_requests();
        const std::string url = c.revokeDeviceUrl(tc.id);
        // revokeDeviceUrl gives the text that goes into the proof, and the target checked below is
        // what was sent. Both must use the same encoding, or the server would reject the proof.
        EXPECT_EQ(url, base + "/api/v1/devices/" + tc.segment);
        EXPECT_EQ(c.revokeDevice(tc.id, "a", "p"), 204);
        RecordedRequest r = server().only_request();
        EXPECT_EQ(r.target, "/api/v1/devices/" + tc.segment);  // the URL the proof names
    }
    server().clear_requests();
    // Encoding cannot help with these three, since dots are left as they are. An empty segment
    // would address the device collection, and one or two dots are path steps that a server or
    // proxy may resolve. They are refused both when the URL is asked for and when the request is
    // made. Three dots are an ordinary name, as the table shows.
    for (const char* id : {"", ".", ".."}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(c.revokeDeviceUrl(id), InvalidArgumentException);
        EXPECT_THROW(c.revokeDevice(id, "a", "p"), InvalidArgumentException);
    }
    EXPECT_TRUE(server().requests().empty());
}

// The bad bases cover a raw space, a broken percent escape, another scheme, a missing host and a
// missing scheme. The type thrown is InvalidArgumentException and not the transport failure, so
// the caller can tell a wrong setting from a server that is down.
TEST_F(HttpClientTest, UrlsThatAreNotAbsoluteHttpFailBeforeSending) {
    for (const std::string& base :
         {server().http_url() + "/with space", server().http_url() + "/bad%zz",
          std::string("ftp://127.0.0.1:1"), std::string("http:///"), std::string("not a url"),
          std::string("127.0.0.1:1"), std::string("")}) {
        SCOPED_TRACE(base);
        // The constructor accepts these texts without complaint; the check is made when a request
        // is sent. This is why it stands outside the expectations.
        CorvaneHttpClient c(base, false);
        EXPECT_THROW(c.deviceAuthorize("c", "s"), InvalidArgumentException);
        EXPECT_THROW(c.revokeDevice("d", "a", "p"), InvalidArgumentException);
    }
    EXPECT_TRUE(server().requests().empty());
}

// A line break inside a token or proof would end the header line and start one of the sender's
// choosing. A lone line feed is refused like the pair of carriage return and line feed, as many
// servers accept it as a line end.
TEST_F(HttpClientTest, TokensCannotAddHeaderLines) {
    auto c = client();
    const std::string injected = "at-1\r\nX-Injected: 1";
    EXPECT_THROW(c.signResume(injected, "p", "t"), InvalidArgumentException);
    EXPECT_THROW(c.refreshToken("r", "proof\nX-Injected: 1"), InvalidArgumentException);
    try {
        c.revokeDevice("d", injected, "p");
        ADD_FAILURE() << "no failure";
    } catch (const InvalidArgumentException& e) {
        // The message must say what is wrong without quoting the value, because the value is an
        // access token.
        EXPECT_EQ(std::string(e.what()).find("at-1"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(server().requests().empty());
}

// A port on loopback that nobody listens on.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the size of the buffer and writes the size of the address back, so
    // it has to be a variable.
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST_F(HttpClientTest, TransportFailuresAreInputOutputFailuresAndLeaveTheClientUsable) {
    // One failure per path: the token endpoint accepts the request and stays silent, sign closes
    // the connection without an answer, and the rest works. The sign rule names the exact path, so
    // the resume request falls through to the last rule.
    server().set_rules(json::array({{{"path", "/oauth2/token"}, {"mode", "hang"}},
                                    {{"path", "/api/v1/ssh/sign"}, {"mode", "close"}},
                                    {{"path_prefix", "/"}, {"json", {{"ok", true}}}}}));
    auto c = client(HttpTimeouts{2s, 400ms});

    auto started = std::chrono::steady_clock::now();
    try {
        c.refreshToken("r", "p");
        ADD_FAILURE() << "no failure";
    } catch (const InputOutputException& e) {
        EXPECT_EQ(dynamic_cast<const CorvaneApiException*>(&e), nullptr);
        // The short text is the same for each time-out; the details, such as how long it took, are
        // left to the cause checked below.
        EXPECT_STREQ(e.what(), "Timeout was reached");
        // curl's account of the attempt travels as the cause.
        const auto chain = failure_chain(std::current_exception());
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_NE(chain[1].message->find("timed out"), std::string::npos) << *chain[1].message;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // pollToken never raises an API failure, but a transport failure is no answer.
    EXPECT_THROW(c.pollToken("c", "d", "p"), InputOutputException);
    EXPECT_THROW(c.sign("a", "p", "k", "u", "f", std::nullopt, "user"), InputOutputException);

    // The same client has just been through two time-outs and a dropped connection. A handle left
    // in a bad state by any of them would make this call fail.
    EXPECT_EQ(c.signResume("a", "p", "t"), json({{"ok", true}}));

    CorvaneHttpClient refused("http://127.0.0.1:" + std::to_string(closed_port()), false);
    EXPECT_THROW(refused.deviceAuthorize("c", "s"), InputOutputException);
    EXPECT_THROW(refused.revokeDevice("d", "a", "p"), InputOutputException);
}

// The strict client must refuse the test server's certificate, and the insecure one must accept
// both the unknown issuer and the host name that does not match. libcurl has a separate switch for
// each of the two checks, and turning off only one would not be enough here.
TEST_F(HttpClientTest, InsecureModeAcceptsASelfSignedCertificateForAnotherHost) {
    server().set_rules(json::array({{{"path_prefix", "/"}, {"json", {{"status", "issued"}}}}}));

    CorvaneHttpClient strict(server().https_url(), false);
    try {
        strict.sign("a", "p", "k", "u", "f", std::nullopt, "user");
        ADD_FAILURE() << "no failure";
    } catch (const InputOutputException& e) {
        EXPECT_EQ(dynamic_cast<const CorvaneApiException*>(&e), nullptr) << e.what();
    }
    EXPECT_THROW(strict.revokeDevice("d", "a", "p"), InputOutputException);
    // The TLS handshake comes before the first byte of HTTP, so a refused certificate also means
    // that neither token nor proof has left the client.
    EXPECT_TRUE(server().requests().empty());

    CorvaneHttpClient insecure(server().https_url(), true);
    EXPECT_EQ(insecure.sign("a", "p", "k", "u", "f", std::nullopt, "user"),
              json({{"status", "issued"}}));
    EXPECT_EQ(insecure.revokeDevice("d", "a", "p"), 200);
    auto requests = server().requests();
    // Fatal because the next lines use the first entry. The two requests are the insecure
    // client's; the strict one has added none.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].tls);
    EXPECT_EQ(requests[0].header("Authorization"), "DPoP a");
}

}  // namespace
}  // namespace corvane::lib
