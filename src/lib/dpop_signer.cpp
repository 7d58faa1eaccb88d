/*
 * Creates or loads an EC key and signs DPoP proofs with it. A key comes from generation or from
 * JWK text, whose members are decoded to fixed-width bytes and imported into OpenSSL; it is then
 * held as an immutable Key that signers share. For each proof the public JWK goes into the header
 * and the claims into the payload, and the two encoded parts are signed together. Private scalars
 * and their intermediate copies are wiped along the way, and failures are mostly rethrown as
 * IllegalStateException with the cause nested.
 */
#include "lib/dpop_signer.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "util/base64.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json.hpp"
#include "util/openssl.hpp"
#include "util/text.hpp"

namespace corvane::lib {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Curve {
    std::string_view jwk_name;
    const char* group;  // OpenSSL's name
    std::size_t size;   // bytes of a coordinate and of the private scalar
};

// The curves a stored key may name. Only the first can sign ES256.
constexpr std::array<Curve, 4> kCurves{{
    {"P-256", "prime256v1", 32},
    {"P-384", "secp384r1", 48},
    {"P-521", "secp521r1", 66},
    {"secp256k1", "secp256k1", 32},
}};
// Keys point into kCurves, and createProof compares that pointer with this entry's address, so a
// Key must never refer to a copied Curve.
constexpr const Curve& kP256 = kCurves[0];

using Bn = std::unique_ptr<BIGNUM, ossl::Deleter<BN_clear_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ossl::Deleter<OSSL_PARAM_BLD_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, ossl::Deleter<ECDSA_SIG_free>>;

// Built parameters may carry the private scalar; cleanse them before release.
struct ParamsDeleter {
    void operator()(OSSL_PARAM* params) const noexcept {
        // The array ends at the entry whose key is null. The unique_ptr does not call the deleter
        // for a null pointer, so params needs no check.
        for (OSSL_PARAM* p = params; p->key != nullptr; ++p) {
            if (p->data != nullptr) OPENSSL_cleanse(p->data, p->data_size);
        }
        OSSL_PARAM_free(params);
    }
};
using Params = std::unique_ptr<OSSL_PARAM, ParamsDeleter>;

std::string random_uuid() {
    Bytes b = crypto::random_bytes(16);
    // Fixed bits replace the top of two bytes: 0xAB in b[6] becomes 0x4B, and 0xFF in b[8] becomes
    // 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0Fu) | 0x40u);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3Fu) | 0x80u);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 hex digits and 4
        // hyphens fill the 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0Fu];
    }
    return out;
}

std::int64_t system_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t floor_seconds(std::int64_t millis) {
    std::int64_t seconds = millis / 1000;
    // Division truncates toward zero, so a negative remainder needs one step down: -1500 ms gives
    // -1, then -2. Exact multiples such as -2000 stay at -2.
    if (millis % 1000 < 0) --seconds;
    return seconds;
}

// Quotes and escapes the text, so a key id holding a quote cannot break the hand-built JWK. Text
// that is not valid UTF-8 makes dump() throw.
std::string json_string(std::string_view s) { return nlohmann::json(s).dump(); }

// Pads with zeros on the left: the number 5 at size 32 becomes 31 zero bytes and 0x05. JWK
// coordinates and ES256 signature halves have fixed widths, so a short number must not shrink the
// output.
Bytes big_endian(const BIGNUM* bn, std::size_t size) {
    Bytes out(size);
    if (BN_bn2binpad(bn, out.data(), static_cast<int>(size)) != static_cast<int>(size)) {
        ossl::fail("Number does not fit the curve");
    }
    return out;
}

Bytes bn_param(const EVP_PKEY* pkey, const char* name, std::size_t size) {
    // Starting from null makes OpenSSL allocate the number; Bn then owns it and clears it on
    // release, which matters when the private scalar is read.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1)
        ossl::fail(std::string("Cannot read ") + name);
    const Bn bn(raw);
    return big_endian(bn.get(), size);
}

