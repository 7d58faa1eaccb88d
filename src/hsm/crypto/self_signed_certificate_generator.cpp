/*
 * Makes RSA key pairs, certificates signed with their own key, and password-protected PKCS#12
 * keystores, all through OpenSSL. A generated pair goes into the certificate step, and the pair
 * and the resulting certificate then go into the keystore step, which returns the DER bytes. No
 * state is kept between calls; keys and certificates travel in owning handles that free them
 * through the deleters defined here. Bad arguments raise exceptions, while failed OpenSSL calls
 * are reported through ossl::fail.
 */
#include "hsm/crypto/self_signed_certificate_generator.hpp"

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string_view>

#include "util/errors.hpp"
#include "util/openssl.hpp"

namespace pellisar::hsm::crypto {

void KeyDeleter::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }
void CertificateDeleter::operator()(x509_st* certificate) const noexcept { X509_free(certificate); }

namespace {

namespace ossl = corvane::ossl;

// Backdating the start lets a verifier whose clock runs up to an hour behind accept a fresh
// certificate.
constexpr std::int64_t kNotBeforeSkewMs = 3'600'000;           // 1 hour
// The LL suffix keeps the product in 64 bits: 315,360,000,000 ms does not fit a 32-bit int.
constexpr std::int64_t kValidityMs = 3650LL * 24 * 3'600'000;  // 3650 days
// Java's keytool uses these counts too; a keystore open costs a few milliseconds with them.
constexpr int kPbeIterations = 10'000;
constexpr int kMacIterations = 10'000;

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only, so the result does not depend on the locale: 'S' (83) becomes
        // 's' (115).
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

const EVP_MD* digest_for(const std::string& signature_algorithm) {
    if (equals_ignore_case(signature_algorithm, "SHA256withRSA")) return EVP_sha256();
    if (equals_ignore_case(signature_algorithm, "SHA384withRSA")) return EVP_sha384();
    if (equals_ignore_case(signature_algorithm, "SHA512withRSA")) return EVP_sha512();
    throw corvane::InvalidArgumentException("Unsupported signature algorithm: " +
                                            signature_algorithm);
}

// Division drops the millisecond part: 1,999 ms becomes second 1.
void set_time(ASN1_TIME* field, std::int64_t epoch_ms) {
    // Certificates carry whole seconds.
    if (ASN1_TIME_set(field, static_cast<time_t>(epoch_ms / 1000)) == nullptr) {
        ossl::fail("Certificate validity");
    }
}

}  // namespace

void SelfSignedCertificateGenerator::ensureProvider() {
    if (OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) !=
        1) {
        ossl::fail("OpenSSL initialisation");
    }
}

KeyPair SelfSignedCertificateGenerator::generateRsaKeyPair(int bits) {
    if (bits <= 0) {
        throw corvane::InvalidArgumentException("Invalid RSA key size: " + std::to_string(bits));
    }
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    // Starts as null so that EVP_PKEY_generate allocates the key; the returned KeyPair takes
    // ownership of it.
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
        EVP_PKEY_generate(ctx.get(), &raw) != 1) {
        ossl::fail("RSA key generation");
    }
    return KeyPair(raw);
}

Certificate SelfSignedCertificateGenerator::generateSelfSignedCertificate(
    const KeyPair& keyPair, const std::string& commonName, const std::string& signatureAlgorithm) {
    ensureProvider();
    if (!keyPair) throw corvane::NullArgumentException("keyPair");
    // Looked up before the certificate is allocated, so an unsupported algorithm name fails early.
    const EVP_MD* digest = digest_for(signatureAlgorithm);
    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();

    Certificate cert(X509_new());
    if (!cert) ossl::fail("Certificate");
    X509* x = cert.get();
    using NamePtr = std::unique_ptr<X509_NAME, ossl::Deleter<X509_NAME_free>>;
    NamePtr name(X509_NAME_new());
    if (!name ||
        X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(commonName.data()),
                                   static_cast<int>(commonName.size()), -1, 0) != 1) {
        ossl::fail("Certificate name");
    }
    // The same name serves as subject and issuer, as a self-signed certificate needs. The serial
    // number is the current time in milliseconds. The setters copy the name, so the local one is
    // still freed here.
    if (X509_set_version(x, X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set_int64(X509_get_serialNumber(x), now_ms) != 1 ||
        X509_set_subject_name(x, name.get()) != 1 || X509_set_issuer_name(x, name.get()) != 1 ||
        X509_set_pubkey(x, keyPair.get()) != 1) {
        ossl::fail("Certificate fields");
    }
    set_time(X509_getm_notBefore(x), now_ms - kNotBeforeSkewMs);
    set_time(X509_getm_notAfter(x), now_ms + kValidityMs);
    // Signing comes last because the signature covers the fields set above; a later change would
    // invalidate it. Success is the signature's length rather than 1, hence the test for <= 0.
    if (X509_sign(x, keyPair.get(), digest) <= 0) ossl::fail("Certificate signature");
    return cert;
}

// The first certificate in the chain must belong to the key, since PKCS12_create rejects a
// mismatched pair. Any others are stored as additional CA certificates.
std::vector<std::uint8_t> SelfSignedCertificateGenerator::createPkcs12Keystore(
    const KeyPair& keyPair, const std::vector<Certificate>& chain, const std::string& alias,
    const std::string& password) {
    ensureProvider();
    if (!keyPair) throw corvane::NullArgumentException("keyPair");
    if (chain.empty() || !chain.front()) {
        throw corvane::InvalidArgumentException("A key entry needs a certificate chain");
    }
    // Holds borrowed certificates: frees the stack only.
    struct StackDeleter {
        void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_free(s); }
    };
    std::unique_ptr<STACK_OF(X509), StackDeleter> ca(sk_X509_new_null());
    if (!ca) ossl::fail("Certificate chain");
    // Starts at 1 because the first certificate is passed separately, beside the key; a chain of
    // one leaves the stack empty.
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (!chain[i] || sk_X509_push(ca.get(), chain[i].get()) <= 0) {
            ossl::fail("Certificate chain");
        }
    }
    // The MAC is added separately so that its digest is SHA-256 whatever the library default.
    ossl::Pkcs12 p12(PKCS12_create(password.c_str(), alias.c_str(), keyPair.get(),
                                   chain.front().get(), ca.get(), NID_aes_256_cbc, NID_aes_256_cbc,
                                   kPbeIterations, -1, 0));
    if (!p12) ossl::fail("PKCS#12 keystore");
    // The -1 MAC count given to PKCS12_create left the MAC out. It has to be added before
    // encoding, with the same password. The null salt makes OpenSSL generate a random one.
    if (PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0, kMacIterations, EVP_sha256()) !=
        1) {
        ossl::fail("PKCS#12 keystore MAC");
    }
    // A null pointer tells i2d_PKCS12 to allocate the output buffer itself, which is why it is
    // copied and then released with OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_PKCS12(p12.get(), &der);
    if (length <= 0) ossl::fail("PKCS#12 encoding");
    std::vector<std::uint8_t> out(der, der + length);
    OPENSSL_free(der);
    return out;
}

}  // namespace pellisar::hsm::crypto
