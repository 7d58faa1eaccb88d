// parsePublicKey on any text: an InvalidArgumentException or a key whose blob starts with its
// type name, that reads the same when written out again, and whose certificate (if any) reads
// the same from the blob alone.
#include <string>

#include "cli/openssh/certificate.hpp"
#include "fuzz_support.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace {

using namespace corvane::cli::openssh;

bool sameCertificate(const OpenSshCertificate& a, const OpenSshCertificate& b) {
    return a.typeName == b.typeName && a.keyTypeName == b.keyTypeName && a.blob == b.blob &&
           a.publicKeyBlob == b.publicKeyBlob && a.nonce == b.nonce && a.serial == b.serial &&
           a.certificateType == b.certificateType && a.keyId == b.keyId &&
           a.principals == b.principals && a.validAfter == b.validAfter &&
           a.validBefore == b.validBefore && a.criticalOptions == b.criticalOptions &&
           a.extensions == b.extensions && a.signatureKey == b.signatureKey &&
           a.signature == b.signature;
}

// The words of a key line: runs of bytes above U+0020, any byte beyond ASCII included.
std::string_view nextWord(std::string_view& rest) {
    rest = corvane::text::trim(rest);
    std::size_t end = 0;
    while (end < rest.size() && static_cast<unsigned char>(rest[end]) > ' ') ++end;
    const std::string_view word = rest.substr(0, end);
    rest = corvane::text::trim(rest.substr(end));
    return word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::fuzz;
    using corvane::InvalidArgumentException;
    namespace base64 = corvane::base64;

    SshPublicKey key;
    if (!survives<InvalidArgumentException>([&] { key = parsePublicKey(asText(data, size)); })) {
        return 0;
    }
    check(!key.typeName.empty() && !key.blob.empty(), "a key without type name or data");
    std::string_view rest = asText(data, size);
    check(nextWord(rest) == key.typeName, "the type name is not the first word");
    nextWord(rest);
    check(rest == key.comment, "the comment is not what follows the second word");
    SshReader in(key.blob);
    check(in.text() == key.typeName, "the blob names another type");

    const std::string written = key.typeName + " " + base64::encode(key.blob) + " " + key.comment;
    SshPublicKey again;
    mustSucceed([&] { again = parsePublicKey(written); }, "a key written out again is refused");
    check(again.typeName == key.typeName && again.blob == key.blob && again.comment == key.comment,
          "a key written out again reads differently");

    if (!key.certificate) return 0;
    const OpenSshCertificate& cert = *key.certificate;
    check(cert.blob == key.blob && cert.typeName == key.typeName, "certificate and key disagree");
    OpenSshCertificate alone;
    mustSucceed([&] { alone = parseCertificate(cert.blob); },
                "the certificate blob alone is refused");
    check(sameCertificate(alone, cert), "the certificate blob alone reads differently");

    // The certified key is a plain key of the certificate's kind.
    SshPublicKey plain;
    const std::string plainText = cert.keyTypeName + " " + base64::encode(cert.publicKeyBlob);
    mustSucceed([&] { plain = parsePublicKey(plainText); },
                "the certified key is refused as a plain key");
    check(!plain.certificate && plain.blob == cert.publicKeyBlob, "the certified key changed");
    return 0;
}
