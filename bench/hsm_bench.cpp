// Cost of one stored value as the store pays it: a new provider with a fresh keystore read, then
// one encryption or decryption.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "hsm/encrypt/software_encryption_provider.hpp"
#include "util/platform.hpp"

namespace {

using pellisar::hsm::encrypt::SoftwareEncryptionProvider;

// Times one encryption and one decryption of a 900-character token, with a provider built anew in
// every iteration. Each benchmark makes its own temporary folder and calls provider_for once
// before the loop, so the keystore is already there. The loop calls provider_for again on the same
// folder, which puts build() and init() inside the measured time. The folder goes when the
// benchmark function returns.
const std::string kToken(900, 't');  // about the size of an access token

class KeystoreFolder {
  public:
    KeystoreFolder() {
        std::string pattern = (corvane::platform::temp_directory() / "hsm-bench-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string, and only after the call does it hold the real path.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~KeystoreFolder() {
        // With the error code, a file system failure is dropped instead of thrown out of the
        // destructor, which would end the program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time, possibly while the other is still in use.
    KeystoreFolder(const KeystoreFolder&) = delete;
    KeystoreFolder& operator=(const KeystoreFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

SoftwareEncryptionProvider provider_for(const std::filesystem::path& dir) {
    auto provider = SoftwareEncryptionProvider::Builder()
                        .setKeystoreDir(dir.string())
                        .setKeystoreSubdir("")
                        .setKeystoreFileName("corvane-hsm.p12")
                        .setKeyAlias("corvane-cli")
                        .setKeystorePassword("bench-keystore-password")
                        .setRsaKeySize(2048)
                        .setEnabled(true)
                        .build();
    provider.init();
    return provider;
}

void BM_EncryptWithFreshProvider(benchmark::State& state) {
    KeystoreFolder folder;
    provider_for(folder.path());  // the keystore exists before timing starts
    for (auto _ : state) {
        benchmark::DoNotOptimize(provider_for(folder.path()).encrypt(kToken));
    }
}
BENCHMARK(BM_EncryptWithFreshProvider)->Unit(benchmark::kMillisecond);

void BM_DecryptWithFreshProvider(benchmark::State& state) {
    KeystoreFolder folder;
    // Sealed by one provider and opened by others, so decryption depends on each of them finding
    // the same key in the folder.
    const std::string envelope = provider_for(folder.path()).encrypt(kToken);
    for (auto _ : state) {
        benchmark::DoNotOptimize(provider_for(folder.path()).decrypt(envelope));
    }
}
BENCHMARK(BM_DecryptWithFreshProvider)->Unit(benchmark::kMillisecond);

}  // namespace
