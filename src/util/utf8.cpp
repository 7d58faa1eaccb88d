#include "util/utf8.hpp"

namespace corvane::utf8 {

// One U+FFFD stands for a lead byte and as many of its continuation bytes as could still begin
// a valid sequence (the "maximal subpart"), with one exception kept from the Java decoder: a
// complete three-byte encoding of a surrogate becomes a single U+FFFD. An incomplete but valid
// prefix at the very end becomes a single U+FFFD.
std::string decode_replacing(const std::uint8_t* s, std::size_t n) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(n);
    const auto continuation = [&](std::size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
    const auto copy = [&](std::size_t i, std::size_t len) {
        out.append(reinterpret_cast<const char*>(s + i), len);
    };

    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b1 = s[i];
        std::size_t bad = 0;  // bytes one replacement stands for
        if (b1 < 0x80) {
            out += static_cast<char>(b1);
            ++i;
            continue;
        }
        if (b1 >= 0xC2 && b1 <= 0xDF) {
            if (continuation(i + 1)) {
                copy(i, 2);
                i += 2;
                continue;
            }
            bad = 1;
        } else if (b1 >= 0xE0 && b1 <= 0xEF) {
            const bool second_ok = continuation(i + 1) && !(b1 == 0xE0 && s[i + 1] < 0xA0);
            if (!second_ok) {
                bad = 1;
            } else if (i + 2 >= n) {
                bad = n - i;
            } else if (!continuation(i + 2)) {
                bad = 2;
            } else if (b1 == 0xED && s[i + 1] >= 0xA0) {
                bad = 3;  // a surrogate
            } else {
                copy(i, 3);
                i += 3;
                continue;
            }
        } else if (b1 >= 0xF0 && b1 <= 0xF4) {
            const bool second_ok = continuation(i + 1) && !(b1 == 0xF0 && s[i + 1] < 0x90) &&
                                   !(b1 == 0xF4 && s[i + 1] > 0x8F);
            if (!second_ok) {
                bad = 1;
            } else if (i + 2 >= n) {
                bad = n - i;
            } else if (!continuation(i + 2)) {
                bad = 2;
            } else if (i + 3 >= n) {
                bad = n - i;
            } else if (!continuation(i + 3)) {
                bad = 3;
            } else {
                copy(i, 4);
                i += 4;
                continue;
            }
        } else {
            bad = 1;  // stray continuation byte, C0, C1 or F5..FF
        }
        out += kReplacement;
        i += bad;
    }
    return out;
}

}  // namespace corvane::utf8
