/*
 * Cuts, classifies, folds and escapes UTF-8 text. Full lower-casing makes a round trip through
 * UTF-16: the input is first made well-formed, then three ICU calls run through one helper that
 * sizes the buffer and turns an error code into an exception. The routines that shorten or escape
 * text work on the bytes directly and rely on UTF-8's layout to find where a character starts. The
 * views that trimming and cutting return point into the caller's text, which must outlive them.
 */
#include "util/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "util/errors.hpp"
#include "util/utf8.hpp"

namespace corvane::text {
namespace {

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and count as
// a space, and trim would eat into non-ASCII text.
bool is_space(char c) noexcept { return static_cast<unsigned char>(c) <= 0x20; }

[[noreturn]] void icu_failure(const char* what, UErrorCode code) {
    throw IllegalStateException(std::string(what) + ": " + u_errorName(code));
}

// ICU's calls fill a buffer and say how much they needed; one retry with that size suffices.
template <typename Char, typename Call>
std::vector<Char> fill(std::size_t guess, const char* what, Call call) {
    // The guess affects speed, not the result. If it is too small, ICU reports an overflow with
    // the full length in needed, and the second pass has room for it; a second overflow counts as
    // a failure. The last resize cuts the buffer to what was written.
    std::vector<Char> out(guess);
    for (int attempt = 0;; ++attempt) {
        UErrorCode code = U_ZERO_ERROR;
        int32_t needed = 0;
        call(out.data(), static_cast<int32_t>(out.size()), &needed, &code);
        if (code == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.resize(static_cast<std::size_t>(needed));
            continue;
        }
        if (U_FAILURE(code)) icu_failure(what, code);
        out.resize(static_cast<std::size_t>(needed));
        return out;
    }
}

bool is_c0_or_del(std::uint8_t b) noexcept { return b < 0x20 || b == 0x7F; }

// U+0080 to U+009F in UTF-8: C2 80 to C2 9F.
bool is_c1_at(std::string_view s, std::size_t i) noexcept {
    if (i + 1 >= s.size() || static_cast<std::uint8_t>(s[i]) != 0xC2) return false;
    const auto second = static_cast<std::uint8_t>(s[i + 1]);
    return second >= 0x80 && second <= 0x9F;
}

void append_escape(std::string& out, std::string_view prefix, std::uint8_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += prefix;
    out += kHex[value >> 4];
    out += kHex[value & 0x0F];
}
}  // namespace

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_blank(std::string_view s) noexcept {
    // ICU's definition of white space is the Java platform's, letter for letter.
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const std::size_t length = s.size();
    std::size_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // Moves i past one character. Ill-formed bytes give U+FFFD, which is not white space, so
        // they end the loop with false.
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        if (!u_isWhitespace(c)) return false;
    }
    return true;
}

std::string to_lower_root(std::string_view s) {
    // Replacing can turn one bad byte into the three bytes of U+FFFD, so a third of the int32_t
    // range keeps the repaired text's length within ICU's int32_t parameters.
    if (s.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) {
        throw InvalidArgumentException("Text too long to lower-case");
    }
    const std::string wellFormed = utf8::decode_replacing(s);
    if (wellFormed.empty()) return {};  // ICU takes no empty source buffer
    const auto source = fill<UChar>(wellFormed.size(), "UTF-8 to UTF-16",
                                    [&](UChar* out, int32_t cap, int32_t* n, UErrorCode* e) {
                                        u_strFromUTF8(out, cap, n, wellFormed.data(),
                                                      static_cast<int32_t>(wellFormed.size()), e);
                                    });
    const auto lower = fill<UChar>(
        source.size() + 8, "Lower-casing", [&](UChar* out, int32_t cap, int32_t* n, UErrorCode* e) {
            *n = u_strToLower(out, cap, source.data(), static_cast<int32_t>(source.size()), "", e);
        });
    // Three bytes per UTF-16 unit is the worst case: a surrogate pair takes four bytes for its two
    // units.
    const auto utf8 = fill<char>(lower.size() * 3, "UTF-16 to UTF-8",
                                 [&](char* out, int32_t cap, int32_t* n, UErrorCode* e) {
                                     u_strToUTF8(out, cap, n, lower.data(),
                                                 static_cast<int32_t>(lower.size()), e);
                                 });
    return std::string(utf8.begin(), utf8.end());
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string to_upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) noexcept {
    if (s.size() <= max_bytes) return s;
    // The text is longer than max_bytes here, so s[cut] exists. With "aé" (61 C3 A9) and max_bytes
    // 2, s[2] is a continuation byte and s[1] a lead byte, so the cut lands at 1 and leaves "a".
    std::size_t cut = max_bytes;
    // Back to the first byte of the character that would be split.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

std::string excerpt(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return std::string(s);
    return std::string(utf8_prefix(s, max_bytes)) + "\u2026 (" + std::to_string(s.size()) +
           " bytes in all)";
}

std::string visible(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        const std::size_t length = utf8::sequence_length(s, i);
        if (length == 0) {
            append_escape(out, "\\x", b);
            ++i;
        } else if (length == 1 && is_c0_or_del(b)) {
            append_escape(out, "\\x", b);
            ++i;
        } else if (is_c1_at(s, i)) {
            append_escape(out, "\\u00", static_cast<std::uint8_t>(s[i + 1]));
            i += 2;
        } else {
            out.append(s.substr(i, length));
            i += length;
        }
    }
    return out;
}

bool has_control(std::string_view s) noexcept {
    // Testing at each byte gives no false hits inside well-formed characters: their later bytes
    // lie between 0x80 and 0xBF, so none is a C0 control, DEL or C2.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_c0_or_del(static_cast<std::uint8_t>(s[i])) || is_c1_at(s, i)) return true;
    }
    return false;
}

}  // namespace corvane::text
