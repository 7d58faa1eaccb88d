/*
 * Pins how members of a server's JSON answer are read as text or as integers. The text readers
 * differ in whether a blank value is returned, refused or replaced by a second member. The integer
 * readers agree on every number and on a missing member, and part ways on the rest: integer()
 * throws, integerOrNothing() returns nothing and integerOrZero() returns 0. The last tests cover
 * the ends of the 64-bit range and the size of the error text.
 */
#include "lib/answer_fields.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

#include "support/failure_message.hpp"
#include "util/errors.hpp"

namespace corvane::lib {
namespace {

using nlohmann::json;
using corvane::testing::failure_message;

TEST(AnswerFields, MemberTextOfEachKind) {
    const json doc = json::parse(
        R"({"s":" a ","i":42,"neg":-7,"f":1.5,"t":true,"n":null,"o":{"x":1},"a":[1]})");
    EXPECT_EQ(answer::memberText(doc, "s"), " a ");
    EXPECT_EQ(answer::memberText(doc, "i"), "42");
    EXPECT_EQ(answer::memberText(doc, "neg"), "-7");
    EXPECT_EQ(answer::memberText(doc, "f"), "1.5");
    EXPECT_EQ(answer::memberText(doc, "t"), "true");
    // Null, containers and missing members all read as empty text, so only has() can tell a null
    // member from a missing one.
    for (const char* empty : {"n", "o", "a", "missing"}) {
        EXPECT_EQ(answer::memberText(doc, empty), "") << empty;
    }
    EXPECT_TRUE(answer::has(doc, "n"));
    EXPECT_FALSE(answer::has(doc, "missing"));
    // An empty body reads as a document without members.
    EXPECT_FALSE(answer::has(json(), "n"));
    // A default json is a null value and not an object, so the lookup has to cope with a document
    // that has no members to search.
    EXPECT_EQ(answer::memberText(json(), "n"), "");
}

TEST(AnswerFields, TextRefusesBlankAndKeepsWhiteSpaceOtherwise) {
    const json doc = json::parse(R"({"code":" ABCD ","blank":" \t","nul":null})");
    EXPECT_EQ(answer::text(doc, "code"), " ABCD ");
    // Null and missing are refused with the same message as blank text, and the message names the
    // member asked for.
    for (const char* name : {"blank", "nul", "missing"}) {
        try {
            answer::text(doc, name);
            ADD_FAILURE() << name;
        } catch (const IllegalStateException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Missing expected field: ") + name);
        }
    }
}

TEST(AnswerFields, FirstPresentTextFallsBackOnBlank) {
    EXPECT_EQ(answer::firstPresentText(json::parse(R"({"p":"x?u=1","f":"x"})"), "p", "f"), "x?u=1");
    EXPECT_EQ(answer::firstPresentText(json::parse(R"({"p":"  ","f":"x"})"), "p", "f"), "x");
    EXPECT_EQ(answer::firstPresentText(json::parse(R"({"p":null,"f":"x"})"), "p", "f"), "x");
    try {
        // When neither member is usable the error names the second one, the last that was tried.
        answer::firstPresentText(json::parse(R"({"p":""})"), "p", "f");
        ADD_FAILURE();
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Missing expected field: f");
    }
}

// A number loses its fraction, so 1.5 gives 1, but the text "1.5" is refused: text has to be an
// integer as written. A missing member is no error and gives nothing.
TEST(AnswerFields, IntegerReading) {
    const json doc = json::parse(
        R"({"n":3600,"s":"120","z":null,"f":60.0,"frac":1.5,"word":"soon","obj":{},"b":true,
            "textfrac":"1.5"})");
    EXPECT_EQ(answer::integer(doc, "n"), 3600);
    EXPECT_EQ(answer::integer(doc, "s"), 120);
    EXPECT_EQ(answer::integer(doc, "z"), 0);
    EXPECT_EQ(answer::integer(doc, "f"), 60);
    EXPECT_EQ(answer::integer(doc, "frac"), 1);
    EXPECT_EQ(answer::integerOrNothing(doc, "frac"), 1);
    EXPECT_EQ(answer::integer(doc, "missing"), std::nullopt);
    for (const char* bad : {"word", "obj", "b", "textfrac"}) {
        EXPECT_THROW(answer::integer(doc, bad), JsonBindingException) << bad;
        EXPECT_EQ(answer::integerOrNothing(doc, bad), std::nullopt) << bad;
    }
    // The one value here that integer() accepts and this reader does not: null is 0 there and
    // nothing here.
    EXPECT_EQ(answer::integerOrNothing(doc, "z"), std::nullopt);
    EXPECT_EQ(answer::integerOrNothing(doc, "s"), 120);
}

// A token's lifetime: what reads as an integer reads as before, anything else present is 0.
TEST(AnswerFields, IntegerOrZeroReadsWhatItCanAndZeroForTheRest) {
    // " +120 " shows that white space around the digits and a plus sign are accepted in text.
    const json doc = json::parse(
        R"({"n":3600,"s":" +120 ","neg":-5,"z":null,"frac":1.5,"word":"soon","empty":"",
            "obj":{"seconds":60},"arr":[60],"t":true,"f":false,"textfrac":"1.5"})");
    EXPECT_EQ(answer::integerOrZero(doc, "missing"), std::nullopt);
    // A document that is not an object counts as lacking the member, so a caller's default for a
    // missing lifetime applies and not 0.
    EXPECT_EQ(answer::integerOrZero(json::array(), "n"), std::nullopt);
    for (const char* name : {"n", "s", "neg", "z", "frac"}) {
        EXPECT_EQ(answer::integerOrZero(doc, name), answer::integer(doc, name)) << name;
    }
    // A throw here would lose the tokens that came in the same answer; 0 lets them be saved and
    // makes them due at once.
    for (const char* odd : {"word", "empty", "obj", "arr", "t", "f", "textfrac"}) {
        EXPECT_EQ(answer::integerOrZero(doc, odd), 0) << odd;
    }
}

