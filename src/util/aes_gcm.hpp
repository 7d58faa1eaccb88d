#pragma once
// AES in GCM mode with a 128-bit tag and no additional data, the form every stored value uses.

#include <cstdint>
#include <vector>

namespace corvane::crypto {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kGcmTagLength = 16;

// The key picks AES-128, -192 or -256 by its length; any other length is a GeneralException.
// The IV may have any non-zero length. Returns the ciphertext followed by the tag.
Bytes aes_gcm_encrypt(const Bytes& key, const Bytes& iv, const Bytes& plaintext);

// `sealed` is the ciphertext followed by the tag. A wrong key, IV or damaged data fails the
// authentication with a GeneralException; no plaintext is released then.
Bytes aes_gcm_decrypt(const Bytes& key, const Bytes& iv, const Bytes& sealed);

}  // namespace corvane::crypto
