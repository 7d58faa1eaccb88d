// The "v1" reader on any context and payload: a failure of the project's own kinds or text;
// and a payload made here for a context opens under that context only.
#include <fuzzer/FuzzedDataProvider.h>

#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "lib/aes_gcm_device_store_encryption.hpp"
#include "util/aes_gcm.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace {

using corvane::lib::AesGcmDeviceStoreEncryption;

class FixedSecret final : public AesGcmDeviceStoreEncryption::SecretSupplier {
  public:
    AesGcmDeviceStoreEncryption::Bytes secret() const override {
        const std::string_view s = "plumtree-plumtree";
        return {s.begin(), s.end()};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::fuzz;
    namespace base64 = corvane::base64;
    static const AesGcmDeviceStoreEncryption reader(std::make_shared<FixedSecret>());

    FuzzedDataProvider input(data, size);
    const std::string context = input.ConsumeRandomLengthString(64);
    const std::string payload = input.ConsumeRemainingBytesAsString();

    std::string opened;
    if (survives<corvane::Exception>([&] { opened = reader.decrypt(context, payload); })) {
        check(corvane::utf8::decode_replacing(opened) == opened, "opened text is not UTF-8");
    }

    // The payload's bytes as the secret value, behind an IV cut from its front.
    const std::size_t ivLength = payload.empty() ? 1 : 1 + static_cast<unsigned char>(payload[0]);
    const corvane::crypto::Bytes iv(ivLength, 0x5A);
    const corvane::crypto::Bytes plain(payload.begin(), payload.end());
    const std::string made =
        "v1:" + base64::encode(iv) + ":" +
        base64::encode(corvane::crypto::aes_gcm_encrypt(reader.buildKey(context), iv, plain));
    mustSucceed([&] { opened = reader.decrypt(context, made); },
                "a payload made for its context does not open");
    check(opened == corvane::utf8::decode_replacing(plain), "a payload opens to other text");
    check(!survives<corvane::GeneralException>([&] { reader.decrypt(context + "/other", made); }),
          "a payload opens under another context");
    return 0;
}
