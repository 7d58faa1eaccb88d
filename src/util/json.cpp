#include "util/json.hpp"

#include <string>

#include "util/errors.hpp"
#include "util/text.hpp"

namespace corvane::jsonio {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The reader quotes the last token it read ("; last read: '...'"), which may be part of a
// token or key; keep its own words and position only.
std::string without_quoted_input(std::string message) {
    auto cut = message.find("; last read:");
    if (cut != std::string::npos) message.erase(cut);
    return message;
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

}  // namespace

std::optional<nlohmann::json> read_document(std::string_view text, BlankText blank) {
    if (text::is_blank(text)) {
        if (blank == BlankText::absent) return std::nullopt;
        throw JsonBindingException("No content to read: the JSON text is empty");
    }
    try {
        return nlohmann::json::parse(text);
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
        throw JsonSyntaxException(without_quoted_input(whole.what()));
    } catch (const nlohmann::json::out_of_range&) {
        // A number beyond what a double holds, e.g. 1e400: well-formed, but it cannot be read.
        // The reader's own text quotes the number, which may be part of a secret.
        throw JsonBindingException("A number in the JSON text is out of range");
    }
}

nlohmann::json read_value(std::string_view text) { return *read_document(text, BlankText::reject); }

}  // namespace corvane::jsonio
