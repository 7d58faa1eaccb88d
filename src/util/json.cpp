#include "util/json.hpp"

#include <algorithm>
#include <string>

#include "util/errors.hpp"
#include "util/text.hpp"

namespace corvane::jsonio {
namespace {

// Enough of a text to recognise it by.
constexpr std::size_t kExcerptBytes = 64;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The reader quotes the last token it read ("; last read: '...'"), which may be part of a
// token or key; keep its own words and position only.
std::string without_quoted_input(std::string message) {
    auto cut = message.find("; last read:");
    if (cut != std::string::npos) message.erase(cut);
    return message;
}

// Line and column of the reader's byte count, as the reader itself counts them: the end of the
// text counts as one more character.
TextLocation location_of(std::string_view text, std::size_t byte) {
    const std::string_view read = text.substr(0, std::min(byte, text.size()));
    TextLocation where;
    where.line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    const auto last_break = read.rfind('\n');
    where.column = last_break == std::string_view::npos ? byte : byte - (last_break + 1);
    return where;
}

// Where the first JSON value of `text` ends, judged lexically; text.size() when it never ends.
// Only meaningful for text whose first value is well formed, which the caller checks.
std::size_t end_of_first_value(std::string_view text) {
    std::size_t i = 0;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // the reader skips a UTF-8 byte-order mark
    while (i < text.size() && is_json_space(text[i])) ++i;
    if (i == text.size()) return i;

    char first = text[i];
    if (first == '{' || first == '[' || first == '"') {
        int depth = 0;
        bool in_string = false;
        for (; i < text.size(); ++i) {
            char c = text[i];
            if (in_string) {
                if (c == '\\') {
                    ++i;
                } else if (c == '"') {
                    in_string = false;
                    if (depth == 0) return i + 1;
                }
            } else if (c == '"') {
                in_string = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
        }
        return text.size();
    }
    // A number or a literal.
    auto scalar_char = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '+' || c == '-' || c == '.';
    };
    while (i < text.size() && scalar_char(text[i])) ++i;
    return i;
}

bool only_json_space(std::string_view s) {
    for (char c : s) {
        if (!is_json_space(c)) return false;
    }
    return true;
}

// Stops the reader at the first array or object that would go deeper than the bound, before
// it is built.
template <typename Json>
typename Json::parser_callback_t nesting_guard() {
    return [](int depth, nlohmann::json::parse_event_t event, Json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        if (opens && depth >= kMaxNesting) {
            throw JsonBindingException("The JSON text is nested deeper than the limit of " +
                                       std::to_string(kMaxNesting) + " levels");
        }
        return true;
    };
}

template <typename Json>
std::optional<Json> read(std::string_view text, BlankText blank) {
    if (text::is_blank(text)) {
        if (blank == BlankText::absent) return std::nullopt;
        throw JsonBindingException("No content to read: the JSON text is empty");
    }
    try {
        return Json::parse(text, nesting_guard<Json>());
    } catch (const nlohmann::json::parse_error& whole) {
        // A well-formed first value followed by more is a value too many, not bad syntax.
        std::size_t end = end_of_first_value(text);
        if (end < text.size() && !only_json_space(text.substr(end))) {
            bool first_is_json = nlohmann::json::accept(text.substr(0, end));
            if (first_is_json) {
                throw JsonBindingException(
                    "Unexpected content after the first JSON value, at byte " +
                    std::to_string(end + 1));
            }
        }
        throw JsonSyntaxException(without_quoted_input(whole.what()),
                                  location_of(text, whole.byte));
    } catch (const nlohmann::json::out_of_range&) {
        // A number beyond what a double holds, e.g. 1e400: well-formed, but it cannot be read.
        // The reader's own text quotes the number, which may be part of a secret.
        throw JsonBindingException("A number in the JSON text is out of range");
    }
}

}  // namespace

std::optional<nlohmann::json> read_document(std::string_view text, BlankText blank) {
    return read<nlohmann::json>(text, blank);
}

nlohmann::json read_value(std::string_view text) { return *read_document(text, BlankText::reject); }

nlohmann::ordered_json read_ordered_value(std::string_view text) {
    return *read<nlohmann::ordered_json>(text, BlankText::reject);
}

nlohmann::json parse_bounded(std::string_view text) {
    return nlohmann::json::parse(text, nesting_guard<nlohmann::json>());
}

namespace {

template <typename Json>
std::string excerpt_of(const Json& value) {
    using Kind = typename Json::value_t;
    switch (value.type()) {
        case Kind::object:
            return "an object";
        case Kind::array:
            return "an array";
        case Kind::string: {
            const auto& s = value.template get_ref<const std::string&>();
            const auto quoted = [](std::string_view part) {
                return nlohmann::json(part).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
            };
            if (s.size() <= kExcerptBytes) return quoted(s);
            return quoted(text::utf8_prefix(s, kExcerptBytes)) + "\u2026 (" +
                   std::to_string(s.size()) + " bytes in all)";
        }
        case Kind::null:
        case Kind::boolean:
        case Kind::number_integer:
        case Kind::number_unsigned:
        case Kind::number_float:
            return value.dump();
        default:
            return "a value";
    }
}

}  // namespace

std::string excerpt(const nlohmann::json& value) { return excerpt_of(value); }

std::string excerpt(const nlohmann::ordered_json& value) { return excerpt_of(value); }

}  // namespace corvane::jsonio
