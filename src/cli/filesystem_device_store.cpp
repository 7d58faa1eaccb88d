#include "cli/filesystem_device_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "cli/store_json.hpp"
#include "lib/aes_gcm_device_store_encryption.hpp"
#include "lib/device_credentials.hpp"
#include "lib/dpop_signer.hpp"
#include "util/atomic_file.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/file_lock.hpp"
#include "util/json.hpp"
#include "util/owner_only.hpp"
#include "util/platform.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace corvane::cli {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kDefaultsFile = "defaults.json";
constexpr std::string_view kTargetServersFile = "target-servers.json";
constexpr std::string_view kCredentialsFile = "config.json";
constexpr std::string_view kDpopKeyFile = "dpop-key.enc";
constexpr std::string_view kPendingKeyFile = "dpop-key.enc.pending";
constexpr std::string_view kLockFile = "store.lock";
constexpr std::string_view kKeystoreFile = "corvane-hsm.p12";
constexpr std::string_view kKeyAlias = "corvane-cli";
constexpr std::string_view kTokenPrefix = "enc::";
constexpr std::string_view kLegacyPrefix = "v1:";
// Every store file holds a few hundred bytes; a larger one is not read.
constexpr std::size_t kMaxStoreFileBytes = 1024 * 1024;

bool starts_with(const std::optional<std::string>& s, std::string_view prefix) {
    return s && s->starts_with(prefix);
}

bool is_blank(const std::optional<std::string>& s) { return !s || text::is_blank(*s); }

[[noreturn]] void io_failure(const std::string& what, const fs::path& p,
                             const std::error_code& ec) {
    throw InputOutputException(what + " " + p.string() + ": " + ec.message());
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    bool found = fs::exists(p, ec);
    if (ec) io_failure("Cannot access", p, ec);
    return found;
}

// What a user can do about a store file that cannot be read.
std::string remedy(const fs::path& file) {
    const fs::path name = file.filename();
    if (name == kCredentialsFile || name == kDpopKeyFile) {
        return "Fix or delete the file, or run 'corvane init <server>' again.";
    }
    if (name == kDefaultsFile) {
        return "Fix or delete the file, or run 'corvane init <server> --default'.";
    }
    return "Fix or delete the file.";
}

std::string read_text(const fs::path& p) {
    try {
        return regular_file::read(p, kMaxStoreFileBytes);
    } catch (const regular_file::Refused& e) {
        const bool tooLarge = e.reason() == regular_file::Refused::Reason::TooLarge;
        throw InputOutputException(std::string(e.what()) +
                                   (tooLarge ? " for a store file. " : ". ") + remedy(p));
    }
}

// ---- reading the JSON files -------------------------------------------------------------

// `detail` says what is wrong in a few words; it may quote a stored value only through
// jsonio::excerpt.
[[noreturn]] void binding_failure(const fs::path& file, const std::string& detail) {
    throw JsonBindingException("Cannot read " + file.string() + ": " + detail + ". " +
                               remedy(file));
}

std::string lower_first(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// Parses a store file, with the JSON reader's kinds of failure in words that name the file and
// say what to do. The tree keeps the members in file order, which the target map needs.
Json read_object(const fs::path& file) {
    std::string content = read_text(file);
    Json doc;
    try {
        doc = jsonio::read_ordered_value(content);
    } catch (const JsonSyntaxException& e) {
        const TextLocation at = e.location().value_or(TextLocation{});
        throw JsonSyntaxException("Cannot read " + file.string() + ": not valid JSON at line " +
                                      std::to_string(at.line) + ", column " +
                                      std::to_string(at.column) + ". " + remedy(file),
                                  at);
    } catch (const JsonBindingException& e) {
        binding_failure(file, lower_first(e.what()));
    }
    if (!doc.is_object()) {
        binding_failure(file, "the top-level value is " + jsonio::excerpt(doc) + ", not an object");
    }
    return doc;
}

std::optional<std::string> text_member(const Json& object, const char* name, const fs::path& file) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        binding_failure(
            file, std::string("member '") + name + "' is " + jsonio::excerpt(*it) + ", not text");
    }
    return it->get<std::string>();
}

std::int64_t integer_member(const Json& object, const char* name, const fs::path& file) {
    auto it = object.find(name);
    if (it == object.end()) return 0;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u);
        }
    }
    binding_failure(file, std::string("member '") + name + "' is " + jsonio::excerpt(*it) +
                              ", not a 64-bit integer");
}

