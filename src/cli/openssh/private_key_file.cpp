#include "cli/openssh/private_key_file.hpp"

#include <cstring>

#include "cli/openssh/key_encoding.hpp"
#include "cli/openssh/ssh_wire.hpp"
#include "util/base64.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"

namespace corvane::cli::openssh {
namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
// Includes its terminating NUL.
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kNone = "none";
// The cipher "none" pads to this block size.
constexpr std::size_t kBlockSize = 8;
constexpr std::size_t kLineWidth = 70;

std::string_view trimLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

// The Base64 body between the armour lines, joined.
std::string armouredBody(std::string_view text) {
    std::string body;
    bool inside = false;
    bool closed = false;
    std::size_t pos = 0;
    while (pos < text.size() && !closed) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trimLine(text.substr(pos, end - pos));
        pos = end + 1;
        if (!inside) {
            inside = line == kBegin;
        } else if (line == kEnd) {
            closed = true;
        } else {
            body += line;
        }
    }
    if (!closed) throw InvalidArgumentException("Not an OpenSSH private key file");
    return body;
}

}  // namespace

std::string formatPrivateKeyFile(const KeyPair& keyPair, std::string_view comment) {
    SshWriter section;
    const auto check = crypto::random_bytes(4);
    section.raw(check).raw(check);
    writePrivateKey(section, keyPair);
    section.string(comment);
    for (std::uint8_t pad = 1; section.size() % kBlockSize != 0; ++pad) section.u8(pad);

    SshWriter file;
    file.raw(asBytes(kMagic)).string(kNone).string(kNone).string("").u32(1);
    file.string(publicKeyBlob(keyPair));
    file.string(section.bytes());

    std::string encoded = base64::encode(file.bytes());
    std::string out;
    out.reserve(encoded.size() + encoded.size() / kLineWidth + kBegin.size() + kEnd.size() + 4);
    out.append(kBegin).push_back('\n');
    for (std::size_t i = 0; i < encoded.size(); i += kLineWidth) {
        out.append(encoded, i, kLineWidth).push_back('\n');
    }
    out.append(kEnd).push_back('\n');
    crypto::wipe(encoded);
    return out;
}

PrivateKeyFile parsePrivateKeyFile(std::string_view text) {
    std::string body = armouredBody(text);
    Bytes blob;
    try {
        blob = base64::decode(body);
    } catch (const InvalidArgumentException&) {
        crypto::wipe(body);
        throw InvalidArgumentException("Invalid Base64 in OpenSSH private key file");
    }
    crypto::wipe(body);
    struct Wipe {
        Bytes& b;
        ~Wipe() { crypto::wipe(b); }
    } wipeBlob{blob};

    SshReader in(blob);
    const auto magic = in.raw(std::min(kMagic.size(), in.remaining()));
    if (magic.size() != kMagic.size() || std::memcmp(magic.data(), kMagic.data(), kMagic.size())) {
        throw InvalidArgumentException("Not an openssh-key-v1 private key");
    }
    if (in.text() != kNone || in.text() != kNone || !in.string().empty()) {
        throw InvalidArgumentException("Encrypted OpenSSH private keys are not supported");
    }
    if (in.u32() != 1) throw InvalidArgumentException("Only one key per file is supported");
    const auto publicBlob = in.string();
    SshReader section(in.string());
    in.expectEnd();

    if (section.remaining() % kBlockSize != 0) {
        throw InvalidArgumentException("Invalid OpenSSH private key padding");
    }
    if (section.u32() != section.u32()) {
        throw InvalidArgumentException("OpenSSH private key check failed");
    }
    KeyPair keyPair = readPrivateKey(section);
    std::string comment = section.text();
    for (std::uint8_t expected = 1; !section.atEnd(); ++expected) {
        if (section.u8() != expected) {
            throw InvalidArgumentException("Invalid OpenSSH private key padding");
        }
    }
    const Bytes derived = publicKeyBlob(keyPair);
    if (!std::equal(derived.begin(), derived.end(), publicBlob.begin(), publicBlob.end())) {
        throw InvalidArgumentException("OpenSSH private key does not match its public key");
    }
    return {std::move(keyPair), std::move(comment)};
}

}  // namespace corvane::cli::openssh
