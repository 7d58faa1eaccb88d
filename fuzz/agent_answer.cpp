// The agent client reading answers from a hostile agent: the input is everything the agent
// sends back. Each add-identity request succeeds exactly when its framed answer is the success
// code; anything else (hanging up, an oversized frame, another code) is an
// InputOutputException, and the framing never drifts from one request to the next.
#include <algorithm>
#include <memory>
#include <span>
#include <string>

#include "cli/key_pair_generator.hpp"
#include "cli/openssh/key_encoding.hpp"
#include "cli/openssh/ssh_agent_client.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace corvane::cli::openssh;
using corvane::InputOutputException;

constexpr std::uint32_t kMaxMessage = 256 * 1024;

// Hands out the agent's bytes in order; running out is the agent hanging up.
class ScriptedAgent final : public AgentTransport {
  public:
    explicit ScriptedAgent(std::span<const std::uint8_t> answers) : answers_(answers) {}

    void write(std::span<const std::uint8_t>) override {}
    void read(std::span<std::uint8_t> out) override {
        if (out.size() > answers_.size()) {
            answers_ = {};
            throw InputOutputException("The SSH agent closed the connection");
        }
        std::copy_n(answers_.begin(), out.size(), out.begin());
        answers_ = answers_.subspan(out.size());
    }

  private:
    std::span<const std::uint8_t> answers_;
};

struct Identity {
    corvane::cli::KeyPair keyPair;
    OpenSshCertificate certificate;
};

// A certificate for a fresh key; the agent client checks only that it names the key.
Identity makeIdentity() {
    corvane::cli::KeyPair pair = corvane::cli::generateKeyPair("ED25519", std::nullopt);
    const Bytes nonce(32, 7);
    SshWriter principals;
    principals.string("alice");
    SshWriter blob;
    blob.string("ssh-ed25519-cert-v01@openssh.com").string(nonce);
    blob.string(pair.ed25519().publicKey).u64(1).u32(OpenSshCertificate::kUserCertificate);
    blob.string("key-id").string(principals.bytes()).u64(0).u64(~0ULL);
    blob.string("").string("").string("").string(publicKeyBlob(pair)).string("signature");
    OpenSshCertificate certificate = parseCertificate(blob.bytes());
    return {std::move(pair), std::move(certificate)};
}

// What the client must make of the next answer: true for success, false for a refusal; the
// consumed length is set to the bytes a well-behaved client reads.
bool expectedOutcome(std::span<const std::uint8_t> rest, std::size_t& consumed) {
    consumed = rest.size();
    if (rest.size() < 4) return false;
    const std::uint32_t length = static_cast<std::uint32_t>(rest[0]) << 24 |
                                 static_cast<std::uint32_t>(rest[1]) << 16 |
                                 static_cast<std::uint32_t>(rest[2]) << 8 | rest[3];
    if (length > kMaxMessage || rest.size() - 4 < length) return false;
    consumed = 4 + length;
    return length > 0 && rest[4] == kAgentSuccess;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::fuzz;
    static const Identity identity = makeIdentity();

    const std::span<const std::uint8_t> answers(data, size);
    SshAgentClient client(std::make_unique<ScriptedAgent>(answers));
    const auto constraints = KeyConstraints::withLifetime(300);
    std::size_t offset = 0;
    // Stops at the first refusal: after a failed exchange the connection is given up.
    for (;;) {
        std::size_t consumed = 0;
        const bool success = expectedOutcome(answers.subspan(offset), consumed);
        const bool added = survives<InputOutputException>(
            [&] { client.addKey(identity.keyPair, identity.certificate, "fuzz", constraints); });
        check(added == success,
              added ? "a refusal was taken as success" : "a success answer was taken as refusal");
        if (!added) break;
        offset += consumed;
    }
    return 0;
}
