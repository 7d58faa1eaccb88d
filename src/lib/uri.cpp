/*
 * Splits URI text into its parts and refuses characters that their place does not allow. Each part
 * is cut out by its delimiters and scanned against a character table; a breach raises
 * UriSyntaxException, swallowed only where an authority also fits as a registry name. One parser
 * serves one text: run takes the scheme, sends hierarchical text through the authority, path and
 * query steps, then takes the fragment. The steps exchange half-open index ranges and fill one
 * shared result. Escapes stay as written, and percent_decode is a separate step for callers.
 */
#include "lib/uri.hpp"

#include <array>
#include <limits>

namespace corvane::lib {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked is_hex: whatever is not a digit or a to f is taken as A to F.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

struct CharSet {
    std::array<bool, 128> ascii{};
    // "%XX" escapes, and characters beyond ASCII other than white space and controls.
    bool escapes = false;
};

// Characters in extra must be ASCII, because each one indexes the 128-entry table directly.
CharSet char_set(std::string_view extra, bool alnum, bool escapes) {
    CharSet set;
    set.escapes = escapes;
    for (std::size_t c = 0; c < set.ascii.size(); ++c) {
        set.ascii[c] = alnum && is_alnum(static_cast<char>(c));
    }
    for (const char c : extra) set.ascii[static_cast<unsigned char>(c)] = true;
    return set;
}

constexpr std::string_view kUnreserved = "-_.!~*'()";

const CharSet& scheme_chars() {
    static const CharSet set = char_set("+-.", true, false);
    return set;
}
const CharSet& user_info_chars() {
    static const CharSet set = char_set(std::string(kUnreserved) + ";:&=+$,", true, true);
    return set;
}
const CharSet& server_chars() {
    static const CharSet set = char_set(std::string(kUnreserved) + ";:&=+$,@[]", true, true);
    return set;
}
// A bracketed literal may carry a "%" before its scope id.
const CharSet& server_chars_with_percent() {
    static const CharSet set = char_set(std::string(kUnreserved) + ";:&=+$,@[]%", true, true);
    return set;
}
// Has no brackets, so a malformed IPv6 literal cannot pass as a registry name instead.
const CharSet& reg_name_chars() {
    static const CharSet set = char_set(std::string(kUnreserved) + "$,;:@&=+", true, true);
    return set;
}
const CharSet& path_chars() {
    static const CharSet set = char_set(std::string(kUnreserved) + ":@&=+$,;/", true, true);
    return set;
}
// Holds ? but not #, so a query may contain further question marks while a second # in a fragment
// is refused.
const CharSet& uric_chars() {
    static const CharSet set = char_set(std::string(kUnreserved) + ";/?:@&=+$,[]", true, true);
    return set;
}
const CharSet& scope_id_chars() {
    static const CharSet set = char_set("_.", true, false);
    return set;
}

bool is_space_char(char32_t cp) {
    return cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length of the UTF-8 sequence at p (ending before end) when it is a character beyond ASCII that
// may stand unescaped; 0 for white space, controls and malformed UTF-8.
std::size_t other_char(std::string_view s, std::size_t p, std::size_t end) {
    const auto b0 = static_cast<unsigned char>(s[p]);
    std::size_t len = 0;
    char32_t cp = 0;
    // Lead bytes 0xC0 and 0xC1 could begin only overlong forms, and those above 0xF4 only values
    // past U+10FFFF, so both are refused.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07u;
    } else {
        return 0;
    }
    if (end - p < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[p + i]);
        if ((b & 0xC0u) != 0x80u) return 0;
        // Each continuation byte adds six bits: 0xC3 0xA9 starts at 3 and gives 3 * 64 + 41 = 233,
        // which is U+00E9.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF can have the right byte pattern and
    // still be invalid UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    if (cp < 0xA0 || is_space_char(cp)) return 0;
    return len;
}

std::size_t scan_digits(std::string_view s, std::size_t p, std::size_t end) {
    while (p < end && is_digit(s[p])) ++p;
    return p;
}

// End of a dotted-quad IPv4 address starting at p, or npos. Each part is a decimal number of at
// most 255; the address must not run on into more digits or dots.
std::size_t ipv4_end(std::string_view s, std::size_t p, std::size_t end) {
    // Measures the whole run of digits and dots up front, so that 1.2.3.4.5 fails: four parts are
    // read, but the run goes on. Other text after the run is left to the caller to judge.
    std::size_t run_end = p;
    while (run_end < end && (is_digit(s[run_end]) || s[run_end] == '.')) ++run_end;
    std::size_t q = p;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (q >= run_end || s[q] != '.') return npos;
            ++q;
        }
        const std::size_t e = scan_digits(s, q, run_end);
        if (e == q) return npos;
        int value = 0;
        // Stops once the value passes 255, so a long digit string cannot overflow the int. Leading
        // zeros are accepted.
        for (std::size_t i = q; i < e && value <= 255; ++i) value = value * 10 + (s[i] - '0');
        if (value > 255) return npos;
        q = e;
    }
    return q == run_end ? q : npos;
}

