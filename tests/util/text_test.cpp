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

TEST(Text, ExcerptKeepsShortTextsAndCutsLongOnesAtACharacter) {
    EXPECT_EQ(text::excerpt("", 4), "");
    EXPECT_EQ(text::excerpt("abcd", 4), "abcd");
    EXPECT_EQ(text::excerpt("abcde", 4), "abcd\u2026 (5 bytes in all)");
    // "\xE2\x82\xAC" is one character (the euro sign): never split.
    EXPECT_EQ(text::excerpt("ab\xE2\x82\xAC", 4), "ab\u2026 (5 bytes in all)");
    EXPECT_EQ(text::excerpt(std::string("abc\xE2\x82\xAC") + 'd', 6), "abc\xE2\x82\xAC\u2026 (7 bytes in all)");
    EXPECT_EQ(text::excerpt(std::string(1 << 20, 'x'), 256).size(),
              256 + std::string("\u2026 (1048576 bytes in all)").size());
    EXPECT_EQ(text::utf8_prefix("ab\xE2\x82\xAC", 3), "ab");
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