FilesystemDeviceStore::StoredCredentials bind_credentials(const fs::path& file) {
    Json doc = read_object(file);
    return {text_member(doc, "serverUrl", file), text_member(doc, "accessToken", file),
            text_member(doc, "refreshToken", file),
            integer_member(doc, "accessTokenExpiresAt", file), text_member(doc, "keyId", file)};
}

FilesystemDeviceStore::DefaultsRecord bind_defaults(const fs::path& file) {
    Json doc = read_object(file);
    return FilesystemDeviceStore::DefaultsRecord(text_member(doc, "defaultServer", file));
}

FilesystemDeviceStore::TargetServerMappings bind_mappings(const fs::path& file) {
    Json doc = read_object(file);
    auto it = doc.find("mappings");
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_object()) {
        binding_failure(file, "member 'mappings' is " + jsonio::excerpt(*it) + ", not an object");
    }
    FilesystemDeviceStore::TargetMap map;
    for (const auto& [key, value] : it->items()) {
        if (value.is_null()) {
            map.put(key, std::nullopt);
        } else if (value.is_string()) {
            map.put(key, value.get<std::string>());
        } else {
            binding_failure(file, "the mapping of " + jsonio::excerpt(Json(key)) + " is " +
                                      jsonio::excerpt(value) + ", not text");
        }
    }
    return FilesystemDeviceStore::TargetServerMappings(std::move(map));
}

// ---- writing the JSON files -------------------------------------------------------------

// Members of a record are written sorted by name.
std::string to_json(const FilesystemDeviceStore::StoredCredentials& c) {
    store_json::PrettyWriter w;
    w.beginObject();
    w.name("accessToken");
    w.value(c.accessToken());
    w.name("accessTokenExpiresAt");
    w.value(c.accessTokenExpiresAt());
    w.name("keyId");
    w.value(c.keyId());
    w.name("refreshToken");
    w.value(c.refreshToken());
    w.name("serverUrl");
    w.value(c.serverUrl());
    w.endObject();
    return w.take();
}

std::string to_json(const FilesystemDeviceStore::DefaultsRecord& d) {
    store_json::PrettyWriter w;
    w.beginObject();
    w.name("defaultServer");
    w.value(d.defaultServer());
    w.endObject();
    return w.take();
}

std::string to_json(const FilesystemDeviceStore::TargetServerMappings& m) {
    store_json::PrettyWriter w;
    w.beginObject();
    w.name("mappings");
    if (m.mappings) {
        w.beginObject();
        for (const auto& [key, value] : *m.mappings) {
            w.name(key);
            w.value(value);
        }
        w.endObject();
    } else {
        w.value(std::optional<std::string>());
    }
    w.endObject();
    return w.take();
}

void write_file(const fs::path& file, const std::string& content) {
    atomic_file::write(file, content);
    FilesystemDeviceStore::restrictPermissions(file);
}

}  // namespace

// ---- TargetMap --------------------------------------------------------------------------