// Any number is a number of seconds: the fraction dropped, the 64-bit range never left.
TEST(AnswerFields, EveryNumberReadsAsAnIntegerSaturated) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* number;
        std::int64_t value;
    };
    // The parser holds these in different types: 9223372036854775807 fits a signed integer,
    // 9223372036854775808 only an unsigned one, and 99999999999999999999999 becomes a double. Each
    // needs its own range check before the cast. "-0.9" gives 0 because the fraction is cut
    // towards zero and not rounded down to -1.
    const Case cases[] = {
        {"3600.5", 3600},
        {"-0.9", 0},
        {"1e3", 1000},
        {"9223372036854775807", kMax},
        {"9223372036854775808", kMax},
        {"18446744073709551615", kMax},
        {"99999999999999999999999", kMax},
        {"1e300", kMax},
        {"-9223372036854775808", kMin},
        {"-99999999999999999999999", kMin},
        {"-1e300", kMin},
    };
    for (const Case& c : cases) {
        // The number is pasted in as text so that the parser chooses its type, as it does for a
        // real answer.
        const json doc = json::parse(std::string(R"({"expires_in":)") + c.number + "}");
        EXPECT_EQ(answer::integer(doc, "expires_in"), c.value) << c.number;
        EXPECT_EQ(answer::integerOrNothing(doc, "expires_in"), c.value) << c.number;
        EXPECT_EQ(answer::integerOrZero(doc, "expires_in"), c.value) << c.number;
    }
}

TEST(AnswerFields, IntegerFailureQuotesAShortExcerptOfTheValue) {
    json wide = json::array();
    for (int i = 0; i < 200000; ++i) wide.push_back(i);
    json deep = json::array();
    // Wraps the array in itself 100000 times. Writing out such a value recurses once per level and
    // could exhaust the stack, so the message must not be built from the whole value.
    for (int i = 0; i < 100000; ++i) deep = json::array({std::move(deep)});
    struct Case {
        const char* name;
        json value;
        std::string shown;
    };
    // Text is quoted up to 64 characters, followed by its full size if it was cut; "soon" is short
    // enough to appear whole. Arrays and objects are named by kind only, whatever their size.
    Case cases[] = {
        {"long text", std::string(200000, 'a'),
         "\"" + std::string(64, 'a') + "\"\u2026 (200000 bytes in all)"},
        {"wide array", std::move(wide), "an array"},
        {"deep array", std::move(deep), "an array"},
        {"object", json::object({{"seconds", 1}}), "an object"},
        {"short text", "soon", "\"soon\""},
    };
    for (Case& c : cases) {
        json doc = json::object();
        doc["expires_in"] = std::move(c.value);  // a copy of the deep one would recurse
        EXPECT_EQ(
            failure_message<JsonBindingException>([&] { answer::integer(doc, "expires_in"); }),
            "Cannot read member \"expires_in\" as an integer: " + c.shown)
            << c.name;
    }
}

}  // namespace
}  // namespace corvane::lib
