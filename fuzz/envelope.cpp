// The envelope reader on any text, with the data key unwrapped as it stands (so that every key
// length reaches the cipher) and with the real RSA keystore. Either way: a failure of the
// project's own kinds or text; and a value sealed here opens to the same text.
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "hsm/encrypt/software_encryption_provider.hpp"
#include "util/utf8.hpp"

namespace {

using pellisar::hsm::encrypt::BaseEnvelopeEncryptionProvider;
using pellisar::hsm::encrypt::SoftwareEncryptionProvider;

// The wrapped key is the data key itself.
class UnwrappedKeys final : public BaseEnvelopeEncryptionProvider {
  public:
    Bytes encryptKey(const Bytes& dataKey) const override { return dataKey; }
    Bytes decryptKey(const Bytes& wrappedKey) const override { return wrappedKey; }
};

std::unique_ptr<SoftwareEncryptionProvider> makeKeystoreProvider() {
    auto provider = std::make_unique<SoftwareEncryptionProvider>(
        SoftwareEncryptionProvider::Builder()
            .setKeystoreDir(corvane::fuzz::scratchFolder().string())
            .setKeystoreSubdir("")
            .setKeystoreFileName("envelope.p12")
            .setKeyAlias("fuzz")
            .setKeystorePassword("fuzz-secret")
            .build());
    provider->init();
    return provider;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::fuzz;
    static const UnwrappedKeys unwrapped;
    static const std::unique_ptr<SoftwareEncryptionProvider> keystore = makeKeystoreProvider();

    const std::string_view text = asText(data, size);
    for (const BaseEnvelopeEncryptionProvider* provider :
         {static_cast<const BaseEnvelopeEncryptionProvider*>(&unwrapped),
          static_cast<const BaseEnvelopeEncryptionProvider*>(keystore.get())}) {
        std::string opened;
        if (survives<corvane::Exception>([&] { opened = provider->decrypt(text); })) {
            check(corvane::utf8::decode_replacing(opened) == opened, "opened text is not UTF-8");
        }
    }

    std::string opened;
    mustSucceed([&] { opened = unwrapped.decrypt(unwrapped.encrypt(text)); },
                "a value sealed here does not open");
    check(opened == corvane::utf8::decode_replacing(text), "a sealed value opens to other text");
    return 0;
}
