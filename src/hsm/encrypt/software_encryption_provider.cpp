/*
 * Keeps an RSA key pair in a password-protected PKCS#12 file and uses it to wrap and unwrap the
 * data keys of the base class. init checks the settings, creates the keystore if it is missing,
 * then loads the file from disk and keeps the two keys in memory; encryptKey and decryptKey work
 * only after that. Creation writes a temporary file and publishes it under the final name without
 * replacing an existing one, so competing processes end up with the same key. Reading goes through
 * Keystore, which indexes the file's entries and hands out keys and certificates that outlive it.
 */
#include "hsm/encrypt/software_encryption_provider.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/unique_fd.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/fdio.hpp"
#include "util/openssl.hpp"
#include "util/regular_file.hpp"

namespace pellisar::hsm::encrypt {
namespace {

namespace fs = std::filesystem;
namespace ossl = corvane::ossl;
using corvane::IllegalStateException;
using corvane::InputOutputException;
using crypto::Certificate;
using crypto::KeyPair;
using crypto::SelfSignedCertificateGenerator;

// Goes into new certificates only. Loading finds an entry by alias and key id and never looks at
// the subject, so existing keystores do not depend on this text.
constexpr const char* kCommonName = "Pellisar Software Encryption";
constexpr const char* kSignatureAlgorithm = "SHA256withRSA";

std::string os_error(const std::string& what, const fs::path& path, int error) {
    return what + " " + path.string() + ": " + std::strerror(error);
}

// ---- Files -------------------------------------------------------------------------------

// A keystore of one key pair takes a few KB.
constexpr std::size_t kMaxKeystoreBytes = 1024 * 1024;

void write_all(int fd, const std::vector<std::uint8_t>& data, const fs::path& path) {
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    if (const int err = corvane::fdio::write_all(fd, bytes); err != 0) {
        throw InputOutputException(os_error("Cannot write", path, err));
    }
}

// The temporary file of a keystore being made is "." + its name + "." + this many characters.
constexpr std::size_t kTempSuffixLength = 6;

// Shared by TempFile and the cleanup in init, which must agree on the name or leftovers would not
// be found. A target "keys.p12" gives ".keys.p12." followed by six characters.
std::string temp_prefix(const std::string& target_name) { return "." + target_name + "."; }

// A uniquely named owner-only file next to the target; its name is removed on every path but a
// killed process.
class TempFile {
  public:
    // The file must be in the target's folder because link and rename cannot cross file systems.
    explicit TempFile(const fs::path& folder, const std::string& target_name) {
        std::string pattern =
            (folder / (temp_prefix(target_name) + std::string(kTempSuffixLength, 'X'))).string();
        // mkostemp overwrites the X characters in place with the name it chose, so the pattern has
        // to be writable and path_ is taken from it only afterwards.
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0) {
            throw InputOutputException(os_error("Cannot create a file in", folder, errno));
        }
        path_ = pattern;
    }
    // After a successful link the file has two names, and this removes just the temporary one; the
    // keystore stays under its own.
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    // A copy would close the same descriptor and remove the same name a second time.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }
    // Call at most once. fd_ is cleared before the close, so the destructor does not close the
    // number again even when this throws; by then it could belong to another file. The result is
    // checked because some file systems report a failed write only at close.
    void close() {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) throw InputOutputException(os_error("Cannot write", path_, errno));
    }
    // The name now belongs to someone else (it was renamed away).
    void forget_name() { path_.clear(); }

  private:
    int fd_ = -1;
    fs::path path_;
};

// Syncing a file does not make its directory entry durable; the folder needs its own fsync for the
// new name to survive a crash.
void sync_folder(const fs::path& folder) {
    corvane::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        throw InputOutputException(os_error("Cannot sync folder", folder, errno));
    }
}

