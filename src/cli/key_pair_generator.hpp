#pragma once
// The ephemeral key pair that `issue` and `agent` have certified: which kind and size, and
// making it.

#include <optional>
#include <string>

#include "cli/key_pair.hpp"

namespace corvane::cli {

inline constexpr int kDefaultRsaBits = 3072;
inline constexpr int kMinimumRsaBits = 2048;
// OpenSSH refuses larger RSA keys, and making one takes minutes.
inline constexpr int kMaximumRsaBits = 16384;

// "ED25519" or "RSA" from the --type text (any case, surrounding white space ignored). Without a
// type, a bit count asks for RSA and its absence for Ed25519. Anything else is an
// InvalidArgumentException.
std::string normalizeType(const std::optional<std::string>& type, std::optional<int> bitCount);

// Refuses, with an InvalidArgumentException, a bit count above kMaximumRsaBits when --type and
// --bits ask for RSA; anything else is left to normalizeType and generateKeyPair. Cheap, so the
// commands run it before they probe the target.
void refuseOversizedRsaKey(const std::optional<std::string>& type, std::optional<int> bitCount);

// A fresh key pair of a type from normalizeType. Ed25519 takes no bit count; RSA defaults to
// kDefaultRsaBits, refuses fewer than kMinimumRsaBits or more than kMaximumRsaBits and uses the
// exponent 65537.
KeyPair generateKeyPair(const std::string& keyType, std::optional<int> bitCount);

}  // namespace corvane::cli
