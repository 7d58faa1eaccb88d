#pragma once
// The credential store on disk: everything under ~/.corvane, one folder per server.
//
//   defaults.json          the default server
//   target-servers.json    SSH target ("host:port") -> server URL, in insertion order
//   <server key>/config.json      the server's tokens, each encrypted on its own
//   <server key>/dpop-key.enc     the device's private JWK, encrypted
//   <server key>/corvane-hsm.p12  the RSA key pair that wraps the data keys
//   <server key>/dpop-key.enc.pending  a new device key while an enrolment is being saved
//   <server key>/store.lock       the lock file of lockServer
//
// Folders are created owner-only (0700) and every file is written owner-only (0600), replaced
// atomically; a base folder that others could reach is narrowed when it is written to. Every file
// is read as a regular file of at most 1 MiB. Nothing is cached: each operation reads the files
// afresh.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hsm/encrypt/software_encryption_provider.hpp"
#include "lib/abstract_file_device_store.hpp"
#include "lib/device_store.hpp"

namespace corvane::cli {

class FilesystemDeviceStore : public lib::DeviceStore {
  public:
    static constexpr std::string_view kDefaultStoreSecret = "plumtree-plumtree";
    // When set and not empty, the store secret of defaultStore().
    static constexpr const char* kStoreSecretVariable = "CORVANE_STORE_SECRET";

    // The stored files share the shapes of the contract's data classes.
    using StoredCredentials = lib::AbstractFileDeviceStore::StoredCredentials;
    using DefaultsRecord = lib::AbstractFileDeviceStore::DefaultsRecord;

    // A map that keeps its keys in insertion order; a value read as null stays null.
    class TargetMap {
      public:
        using Entry = std::pair<std::string, std::optional<std::string>>;

        // An existing key keeps its place and takes the new value; a new key goes to the end.
        void put(std::string key, std::optional<std::string> value);
        // nullptr when the key is not in the map.
        const std::optional<std::string>* find(std::string_view key) const;

        std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
        std::vector<Entry>::const_iterator end() const { return entries_.end(); }
        std::size_t size() const { return entries_.size(); }
        bool empty() const { return entries_.empty(); }

        bool operator==(const TargetMap&) const = default;

      private:
        std::vector<Entry> entries_;
    };

    // target-servers.json.
    struct TargetServerMappings {
        TargetServerMappings() = default;
        explicit TargetServerMappings(std::optional<TargetMap> m) : mappings(std::move(m)) {}

        std::optional<TargetMap> mappings;
    };

    // Touches no file.
    explicit FilesystemDeviceStore(std::filesystem::path baseDir,
                                   std::string storeSecret = std::string(kDefaultStoreSecret));
    ~FilesystemDeviceStore() override;
    FilesystemDeviceStore(const FilesystemDeviceStore&) = delete;
    FilesystemDeviceStore& operator=(const FilesystemDeviceStore&) = delete;

    // ~/.corvane with the store secret from $CORVANE_STORE_SECRET, else the built-in default.
    static FilesystemDeviceStore defaultStore();

    const std::filesystem::path& baseDir() const { return baseDir_; }

    // DeviceStore. initServer also fails (IllegalStateException) when the server folder holds a
    // keystore that the store secret does not open, before an enrolment asks the server for
    // anything; it never removes or replaces that keystore.
    void initServer(const std::string& serverUrl) override;
    void saveCredentials(const lib::DeviceCredentials& credentials) override;
    std::optional<lib::DeviceCredentials> loadCredentials(const std::string& serverUrl) override;
    void saveDpopPrivateKey(const std::string& serverUrl, const std::string& jwkJson) override;
    std::string loadDpopPrivateKey(const std::string& serverUrl) override;
    // A key that cannot be read is a failure that names dpop-key.enc and says what to do.
    lib::DpopSigner loadDpopSigner(const std::string& serverUrl) override;
    void setDefaultServer(const std::string& serverUrl) override;
    std::optional<std::string> getDefaultServer() override;
    // The new key goes to dpop-key.enc.pending, then config.json names it (the moment the save
    // takes effect), then the pending key is renamed over dpop-key.enc. Every load first settles
    // a pending key that an interrupted save left: kept when config.json names it, else dropped.
    void saveDpopKeyAndCredentials(const std::string& serverUrl, const std::string& jwkJson,
                                   const lib::DeviceCredentials& credentials) override;
    // An exclusive flock on store.lock in the server folder, which must exist.
    std::unique_ptr<ServerLock> lockServer(const std::string& serverUrl) override;

    // How long lockServer waits for another process; one minute unless set.
    void setLockTimeout(std::chrono::milliseconds timeout) { lockTimeout_ = timeout; }

    // The serverUrl of every server folder with a readable config.json, in directory order.
    std::vector<std::string> listServers() const;

    // The --server option when given (normalised and remembered for the target), else the
    // server remembered for the target, else the default server.
    std::string resolveServerForTarget(const std::optional<std::string>& server,
                                       std::string_view hostname, std::int32_t port);
    std::optional<std::string> lookupServerForTarget(std::string_view hostname,
                                                     std::int32_t port) const;
    void rememberServerForTarget(std::string_view hostname, std::int32_t port,
                                 const std::string& serverUrl);
    TargetMap readTargetServerMappings() const;

    // "host:port" with the host trimmed and lower-cased.
    static std::string targetKey(std::string_view hostname, std::int32_t port);
    std::filesystem::path serverDir(std::string_view serverUrl) const;
    // The server URL without scheme and trailing "/", ":" and "/" turned into "_".
    static std::string toServerKey(std::string_view serverUrl);
    void ensureBaseDirExists() const;
    // Owner read and write only; a failure is ignored.
    static void restrictPermissions(const std::filesystem::path& path) noexcept;

    // Stored form of a token: absent and blank unchanged, anything else "enc::" + envelope.
    std::optional<std::string> encryptToken(const std::string& serverUrl,
                                            const std::optional<std::string>& token) const;
    // Inverse of encryptToken; also reads tokens in the clear and the older "enc::v1:" form.
    std::optional<std::string> decryptToken(const std::string& serverUrl,
                                            const std::optional<std::string>& stored) const;
    // A fresh provider on the server's keystore, created on first use.
    pellisar::hsm::encrypt::SoftwareEncryptionProvider buildHsm(std::string_view serverUrl) const;
    // The same provider before init: it has made and read nothing yet.
    pellisar::hsm::encrypt::SoftwareEncryptionProvider hsmProvider(
        std::string_view serverUrl) const;
    // The IllegalStateException telling the user to enrol again, with `cause` nested in it.
    static std::exception_ptr unreadableCredentialState(const std::string& serverUrl,
                                                        std::string_view what,
                                                        std::exception_ptr cause);
    static bool isLegacyEncryptedToken(const std::optional<std::string>& stored);

  private:
    std::string legacyDecrypt(const std::string& context, const std::string& payload) const;
    StoredCredentials encodeCredentials(const lib::DeviceCredentials& credentials) const;
    // Finishes or undoes a save of key and credentials that was cut short.
    void settlePendingKey(const std::string& serverUrl);
    // The same, for a caller that holds the server's lock.
    void settlePendingKeyLocked(const std::string& serverUrl);

    std::filesystem::path baseDir_;
    std::string storeSecret_;
    std::chrono::milliseconds lockTimeout_ = std::chrono::minutes(1);
};

}  // namespace corvane::cli
