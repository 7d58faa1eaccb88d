#pragma once
// Making a 2048-bit keystore is the slow step of a store test, so a suite makes one and copies it
// into each server folder that a test wants to find prepared.

#include <filesystem>
#include <string>

#include "cli/filesystem_device_store.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {

class SharedKeystore {
  public:
    SharedKeystore() {
        const std::string url = "https://keystore-maker";
        cli::FilesystemDeviceStore maker(dir_.path());
        maker.encryptToken(url, std::string("warm-up"));
        file_ = maker.serverDir(url) / "corvane-hsm.p12";
    }

    // Into `folder`, which is made when missing; a keystore already there is replaced.
    void copyInto(const std::filesystem::path& folder) const {
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(file_, folder / "corvane-hsm.p12",
                                   std::filesystem::copy_options::overwrite_existing);
    }

  private:
    TempDir dir_;
    std::filesystem::path file_;
};

}  // namespace corvane::testing
