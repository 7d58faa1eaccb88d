/*
 * Asks one JVM run about all texts, sent as lines of hexadecimal so that newlines and ill-formed
 * bytes inside a text cannot break the framing, and parses four whitespace-separated fields per
 * answer.
 */
#include "support/java_text.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/process.hpp"

namespace corvane::testing {
namespace {

std::string from_hex(const std::string& hex) {
    // An empty text comes as "-", since the >> that splits the answers would skip an empty field
    // and shift the rest.
    if (hex == "-") return {};
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

}  // namespace

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (char ch : bytes) {
        // Unsigned, since a negative char would index before the digits; 0xc3 gives "c3".
        const auto b = static_cast<unsigned char>(ch);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::vector<JavaText> java_text(const std::vector<std::string>& texts) {
    std::string input;
    for (const auto& s : texts) input += to_hex(s) + "\n";
    ProcessOptions options;
    options.stdin_data = input;
    const auto java =
        run({"java", std::string(CORVANE_TESTS_DIR) + "/support/JavaText.java"}, options);
    EXPECT_EQ(java.exit_code, 0) << java.err;

    std::vector<JavaText> answers;
    std::istringstream lines(java.out);
    std::string decoded, lower;
    char blank = 0, known = 0;
    while (answers.size() < texts.size() && lines >> decoded >> lower >> blank >> known) {
        answers.push_back({from_hex(decoded), from_hex(lower), blank == '1', known == '1'});
    }
    EXPECT_EQ(answers.size(), texts.size()) << "answers from Java";
    // Pads with default answers after a failure, so that callers can still index by text.
    answers.resize(texts.size());
    return answers;
}

}  // namespace corvane::testing