// Puts `data` at `path` unless a file is there already; the file appears complete or not at all.
// Returns false when another writer got there first.
bool publish_exclusively(const fs::path& path, const std::vector<std::uint8_t>& data) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    TempFile temp(folder, path.filename().string());
    write_all(temp.fd(), data, temp.path());
    // The data must reach the disk before the final name exists, or a crash could leave a keystore
    // name that points to incomplete content.
    if (::fsync(temp.fd()) != 0) {
        throw InputOutputException(os_error("Cannot write", temp.path(), errno));
    }
    temp.close();

    // link fails when the target exists, in one atomic step. A plain rename would replace a
    // keystore that another process may already have used, and data keys wrapped with that key
    // could no longer be opened.
    if (::link(temp.path().c_str(), path.c_str()) != 0) {
        // Saved at once, since later calls may change errno.
        const int link_error = errno;
        if (link_error == EEXIST) return false;
        // Some file systems have no hard links; an exclusive rename does the same there.
        if (link_error != EPERM && link_error != EOPNOTSUPP && link_error != ENOSYS &&
            link_error != EMLINK) {
            throw InputOutputException(os_error("Cannot create keystore", path, link_error));
        }
        // RENAME_NOREPLACE keeps the rule that an existing keystore is never overwritten.
        if (::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) !=
            0) {
            if (errno == EEXIST) return false;
            throw InputOutputException(os_error("Cannot create keystore", path, errno));
        }
        // The rename has already used up the temporary name, so the destructor has nothing left to
        // remove.
        temp.forget_name();
    }
    sync_folder(folder);
    return true;
}

// ---- PKCS#12 reading ---------------------------------------------------------------------

struct SafeBagStackDeleter {
    // Frees the bags along with the stack, which ends the life of every bag pointer taken from it.
    void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const noexcept {
        sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
    }
};
struct Pkcs7StackDeleter {
    void operator()(STACK_OF(PKCS7) * s) const noexcept { sk_PKCS7_pop_free(s, PKCS7_free); }
};
using SafeBags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), SafeBagStackDeleter>;
using Pkcs7s = std::unique_ptr<STACK_OF(PKCS7), Pkcs7StackDeleter>;

// Folds ASCII letters only: "Key" equals "KEY", while bytes outside A to Z must match exactly.
bool equals_ignore_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string friendly_name(const PKCS12_SAFEBAG* bag) {
    // PKCS12_get_friendlyname takes a non-const bag but only reads it.
    char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag));
    // A bag without a name yields an empty string, so two unnamed bags count as having the same
    // name.
    if (name == nullptr) return {};
    std::string out(name);
    OPENSSL_free(name);
    return out;
}

std::optional<std::string> local_key_id(const PKCS12_SAFEBAG* bag) {
    const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    // No id is kept distinct from an id of zero length; certificate() relies on this to skip id
    // matching for keys that have none.
    if (attr == nullptr || attr->type != V_ASN1_OCTET_STRING) return std::nullopt;
    const ASN1_OCTET_STRING* id = attr->value.octet_string;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)),
                       static_cast<std::size_t>(ASN1_STRING_length(id)));
}

// The entries of a keystore the way Java's PKCS12 keystore sees them: key entries named by their
// friendly name (case-insensitive), each with the certificate that shares its local key id, or
// failing that its name.
class Keystore {
  public:
    static Keystore load(const fs::path& path, const std::string& password) {
        return parse(path, corvane::regular_file::read(path, kMaxKeystoreBytes), password);
    }

