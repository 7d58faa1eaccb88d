/*
 * Encrypts and decrypts whole buffers with AES-GCM, taking one of two OpenSSL routes by IV length.
 * IVs of up to 128 bytes use an EVP context that is set up in one place for both directions;
 * longer ones use the low-level GCM mode with a callback that encrypts single blocks. Both routes
 * share one layout, ciphertext then tag. Decryption fills a local buffer before the tag is
 * checked, so a failed check wipes that buffer and throws.
 */
#include "util/aes_gcm.hpp"

#include <openssl/err.h>
#include <openssl/modes.h>

#include <climits>
#include <string>

#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/openssl.hpp"

namespace corvane::crypto {
namespace {

// Doubles as the key length check: some callers drop the result and want only the exception.
const EVP_CIPHER* cipher_for(std::size_t key_length) {
    switch (key_length) {
        case 16:
            return EVP_aes_128_gcm();
        case 24:
            return EVP_aes_192_gcm();
        case 32:
            return EVP_aes_256_gcm();
        default:
            throw GeneralException("Invalid AES key length: " + std::to_string(key_length) +
                                   " bytes");
    }
}

// The EVP calls take lengths as int, so a larger size must be refused here before it is narrowed.
int checked_int(std::size_t size, const char* what) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw GeneralException(std::string(what) + " too long for AES-GCM");
    }
    return static_cast<int>(size);
}

ossl::CipherCtx start(const Bytes& key, const Bytes& iv, bool encrypt) {
    const EVP_CIPHER* cipher = cipher_for(key.size());
    if (iv.empty()) throw GeneralException("AES-GCM IV is empty");
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) ossl::fail("AES-GCM context");
    const int enc = encrypt ? 1 : 0;
    // The order matters: the cipher comes first, then the IV length, then key and IV. Given
    // earlier, the IV would be read at the cipher's default length.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, checked_int(iv.size(), "IV"),
                            nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), enc) != 1) {
        ossl::fail("AES-GCM set-up");
    }
    return ctx;
}

// OpenSSL's GCM cipher takes IVs of at most 128 bytes, while stored values may carry any
// length. Longer IVs go through the generic GCM mode with AES-ECB as its block function.
constexpr std::size_t kLongestEvpIv = 128;

// State behind the block callback. The callback returns void, so an error is noted in `failed` and
// the caller has to look at it afterwards.
struct BlockCipher {
    EVP_CIPHER_CTX* ecb;
    bool failed;
};

// `key` is the pointer handed to CRYPTO_gcm128_new, here a BlockCipher and no raw key. The const
// is cast away to record a failure; the object itself is not const.
extern "C" void encrypt_block(const unsigned char in[16], unsigned char out[16], const void* key) {
    auto* cipher = static_cast<BlockCipher*>(const_cast<void*>(key));
    int len = 0;
    if (EVP_EncryptUpdate(cipher->ecb, out, &len, in, 16) != 1 || len != 16) cipher->failed = true;
}

