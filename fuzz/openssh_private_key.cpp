// parsePrivateKeyFile on any text: an InvalidArgumentException or a key pair that, written as a
// key file again, reads back with the same public key and comment.
#include <string>

#include "cli/openssh/key_encoding.hpp"
#include "cli/openssh/private_key_file.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::fuzz;
    using namespace corvane::cli::openssh;
    using corvane::InvalidArgumentException;

    std::optional<PrivateKeyFile> file;
    if (!survives<InvalidArgumentException>(
            [&] { file = parsePrivateKeyFile(asText(data, size)); })) {
        return 0;
    }
    const std::string written = formatPrivateKeyFile(file->keyPair, file->comment);
    std::optional<PrivateKeyFile> again;
    mustSucceed([&] { again = parsePrivateKeyFile(written); },
                "a key file written out again is refused");
    check(publicKeyBlob(again->keyPair) == publicKeyBlob(file->keyPair) &&
              again->comment == file->comment,
          "a key file written out again reads differently");
    return 0;
}
