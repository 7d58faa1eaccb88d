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

}  // namespace corvane::utf8