Bytes long_iv_gcm(const Bytes& key, const Bytes& iv, const Bytes& input, bool encrypt) {
    // Every size other than 16 and 24 ends up as AES-256, which would read 32 key bytes. Callers
    // must therefore run cipher_for first.
    const EVP_CIPHER* ecb = key.size() == 16   ? EVP_aes_128_ecb()
                            : key.size() == 24 ? EVP_aes_192_ecb()
                                               : EVP_aes_256_ecb();
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), ecb, nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        ossl::fail("AES-GCM set-up");
    }
    // Declared before `gcm`, which keeps a pointer to it, so it outlives the GCM context.
    BlockCipher block{ctx.get(), false};
    using Gcm = std::unique_ptr<GCM128_CONTEXT, ossl::Deleter<CRYPTO_gcm128_release>>;
    Gcm gcm(CRYPTO_gcm128_new(&block, encrypt_block));
    if (!gcm) ossl::fail("AES-GCM set-up");
    CRYPTO_gcm128_setiv(gcm.get(), iv.data(), iv.size());

    // Decryption relies on the caller having refused input shorter than the tag, or the
    // subtraction would wrap. A sealed value of 20 bytes leaves 4 bytes of text.
    const std::size_t text_length = encrypt ? input.size() : input.size() - kGcmTagLength;
    Bytes out(encrypt ? text_length + kGcmTagLength : text_length);
    const int rc = encrypt
                       ? CRYPTO_gcm128_encrypt(gcm.get(), input.data(), out.data(), text_length)
                       : CRYPTO_gcm128_decrypt(gcm.get(), input.data(), out.data(), text_length);
    if (rc != 0 || block.failed) {
        wipe(out);
        ossl::fail("AES-GCM");
    }
    if (encrypt) {
        CRYPTO_gcm128_tag(gcm.get(), out.data() + text_length, kGcmTagLength);
    } else if (CRYPTO_gcm128_finish(gcm.get(), input.data() + text_length, kGcmTagLength) != 0 ||
               block.failed) {
        wipe(out);
        // Empties OpenSSL's error queue, so that a later, unrelated failure does not report this
        // one.
        ERR_clear_error();
        throw GeneralException("AES-GCM authentication failed: tag mismatch");
    }
    return out;
}

}  // namespace

Bytes aes_gcm_encrypt(const Bytes& key, const Bytes& iv, const Bytes& plaintext) {
    if (iv.size() > kLongestEvpIv) {
        // Called for its exception only, as the long-IV route does not check the key length.
        cipher_for(key.size());
        return long_iv_gcm(key, iv, plaintext, true);
    }
    auto ctx = start(key, iv, true);
    Bytes out(plaintext.size() + kGcmTagLength);
    int len = 0;
    // An empty plaintext skips the update and leaves `len` at 0; the final step still produces a
    // tag, and the result is those 16 bytes alone.
    if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                                                checked_int(plaintext.size(), "Plaintext")) != 1) {
        ossl::fail("AES-GCM encryption");
    }
    int tail = 0;
    // GCM adds no padding, so the final step writes no text and the tag starts right after the
    // ciphertext: 10 bytes of plaintext give 26 bytes, with the tag at offset 10.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagLength),
                            out.data() + plaintext.size()) != 1) {
        ossl::fail("AES-GCM encryption");
    }
    return out;
}

Bytes aes_gcm_decrypt(const Bytes& key, const Bytes& iv, const Bytes& sealed) {
    // Key, IV and minimum length are checked before the routes part, since the long-IV route
    // depends on all of this.
    cipher_for(key.size());
    if (iv.empty()) throw GeneralException("AES-GCM IV is empty");
    if (sealed.size() < kGcmTagLength) {
        throw GeneralException("AES-GCM authentication failed: input shorter than the tag");
    }
    if (iv.size() > kLongestEvpIv) return long_iv_gcm(key, iv, sealed, false);
    auto ctx = start(key, iv, false);
    const std::size_t text_length = sealed.size() - kGcmTagLength;
    Bytes out(text_length);
    int len = 0;
    if (text_length > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(),
                                             checked_int(text_length, "Ciphertext")) != 1) {
        wipe(out);
        ossl::fail("AES-GCM decryption");
    }
    // Copied because the control call takes a non-const pointer, while `sealed` is const.
    Bytes tag(sealed.end() - static_cast<std::ptrdiff_t>(kGcmTagLength), sealed.end());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagLength),
                            tag.data()) != 1) {
        wipe(out);
        ossl::fail("AES-GCM decryption");
    }
    int tail = 0;
    // This step compares the tag set above. Until it succeeds, `out` is unauthenticated and must
    // not leave the function.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
        wipe(out);
        ERR_clear_error();
        throw GeneralException("AES-GCM authentication failed: tag mismatch");
    }
    return out;
}

}  // namespace corvane::crypto