    // `der` is the content of the file at `path`, which failures name.
    static Keystore parse(const fs::path& path, const std::string& der,
                          const std::string& password) {
        // Built first because it owns the password copy that pass() serves, and its destructor
        // wipes that copy when a step below throws.
        Keystore ks(password);
        // d2i_PKCS12 advances the pointer it is given, so it gets a separate one.
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        ossl::Pkcs12 p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
        if (!p12) ks.damaged(path, "not a PKCS#12 file");
        // The MAC key is derived from the password, so a wrong password shows up here, before any
        // content is decrypted.
        if (PKCS12_mac_present(p12.get()) &&
            PKCS12_verify_mac(p12.get(), ks.pass(), ks.pass_length()) != 1) {
            ks.damaged(path, "integrity check failed (wrong password or damaged file)");
        }
        // The file is a list of containers, each either plain data or encrypted as a whole with
        // the password. Both kinds unpack to the same sort of bag stack, so the loop treats them
        // alike from there on.
        Pkcs7s safes(PKCS12_unpack_authsafes(p12.get()));
        if (!safes) ks.damaged(path, "unreadable contents");
        for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
            PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
            const int nid = OBJ_obj2nid(p7->type);
            SafeBags bags;
            if (nid == NID_pkcs7_data) {
                bags.reset(PKCS12_unpack_p7data(p7));
            } else if (nid == NID_pkcs7_encrypted) {
                bags.reset(PKCS12_unpack_p7encdata(p7, ks.pass(), ks.pass_length()));
            } else {
                // PKCS#12 also allows containers enveloped for a public key, which a password
                // cannot open.
                ks.damaged(path, "unsupported content protection");
            }
            if (!bags) ks.damaged(path, "unreadable contents");
            ks.collect(bags.get());
            // keys_ holds raw pointers into this stack, so it has to live as long as the Keystore.
            // Moving the unique_ptr leaves the stack where it is, and the pointers collected just
            // before stay valid.
            ks.bag_stacks_.push_back(std::move(bags));
        }
        return ks;
    }

    // Has to be declared because the destructor suppresses the implicit move. The bags stay at
    // their addresses on the heap, so the pointers in keys_ survive the move.
    Keystore(Keystore&&) = default;
    ~Keystore() { corvane::crypto::wipe(password_); }

    // Null when there is no key entry under the alias.
    KeyPair privateKey(const std::string& alias) const {
        const KeyBag* entry = find_key(alias);
        if (entry == nullptr) return nullptr;
        using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, ossl::Deleter<PKCS8_PRIV_KEY_INFO_free>>;
        // A shrouded bag is decrypted into a new object that must be freed, while a plain key bag
        // lends out its own. `decrypted` owns the first kind only, and `info` points to whichever
        // applies.
        Pkcs8 decrypted;
        const PKCS8_PRIV_KEY_INFO* info = nullptr;
        if (PKCS12_SAFEBAG_get_nid(entry->bag) == NID_pkcs8ShroudedKeyBag) {
            decrypted.reset(PKCS12_decrypt_skey(entry->bag, pass(), pass_length()));
            info = decrypted.get();
        } else {
            info = PKCS12_SAFEBAG_get0_p8inf(entry->bag);
        }
        if (info == nullptr) ossl::fail("Cannot recover the keystore key");
        // Creates an independent key, so the result stays valid after the PKCS#8 data and the
        // Keystore are gone.
        KeyPair key(EVP_PKCS82PKEY(info));
        if (!key) ossl::fail("Cannot recover the keystore key");
        return key;
    }

    // The certificate of the key entry under the alias; null when there is none.
    Certificate certificate(const std::string& alias) const {
        const KeyBag* entry = find_key(alias);
        if (entry == nullptr) return nullptr;
        // A certificate matching both id and name wins at once; otherwise an id match beats a name
        // match, wherever they stand in the file. For a key "k" with id 1, a certificate "x" with
        // id 1 is chosen over a certificate "k" without an id. Among matches of the same kind the
        // last one counts.
        const CertBag* id_match = nullptr;
        const CertBag* name_match = nullptr;
        for (const auto& cert : certs_) {
            const bool same_name = equals_ignore_case(entry->name, cert.name);
            // The first test is needed because two absent ids compare equal as optionals, which
            // would pair a key without an id with every certificate that lacks one.
            if (entry->key_id && entry->key_id == cert.key_id) {
                if (same_name) return dup(cert.cert.get());
                id_match = &cert;
            } else if (same_name) {
                name_match = &cert;
            }
        }
        const CertBag* found = id_match != nullptr ? id_match : name_match;
        return found != nullptr ? dup(found->cert.get()) : nullptr;
    }

  private:
    struct KeyBag {
        PKCS12_SAFEBAG* bag;  // owned by bag_stacks_
        std::string name;
        std::optional<std::string> key_id;
    };
    struct CertBag {
        // Holds its own reference to the certificate, unlike KeyBag, which borrows from the stack.
        ossl::X509Ptr cert;
        std::string name;
        std::optional<std::string> key_id;
    };

    explicit Keystore(std::string password) : password_(std::move(password)) {}

    const char* pass() const { return password_.c_str(); }
    int pass_length() const { return static_cast<int>(password_.size()); }

    [[noreturn]] static void damaged(const fs::path& path, const std::string& why) {
        // OpenSSL's error queue is per thread; entries left here could turn up in the report of a
        // later, unrelated failure.
        ERR_clear_error();
        throw InputOutputException("Cannot load keystore " + path.string() + ": " + why);
    }

    // Gives the caller a certificate of its own, independent of certs_.
    static Certificate dup(X509* cert) {
        Certificate copy(X509_dup(cert));
        if (!copy) ossl::fail("Certificate copy");
        return copy;
    }

    // Appends to keys_ and certs_ in file order, which find_key and certificate() depend on when
    // names repeat. Keys are not decrypted here; privateKey does that for the one entry asked for.
    void collect(const STACK_OF(PKCS12_SAFEBAG) * bags) {
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
            PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
                case NID_pkcs8ShroudedKeyBag:
                case NID_keyBag:
                    keys_.push_back({bag, friendly_name(bag), local_key_id(bag)});
                    break;
                case NID_certBag:
                    if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
                        ossl::X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
                        if (!cert) ossl::fail("Keystore certificate");
                        certs_.push_back({std::move(cert), friendly_name(bag), local_key_id(bag)});
                    }
                    break;
                case NID_safeContentsBag:
                    // Bags can nest. The inner stack belongs to the outer bag, so keeping the
                    // top-level stack alive also covers the key bags found inside.
                    collect(PKCS12_SAFEBAG_get0_safes(bag));
                    break;
                default:
                    break;  // secrets and CRLs are of no use here
            }
        }
    }

    const KeyBag* find_key(const std::string& alias) const {
        // A later entry of the same name replaces an earlier one, as in Java's keystore.
        const KeyBag* found = nullptr;
        // The pointer leads into keys_ and is valid only while that vector is unchanged, which
        // holds once parse has finished.
        for (const auto& key : keys_) {
            if (equals_ignore_case(key.name, alias)) found = &key;
        }
        return found;
    }

    std::string password_;
    std::vector<SafeBags> bag_stacks_;
    std::vector<KeyBag> keys_;
    std::vector<CertBag> certs_;
};

