#include "cli/openssh/key_encoding.hpp"

#include "util/base64.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"

namespace corvane::cli::openssh {
namespace {

constexpr std::string_view kEd25519 = "ssh-ed25519";
constexpr std::string_view kRsa = "ssh-rsa";

Bytes copy(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace

std::string_view keyTypeName(KeyPair::Algorithm algorithm) {
    return algorithm == KeyPair::Algorithm::Ed25519 ? kEd25519 : kRsa;
}

Bytes publicKeyBlob(const KeyPair& keyPair) {
    SshWriter out;
    out.string(keyTypeName(keyPair.algorithm()));
    if (keyPair.algorithm() == KeyPair::Algorithm::Ed25519) {
        out.string(keyPair.ed25519().publicKey);
    } else {
        const auto rsa = keyPair.rsa();
        out.mpint(rsa.e).mpint(rsa.n);
    }
    return out.take();
}

std::string publicKeyText(const KeyPair& keyPair) {
    return std::string(keyTypeName(keyPair.algorithm())) + " " +
           base64::encode(publicKeyBlob(keyPair));
}

void writeEd25519Private(SshWriter& out, const KeyPair::Ed25519Parts& parts) {
    KeyPair::Bytes secret = parts.privateKey;
    secret.insert(secret.end(), parts.publicKey.begin(), parts.publicKey.end());
    out.string(parts.publicKey).string(secret);
    crypto::wipe(secret);
}

void writePrivateKey(SshWriter& out, const KeyPair& keyPair) {
    out.string(keyTypeName(keyPair.algorithm()));
    if (keyPair.algorithm() == KeyPair::Algorithm::Ed25519) {
        writeEd25519Private(out, keyPair.ed25519());
    } else {
        const auto rsa = keyPair.rsa();
        out.mpint(rsa.n).mpint(rsa.e).mpint(rsa.d).mpint(rsa.iqmp).mpint(rsa.p).mpint(rsa.q);
    }
}

KeyPair readPrivateKey(SshReader& in) {
    const std::string type = in.text();
    if (type == kEd25519) {
        KeyPair::Ed25519Parts parts;
        parts.publicKey = copy(in.string());
        const auto secret = in.string();
        // The secret is the private key followed by the public key once more.
        if (secret.size() != 64 || parts.publicKey.size() != 32 ||
            !std::equal(parts.publicKey.begin(), parts.publicKey.end(), secret.begin() + 32)) {
            throw InvalidArgumentException("Invalid Ed25519 private key");
        }
        parts.privateKey = copy(secret.first(32));
        return KeyPair::fromEd25519(parts);
    }
    if (type == kRsa) {
        KeyPair::RsaParts parts;
        parts.n = in.mpint();
        parts.e = in.mpint();
        parts.d = in.mpint();
        parts.iqmp = in.mpint();
        parts.p = in.mpint();
        parts.q = in.mpint();
        return KeyPair::fromRsa(parts);
    }
    throw InvalidArgumentException("Unsupported key type: " + type);
}

}  // namespace corvane::cli::openssh
