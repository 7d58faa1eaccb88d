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

// The text as it may reach a terminal or a log: C0 controls and DEL become "\x1b"-style escapes,
// C1 controls (U+0080 to U+009F) "\u009b"-style ones, and each byte that is not part of
// well-formed UTF-8 "\xff"-style, so the result is well-formed UTF-8 without a control
// character. Everything else, the backslash included, stays as it is: the escapes keep outside
// text from driving the terminal, and doubling every backslash would only garble Windows paths.
std::string visible(std::string_view s);
// Holds a C0 or C1 control character or DEL (what `visible` escapes, ill-formed bytes aside).
bool has_control(std::string_view s) noexcept;

}  // namespace corvane::text
