#pragma once
// The one place that speaks HTTP to a Corvane server: the wire form of every API request and
// what of the answer counts as success.

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors.hpp"

namespace corvane::lib {

// The most read from a server for one answer: status and header lines (of interim answers
// too), body and trailer lines together. Real answers (tokens, a certificate) take a few
// kilobytes; a larger one ends the request as soon as it is seen, before it can fill memory.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// The most of a server's text (an answer body, an error member) that a failure message quotes.
inline constexpr std::size_t kQuotedServerTextBytes = 256;

// The server was reached and answered with an error status (400 or more).
class CorvaneApiException : public InputOutputException {
  public:
    // Message: "Server returned <statusCode> for <operation>: <responseBody>", with the body cut
    // to kQuotedServerTextBytes (text::excerpt); responseBody() keeps it whole.
    CorvaneApiException(int statusCode, std::string_view operation, std::string responseBody);

    int statusCode() const noexcept { return statusCode_; }
    // The whole body as text, unparsed; empty when the answer had none.
    const std::string& responseBody() const noexcept { return responseBody_; }
    const char* type_name() const noexcept override { return "corvane::lib::CorvaneApiException"; }

  private:
    int statusCode_;
    std::string responseBody_;
};

// Zero means no limit.
struct HttpTimeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    // The whole exchange, from connecting to the last byte of the answer.
    std::chrono::milliseconds request{std::chrono::seconds(20)};
};

// One synchronous request at a time over one connection handle; use from one thread.
// A failed request leaves the client usable for the next.
//
// Failures: a transport failure (no connection, time-out, TLS handshake) is an
// InputOutputException with the HTTP layer's text, and so is an answer larger than
// kMaxAnswerBytes or answer headers past the HTTP layer's own bounds; a URL that is not an
// absolute http(s) URL with a host, or a token or proof holding a control character, is an
// InvalidArgumentException, raised before anything is sent; an answer body
// that is not JSON is a JsonSyntaxException, one with a second value a JsonBindingException.
class CorvaneHttpClient {
  public:
    using CorvaneApiException = lib::CorvaneApiException;

    // One trailing "/" of baseUrl is dropped. `insecure` accepts any certificate chain for any
    // host name; failing to set that up is an IllegalStateException.
    CorvaneHttpClient(std::string_view baseUrl, bool insecure, HttpTimeouts timeouts = {});
    ~CorvaneHttpClient();
    CorvaneHttpClient(CorvaneHttpClient&&) noexcept;
    CorvaneHttpClient& operator=(CorvaneHttpClient&&) noexcept;
    CorvaneHttpClient(const CorvaneHttpClient&) = delete;
    CorvaneHttpClient& operator=(const CorvaneHttpClient&) = delete;

    const std::string& baseUrl() const noexcept;

    // The URLs the requests go to, for the DPoP proof's "htu".
    std::string tokenEndpointUrl() const;
    std::string signEndpointUrl() const;
    std::string signResumeEndpointUrl() const;
    std::string signCancelEndpointUrl() const;
    // The identifier is percent-encoded as one path segment, so it can only ever name a device;
    // an empty identifier, "." or ".." is an InvalidArgumentException.
    std::string revokeDeviceUrl(std::string_view deviceId) const;

    // The answer document: an empty object when the body is blank. An error status raises
    // CorvaneApiException, except for pollToken, which returns every answer parsed, and
    // revokeDevice, which returns the bare status.
    nlohmann::json deviceAuthorize(std::string_view clientId, std::string_view scope);
    nlohmann::json pollToken(std::string_view clientId, std::string_view deviceCode,
                             std::string_view dpopProof);
    nlohmann::json refreshToken(std::string_view refreshToken, std::string_view dpopProof);
    // A timezone that is absent or blank leaves the "timezone" member out.
    nlohmann::json sign(std::string_view accessToken, std::string_view dpopProof,
                        std::string_view publicKey, std::string_view principal,
                        std::string_view serverFingerprint,
                        const std::optional<std::string>& timezone,
                        std::string_view certificateType);
    nlohmann::json signResume(std::string_view accessToken, std::string_view dpopProof,
                              std::string_view transactionId);
    nlohmann::json signCancel(std::string_view accessToken, std::string_view dpopProof,
                              std::string_view transactionId);
    int revokeDevice(std::string_view deviceId, std::string_view accessToken,
                     std::string_view dpopProof);

  private:
    struct Impl;
    std::string baseUrl_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::lib
