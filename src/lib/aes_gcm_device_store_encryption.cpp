/*
 * Opens stored values of the form version, IV and sealed data, separated by colons. decrypt splits
 * and decodes the payload first, then has buildKey hash the supplier's secret together with the
 * context, and wipes the key whether or not the cipher succeeds. The same context must be given as
 * when the value was sealed, because it is part of the key.
 */
#include "lib/aes_gcm_device_store_encryption.hpp"

#include "util/aes_gcm.hpp"
#include "util/base64.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/openssl.hpp"
#include "util/utf8.hpp"

namespace corvane::lib {
namespace {

constexpr std::string_view kVersion = "v1";

void digest_update(EVP_MD_CTX* ctx, const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx, data, size) != 1) ossl::fail("SHA-256");
}

}  // namespace

AesGcmDeviceStoreEncryption::AesGcmDeviceStoreEncryption(
    std::shared_ptr<const SecretSupplier> secretSupplier)
    : secretSupplier_(std::move(secretSupplier)) {
    if (!secretSupplier_) throw NullArgumentException("secretSupplier");
}

std::string AesGcmDeviceStoreEncryption::decrypt(std::string_view context,
                                                 std::string_view payload) const {
    // Split into at most three parts; further colons stay in the third.
    const std::size_t first = payload.find(':');
    // Without a first colon, second becomes npos as well, so the test below covers both cases. For
    // "v1:AAAA:BBBB" first is 2 and second is 7, which makes the IV part the 4 characters from
    // position 3.
    const std::size_t second =
        first == std::string_view::npos ? first : payload.find(':', first + 1);
    if (second == std::string_view::npos || payload.substr(0, first) != kVersion) {
        throw IllegalStateException("Unsupported encrypted payload format");
    }
    const Bytes iv = base64::decode(payload.substr(first + 1, second - first - 1));
    const Bytes sealed = base64::decode(payload.substr(second + 1));

    // The secret is asked for only after both parts have decoded, so a malformed payload fails
    // without touching it.
    Bytes key = buildKey(context);
    Bytes plaintext;
    try {
        plaintext = crypto::aes_gcm_decrypt(key, iv, sealed);
    } catch (...) {
        crypto::wipe(key);
        throw;
    }
    crypto::wipe(key);
    std::string text = utf8::decode_replacing(plaintext);
    // This clears the byte buffer only; the returned string still holds the plaintext.
    crypto::wipe(plaintext);
    return text;
}

AesGcmDeviceStoreEncryption::Bytes AesGcmDeviceStoreEncryption::buildKey(
    std::string_view context) const {
    Bytes material = secretSupplier_->secret();
    // With empty material the key would depend on the context alone.
    if (material.empty()) {
        throw IllegalStateException("Encryption secret supplier returned no key material");
    }
    // The buffer must have its full size beforehand, since EVP_DigestFinal_ex writes the 32 digest
    // bytes without knowing how much room there is.
    Bytes key(32);
    try {
        ossl::MdCtx ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
            ossl::fail("SHA-256");
        }
        digest_update(ctx.get(), material.data(), material.size());
        digest_update(ctx.get(), ":", 1);
        digest_update(ctx.get(), context.data(), context.size());
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx.get(), key.data(), &length) != 1 || length != key.size()) {
            ossl::fail("SHA-256");
        }
    } catch (...) {
        crypto::wipe(material);
        // The original failure stays attached as the nested exception.
        std::throw_with_nested(IllegalStateException("Failed to derive AES key"));
    }
    crypto::wipe(material);
    return key;
}

}  // namespace corvane::lib
