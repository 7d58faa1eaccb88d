/*
 * Checks the envelope format from both ends: text goes through a provider's encrypt, the Base64
 * result is decoded, and its bytes are measured, cut or altered before going back to decrypt. The
 * layout is a two-byte big-endian wrapped-key length, a one-byte IV length, the wrapped key, the
 * IV, then the ciphertext with its tag. The Envelope tests share one initialised RSA provider and
 * reach it through a const reference. The EnvelopeLimits tests swap the RSA wrap for plain
 * padding, to reach lengths that a 2048-bit key does not produce.
 */
#include <gtest/gtest.h>

#include <memory>

#include "hsm/encrypt/base_envelope_encryption_provider.hpp"
#include "hsm_test_support.hpp"
#include "support/temp_dir.hpp"
#include "util/aes_gcm.hpp"
#include "util/base64.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"

namespace pellisar::hsm {
namespace {

using corvane::GeneralException;
using corvane::IllegalStateException;
using corvane::InvalidArgumentException;
using corvane::base64::Bytes;
using encrypt::BaseEnvelopeEncryptionProvider;
using encrypt::SoftwareEncryptionProvider;
using testing::failure_message;

constexpr const char* kAuthFailure = "AES-GCM authentication failed";
constexpr const char* kUnwrapFailure = "RSA-OAEP decryption failed";
// RSA output is as long as the modulus: 2048 bits / 8 = 256 bytes. Another key size in the shared
// builder would shift the offsets computed from this.
constexpr std::size_t kWrapped = 256;
constexpr std::size_t kIv = 12;
constexpr std::size_t kTag = 16;

// One RSA keystore for the whole suite: key generation is the slow part.
class Envelope : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<corvane::testing::TempDir>();
        provider_ =
            std::make_unique<SoftwareEncryptionProvider>(testing::ready_provider(dir_->path()));
    }
    static void TearDownTestSuite() {
        provider_.reset();
        dir_.reset();
    }
    static const SoftwareEncryptionProvider& provider() { return *provider_; }

    static std::string decrypt_bytes(const Bytes& envelope) {
        return provider().decrypt(corvane::base64::encode(envelope));
    }

  private:
    static inline std::unique_ptr<corvane::testing::TempDir> dir_;
    static inline std::unique_ptr<SoftwareEncryptionProvider> provider_;
};

TEST_F(Envelope, RoundTripsWithTheDocumentedLayout) {
    const std::string texts[] = {"", "a", "eyJhbGciOiJFUzI1NiJ9.payload.sig",
                                 "\xC3\xBC\xE2\x82\xAC\xF0\x9D\x84\x9E", std::string(2000, 'x')};
    for (const auto& text : texts) {
        const std::string envelope = provider().encrypt(text);
        const Bytes bytes = corvane::base64::decode(envelope);
        // text.size() counts bytes, not characters: the fourth text has three characters in 2 + 3
        // + 4 = 9 bytes, so its envelope is 3 + 256 + 12 + 9 + 16 = 296 bytes.
        ASSERT_EQ(bytes.size(), 3 + kWrapped + kIv + text.size() + kTag) << text;
        EXPECT_EQ(bytes[0], 0x01);
        EXPECT_EQ(bytes[1], 0x00);
        EXPECT_EQ(bytes[2], 0x0C);
        EXPECT_EQ(envelope.find_first_of("\r\n-_:"), std::string::npos);
        EXPECT_EQ(provider().decrypt(envelope), text);
    }
}

TEST_F(Envelope, SameTextTwiceGivesDifferentEnvelopes) {
    const std::string a = provider().encrypt("token");
    const std::string b = provider().encrypt("token");
    EXPECT_NE(a, b);
    const Bytes da = corvane::base64::decode(a), db = corvane::base64::decode(b);
    // Fresh data key (so a fresh wrapped key) and fresh IV.
    EXPECT_FALSE(std::equal(da.begin() + 3, da.begin() + 3 + kWrapped, db.begin() + 3));
    EXPECT_FALSE(std::equal(da.begin() + 3 + kWrapped, da.begin() + 3 + kWrapped + kIv,
                            db.begin() + 3 + kWrapped));
    EXPECT_EQ(provider().decrypt(a), "token");
    EXPECT_EQ(provider().decrypt(b), "token");
}

TEST_F(Envelope, PaddingMayBeLeftOff) {
    // 287 bytes of envelope for the empty text: the Base64 text ends in one "=".
    const std::string envelope = provider().encrypt("");
    ASSERT_EQ(envelope.back(), '=');
    EXPECT_EQ(provider().decrypt(envelope.substr(0, envelope.size() - 1)), "");
}

