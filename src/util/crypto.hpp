#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::crypto {

using Bytes = std::vector<std::uint8_t>;

// From OpenSSL's CSPRNG; fails with a GeneralException.
Bytes random_bytes(std::size_t count);
Bytes sha256(std::string_view data);

// Overwrites a secret before its memory is released.
void wipe(std::string& secret) noexcept;
void wipe(Bytes& secret) noexcept;

}  // namespace corvane::crypto
