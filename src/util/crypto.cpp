/*
 * Wraps OpenSSL's random generator, one-shot SHA-256 and memory cleansing for strings and byte
 * vectors. A failed random draw ends in ossl::fail, so no caller receives unfilled bytes.
 */
#include "util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "util/openssl.hpp"

namespace corvane::crypto {

Bytes random_bytes(std::size_t count) {
    Bytes out(count);
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
        ossl::fail("Secure random generator failed");
    }
    return out;
}

Bytes sha256(std::string_view data) {
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
    return out;
}

void wipe(std::string& secret) noexcept {
    // A plain memset just before release could be optimised away as a dead store; OPENSSL_cleanse
    // is not.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

void wipe(Bytes& secret) noexcept {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace corvane::crypto
