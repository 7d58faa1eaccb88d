#pragma once
#include <optional>
#include <string>

#include "lib/device_store.hpp"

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

    // Enrolment (startRegistration, pollRegistration), requestCertificate and revokeDevice go here.

private:
    DeviceStore* store_;
    std::string serverUrl_;
    bool insecure_;
};

}  // namespace corvane::lib