// Single-use, as results gather in uri_ and are not cleared between runs. The input is viewed, not
// owned, so it must outlive the parser.
class Parser {
public:
    explicit Parser(std::string_view input) : s_(input), n_(input.size()) {}

    Uri run() {
        // A colon ends a scheme only when it comes before any /, ? or #, so a/b:c is a relative
        // path.
        std::size_t p = find(0, n_, ":/?#");
        if (at(p, n_, ':')) {
            if (p == 0) fail_expecting("scheme name", 0);
            if (!is_alpha(s_[0])) fail("Illegal character in scheme name", 0);
            check_chars(1, p, scheme_chars(), "scheme name");
            uri_.scheme = sub(0, p);
            ++p;
            if (at(p, n_, '/')) {
                p = parse_hierarchical(p);
            } else {
                // Without a slash after the scheme the rest is opaque: in mailto:a@b?c the ? stays
                // in that part, and only # ends it.
                const std::size_t q = find(p, n_, "#");
                if (q <= p) fail_expecting("scheme-specific part", p);
                check_chars(p, q, uric_chars(), "opaque part");
                uri_.opaque = sub(p, q);
                p = q;
            }
        } else {
            p = parse_hierarchical(0);
        }
        if (at(p, n_, '#')) {
            check_chars(p + 1, n_, uric_chars(), "fragment");
            uri_.fragment = sub(p + 1, n_);
            p = n_;
        }
        if (p < n_) fail("Unexpected character", p);
        return uri_;
    }

private:
    [[noreturn]] void fail(const std::string& reason, std::size_t index) const {
        throw UriSyntaxException(reason + " at index " + std::to_string(index) + ": " +
                                 std::string(s_));
    }
    [[noreturn]] void fail_expecting(const std::string& what, std::size_t index) const {
        fail("Expected " + what, index);
    }

    bool at(std::size_t p, std::size_t end, char c) const { return p < end && s_[p] == c; }
    std::string sub(std::size_t from, std::size_t to) const {
        return std::string(s_.substr(from, to - from));
    }

    // First index in [p, end) holding one of `stops`, else end.
    std::size_t find(std::size_t p, std::size_t end, std::string_view stops) const {
        while (p < end && stops.find(s_[p]) == npos) ++p;
        return p;
    }

    // First index in [p, end) that the set does not allow, else end.
    std::size_t scan(std::size_t p, std::size_t end, const CharSet& set) const {
        while (p < end) {
            const auto c = static_cast<unsigned char>(s_[p]);
            if (c < 0x80 && set.ascii[c]) {
                ++p;
                continue;
            }
            if (set.escapes) {
                // An escape needs both hex digits inside the range, so one cut off by end stops
                // the scan. Where the table itself lists %, the test above has already let it
                // through.
                if (c == '%' && end - p >= 3 && is_hex(s_[p + 1]) && is_hex(s_[p + 2])) {
                    p += 3;
                    continue;
                }
                if (c >= 0x80) {
                    if (const std::size_t len = other_char(s_, p, end); len > 0) {
                        p += len;
                        continue;
                    }
                }
            }
            break;
        }
        return p;
    }

