#include "util/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <limits>
#include <vector>

#include "util/errors.hpp"
#include "util/utf8.hpp"

namespace corvane::text {
namespace {

bool is_space(char c) noexcept { return static_cast<unsigned char>(c) <= 0x20; }

[[noreturn]] void icu_failure(const char* what, UErrorCode code) {
    throw IllegalStateException(std::string(what) + ": " + u_errorName(code));
}

// ICU's calls fill a buffer and say how much they needed; one retry with that size suffices.
template <typename Char, typename Call>
std::vector<Char> fill(std::size_t guess, const char* what, Call call) {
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
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        if (!u_isWhitespace(c)) return false;
    }
    return true;
}

std::string to_lower_root(std::string_view s) {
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

}  // namespace corvane::text
