// Telling a rejected refresh token apart from every other failure of a certificate request.
#include "cli/cli_reauth_support.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <sstream>
#include <stdexcept>

#include "lib/corvane_http_client.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"

namespace corvane::cli {
namespace {

using lib::CorvaneApiException;

// A rejected refresh token is recognised by status 400 together with an "error" member equal to
// invalid_grant. Capitals make no difference, but surrounding spaces do, and the value must be a
// string directly in the top-level object.
TEST(CliReauthSupport, InvalidGrantAnswers) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool expected;
    };
    // The last five rows take the text search. Once spaces are gone, the first of them contains
    // "error":"invalid_grant" and matches; a tab left between colon and value breaks the match.
    // The search knows no nesting, so the last row is true although the member sits in an inner
    // object.
    const Case cases[] = {
        {"400 invalid_grant", 400, R"({"error":"invalid_grant"})", true},
        {"401 invalid_grant", 401, R"({"error":"invalid_grant"})", false},
        {"500 invalid_grant", 500, R"({"error":"invalid_grant"})", false},
        {"capitals", 400, R"({"error":"INVALID_GRANT","error_description":"x"})", true},
        {"leading space kept", 400, R"({"error":" invalid_grant"})", false},
        {"trailing space kept", 400, R"({"error":"invalid_grant "})", false},
        {"object member", 400, R"({"error":{"error":"invalid_grant"}})", false},
        {"array member", 400, R"({"error":["invalid_grant"]})", false},
        {"null member", 400, R"({"error":null})", false},
        {"other error", 400, R"({"error":"invalid_request"})", false},
        {"description only", 400, R"({"error_description":"invalid_grant"})", false},
        {"not an object", 400, R"(["invalid_grant"])", false},
        {"string value", 400, R"("invalid_grant")", false},
        {"empty body", 400, "", false},
        {"blank body", 400, " \t\r\n", false},
        // A complete value and then more is searched as text, spaces (only) removed first.
        {"second value", 400, "{\"error\" : \"invalid_grant\"} {}", true},
        {"second value, capitals", 400, "{\"ERROR\": \"Invalid_Grant\"}{", true},
        {"second value, tab kept", 400, "{\"error\":\t\"invalid_grant\"} {}", false},
        {"second value, other error", 400, "{\"error\":\"invalid_request\"} {}", false},
        {"second value, nested", 400, "{\"x\":{\"error\":\"invalid_grant\"}} 1", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CliReauthSupport::isInvalidGrant(CorvaneApiException(c.status, "sign", c.body)),
                  c.expected)
            << c.name;
    }
}

// A body that cannot be parsed is neither a yes nor a no: the syntax failure comes out of both
// functions, so callers of isRefreshTokenExpired must expect it to throw.
TEST(CliReauthSupport, BodyThatIsNotJsonRaisesTheSyntaxFailure) {
    for (const char* body : {"invalid_grant", "<html>invalid_grant</html>", "{\"error\":\"inval"}) {
        const CorvaneApiException e(400, "token refresh", body);
        EXPECT_THROW(CliReauthSupport::isInvalidGrant(e), JsonSyntaxException) << body;
        EXPECT_THROW(CliReauthSupport::isRefreshTokenExpired(std::make_exception_ptr(e)),
                     JsonSyntaxException)
            << body;
    }
    // Not even looked at when the status is not 400.
    EXPECT_FALSE(CliReauthSupport::isInvalidGrant(CorvaneApiException(401, "sign", "<html>")));
}

// Wraps a failure in another one, as code does that adds context and throws again. The inner
// pointer must not be null, because it is rethrown.
std::exception_ptr chain(std::exception_ptr inner, const std::string& outer) {
    try {
        std::rethrow_exception(inner);
    } catch (...) {
        // std::throw_with_nested stores the exception being handled at that moment, so it has to
        // run inside the outer handler. The inner handler then picks up the combined exception.
        try {
            std::throw_with_nested(IllegalStateException(outer));
        } catch (...) {
            return std::current_exception();
        }
    }
}

// One matching API failure at any depth is enough: chain(chain(grant, "b"), "a") is tried as "a",
// then "b", then the refresh answer. The words invalid_grant in the message of another exception
// type do not count, and a thrown int or a null pointer gives false.
TEST(CliReauthSupport, EveryApiFailureOfTheChainIsTested) {
    const auto grant = std::make_exception_ptr(
        CorvaneApiException(400, "token refresh", R"({"error":"invalid_grant"})"));
    const auto serverError =
        std::make_exception_ptr(CorvaneApiException(500, "sign", R"({"error":"boom"})"));

    EXPECT_TRUE(CliReauthSupport::isRefreshTokenExpired(grant));
    EXPECT_TRUE(CliReauthSupport::isRefreshTokenExpired(chain(chain(grant, "b"), "a")));
    EXPECT_FALSE(CliReauthSupport::isRefreshTokenExpired(serverError));
    EXPECT_FALSE(CliReauthSupport::isRefreshTokenExpired(chain(serverError, "a")));
    EXPECT_FALSE(CliReauthSupport::isRefreshTokenExpired(
        std::make_exception_ptr(IllegalStateException("invalid_grant"))));
    EXPECT_FALSE(
        CliReauthSupport::isRefreshTokenExpired(std::make_exception_ptr(std::runtime_error("x"))));
    EXPECT_FALSE(CliReauthSupport::isRefreshTokenExpired(std::make_exception_ptr(42)));
    EXPECT_FALSE(CliReauthSupport::isRefreshTokenExpired(nullptr));

    // An API failure carrying a deeper one: a 500 on top, the refresh answer below.
    std::exception_ptr nestedApi;
    // Built by hand because chain() puts an IllegalStateException on top. The search must go on
    // below an API failure that does not match itself, or the 500 would hide the answer beneath
    // it.
    try {
        try {
            std::rethrow_exception(grant);
        } catch (...) {
            std::throw_with_nested(CorvaneApiException(500, "sign", "{}"));
        }
    } catch (...) {
        nestedApi = std::current_exception();
    }
    EXPECT_TRUE(CliReauthSupport::isRefreshTokenExpired(nestedApi));
}

