#pragma once
// Reading one JSON document from text, with the failure kinds the rest of the program expects:
// JsonSyntaxException for text that is not well-formed JSON (truncated text included),
// JsonBindingException for well-formed text that is not exactly one value.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace corvane::jsonio {

// What text with no content at all (empty, or only characters at or below U+0020) means.
enum class BlankText {
    absent,  // no document: read_document gives nullopt
    reject,  // a JsonBindingException, as for any other text that holds no value
};

// Reads exactly one JSON value; anything but white space after it is a binding failure.
// Failure messages never quote the text, so a secret in a broken document stays out of them.
std::optional<nlohmann::json> read_document(std::string_view text, BlankText blank);

// As read_document with BlankText::reject.
nlohmann::json read_value(std::string_view text);

}  // namespace corvane::jsonio