void FilesystemDeviceStore::TargetMap::put(std::string key, std::optional<std::string> value) {
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

const std::optional<std::string>* FilesystemDeviceStore::TargetMap::find(
    std::string_view key) const {
    for (const auto& entry : entries_) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

// ---- construction -----------------------------------------------------------------------

FilesystemDeviceStore::FilesystemDeviceStore(fs::path baseDir, std::string storeSecret)
    : baseDir_(std::move(baseDir)), storeSecret_(std::move(storeSecret)) {}

FilesystemDeviceStore::~FilesystemDeviceStore() { crypto::wipe(storeSecret_); }

FilesystemDeviceStore FilesystemDeviceStore::defaultStore() {
    const char* secret = std::getenv(kStoreSecretVariable);
    return FilesystemDeviceStore(platform::home_directory() / ".corvane",
                                 secret != nullptr && *secret != '\0'
                                     ? std::string(secret)
                                     : std::string(kDefaultStoreSecret));
}

// ---- layout -----------------------------------------------------------------------------

std::string FilesystemDeviceStore::toServerKey(std::string_view serverUrl) {
    if (text::is_blank(serverUrl)) throw InvalidArgumentException("Server URL cannot be blank");
    std::string_view rest = serverUrl;
    if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    }
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string key(rest);
    for (char& c : key) {
        if (c == ':' || c == '/') c = '_';
    }
    return key;
}

fs::path FilesystemDeviceStore::serverDir(std::string_view serverUrl) const {
    return baseDir_ / toServerKey(serverUrl);
}

std::string FilesystemDeviceStore::targetKey(std::string_view hostname, std::int32_t port) {
    // Locale-independent and for every letter, so BÜCHER and bücher name one target.
    std::string host = text::to_lower_root(text::trim(hostname));
    if (text::is_blank(host)) throw InvalidArgumentException("Hostname cannot be blank");
    if (port < 1 || port > 65535)
        throw InvalidArgumentException("Port must be between 1 and 65535");
    return host + ":" + std::to_string(port);
}

void FilesystemDeviceStore::ensureBaseDirExists() const {
    // An existing folder that others may reach (an older version, a lax umask) is narrowed too.
    owner_only::make_folder(baseDir_);
}

void FilesystemDeviceStore::restrictPermissions(const fs::path& path) noexcept {
    ::chmod(path.c_str(), 0600);
}

// ---- defaults and servers ---------------------------------------------------------------

void FilesystemDeviceStore::initServer(const std::string& serverUrl) {
    ensureBaseDirExists();
    fs::path dir = serverDir(serverUrl);
    owner_only::make_folder(dir);
    // An enrolment saves its key and tokens through the keystore; one that this secret cannot
    // open would fail that save only after the user approved the device.
    const auto provider = hsmProvider(serverUrl);
    if (std::exception_ptr why = provider.whyKeystoreDoesNotOpen()) {
        try {
            std::rethrow_exception(why);
        } catch (...) {
            std::throw_with_nested(IllegalStateException(
                "Cannot open the keystore " + provider.keystorePath().string() +
                " with the current store secret. Set " + kStoreSecretVariable +
                " to the secret it was made with, or remove " + dir.string() +
                " to enrol afresh."));
        }
    }
}

std::optional<std::string> FilesystemDeviceStore::getDefaultServer() {
    fs::path file = baseDir_ / kDefaultsFile;
    if (!path_exists(file)) return std::nullopt;
    DefaultsRecord record = bind_defaults(file);
    if (is_blank(record.defaultServer())) return std::nullopt;
    return record.defaultServer();
}

void FilesystemDeviceStore::setDefaultServer(const std::string& serverUrl) {
    ensureBaseDirExists();
    write_file(baseDir_ / kDefaultsFile, to_json(DefaultsRecord(serverUrl)));
}

std::vector<std::string> FilesystemDeviceStore::listServers() const {
    std::vector<std::string> servers;
    if (!path_exists(baseDir_)) return servers;
    std::error_code ec;
    fs::directory_iterator it(baseDir_, ec);
    if (ec) io_failure("Cannot list", baseDir_, ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_directory(typeError)) continue;
        fs::path file = it->path() / kCredentialsFile;
        if (!path_exists(file)) continue;
        StoredCredentials stored;
        try {
            stored = bind_credentials(file);
        } catch (const JsonBindingException&) {
            continue;  // somebody else's or a half-made folder; a listing should still work
        }
        if (!is_blank(stored.serverUrl())) servers.push_back(*stored.serverUrl());
    }
    if (ec) io_failure("Cannot list", baseDir_, ec);
    return servers;
}

// ---- credentials ------------------------------------------------------------------------

FilesystemDeviceStore::StoredCredentials FilesystemDeviceStore::encodeCredentials(
    const lib::DeviceCredentials& credentials) const {
    // An absent URL fails as a blank one.
    const std::string url = credentials.serverUrl().value_or(std::string());
    std::optional<std::string> access = encryptToken(url, credentials.accessToken());
    std::optional<std::string> refresh = encryptToken(url, credentials.refreshToken());
    return StoredCredentials(url, std::move(access), std::move(refresh),
                             credentials.accessTokenExpiresAt(), credentials.keyId());
}

void FilesystemDeviceStore::saveCredentials(const lib::DeviceCredentials& credentials) {
    const StoredCredentials stored = encodeCredentials(credentials);
    write_file(serverDir(stored.serverUrl().value_or(std::string())) / kCredentialsFile,
               to_json(stored));
}

