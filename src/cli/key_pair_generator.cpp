/*
 * Settles which kind of key to make and has OpenSSL make it. normalizeType turns the user's type
 * text into the exact name generateKeyPair compares against, so it has to run first;
 * refuseOversizedRsaKey reads the type the same way and can run before either.
 */
#include "cli/key_pair_generator.hpp"

#include <openssl/rsa.h>

#include "util/errors.hpp"
#include "util/openssl.hpp"
#include "util/text.hpp"

namespace corvane::cli {

namespace {

// "ED25519", "RSA", or nothing for a type that is neither.
std::optional<std::string> keyTypeOf(const std::optional<std::string>& type,
                                     std::optional<int> bitCount) {
    // A blank type counts as absent: "  " with 4096 bits is RSA, without a bit count ED25519.
    if (!type || text::is_blank(*type)) return bitCount ? "RSA" : "ED25519";
    std::string normalized = text::to_upper_ascii(text::trim(*type));
    if (normalized == "ED25519" || normalized == "RSA") return normalized;
    return std::nullopt;
}

void checkRsaBits(int bits) {
    if (bits < kMinimumRsaBits) throw InvalidArgumentException("RSA bit count must be >= 2048");
    if (bits > kMaximumRsaBits) throw InvalidArgumentException("RSA bit count must be <= 16384");
}

}  // namespace

std::string normalizeType(const std::optional<std::string>& type, std::optional<int> bitCount) {
    if (auto keyType = keyTypeOf(type, bitCount)) return *keyType;
    throw InvalidArgumentException("Key type must be ED25519 or RSA");
}

void refuseOversizedRsaKey(const std::optional<std::string>& type, std::optional<int> bitCount) {
    // An unknown type yields nothing, which does not equal "RSA", so it is left for normalizeType
    // to refuse. 20000 bits without a type stop here; 1024 pass and fail in generateKeyPair.
    if (bitCount && *bitCount > kMaximumRsaBits && keyTypeOf(type, bitCount) == "RSA") {
        checkRsaBits(*bitCount);
    }
}

KeyPair generateKeyPair(const std::string& keyType, std::optional<int> bitCount) {
    if (keyType == "ED25519") {
        if (bitCount) throw InvalidArgumentException("Bit count is not supported for ED25519 keys");
        ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr));
        EVP_PKEY* key = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
            EVP_PKEY_generate(ctx.get(), &key) != 1) {
            ossl::fail("Ed25519 key generation failed");
        }
        return KeyPair(key);
    }
    // Whatever is not exactly "ED25519" is made as RSA, so an unnormalized "ed25519" would give
    // the wrong kind.
    const int bits = bitCount.value_or(kDefaultRsaBits);
    checkRsaBits(bits);
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    // No exponent is set, which leaves OpenSSL's default of 65537.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1) {
        ossl::fail("RSA key generation failed");
    }
    return KeyPair(key);
}

}  // namespace corvane::cli
