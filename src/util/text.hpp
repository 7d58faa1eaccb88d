#pragma once
#include <string>
#include <string_view>

namespace corvane::text {

// Removes every leading and trailing character at or below U+0020.
std::string_view trim(std::string_view s) noexcept;
// Empty, or only white space as the Java platform counts it: the Unicode space, line and
// paragraph separators except the no-break ones, U+0009 to U+000D and U+001C to U+001F. Other
// control characters and ill-formed UTF-8 are not white space.
bool is_blank(std::string_view s) noexcept;
// Full Unicode lower-casing by the root locale's rules, whatever the process's locale: "İ"
// becomes "i̇", and a capital sigma that ends a word "ς". Ill-formed UTF-8 comes out as U+FFFD
// in the Java platform's way, so the result is always well-formed.
std::string to_lower_root(std::string_view s);
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);

// The longest start of `s` of at most `max_bytes` bytes that splits no UTF-8 character.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) noexcept;

// `s` for a failure message: whole when it has at most `max_bytes` bytes, otherwise its start,
// cut at a character boundary, then "… (<size> bytes in all)". A message never carries the
// whole of a long text that someone else chose.
std::string excerpt(std::string_view s, std::size_t max_bytes);

// The text as it may reach a terminal or a log: C0 controls and DEL become "\x1b"-style escapes,
// C1 controls (U+0080 to U+009F) "\u009b"-style ones, and each byte that is not part of
// well-formed UTF-8 "\xff"-style, so the result is well-formed UTF-8 without a control
// character. Everything else, the backslash included, stays as it is: the escapes keep outside
// text from driving the terminal, and doubling every backslash would only garble Windows paths.
std::string visible(std::string_view s);
// Holds a C0 or C1 control character or DEL (what `visible` escapes, ill-formed bytes aside).
bool has_control(std::string_view s) noexcept;

}  // namespace corvane::text
