/*
 * Checks that stored "v1:<iv>:<ciphertext>" values can still be decrypted, and in which order and
 * with which exception bad ones fail. The payloads come from a Python script rather than from the
 * class under test, so a mistake in the key derivation or layout cannot cancel itself out.
 * decrypt() checks the format and the Base64 first, then asks the supplier for the secret, derives
 * a key from secret and context, and authenticates. The counting supplier makes that order
 * visible.
 */
#include "lib/aes_gcm_device_store_encryption.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/failure_message.hpp"
#include "support/process.hpp"
#include "util/errors.hpp"

namespace corvane::lib {
namespace {

using Bytes = AesGcmDeviceStoreEncryption::Bytes;
using corvane::testing::failure_message;

constexpr const char* kSecret = "plumtree-plumtree";
constexpr const char* kServer = "https://corvane.example.com";

// secret() is const, so the counter has to be mutable. Tests keep their own shared_ptr to read it
// after handing the supplier to a reader.
class CountingSupplier final : public AesGcmDeviceStoreEncryption::SecretSupplier {
  public:
    explicit CountingSupplier(std::string secret) : secret_(std::move(secret)) {}
    Bytes secret() const override {
        ++calls;
        return Bytes(secret_.begin(), secret_.end());
    }
    mutable std::atomic<int> calls{0};