// Imports the key; OpenSSL refuses a public point that is not on the curve.
ossl::PKey import_key(const Curve& curve, const Bytes& x, const Bytes& y, const Bytes* d) {
    Bytes point;
    point.reserve(1 + x.size() + y.size());
    point.push_back(0x04);  // uncompressed
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());

    const ParamBld bld(OSSL_PARAM_BLD_new());
    // A lambda delays these calls until the test below has seen that bld is not null.
    const auto described = [&] {
        return OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group,
                                               0) == 1 &&
               OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                                point.size()) == 1;
    };
    if (!bld || !described()) {
        ossl::fail("Cannot describe the EC key");
    }
    // The builder refers to the pushed number and point instead of copying them, so priv and point
    // must outlive the OSSL_PARAM_BLD_to_param call.
    Bn priv;
    if (d != nullptr) {
        priv.reset(BN_bin2bn(d->data(), static_cast<int>(d->size()), nullptr));
        if (!priv || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1) {
            ossl::fail("Cannot describe the EC private key");
        }
    }
    const Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) ossl::fail("Cannot describe the EC key");

    const ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1) {
        ossl::fail("Cannot import the EC key");
    }
    ossl::PKey pkey(raw);
    const ossl::PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        ossl::fail("The public point is not on the curve");
    }
    return pkey;
}

// Member texts; messages name the member, never its value.
std::optional<std::string> text_member(const nlohmann::json& jwk, const char* name) {
    const auto it = jwk.find(name);
    // JSON null counts as absent, so a "kid" of null loads as a key without an id.
    if (it == jwk.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        throw InvalidArgumentException(std::string("JWK member \"") + name + "\" is not a string");
    }
    return it->get<std::string>();
}

std::string required_member(const nlohmann::json& jwk, const char* name) {
    auto value = text_member(jwk, name);
    if (!value)
        throw InvalidArgumentException(std::string("JWK member \"") + name + "\" is missing");
    return std::move(*value);
}

// A base64url member as a big-endian number of exactly `size` bytes.
Bytes fixed_length(std::string encoded, std::size_t size, const char* name) {
    Bytes raw;
    try {
        // Thrown inside the try so that an empty member gets the same "not base64url" message as
        // undecodable text, with this as the cause.
        if (encoded.empty()) throw InvalidArgumentException("empty value");
        raw = base64::decode_url(encoded);
    } catch (...) {
        crypto::wipe(encoded);
        std::throw_with_nested(
            InvalidArgumentException(std::string("JWK member \"") + name + "\" is not base64url"));
    }
    crypto::wipe(encoded);
    // Leading zeros carry no value, so the length test ignores them: for size 32, a zero byte
    // followed by 32 significant bytes is accepted, while 33 significant bytes are refused.
    std::size_t first = 0;
    while (first < raw.size() && raw[first] == 0) ++first;
    if (raw.size() - first > size) {
        crypto::wipe(raw);
        throw InvalidArgumentException(std::string("JWK member \"") + name +
                                       "\" is too long for the curve");
    }
    Bytes out(size, 0);
    // Right-aligns the number in the zeroed buffer: 31 significant bytes at size 32 land at
    // indexes 1 to 31. An all-zero input copies nothing and leaves zeros.
    std::copy(raw.begin() + static_cast<std::ptrdiff_t>(first), raw.end(),
              out.end() - static_cast<std::ptrdiff_t>(raw.size() - first));
    crypto::wipe(raw);
    return out;
}

// SHA-256 is taken over ASCII bytes: each character beyond ASCII (or a malformed byte) is "?".
std::string ascii_bytes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // The lead byte sets the expected length. A stray continuation byte or an invalid lead
        // keeps length 1 and is replaced on its own.
        std::size_t len = 1;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
        }
        // A complete sequence yields one "?" and is skipped whole: C3 A9 gives "?". A broken one
        // consumes just its first byte, so C3 followed by "a" gives "?a". The size test comes
        // first and keeps the loop inside the text.
        bool whole = len > 1 && s.size() - i >= len;
        for (std::size_t k = 1; whole && k < len; ++k) {
            whole = (static_cast<unsigned char>(s[i + k]) & 0xC0u) == 0x80u;
        }
        out += '?';
        i += whole ? len : 1;
    }
    return out;
}

