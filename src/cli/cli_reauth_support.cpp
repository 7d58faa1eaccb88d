/*
 * Repeats a certificate request once after enrolling the device again, if the first failure shows
 * that the refresh token was rejected. requestWithReauth drives this: isRefreshTokenExpired walks
 * the failure's causes and puts each API exception to isInvalidGrant, and runInitForServer does
 * the enrolment. Failures of the request are kept in the Attempt as exception pointers, from which
 * failureMessage later takes the text.
 */
#include "cli/cli_reauth_support.hpp"

#include <spdlog/logger.h>

#include <cstdio>
#include <string_view>

#include "cli/init_command.hpp"
#include "lib/corvane_http_client.hpp"
#include "util/console.hpp"
#include "util/errors.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace corvane::cli {
namespace {

constexpr std::string_view kInvalidGrant = "invalid_grant";
// Written in lower case and without spaces because mentionsInvalidGrant brings the body into that
// form before it searches.
constexpr std::string_view kInvalidGrantMember = R"("error":"invalid_grant")";

void errorLine(std::string_view line) { platform::write_line(stderr, line); }

// The body holds a whole JSON value and then more: look for the member in the text itself.
bool mentionsInvalidGrant(const std::string& body) {
    std::string folded = text::to_lower_ascii(body);
    // A body such as {"Error": "INVALID_GRANT"} {} becomes {"error":"invalid_grant"}{} and
    // matches.
    std::erase(folded, ' ');
    return folded.find(kInvalidGrantMember) != std::string::npos;
}

}  // namespace

bool CliReauthSupport::isInvalidGrant(const lib::CorvaneApiException& e) {
    if (e.statusCode() != 400) return false;
    const std::string& body = e.responseBody();
    if (text::is_blank(body)) return false;
    nlohmann::json value;
    try {
        value = jsonio::read_value(body);
    } catch (const JsonBindingException&) {
        return mentionsInvalidGrant(body);
    }
    if (!value.is_object()) return false;
    const auto error = value.find("error");
    // Only a string can read as "invalid_grant"; numbers, literals and containers cannot.
    if (error == value.end() || !error->is_string()) return false;
    // The whole value must match, so a longer code that merely contains the text does not count.
    return text::to_lower_ascii(error->get<std::string>()) == kInvalidGrant;
}

// Each round rethrows one exception to learn its type and then moves to its nested cause. cause
// starts out null each time, so the walk ends at the first exception that carries none.
bool CliReauthSupport::isRefreshTokenExpired(std::exception_ptr failure) {
    while (failure) {
        std::exception_ptr cause;
        try {
            std::rethrow_exception(failure);
        } catch (const lib::CorvaneApiException& e) {
            // An exception thrown by this test leaves the function, since the handlers below do
            // not cover code inside this one.
            if (isInvalidGrant(e)) return true;
            // The cast is needed because std::throw_with_nested adds the nested part in a derived
            // type that the handler's static type does not show.
            if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
                cause = nested->nested_ptr();
            }
        } catch (const std::exception& e) {
            if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
                cause = nested->nested_ptr();
            }
        } catch (...) {
        }
        failure = cause;
    }
    return false;
}

bool CliReauthSupport::runInitForServer(const std::string& serverUrl, bool insecure) {
    errorLine("Starting automatic device re-authorization...");
    try {
        InitCommand init;
        init.serverUrl = serverUrl;
        init.clientId = "corvane-cli";
        init.scope = "signing";
        init.pollIntervalSeconds = 5;
        init.ignoreSslTrust = insecure;
        // Keeps the dialogue off standard output, which is left to the command's own result.
        init.outputToStderr = true;
        return init.call() == 0;
    } catch (...) {
        errorLine("Re-authentication failed: " + failureMessage(std::current_exception()));
        return false;
    }
}

CliReauthSupport::Attempt CliReauthSupport::requestWithReauth(
    const std::function<std::string()>& request, const std::string& serverUrl, bool insecure,
    spdlog::logger& log) {
    using Result = Attempt::Result;
    std::exception_ptr first;
    try {
        return {Result::Issued, request(), nullptr};
    } catch (...) {
        first = std::current_exception();
    }
    // Tested after the handler has ended; first keeps the exception alive until then.
    if (!isRefreshTokenExpired(first)) return {Result::Failed, {}, first};

    log.info("Refresh token expired for server={}, starting automatic re-auth", serverUrl);
    errorLine("Device authorization has expired. Refresh your login with " + serverUrl);
    // No failure is stored here, so failureMessage would give only "null" for this result.
    if (!runInitForServer(serverUrl, insecure)) return {Result::ReauthNotCompleted, {}, nullptr};

    // Re-enrolment happens at most once: the retry's failure is not tested again.
    try {
        return {Result::Issued, request(), nullptr};
    } catch (...) {
        return {Result::FailedAfterReauth, {}, std::current_exception()};
    }
}

std::string CliReauthSupport::failureMessage(std::exception_ptr failure) {
    // Rethrowing a null pointer is undefined behaviour, so it has to be caught here.
    if (!failure) return "null";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return describe(e).message.value_or("null");
    } catch (...) {
        return "null";
    }
}

}  // namespace corvane::cli