  private:
    std::string secret_;
};

AesGcmDeviceStoreEncryption reader(std::shared_ptr<CountingSupplier> supplier) {
    return AesGcmDeviceStoreEncryption(std::move(supplier));
}

// A "v1" value made by an independent implementation.
std::string v1_payload(const std::string& context, const std::string& text, int iv_length = 12) {
    testing::ProcessOptions options;
    options.env["V1_SECRET"] = kSecret;
    // The text goes over stdin, so an empty string and non-ASCII bytes reach the script unchanged.
    // Its output is used untrimmed and must be the payload alone.
    options.stdin_data = text;
    const auto made =
        testing::run({CORVANE_PYTHON, std::string(CORVANE_TESTS_DIR) + "/hsm/interop.py",
                      "v1-encrypt", context, std::to_string(iv_length)},
                     options);
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return made.out;
}

TEST(LegacyReader, DecryptsValuesMadeForTheSameContext) {
    const auto supplier = std::make_shared<CountingSupplier>(kSecret);
    const auto r = reader(supplier);
    const std::string jwk = "{\"kty\":\"EC\",\"x\":\"\xC3\xA9\"}";
    EXPECT_EQ(r.decrypt(kServer, v1_payload(kServer, jwk)), jwk);
    EXPECT_EQ(r.decrypt(kServer, v1_payload(kServer, "")), "");
    // The IV is taken at whatever length it was stored with.
    EXPECT_EQ(r.decrypt(kServer, v1_payload(kServer, "t", 16)), "t");
    EXPECT_EQ(r.decrypt(kServer, v1_payload(kServer, "t", 200)), "t");
    // Padding is optional in both Base64 parts (a 16-byte IV and 17 bytes sealed both pad).
    std::string unpadded = v1_payload(kServer, "x", 16);
    // 16 bytes end in "==" and 17 in "=" once encoded, so both parts lose characters here.
    std::erase(unpadded, '=');
    EXPECT_EQ(r.decrypt(kServer, unpadded), "x");
    // Five decryptions, five requests: the secret is fetched for each value and not kept.
    EXPECT_EQ(supplier->calls, 5);
}

// The context is matched byte for byte, with no URL normalisation: a trailing slash or a capital
// in the host already gives another key.
TEST(LegacyReader, OtherContextsFailTheAuthentication) {
    const auto r = reader(std::make_shared<CountingSupplier>(kSecret));
    const std::string payload = v1_payload(kServer, "token");
    for (const char* other : {"https://other.example.com", "https://corvane.example.com/",
                              "https://CORVANE.example.com", ""}) {
        EXPECT_NE(failure_message<GeneralException>([&] {
                      r.decrypt(other, payload);
                  }).find("authentication failed"),
                  std::string::npos)
            << other;
    }
    const auto other_secret = reader(std::make_shared<CountingSupplier>("another secret"));
    EXPECT_THROW(other_secret.decrypt(kServer, payload), GeneralException);
}

TEST(LegacyReader, BadFormatsFailBeforeTheSecretIsAsked) {
    const auto supplier = std::make_shared<CountingSupplier>(kSecret);
    const auto r = reader(supplier);
    // The prefix is case-sensitive, leading space is not trimmed, and two separators are required,
    // so "v1:AAAA" fails on format alone.
    for (const char* payload :
         {"V1:AAAA:AAAA", "v2:AAAA:AAAA", "v1:AAAA", "v1", "", "AAAA", " v1:AAAA:AAAA"}) {
        EXPECT_EQ(failure_message<IllegalStateException>([&] { r.decrypt(kServer, payload); }),
                  "Unsupported encrypted payload format")
            << payload;
    }
    // A further ":" stays in the ciphertext part, which then is not Base64.
    const std::string good = v1_payload(kServer, "token");
    EXPECT_THROW(r.decrypt(kServer, good + ":extra"), InvalidArgumentException);
    EXPECT_THROW(r.decrypt(kServer, "v1:AA*A:AAAA"), InvalidArgumentException);
    // Making `good` does not count, since the script takes the secret from its environment and not
    // from this supplier.
    EXPECT_EQ(supplier->calls, 0);
}

TEST(LegacyReader, CipherRejectsAnEmptyIvOrDamagedData) {
    const auto r = reader(std::make_shared<CountingSupplier>(kSecret));
    const std::string good = v1_payload(kServer, "token");
    // The search starts at 3, past the colon of "v1:", and so finds the one between IV and
    // ciphertext.
    const std::size_t second = good.find(':', 3);
    EXPECT_THROW(r.decrypt(kServer, "v1:" + good.substr(second)), GeneralException);  // no IV
    EXPECT_THROW(r.decrypt(kServer, "v1:AAAAAAAAAAAAAAAA:"), GeneralException);       // no tag
    std::string damaged = good;
    // Swaps one Base64 character for another valid one, so the value still decodes and only the
    // authentication can reject it.
    damaged[second + 2] = damaged[second + 2] == 'A' ? 'B' : 'A';
    EXPECT_THROW(r.decrypt(kServer, damaged), GeneralException);
}

TEST(LegacyReader, EmptyKeyMaterialIsRefused) {
    // The payload itself is good, made with the real secret, so the failure can only come from the
    // empty key material.
    const auto r = reader(std::make_shared<CountingSupplier>(""));
    EXPECT_EQ(failure_message<IllegalStateException>(
                  [&] { r.decrypt(kServer, v1_payload(kServer, "token")); }),
              "Encryption secret supplier returned no key material");
    EXPECT_EQ(failure_message<IllegalStateException>([&] { r.buildKey(kServer); }),
              "Encryption secret supplier returned no key material");
    EXPECT_THROW(AesGcmDeviceStoreEncryption(nullptr), NullArgumentException);
}

TEST(LegacyReader, KeyIsBoundToSecretAndContext) {
    const auto r = reader(std::make_shared<CountingSupplier>(kSecret));
    const Bytes key = r.buildKey(kServer);
    EXPECT_EQ(key.size(), 32u);
    // The derivation must give the same key every time; a random ingredient would make saved
    // values unreadable.
    EXPECT_EQ(r.buildKey(kServer), key);
    EXPECT_NE(r.buildKey("https://other.example.com"), key);
    EXPECT_NE(reader(std::make_shared<CountingSupplier>("plumtree")).buildKey(kServer), key);
}

}  // namespace
}  // namespace corvane::lib
