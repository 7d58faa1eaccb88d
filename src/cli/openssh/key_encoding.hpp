#pragma once
// OpenSSH encodings of a key pair: the public-key blob and its one-line text, and the private
// key as the key file and the agent carry it.

#include <string>
#include <string_view>

#include "cli/key_pair.hpp"
#include "cli/openssh/ssh_wire.hpp"

namespace corvane::cli::openssh {

// "ssh-ed25519" or "ssh-rsa".
std::string_view keyTypeName(KeyPair::Algorithm algorithm);

// string type name, then the public numbers ("ssh-rsa": mpint e, mpint n).
Bytes publicKeyBlob(const KeyPair& keyPair);
// "<type name> <Base64 of the blob>": no comment, no line end.
std::string publicKeyText(const KeyPair& keyPair);

// string public key, string private key || public key: the Ed25519 private part of the key file and
// of the agent's add-identity request alike.
void writeEd25519Private(SshWriter& out, const KeyPair::Ed25519Parts& parts);

// The key as an OpenSSH key file's private section and the agent's add-identity request hold it:
// string type name, then for Ed25519 string public key, string private key || public key; for RSA
// mpint n, e, d, iqmp, p, q. No comment.
void writePrivateKey(SshWriter& out, const KeyPair& keyPair);
// The reverse; an unknown type name or inconsistent numbers are an InvalidArgumentException.
KeyPair readPrivateKey(SshReader& in);

}  // namespace corvane::cli::openssh