Bytes es256(EVP_PKEY* pkey, std::string_view input) {
    const ossl::MdCtx md(EVP_MD_CTX_new());
    if (!md ||
        EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) != 1) {
        ossl::fail("Cannot start the ES256 signature");
    }
    // This is an upper bound, since the DER form varies in length; EVP_DigestSign replaces
    // der_size with the length really written.
    const int max_size = EVP_PKEY_get_size(pkey);
    if (max_size <= 0) ossl::fail("Cannot size the ES256 signature");
    Bytes der(static_cast<std::size_t>(max_size));
    std::size_t der_size = der.size();
    if (EVP_DigestSign(md.get(), der.data(), &der_size,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
        ossl::fail("ES256 signing failed");
    }
    // OpenSSL returns DER, but a JWS ES256 signature is r followed by s, 32 bytes each, so the DER
    // is taken apart and rebuilt as 64 bytes. The parser advances p, hence the separate pointer.
    const unsigned char* p = der.data();
    const EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_size)));
    if (!sig) ossl::fail("Cannot read the ECDSA signature");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s are borrowed from sig and must not be freed or used after it is gone.
    ECDSA_SIG_get0(sig.get(), &r, &s);
    Bytes out = big_endian(r, kP256.size);
    const Bytes s_bytes = big_endian(s, kP256.size);
    out.insert(out.end(), s_bytes.begin(), s_bytes.end());
    return out;
}

}  // namespace

// The byte fields hold the numbers for the JWK text, and pkey holds the same key for signing.
// Signers share it through a pointer to const, so it is filled completely before a signer is
// built. Copying is disabled, which avoids further copies of d.
struct DpopSigner::Key {
    const Curve* curve = nullptr;
    std::optional<std::string> kid;
    Bytes x;
    Bytes y;
    Bytes d;
    ossl::PKey pkey;

    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { crypto::wipe(d); }

    // Members in a fixed order, compact; "d" only for the stored private form.
    std::string jwk(bool with_private) const {
        std::string out = R"({"kty":"EC","crv":)" + json_string(curve->jwk_name);
        if (kid) out += R"(,"kid":)" + json_string(*kid);
        out += R"(,"x":")" + base64::encode_url(x) + R"(","y":")" + base64::encode_url(y) + '"';
        if (with_private) out += R"(,"d":")" + base64::encode_url(d) + '"';
        out += '}';
        return out;
    }
};

DpopSigner::DpopSigner(std::shared_ptr<const Key> key, Clock clock)
    : key_(std::move(key)), clock_(std::move(clock)) {}

DpopSigner DpopSigner::generate() {
    try {
        auto key = std::make_shared<Key>();
        key->curve = &kP256;
        key->kid = random_uuid();
        key->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kP256.group));
        if (!key->pkey) ossl::fail("P-256 key generation failed");
        // The numbers are read back from OpenSSL at full width, so the JWK text has the same form
        // for generated and loaded keys.
        key->x = bn_param(key->pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, kP256.size);
        key->y = bn_param(key->pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, kP256.size);
        key->d = bn_param(key->pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, kP256.size);
        return DpopSigner(std::move(key), system_millis);
    } catch (...) {
        std::throw_with_nested(IllegalStateException("Failed to generate DPoP key pair"));
    }
}

DpopSigner DpopSigner::fromPrivateKeyJwk(const std::optional<std::string>& jwkJson) {
    auto key = std::make_shared<Key>();
    // Lets the missing-"d" error be raised after the try, where it stays a plain
    // InvalidArgumentException. Failures inside the try come out as IllegalStateException with the
    // cause nested.
    bool has_private = false;
    try {
        if (!jwkJson) throw NullArgumentException("JWK text cannot be null");
        nlohmann::json jwk;
        try {
            jwk = jsonio::parse_bounded(*jwkJson);
        } catch (const nlohmann::json::parse_error& e) {
            // The library's own message quotes the text it read, which may be the private key.
            throw JsonSyntaxException("JWK text is not valid JSON (syntax error at byte " +
                                      std::to_string(e.byte) + ")");
        }
        // Declared after jwk, so it is destroyed first and can still reach the parsed "d", on
        // success and on any later throw. The copy that text_member returns is wiped by
        // fixed_length.
        struct WipeD {
            nlohmann::json& jwk;
            ~WipeD() {
                if (!jwk.is_object()) return;
                const auto it = jwk.find("d");
                if (it != jwk.end() && it->is_string()) crypto::wipe(it->get_ref<std::string&>());
            }
        } wipe_d{jwk};

        if (!jwk.is_object()) throw InvalidArgumentException("JWK text is not a JSON object");
        if (required_member(jwk, "kty") != "EC") {
            throw InvalidArgumentException("JWK key type is not EC");
        }
        const std::string crv = required_member(jwk, "crv");
        // Names must match exactly, including case. A key on another listed curve loads here, but
        // createProof refuses it.
        for (const Curve& curve : kCurves) {
            if (curve.jwk_name == crv) key->curve = &curve;
        }
        if (key->curve == nullptr) {
            throw InvalidArgumentException("Unsupported JWK curve: " + text::excerpt(crv, 64));
        }
        key->kid = text_member(jwk, "kid");
        key->x = fixed_length(required_member(jwk, "x"), key->curve->size, "x");
        key->y = fixed_length(required_member(jwk, "y"), key->curve->size, "y");
        if (auto d = text_member(jwk, "d")) {
            key->d = fixed_length(std::move(*d), key->curve->size, "d");
            has_private = true;
        }
        // Without "d" the public half is still imported, so a bad point is reported before the
        // missing private key.
        key->pkey = import_key(*key->curve, key->x, key->y, has_private ? &key->d : nullptr);
    } catch (...) {
        std::throw_with_nested(IllegalStateException("Failed to parse DPoP key JWK"));
    }
    if (!has_private) throw InvalidArgumentException("JWK does not contain a private key");
    return DpopSigner(std::move(key), system_millis);
}

