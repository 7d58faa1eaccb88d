#include "util/text.hpp"

#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/errors.hpp"

namespace corvane {
namespace {

TEST(Text, TrimAndBlankUseTheControlCharacterRule) {
    EXPECT_EQ(text::trim(" \t\r\n a b \x01"), "a b");
    EXPECT_EQ(text::trim(""), "");
    EXPECT_TRUE(text::is_blank(" \t\n\x1f"));
    EXPECT_FALSE(text::is_blank(" x "));
}

TEST(Text, VisibleEscapesControlsAndIllFormedBytesOnly) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text, backslash and quotes stay", R"(C:\Users\me "x" \x1b)",
         R"(C:\Users\me "x" \x1b)"},
        {"screen clear and forged line", "AB\x1b[2JCD\nFAKE LINE", R"(AB\x1b[2JCD\x0aFAKE LINE)"},
        {"every C0 kind, NUL included", "\x00\t\r\x07\x1f"s, R"(\x00\x09\x0d\x07\x1f)"},
        {"DEL", "a\x7f", R"(a\x7f)"},
        {"C1 CSI and NEL", "\u009b31m \u0085 \u0080", R"(\u009b31m \u0085 \u0080)"},
        {"printable non-ASCII stays", "\xc2\xa0\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x94\x91 \xe2\x80\x94",
         "\xc2\xa0\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x94\x91 \xe2\x80\x94"},
        {"stray and invalid bytes", "\xff\x80 \xc0\xaf \xf5", R"(\xff\x80 \xc0\xaf \xf5)"},
        {"C1 lead without its second byte", "\xc2", R"(\xc2)"},
        {"encoded surrogate and beyond U+10FFFF", "\xed\xa0\x80 \xf4\x90\x80\x80",
         R"(\xed\xa0\x80 \xf4\x90\x80\x80)"},
        {"sequence cut short before an escape", "\xe2\x86\x1b", R"(\xe2\x86\x1b)"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::visible(c.in), c.out) << c.name;
        // Whatever came in, what goes out holds no control character and is well-formed.
        EXPECT_FALSE(text::has_control(text::visible(c.in))) << c.name;
    }
}

TEST(Text, HasControlFindsC0C1AndDel) {
    using namespace std::string_literals;
    for (const std::string& with : {"a\nb"s, "\x1b[2J"s, "x\x7f"s, "\x00"s, "\xc2\x9b"s, "\t"s}) {
        EXPECT_TRUE(text::has_control(with)) << text::visible(with);
    }
    for (const std::string& without :
         {""s, "ssh-ed25519 AAAA me@desk"s, "\xc2\xa0\xc3\xa9"s, "\xc2\x41"s, "\\x1b"s}) {
        EXPECT_FALSE(text::has_control(without)) << without;
    }
}

TEST(Base64, RoundTripsEveryTailLength) {
    const std::string data = "\xff\xfe\x00\x01\x80xyz";
    for (std::size_t n = 0; n <= data.size(); ++n) {
        const std::string part = data.substr(0, n);
        const auto std_text = base64::encode(part);
        EXPECT_EQ(std_text.size() % 4, 0u);
        EXPECT_EQ(base64::decode(std_text), base64::Bytes(part.begin(), part.end()));
        const auto url_text = base64::encode_url(part);
        EXPECT_EQ(url_text.find('='), std::string::npos);
        EXPECT_EQ(base64::decode_url(url_text), base64::Bytes(part.begin(), part.end()));
    }
}

TEST(Base64, KnownVectorsAndPaddingOptional) {
    EXPECT_EQ(base64::encode(std::string_view("foob")), "Zm9vYg==");
    EXPECT_EQ(base64::encode_url(std::string_view("\xfb\xff")), "-_8");
    EXPECT_EQ(base64::decode("Zm9vYg"), base64::decode("Zm9vYg=="));
}

TEST(Base64, RejectsMalformedText) {
    for (const char* bad : {"Zm9v!", "Z", "Zm9vYg=", "Zm=9v", "Zm9vYg==="}) {
        EXPECT_THROW(base64::decode(bad), InvalidArgumentException) << bad;
    }
    EXPECT_THROW(base64::decode_url("ab+/"), InvalidArgumentException);
}

TEST(Errors, ChainWalksNestedCausesWithTypeNames) {
    std::exception_ptr failure;
    try {
        try {
            throw std::runtime_error("inner");
        } catch (...) {
            std::throw_with_nested(IllegalStateException("outer"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    auto chain = failure_chain(failure);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].type_name, "corvane::IllegalStateException");
    EXPECT_EQ(chain[0].short_type_name(), "IllegalStateException");
    EXPECT_EQ(chain[0].message, "outer");
    EXPECT_EQ(chain[1].type_name, "std::runtime_error");
    EXPECT_EQ(chain[1].message, "inner");
    EXPECT_FALSE(describe(GeneralException()).message.has_value());
}

TEST(Errors, ForeignExceptionThrownWithNestedKeepsItsOwnTypeName) {
    std::exception_ptr failure;
    try {
        try {
            throw GeneralException("cause");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("outer"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    auto chain = failure_chain(failure);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].type_name, "std::runtime_error");
    EXPECT_EQ(chain[0].short_type_name(), "runtime_error");
    EXPECT_EQ(chain[1].type_name, "corvane::GeneralException");
}

}  // namespace
}  // namespace corvane
