#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/ephemeral_key_files.hpp"
#include "cli/server_mixin.hpp"

namespace CLI {
class App;
}

namespace corvane::cli {

class KeyPair;

// `corvane issue <connectionTarget>`: makes an ephemeral key pair and has it certified.
class IssueCommand {
  public:
    ServerMixin serverMixin;
    std::string connectionTarget;
    std::optional<std::string> keyType;   // absent: ED25519
    std::optional<int> bitCount;          // RSA only
    std::optional<std::string> timezone;  // absent: the local system zone
    bool puttyPpk = false;

    int call();

    // Writes the private key, the public key text and the certificate text to
    // <temp>/corvane-ephemeral-{rsa|ed25519}-<random>, the same + ".pub" and + "-cert.pub", all
    // owner-only, and with `withPutty` makes the empty + ".ppk" beside them; returns the set.
    // keyType is normalizeType's result.
    static EphemeralKeyFiles writeEphemeralKeyFiles(const KeyPair& keyPair,
                                                    const std::string& publicKeyText,
                                                    const std::string& certificateText,
                                                    const std::string& keyType,
                                                    bool withPutty = false);

    // Fills the set's ".ppk" with the PuTTY form of its private key (writePuttyPpk into a folder
    // of our own). On failure the ".ppk" is removed and the failure passes on.
    static void writePuttyFile(EphemeralKeyFiles& files);

    // Converts the private key file to a PuTTY key file with `puttygen` from PATH. Not starting
    // the program is an InputOutputException; a non-zero exit or no file written is an
    // IllegalStateException carrying what the program printed.
    static void writePuttyPpk(const std::filesystem::path& privateKeyPath,
                              const std::filesystem::path& puttyKeyPath);

    // Makes the file owner read/write only (0600); where that cannot be done the file is left as
    // it is, silently.
    static void restrictPermissions(const std::filesystem::path& path);
};

CLI::App& setup_issue(CLI::App& parent, IssueCommand& command);

}  // namespace corvane::cli