TEST_F(Envelope, MalformedEnvelopesFailWithTheirMessages) {
    Bytes header_only = {0x01, 0x00, 0x0C};
    // Both zero-length cases are filled up to 400 bytes, so a lack of data cannot be the reason
    // they are refused.
    Bytes no_key = {0x00, 0x00, 0x0C};
    no_key.resize(400, 0x41);
    Bytes no_iv = {0x01, 0x00, 0x00};
    no_iv.resize(400, 0x41);
    const struct {
        const char* name;
        Bytes bytes;
        const char* message;
    } cases[] = {
        {"empty", {}, "Invalid envelope payload."},
        {"two bytes", {0x01, 0x00}, "Invalid envelope payload."},
        {"N is zero", no_key, "Invalid envelope lengths."},
        {"M is zero", no_iv, "Invalid envelope lengths."},
        {"header only", header_only, "Incomplete envelope payload."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_message<InvalidArgumentException>([&] { decrypt_bytes(c.bytes); }),
                  c.message)
            << c.name;
    }
}

TEST_F(Envelope, TextThatIsNotBase64FailsInTheDecoder) {
    const std::string good = provider().encrypt("x");
    for (const std::string& bad :
         {good + "\n", " " + good, good.substr(0, 40) + "*" + good.substr(41)}) {
        const std::string message =
            failure_message<InvalidArgumentException>([&] { provider().decrypt(bad); });
        // The envelope checks name the envelope in their messages, so the absence of that word
        // shows that the text failed before its bytes were parsed.
        EXPECT_EQ(message.find("envelope"), std::string::npos) << message;
    }
}

TEST_F(Envelope, CutShortAnywhere) {
    const Bytes full = corvane::base64::decode(provider().encrypt("some token"));
    // Starts at 3 because shorter input has its own message, and because length - 3 is unsigned
    // and would wrap around below that.
    for (std::size_t length = 3; length < full.size(); ++length) {
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
        // After the header, 256 + 12 bytes and at least one more are required, 269 in all. Lengths
        // 3 to 271 are therefore incomplete, while 272 to 296 of the 297 bytes pass the length
        // check and fail in AES-GCM, even where fewer than 16 bytes are left for the tag.
        if (length - 3 < kWrapped + kIv + 1) {
            EXPECT_EQ(failure_message<InvalidArgumentException>([&] { decrypt_bytes(cut); }),
                      "Incomplete envelope payload.")
                << length;
        } else {
            EXPECT_NE(
                failure_message<GeneralException>([&] { decrypt_bytes(cut); }).find(kAuthFailure),
                std::string::npos)
                << length;
        }
    }
}

TEST_F(Envelope, ChangedBytesFailWhereTheyBelong) {
    const std::string text = "refresh-token-value";
    const Bytes full = corvane::base64::decode(provider().encrypt(text));
    // For this 19-byte text the IV starts at 259, the ciphertext at 271 and the tag at 290, and
    // the envelope ends at 306. The neighbouring offsets iv - 1 and iv expect different failures,
    // which pins the border between the RSA step and the AES step.
    const std::size_t iv = 3 + kWrapped, body = iv + kIv, tag = body + text.size();
    const struct {
        const char* region;
        std::size_t offset;
        const char* failure;
    } cases[] = {
        {"wrapped key, first byte", 3, kUnwrapFailure},
        {"wrapped key, last byte", iv - 1, kUnwrapFailure},
        {"IV, first byte", iv, kAuthFailure},
        {"IV, last byte", body - 1, kAuthFailure},
        {"ciphertext", body + 3, kAuthFailure},
        {"tag, first byte", tag, kAuthFailure},
        {"tag, last byte", full.size() - 1, kAuthFailure},
    };
    for (const auto& c : cases) {
        Bytes changed = full;
        changed[c.offset] ^= 0x01;
        EXPECT_NE(
            failure_message<GeneralException>([&] { decrypt_bytes(changed); }).find(c.failure),
            std::string::npos)
            << c.region;
    }
}

TEST_F(Envelope, AnotherKeyPairCannotUnwrap) {
    corvane::testing::TempDir other_dir;
    const auto other = testing::ready_provider(other_dir.path());
    const std::string envelope = provider().encrypt("secret");
    EXPECT_NE(
        failure_message<GeneralException>([&] { other.decrypt(envelope); }).find(kUnwrapFailure),
        std::string::npos);
    EXPECT_EQ(other.decrypt(other.encrypt("secret")), "secret");
}

