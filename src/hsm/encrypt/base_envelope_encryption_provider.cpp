/*
 * Seals each text under a data key of its own and packs the wrapped key, IV and sealed bytes into
 * one Base64 string, so decrypt needs nothing but that string and the subclass's key. encrypt
 * hands the data key to encryptKey, and decrypt gets it back through decryptKey using the lengths
 * stored in the header. No state is kept between calls.
 */
#include "hsm/encrypt/base_envelope_encryption_provider.hpp"

#include "util/aes_gcm.hpp"
#include "util/base64.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/utf8.hpp"

namespace pellisar::hsm::encrypt {
namespace {

using corvane::InvalidArgumentException;

constexpr std::size_t kIvLength = 12;
constexpr std::size_t kHeaderLength = 3;
constexpr std::size_t kMaxWrappedKeyLength = 0xFFFF;

// Wipes a data key on every way out of a scope.
struct WipeOnExit {
    // Holds a reference, so declare the guard after its vector: locals are destroyed in reverse
    // order, and the bytes must still exist when they are wiped.
    std::vector<std::uint8_t>& bytes;
    ~WipeOnExit() { corvane::crypto::wipe(bytes); }
};

}  // namespace

int BaseEnvelopeEncryptionProvider::getKeyLengthBytes() const { return 256 / 8; }

std::string BaseEnvelopeEncryptionProvider::encrypt(std::string_view text) const {
    const Bytes plaintext(text.begin(), text.end());
    Bytes data_key = corvane::crypto::random_bytes(static_cast<std::size_t>(getKeyLengthBytes()));
    WipeOnExit wipe_key{data_key};
    const Bytes iv = corvane::crypto::random_bytes(kIvLength);
    const Bytes sealed = corvane::crypto::aes_gcm_encrypt(data_key, iv, plaintext);
    const Bytes wrapped = encryptKey(data_key);
    // The header has two bytes for this length; a larger value would lose its high bits and
    // decrypt would split the envelope in the wrong places.
    if (wrapped.size() > kMaxWrappedKeyLength) {
        throw InvalidArgumentException("Wrapped key too large.");
    }

    Bytes envelope;
    envelope.reserve(kHeaderLength + wrapped.size() + iv.size() + sealed.size());
    // A 256-byte wrapped key gives header bytes 1, 0, 12.
    envelope.push_back(static_cast<std::uint8_t>(wrapped.size() >> 8));
    envelope.push_back(static_cast<std::uint8_t>(wrapped.size() & 0xFF));
    envelope.push_back(static_cast<std::uint8_t>(iv.size()));
    envelope.insert(envelope.end(), wrapped.begin(), wrapped.end());
    envelope.insert(envelope.end(), iv.begin(), iv.end());
    envelope.insert(envelope.end(), sealed.begin(), sealed.end());
    return corvane::base64::encode(envelope);
}

std::string BaseEnvelopeEncryptionProvider::decrypt(std::string_view envelope) const {
    const Bytes bytes = corvane::base64::decode(envelope);
    // Guards the three header reads below and keeps the later subtraction of kHeaderLength from
    // wrapping around.
    if (bytes.size() < kHeaderLength) throw InvalidArgumentException("Invalid envelope payload.");
    const std::size_t wrapped_length = static_cast<std::size_t>(bytes[0]) << 8 | bytes[1];
    const std::size_t iv_length = bytes[2];
    if (wrapped_length == 0 || iv_length == 0) {
        throw InvalidArgumentException("Invalid envelope lengths.");
    }
    // At least one byte must follow the IV.
    if (wrapped_length + iv_length + 1 > bytes.size() - kHeaderLength) {
        throw InvalidArgumentException("Incomplete envelope payload.");
    }

    // With header 1, 0, 12 the wrapped key starts at offset 3, the IV at 259 and the sealed bytes
    // at 271.
    const auto wrapped_begin = bytes.begin() + static_cast<std::ptrdiff_t>(kHeaderLength);
    const auto iv_begin = wrapped_begin + static_cast<std::ptrdiff_t>(wrapped_length);
    const auto sealed_begin = iv_begin + static_cast<std::ptrdiff_t>(iv_length);
    const Bytes wrapped(wrapped_begin, iv_begin);
    const Bytes iv(iv_begin, sealed_begin);
    const Bytes sealed(sealed_begin, bytes.end());

    Bytes data_key = decryptKey(wrapped);
    WipeOnExit wipe_key{data_key};
    Bytes plaintext = corvane::crypto::aes_gcm_decrypt(data_key, iv, sealed);
    std::string text = corvane::utf8::decode_replacing(plaintext);
    corvane::crypto::wipe(plaintext);
    return text;
}

}  // namespace pellisar::hsm::encrypt
