#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "lib/device_store.hpp"
#include "lib/registration.hpp"
#include "lib/waiting.hpp"

namespace corvane::lib {

// The client of one Corvane server, made once per command run. It holds no connection and no
// token: each operation makes its own HTTP client for serverUrl and insecure, and reads what it
// needs from the store afresh.
class CorvaneClient final {
public:
    // The store is shared: the caller keeps it alive for the client's lifetime. Fails with
    // NullArgumentException when serverUrl is absent, and with the normaliser's
    // InvalidArgumentException when it is not a valid server URL.
    CorvaneClient(DeviceStore& store, const std::optional<std::string>& serverUrl, bool insecure);

    DeviceStore& store() const { return *store_; }
    // Canonical.
    const std::string& serverUrl() const { return serverUrl_; }
    // TLS certificate and host-name checks are off for every request.
    bool insecure() const { return insecure_; }

    using RegistrationStart = lib::RegistrationStart;
    using RegistrationResult = lib::RegistrationResult;
    using RegistrationState = lib::RegistrationState;

    // Asks the server for a device code and a user code (no DPoP proof on this request).
    // IllegalStateException "Missing expected field: …" for an answer without them;
    // CorvaneApiException for an error status.
    RegistrationStart startRegistration(const std::string& clientId, const std::string& scope);

    // Polls the token endpoint with a new device key until the user approved, the server
    // refused or the wait is over; the first poll goes out one interval after the start, and
    // "slow_down" lengthens the interval by 5 s. On approval stores the device key, the
    // credentials and, when asked or when none is set, the default server, in that order.
    // An interrupted wait ends with InterruptedException and nothing stored.
    RegistrationResult pollRegistration(const std::string& clientId, const std::string& deviceCode,
                                        const std::string& verificationUri,
                                        const std::string& userCode,
                                        std::int32_t pollIntervalSeconds,
                                        std::int32_t maxWaitSeconds, bool setAsDefault);
    // The same on the given wall clock and sleeper.
    RegistrationResult pollRegistration(const std::string& clientId, const std::string& deviceCode,
                                        const std::string& verificationUri,
                                        const std::string& userCode,
                                        std::int32_t pollIntervalSeconds,
                                        std::int32_t maxWaitSeconds, bool setAsDefault,
                                        const Clock& clock, Sleeper& sleeper);

    // requestCertificate and revokeDevice go here.

private:
    DeviceStore* store_;
    std::string serverUrl_;
    bool insecure_;
};

}  // namespace corvane::lib
