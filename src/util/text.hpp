#pragma once
#include <string>
#include <string_view>

namespace corvane::text {

// Removes every leading and trailing character at or below U+0020.
std::string_view trim(std::string_view s) noexcept;
// Empty, or only characters at or below U+0020.
bool is_blank(std::string_view s) noexcept;
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);

// The longest start of `s` of at most `max_bytes` bytes that splits no UTF-8 character.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) noexcept;

// `s` for a failure message: whole when it has at most `max_bytes` bytes, otherwise its start,
// cut at a character boundary, then "… (<size> bytes in all)". A message never carries the
// whole of a long text that someone else chose.
std::string excerpt(std::string_view s, std::size_t max_bytes);

}  // namespace corvane::text
