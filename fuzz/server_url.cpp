// ServerUrlNormalizer on any text: an InvalidArgumentException or a canonical URL that stays as
// it is when normalised again and names a server folder that stays inside the store.
#include <filesystem>
#include <string>

#include "cli/filesystem_device_store.hpp"
#include "fuzz_support.hpp"
#include "lib/server_url_normalizer.hpp"

// Normalises the input once, feeds the result back in to show that it no longer changes, and then
// derives the store's folder name and path from it. Text that the first call refuses ends the run
// early; from then on any refusal is a fault.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::fuzz;
    using corvane::InvalidArgumentException;
    using corvane::cli::FilesystemDeviceStore;
    using corvane::lib::ServerUrlNormalizer;

    std::string canonical;
    const std::string text(asText(data, size));
    if (!survives<InvalidArgumentException>(
            [&] { canonical = ServerUrlNormalizer::normalize(text); })) {
        return 0;
    }
    check(canonical.starts_with("https://") || canonical.starts_with("http://"),
          "a canonical URL starts with its lower-case scheme");

    std::string twice;
    mustSucceed([&] { twice = ServerUrlNormalizer::normalize(canonical); },
                "a canonical URL is refused: " + canonical);
    check(twice == canonical, "normalising twice changes the URL: " + canonical + " -> " + twice);

    std::string key;
    mustSucceed([&] { key = FilesystemDeviceStore::toServerKey(canonical); },
                "a canonical URL has no server folder: " + canonical);
    // Joined to the base, "." would mean the store itself and ".." its parent.
    check(!key.empty() && key != "." && key != "..",
          "server folder name is empty, . or ..: " + key);
    check(key.find('/') == std::string::npos && key.find('\0') == std::string::npos,
          "server folder name holds a / or a NUL: " + key);

    const std::filesystem::path base = "/store";
    const FilesystemDeviceStore store(base);
    // parent_path() works on the text alone: /store/a passes, /store/a/b has the parent /store/a
    // and fails. /store/.. would pass as well, which is why the name is checked above.
    check(store.serverDir(canonical).parent_path() == base, "server folder outside the store");
    return 0;
}
