#pragma once
#include <string>
#include <string_view>

namespace pellisar::hsm::encrypt {

// Encryption of short texts (tokens, a private key) for storage at rest.
class HsmEncryptionProvider {
  public:
    virtual ~HsmEncryptionProvider() = default;

    // UTF-8 text in, self-contained Base64 text out.
    virtual std::string encrypt(std::string_view text) const = 0;
    virtual std::string decrypt(std::string_view envelope) const = 0;

  protected:
    HsmEncryptionProvider() = default;
    HsmEncryptionProvider(const HsmEncryptionProvider&) = default;
    HsmEncryptionProvider(HsmEncryptionProvider&&) = default;
    HsmEncryptionProvider& operator=(const HsmEncryptionProvider&) = default;
    HsmEncryptionProvider& operator=(HsmEncryptionProvider&&) = default;
};

}  // namespace pellisar::hsm::encrypt
