// Uri::parse on any text: a UriSyntaxException or components that put together again read the
// same.
#include "lib/uri.hpp"

#include <string>

#include "fuzz_support.hpp"

namespace {

using corvane::lib::Uri;

// The reference written out from its components.
std::string format(const Uri& uri) {
    std::string out;
    if (uri.scheme) out += *uri.scheme + ":";
    if (uri.opaque) {
        out += *uri.opaque;
    } else {
        // An empty authority stays written where leaving it out reads differently: before a
        // path that starts with "//" (its first segment would become the authority), and after
        // a scheme with an empty path (the rest would become an opaque part).
        const bool emptyAuthority = uri.path.starts_with("//") || (uri.scheme && uri.path.empty());
        if (uri.authority || emptyAuthority) out += "//";
        if (uri.authority) out += *uri.authority;
        out += uri.path;
        if (uri.query) out += "?" + *uri.query;
    }
    if (uri.fragment) out += "#" + *uri.fragment;
    return out;
}

bool sameComponents(const Uri& a, const Uri& b) {
    return a.scheme == b.scheme && a.opaque == b.opaque && a.authority == b.authority &&
           a.userInfo == b.userInfo && a.host == b.host && a.port == b.port && a.path == b.path &&
           a.query == b.query && a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::fuzz;
    const std::string_view text = asText(data, size);

    std::string decoded = corvane::lib::percent_decode(text);
    check(decoded.size() <= text.size(), "percent decoding never lengthens the text");
    if (text.find('%') == std::string_view::npos) {
        check(decoded == text, "text without escapes decodes to itself");
    }

    Uri uri;
    if (!survives<corvane::lib::UriSyntaxException>([&] { uri = Uri::parse(text); })) return 0;

    check(!uri.opaque || (uri.scheme && !uri.authority && uri.path.empty() && !uri.query),
          "an opaque URI has a scheme and nothing hierarchical");
    check(!uri.host || uri.authority, "a host comes from an authority");
    check(!uri.userInfo || uri.host, "user-info comes only with a host");
    check(!uri.port || (uri.host && *uri.port >= 0), "a port is a non-negative number with a host");
    if (uri.host && uri.authority) {
        check(uri.authority->find(*uri.host) != std::string::npos, "the host is in the authority");
    }

    const std::string written = format(uri);
    Uri again;
    mustSucceed([&] { again = Uri::parse(written); },
                "the components put together do not parse: " + written);
    check(sameComponents(uri, again), "the components put together read differently");
    return 0;
}
