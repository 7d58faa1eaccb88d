/*
 * Builds indented JSON text in one string as calls arrive, tracking the nesting depth and whether
 * each open object has a member yet. A caller opens an object, gives each name before its value,
 * closes the object and collects the text with take. That call order is not checked.
 */
#include "cli/store_json.hpp"

#include <utility>

namespace corvane::cli::store_json {

namespace {
constexpr std::string_view kLineSeparator = "\n";
}

void PrettyWriter::newline() {
    out_ += kLineSeparator;
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void PrettyWriter::beginObject() {
    out_ += '{';
    ++depth_;
    counts_ += '0';
}

void PrettyWriter::endObject() {
    // Dropping the depth first lines the closing brace up with the line that opened the object; an
    // empty object becomes { }.
    --depth_;
    bool hadMembers = counts_.back() != '0';
    counts_.pop_back();
    if (hadMembers) {
        newline();
    } else {
        out_ += ' ';
    }
    out_ += '}';
}

void PrettyWriter::name(std::string_view member) {
    // The comma precedes the next member, since the last one is not known in advance. An object
    // must be open: back() needs a non-empty string.
    if (counts_.back() != '0') out_ += ',';
    counts_.back() = '1';
    newline();
    out_ += quote(member);
    out_ += " : ";
}

void PrettyWriter::value(const std::optional<std::string>& text) {
    out_ += text ? quote(*text) : std::string("null");
}

void PrettyWriter::value(std::int64_t number) { out_ += std::to_string(number); }

std::string PrettyWriter::take() {
    counts_.clear();
    depth_ = 0;
    return std::exchange(out_, {});
}

std::string quote(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                auto u = static_cast<unsigned char>(c);
                if (u < 0x20) {
                    out += "\\u00";
                    out += kHex[u >> 4];
                    out += kHex[u & 0x0f];
                } else {
                    out += c;
                }
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace corvane::cli::store_json
