#pragma once
// The JSON layout of the store's files: a pretty printer that lays out members one per line
// ("name" : value, two-space indent, no line break after the last "}") and the binding of parsed
// documents to the store's records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::cli::store_json {

// Writes one JSON document. Members are written in the order they are given; the caller keeps
// record members sorted by name.
class PrettyWriter {
  public:
    void beginObject();
    void endObject();
    void name(std::string_view member);
    void value(const std::optional<std::string>& text);  // nullopt as null
    void value(std::int64_t number);

    // The document written so far; the writer is empty afterwards.
    std::string take();

  private:
    void newline();

    std::string out_;
    int depth_ = 0;
    // Members written in each open object, innermost last.
    std::string counts_;  // one char per level: 0 for no members yet, 1 otherwise
};

// A JSON string literal with the escapes this layout uses: \" \\ \b \f \n \r \t, and \u00XX
// (upper-case hex) for the other control characters; everything else as it is.
std::string quote(std::string_view text);

}  // namespace corvane::cli::store_json