// The outermost message is reported, not the cause's. A failure without a message reads "null", as
// does a thrown value that is not an exception, while an empty message stays empty.
TEST(CliReauthSupport, FailureMessageIsTheFailuresOwn) {
    EXPECT_EQ(CliReauthSupport::failureMessage(
                  chain(std::make_exception_ptr(IllegalStateException("inner")), "outer")),
              "outer");
    EXPECT_EQ(CliReauthSupport::failureMessage(std::make_exception_ptr(IllegalStateException())),
              "null");
    EXPECT_EQ(CliReauthSupport::failureMessage(std::make_exception_ptr(IllegalStateException(""))),
              "");
    EXPECT_EQ(CliReauthSupport::failureMessage(std::make_exception_ptr(std::runtime_error("rt"))),
              "rt");
    EXPECT_EQ(CliReauthSupport::failureMessage(std::make_exception_ptr(7)), "null");
}

// Gives each test a logger of its own that writes into a string at debug level, so an empty string
// proves that nothing was logged at debug level or above.
class RequestWithReauth : public ::testing::Test {
  protected:
    RequestWithReauth()
        : log_(std::make_shared<spdlog::logger>(
              "ReauthTest", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_))) {
        log_->set_level(spdlog::level::debug);
        log_->set_pattern("%l %v");
    }

    // Declared before log_, whose sink holds a reference to it: the stream is built first and
    // destroyed last.
    std::ostringstream lines_;
    std::shared_ptr<spdlog::logger> log_;
};

// Neither a success nor a failure of another kind may start re-enrolment. Two calls in total, one
// per request, show that nothing was retried, and the empty stderr and log show that the user was
// told nothing.
TEST_F(RequestWithReauth, SuccessAndOtherFailuresNeverReenrol) {
    int calls = 0;
    ::testing::internal::CaptureStderr();
    auto ok = CliReauthSupport::requestWithReauth(
        [&] {
            ++calls;
            return std::string("cert");
        },
        "http://127.0.0.1:9", false, *log_);
    EXPECT_EQ(ok.result, CliReauthSupport::Attempt::Result::Issued);
    EXPECT_EQ(ok.certificate, "cert");

    // The exception does not escape: it comes back in the failure member, with its own message
    // intact.
    auto failed = CliReauthSupport::requestWithReauth(
        [&]() -> std::string {
            ++calls;
            throw CorvaneApiException(400, "sign", R"({"error":"invalid_request"})");
        },
        "http://127.0.0.1:9", false, *log_);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(failed.result, CliReauthSupport::Attempt::Result::Failed);
    EXPECT_EQ(CliReauthSupport::failureMessage(failed.failure),
              "Server returned 400 for sign: {\"error\":\"invalid_request\"}");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(lines_.str(), "");
}

// The request fails with a rejected refresh token, which starts re-enrolment, and that fails in
// turn because the server cannot be reached.
TEST_F(RequestWithReauth, UnreachableServerDuringReenrolmentEndsWithoutRetry) {
    // HOME points to an empty temporary directory, so re-enrolment does not find or change
    // anything in the home directory of whoever runs the test.
    corvane::testing::TempDir home;
    corvane::testing::ScopedEnv env("HOME", home.path().c_str());
    int calls = 0;
    ::testing::internal::CaptureStderr();
    // Port 9 on loopback: nothing listens, the connection is refused at once.
    auto attempt = CliReauthSupport::requestWithReauth(
        [&]() -> std::string {
            ++calls;
            throw CorvaneApiException(400, "token refresh", R"({"error":"invalid_grant"})");
        },
        "http://127.0.0.1:9", false, *log_);
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(attempt.result, CliReauthSupport::Attempt::Result::ReauthNotCompleted);
    // The request is repeated after a completed re-enrolment at most; here the single call is the
    // one that failed.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lines_.str(),
              "info Refresh token expired for server=http://127.0.0.1:9, starting automatic "
              "re-auth\n");
    // The fixed part of the output. What follows it is the connection failure's own wording, which
    // can differ between systems, so the checks below test its shape and not its text.
    const std::string head =
        "Device authorization has expired. Refresh your login with http://127.0.0.1:9\n"
        "Starting automatic device re-authorization...\n"
        "Contacting http://127.0.0.1:9 to start device authorization...\n"
        "Re-authentication failed: ";
    // Stops the test on a mismatch, since the checks that follow rely on err being at least as
    // long as head.
    ASSERT_EQ(err.substr(0, head.size()), head) << err;
    EXPECT_EQ(err.back(), '\n');
    // The first line end after the fixed part must also be the last character, so the failure's
    // text spans exactly one line.
    EXPECT_EQ(err.find('\n', head.size()), err.size() - 1) << "one line for the failure";
}

}  // namespace
}  // namespace corvane::cli