TEST_F(Envelope, KeyEncryptionBeforeInitIsRefused) {
    corvane::testing::TempDir dir;
    // build() alone creates no files and leaves the provider without a key: encrypt and decryptKey
    // both refuse until init has run.
    const auto fresh = testing::builder(dir.path()).build();
    EXPECT_THROW(fresh.encrypt("x"), IllegalStateException);
    EXPECT_THROW(fresh.decryptKey(Bytes(256, 1)), IllegalStateException);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Wraps by padding the data key to a chosen length, so the envelope's edges can be reached.
class PaddingWrapProvider final : public BaseEnvelopeEncryptionProvider {
  public:
    explicit PaddingWrapProvider(std::size_t wrapped_length) : wrapped_length_(wrapped_length) {}
    // The data key stays as it is in front of the padding, so decryptKey can take it back as the
    // first 32 bytes. This needs a wrapped length of at least 32: a smaller one would cut the key
    // and send decryptKey past the end of its input.
    Bytes encryptKey(const Bytes& key) const override {
        Bytes out = key;
        out.resize(wrapped_length_, 0xA5);
        return out;
    }
    Bytes decryptKey(const Bytes& wrapped) const override {
        return Bytes(wrapped.begin(), wrapped.begin() + 32);
    }

  private:
    std::size_t wrapped_length_;
};

TEST(EnvelopeLimits, WrappedKeyLengthMustFitSixteenBits) {
    // 65535 is the largest value two bytes hold, stored as 0xFF 0xFF. The low two bytes of 65536
    // are both zero, so encrypt has to refuse it instead of writing a length that cannot be read
    // back.
    const PaddingWrapProvider largest(65535);
    const Bytes bytes = corvane::base64::decode(largest.encrypt("x"));
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(largest.decrypt(corvane::base64::encode(bytes)), "x");

    const PaddingWrapProvider too_large(65536);
    EXPECT_EQ(failure_message<InvalidArgumentException>([&] { too_large.encrypt("x"); }),
              "Wrapped key too large.");
}

// Assembles an envelope by hand, since encrypt picks its own 12-byte IV. To match
// PaddingWrapProvider the key must be 32 bytes and wrapped_length no less; iv.size() must fit one
// byte, or the cast drops its high bits. The sealed bytes already end with the tag, so nothing
// follows them.
Bytes envelope_with_iv(const Bytes& key, std::size_t wrapped_length, const Bytes& iv,
                       const Bytes& plaintext) {
    Bytes wrapped = key;
    wrapped.resize(wrapped_length, 0xA5);
    Bytes out;
    out.reserve(3 + wrapped.size() + iv.size() + plaintext.size() + 16);
    out.push_back(static_cast<std::uint8_t>(wrapped_length >> 8));
    out.push_back(static_cast<std::uint8_t>(wrapped_length & 0xFF));
    out.push_back(static_cast<std::uint8_t>(iv.size()));
    out.insert(out.end(), wrapped.begin(), wrapped.end());
    out.insert(out.end(), iv.begin(), iv.end());
    const Bytes sealed = corvane::crypto::aes_gcm_encrypt(key, iv, plaintext);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

TEST(EnvelopeLimits, AnyIvLengthIsReadAndPlaintextIsDecodedLeniently) {
    const PaddingWrapProvider provider(40);
    const Bytes key = corvane::crypto::random_bytes(32);
    // 1 and 255 are the ends of the one-byte length field, as zero is refused.
    for (std::size_t iv_length : {1u, 12u, 16u, 255u}) {
        const Bytes env =
            envelope_with_iv(key, 40, corvane::crypto::random_bytes(iv_length), Bytes{'o', 'k'});
        EXPECT_EQ(provider.decrypt(corvane::base64::encode(env)), "ok") << iv_length;
    }
    // Malformed UTF-8 inside comes back with replacement characters rather than failing.
    const Bytes env =
        envelope_with_iv(key, 40, corvane::crypto::random_bytes(12), Bytes{'a', 0xFF, 'b', 0xC3});
    // 0xFF is not valid in UTF-8, and 0xC3 opens a two-byte sequence that the text ends before
    // completing; each becomes U+FFFD, bytes EF BF BD. The literal is split because in "\xBDb" the
    // b would be read as a further hex digit.
    EXPECT_EQ(provider.decrypt(corvane::base64::encode(env)),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pellisar::hsm
