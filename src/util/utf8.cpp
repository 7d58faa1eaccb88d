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

std::size_t sequence_length(std::string_view bytes, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) -> unsigned {
        return at + i < bytes.size() ? static_cast<std::uint8_t>(bytes[at + i]) : 0x100;
    };
    const auto in = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
    const unsigned b1 = byte(0);
    if (b1 < 0x80) return 1;
    // The second byte's range depends on the lead byte; later ones are plain continuations.
    unsigned low = 0x80;
    unsigned high = 0xBF;
    std::size_t length = 0;
    if (in(b1, 0xC2, 0xDF)) {
        length = 2;
    } else if (in(b1, 0xE0, 0xEF)) {
        length = 3;
        if (b1 == 0xE0) low = 0xA0;
        if (b1 == 0xED) high = 0x9F;
    } else if (in(b1, 0xF0, 0xF4)) {
        length = 4;
        if (b1 == 0xF0) low = 0x90;
        if (b1 == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (!in(byte(1), low, high)) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!in(byte(i), 0x80, 0xBF)) return 0;
    }
    return length;
}

}  // namespace corvane::utf8