std::string DpopSigner::toPrivateKeyJwkJson() const { return key_->jwk(true); }

const std::optional<std::string>& DpopSigner::getKeyId() const { return key_->kid; }

std::string DpopSigner::createProof(const std::optional<std::string>& method,
                                    const std::optional<std::string>& url) const {
    return createProof(method, url, std::nullopt);
}

std::string DpopSigner::createProof(const std::optional<std::string>& method,
                                    const std::optional<std::string>& url,
                                    const std::optional<std::string>& accessToken) const {
    try {
        if (!method) throw NullArgumentException("method cannot be null");
        if (!url) throw NullArgumentException("url cannot be null");
        if (key_->curve != &kP256) {
            throw InvalidArgumentException("ES256 needs a P-256 key, not " +
                                           std::string(key_->curve->jwk_name));
        }
        const std::string header =
            R"({"alg":"ES256","typ":"dpop+jwt","jwk":)" + key_->jwk(false) + '}';

        // The ordered type keeps the claims in insertion order; plain nlohmann::json would sort
        // them by name.
        nlohmann::ordered_json claims = nlohmann::ordered_json::object();
        claims["jti"] = random_uuid();
        claims["htm"] = text::to_upper_ascii(*method);
        claims["htu"] = normalizeHtu(*url);
        claims["iat"] = floor_seconds(clock_());
        // A blank token counts as none, so the claim is left out instead of holding the hash of
        // blank text.
        if (accessToken && !text::is_blank(*accessToken)) claims["ath"] = computeAth(*accessToken);

        std::string proof = base64::encode_url(header) + '.' + base64::encode_url(claims.dump());
        // Signs the exact "header.payload" text that is sent. Anything that changes either part
        // after this point invalidates the signature.
        const Bytes signature = es256(key_->pkey.get(), proof);
        proof += '.';
        proof += base64::encode_url(signature);
        return proof;
    } catch (...) {
        std::throw_with_nested(IllegalStateException("Failed to create DPoP proof"));
    }
}

std::string DpopSigner::computeAth(std::string_view accessToken) {
    std::string ascii;
    try {
        ascii = ascii_bytes(accessToken);
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int size = 0;
        const int ok =
            EVP_Digest(ascii.data(), ascii.size(), digest.data(), &size, EVP_sha256(), nullptr);
        if (ok != 1) {
            ossl::fail("SHA-256 digest failed");
        }
        // The converted text is a second copy of the token, so it is wiped here and in the catch
        // block as well.
        crypto::wipe(ascii);
        return base64::encode_url(digest.data(), size);
    } catch (...) {
        crypto::wipe(ascii);
        std::throw_with_nested(IllegalStateException("SHA-256 unavailable"));
    }
}

std::string DpopSigner::normalizeHtu(std::string_view url) {
    // Cuts at the first "?" or "#", so "/sign?x=1#y" becomes "/sign". With neither present,
    // find_first_of gives npos and the whole text stays. Case, port and path are left as given.
    return std::string(url.substr(0, url.find_first_of("?#")));
}

DpopSigner DpopSigner::withClock(Clock clock) const {
    // The new signer shares the key, and this one keeps its own clock. The clock must return
    // milliseconds since the epoch; an empty function falls back to system time.
    return DpopSigner(key_, clock ? std::move(clock) : Clock(system_millis));
}

}  // namespace corvane::lib
