#pragma once
// Decrypt-only reader of the "v1" stored form: "v1:" Base64(IV) ":" Base64(ciphertext + tag),
// AES-256-GCM under SHA-256(secret || ":" || context).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/device_store_encryption.hpp"

namespace corvane::lib {

class AesGcmDeviceStoreEncryption final : public DeviceStoreEncryption {
  public:
    using Bytes = std::vector<std::uint8_t>;

    // Source of the key material, asked once per decryption.
    class SecretSupplier {
      public:
        virtual ~SecretSupplier() = default;
        virtual Bytes secret() const = 0;

      protected:
        SecretSupplier() = default;
        SecretSupplier(const SecretSupplier&) = default;
        SecretSupplier& operator=(const SecretSupplier&) = default;
    };

    // NullArgumentException when `secretSupplier` is null.
    explicit AesGcmDeviceStoreEncryption(std::shared_ptr<const SecretSupplier> secretSupplier);

    // IllegalStateException "Unsupported encrypted payload format" for anything but three
    // ":"-separated parts starting with "v1"; InvalidArgumentException for bad Base64; a
    // GeneralException when the cipher rejects the value (wrong key or context, damaged data).
    std::string decrypt(std::string_view context, std::string_view payload) const override;

    // The 32-byte AES key for `context`.
    Bytes buildKey(std::string_view context) const;

  private:
    std::shared_ptr<const SecretSupplier> secretSupplier_;
};

}  // namespace corvane::lib
