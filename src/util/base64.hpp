#pragma once
// Standard Base64 (with "=" padding) for stored values; base64url without padding for JOSE.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::base64 {

using Bytes = std::vector<std::uint8_t>;

std::string encode(const std::uint8_t* data, std::size_t size);
inline std::string encode(const Bytes& b) { return encode(b.data(), b.size()); }
inline std::string encode(std::string_view s) {
    return encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
// Padding may be present or absent; anything outside the alphabet is an InvalidArgumentException.
Bytes decode(std::string_view text);

std::string encode_url(const std::uint8_t* data, std::size_t size);
inline std::string encode_url(const Bytes& b) { return encode_url(b.data(), b.size()); }
inline std::string encode_url(std::string_view s) {
    return encode_url(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
Bytes decode_url(std::string_view text);

}  // namespace corvane::base64
