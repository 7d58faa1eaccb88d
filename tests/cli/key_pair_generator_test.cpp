// Which key the --type and --bits values give, and the refusals, with their exact messages.
#include "cli/key_pair_generator.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "cli/openssh/key_encoding.hpp"
#include "support/failure_message.hpp"
#include "util/errors.hpp"

namespace corvane::cli {
namespace {

using Algorithm = KeyPair::Algorithm;
using testing::failure_message;

TEST(NormalizeType, AcceptedSpellings) {
    struct Case {
        std::optional<std::string> type;
        std::optional<int> bits;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "ED25519"},
        {std::nullopt, 4096, "RSA"},
        // No check on the bit count here, not even a nonsensical one.
        {std::nullopt, -1, "RSA"},
        {"", std::nullopt, "ED25519"},
        {" \t\n", std::nullopt, "ED25519"},
        {" \t", 2048, "RSA"},
        {"rsa", std::nullopt, "RSA"},
        {"Rsa", 1024, "RSA"},
        {"ed25519", std::nullopt, "ED25519"},
        {"  eD25519\t", std::nullopt, "ED25519"},
        {"\x01RSA\x1f", std::nullopt, "RSA"},
        // The type wins over a bit count; generateKeyPair refuses the pair later.
        {"ED25519", 4096, "ED25519"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.value_or("<absent>"));
        EXPECT_EQ(normalizeType(c.type, c.bits), c.expected);
    }
}

TEST(NormalizeType, RefusesOtherTypes) {
    for (const std::string type : {"DSA", "ECDSA", "ecdsa-sha2-nistp256", "ssh-rsa", "ssh-ed25519",
                                   "ED 25519", "RSA2", "ED448", "R SA"}) {
        SCOPED_TRACE(type);
        try {
            normalizeType(type, std::nullopt);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgumentException& e) {
            EXPECT_STREQ(e.what(), "Key type must be ED25519 or RSA");
        }
    }
}

TEST(GenerateKeyPair, RefusesBadBitCounts) {
    struct Case {
        std::string type;
        int bits;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"ED25519", 0, "Bit count is not supported for ED25519 keys"},
        {"ED25519", 256, "Bit count is not supported for ED25519 keys"},
        {"ED25519", 4096, "Bit count is not supported for ED25519 keys"},
        {"ED25519", -1, "Bit count is not supported for ED25519 keys"},
        {"RSA", 2047, "RSA bit count must be >= 2048"},
        {"RSA", 1024, "RSA bit count must be >= 2048"},
        {"RSA", 0, "RSA bit count must be >= 2048"},
        {"RSA", -3072, "RSA bit count must be >= 2048"},
        {"RSA", INT_MIN, "RSA bit count must be >= 2048"},
        {"RSA", 16385, "RSA bit count must be <= 16384"},
        {"RSA", INT_MAX, "RSA bit count must be <= 16384"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + std::to_string(c.bits));
        try {
            generateKeyPair(c.type, c.bits);
            ADD_FAILURE() << "generated";
        } catch (const InvalidArgumentException& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(RefuseOversizedRsaKey, OnlyWhenTheOptionsAskForRsa) {
    struct Case {
        std::optional<std::string> type;
        std::optional<int> bits;
    };
    for (const Case& c : {Case{std::nullopt, 16385}, Case{" rsa ", 20000}, Case{"RSA", INT_MAX}}) {
        EXPECT_EQ(failure_message<InvalidArgumentException>(
                      [&] { refuseOversizedRsaKey(c.type, c.bits); }),
                  "RSA bit count must be <= 16384")
            << c.type.value_or("(no type)") << " " << *c.bits;
    }
    // Everything else is for normalizeType and generateKeyPair to judge, after the probe.
    for (const Case& c : {Case{"RSA", 16384}, Case{"RSA", 1024}, Case{"RSA", std::nullopt},
                          Case{"ED25519", 20000}, Case{"DSA", 20000}, Case{std::nullopt, 4096}}) {
        EXPECT_NO_THROW(refuseOversizedRsaKey(c.type, c.bits))
            << c.type.value_or("(no type)") << " " << c.bits.value_or(0);
    }
}

TEST(GenerateKeyPair, Ed25519ByDefault) {
    const KeyPair a = generateKeyPair(normalizeType(std::nullopt, std::nullopt), std::nullopt);
    const KeyPair b = generateKeyPair("ED25519", std::nullopt);
    ASSERT_EQ(a.algorithm(), Algorithm::Ed25519);
    EXPECT_EQ(a.ed25519().publicKey.size(), 32u);
    EXPECT_EQ(a.ed25519().privateKey.size(), 32u);
    EXPECT_NE(a.ed25519().publicKey, b.ed25519().publicKey);
    EXPECT_TRUE(openssh::publicKeyText(a).starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
}

TEST(GenerateKeyPair, RsaSizes) {
    struct Case {
        std::optional<std::string> type;
        std::optional<int> bits;
        int expectedBits;
    };
    const std::vector<Case> cases = {
        {"rsa", std::nullopt, 3072},  // the default size
        {"RSA", 2048, 2048},          // the smallest accepted
        {std::nullopt, 4096, 4096},   // a bit count alone asks for RSA
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectedBits);
        const KeyPair key = generateKeyPair(normalizeType(c.type, c.bits), c.bits);
        ASSERT_EQ(key.algorithm(), Algorithm::Rsa);
        EXPECT_EQ(key.bits(), c.expectedBits);
        EXPECT_EQ(key.rsa().e, (KeyPair::Bytes{0x01, 0x00, 0x01}));
        EXPECT_TRUE(openssh::publicKeyText(key).starts_with("ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB"));
    }
}

}  // namespace
}  // namespace corvane::cli