std::optional<lib::DeviceCredentials> FilesystemDeviceStore::loadCredentials(
    const std::string& serverUrl) {
    settlePendingKey(serverUrl);
    fs::path file = serverDir(serverUrl) / kCredentialsFile;
    if (!path_exists(file)) return std::nullopt;
    StoredCredentials stored = bind_credentials(file);
    const auto isLegacy = [](const StoredCredentials& c) {
        return isLegacyEncryptedToken(c.accessToken()) || isLegacyEncryptedToken(c.refreshToken());
    };
    std::unique_ptr<ServerLock> lock;
    if (isLegacy(stored)) {
        // The rewrite must not put back tokens that a refresh in another process has just
        // replaced: it works on a read made under the lock that refreshes hold.
        lock = lockServer(serverUrl);
        if (!path_exists(file)) return std::nullopt;
        stored = bind_credentials(file);
    }
    std::optional<std::string> access = decryptToken(serverUrl, stored.accessToken());
    std::optional<std::string> refresh = decryptToken(serverUrl, stored.refreshToken());
    lib::DeviceCredentials credentials(stored.serverUrl(), std::move(access), std::move(refresh),
                                       stored.accessTokenExpiresAt(), stored.keyId());
    if (isLegacy(stored)) saveCredentials(credentials);
    return credentials;
}

// ---- encrypted values -------------------------------------------------------------------

pellisar::hsm::encrypt::SoftwareEncryptionProvider FilesystemDeviceStore::hsmProvider(
    std::string_view serverUrl) const {
    return pellisar::hsm::encrypt::SoftwareEncryptionProvider::Builder()
        .setKeystoreDir(serverDir(serverUrl).string())
        .setKeystoreSubdir("")
        .setKeystoreFileName(std::string(kKeystoreFile))
        .setKeyAlias(std::string(kKeyAlias))
        .setKeystorePassword(storeSecret_)
        .setRsaKeySize(2048)
        .setEnabled(true)
        .build();
}

pellisar::hsm::encrypt::SoftwareEncryptionProvider FilesystemDeviceStore::buildHsm(
    std::string_view serverUrl) const {
    // The provider would make a missing folder with the default mode; it holds the keystore and
    // the encrypted tokens, so it is made owner-only here first.
    owner_only::make_folder(serverDir(serverUrl));
    auto provider = hsmProvider(serverUrl);
    provider.init();
    return provider;
}

std::optional<std::string> FilesystemDeviceStore::encryptToken(
    const std::string& serverUrl, const std::optional<std::string>& token) const {
    if (is_blank(token)) return token;
    try {
        return std::string(kTokenPrefix) + buildHsm(serverUrl).encrypt(*token);
    } catch (...) {
        std::throw_with_nested(IllegalStateException("Failed to encrypt token"));
    }
}

std::optional<std::string> FilesystemDeviceStore::decryptToken(
    const std::string& serverUrl, const std::optional<std::string>& stored) const {
    if (is_blank(stored) || !stored->starts_with(kTokenPrefix)) return stored;
    std::string payload = stored->substr(kTokenPrefix.size());
    if (payload.starts_with(kLegacyPrefix)) return legacyDecrypt(serverUrl, payload);
    try {
        return buildHsm(serverUrl).decrypt(payload);
    } catch (...) {
        std::rethrow_exception(
            unreadableCredentialState(serverUrl, "token", std::current_exception()));
    }
}

void FilesystemDeviceStore::saveDpopPrivateKey(const std::string& serverUrl,
                                               const std::string& jwkJson) {
    std::string envelope = buildHsm(serverUrl).encrypt(jwkJson);
    write_file(serverDir(serverUrl) / kDpopKeyFile, envelope);
}

std::string FilesystemDeviceStore::loadDpopPrivateKey(const std::string& serverUrl) {
    settlePendingKey(serverUrl);
    fs::path file = serverDir(serverUrl) / kDpopKeyFile;
    if (!path_exists(file)) {
        throw IllegalStateException("DPoP key not found for " + serverUrl +
                                    " \u2014 initialize and authorize this server first");
    }
    std::string content = read_text(file);
    const auto isOlderForm = [](const std::string& c) {
        return text::trim(c).starts_with("{") || c.starts_with(kLegacyPrefix);
    };
    std::unique_ptr<ServerLock> lock;
    if (isOlderForm(content)) {
        // As for tokens: the rewrite must not put an old key back over one that an enrolment in
        // another process has just saved.
        lock = lockServer(serverUrl);
        content = read_text(file);
    }
    if (text::trim(content).starts_with("{")) {
        saveDpopPrivateKey(serverUrl, content);
        return content;
    }
    if (content.starts_with(kLegacyPrefix)) {
        std::string jwk = legacyDecrypt(serverUrl, content);
        saveDpopPrivateKey(serverUrl, jwk);
        return jwk;
    }
    try {
        return buildHsm(serverUrl).decrypt(content);
    } catch (...) {
        std::rethrow_exception(
            unreadableCredentialState(serverUrl, "DPoP key", std::current_exception()));
    }
}

