/*
 * Pins down how the jsonio readers sort their input: a value, blank text, broken JSON
 * (JsonSyntaxException), or text refused for another reason (JsonBindingException), such as a
 * second value, a number out of range or too much nesting. The tests feed texts to read_document,
 * read_value, read_ordered_value and parse_bounded and check the type of the exception, its
 * position and its wording. The last test covers excerpt, which turns a parsed value into a short
 * text for display.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "util/errors.hpp"

namespace corvane {
namespace {

// The two readers differ on absent: read_document gives an empty optional for blank text, while
// read_value throws JsonBindingException. With syntax the first value itself is malformed; with
// binding it is well formed but cannot be accepted.
enum class Outcome { value, absent, syntax, binding };

struct Case {
    const char* text;
    Outcome outcome;
};

TEST(JsonRead, OneValueOrTheRightFailure) {
    // The line between the two failures runs at the end of the first value: {}x is binding because
    // {} is complete before the x, while 12x is syntax because the x touches the number.
    const Case cases[] = {
        {"{}", Outcome::value},
        {" \r\n[1, {\"a\": null}]\t ", Outcome::value},
        {"\"text\"", Outcome::value},
        {"-12.5e3", Outcome::value},
        {"", Outcome::absent},
        {" \n\t\x1f\u2003\u3000 ", Outcome::absent},  // white space, not only JSON's
        {" \n\t\x01 ", Outcome::syntax},              // a control character is content
        {"{} {}", Outcome::binding},
        {"1 2", Outcome::binding},
        {"{}x", Outcome::binding},
        {"\"a\" \"b\"", Outcome::binding},
        {"{\"expires_in\": 1e400}", Outcome::binding},  // beyond a double's range
        {"[-1E+99999]", Outcome::binding},
        {"{\"a\":\"}\"} []", Outcome::binding},     // a brace inside a string
        {"{\"a\":\"\\\"}\"} 1", Outcome::binding},  // an escaped quote inside a string
        {"[1,2", Outcome::syntax},
        {"{\"a\":", Outcome::syntax},
        {"<html><body>Bad gateway</body></html>", Outcome::syntax},
        {"12x", Outcome::syntax},
        {"nul", Outcome::syntax},
        {"{'a': 1}", Outcome::syntax},
        {"[1,] 2", Outcome::syntax},  // the first value itself is broken
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        switch (c.outcome) {
            case Outcome::value:
                EXPECT_TRUE(jsonio::read_document(c.text, jsonio::BlankText::absent).has_value());
                EXPECT_NO_THROW(jsonio::read_value(c.text));
                break;
            case Outcome::absent:
                EXPECT_FALSE(jsonio::read_document(c.text, jsonio::BlankText::absent).has_value());
                EXPECT_THROW(jsonio::read_value(c.text), JsonBindingException);
                break;
            case Outcome::syntax:
                EXPECT_THROW(jsonio::read_document(c.text, jsonio::BlankText::absent),
                             JsonSyntaxException);
                break;
            case Outcome::binding:
                EXPECT_THROW(jsonio::read_document(c.text, jsonio::BlankText::absent),
                             JsonBindingException);
                break;
        }
    }
}

TEST(JsonRead, ReadsTheValue) {
    // The last letter of the name is one character in two UTF-8 bytes, which must come back
    // unchanged.
    auto doc = jsonio::read_value(" {\"expires_in\": 600, \"name\": \"caf\xC3\xA9\"} \n");
    EXPECT_EQ(doc.at("expires_in"), 600);
    EXPECT_EQ(doc.at("name"), "caf\xC3\xA9");
}

// The token stands in a string that never ends, then bare where a value belongs, then both inside
// and after a complete object. The search is for its middle part, so a message that quotes just a
// stretch around that part fails too.
TEST(JsonRead, FailureTextDoesNotQuoteTheDocument) {
    const std::string secret = "eyJhbGciOiJFUzI1NiJ9.c2VjcmV0LXRva2Vu";
    for (const std::string& text :
         {"{\"access_token\":\"" + secret, "{\"access_token\":" + secret + "}",
          "{\"refresh_token\":\"" + secret + "\"} " + secret}) {
        SCOPED_TRACE(text);
        try {
            jsonio::read_value(text);
            ADD_FAILURE() << "no failure";
        } catch (const JsonException& e) {
            EXPECT_EQ(std::string(e.what()).find("c2VjcmV0"), std::string::npos) << e.what();
            EXPECT_FALSE(std::string(e.what()).empty());
        }
    }
}

TEST(JsonRead, NestingStopsAtTheLimitBeforeTheTreeIsBuilt) {
    const auto nested = [](int depth, std::string inner = "") {
        return std::string(static_cast<std::size_t>(depth), '[') + inner +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    EXPECT_NO_THROW(jsonio::read_value(nested(jsonio::kMaxNesting)));
    // The object counts as a level of its own: around 63 arrays it makes 64 levels and passes,
    // around 64 arrays it makes 65 and is refused.
    EXPECT_NO_THROW(jsonio::read_value("{\"a\":" + nested(jsonio::kMaxNesting - 1) + "}"));
    const std::string tooDeep[] = {
        nested(jsonio::kMaxNesting + 1),
        "{\"a\":" + nested(jsonio::kMaxNesting) + "}",
        [] {
            std::string text;  // objects and arrays, never closed: found before the end
            // Each round opens two levels, so the 33rd object is level 65, well before all 80 are
            // open. As nothing is closed, a reader that went on to the end would report a syntax
            // failure instead.
            for (int i = 0; i < 40; ++i) text += "{\"k\":[";
            return text + "1";
        }(),
        nested(100000),
    };
    for (const std::string& text : tooDeep) {
        SCOPED_TRACE(text.substr(0, 80));
        for (const auto& read : {std::function<void()>([&] { jsonio::read_value(text); }),
                                 std::function<void()>([&] { jsonio::read_ordered_value(text); }),
                                 std::function<void()>([&] { jsonio::parse_bounded(text); })}) {
            try {
                read();
                ADD_FAILURE() << "no failure";
            } catch (const JsonBindingException& e) {
                EXPECT_STREQ(e.what(),
                             "The JSON text is nested deeper than the limit of 64 levels");
            }
        }
    }
    // Broken before the limit is reached: a syntax failure, as before.
    EXPECT_THROW(jsonio::read_value("[[x" + std::string(100, '[')), JsonSyntaxException);
}

TEST(JsonRead, SyntaxFailureCarriesLineAndColumn) {
    struct Located {
        std::string text;
        std::size_t line;
        std::size_t column;
    };
    const Located cases[] = {
        {"{\n", 2, 1},  // the end of the text counts as one more character
        {"{\"a\": tru}", 1, 10},
        {"{\n  \"a\" :\n  x}", 3, 3},
        {"[1,\r\n 2,,]", 2, 4},
    };
    for (const Located& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            jsonio::read_value(c.text);
            ADD_FAILURE() << "no failure";
        } catch (const JsonSyntaxException& e) {
            ASSERT_TRUE(e.location().has_value());
            EXPECT_EQ(e.location()->line, c.line);
            EXPECT_EQ(e.location()->column, c.column);
            // The reader's own text says the same.
            EXPECT_NE(std::string(e.what()).find("at line " + std::to_string(c.line) + ", column " +
                                                 std::to_string(c.column)),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(JsonRead, OrderedValueKeepsTheOrderOfTheText) {
    // The keys are out of alphabetical order on purpose: plain nlohmann::json sorts them by name
    // and would put a before b.
    const auto doc = jsonio::read_ordered_value("{\"b\": 1, \"a\": {\"z\": 2, \"y\": 3}}");
    EXPECT_EQ(doc.dump(), "{\"b\":1,\"a\":{\"z\":2,\"y\":3}}");
    EXPECT_THROW(jsonio::read_ordered_value(" "), JsonBindingException);
    EXPECT_THROW(jsonio::read_ordered_value("{} 1"), JsonBindingException);
    EXPECT_THROW(jsonio::read_ordered_value("{"), JsonSyntaxException);
}

TEST(JsonExcerpt, ShortAndNeverTheContentOfAContainer) {
    nlohmann::json wide = nlohmann::json::array();
    for (int i = 0; i < 100000; ++i) wide.push_back(i);
    nlohmann::json deep = nlohmann::json::array();
    // Each round wraps the array once more, and the move keeps the growing tree from being copied
    // every time.
    for (int i = 0; i < 100000; ++i) deep = nlohmann::json::array({std::move(deep)});
    // The two-byte character fills bytes 64 and 65. A cut after 64 bytes would split it, so 63 are
    // kept, and the total shown is 63 + 2 + 10 = 75.
    const std::string accented = std::string(63, 'a') + "\xC3\xA9" + std::string(10, 'b');
    struct Shown {
        nlohmann::json value;
        std::string shown;
    };
    const Shown cases[] = {
        {"short", "\"short\""},
        {"tab\tquote\"", "\"tab\\tquote\\\"\""},
        {std::string(64, 'x'), "\"" + std::string(64, 'x') + "\""},
        {std::string(200000, 'x'), "\"" + std::string(64, 'x') + "\"\u2026 (200000 bytes in all)"},
        // Not cut inside a character.
        {accented, "\"" + std::string(63, 'a') + "\"\u2026 (75 bytes in all)"},
        {3600.5, "3600.5"},
        {-7, "-7"},
        {nullptr, "null"},
        {true, "true"},
        {nlohmann::json::object({{"a", 1}}), "an object"},
        {std::move(wide), "an array"},
        {std::move(deep), "an array"},
    };
    for (const Shown& c : cases) EXPECT_EQ(jsonio::excerpt(c.value), c.shown);
}

}  // namespace
}  // namespace corvane
