#pragma once
// The SSH wire encoding (RFC 4251 section 5): the building blocks of key blobs, key files,
// certificates and agent messages.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli::openssh {

using Bytes = std::vector<std::uint8_t>;

// Appends wire values to a buffer. The buffer is wiped when the writer goes away, since private
// key material passes through it.
class SshWriter {
  public:
    SshWriter() = default;
    ~SshWriter();
    SshWriter(SshWriter&&) noexcept = default;
    SshWriter& operator=(SshWriter&&) noexcept = default;
    SshWriter(const SshWriter&) = delete;
    SshWriter& operator=(const SshWriter&) = delete;

    SshWriter& u8(std::uint8_t value);
    SshWriter& u32(std::uint32_t value);
    SshWriter& u64(std::uint64_t value);
    // A length-prefixed byte string.
    SshWriter& string(std::span<const std::uint8_t> value);
    SshWriter& string(std::string_view value);
    // A non-negative integer given as unsigned big-endian bytes; leading zeros are dropped and a
    // zero byte is put in front when the top bit is set.
    SshWriter& mpint(std::span<const std::uint8_t> magnitude);
    // Bytes as they are, without a length.
    SshWriter& raw(std::span<const std::uint8_t> value);

    const Bytes& bytes() const { return buffer_; }
    std::size_t size() const { return buffer_.size(); }
    // Hands the buffer over; the writer is empty afterwards.
    Bytes take();

  private:
    Bytes buffer_;
};

// Reads wire values from bytes it does not own. Running past the end or a malformed value is an
// InvalidArgumentException.
class SshReader {
  public:
    explicit SshReader(std::span<const std::uint8_t> data) : data_(data) {}

    std::uint8_t u8();
    std::uint32_t u32();
    std::uint64_t u64();
    std::span<const std::uint8_t> string();
    std::string text();  // a string taken as text, e.g. a key type name
    // A non-negative mpint as unsigned big-endian bytes without leading zeros.
    Bytes mpint();
    std::span<const std::uint8_t> raw(std::size_t count);

    std::size_t remaining() const { return data_.size() - offset_; }
    bool atEnd() const { return remaining() == 0; }
    // Fails unless everything has been read.
    void expectEnd() const;

  private:
    std::span<const std::uint8_t> data_;
    std::size_t offset_ = 0;
};

inline std::span<const std::uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace corvane::cli::openssh
