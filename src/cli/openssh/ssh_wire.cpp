#include "cli/openssh/ssh_wire.hpp"

#include <limits>

#include "util/crypto.hpp"
#include "util/errors.hpp"

namespace corvane::cli::openssh {
namespace {

std::span<const std::uint8_t> withoutLeadingZeros(std::span<const std::uint8_t> magnitude) {
    std::size_t skip = 0;
    while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
    return magnitude.subspan(skip);
}

}  // namespace

SshWriter::~SshWriter() { crypto::wipe(buffer_); }

SshWriter& SshWriter::u8(std::uint8_t value) {
    buffer_.push_back(value);
    return *this;
}

SshWriter& SshWriter::u32(std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        buffer_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    return *this;
}

SshWriter& SshWriter::u64(std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        buffer_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    return *this;
}

SshWriter& SshWriter::string(std::span<const std::uint8_t> value) {
    if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw InvalidArgumentException("SSH string too long");
    }
    u32(static_cast<std::uint32_t>(value.size()));
    return raw(value);
}

SshWriter& SshWriter::string(std::string_view value) { return string(asBytes(value)); }

SshWriter& SshWriter::mpint(std::span<const std::uint8_t> magnitude) {
    const auto digits = withoutLeadingZeros(magnitude);
    const bool pad = !digits.empty() && (digits[0] & 0x80) != 0;
    u32(static_cast<std::uint32_t>(digits.size() + (pad ? 1 : 0)));
    if (pad) buffer_.push_back(0);
    return raw(digits);
}

SshWriter& SshWriter::raw(std::span<const std::uint8_t> value) {
    buffer_.insert(buffer_.end(), value.begin(), value.end());
    return *this;
}

Bytes SshWriter::take() {
    Bytes out;
    out.swap(buffer_);
    return out;
}

std::span<const std::uint8_t> SshReader::raw(std::size_t count) {
    if (count > remaining()) throw InvalidArgumentException("Truncated SSH data");
    auto out = data_.subspan(offset_, count);
    offset_ += count;
    return out;
}

std::uint8_t SshReader::u8() { return raw(1)[0]; }

std::uint32_t SshReader::u32() {
    std::uint32_t value = 0;
    for (std::uint8_t b : raw(4)) value = value << 8 | b;
    return value;
}

std::uint64_t SshReader::u64() {
    std::uint64_t value = 0;
    for (std::uint8_t b : raw(8)) value = value << 8 | b;
    return value;
}

std::span<const std::uint8_t> SshReader::string() { return raw(u32()); }

std::string SshReader::text() {
    auto s = string();
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

Bytes SshReader::mpint() {
    auto value = string();
    if (!value.empty() && (value[0] & 0x80) != 0) {
        throw InvalidArgumentException("Negative SSH mpint");
    }
    auto digits = withoutLeadingZeros(value);
    return {digits.begin(), digits.end()};
}

void SshReader::expectEnd() const {
    if (!atEnd()) throw InvalidArgumentException("Unexpected data after SSH structure");
}

}  // namespace corvane::cli::openssh