lib::DpopSigner FilesystemDeviceStore::loadDpopSigner(const std::string& serverUrl) {
    std::string jwk = loadDpopPrivateKey(serverUrl);
    const fs::path file = serverDir(serverUrl) / kDpopKeyFile;
    // What is wrong with the key, from the failure being handled; the failure keeps its kind.
    const auto unusable = [&] {
        crypto::wipe(jwk);
        bool syntax = false;
        for (const FailureInfo& link : failure_chain(std::current_exception())) {
            syntax = syntax || link.type_name == JsonSyntaxException().type_name();
        }
        return "Cannot read " + file.string() + ": the device key is " +
               (syntax ? "not valid JSON" : "not a private JSON Web Key") + ". " + remedy(file);
    };
    try {
        lib::DpopSigner signer = lib::DpopSigner::fromPrivateKeyJwk(jwk);
        crypto::wipe(jwk);
        return signer;
    } catch (const InvalidArgumentException&) {
        std::throw_with_nested(InvalidArgumentException(unusable()));
    } catch (const IllegalStateException&) {
        std::throw_with_nested(IllegalStateException(unusable()));
    } catch (...) {
        crypto::wipe(jwk);
        throw;
    }
}

// ---- device key and credentials together -------------------------------------------------
//
// At every moment the server folder holds a key and credentials that belong together, the old
// pair or the new one; config.json's keyId says which key is meant:
//   1. dpop-key.enc.pending is written (old key, old credentials, a pending key they don't name)
//   2. config.json is replaced: the save takes effect (the credentials name the pending key)
//   3. the pending key is renamed over dpop-key.enc.
// A load that finds a pending key settles it under the server's lock, which the save holds: a
// pending key that config.json names replaces dpop-key.enc, any other is dropped.

void FilesystemDeviceStore::saveDpopKeyAndCredentials(const std::string& serverUrl,
                                                      const std::string& jwkJson,
                                                      const lib::DeviceCredentials& credentials) {
    if (credentials.serverUrl() != serverUrl) {
        throw InvalidArgumentException("Credentials for " +
                                       credentials.serverUrl().value_or("null") +
                                       " cannot be saved with the device key of " + serverUrl);
    }
    const fs::path dir = serverDir(serverUrl);
    // Encrypted before anything is written, so that a failure here changes nothing.
    const std::string envelope = buildHsm(serverUrl).encrypt(jwkJson);
    const StoredCredentials stored = encodeCredentials(credentials);

    const std::unique_ptr<ServerLock> lock = lockServer(serverUrl);
    // A pending key of an earlier, interrupted save may be the one in force.
    settlePendingKeyLocked(serverUrl);
    write_file(dir / kPendingKeyFile, envelope);
    write_file(dir / kCredentialsFile, to_json(stored));
    try {
        atomic_file::rename_over(dir / kPendingKeyFile, dir / kDpopKeyFile);
    } catch (const InputOutputException&) {
        // The new credentials are in force already; the next load moves their key into place.
    }
}

void FilesystemDeviceStore::settlePendingKey(const std::string& serverUrl) {
    if (!path_exists(serverDir(serverUrl) / kPendingKeyFile)) return;
    // A save that is still at work holds the lock; once it is ours, the pending key is a
    // leftover of a save that was cut short.
    const std::unique_ptr<ServerLock> lock = lockServer(serverUrl);
    settlePendingKeyLocked(serverUrl);
}

void FilesystemDeviceStore::settlePendingKeyLocked(const std::string& serverUrl) {
    const fs::path dir = serverDir(serverUrl);
    const fs::path pending = dir / kPendingKeyFile;
    if (!path_exists(pending)) return;

    std::optional<std::string> keyInForce;
    if (path_exists(dir / kCredentialsFile)) {
        try {
            keyInForce = bind_credentials(dir / kCredentialsFile).keyId();
        } catch (const JsonException&) {
            return;  // no way to tell; the load reports the damaged file
        }
    }
    std::optional<std::string> pendingKey;
    if (keyInForce) {
        std::optional<std::string> envelope;
        try {
            envelope = regular_file::read(pending, kMaxStoreFileBytes);
        } catch (const regular_file::Refused&) {
            // A FIFO, a device, a folder or a huge file: never a key that a save wrote.
        }
        if (envelope) {
            const auto hsm = buildHsm(serverUrl);
            std::string jwk;
            try {
                jwk = hsm.decrypt(*envelope);
                pendingKey = lib::DpopSigner::fromPrivateKeyJwk(jwk).getKeyId();
            } catch (const std::exception&) {
                // Not a key that anything stored could be bound to.
            }
            crypto::wipe(jwk);
        }
    }
    if (pendingKey && pendingKey == keyInForce) {
        atomic_file::rename_over(pending, dir / kDpopKeyFile);
    } else {
        try {
            atomic_file::remove(pending);
        } catch (const InputOutputException&) {
            // A folder in its place holds no key; left to fail the next save of an enrolment,
            // which names it, instead of every command.
            std::error_code ec;
            if (!fs::is_directory(fs::symlink_status(pending, ec))) throw;
        }
    }
}

