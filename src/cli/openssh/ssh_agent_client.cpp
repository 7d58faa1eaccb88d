#include "cli/openssh/ssh_agent_client.hpp"

#include <limits>

#include "cli/openssh/key_encoding.hpp"
#include "util/errors.hpp"

namespace corvane::cli::openssh {
namespace {

// OpenSSH's own limit on a message's length.
constexpr std::uint32_t kMaxMessage = 256 * 1024;

}  // namespace

KeyConstraints KeyConstraints::withLifetime(std::int64_t seconds) {
    if (seconds < 0 || seconds > std::numeric_limits<std::uint32_t>::max()) {
        throw InvalidArgumentException(
            "Key lifetime out of range for the SSH agent: " + std::to_string(seconds) + " seconds");
    }
    return KeyConstraints{static_cast<std::uint32_t>(seconds)};
}

void writeAddIdentity(SshWriter& out, const KeyPair& keyPair, const OpenSshCertificate& certificate,
                      const std::string& comment, const KeyConstraints& constraints) {
    // The agent takes the public half from the certificate, so a certificate for another key
    // would leave it holding a pair that cannot sign for that certificate.
    if (certificate.publicKeyBlob != publicKeyBlob(keyPair)) {
        throw InvalidArgumentException("The certificate is not for this key");
    }
    out.u8(kAgentAddIdConstrained).string(certificate.typeName).string(certificate.blob);
    if (keyPair.algorithm() == KeyPair::Algorithm::Ed25519) {
        writeEd25519Private(out, keyPair.ed25519());
    } else {
        const auto rsa = keyPair.rsa();
        out.mpint(rsa.d).mpint(rsa.iqmp).mpint(rsa.p).mpint(rsa.q);
    }
    out.string(comment);
    if (constraints.lifetimeSeconds) {
        out.u8(kAgentConstrainLifetime).u32(*constraints.lifetimeSeconds);
    }
}

SshAgentClient::SshAgentClient(std::unique_ptr<AgentTransport> transport)
    : transport_(std::move(transport)) {}

SshAgentClient SshAgentClient::connectOpenSSHAgent(const std::string& location) {
    return SshAgentClient(connectAgentTransport(location));
}

void SshAgentClient::addKey(const KeyPair& keyPair, const OpenSshCertificate& certificate,
                            const std::string& comment, const KeyConstraints& constraints) {
    SshWriter body;
    writeAddIdentity(body, keyPair, certificate, comment, constraints);
    const Bytes answer = exchange(body.bytes());
    if (answer.empty() || answer[0] != kAgentSuccess) {
        throw InputOutputException("The key could not be added");
    }
}

Bytes SshAgentClient::exchange(const Bytes& message) {
    if (!transport_) throw IllegalStateException("The SSH agent connection is closed");
    if (message.size() > kMaxMessage) throw InvalidArgumentException("SSH agent message too long");
    SshWriter framed;
    framed.u32(static_cast<std::uint32_t>(message.size())).raw(message);
    transport_->write(framed.bytes());

    std::uint8_t header[4];
    transport_->read(header);
    SshReader lengthReader(header);
    const std::uint32_t length = lengthReader.u32();
    if (length > kMaxMessage) throw InputOutputException("The key could not be added");
    Bytes answer(length);
    transport_->read(answer);
    return answer;
}

void SshAgentClient::close() { transport_.reset(); }

}  // namespace corvane::cli::openssh