// ---- RSA-OAEP ----------------------------------------------------------------------------

using RsaOperation = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// Runs either direction with the same padding settings, because data wrapped with one set of
// digests cannot be unwrapped with another.
std::vector<std::uint8_t> rsa_oaep(EVP_PKEY* key, bool encrypt,
                                   const std::vector<std::uint8_t>& input) {
    const char* what = encrypt ? "RSA-OAEP encryption failed" : "RSA-OAEP decryption failed";
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // The MGF1 digest is set explicitly because OpenSSL would otherwise use the OAEP digest,
    // SHA-256, for it too. Changing either digest would make existing envelopes unreadable.
    if (!ctx ||
        (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1) {
        ossl::fail(what);
    }
    const RsaOperation op = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    std::size_t length = 0;
    // With a null output this call only reports how much room is needed at most, 256 bytes for a
    // 2048-bit key.
    if (op(ctx.get(), nullptr, &length, input.data(), input.size()) != 1) ossl::fail(what);
    std::vector<std::uint8_t> out(length);
    if (op(ctx.get(), out.data(), &length, input.data(), input.size()) != 1) {
        // A failed decryption may have left part of a data key in the buffer.
        corvane::crypto::wipe(out);
        ossl::fail(what);
    }
    // The second call stores the true size. Unwrapping a 32-byte data key with a 2048-bit key
    // shrinks the buffer from 256 bytes to 32.
    out.resize(length);
    return out;
}

// Both fields use the KeyPair type, but publicKey comes from a certificate and holds no private
// half.
struct KeyEntry {
    KeyPair privateKey;
    KeyPair publicKey;
};

// The private key under the alias and the public key of its certificate.
KeyEntry key_entry(const Keystore& keystore, const std::string& alias) {
    // Both results are independent of the keystore, so callers may pass a temporary. A missing
    // entry gives IllegalStateException, while one that cannot be decrypted fails inside
    // privateKey.
    KeyPair key = keystore.privateKey(alias);
    if (!key) throw IllegalStateException("Software encryption key missing from keystore.");
    const Certificate cert = keystore.certificate(alias);
    if (!cert)
        throw IllegalStateException("Software encryption certificate missing from keystore.");
    KeyPair public_key(X509_get_pubkey(cert.get()));
    if (!public_key) ossl::fail("Keystore certificate public key");
    return {std::move(key), std::move(public_key)};
}

}  // namespace