// ---- the server lock ------------------------------------------------------------------------

namespace {

class ServerFolderLock final : public lib::DeviceStore::ServerLock {
  public:
    explicit ServerFolderLock(FileLock lock) : lock_(std::move(lock)) {}

  private:
    FileLock lock_;
};

}  // namespace

std::unique_ptr<lib::DeviceStore::ServerLock> FilesystemDeviceStore::lockServer(
    const std::string& serverUrl) {
    return std::make_unique<ServerFolderLock>(
        FileLock::acquire(serverDir(serverUrl) / kLockFile, lockTimeout_));
}

std::exception_ptr FilesystemDeviceStore::unreadableCredentialState(const std::string& serverUrl,
                                                                    std::string_view what,
                                                                    std::exception_ptr cause) {
    IllegalStateException failure("Stored " + std::string(what) + " for " + serverUrl +
                                  " cannot be decrypted. Re-run 'corvane init " + serverUrl +
                                  " --default' to refresh local credentials.");
    try {
        if (cause) std::rethrow_exception(cause);
        return std::make_exception_ptr(failure);
    } catch (...) {
        try {
            std::throw_with_nested(failure);
        } catch (...) {
            return std::current_exception();
        }
    }
}

bool FilesystemDeviceStore::isLegacyEncryptedToken(const std::optional<std::string>& stored) {
    return starts_with(stored, std::string(kTokenPrefix) + std::string(kLegacyPrefix));
}

namespace {

// The store secret as key material of the older "v1" form.
class StoreSecretSupplier final : public lib::AesGcmDeviceStoreEncryption::SecretSupplier {
  public:
    explicit StoreSecretSupplier(const std::string& secret) : secret_(secret) {}
    lib::AesGcmDeviceStoreEncryption::Bytes secret() const override {
        return {secret_.begin(), secret_.end()};
    }

  private:
    const std::string& secret_;
};

}  // namespace

std::string FilesystemDeviceStore::legacyDecrypt(const std::string& context,
                                                 const std::string& payload) const {
    lib::AesGcmDeviceStoreEncryption reader(std::make_shared<StoreSecretSupplier>(storeSecret_));
    return reader.decrypt(context, payload);
}

// ---- target-to-server map ---------------------------------------------------------------

FilesystemDeviceStore::TargetMap FilesystemDeviceStore::readTargetServerMappings() const {
    fs::path file = baseDir_ / kTargetServersFile;
    if (!path_exists(file)) return {};
    TargetServerMappings read = bind_mappings(file);
    return read.mappings ? std::move(*read.mappings) : TargetMap();
}

std::optional<std::string> FilesystemDeviceStore::lookupServerForTarget(std::string_view hostname,
                                                                        std::int32_t port) const {
    std::string key = targetKey(hostname, port);
    TargetMap map = readTargetServerMappings();
    const std::optional<std::string>* value = map.find(key);
    if (value == nullptr || is_blank(*value)) return std::nullopt;
    return *value;
}

void FilesystemDeviceStore::rememberServerForTarget(std::string_view hostname, std::int32_t port,
                                                    const std::string& serverUrl) {
    ensureBaseDirExists();
    TargetMap map = readTargetServerMappings();
    map.put(targetKey(hostname, port), serverUrl);
    write_file(baseDir_ / kTargetServersFile, to_json(TargetServerMappings(std::move(map))));
}

std::string FilesystemDeviceStore::resolveServerForTarget(const std::optional<std::string>& server,
                                                          std::string_view hostname,
                                                          std::int32_t port) {
    if (!is_blank(server)) {
        std::string url = resolveServer(server);
        rememberServerForTarget(hostname, port, url);
        return url;
    }
    if (auto remembered = lookupServerForTarget(hostname, port)) return *remembered;
    return resolveServer(std::nullopt);
}

}  // namespace corvane::cli
