// DpopSigner::fromPrivateKeyJwk on any text: InvalidArgumentException for a key without its
// private part, IllegalStateException for anything else wrong; a key it takes writes out to
// text that reads back as the same key, and a P-256 key makes proofs.
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "lib/dpop_signer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::fuzz;
    using corvane::IllegalStateException;
    using corvane::InvalidArgumentException;
    using corvane::lib::DpopSigner;

    const std::string text(asText(data, size));
    std::optional<DpopSigner> signer;
    if (!survives<IllegalStateException, InvalidArgumentException>(
            [&] { signer = DpopSigner::fromPrivateKeyJwk(text); })) {
        return 0;
    }

    const std::string written = signer->toPrivateKeyJwkJson();
    std::optional<DpopSigner> again;
    mustSucceed([&] { again = DpopSigner::fromPrivateKeyJwk(written); },
                "a key written out is refused");
    check(again->toPrivateKeyJwkJson() == written, "a key written out reads differently");
    check(again->getKeyId() == signer->getKeyId(), "the key id changed");

    const bool p256 = written.find(R"("crv":"P-256")") != std::string::npos;
    const bool proved =
        survives<corvane::Exception>([&] { signer->createProof("POST", "https://h/token", "t"); });
    check(proved == p256, p256 ? "a P-256 key makes no proof" : "a proof with a non-P-256 key");
    return 0;
}
