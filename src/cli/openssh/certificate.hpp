#pragma once
// OpenSSH public keys in their one-line text form, certificates included (the
// "<type>-cert-v01@openssh.com" kinds).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/openssh/ssh_wire.hpp"

namespace corvane::cli::openssh {

struct OpenSshCertificate {
    static constexpr std::uint32_t kUserCertificate = 1;
    static constexpr std::uint32_t kHostCertificate = 2;

    std::string typeName;     // e.g. "ssh-ed25519-cert-v01@openssh.com"
    std::string keyTypeName;  // the certified key's plain kind, e.g. "ssh-ed25519"
    Bytes blob;               // the whole certificate as it travels
    Bytes publicKeyBlob;      // the certified key as a plain public-key blob
    Bytes nonce;
    std::uint64_t serial = 0;
    std::uint32_t certificateType = 0;
    std::string keyId;
    std::vector<std::string> principals;
    std::uint64_t validAfter = 0;
    std::uint64_t validBefore = 0;  // seconds since the epoch; all ones means "forever"
    Bytes criticalOptions;          // still encoded
    Bytes extensions;               // still encoded
    Bytes signatureKey;             // the CA's public-key blob
    Bytes signature;
};

struct SshPublicKey {
    std::string typeName;
    Bytes blob;
    std::string comment;  // empty when the text has none
    std::optional<OpenSshCertificate> certificate;
};

// Text such as "ssh-ed25519-cert-v01@openssh.com AAAA... comment", surrounding white space
// ignored. The key kinds of OpenSSH (RSA, DSA, ECDSA, Ed25519 and their security-key variants)
// are understood, plain and certified. Anything else, a blob that does not match its type name
// or a truncated blob is an InvalidArgumentException.
SshPublicKey parsePublicKey(std::string_view text);

// A certificate blob alone.
OpenSshCertificate parseCertificate(std::span<const std::uint8_t> blob);

// The one check a server's answer passes before sign, issue or agent use it: a single line
// without any control character, holding an OpenSSH user certificate whose certified key is
// `publicKeyBlob`. Anything else is the InvalidArgumentException "Unexpected response: server
// did not return an SSH certificate", with the reason as its cause.
OpenSshCertificate requireCertificateFor(std::string_view answer,
                                         std::span<const std::uint8_t> publicKeyBlob);
// The same for the key whose one-line text was sent ("type base64 [comment]"); text that is no
// public key matches no certificate.
OpenSshCertificate requireCertificateFor(std::string_view answer, std::string_view sentPublicKey);

}  // namespace corvane::cli::openssh
