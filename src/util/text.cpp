#include "util/text.hpp"

#include <cstdint>

#include "util/utf8.hpp"

namespace corvane::text {
namespace {
bool is_space(char c) noexcept { return static_cast<unsigned char>(c) <= 0x20; }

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

bool is_blank(std::string_view s) noexcept { return trim(s).empty(); }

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
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_c0_or_del(static_cast<std::uint8_t>(s[i])) || is_c1_at(s, i)) return true;
    }
    return false;
}

}  // namespace corvane::text