    void check_chars(std::size_t p, std::size_t end, const CharSet& set, const char* what) const {
        const std::size_t q = scan(p, end, set);
        if (q < end) fail(std::string("Illegal character in ") + what, q);
    }

    // Reads an optional authority, the path and an optional query from p on, and returns the index
    // of # or the end of input. The path may come out empty.
    std::size_t parse_hierarchical(std::size_t p) {
        if (at(p, n_, '/') && at(p + 1, n_, '/')) {
            p += 2;
            const std::size_t q = find(p, n_, "/?#");
            if (q > p) {
                parse_authority(p, q);
                p = q;
            } else if (q >= n_) {
                fail_expecting("authority", p);
            }
            // else: an empty authority before a path, query or fragment
        }
        const std::size_t q = find(p, n_, "?#");
        check_chars(p, q, path_chars(), "path");
        uri_.path = sub(p, q);
        p = q;
        if (at(p, n_, '?')) {
            ++p;
            const std::size_t e = find(p, n_, "#");
            check_chars(p, e, uric_chars(), "query");
            // A bare ? gives a query that is present but empty, which differs from no query at
            // all.
            uri_.query = sub(p, e);
            p = e;
        }
        return p;
    }

    // Tries the server form first; an authority that does not fit it is kept as a registry name
    // when its characters allow, and refused otherwise.
    void parse_authority(std::size_t p, std::size_t end) {
        const bool bracketed = find(p, end, "]") < end;
        const bool server =
            scan(p, end, bracketed ? server_chars_with_percent() : server_chars()) == end;
        const bool registry = scan(p, end, reg_name_chars()) == end;
        std::optional<UriSyntaxException> server_failure;
        if (server) {
            try {
                parse_server(p, end);
                uri_.authority = sub(p, end);
                return;
            } catch (const UriSyntaxException& e) {
                // For h:80x, host h and port 80 are already stored when parsing fails at x. They
                // must go, because the text then passes as a registry name with only its authority
                // set.
                uri_.userInfo.reset();
                uri_.host.reset();
                uri_.port.reset();
                server_failure = e;
            }
        }
        if (registry) {
            uri_.authority = sub(p, end);
            return;
        }
        // The server failure says what was wrong and where, so it wins over the general message,
        // which points at the start of the authority.
        if (server_failure) throw *server_failure;
        fail("Illegal character in authority", p);
    }

    // [user-info "@"] host [":" digits], covering all of [p, end).
    void parse_server(std::size_t p, std::size_t end) {
        const std::size_t at_sign = find(p, end, "@");
        if (at_sign < end) {
            check_chars(p, at_sign, user_info_chars(), "user info");
            uri_.userInfo = sub(p, at_sign);
            p = at_sign + 1;
        }
        if (at(p, end, '[')) {
            ++p;
            const std::size_t close = find(p, end, "]");
            if (close >= end || close == p)
                fail_expecting("closing bracket for IPv6 address", close);
            const std::size_t percent = find(p, close, "%");
            if (percent < close) {
                // The scope id is split off before the address is checked: for [fe80::1%eth0] only
                // fe80::1 goes to parse_ipv6, while the stored host keeps everything, brackets
                // included.
                parse_ipv6(p, percent);
                if (percent + 1 == close) fail_expecting("scope id", close);
                check_chars(percent + 1, close, scope_id_chars(), "scope id");
            } else {
                parse_ipv6(p, close);
            }
            uri_.host = sub(p - 1, close + 1);
            p = close + 1;
        } else {
            std::size_t q = ipv4_end(s_, p, end);
            // Digits that do not make a whole IPv4 host, as in 1.2.3.4.example, get a second try
            // as a hostname.
            if (q == npos || (q < end && s_[q] != ':')) q = parse_hostname(p, end);
            uri_.host = sub(p, q);
            p = q;
        }
        if (at(p, end, ':')) {
            ++p;
            const std::size_t q = scan_digits(s_, p, end);
            if (q > p) {
                std::int64_t port = 0;
                for (std::size_t i = p; i < q; ++i) {
                    port = port * 10 + (s_[i] - '0');
                    // Tested after each digit, so the 64-bit sum cannot overflow however long the
                    // text is; 2147483647 is the largest value that passes.
                    if (port > std::numeric_limits<std::int32_t>::max()) {
                        fail("Malformed port number", p);
                    }
                }
                uri_.port = static_cast<std::int32_t>(port);
                p = q;
            }
        }
        // Catches whatever is left after a closing bracket, a colon or the digits: h:80x fails at
        // x, while "h:" passes with the port absent.
        if (p < end) fail_expecting("port number", p);
    }

