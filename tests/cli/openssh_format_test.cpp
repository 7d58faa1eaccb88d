// The OpenSSH encodings against OpenSSH's own ssh-keygen: what we write it reads and uses, and
// what it writes we read and write again the same way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli/key_pair_generator.hpp"
#include "cli/openssh/key_encoding.hpp"
#include "cli/openssh/private_key_file.hpp"
#include "cli/openssh/ssh_wire.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

namespace corvane::cli::openssh {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run;
using testing::TempDir;
using testing::write_file;

std::string hex(const Bytes& b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto v : b) {
        out += kHex[v >> 4];
        out += kHex[v & 15];
    }
    return out;
}

void writePrivate(const fs::path& p, const std::string& text) {
    write_file(p, text);
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
}

std::string sshKeygen(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ssh-keygen"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.out;
}

// The decoded body of an armoured key file and the lengths of its lines.
struct Armoured {
    Bytes body;
    std::vector<std::size_t> lineLengths;
};

Armoured unarmour(const std::string& text) {
    Armoured a;
    std::string joined;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        EXPECT_NE(end, std::string::npos) << "last line without LF";
        if (end == std::string::npos) break;
        const std::string line = text.substr(pos, end - pos);
        a.lineLengths.push_back(line.size());
        if (!line.starts_with("-----")) joined += line;
        pos = end + 1;
    }
    a.body = base64::decode(joined);
    return a;
}

// Where the two check integers start: the first bytes of the private section.
std::size_t checkIntegerOffset(const Bytes& body) {
    SshReader in(body);
    in.raw(15);   // "openssh-key-v1\0"
    in.string();  // cipher
    in.string();  // kdf
    in.string();  // kdf options
    in.u32();     // number of keys
    in.string();  // public key
    in.u32();     // length of the private section
    return body.size() - in.remaining();
}

// Zeroes the check integers, the only random bytes of an unencrypted key file.
Bytes withoutCheckIntegers(Bytes body) {
    const std::size_t offset = checkIntegerOffset(body);
    SshReader checks(std::span<const std::uint8_t>(body).subspan(offset, 8));
    EXPECT_EQ(checks.u32(), checks.u32()) << "check integers differ";
    std::fill_n(body.begin() + static_cast<std::ptrdiff_t>(offset), 8, 0);
    return body;
}

// ---- wire encoding ---------------------------------------------------------------------------

