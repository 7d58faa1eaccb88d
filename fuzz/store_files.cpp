// The store's files as anybody could have left them: the first input byte picks the file
// (config.json, defaults.json, target-servers.json or dpop-key.enc), the rest is its content.
// Every reading operation of the store then either gives a value or fails with the project's
// own kinds; credentials that read once read the same again (also after a legacy token was
// stored anew).
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cli/filesystem_device_store.hpp"
#include "fuzz_support.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::Exception;
using corvane::cli::FilesystemDeviceStore;

const std::string kServer = "https://corvane.example:8443";

FilesystemDeviceStore& store() {
    static const std::unique_ptr<FilesystemDeviceStore> made = [] {
        auto s = std::make_unique<FilesystemDeviceStore>(corvane::fuzz::scratchFolder() / "store",
                                                         "fuzz-secret");
        s->initServer(kServer);
        s->buildHsm(kServer);  // the keystore, made once; each input only opens it
        return s;
    }();
    return *made;
}

std::array<fs::path, 4> files() {
    const fs::path base = store().baseDir();
    const fs::path server = store().serverDir(kServer);
    return {server / "config.json", base / "defaults.json", base / "target-servers.json",
            server / "dpop-key.enc"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::fuzz;
    if (size == 0) return 0;
    FilesystemDeviceStore& s = store();
    const auto paths = files();
    for (const auto& p : paths) fs::remove(p);
    {
        std::ofstream out(paths[data[0] % paths.size()], std::ios::binary);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }

    std::optional<std::string> defaultServer;
    if (survives<Exception>([&] { defaultServer = s.getDefaultServer(); }) && defaultServer) {
        check(!corvane::text::is_blank(*defaultServer), "a blank default server");
    }
    survives<Exception>([&] { s.readTargetServerMappings(); });
    survives<Exception>([&] { s.lookupServerForTarget("host.example", 22); });
    survives<Exception>([&] { s.listServers(); });
    survives<Exception>([&] { s.loadDpopSigner(kServer); });

    std::optional<corvane::lib::DeviceCredentials> first;
    if (survives<Exception>([&] { first = s.loadCredentials(kServer); }) && first) {
        std::optional<corvane::lib::DeviceCredentials> second;
        mustSucceed([&] { second = s.loadCredentials(kServer); }, "credentials read only once");
        check(second == first, "credentials read differently the second time");
    }
    return 0;
}
