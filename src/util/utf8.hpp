#pragma once
// Decoding of UTF-8 that never fails: each malformed sequence becomes U+FFFD, split the way the
// Java platform splits it, so stored values read back as they do there.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::utf8 {

// Well-formed input comes back unchanged; the result is always well-formed UTF-8.
std::string decode_replacing(const std::uint8_t* data, std::size_t size);
inline std::string decode_replacing(const std::vector<std::uint8_t>& bytes) {
    return decode_replacing(bytes.data(), bytes.size());
}
inline std::string decode_replacing(std::string_view bytes) {
    return decode_replacing(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Length of the well-formed UTF-8 sequence that starts at `at` (1 to 4), or 0 when the bytes
// there are not one: a stray continuation byte, an overlong form, a surrogate, a value beyond
// U+10FFFF or a sequence cut short.
std::size_t sequence_length(std::string_view bytes, std::size_t at) noexcept;

}  // namespace corvane::utf8
