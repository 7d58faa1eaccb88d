#pragma once
// Automatic re-enrolment for the certificate commands (sign, issue, agent): when the server no
// longer accepts the device's refresh token, enrol again on stderr and repeat the request once.

#include <exception>
#include <functional>
#include <string>

namespace spdlog {
class logger;
}

namespace corvane::lib {
class CorvaneApiException;
}

namespace corvane::cli {

class CliReauthSupport {
  public:
    CliReauthSupport() = delete;

    // The server answered 400 with the OAuth error "invalid_grant" (any letter case). A body
    // that is not well-formed JSON raises the JsonSyntaxException; one holding a second value
    // after the first is searched as text instead.
    static bool isInvalidGrant(const lib::CorvaneApiException& e);

    // The failure or any of its nested causes is such an answer.
    static bool isRefreshTokenExpired(std::exception_ptr failure);

    // Runs the init dialogue for the server on stderr; true when the device is enrolled again.
    // A failure inside it is printed as "Re-authentication failed: <message>" and gives false.
    static bool runInitForServer(const std::string& serverUrl, bool insecure);

    // What became of a certificate request with at most one re-enrolment.
    struct Attempt {
        enum class Result {
            Issued,              // certificate holds the certificate text
            Failed,              // the first request failed, not for the refresh token
            FailedAfterReauth,   // re-enrolled, and the one retry failed as well
            ReauthNotCompleted,  // the refresh token was rejected and enrolment did not finish
        };
        Result result = Result::Failed;
        std::string certificate;
        std::exception_ptr failure;  // Failed and FailedAfterReauth
    };

    // Calls `request`; when it fails because the refresh token was rejected, writes the
    // information line through `log`, prints "Device authorization has expired. Refresh your
    // login with <serverUrl>" on stderr, re-enrols and, if that worked, calls `request` exactly
    // once more. Each command reports Failed, FailedAfterReauth and ReauthNotCompleted in its
    // own way (see failureMessage). A failure of the refresh-token test itself (a 400 answer that
    // is not JSON) propagates.
    static Attempt requestWithReauth(const std::function<std::string()>& request,
                                     const std::string& serverUrl, bool insecure,
                                     spdlog::logger& log);

    // The failure's own message, without its causes; "null" when it has none.
    static std::string failureMessage(std::exception_ptr failure);
};

}  // namespace corvane::cli