// ---- Builder -----------------------------------------------------------------------------

SoftwareEncryptionProvider::Builder::~Builder() {
    // Each copy of a builder holds its own password and wipes it here.
    if (keystorePassword_) corvane::crypto::wipe(*keystorePassword_);
}

using Builder = SoftwareEncryptionProvider::Builder;

Builder& Builder::setKeystoreDir(std::string value) {
    keystoreDir_ = std::move(value);
    return *this;
}
Builder& Builder::setKeystoreSubdir(std::string value) {
    keystoreSubdir_ = std::move(value);
    return *this;
}
Builder& Builder::setKeystoreFileName(std::string value) {
    keystoreFileName_ = std::move(value);
    return *this;
}
Builder& Builder::setKeyAlias(std::string value) {
    keyAlias_ = std::move(value);
    return *this;
}
Builder& Builder::setKeystorePassword(std::string value) {
    // Wiped first because assignment may release the old buffer with its characters still in it.
    if (keystorePassword_) corvane::crypto::wipe(*keystorePassword_);
    keystorePassword_ = std::move(value);
    return *this;
}
Builder& Builder::setRsaKeySize(int bits) {
    rsaKeySize_ = bits;
    return *this;
}
Builder& Builder::setEnabled(bool value) {
    enabled_ = value;
    return *this;
}

// Checks nothing and touches no file; unusable settings come to light in init. The builder keeps
// its values and can build again.
SoftwareEncryptionProvider SoftwareEncryptionProvider::Builder::build() const {
    return SoftwareEncryptionProvider(*this);
}

// ---- Provider ----------------------------------------------------------------------------

SoftwareEncryptionProvider::SoftwareEncryptionProvider(const Builder& builder)
    : keystoreDir_(builder.keystoreDir_),
      keystoreSubdir_(builder.keystoreSubdir_),
      keystoreFileName_(builder.keystoreFileName_),
      keyAlias_(builder.keyAlias_),
      keystorePassword_(builder.keystorePassword_),
      rsaKeySize_(builder.rsaKeySize_),
      enabled_(builder.enabled_) {}

// The password is copied rather than moved, so the source still holds its characters for the wipe
// in the body; moving a short string can leave them behind in the source. The source ends up
// without keys, so its encryptKey and decryptKey throw as if init had not run.
SoftwareEncryptionProvider::SoftwareEncryptionProvider(SoftwareEncryptionProvider&& other) noexcept
    : keystoreDir_(std::move(other.keystoreDir_)),
      keystoreSubdir_(std::move(other.keystoreSubdir_)),
      keystoreFileName_(std::move(other.keystoreFileName_)),
      keyAlias_(std::move(other.keyAlias_)),
      keystorePassword_(other.keystorePassword_),
      rsaKeySize_(other.rsaKeySize_),
      enabled_(other.enabled_),
      publicKey_(std::move(other.publicKey_)),
      privateKey_(std::move(other.privateKey_)) {
    if (other.keystorePassword_) corvane::crypto::wipe(*other.keystorePassword_);
}

SoftwareEncryptionProvider::~SoftwareEncryptionProvider() {
    if (keystorePassword_) corvane::crypto::wipe(*keystorePassword_);
}

// Folder "/data", subfolder "keys" and file "a.p12" give /data/keys/a.p12; with an empty
// subfolder, /data/a.p12.
fs::path SoftwareEncryptionProvider::keystorePath() const {
    fs::path folder(keystoreDir_);
    if (!keystoreSubdir_.empty()) folder /= keystoreSubdir_;
    return folder / keystoreFileName_;
}

// Must come before any use of *keystorePassword_, which is dereferenced without a further test. A
// disabled provider is reported first, with an exception type of its own.
void SoftwareEncryptionProvider::checkSettings() const {
    if (!enabled_) throw corvane::InvalidArgumentException("Software encryption disabled.");
    if (keystoreDir_.empty() || keystoreFileName_.empty() || keyAlias_.empty() ||
        !keystorePassword_) {
        throw IllegalStateException(
            "Software encryption needs a keystore folder, file name, key alias and password.");
    }
}

