#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/java_text.hpp"

namespace corvane {
namespace {

using testing::to_hex;

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, WellFormedTextIsUnchanged) {
    const std::string text =
        "plain \x7F \xC3\xA9 \xE2\x82\xAC \xED\x9F\xBF \xEE\x80\x80 "
        "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF";
    EXPECT_EQ(utf8::decode_replacing(text), text);
    EXPECT_EQ(utf8::decode_replacing(std::string_view("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Utf8, MalformedSequencesBecomeReplacementCharacters) {
    const struct {
        const char* input;
        std::string expected;
    } cases[] = {
        {"\x80", R},
        {"\xBF"
         "A",
         std::string(R) + "A"},
        {"\xC0\xAF", std::string(R) + R},  // overlong lead
        {"\xC2", R},                       // cut short at the end
        {"\xC2"
         "A",
         std::string(R) + "A"},
        {"\xE2\x82", R},  // one replacement for the valid prefix
        {"\xE2\x82"
         "A",
         std::string(R) + "A"},
        {"\xE0\x80\x80", std::string(R) + R + R},  // overlong three-byte form
        {"\xED\xA0\x80", R},                       // a surrogate: one replacement for three
        {"\xED\xA0", R},
        {"\xF0\x9F\x98", R},
        {"\xF0\x9F\x98"
         "A",
         std::string(R) + "A"},
        {"\xF0\x9F"
         "A",
         std::string(R) + "A"},
        {"\xF0\x80\x80\x80", std::string(R) + R + R + R},
        {"\xF4\x90\x80\x80", std::string(R) + R + R + R},  // beyond U+10FFFF
        {"\xF5\x80", std::string(R) + R},
        {"\xFF", R},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::decode_replacing(c.input), c.expected) << c.input;
}

// The decoder must split malformed input exactly as Java's String(byte[], UTF_8) does: one JVM
// run decodes a corpus of edge bytes in every short combination plus random sequences.
TEST(Utf8, AgreesWithJava) {
    const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                   0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                   0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};
    std::vector<std::string> corpus;
    for (unsigned char a : edges) {
        corpus.push_back(std::string(1, static_cast<char>(a)));
        for (unsigned char b : edges) {
            corpus.push_back({static_cast<char>(a), static_cast<char>(b)});
            if (a < 0xC0) continue;  // longer forms only matter after a lead byte
            for (unsigned char c : edges) {
                corpus.push_back(
                    {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
                if (a < 0xF0) continue;
                for (unsigned char d : edges) {
                    corpus.push_back({static_cast<char>(a), static_cast<char>(b),
                                      static_cast<char>(c), static_cast<char>(d)});
                }
            }
        }
    }
    std::mt19937 random(20240611);
    for (int i = 0; i < 5000; ++i) {
        std::string s(1 + random() % 12, '\0');
        for (auto& ch : s) {
            // Mostly edge bytes, some of them with low bits flipped.
            const auto flip = random() % 4 == 0 ? random() % 64 : 0;
            ch = static_cast<char>(edges[random() % sizeof edges] ^ flip);
        }
        corpus.push_back(s);
    }

    const auto java = testing::java_text(corpus);
    int mismatches = 0;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const std::string ours = utf8::decode_replacing(corpus[i]);
        if (ours != java[i].decoded && ++mismatches <= 10) {
            ADD_FAILURE() << "input " << to_hex(corpus[i]) << ": ours " << to_hex(ours) << ", Java "
                          << to_hex(java[i].decoded);
        }
    }
    EXPECT_EQ(mismatches, 0) << "of " << corpus.size();
}

}  // namespace
}  // namespace corvane
