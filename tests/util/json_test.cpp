#include "util/json.hpp"

#include <gtest/gtest.h>

#include "util/errors.hpp"

namespace corvane {
namespace {

enum class Outcome { value, absent, syntax, binding };

struct Case {
    const char* text;
    Outcome outcome;
};

TEST(JsonRead, OneValueOrTheRightFailure) {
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
    auto doc = jsonio::read_value(" {\"expires_in\": 600, \"name\": \"caf\xC3\xA9\"} \n");
    EXPECT_EQ(doc.at("expires_in"), 600);
    EXPECT_EQ(doc.at("name"), "caf\xC3\xA9");
}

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

}  // namespace
}  // namespace corvane
