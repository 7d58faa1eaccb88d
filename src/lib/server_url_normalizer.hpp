#pragma once
#include <optional>
#include <string>

namespace corvane::lib {

// The one canonical form of a server URL: lower-case "http" or "https", "://", the host as
// written, and ":" with the port's decimal value when a port was given. It keys everything
// stored per server, so it must stay stable: normalising a canonical URL returns it unchanged.
class ServerUrlNormalizer {
public:
    ServerUrlNormalizer() = delete;

    // A bare host (with or without a port) is taken as HTTPS. Fails with
    // InvalidArgumentException; a text that is no URI at all carries the parse failure as cause.
    static std::string normalize(const std::optional<std::string>& serverUrl);
};

}  // namespace corvane::lib