TEST(SshWire, MpintEncoding) {
    struct Case {
        Bytes magnitude;
        std::string encoded;
    };
    // The first rows are RFC 4251's own examples.
    const std::vector<Case> cases = {
        {{}, "00000000"},
        {{0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7}, "0000000809a378f9b2e332a7"},
        {{0x80}, "000000020080"},
        {{0x00, 0x00}, "00000000"},
        {{0x00, 0x7f}, "000000017f"},
        {{0x00, 0x00, 0xff, 0x01}, "0000000300ff01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        SshWriter w;
        w.mpint(c.magnitude);
        EXPECT_EQ(hex(w.bytes()), c.encoded);
        SshReader r(w.bytes());
        Bytes expected = c.magnitude;
        while (!expected.empty() && expected.front() == 0) expected.erase(expected.begin());
        EXPECT_EQ(r.mpint(), expected);
        EXPECT_TRUE(r.atEnd());
    }
}

TEST(SshWire, ReaderRefusesMalformedData) {
    const std::vector<Bytes> cases = {
        {0x00, 0x00, 0x00},                  // a u32 cut short
        {0x00, 0x00, 0x00, 0x05, 'a', 'b'},  // a string longer than what is left
        {0xff, 0xff, 0xff, 0xff},            // a length far past the end
        {0x00, 0x00, 0x00, 0x01, 0x80},      // a negative mpint
    };
    for (const auto& data : cases) {
        SCOPED_TRACE(hex(data));
        SshReader r(data);
        EXPECT_THROW(data.size() == 3 ? (void)r.u32() : (void)r.mpint(), InvalidArgumentException);
    }
}

TEST(SshWire, ScalarsAndStrings) {
    SshWriter w;
    w.u8(0x11).u32(0x22334455).u64(0x0102030405060708ull).string("ab").string(Bytes{});
    EXPECT_EQ(hex(w.bytes()), "1122334455010203040506070800000002616200000000");
    SshReader r(w.bytes());
    EXPECT_EQ(r.u8(), 0x11);
    EXPECT_EQ(r.u32(), 0x22334455u);
    EXPECT_EQ(r.u64(), 0x0102030405060708ull);
    EXPECT_EQ(r.text(), "ab");
    EXPECT_TRUE(r.string().empty());
    EXPECT_NO_THROW(r.expectEnd());
    EXPECT_THROW(r.u8(), InvalidArgumentException);
}

// ---- key files against ssh-keygen ------------------------------------------------------------

class OpenSshFormat : public ::testing::TestWithParam<std::string> {
  protected:
    KeyPair generate() const { return generateKeyPair(GetParam(), std::nullopt); }
    TempDir dir;
};

TEST_P(OpenSshFormat, SshKeygenUsesWhatWeWrite) {
    const KeyPair key = generate();
    const std::string publicText = publicKeyText(key);
    const fs::path file = dir / "id";
    writePrivate(file, formatPrivateKeyFile(key));
    write_file(dir / "id.pub", publicText + "\n");

    // The public key ssh-keygen derives from our private key file is our public text exactly.
    EXPECT_EQ(sshKeygen({"-y", "-f", file.string()}), publicText + "\n");

    // It reads our .pub and agrees on the fingerprint: SHA-256 of the blob.
    const std::string fingerprint = base64::encode(crypto::sha256(std::string(
        reinterpret_cast<const char*>(publicKeyBlob(key).data()), publicKeyBlob(key).size())));
    const std::string expected =
        std::to_string(key.bits()) + " SHA256:" + fingerprint.substr(0, fingerprint.find('=')) +
        " no comment (" + (GetParam() == "RSA" ? "RSA" : "ED25519") + ")\n";
    EXPECT_EQ(sshKeygen({"-l", "-f", (dir / "id.pub").string()}), expected);

    // Every private number is right: a signature made from our file checks against our .pub.
    write_file(dir / "data", "payload");
    sshKeygen({"-Y", "sign", "-q", "-f", file.string(), "-n", "file", (dir / "data").string()});
    testing::ProcessOptions stdinData;
    stdinData.stdin_data = "payload";
    const auto check = run({"ssh-keygen", "-Y", "check-novalidate", "-n", "file", "-f",
                            (dir / "id.pub").string(), "-s", (dir / "data.sig").string()},
                           stdinData);
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
}

TEST_P(OpenSshFormat, ReadsAndRewritesWhatSshKeygenWrites) {
    const fs::path file = dir / "theirs";
    std::vector<std::string> args = {"-q", "-N", "", "-C", "", "-f", file.string(), "-t"};
    if (GetParam() == "RSA") {
        args.insert(args.end(), {"rsa", "-b", "2048"});
    } else {
        args.emplace_back("ed25519");
    }
    sshKeygen(args);
    const std::string theirs = read_file(file);

    const PrivateKeyFile parsed = parsePrivateKeyFile(theirs);
    EXPECT_EQ(parsed.comment, "");
    EXPECT_EQ(publicKeyText(parsed.keyPair) + " \n", read_file(dir / "theirs.pub"));

    const std::string ours = formatPrivateKeyFile(parsed.keyPair);
    const Armoured a = unarmour(theirs);
    const Armoured b = unarmour(ours);
    EXPECT_EQ(hex(withoutCheckIntegers(a.body)), hex(withoutCheckIntegers(b.body)));
    EXPECT_EQ(a.lineLengths, b.lineLengths);
    EXPECT_NE(ours, theirs) << "check integers should be fresh";
}

TEST_P(OpenSshFormat, ArmourAndLayout) {
    const KeyPair key = generate();
    const std::string text = formatPrivateKeyFile(key);
    ASSERT_TRUE(
        text.starts_with("-----BEGIN OPENSSH PRIVATE "
                         "KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAAB"));
    ASSERT_TRUE(text.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
    const Armoured a = unarmour(text);
    ASSERT_GE(a.lineLengths.size(), 3u);
    for (std::size_t i = 1; i + 2 < a.lineLengths.size(); ++i) EXPECT_EQ(a.lineLengths[i], 70u);
    EXPECT_GE(a.lineLengths[a.lineLengths.size() - 2], 1u);
    EXPECT_LE(a.lineLengths[a.lineLengths.size() - 2], 70u);

    // The private section: two equal check integers, the key, an empty comment, then 1, 2, 3...
    // up to a multiple of eight.
    SshReader in(a.body);
    in.raw(15);
    EXPECT_EQ(in.text(), "none");
    EXPECT_EQ(in.text(), "none");
    EXPECT_TRUE(in.string().empty());
    EXPECT_EQ(in.u32(), 1u);
    const auto blob = in.string();
    EXPECT_EQ(Bytes(blob.begin(), blob.end()), publicKeyBlob(key));
    SshReader section(in.string());
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(section.remaining() % 8, 0u);
    EXPECT_EQ(section.u32(), section.u32());
    const KeyPair back = readPrivateKey(section);
    EXPECT_EQ(publicKeyBlob(back), publicKeyBlob(key));
    EXPECT_EQ(section.text(), "");
    for (std::uint8_t pad = 1; !section.atEnd(); ++pad) EXPECT_EQ(section.u8(), pad);
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, OpenSshFormat, ::testing::Values("ED25519", "RSA"));

TEST(OpenSshPrivateKeyFile, RefusesWhatItCannotUse) {
    TempDir dir;
    const fs::path encrypted = dir / "encrypted";
    sshKeygen(
        {"-q", "-t", "ed25519", "-N", "secret passphrase", "-C", "", "-f", encrypted.string()});
    const std::string good = formatPrivateKeyFile(generateKeyPair("ED25519", std::nullopt));

    // One bit of the first check integer flipped.
    Bytes corrupt = unarmour(good).body;
    corrupt[checkIntegerOffset(corrupt)] ^= 1;
    const std::string badCheck = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64::encode(corrupt) +
                                 "\n-----END OPENSSH PRIVATE KEY-----\n";

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Not an OpenSSH private key file"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n", "Not an OpenSSH private key file"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n-----END OPENSSH PRIVATE KEY-----\n",
         "Invalid Base64 in OpenSSH private key file"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n",
         "Not an openssh-key-v1 private key"},
        {read_file(encrypted), "Encrypted OpenSSH private keys are not supported"},
        {badCheck, "OpenSSH private key check failed"},
        {good.substr(0, 120) + "\n-----END OPENSSH PRIVATE KEY-----\n", "Truncated SSH data"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(message);
        try {
            parsePrivateKeyFile(text);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgumentException& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    // CR LF line ends and surrounding text are fine.
    std::string crlf;
    for (char c : good) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_NO_THROW(parsePrivateKeyFile("leading text\n" + crlf + "trailing text\n"));
}

}  // namespace
}  // namespace corvane::cli::openssh
