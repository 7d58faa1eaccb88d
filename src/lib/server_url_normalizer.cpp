#include "lib/server_url_normalizer.hpp"

#include <exception>

#include "lib/uri.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

namespace corvane::lib {
namespace {

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos ||
           s.find("\xC2\x85") != std::string_view::npos ||
           s.find("\xE2\x80\xA8") != std::string_view::npos ||
           s.find("\xE2\x80\xA9") != std::string_view::npos;
}

// A scheme, "://", and the rest on one line.
bool starts_with_scheme(std::string_view s) {
    if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
    std::size_t i = 1;
    while (i < s.size() && is_scheme_char(s[i])) ++i;
    // For host:8443 the three characters after the name are ":84", so it is treated as a bare
    // host, not a scheme.
    return s.substr(i, 3) == "://" && !has_line_break(s.substr(i + 3));
}

}  // namespace

std::string ServerUrlNormalizer::normalize(const std::optional<std::string>& serverUrl) {
    if (!serverUrl || text::is_blank(*serverUrl)) {
        throw InvalidArgumentException("Server URL cannot be blank");
    }
    const std::string trimmed(text::trim(*serverUrl));
    const std::string candidate = starts_with_scheme(trimmed) ? trimmed : "https://" + trimmed;

    Uri uri;
    try {
        uri = Uri::parse(candidate);
    } catch (const UriSyntaxException&) {
        std::throw_with_nested(InvalidArgumentException("Invalid server URL: " + *serverUrl));
    }

    const std::string scheme = text::to_lower_ascii(uri.scheme.value_or(""));
    if (scheme != "https" && scheme != "http") {
        throw InvalidArgumentException("Server URL scheme must be http or https");
    }
    // An authority such as a_b parses as a registry name without a host, and is refused here.
    if (!uri.host || text::is_blank(*uri.host)) {
        throw InvalidArgumentException("Server URL must include a host");
    }
    // Decoded first, so a path of %2F counts as a plain slash.
    const std::string path = percent_decode(uri.path);
    if (!text::is_blank(path) && path != "/") {
        throw InvalidArgumentException("Server URL must not include a path");
    }
    // Presence counts, not content: even the empty query of "h?" is refused.
    if (uri.query || uri.fragment || uri.userInfo) {
        throw InvalidArgumentException("Server URL must not include user-info, query, or fragment");
    }

    std::string canonical = scheme + "://" + *uri.host;
    // A port written 0443 comes out as 443, an explicit default port is kept, and a lone colon
    // vanishes.
    if (uri.port) canonical += ":" + std::to_string(*uri.port);
    return canonical;
}

}  // namespace corvane::lib
