// parseCertificate on any bytes: an InvalidArgumentException or a certificate that reads the
// same as the text form "<type> <Base64>".
#include <string>

#include "cli/openssh/certificate.hpp"
#include "fuzz_support.hpp"
#include "util/base64.hpp"

// Reads the input as a binary certificate, then sends the same blob through parsePublicKey as a
// line of text and compares the two results. Input that parseCertificate refuses ends the run
// early, without a fault.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::fuzz;
    using namespace corvane::cli::openssh;
    using corvane::InvalidArgumentException;

    const std::span<const std::uint8_t> blob(data, size);
    OpenSshCertificate cert;
    if (!survives<InvalidArgumentException>([&] { cert = parseCertificate(blob); })) return 0;
    // The form of std::equal with both ends also compares the lengths, so a shortened or extended
    // copy fails too.
    check(std::equal(cert.blob.begin(), cert.blob.end(), blob.begin(), blob.end()),
          "the certificate keeps other bytes than it read");

    SshPublicKey key;
    const std::string text = cert.typeName + " " + corvane::base64::encode(cert.blob);
    mustSucceed([&] { key = parsePublicKey(text); }, "a certificate is refused in its text form");
    // The test of key.certificate comes first because the comparisons after it dereference it.
    check(key.certificate && key.certificate->publicKeyBlob == cert.publicKeyBlob &&
              key.certificate->principals == cert.principals &&
              key.certificate->signature == cert.signature,
          "a certificate reads differently in its text form");
    return 0;
}