    // Labels of letters, digits and inner hyphens joined by single dots, with an optional final
    // dot; when there are several labels, the last one starts with a letter.
    std::size_t parse_hostname(std::size_t start, std::size_t end) const {
        std::size_t p = start;
        std::optional<std::size_t> last_label;
        while (p < end && is_alnum(s_[p])) {
            last_label = p;
            while (p < end && (is_alnum(s_[p]) || s_[p] == '-')) ++p;
            if (s_[p - 1] == '-') fail("Illegal character in hostname", p - 1);
            if (!at(p, end, '.')) break;
            ++p;
        }
        if (p < end && s_[p] != ':') fail("Illegal character in hostname", p);
        if (!last_label) fail_expecting("hostname", start);
        if (*last_label > start && !is_alpha(s_[*last_label])) {
            fail("Illegal character in hostname", *last_label);
        }
        return p;
    }

    // Groups of one to four hex digits separated by ":", at most one "::" standing for one or
    // more zero groups, and optionally a dotted-quad IPv4 address as the last 32 bits.
    void parse_ipv6(std::size_t start, std::size_t end) const {
        const std::string_view text = s_.substr(start, end - start);
        const std::size_t gap = text.find("::");
        // Searching from gap + 1 lets the two matches overlap, so ::: is refused too.
        if (gap != npos && text.find("::", gap + 1) != npos) fail("Malformed IPv6 address", start);
        // Counts the bytes written out, two for a group and four for a dotted quad, to be weighed
        // against 16 at the end.
        int bytes = 0;
        const auto groups = [&](std::string_view part, bool ipv4_tail) {
            // Either side of :: may be empty, as in ::1. An address that is empty altogether
            // leaves the count at 0 and fails as too short.
            if (part.empty()) return;
            std::size_t i = 0;
            for (;;) {
                const std::size_t colon = part.find(':', i);
                const std::string_view piece = part.substr(i, colon == npos ? npos : colon - i);
                const bool last = colon == npos;
                if (last && ipv4_tail && piece.find('.') != npos) {
                    if (ipv4_end(piece, 0, piece.size()) != piece.size()) {
                        fail("Malformed IPv4 address", start);
                    }
                    bytes += 4;
                } else {
                    if (piece.empty() || piece.size() > 4) fail("Malformed IPv6 address", start);
                    for (const char c : piece) {
                        if (!is_hex(c)) fail("Malformed IPv6 address", start);
                    }
                    bytes += 2;
                }
                if (last) break;
                i = colon + 1;
            }
        };
        if (gap == npos) {
            groups(text, true);
        } else {
            // A dotted quad may only close the address, so it is not allowed in the part before
            // the gap.
            groups(text.substr(0, gap), false);
            groups(text.substr(gap + 2), true);
        }
        if (bytes > 16) fail("IPv6 address too long", start);
        if (gap == npos && bytes < 16) fail("IPv6 address too short", start);
        if (gap != npos && bytes == 16) fail("Malformed IPv6 address", start);
    }

    std::string_view s_;
    std::size_t n_;
    Uri uri_;
};

}  // namespace

Uri Uri::parse(std::string_view text) { return Parser(text).run(); }

// Decodes in a single pass and refuses nothing: %2525 becomes %25, a % without two hex digits is
// copied, and + stays +. The resulting bytes are not checked as UTF-8.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && text.size() - i >= 3 && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            // For %2F this is 2 * 16 + 15 = 47, the slash.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace corvane::lib
