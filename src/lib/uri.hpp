#pragma once
// A small parser of the generic URI syntax. It follows the older server/registry split for the
// authority: an authority that is not [user-info "@"] host [":" digits] is still accepted, but
// yields no user-info, host or port. Bracketed IPv6 literals (with an optional scope id) are
// understood. Characters outside ASCII are accepted wherever a percent-escape would be, unless
// they are white space or control characters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors.hpp"

namespace corvane::lib {

// The text is not a URI; the message names the offending index and repeats the text.
CORVANE_EXCEPTION(UriSyntaxException, InvalidArgumentException, "corvane::lib::UriSyntaxException");

// The components of a URI reference, as raw (still percent-encoded) text. A component that is
// present but empty (a trailing "?", an "@" straight before the host) is an empty string, not
// nullopt.
struct Uri {
    std::optional<std::string> scheme;
    // Set instead of authority and path when the scheme is not followed by "/".
    std::optional<std::string> opaque;
    std::optional<std::string> authority;
    std::optional<std::string> userInfo;
    std::optional<std::string> host;  // an IPv6 literal keeps its brackets
    std::optional<std::int32_t> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // Throws UriSyntaxException.
    static Uri parse(std::string_view text);
};

// Replaces each "%XX" escape with its byte; anything else is copied as it stands.
std::string percent_decode(std::string_view text);

}  // namespace corvane::lib
