#pragma once
// Reading one JSON document from text, with the failure kinds the rest of the program expects:
// JsonSyntaxException for text that is not well-formed JSON (truncated text included),
// JsonBindingException for well-formed text that is not exactly one value.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::jsonio {

// What text with no content at all (empty, or only characters at or below U+0020) means.
enum class BlankText {
    absent,  // no document: read_document gives nullopt
    reject,  // a JsonBindingException, as for any other text that holds no value
};

// The deepest nesting of arrays and objects in any JSON text the program reads. Real documents
// have two levels; the bound keeps a hostile one from growing the tree and the recursion of
// whatever walks it without end.
inline constexpr int kMaxNesting = 64;

// Reads exactly one JSON value; anything but white space after it is a binding failure, and so
// is nesting deeper than kMaxNesting. A syntax failure carries where the text stops being JSON.
// Failure messages never quote the text, so a secret in a broken document stays out of them.
std::optional<nlohmann::json> read_document(std::string_view text, BlankText blank);

// As read_document with BlankText::reject.
nlohmann::json read_value(std::string_view text);

// As read_value, with the members of each object kept in the order of the text.
nlohmann::ordered_json read_ordered_value(std::string_view text);

// nlohmann::json::parse with the nesting bound (a JsonBindingException); every other failure is
// the library's own parse_error, for callers that word syntax failures themselves.
nlohmann::json parse_bounded(std::string_view text);

// A value for a failure message: a short excerpt of a text, a number or literal as written, and
// only the kind of an array or object, never its content. Bounded, and never recursive.
std::string excerpt(const nlohmann::json& value);
std::string excerpt(const nlohmann::ordered_json& value);

}  // namespace corvane::jsonio
