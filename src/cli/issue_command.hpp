#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/ephemeral_key_files.hpp"
#include "cli/private_folder.hpp"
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
    // owner-only; returns the set. With `puttyFolder` it also makes the empty + ".ppk" beside
    // them and writes the same private key into the folder under the base's file name.
    // keyType is normalizeType's result.
    static EphemeralKeyFiles writeEphemeralKeyFiles(const KeyPair& keyPair,
                                                    const std::string& publicKeyText,
                                                    const std::string& certificateText,
                                                    const std::string& keyType,
                                                    PrivateFolder* puttyFolder = nullptr);

    // Fills the set's ".ppk" with the PuTTY form of the key copy in `folder` (writePuttyPpk
    // there). On failure the ".ppk" is removed and the failure passes on.
    static void writePuttyFile(EphemeralKeyFiles& files, PrivateFolder& folder);

    // Converts the private key file `privateKeyName` in `folder` to the PuTTY key file
    // `puttyKeyName` there, with `puttygen` from PATH run in the folder. Not starting the
    // program is an InputOutputException; a non-zero exit or no file written is an
    // IllegalStateException carrying what the program printed.
    static void writePuttyPpk(PrivateFolder& folder, const std::string& privateKeyName,
                              const std::string& puttyKeyName);

    // Makes the file owner read/write only (0600); where that cannot be done the file is left as
    // it is, silently.
    static void restrictPermissions(const std::filesystem::path& path);
};

CLI::App& setup_issue(CLI::App& parent, IssueCommand& command);

}  // namespace corvane::cli