bool SoftwareEncryptionProvider::keystoreExists() const {
    const fs::path path = keystorePath();
    std::error_code ec;
    // A missing file gives false without an error. Other failures, such as a folder that may not
    // be searched, must not pass for a missing file, or init would go on to create a keystore.
    const bool exists = fs::exists(path, ec);
    if (ec)
        throw InputOutputException("Cannot examine keystore " + path.string() + ": " +
                                   ec.message());
    return exists;
}

void SoftwareEncryptionProvider::init() {
    checkSettings();
    const fs::path path = keystorePath();
    SelfSignedCertificateGenerator::ensureProvider();

    // Whether this process made the keystore or lost the race to another one, the file on disk
    // is the one every later provider reads, so it is the one used from here on.
    if (!keystoreExists()) createKeystore(path);
    // A process killed while it made the keystore leaves its temporary file behind, even once
    // the keystore is in place; this is the only code that ever looks at that name again.
    corvane::atomic_file::remove_stale_leftovers(
        path.parent_path(), temp_prefix(path.filename().string()), kTempSuffixLength);
    // Read back from disk even when just created, so a new keystore goes through the same checks
    // as an old one. The temporary Keystore ends with this statement and wipes its password copy.
    KeyEntry entry = key_entry(Keystore::load(path, *keystorePassword_), keyAlias_);
    // Assigned only once both keys are at hand, so a failed init leaves the fields as they were.
    publicKey_ = std::move(entry.publicKey);
    privateKey_ = std::move(entry.privateKey);
}

std::exception_ptr SoftwareEncryptionProvider::whyKeystoreDoesNotOpen() const {
    checkSettings();
    if (!keystoreExists()) return nullptr;
    const fs::path path = keystorePath();
    SelfSignedCertificateGenerator::ensureProvider();
    // Outside the try on purpose: a read failure is thrown to the caller, while the failures below
    // are returned as the answer.
    const std::string der = corvane::regular_file::read(path, kMaxKeystoreBytes);
    try {
        // Takes the same steps as init and drops the keys, so the answer matches what init would
        // meet with this content.
        key_entry(Keystore::parse(path, der, *keystorePassword_), keyAlias_);
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

void SoftwareEncryptionProvider::createKeystore(const fs::path& path) const {
    if (path.has_parent_path()) {
        std::error_code ec;
        // A folder that exists already is not an error, so processes creating it at the same time
        // do not disturb each other.
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            throw InputOutputException("Cannot create folder " + path.parent_path().string() +
                                       ": " + ec.message());
        }
    }
    const KeyPair pair = SelfSignedCertificateGenerator::generateRsaKeyPair(rsaKeySize_);
    std::vector<Certificate> chain;
    // The certificate carries the public key in the keystore; key_entry later takes the encryption
    // key from it.
    chain.push_back(SelfSignedCertificateGenerator::generateSelfSignedCertificate(
        pair, kCommonName, kSignatureAlgorithm));
    const auto der = SelfSignedCertificateGenerator::createPkcs12Keystore(pair, chain, keyAlias_,
                                                                          *keystorePassword_);
    // The result can be ignored: when another process was first, this key pair is dropped and init
    // loads the file that is in place.
    publish_exclusively(path, der);
}

BaseEnvelopeEncryptionProvider::Bytes SoftwareEncryptionProvider::encryptKey(
    const Bytes& dataKey) const {
    // The key is null before init and after the provider has been moved from.
    if (!publicKey_) throw IllegalStateException("Software encryption provider not initialised.");
    // OAEP with SHA-256 takes at most the modulus size minus 66 bytes. For 2048 bits that is 256 -
    // 66 = 190, ample for a 32-byte data key, and the 256-byte result fits the envelope's two-byte
    // length.
    return rsa_oaep(publicKey_.get(), true, dataKey);
}

BaseEnvelopeEncryptionProvider::Bytes SoftwareEncryptionProvider::decryptKey(
    const Bytes& wrappedKey) const {
    if (!privateKey_) throw IllegalStateException("Software encryption provider not initialised.");
    // Works only with the private key that matches the certificate used for wrapping, so replacing
    // the keystore file makes earlier envelopes unreadable.
    return rsa_oaep(privateKey_.get(), false, wrappedKey);
}

}  // namespace pellisar::hsm::encrypt
