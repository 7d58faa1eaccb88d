/*
 * Converts between bytes and base64 text with one encoder and one decoder, shared by the standard
 * and the URL alphabet. The public functions choose the alphabet and, when encoding, whether to
 * pad. The decoder takes padded and unpadded text in both cases and throws on malformed input.
 */
#include "util/base64.hpp"

#include <array>

#include "util/errors.hpp"

namespace corvane::base64 {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::string_view alphabet, const std::uint8_t* data, std::size_t size,
                        bool pad) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        // Three bytes form one 24-bit number, cut into four 6-bit indexes: 4D 61 6E gives 19, 22,
        // 5, 46, or "TWFu".
        std::uint32_t v = static_cast<std::uint32_t>(data[i] << 16 | data[i + 1] << 8 | data[i + 2]);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = size - i;
    if (rest > 0) {
        // The missing bytes count as zero: a lone 4D gives indexes 19 and 16, so "TQ", plus "=="
        // when padding.
        std::uint32_t v = static_cast<std::uint32_t>(data[i] << 16);
        if (rest == 2) v |= static_cast<std::uint32_t>(data[i + 1] << 8);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        if (rest == 2) out += alphabet[v >> 6 & 63];
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

Bytes decode_with(std::string_view alphabet, std::string_view text) {
    std::array<int, 256> table{};
    // -1 marks characters outside the alphabet; 0 would not do, being the value of "A".
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    }
    // Padding ends the data; nothing but more padding may follow it.
    std::size_t end = text.find('=');
    if (end != std::string_view::npos) {
        // Once padding is used, it must complete a group of four: "TQ==" passes, "TQ=" does not.
        const std::size_t pads = text.size() - end;
        if (pads > 2 || text.find_first_not_of('=', end) != std::string_view::npos ||
            text.size() % 4 != 0) {
            throw InvalidArgumentException("Illegal base64 padding");
        }
    } else {
        end = text.size();
    }
    // A single character left over carries 6 bits, too few for a byte.
    if (end % 4 == 1) throw InvalidArgumentException("Illegal base64 length");

    Bytes out;
    out.reserve(end / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < end; ++i) {
        const int v = table[static_cast<unsigned char>(text[i])];
        if (v < 0) throw InvalidArgumentException("Illegal base64 character");
        // Old bits fall off the top of the unsigned accumulator; only the lowest `bits` ones are
        // still pending. For "TQ" it reaches 19 * 64 + 16 = 1232 with 12 bits, and 1232 >> 4
        // yields 4D.
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits & 0xFF));
        }
    }
    return out;
}

}  // namespace

std::string encode(const std::uint8_t* data, std::size_t size) {
    return encode_with(kStd, data, size, true);
}
Bytes decode(std::string_view text) { return decode_with(kStd, text); }
// Without padding 4D becomes "TQ", which decode_url accepts as it is.
std::string encode_url(const std::uint8_t* data, std::size_t size) {
    return encode_with(kUrl, data, size, false);
}
Bytes decode_url(std::string_view text) { return decode_with(kUrl, text); }

}  // namespace corvane::base64
