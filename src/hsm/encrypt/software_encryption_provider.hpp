#pragma once
// Envelope encryption whose key-encryption key is an RSA key pair in a PKCS#12 keystore file.
// The keystore is created on first use and only read afterwards.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "hsm/crypto/self_signed_certificate_generator.hpp"
#include "hsm/encrypt/base_envelope_encryption_provider.hpp"

namespace pellisar::hsm::encrypt {

class SoftwareEncryptionProvider final : public BaseEnvelopeEncryptionProvider {
  public:
    class Builder {
      public:
        Builder() = default;
        Builder(const Builder&) = default;
        Builder& operator=(const Builder&) = default;
        ~Builder();

        Builder& setKeystoreDir(std::string value);
        Builder& setKeystoreSubdir(std::string value);  // empty for none
        Builder& setKeystoreFileName(std::string value);
        Builder& setKeyAlias(std::string value);
        // Protects both the keystore file and its key entry. There is no default.
        Builder& setKeystorePassword(std::string value);
        Builder& setRsaKeySize(int bits);  // default 2048
        Builder& setEnabled(bool value);   // default true

        SoftwareEncryptionProvider build() const;

      private:
        friend class SoftwareEncryptionProvider;
        std::string keystoreDir_;
        std::string keystoreSubdir_;
        std::string keystoreFileName_;
        std::string keyAlias_;
        std::optional<std::string> keystorePassword_;
        int rsaKeySize_ = 2048;
        bool enabled_ = true;
    };

    SoftwareEncryptionProvider(SoftwareEncryptionProvider&& other) noexcept;
    SoftwareEncryptionProvider& operator=(SoftwareEncryptionProvider&&) = delete;
    SoftwareEncryptionProvider(const SoftwareEncryptionProvider&) = delete;
    SoftwareEncryptionProvider& operator=(const SoftwareEncryptionProvider&) = delete;
    ~SoftwareEncryptionProvider() override;

    // Opens the keystore, or creates it with a new key pair when there is none. When several
    // processes create it at once, exactly one keystore is published and all of them use it.
    // Must run before the provider encrypts or decrypts.
    void init();

    // Why the keystore file, when there is one, would not give init its key entry with this
    // password (a damaged file, another password, no entry under the alias); nullptr when it
    // would, and when there is none. Makes and changes nothing, and uses no key. A file that
    // cannot be read fails here as in init.
    std::exception_ptr whyKeystoreDoesNotOpen() const;

    // RSA-OAEP, SHA-256 with MGF1-SHA-1 and an empty label.
    Bytes encryptKey(const Bytes& dataKey) const override;
    Bytes decryptKey(const Bytes& wrappedKey) const override;

    // keystoreDir / keystoreSubdir / keystoreFileName.
    std::filesystem::path keystorePath() const;

  private:
    explicit SoftwareEncryptionProvider(const Builder& builder);
    void checkSettings() const;
    bool keystoreExists() const;
    void createKeystore(const std::filesystem::path& path) const;

    std::string keystoreDir_;
    std::string keystoreSubdir_;
    std::string keystoreFileName_;
    std::string keyAlias_;
    std::optional<std::string> keystorePassword_;
    int rsaKeySize_;
    bool enabled_;
    // Set by init: the certificate's public key and the entry's private key.
    crypto::KeyPair publicKey_;
    crypto::KeyPair privateKey_;
};

}  // namespace pellisar::hsm::encrypt
