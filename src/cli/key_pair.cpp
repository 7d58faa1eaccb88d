/*
 * Keeps an Ed25519 or RSA private key as an OpenSSL object and converts it to and from the plain
 * byte fields that SSH formats use. The constructor takes over an EVP_PKEY and settles the
 * algorithm; fromEd25519 and fromRsa build such a key from its parts, hand it to the constructor
 * and refuse parts that do not belong together. ed25519() and rsa() go the other way and copy the
 * parts out, each for its own algorithm.
 */
#include "cli/key_pair.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <utility>

#include "util/errors.hpp"
#include "util/openssl.hpp"

namespace corvane::cli {
namespace {

using Bytes = KeyPair::Bytes;
using Bignum = std::unique_ptr<BIGNUM, ossl::Deleter<BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, ossl::Deleter<BN_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ossl::Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, ossl::Deleter<OSSL_PARAM_free>>;

constexpr std::size_t kEd25519KeySize = 32;

// `raw` starts as null so that OpenSSL allocates the number, which `bn` then owns. The result has
// no leading zero bytes, and the number zero gives an empty vector.
Bytes bnParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) ossl::fail("Cannot read RSA key");
    Bignum bn(raw);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    if (!out.empty() && BN_bn2bin(bn.get(), out.data()) != static_cast<int>(out.size())) {
        ossl::fail("Cannot read RSA key");
    }
    return out;
}

Bignum toBignum(const Bytes& magnitude) {
    Bignum bn(BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr));
    if (!bn) ossl::fail("Cannot build RSA key");
    return bn;
}

}  // namespace

void KeyPair::Free::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

// key_ owns the key before the checks run, so a throw from the body still frees it and the caller
// must not. The initial Ed25519 is a placeholder that both accepted branches overwrite.
KeyPair::KeyPair(evp_pkey_st* key) : key_(key), algorithm_(Algorithm::Ed25519) {
    if (!key_) throw NullArgumentException("key");
    if (EVP_PKEY_is_a(key, "ED25519")) {
        algorithm_ = Algorithm::Ed25519;
    } else if (EVP_PKEY_is_a(key, "RSA")) {
        algorithm_ = Algorithm::Rsa;
    } else {
        throw InvalidArgumentException("Unsupported key algorithm");
    }
}

// A moved-from pair has a null key_ but keeps its algorithm_, so algorithm() does not tell whether
// a key is still there.
KeyPair::KeyPair(KeyPair&&) noexcept = default;
KeyPair& KeyPair::operator=(KeyPair&&) noexcept = default;
KeyPair::~KeyPair() = default;

KeyPair KeyPair::fromEd25519(const Ed25519Parts& parts) {
    if (parts.privateKey.size() != kEd25519KeySize || parts.publicKey.size() != kEd25519KeySize) {
        throw InvalidArgumentException("Invalid Ed25519 key length");
    }
    EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, parts.privateKey.data(),
                                                 parts.privateKey.size());
    if (raw == nullptr) ossl::fail("Cannot build Ed25519 key");
    KeyPair pair(raw);
    // OpenSSL derives the public key from the private one, so reading it back shows whether the
    // given public half fits.
    if (pair.ed25519().publicKey != parts.publicKey) {
        throw InvalidArgumentException("Ed25519 public key does not match its private key");
    }
    return pair;
}

KeyPair KeyPair::fromRsa(const RsaParts& parts) {
    Bignum n = toBignum(parts.n), e = toBignum(parts.e), d = toBignum(parts.d),
           p = toBignum(parts.p), q = toBignum(parts.q), iqmp = toBignum(parts.iqmp);
    // OpenSSL wants the CRT exponents too; SSH keys leave them out.
    BnCtx ctx(BN_CTX_new());
    Bignum dmp1(BN_new()), dmq1(BN_new()), p1(BN_new()), q1(BN_new());
    // Each exponent is d modulo the prime less one: p = 11, q = 3, d = 7 give dmp1 = 7 mod 10 = 7
    // and dmq1 = 7 mod 2 = 1. The null tests come first because the calculations use those
    // objects.
    if (!ctx || !dmp1 || !dmq1 || !p1 || !q1 || BN_sub(p1.get(), p.get(), BN_value_one()) != 1 ||
        BN_sub(q1.get(), q.get(), BN_value_one()) != 1 ||
        BN_mod(dmp1.get(), d.get(), p1.get(), ctx.get()) != 1 ||
        BN_mod(dmq1.get(), d.get(), q1.get(), ctx.get()) != 1) {
        ossl::fail("Cannot build RSA key");
    }
    ParamBld bld(OSSL_PARAM_BLD_new());
    // The builder keeps pointers to these numbers, so they must live until OSSL_PARAM_BLD_to_param
    // has run.
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()) != 1) {
        ossl::fail("Cannot build RSA key");
    }
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl::PKeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
        EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        ossl::fail("Cannot build RSA key");
    }
    KeyPair pair(raw);
    ossl::PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
        // The exception carries its own text, so OpenSSL's errors from the check are dropped; left
        // on the thread's queue, they could be taken for a later call's.
        ERR_clear_error();
        throw InvalidArgumentException("Inconsistent RSA key");
    }
    return pair;
}

int KeyPair::bits() const { return EVP_PKEY_get_bits(key_.get()); }

KeyPair::Ed25519Parts KeyPair::ed25519() const {
    if (algorithm_ != Algorithm::Ed25519) throw IllegalStateException("Not an Ed25519 key");
    Ed25519Parts parts;
    parts.publicKey.resize(kEd25519KeySize);
    parts.privateKey.resize(kEd25519KeySize);
    // Buffer size on the way in, bytes written on the way out; hence the second comparison with
    // 32.
    std::size_t publicSize = parts.publicKey.size();
    std::size_t privateSize = parts.privateKey.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), parts.publicKey.data(), &publicSize) != 1 ||
        EVP_PKEY_get_raw_private_key(key_.get(), parts.privateKey.data(), &privateSize) != 1 ||
        publicSize != kEd25519KeySize || privateSize != kEd25519KeySize) {
        ossl::fail("Cannot read Ed25519 key");
    }
    return parts;
}

KeyPair::RsaParts KeyPair::rsa() const {
    if (algorithm_ != Algorithm::Rsa) throw IllegalStateException("Not an RSA key");
    RsaParts parts;
    parts.n = bnParam(key_.get(), OSSL_PKEY_PARAM_RSA_N);
    parts.e = bnParam(key_.get(), OSSL_PKEY_PARAM_RSA_E);
    parts.d = bnParam(key_.get(), OSSL_PKEY_PARAM_RSA_D);
    parts.p = bnParam(key_.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
    parts.q = bnParam(key_.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
    // iqmp depends on which prime is p: with p = 11 and q = 3 it is 4, as 3 * 4 = 12 = 1 mod 11;
    // with the primes swapped it would be 2.
    parts.iqmp = bnParam(key_.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    return parts;
}

}  // namespace corvane::cli
