// A server's answer body as the client reads it: the JSON reader, then the answer rules on the
// members the flows read. Only the documented failure kinds may come out, and the rules must
// agree with each other.
#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.hpp"
#include "lib/answer_fields.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

using namespace corvane;
namespace answer = corvane::lib::answer;

// Runs a body through the JSON reader in two ways, compares their verdicts, and then puts members
// of the document through readMember. That function holds the text and integer rules against each
// other for one name. The names listed here are tried on every document that was read, whether or
// not they occur in it. Wiping comes last because it changes the document.
constexpr std::array<std::string_view, 12> kMembers = {
    "access_token",     "refresh_token",  "expires_in",
    "device_code",      "user_code",      "verification_uri_complete",
    "verification_uri", "error",          "status",
    "certificate",      "transaction_id", "interval"};

void readMember(const nlohmann::json& doc, std::string_view name) {
    using fuzz::check;
    using fuzz::survives;
    const bool present = answer::has(doc, name);
    const std::string text = answer::memberText(doc, name);
    check(present || text.empty(), "an absent member has text");

    std::string required;
    // When text() throws, the assignment never happens, so the else branch judges only the text
    // that memberText() gave.
    if (survives<IllegalStateException>([&] { required = answer::text(doc, name); })) {
        check(required == text && !text::is_blank(text), "text() differs from memberText()");
    } else {
        check(text::is_blank(text), "text() refuses a member with text");
    }
    // The result is ignored: this call only shows that no other kind of failure comes out.
    survives<IllegalStateException>([&] { answer::firstPresentText(doc, name, "user_code"); });

    std::optional<std::int64_t> lenient;
    fuzz::mustSucceed([&] { lenient = answer::integerOrNothing(doc, name); },
                      "integerOrNothing() failed");
    std::optional<std::int64_t> strict;
    if (survives<JsonBindingException>([&] { strict = answer::integer(doc, name); })) {
        check(present == strict.has_value(), "integer() of a present member is absent");
        // integerOrNothing() may give nothing where integer() gives a number, but a number it does
        // give must be the same one.
        if (lenient) check(strict == lenient, "integer() and integerOrNothing() disagree");
    } else {
        check(present && !lenient, "integer() refuses what integerOrNothing() reads");
    }
    const std::optional<std::int64_t> orZero = answer::integerOrZero(doc, name);
    // A member holding 42 must give 42. If integer() refused it, strict is still empty and 0 is
    // expected. An absent member must give nothing, not 0.
    check(orZero == (present ? std::optional(strict.value_or(0)) : std::nullopt),
          "integerOrZero() is not integer() with 0 for what it refuses");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using fuzz::check;
    using fuzz::survives;
    const std::string body(fuzz::asText(data, size));

    std::optional<nlohmann::json> doc;
    const bool read = survives<JsonException>(
        [&] { doc = jsonio::read_document(body, jsonio::BlankText::absent); });
    // A blank body must read as no document, and any other body that reads must give one.
    check(!read || doc.has_value() != text::is_blank(body), "blank text and absence disagree");
    const bool strict = survives<JsonException>([&] { jsonio::read_value(body); });
    // read_value() has no such allowance, so it must refuse a blank body that read_document()
    // takes.
    check(strict == (read && doc.has_value()), "read_value() and read_document() disagree");

    if (!doc) return 0;
    for (std::string_view name : kMembers) readMember(*doc, name);
    if (doc->is_object()) {
        std::size_t seen = 0;
        for (const auto& member : doc->items()) {
            // Four members at most are read under the input's own names, which bounds the work for
            // a large object.
            if (++seen > 4) break;
            readMember(*doc, member.key());
        }
    }
    // Noted before the wipe, since afterwards the document no longer shows whether the token was a
    // string.
    const bool token =
        doc->is_object() && doc->contains("access_token") && doc->at("access_token").is_string();
    answer::wipeMembers(*doc, {"access_token", "refresh_token"});
    check(!token || answer::memberText(*doc, "access_token").empty(),
          "a wiped token keeps its text");
    return 0;
}
