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

}  // namespace corvane::text
