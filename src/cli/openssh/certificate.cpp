/*
 * Reads OpenSSH public keys and certificates from text or raw blobs and decides whether a server's
 * answer is a user certificate for a given key. A table of key kinds drives the parsing: the type
 * name picks a row, and the row's field letters say how to step over the public numbers.
 * parsePublicKey takes text and parseCertificate a bare blob; for certificates both end in
 * readCertificate. requireCertificateFor builds on parsePublicKey and compares the certified key,
 * rebuilt in plain form, with the key that was sent. The precise reason for a refusal is nested
 * under a general message.
 */
#include "cli/openssh/certificate.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string>

#include "util/base64.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

namespace corvane::cli::openssh {
namespace {

// A key type name comes from the server's answer; a message quotes only this much of it.
constexpr std::size_t kQuotedTypeBytes = 64;

// The public numbers of a key kind, in wire order: 'm' mpint, 's' string, 'e' a 32-byte
// Ed25519 point, 'c' the curve name, which must be `curve`.
struct KeyKind {
    std::string_view plain;
    std::string_view certified;
    std::string_view fields;
    std::string_view curve;
};

// "css" reads as a curve name followed by two strings. A new letter also needs a case in
// readPublicFields, whose default passes over it without reading.
constexpr std::array<KeyKind, 8> kKinds{{
    {"ssh-rsa", "ssh-rsa-cert-v01@openssh.com", "mm", ""},
    {"ssh-dss", "ssh-dss-cert-v01@openssh.com", "mmmm", ""},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256-cert-v01@openssh.com", "cs", "nistp256"},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384-cert-v01@openssh.com", "cs", "nistp384"},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521-cert-v01@openssh.com", "cs", "nistp521"},
    {"ssh-ed25519", "ssh-ed25519-cert-v01@openssh.com", "e", ""},
    {"sk-ecdsa-sha2-nistp256@openssh.com", "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", "css",
     "nistp256"},
    {"sk-ssh-ed25519@openssh.com", "sk-ssh-ed25519-cert-v01@openssh.com", "es", ""},
}};

const KeyKind* findKind(std::string_view typeName, bool& certified) {
    for (const auto& kind : kKinds) {
        if (kind.plain == typeName || kind.certified == typeName) {
            // Written on a match only; with a null result the caller's value stands.
            certified = kind.certified == typeName;
            return &kind;
        }
    }
    return nullptr;
}

Bytes copy(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// `data` must be the span `in` was made from. In a 51-byte plain Ed25519 blob, 36 bytes remain
// after the type name (4 + 11), so the offset is 15.
std::size_t offsetOf(const SshReader& in, std::span<const std::uint8_t> data) {
    return data.size() - in.remaining();
}

// Reads the public numbers of `kind` and returns them as they stand in the data.
std::span<const std::uint8_t> readPublicFields(SshReader& in, std::span<const std::uint8_t> data,
                                               const KeyKind& kind) {
    const std::size_t start = offsetOf(in, data);
    for (char field : kind.fields) {
        switch (field) {
            case 'm':
                in.mpint();
                break;
            case 's':
                in.string();
                break;
            case 'e':
                if (in.string().size() != 32) {
                    throw InvalidArgumentException("Invalid Ed25519 public key");
                }
                break;
            case 'c':
                if (in.text() != kind.curve) {
                    throw InvalidArgumentException("Curve does not match the key type");
                }
                break;
            default:
                break;
        }
    }
    // The slice keeps the length prefixes: for Ed25519 it is 4 + 32 = 36 bytes.
    return data.subspan(start, offsetOf(in, data) - start);
}

// An empty field gives an empty list.
std::vector<std::string> readPrincipals(std::span<const std::uint8_t> encoded) {
    std::vector<std::string> out;
    SshReader in(encoded);
    while (!in.atEnd()) out.push_back(in.text());
    return out;
}

// Options and extensions are name/data pairs; only their shape is checked here.
void checkPairs(std::span<const std::uint8_t> encoded) {
    // The second read in each round is what catches a name without its data.
    SshReader in(encoded);
    while (!in.atEnd()) {
        in.string();
        in.string();
    }
}

// The reads follow the certificate's wire order and share one reader, so none can be moved or left
// out. `blob` is read from its very start, type name included, although `kind` was already chosen
// by that name.
OpenSshCertificate readCertificate(std::span<const std::uint8_t> blob, const KeyKind& kind) {
    OpenSshCertificate cert;
    SshReader in(blob);
    cert.typeName = in.text();
    cert.keyTypeName = std::string(kind.plain);
    cert.blob = copy(blob);
    cert.nonce = copy(in.string());
    // The plain kind name plus the untouched field bytes make the same blob a plain public key
    // has, so the two can be compared byte for byte.
    SshWriter plain;
    plain.string(kind.plain).raw(readPublicFields(in, blob, kind));
    cert.publicKeyBlob = plain.take();
    cert.serial = in.u64();
    cert.certificateType = in.u32();
    cert.keyId = in.text();
    cert.principals = readPrincipals(in.string());
    cert.validAfter = in.u64();
    cert.validBefore = in.u64();
    cert.criticalOptions = copy(in.string());
    cert.extensions = copy(in.string());
    in.string();  // reserved
    cert.signatureKey = copy(in.string());
    cert.signature = copy(in.string());
    in.expectEnd();
    checkPairs(cert.criticalOptions);
    checkPairs(cert.extensions);
    return cert;
}

// The blob's own type name, which must be `expected`.
void checkTypeName(std::span<const std::uint8_t> blob, std::string_view expected) {
    // The row was picked by the name in the text; a blob of another kind would be read with the
    // wrong fields.
    SshReader in(blob);
    if (in.text() != expected) {
        throw InvalidArgumentException("Key type does not match the key data");
    }
}

// Words end at a character at or below U+0020, as trim() counts them; bytes beyond ASCII belong
// to the word.
std::string_view firstWord(std::string_view& rest) {
    // `rest` must be trimmed already, or the word comes out empty. "ssh-rsa AAAA me@host" gives
    // "ssh-rsa" and leaves "AAAA me@host". Without the unsigned cast, bytes from 0x80 up could be
    // negative and end the word.
    std::size_t end = 0;
    while (end < rest.size() && static_cast<unsigned char>(rest[end]) > ' ') ++end;
    const std::string_view word = rest.substr(0, end);
    rest = text::trim(rest.substr(end));
    return word;
}

// Why `answer` is not a certificate for `publicKeyBlob`; raised as the cause of the one message.
OpenSshCertificate certificateFor(std::string_view answer,
                                  std::span<const std::uint8_t> publicKeyBlob) {
    // Tested before parsePublicKey, which trims the text: even a single trailing newline is
    // refused.
    if (answer.find_first_of("\r\n") != std::string_view::npos) {
        throw InvalidArgumentException("The answer holds more than one line");
    }
    if (text::has_control(answer)) {
        throw InvalidArgumentException("The answer holds a control character");
    }
    SshPublicKey key = parsePublicKey(answer);
    if (!key.certificate) {
        throw InvalidArgumentException("Not an OpenSSH certificate: " + key.typeName);
    }
    if (!std::ranges::equal(key.certificate->publicKeyBlob, publicKeyBlob)) {
        throw InvalidArgumentException("The certificate is for another key than the one sent");
    }
    // A host certificate would be written or handed over and then never log anyone in.
    const std::uint32_t type = key.certificate->certificateType;
    if (type == OpenSshCertificate::kHostCertificate) {
        throw InvalidArgumentException(
            "The certificate is a host certificate, not a user certificate");
    }
    if (type != OpenSshCertificate::kUserCertificate) {
        throw InvalidArgumentException("The certificate is of type " + std::to_string(type) +
                                       ", not a user certificate");
    }
    return std::move(*key.certificate);
}

}  // namespace

OpenSshCertificate requireCertificateFor(std::string_view answer,
                                         std::span<const std::uint8_t> publicKeyBlob) {
    try {
        return certificateFor(answer, publicKeyBlob);
    } catch (const InvalidArgumentException&) {
        std::throw_with_nested(InvalidArgumentException(
            "Unexpected response: server did not return an SSH certificate"));
    }
}

OpenSshCertificate requireCertificateFor(std::string_view answer, std::string_view sentPublicKey) {
    Bytes sent;
    try {
        // A certificate's plain blob begins with its type name, so it cannot equal an empty one. A
        // sent line that is itself a certificate matches nothing either, as its blob is the whole
        // certificate.
        sent = parsePublicKey(sentPublicKey).blob;
    } catch (const InvalidArgumentException&) {
        // Stays empty: no certificate is for it.
    }
    return requireCertificateFor(answer, sent);
}

OpenSshCertificate parseCertificate(std::span<const std::uint8_t> blob) {
    try {
        // This reader just serves to pick the row; readCertificate starts again at the first byte.
        SshReader in(blob);
        const std::string typeName = in.text();
        bool certified = false;
        const KeyKind* kind = findKind(typeName, certified);
        if (kind == nullptr || !certified) {
            throw InvalidArgumentException("Not an OpenSSH certificate type: " +
                                           text::excerpt(typeName, kQuotedTypeBytes));
        }
        return readCertificate(blob, *kind);
    } catch (const InvalidArgumentException&) {
        std::throw_with_nested(InvalidArgumentException("Invalid OpenSSH certificate"));
    }
}

SshPublicKey parsePublicKey(std::string_view text) {
    try {
        std::string_view rest = text::trim(text);
        SshPublicKey key;
        key.typeName = std::string(firstWord(rest));
        const std::string_view data = firstWord(rest);
        // After two words, whatever is left is the comment, inner spaces included.
        key.comment = std::string(rest);
        if (key.typeName.empty() || data.empty()) {
            throw InvalidArgumentException("Expected a key type and Base64 key data");
        }
        bool certified = false;
        const KeyKind* kind = findKind(key.typeName, certified);
        // Looked up before decoding, so an unknown type is reported as such whatever its data
        // holds.
        if (kind == nullptr) {
            throw InvalidArgumentException("Unknown key type: " +
                                           text::excerpt(key.typeName, kQuotedTypeBytes));
        }
        key.blob = base64::decode(data);
        checkTypeName(key.blob, key.typeName);
        if (certified) {
            // The row is known by now, and going through parseCertificate would nest a second
            // general message.
            key.certificate = readCertificate(key.blob, *kind);
        } else {
            // A plain key is read just to check it; the values are dropped and `blob` stays as
            // decoded.
            SshReader in(key.blob);
            in.text();
            readPublicFields(in, key.blob, *kind);
            in.expectEnd();
        }
        return key;
    } catch (const InvalidArgumentException&) {
        std::throw_with_nested(InvalidArgumentException("Invalid OpenSSH public key"));
    }
}

}  // namespace corvane::cli::openssh
