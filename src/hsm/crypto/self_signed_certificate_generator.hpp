#pragma once
// The key pair, certificate and PKCS#12 keystore behind the software encryption provider.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY
struct x509_st;      // OpenSSL's X509

namespace pellisar::hsm::crypto {

struct KeyDeleter {
    void operator()(evp_pkey_st* key) const noexcept;
};
struct CertificateDeleter {
    void operator()(x509_st* certificate) const noexcept;
};

// An RSA private key together with its public half.
using KeyPair = std::unique_ptr<evp_pkey_st, KeyDeleter>;
using Certificate = std::unique_ptr<x509_st, CertificateDeleter>;

class SelfSignedCertificateGenerator {
  public:
    SelfSignedCertificateGenerator() = delete;

    static KeyPair generateRsaKeyPair(int bits);

    // X.509 v3, subject = issuer = one CN as UTF8String, serial = creation time in ms, valid from
    // one hour before creation for 3650 days, no extensions. `signatureAlgorithm` is a name such
    // as "SHA256withRSA".
    static Certificate generateSelfSignedCertificate(const KeyPair& keyPair,
                                                     const std::string& commonName,
                                                     const std::string& signatureAlgorithm);

    // DER of a PKCS#12 file with one private-key entry whose friendly name is `alias`; key and
    // file integrity are protected with `password` (PBES2 AES-256-CBC, HMAC-SHA256 MAC).
    static std::vector<std::uint8_t> createPkcs12Keystore(const KeyPair& keyPair,
                                                          const std::vector<Certificate>& chain,
                                                          const std::string& alias,
                                                          const std::string& password);

    // Makes OpenSSL's certificate and PKCS#12 facilities ready; cheap after the first call.
    static void ensureProvider();
};

}  // namespace pellisar::hsm::crypto
