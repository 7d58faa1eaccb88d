#pragma once
// Envelope encryption: every value gets a fresh AES data key and is sealed with AES-GCM; the data
// key travels wrapped by a key-encryption key that a subclass holds.
//
// Envelope bytes (Base64, standard alphabet, padded):
//   N (2 bytes, big-endian) | M (1 byte) | wrapped key (N) | IV (M) | ciphertext + 16-byte tag

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hsm/encrypt/hsm_encryption_provider.hpp"

namespace pellisar::hsm::encrypt {

class BaseEnvelopeEncryptionProvider : public HsmEncryptionProvider {
  public:
    using Bytes = std::vector<std::uint8_t>;

    std::string encrypt(std::string_view text) const override;
    std::string decrypt(std::string_view envelope) const override;

    virtual Bytes encryptKey(const Bytes& dataKey) const = 0;
    virtual Bytes decryptKey(const Bytes& wrappedKey) const = 0;
    // Length of a new data key: 32, since nothing here limits AES key sizes below 256 bits.
    virtual int getKeyLengthBytes() const;

  protected:
    BaseEnvelopeEncryptionProvider() = default;
};

}  // namespace pellisar::hsm::encrypt
