// Reading OpenSSH public keys and certificates as ssh-keygen writes them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cli/key_pair_generator.hpp"
#include "cli/openssh/certificate.hpp"
#include "cli/openssh/key_encoding.hpp"
#include "support/openssh_tools.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/errors.hpp"

namespace corvane::cli::openssh {
namespace {

using testing::CertificateAuthority;
using testing::read_file;
using testing::ssh_keygen;
using testing::TempDir;

std::string hex(std::uint64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

Bytes blobOfKeyFile(const std::filesystem::path& publicKeyFile) {
    const std::string text = read_file(publicKeyFile);
    const auto start = text.find(' ') + 1;
    return base64::decode(text.substr(start, text.find_first_of(" \n", start) - start));
}

TEST(OpenSshCertificate, ReadsWhatSshKeygenSigned) {
    TempDir dir;
    for (const std::string caType : {"ed25519", "rsa", "ecdsa"}) {
        CertificateAuthority ca(dir.path(), caType);
        for (const std::string keyType : {"ED25519", "RSA"}) {
            SCOPED_TRACE(caType + " CA, " + keyType + " key");
            const KeyPair pair = generateKeyPair(keyType, std::nullopt);
            const std::uint64_t after = 1700000000, before = 1700000300;
            const std::string text =
                ca.certify(publicKeyText(pair),
                           {"-n", "alice,bob", "-z", "42", "-V", hex(after) + ":" + hex(before)});

            const SshPublicKey key = parsePublicKey(text);
            ASSERT_TRUE(key.certificate.has_value());
            const OpenSshCertificate& cert = *key.certificate;
            const std::string plain(keyTypeName(pair.algorithm()));
            EXPECT_EQ(key.typeName, plain + "-cert-v01@openssh.com");
            EXPECT_EQ(cert.typeName, key.typeName);
            EXPECT_EQ(cert.keyTypeName, plain);
            EXPECT_EQ(key.comment, "user@example");
            EXPECT_EQ(cert.blob, key.blob);
            EXPECT_EQ(cert.publicKeyBlob, publicKeyBlob(pair));
            EXPECT_EQ(cert.serial, 42u);
            EXPECT_EQ(cert.certificateType, OpenSshCertificate::kUserCertificate);
            EXPECT_EQ(cert.keyId, "key-id-1");
            EXPECT_EQ(cert.principals, (std::vector<std::string>{"alice", "bob"}));
            EXPECT_EQ(cert.validAfter, after);
            EXPECT_EQ(cert.validBefore, before);
            EXPECT_EQ(cert.signatureKey, blobOfKeyFile(ca.public_key()));
            EXPECT_FALSE(cert.extensions.empty());  // ssh-keygen's default permit-* set
            EXPECT_FALSE(cert.signature.empty());
        }
    }
}

TEST(OpenSshCertificate, OpenEndsAndHostCertificates) {
    TempDir dir;
    CertificateAuthority ca(dir.path());
    const KeyPair pair = generateKeyPair("ED25519", std::nullopt);

    const auto forever = parsePublicKey(ca.certify(publicKeyText(pair), {"-V", "always:forever"}));
    EXPECT_EQ(forever.certificate->validAfter, 0u);
    EXPECT_EQ(forever.certificate->validBefore, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(forever.certificate->principals.empty());

    const auto host = parsePublicKey(ca.certify(publicKeyText(pair), {"-h", "-n", "host.example"}));
    EXPECT_EQ(host.certificate->certificateType, OpenSshCertificate::kHostCertificate);
    EXPECT_EQ(host.certificate->principals, std::vector<std::string>{"host.example"});
}

TEST(OpenSshCertificate, CertificatesOfOtherKeyKindsAndPlainKeys) {
    TempDir dir;
    CertificateAuthority ca(dir.path());
    const std::vector<std::pair<std::vector<std::string>, std::string>> kinds{
        {{"-t", "ecdsa", "-b", "256"}, "ecdsa-sha2-nistp256"},
        {{"-t", "ecdsa", "-b", "384"}, "ecdsa-sha2-nistp384"},
        {{"-t", "ecdsa", "-b", "521"}, "ecdsa-sha2-nistp521"},
        {{"-t", "dsa"}, "ssh-dss"},
        {{"-t", "rsa", "-b", "2048"}, "ssh-rsa"},
        {{"-t", "ed25519"}, "ssh-ed25519"},
    };
    int n = 0;
    for (const auto& [args, name] : kinds) {
        SCOPED_TRACE(name);
        const auto file = dir / ("k" + std::to_string(++n));
        std::vector<std::string> keygen{"-q", "-N", "", "-C", "c o m", "-f", file.string()};
        keygen.insert(keygen.end(), args.begin(), args.end());
        ssh_keygen(keygen);
        const std::string pubText = read_file(file.string() + ".pub");

        const SshPublicKey plain = parsePublicKey(pubText);
        EXPECT_EQ(plain.typeName, name);
        EXPECT_FALSE(plain.certificate.has_value());
        EXPECT_EQ(plain.comment, "c o m");
        EXPECT_EQ(plain.blob, blobOfKeyFile(file.string() + ".pub"));

        const std::string keyOnly = pubText.substr(0, pubText.find(" c o m"));
        const SshPublicKey cert = parsePublicKey(ca.certify(keyOnly, {"-V", "+5m"}));
        ASSERT_TRUE(cert.certificate.has_value());
        EXPECT_EQ(cert.certificate->keyTypeName, name);
        EXPECT_EQ(cert.certificate->publicKeyBlob, plain.blob);
    }
}

TEST(OpenSshCertificate, RefusesWhatIsNotAKey) {
    TempDir dir;
    CertificateAuthority ca(dir.path());
    const KeyPair pair = generateKeyPair("ED25519", std::nullopt);
    const std::string cert = ca.certify(publicKeyText(pair), {"-V", "+5m"});
    const std::string certType = cert.substr(0, cert.find(' '));
    const auto dataStart = certType.size() + 1;
    const Bytes blob =
        base64::decode(cert.substr(dataStart, cert.find(' ', dataStart) - dataStart));
    const Bytes truncated(blob.begin(), blob.end() - 1);
    const Bytes plainBlob = publicKeyBlob(pair);
    const Bytes truncatedPlain(plainBlob.begin(), plainBlob.end() - 1);
    Bytes longer = blob;
    longer.push_back(0);

    const std::vector<std::pair<std::string, std::string>> cases{
        {"empty", ""},
        {"blank", " \t\n"},
        {"type only", certType},
        {"not Base64", certType + " !!!!"},
        {"unknown type", "ssh-foo " + base64::encode(blob)},
        {"type and blob disagree", "ssh-ed25519 " + base64::encode(blob)},
        {"truncated", certType + " " + base64::encode(truncated)},
        {"trailing bytes", certType + " " + base64::encode(longer)},
        {"plain key truncated", "ssh-ed25519 " + base64::encode(truncatedPlain)},
        // The data runs on to the next white space, so this Base64 is broken.
        {"bytes beyond ASCII after the data", certType + " " + base64::encode(blob) + "\xC3\xA9 c"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(parsePublicKey(text), InvalidArgumentException);
    }
    EXPECT_THROW(parseCertificate(publicKeyBlob(pair)), InvalidArgumentException);
    EXPECT_EQ(parseCertificate(blob).blob, blob);
}

TEST(OpenSshCertificate, CommentBeyondAscii) {
    const KeyPair pair = generateKeyPair("ED25519", std::nullopt);
    const SshPublicKey key = parsePublicKey(publicKeyText(pair) + " caf\xC3\xA9 \xE2\x80\x94 x\n");
    EXPECT_EQ(key.comment, "caf\xC3\xA9 \xE2\x80\x94 x");
    EXPECT_EQ(key.blob, publicKeyBlob(pair));
}

// The certificate text with its type field (user 1, host 2) set to `type`; the signature no
// longer matches, which the check does not look at.
std::string withType(const std::string& certificateText, std::uint32_t type) {
    const auto start = certificateText.find(' ') + 1;
    Bytes blob =
        base64::decode(certificateText.substr(start, certificateText.find(' ', start) - start));
    SshReader in(blob);
    in.text();    // type name
    in.string();  // nonce
    in.string();  // Ed25519 key
    in.u64();     // serial
    const std::size_t at = blob.size() - in.remaining();
    for (std::size_t i = 0; i < 4; ++i)
        blob[at + i] = static_cast<std::uint8_t>(type >> (24 - 8 * i));
    return certificateText.substr(0, start) + base64::encode(blob);
}

// The cause that requireCertificateFor gives for `answer`, or "accepted".
std::string verdict(const std::string& answer, const Bytes& sentBlob) {
    try {
        requireCertificateFor(answer, sentBlob);
        return "accepted";
    } catch (const InvalidArgumentException& e) {
        EXPECT_STREQ(e.what(), "Unexpected response: server did not return an SSH certificate");
        const auto chain = failure_chain(std::current_exception());
        return chain.size() > 1 ? chain[1].message.value_or("") : "no cause";
    }
}

TEST(RequireCertificateFor, OnlyASingleLineCertificateOfTheSentKey) {
    TempDir dir;
    CertificateAuthority ca(dir.path());
    const KeyPair pair = generateKeyPair("ED25519", std::nullopt);
    const KeyPair other = generateKeyPair("ED25519", std::nullopt);
    const Bytes sent = publicKeyBlob(pair);
    const auto certify = [&](const KeyPair& key) {
        std::string text = ca.certify(publicKeyText(key), {"-n", "alice", "-V", "+5m"});
        return text.substr(0, text.find('\n'));  // what the client hands on: trimmed
    };
    const std::string certificate = certify(pair);
    const std::string withoutComment = certificate.substr(0, certificate.rfind(' '));
    std::string hostCertificate =
        ca.certify(publicKeyText(pair), {"-h", "-n", "host.example", "-V", "+5m"});
    hostCertificate = hostCertificate.substr(0, hostCertificate.find('\n'));

    struct Case {
        const char* name;
        std::string answer;
        std::string verdict;
    };
    const Case cases[] = {
        {"the sent key's certificate", certificate, "accepted"},
        {"without comment", withoutComment, "accepted"},
        {"with a non-ASCII comment", withoutComment + " caf\xc3\xa9", "accepted"},
        {"hello world", "hello world", "Invalid OpenSSH public key"},
        {"truncated", certificate.substr(0, certificate.size() / 2), "Invalid OpenSSH public key"},
        {"the plain key", publicKeyText(pair), "Not an OpenSSH certificate: ssh-ed25519"},
        {"another key's certificate", certify(other),
         "The certificate is for another key than the one sent"},
        {"a host certificate of the sent key", hostCertificate,
         "The certificate is a host certificate, not a user certificate"},
        {"a certificate type OpenSSH does not know", withType(withoutComment, 3),
         "The certificate is of type 3, not a user certificate"},
        {"a certificate type of 0", withType(withoutComment, 0),
         "The certificate is of type 0, not a user certificate"},
        {"a second line", certificate + "\n" + publicKeyText(pair),
         "The answer holds more than one line"},
        {"a carriage return", withoutComment + "\r", "The answer holds more than one line"},
        {"an escape in the comment", withoutComment + " x\x1b[2J",
         "The answer holds a control character"},
        {"a C1 control", withoutComment + " \u009b31m", "The answer holds a control character"},
        {"a tab between the fields",
         "ssh-ed25519-cert-v01@openssh.com\t" + withoutComment.substr(withoutComment.find(' ') + 1),
         "The answer holds a control character"},
    };
    for (const Case& c : cases) EXPECT_EQ(verdict(c.answer, sent), c.verdict) << c.name;

    EXPECT_EQ(requireCertificateFor(certificate, sent).publicKeyBlob, sent);
    // RSA: the certified key's numbers are compared, not just its kind.
    const KeyPair rsa = generateKeyPair("RSA", 2048);
    EXPECT_EQ(verdict(certify(rsa), publicKeyBlob(rsa)), "accepted");
    EXPECT_EQ(verdict(certify(rsa), publicKeyBlob(generateKeyPair("RSA", 2048))),
              "The certificate is for another key than the one sent");
}

TEST(RequireCertificateFor, TheSentKeyAsText) {
    TempDir dir;
    CertificateAuthority ca(dir.path());
    const KeyPair pair = generateKeyPair("ED25519", std::nullopt);
    const std::string certificate = ca.certify(publicKeyText(pair), {"-V", "+5m"});
    const std::string answer = certificate.substr(0, certificate.find('\n'));

    EXPECT_NO_THROW(requireCertificateFor(answer, publicKeyText(pair)));
    EXPECT_NO_THROW(requireCertificateFor(answer, publicKeyText(pair) + " me@desk"));
    const std::string otherKey = publicKeyText(generateKeyPair("ED25519", std::nullopt));
    for (const std::string& sent : {otherKey, std::string(""), std::string("not a key"), answer}) {
        EXPECT_THROW(requireCertificateFor(answer, sent), InvalidArgumentException) << sent;
    }
}

}  // namespace
}  // namespace corvane::cli::openssh
