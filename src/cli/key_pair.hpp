#pragma once
// An SSH user key pair held in memory only: Ed25519 or RSA.

#include <cstdint>
#include <memory>
#include <vector>

#include "util/crypto.hpp"

struct evp_pkey_st;

namespace corvane::cli {

class KeyPair {
  public:
    using Bytes = std::vector<std::uint8_t>;

    enum class Algorithm { Ed25519, Rsa };

    // The 32-byte public key and the 32-byte private key.
    struct Ed25519Parts {
        Bytes publicKey;
        Bytes privateKey;

        Ed25519Parts() = default;
        Ed25519Parts(const Ed25519Parts&) = default;
        Ed25519Parts(Ed25519Parts&&) noexcept = default;
        Ed25519Parts& operator=(const Ed25519Parts&) = default;
        Ed25519Parts& operator=(Ed25519Parts&&) noexcept = default;
        ~Ed25519Parts() { crypto::wipe(privateKey); }
    };

    // Unsigned big-endian numbers; iqmp is q^-1 mod p, as SSH keys carry it.
    struct RsaParts {
        Bytes n, e, d, iqmp, p, q;

        RsaParts() = default;
        RsaParts(const RsaParts&) = default;
        RsaParts(RsaParts&&) noexcept = default;
        RsaParts& operator=(const RsaParts&) = default;
        RsaParts& operator=(RsaParts&&) noexcept = default;
        ~RsaParts() {
            crypto::wipe(d);
            crypto::wipe(iqmp);
            crypto::wipe(p);
            crypto::wipe(q);
        }
    };

    // Takes ownership of an OpenSSL key holding a private key; anything but Ed25519 or RSA is an
    // InvalidArgumentException.
    explicit KeyPair(evp_pkey_st* key);
    // The key checked for consistency; InvalidArgumentException when the parts do not match.
    static KeyPair fromEd25519(const Ed25519Parts& parts);
    static KeyPair fromRsa(const RsaParts& parts);

    KeyPair(KeyPair&&) noexcept;
    KeyPair& operator=(KeyPair&&) noexcept;
    ~KeyPair();

    Algorithm algorithm() const { return algorithm_; }
    // Size of the RSA modulus, or 256 for Ed25519.
    int bits() const;

    // IllegalStateException when the key is of the other algorithm.
    Ed25519Parts ed25519() const;
    RsaParts rsa() const;

    // The OpenSSL key, for signing; stays owned by this object.
    evp_pkey_st* native() const { return key_.get(); }

  private:
    struct Free {
        void operator()(evp_pkey_st* key) const noexcept;
    };

    std::unique_ptr<evp_pkey_st, Free> key_;
    Algorithm algorithm_;
};

}  // namespace corvane::cli
