/*
 * Checks text helpers, Base64 coding and the description of nested exceptions, mostly against
 * expected values written out by hand. Blank detection and lower-casing are also compared with
 * Java: utf8_of builds one string per code point, a single java_text call takes the whole corpus,
 * and the answers are matched by index. The tests share no state, so they can run in any order.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/java_text.hpp"
#include "util/base64.hpp"
#include "util/errors.hpp"

namespace corvane {
namespace {

using testing::to_hex;

// Picks the length by range, puts the top bits in the lead byte and six more bits in each byte
// after it. U+20AC is below 0x10000, so it gives E0|02, 80|02 and 80|2C, that is E2 82 AC.
// Surrogates are not refused here and would come out ill-formed, so the caller has to skip them.
std::string utf8_of(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

TEST(Text, TrimTakesTheControlCharactersAndBlankOnlyWhiteSpace) {
    // The two functions use different sets: trim removes \x01, which is_blank does not count as
    // white space, and keeps U+2003, which is_blank does count.
    EXPECT_EQ(text::trim(" \t\r\n a b \x01"), "a b");
    EXPECT_EQ(text::trim(""), "");
    EXPECT_EQ(text::trim("\u2003a\u2003"), "\u2003a\u2003");

    EXPECT_TRUE(text::is_blank(""));
    EXPECT_TRUE(text::is_blank(" \t\n\x0b\x0c\r\x1c\x1d\x1e\x1f"));
    EXPECT_TRUE(text::is_blank("\u2003\u3000\u2028\u1680"));
    EXPECT_FALSE(text::is_blank(" x "));
    // Control characters that are not white space, the no-break spaces, ill-formed bytes.
    for (const char* notBlank : {"\x01", " \x7f", "\x1b", "\u0085", "\u00A0", "\u2007", "\u202F",
                                 "\u180E", "\xFF", " \xE2\x80"}) {
        EXPECT_FALSE(text::is_blank(notBlank)) << to_hex(notBlank);
    }
    // Without the explicit length the literal would end at its NUL and become an empty string,
    // which counts as blank.
    EXPECT_FALSE(text::is_blank(std::string_view("\0", 1)));
}

TEST(Text, LowerCasingFollowsTheRootLocale) {
    EXPECT_EQ(text::to_lower_root("B\u00DCCHER.Example"), "b\u00FCcher.example");
    EXPECT_EQ(text::to_lower_root("\u0130"), "i\u0307");  // İ: i and a combining dot above
    EXPECT_EQ(text::to_lower_root("I"), "i");             // not the dotless ı
    // ΟΔΟΣ: a capital sigma that ends a word is the final ς; alone, or inside a word, σ.
    EXPECT_EQ(text::to_lower_root("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");
    EXPECT_EQ(text::to_lower_root("\u03A3"), "\u03C3");
    EXPECT_EQ(text::to_lower_root("\u03A3\u0391"), "\u03C3\u03B1");
    // The final-sigma rule looks past a full stop for a following letter. It finds the G here, so
    // the sigma is not final.
    EXPECT_EQ(text::to_lower_root("\u039F\u0394\u039F\u03A3.GR"), "\u03BF\u03B4\u03BF\u03C3.gr");
    // Unicode's own rule for the end of a word. (The Java platform asks its word iterator
    // instead, which lets a hyphen join words, and gives σ here.)
    EXPECT_EQ(text::to_lower_root("\u039F\u0394\u039F\u03A3-GR"), "\u03BF\u03B4\u03BF\u03C2-gr");
    EXPECT_EQ(text::to_lower_root(""), "");
    EXPECT_EQ(text::to_lower_root(std::string_view("A\0B", 3)), std::string("a\0b", 3));
    // Ill-formed bytes come out as U+FFFD; the rest is lower-cased all the same.
    EXPECT_EQ(text::to_lower_root("B\xFF-CHER"), "b\uFFFD-cher");
    EXPECT_EQ(text::to_lower_root("\xC3"), "\uFFFD");
}

// Every code point on its own and a few texts whose letters depend on their neighbours, against
// the Java platform itself. Characters newer than its Unicode version are only checked for
// white space.
TEST(Text, BlankAndLowerCaseAgreeWithJava) {
    std::vector<std::string> corpus;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        corpus.push_back(utf8_of(cp));
    }
    for (const char* text :
         {"\u039F\u0394\u039F\u03A3 \u039A\u0391\u0399", "\u039F\u0394\u039F\u03A3.GR", "A\u03A3.",
          "\u03A3\u03A3\u03A3", "\u0130STANBUL", "I\u0307", "\u01C5\u01C4", "\u1E9E", "B\xFF-CHER",
          "\xED\xA0\x80-A", "\U00010400", " \t\u2003\u3000\n", "\u00A0 ", "", "\r\n"}) {
        corpus.emplace_back(text);
    }

    // java[i] answers corpus[i], so the corpus must keep its order from here on.
    const auto java = testing::java_text(corpus);
    int mismatches = 0;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const std::string& s = corpus[i];
        const bool oursBlank = text::is_blank(s);
        // The counter goes up only on a real difference, and the first ten, over both checks
        // together, are printed. Later ones still count toward the total below, so a broad break
        // does not flood the log.
        if (oursBlank != java[i].blank && ++mismatches <= 10) {
            ADD_FAILURE() << "blank " << to_hex(s) << ": ours " << oursBlank;
        }
        const std::string oursLower = text::to_lower_root(s);
        if (java[i].known && oursLower != java[i].lower && ++mismatches <= 10) {
            ADD_FAILURE() << "lower " << to_hex(s) << ": ours " << to_hex(oursLower) << ", Java "
                          << to_hex(java[i].lower);
        }
    }
    EXPECT_EQ(mismatches, 0) << "of " << corpus.size();
}

TEST(Text, ExcerptKeepsShortTextsAndCutsLongOnesAtACharacter) {
    EXPECT_EQ(text::excerpt("", 4), "");
    EXPECT_EQ(text::excerpt("abcd", 4), "abcd");
    // The limit covers only the bytes kept; the ellipsis and the note with the full length come on
    // top of it.
    EXPECT_EQ(text::excerpt("abcde", 4), "abcd\u2026 (5 bytes in all)");
    // "\xE2\x82\xAC" is one character (the euro sign): never split.
    EXPECT_EQ(text::excerpt("ab\xE2\x82\xAC", 4), "ab\u2026 (5 bytes in all)");
    // The three letters and the euro sign fill exactly 6 bytes, so the whole character stays. The
    // d is appended separately because \xACd would be read as a single hex escape.
    EXPECT_EQ(text::excerpt(std::string("abc\xE2\x82\xAC") + 'd', 6),
              "abc\xE2\x82\xAC\u2026 (7 bytes in all)");
    EXPECT_EQ(text::excerpt(std::string(1 << 20, 'x'), 256).size(),
              256 + std::string("\u2026 (1048576 bytes in all)").size());
    // A third byte would be the euro sign's lead byte alone, so the prefix goes back to 2 bytes.
    EXPECT_EQ(text::utf8_prefix("ab\xE2\x82\xAC", 3), "ab");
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
    // C2 begins a C1 character only when a byte from 80 to 9F follows. C2 A0 is the no-break
    // space, just past that range, and C2 41 is no sequence at all.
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
    // The first three bytes fill four characters; the b left over takes two more and two padding
    // signs.
    EXPECT_EQ(base64::encode(std::string_view("foob")), "Zm9vYg==");
    // FB FF splits into 111110, 111111 and 1111 filled up with 00, that is 62, 63 and 60: the
    // characters -, _ and 8.
    EXPECT_EQ(base64::encode_url(std::string_view("\xfb\xff")), "-_8");
    EXPECT_EQ(base64::decode("Zm9vYg"), base64::decode("Zm9vYg=="));
}

TEST(Base64, RejectsMalformedText) {
    // In order: a character outside the alphabet, a lone character with too few bits for a byte,
    // one padding sign where two are due, padding in the middle, and one sign too many. Padding
    // may be left out entirely but not be wrong.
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
            // This has to run inside the handler, since it captures the exception being handled as
            // the cause of the new one.
            std::throw_with_nested(IllegalStateException("outer"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    auto chain = failure_chain(failure);
    // Fatal on a wrong size, because the lines below index both entries.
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
            // std::runtime_error has no nesting of its own, so the library throws an unspecified
            // type derived from both it and std::nested_exception. The chain has to report the
            // plain base name, not that wrapper's.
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
