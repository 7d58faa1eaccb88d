#pragma once
// The OpenSSH private key file ("openssh-key-v1"), unencrypted, as ssh-keygen writes it with an
// empty passphrase.

#include <string>
#include <string_view>

#include "cli/key_pair.hpp"

namespace corvane::cli::openssh {

// The armoured file text, lines ending in LF. It holds the private key in clear: wipe it after
// use.
std::string formatPrivateKeyFile(const KeyPair& keyPair, std::string_view comment = {});

struct PrivateKeyFile {
    KeyPair keyPair;
    std::string comment;
};

// Reads an unencrypted key file holding one key; anything else is an InvalidArgumentException.
PrivateKeyFile parsePrivateKeyFile(std::string_view text);

}  // namespace corvane::cli::openssh
