// Encrypted tokens and device key of the filesystem store, the older stored forms and their
// migration, and a store written by an independent tool.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "cli/filesystem_device_store.hpp"
#include "cli/shared_keystore.hpp"
#include "lib/device_credentials.hpp"
#include "lib/dpop_signer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Several tests write this URL out again inside their JSON text, so a change here has to be made
// there as well. It is also the context from which the older form derives its key.
constexpr const char* kUrl = "https://host:8443";
// Tests use this where the key is stored and returned as plain text by loadDpopPrivateKey. Those
// that turn the text into a signer supply their own JSON or a generated key.
constexpr const char* kJwk =
    R"({"kty":"EC","crv":"P-256","kid":"k1","x":"AAAA","y":"BBBB","d":"CCCC"})";

// The older "v1" form, made here with OpenSSL directly: AES-256-GCM under
// SHA-256(secret ":" context).
std::string legacyV1(const std::string& secret, const std::string& context,
                     const std::string& text) {
    // The digest has 32 bytes, just what AES-256 takes as its key. Secret and URL both go in, so a
    // value made for one server does not open for another.
    auto key = crypto::sha256(secret + ":" + context);
    // Twelve bytes is the default IV length of GCM in OpenSSL, so no call is needed to set it.
    auto iv = crypto::random_bytes(12);
    // GCM ciphertext is as long as the text, and the extra 16 bytes hold the tag.
    std::vector<std::uint8_t> out(text.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    int total = 0;
    // The steps are joined with &&, so nothing runs after a failed one, and the context is still
    // freed below before the exception is thrown.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &len,
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size())) == 1;
    // The count must be taken before the final call, which overwrites len.
    total = len;
    ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + total, &len) == 1;
    // The tag exists only after the final call. It goes directly behind the ciphertext, so both
    // are encoded as one part.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + text.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("test encryption failed");
    // The result has three parts separated by colons. A device key file holds it like this, while
    // a token in config.json has "enc::" in front.
    return "v1:" + base64::encode(iv) + ":" + base64::encode(out);
}

// Gives the chain outermost first, so index 0 is what the user sees and index 1 its direct cause.
// An action that does not throw gives an empty chain, which the size checks and at(0) in the tests
// turn into a failure.
std::vector<FailureInfo> chainOf(const std::function<void()>& action) {
    try {
        action();
    } catch (...) {
        // The chain has to be built inside the handler, as current_exception is null once it has
        // ended.
        return failure_chain(std::current_exception());
    }
    return {};
}

// The message expected when a value in the current form does not decrypt. The first argument is
// "token" or "DPoP key"; the URL appears twice, the second time inside the command to run.
std::string unreadable(const std::string& what, const std::string& url) {
    return "Stored " + what + " for " + url + " cannot be decrypted. Re-run 'corvane init " + url +
           " --default' to refresh local credentials.";
}

fs::file_time_type mtime(const fs::path& p) { return fs::last_write_time(p); }

// Every test gets its own temporary folder, while one keystore is made for the suite and copied in
// where needed. Folders filled by prepared() therefore share a key pair, and a value encrypted for
// one can be opened in another.
class SecretsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { keystore_ = std::make_unique<testing::SharedKeystore>(); }
    static void TearDownTestSuite() { keystore_.reset(); }

    // One level below the temporary folder, which leaves room beside it for further stores with
    // keystores of their own.
    fs::path base() const { return dir / ".corvane"; }
    // Each call builds a new store object over the same folder. A test can thus reopen the files
    // with nothing carried over in memory, or open them under another secret. The default has to
    // be the secret the shared keystore was made with.
    FilesystemDeviceStore store(std::string secret = "plumtree-plumtree") const {
        return FilesystemDeviceStore(base(), std::move(secret));
    }
    // A server folder holding the shared keystore.
    fs::path prepared(const std::string& url) const {
        // The store is asked for the folder, so the tests do not depend on how a URL is turned
        // into a folder name.
        fs::path folder = store().serverDir(url);
        keystore_->copyInto(folder);
        return folder;
    }

    TempDir dir;
    // Holds a keystore only between the suite's set-up and tear-down.
    static std::unique_ptr<testing::SharedKeystore> keystore_;
};

std::unique_ptr<testing::SharedKeystore> SecretsTest::keystore_;

// ---- tokens --------------------------------------------------------------------------------

TEST_F(SecretsTest, TokensInEveryStoredForm) {
    fs::path folder = prepared(kUrl);
    auto s = store();

    // Absent, empty and blank stay as they are and need no keystore at all.
    FilesystemDeviceStore noKeystore(dir / "elsewhere");
    // The blank test knows more than ASCII: U+2003 and 0x1f count as white space here too.
    for (const std::optional<std::string>& token :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>(" \t\n"), std::optional<std::string>("\u2003\x1f")}) {
        EXPECT_EQ(noKeystore.encryptToken(kUrl, token), token);
        EXPECT_EQ(noKeystore.decryptToken(kUrl, token), token);
    }
    // A value without the "enc::" prefix is taken as clear text. With a single colon, "enc:" is
    // not that prefix and comes back unchanged.
    EXPECT_EQ(noKeystore.decryptToken(kUrl, std::string("clear-token")), "clear-token");
    EXPECT_EQ(noKeystore.decryptToken(kUrl, std::string("enc:")), "enc:");
    // None of the calls above may have created the folder, let alone a keystore in it.
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));

    const std::string token = "eyJhbGciOiJFUzI1NiJ9.payload.sig";
    auto first = s.encryptToken(kUrl, token);
    auto second = s.encryptToken(kUrl, token);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second) << "a fresh data key and IV every time";
    ASSERT_TRUE(first->starts_with("enc::"));
    EXPECT_EQ(first->find(token), std::string::npos);
    // Five characters are cut off, the length of "enc::".
    auto envelope = base64::decode(first->substr(5));
    // Three header bytes, 256 for the encrypted data key, 12 for the IV, the ciphertext and a
    // 16-byte tag. The token has 32 characters, so the sum is 319.
    ASSERT_EQ(envelope.size(), 3 + 256 + 12 + token.size() + 16);
    // Read as a big-endian number, the first two header bytes are 256, and the third is 12: the
    // two lengths used in the sum above.
    EXPECT_EQ(envelope[0], 0x01);
    EXPECT_EQ(envelope[1], 0x00);
    EXPECT_EQ(envelope[2], 0x0C);
    EXPECT_EQ(s.decryptToken(kUrl, first), token);
    EXPECT_EQ(s.decryptToken(kUrl, second), token);

    // Holds characters of two, three and four UTF-8 bytes, so text that is cut or converted by
    // characters instead of bytes would come back different.
    const std::string unicode = "t\xc3\xb6ken \xe2\x80\x94 \xf0\x9f\x94\x91";
    EXPECT_EQ(s.decryptToken(kUrl, s.encryptToken(kUrl, unicode)), unicode);

    // Control characters are no white space: such a token is a secret like any other.
    const auto control = s.encryptToken(kUrl, std::string("\x01\x02"));
    ASSERT_TRUE(control && control->starts_with("enc::")) << control.value_or("absent");
    EXPECT_EQ(s.decryptToken(kUrl, control), "\x01\x02");

    // What follows "enc::" decides the form. Base64 has no colon, so a current envelope cannot be
    // mistaken for one starting with "v1:".
    EXPECT_EQ(s.decryptToken(kUrl, "enc::" + legacyV1("plumtree-plumtree", kUrl, token)), token);
}

TEST_F(SecretsTest, CredentialsRoundTripEncrypted) {
    prepared(kUrl);
    auto s = store();
    lib::DeviceCredentials credentials(std::string(kUrl), std::string("access-secret"),
                                       std::string("refresh-secret"), 1893456000,
                                       std::string("kid-7"));
    s.saveCredentials(credentials);
    const std::string file = read_file(s.serverDir(kUrl) / "config.json");
    EXPECT_EQ(file.find("access-secret"), std::string::npos);
    EXPECT_EQ(file.find("refresh-secret"), std::string::npos);
    // The search includes the blank before the colon, so these checks also depend on how
    // config.json is laid out.
    EXPECT_NE(file.find("\"accessToken\" : \"enc::"), std::string::npos);
    EXPECT_NE(file.find("\"refreshToken\" : \"enc::"), std::string::npos);
    // The value is octal: read and write for the owner, nothing for others.
    EXPECT_EQ(file_mode(s.serverDir(kUrl) / "config.json"), 0600u);
    // Equality covers the expiry time and the key id as well as the decrypted tokens.
    EXPECT_EQ(s.loadCredentials(kUrl), credentials);
}

// There is no prepared() here, so the first save has to make the key pair itself.
TEST_F(SecretsTest, SavingCreatesTheKeystoreAndItsFolder) {
    auto s = store();
    s.ensureBaseDirExists();
    // The refresh token is absent, and must come back absent rather than as an empty string.
    lib::DeviceCredentials credentials(std::string(kUrl), std::string("a"), std::nullopt, 5,
                                       std::string("k"));
    s.saveCredentials(credentials);
    EXPECT_TRUE(fs::exists(s.serverDir(kUrl) / "corvane-hsm.p12"));
    EXPECT_EQ(file_mode(s.serverDir(kUrl)), 0700u);
    EXPECT_EQ(s.loadCredentials(kUrl), credentials);

    // The keystore the store makes: its file name, alias and password.
    auto listing =
        testing::run({"openssl", "pkcs12", "-in", (s.serverDir(kUrl) / "corvane-hsm.p12").string(),
                      "-passin", "pass:plumtree-plumtree", "-nokeys", "-info"});
    // Reading the file with the openssl command checks it without the store's own code. Exit code
    // 0 shows that the password fits, and the friendly name is the alias of the entry.
    EXPECT_EQ(listing.exit_code, 0) << listing.err;
    EXPECT_NE(listing.out.find("friendlyName: corvane-cli"), std::string::npos) << listing.out;
}

TEST_F(SecretsTest, CurrentFormsThatCannotBeDecryptedTellTheUserToEnrolAgain) {
    fs::path folder = prepared(kUrl);
    auto s = store();
    struct Case {
        std::string stored;
        std::string cause;  // message of the first cause
    };
    // The data decodes to one byte, to three zero bytes and to 01 00 0C. The first is shorter than
    // the header, the second has zero lengths, and the third announces 256 and 12 bytes that do
    // not follow.
    const std::vector<Case> cases = {
        {"enc::AA==", "Invalid envelope payload."},
        {"enc::AAAA", "Invalid envelope lengths."},
        {"enc::AQAM", "Incomplete envelope payload."},
    };
    for (const auto& c : cases) {
        auto chain = chainOf([&] { s.decryptToken(kUrl, c.stored); });
        // There must be a cause below the advice, and deeper ones are allowed.
        ASSERT_GE(chain.size(), 2u) << c.stored;
        EXPECT_EQ(chain[0].type_name, "corvane::IllegalStateException");
        EXPECT_EQ(chain[0].message, unreadable("token", kUrl));
        EXPECT_EQ(chain[1].message, c.cause) << c.stored;
    }
    // Not Base64 at all, and an envelope made under another key pair.
    for (const std::string& stored :
         {std::string("enc::not base64!"),
          *FilesystemDeviceStore(dir / "other").encryptToken(kUrl, std::string("t"))}) {
        // The second value comes from a store in another folder. It finds no keystore there and
        // makes one, so its key pair differs although the secret is the same.
        auto chain = chainOf([&] { s.decryptToken(kUrl, stored); });
        ASSERT_GE(chain.size(), 2u);
        EXPECT_EQ(chain[0].message, unreadable("token", kUrl));
    }
}

TEST_F(SecretsTest, ALostKeystoreIsRemadeAndTheTokensAreUnreadable) {
    prepared(kUrl);
    auto s = store();
    s.saveCredentials(
        lib::DeviceCredentials(std::string(kUrl), std::string("a"), std::nullopt, 1, std::nullopt));
    const fs::path keystore = s.serverDir(kUrl) / "corvane-hsm.p12";
    // From here the private key that can open the saved token is gone.
    fs::remove(keystore);
    auto chain = chainOf([&] { s.loadCredentials(kUrl); });
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0].message, unreadable("token", kUrl));
    // The failing load has itself put a new keystore in place. Later saves work with it, but the
    // old tokens stay unreadable.
    EXPECT_TRUE(fs::exists(keystore));
}

TEST_F(SecretsTest, AnotherStoreSecretOpensNothing) {
    prepared(kUrl);
    auto s = store();
    s.saveCredentials(
        lib::DeviceCredentials(std::string(kUrl), std::string("a"), std::nullopt, 1, std::nullopt));
    s.saveDpopPrivateKey(kUrl, kJwk);
    auto other = store("another-secret");
    // A keystore that does not open must not be replaced the way a lost one is, or the right
    // secret would no longer reach the stored values. The bytes are compared again after both
    // failed loads.
    const std::string keystoreBefore = read_file(s.serverDir(kUrl) / "corvane-hsm.p12");
    // at(0) throws if the load unexpectedly succeeds and the chain is empty, so that case fails as
    // well.
    EXPECT_EQ(chainOf([&] { other.loadCredentials(kUrl); }).at(0).message,
              unreadable("token", kUrl));
    EXPECT_EQ(chainOf([&] { other.loadDpopPrivateKey(kUrl); }).at(0).message,
              unreadable("DPoP key", kUrl));
    EXPECT_EQ(read_file(s.serverDir(kUrl) / "corvane-hsm.p12"), keystoreBefore);

    // Encrypting reports its own message without the advice to enrol again, as no stored value is
    // involved.
    auto chain = chainOf([&] { other.encryptToken(kUrl, std::string("t")); });
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0].type_name, "corvane::IllegalStateException");
    EXPECT_EQ(chain[0].message, "Failed to encrypt token");
}

// An enrolment starts with initServer: a keystore that the store secret does not open stops it
// there, before the server is asked for anything, and is left as it is.
TEST_F(SecretsTest, InitServerRefusesAKeystoreTheSecretDoesNotOpen) {
    const fs::path folder = prepared(kUrl);
    const fs::path keystore = folder / "corvane-hsm.p12";
    const std::string good = read_file(keystore);
    // Three bytes in the middle are changed and the length stays. XOR with a value other than zero
    // alters each byte for certain.
    std::string damaged = good;
    for (std::size_t at = damaged.size() / 2; at < damaged.size() / 2 + 3; ++at)
        damaged[at] ^= 0x21;
    // The advice names the keystore file and the server folder, so the user can either set the
    // right secret or remove the folder.
    const std::string advice =
        "Cannot open the keystore " + keystore.string() +
        " with the current store secret. Set CORVANE_STORE_SECRET to the secret it was made "
        "with, or remove " +
        folder.string() + " to enrol afresh.";
    // A wrong secret and changed bytes fail the same integrity check, so the cause names both
    // possibilities.
    const std::string wrongSecret = "Cannot load keystore " + keystore.string() +
                                    ": integrity check failed (wrong password or damaged file)";
    const struct {
        const char* name;
        std::string content;
        std::string secret;
        std::string cause;
    } cases[] = {
        {"another secret", good, "another-secret", wrongSecret},
        {"bytes changed", damaged, "plumtree-plumtree", wrongSecret},
        {"not a keystore", "hello", "plumtree-plumtree",
         "Cannot load keystore " + keystore.string() + ": not a PKCS#12 file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(keystore, c.content);
        // A fresh store is built for each case, so no keystore opened earlier can hide the
        // failure.
        const auto chain = chainOf([&] { store(c.secret).initServer(kUrl); });
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0].type_name, "corvane::IllegalStateException");
        EXPECT_EQ(chain[0].message, advice);
        EXPECT_EQ(chain[1].type_name, "corvane::InputOutputException");
        EXPECT_EQ(chain[1].message, c.cause);
        EXPECT_EQ(read_file(keystore), c.content);
        // The keystore is still the sole entry, so the refusal comes before a lock file or
        // config.json is created.
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), {}),
                  std::vector<fs::path>{keystore});
    }

    // The secret it was made with opens it; a folder without a keystore gets none yet.
    write_file(keystore, good);
    EXPECT_NO_THROW(store().initServer(kUrl));
    // With no keystore to check, any secret is accepted, and the folder is created empty. The
    // keystore is made later, when something is first encrypted.
    EXPECT_NO_THROW(store("another-secret").initServer("https://fresh"));
    EXPECT_TRUE(fs::is_empty(store().serverDir("https://fresh")));
    // A keystore that cannot be read at all is that failure, with no word of secrets.
    fs::remove(keystore);
    // A folder under the keystore's name makes reading fail before any password is tried. The
    // chain then has one link, without the advice about the store secret.
    fs::create_directory(keystore);
    const auto chain = chainOf([&] { store().initServer(kUrl); });
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].type_name, "corvane::InputOutputException");
}

TEST_F(SecretsTest, TheStoreSecretComesFromTheEnvironment) {
    // With HOME set this way, defaultStore() works on the same folder as base(), and so finds the
    // keystore that prepared() copied there.
    testing::ScopedEnv home("HOME", dir.path().c_str());
    prepared(kUrl);  // made under the built-in secret
    {
        // An empty variable counts as not set. The round trip works because the built-in secret
        // still opens the copied keystore.
        testing::ScopedEnv secret("CORVANE_STORE_SECRET", "");
        auto s = FilesystemDeviceStore::defaultStore();
        EXPECT_EQ(s.decryptToken(kUrl, s.encryptToken(kUrl, std::string("t"))), "t");
    }
    testing::ScopedEnv secret("CORVANE_STORE_SECRET", "my own secret");
    auto s = FilesystemDeviceStore::defaultStore();
    // The keystore for this URL was made under the built-in secret, so the new secret cannot open
    // it.
    EXPECT_THROW(s.encryptToken(kUrl, std::string("t")), IllegalStateException);

    // A URL without a keystore gets one under the secret from the environment. A store given that
    // secret directly can read the token, and one with the default secret cannot.
    const std::string url = "https://fresh";
    auto token = s.encryptToken(url, std::string("t"));
    EXPECT_EQ(store("my own secret").decryptToken(url, token), "t");
    EXPECT_THROW(store().decryptToken(url, token), IllegalStateException);
    // The secret from the environment also goes into the key of the older form.
    EXPECT_EQ(s.decryptToken(url, "enc::" + legacyV1("my own secret", url, "old")), "old");
}

// ---- device key ----------------------------------------------------------------------------

TEST_F(SecretsTest, DeviceKeyFile) {
    // The keystore is there but no key file, so the first load fails for lack of a key and not for
    // lack of a keystore.
    fs::path folder = prepared(kUrl);
    auto s = store();
    try {
        s.loadDpopPrivateKey(kUrl);
        FAIL() << "loaded a key that was never saved";
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("DPoP key not found for ") + kUrl +
                      " \xe2\x80\x94 initialize and authorize this server first");
    }

    s.saveDpopPrivateKey(kUrl, kJwk);
    const std::string file = read_file(folder / "dpop-key.enc");
    EXPECT_EQ(file_mode(folder / "dpop-key.enc"), 0600u);
    // Unlike a token, the key file has no "enc::" in front, and decoding the whole content would
    // fail on it.
    EXPECT_NO_THROW(base64::decode(file)) << "the envelope alone, no prefix or line break";
    EXPECT_EQ(s.loadDpopPrivateKey(kUrl), kJwk);
    // Encrypting gives different bytes each time, so equal content shows that the load did not
    // write the key again.
    EXPECT_EQ(read_file(folder / "dpop-key.enc"), file) << "a current key is not rewritten";

    // The content is not trimmed before decoding, so one added line break is enough to make the
    // key unreadable.
    write_file(folder / "dpop-key.enc", file + "\n");
    auto chain = chainOf([&] { s.loadDpopPrivateKey(kUrl); });
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0].type_name, "corvane::IllegalStateException");
    EXPECT_EQ(chain[0].message, unreadable("DPoP key", kUrl));
}

// A key that decrypts but is no key names the file and says what to do; the failure keeps the
// kind the key reader gave it, which stays the cause.
TEST_F(SecretsTest, ADeviceKeyThatIsNoKeyNamesTheFile) {
    const fs::path folder = prepared(kUrl);
    const std::string file = (folder / "dpop-key.enc").string();
    const std::string advice = ". Fix or delete the file, or run 'corvane init <server>' again.";
    // A real key without its private part "d" leaves a well-formed public key, which reaches a
    // later check than the other cases do.
    nlohmann::json publicJwk =
        nlohmann::json::parse(lib::DpopSigner::generate().toPrivateKeyJwkJson());
    publicJwk.erase("d");
    // The outer message tells text that is not JSON from JSON that is not a private key. The type
    // follows the cause, so the public key gives an InvalidArgumentException and the others an
    // IllegalStateException.
    const struct {
        std::string jwk;
        std::string type;
        std::string message;
        std::string cause;
    } cases[] = {
        {"{\"kty\": \"EC\",", "corvane::IllegalStateException", "the device key is not valid JSON",
         "Failed to parse DPoP key JWK"},
        {"not json", "corvane::IllegalStateException", "the device key is not valid JSON",
         "Failed to parse DPoP key JWK"},
        {"[1, 2]", "corvane::IllegalStateException", "the device key is not a private JSON Web Key",
         "Failed to parse DPoP key JWK"},
        {"{\"kty\": \"RSA\", \"d\": \"c2VjcmV0\"}", "corvane::IllegalStateException",
         "the device key is not a private JSON Web Key", "Failed to parse DPoP key JWK"},
        {publicJwk.dump(), "corvane::InvalidArgumentException",
         "the device key is not a private JSON Web Key", "JWK does not contain a private key"},
    };
    auto s = store();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jwk);
        // Saving does not look at the content, so a bad key is noticed only when it is loaded as a
        // signer.
        s.saveDpopPrivateKey(kUrl, c.jwk);
        const auto chain = chainOf([&] { s.loadDpopSigner(kUrl); });
        ASSERT_GE(chain.size(), 2u);
        EXPECT_EQ(chain[0].type_name, c.type);
        EXPECT_EQ(chain[0].message, "Cannot read " + file + ": " + c.message + advice);
        EXPECT_EQ(chain[1].message, c.cause);
        // The RSA case carries this value as its private part. No link of the chain may quote it,
        // since messages end up on the terminal and in the log. Reading through the pointer also
        // requires each link to have a message.
        for (const auto& link : chain) {
            EXPECT_EQ(link.message->find("c2VjcmV0"), std::string::npos) << "no stored value";
        }
    }
    // A proper key saved over the bad ones loads again, so the failed loads leave nothing behind
    // that blocks the store.
    const lib::DpopSigner key = lib::DpopSigner::generate();
    s.saveDpopPrivateKey(kUrl, key.toPrivateKeyJwkJson());
    EXPECT_EQ(s.loadDpopSigner(kUrl).getKeyId(), key.getKeyId());
}

TEST_F(SecretsTest, DeviceKeyEncryptionFailureIsPassedOnAndWritesNothing) {
    fs::path folder = prepared(kUrl);
    // Replaces the copied keystore, so encrypting fails before there is anything to write.
    write_file(folder / "corvane-hsm.p12", "not a keystore");
    auto s = store();
    // The keystore's own failure, for the key unchanged and for a token as the cause.
    const FailureInfo keystoreFailure{
        "corvane::InputOutputException",
        "Cannot load keystore " + (folder / "corvane-hsm.p12").string() + ": not a PKCS#12 file"};
    auto chain = chainOf([&] { s.saveDpopPrivateKey(kUrl, kJwk); });
    // One link means the keystore's failure arrives unwrapped, unlike the token case below, which
    // puts its own message on top.
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].type_name, keystoreFailure.type_name);
    EXPECT_EQ(chain[0].message, keystoreFailure.message);
    // The key is encrypted before its file is opened, so a failure leaves no empty or partial
    // file.
    EXPECT_FALSE(fs::exists(folder / "dpop-key.enc"));

    chain = chainOf([&] {
        s.saveCredentials(lib::DeviceCredentials(std::string(kUrl), std::string("a"), std::nullopt,
                                                 1, std::nullopt));
    });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].type_name, "corvane::IllegalStateException");
    EXPECT_EQ(chain[0].message, "Failed to encrypt token");
    EXPECT_EQ(chain[1].type_name, keystoreFailure.type_name);
    EXPECT_EQ(chain[1].message, keystoreFailure.message);
    // The same order holds for credentials: the tokens are encrypted first, then config.json is
    // written.
    EXPECT_FALSE(fs::exists(folder / "config.json"));
}

// ---- older forms ---------------------------------------------------------------------------

TEST_F(SecretsTest, ClearTokensLoadWithoutAWrite) {
    fs::path folder = prepared(kUrl);
    const std::string content =
        "{\"serverUrl\":\"https://host:8443\",\"accessToken\":\"clear-a\","
        "\"refreshToken\":\"clear-r\",\"accessTokenExpiresAt\":7,\"keyId\":\"k\"}";
    write_file(folder / "config.json", content);
    // The time is compared as well as the content, because writing the same bytes again would
    // leave the content equal.
    auto before = mtime(folder / "config.json");
    auto loaded = store().loadCredentials(kUrl);
    EXPECT_EQ(loaded, lib::DeviceCredentials(std::string(kUrl), std::string("clear-a"),
                                             std::string("clear-r"), 7, std::string("k")));
    EXPECT_EQ(read_file(folder / "config.json"), content);
    EXPECT_EQ(mtime(folder / "config.json"), before);
}

TEST_F(SecretsTest, AnOlderEncryptedTokenIsRewrittenOnceInTheCurrentForm) {
    fs::path folder = prepared(kUrl);
    auto s = store();
    // One token is already in the current form and the other in the older one, so a single older
    // token is enough to have the whole file rewritten.
    const std::string access = *s.encryptToken(kUrl, std::string("access"));
    write_file(folder / "config.json",
               "{\"serverUrl\":\"https://host:8443\",\"accessToken\":\"" + access +
                   "\",\"refreshToken\":\"enc::" + legacyV1("plumtree-plumtree", kUrl, "refresh") +
                   "\",\"accessTokenExpiresAt\":7,\"keyId\":\"k\"}");
    lib::DeviceCredentials expected(std::string(kUrl), std::string("access"),
                                    std::string("refresh"), 7, std::string("k"));
    EXPECT_EQ(s.loadCredentials(kUrl), expected);

    const std::string migrated = read_file(folder / "config.json");
    EXPECT_EQ(migrated.find("enc::v1:"), std::string::npos);
    EXPECT_EQ(migrated.find(access), std::string::npos) << "the current token is encrypted afresh";
    // The file written by hand began with serverUrl and had no line breaks, so this start shows
    // the store's own layout.
    EXPECT_TRUE(migrated.starts_with("{\n  \"accessToken\" : \"enc::"));

    EXPECT_EQ(s.loadCredentials(kUrl), expected);
    // A rewrite would encrypt afresh and change the bytes, so equality means that nothing was
    // written.
    EXPECT_EQ(read_file(folder / "config.json"), migrated) << "a second load writes nothing";
}

// A refresh in another process may replace the tokens between this load's read of the older
// form and its rewrite; the rewrite must not bring the retired tokens back.
TEST_F(SecretsTest, TheRewriteOfAnOlderTokenKeepsWhatAnotherProcessSavedMeanwhile) {
    fs::path folder = prepared(kUrl);
    auto s = store();
    // Both tokens are in the older form, so a load that reads this file will want to rewrite it.
    write_file(
        folder / "config.json",
        "{\"serverUrl\":\"https://host:8443\",\"accessToken\":\"enc::" +
            legacyV1("plumtree-plumtree", kUrl, "old-access") +
            "\",\"refreshToken\":\"enc::" + legacyV1("plumtree-plumtree", kUrl, "old-refresh") +
            "\",\"accessTokenExpiresAt\":7,\"keyId\":\"k\"}");
    // Tokens and expiry differ from those in the file, so the two saves can be told apart.
    const lib::DeviceCredentials refreshed(std::string(kUrl), std::string("new-access"),
                                           std::string("new-refresh"), 8, std::string("k"));

    // The other process holds the server's lock, as a refresh does, and saves its tokens when
    // this one is about to rewrite the file, or after a second if it never gets that far.
    int locked[2];
    // The first pipe tells this process that the lock is held. The second one releases the other
    // process when its write end is closed.
    int go[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::close(locked[0]);
        ::close(go[1]);
        try {
            // The lock is taken before the byte is sent and held while the tokens are saved, so
            // this process cannot start its load before the lock exists.
            const auto lock = s.lockServer(kUrl);
            char byte = 'x';
            if (::write(locked[1], &byte, 1) != 1) ::_exit(2);
            // Closing the write end counts as a hang-up, which poll reports without being asked.
            // That works only because the child has closed its own copy of that end. Otherwise the
            // wait ends after 1000 ms.
            pollfd wait{go[0], POLLIN, 0};
            ::poll(&wait, 1, 1000);
            s.saveCredentials(refreshed);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(locked[1]);
    ::close(go[0]);
    char byte = 0;
    // Blocks until the lock is held. If the child ends early, the pipe closes, the read gives 0
    // and the test stops here.
    ASSERT_EQ(::read(locked[0], &byte, 1), 1);
    ::close(locked[0]);

    // Set once the child has been waited for, so that the pipe is not closed and the child not
    // reaped a second time.
    bool reaped = false;
    int status = -1;
    // Runs just before a rename, the moment at which a rewrite without the lock would do its
    // damage: the other process saves first, then the older tokens would go over its file. The
    // hook is set after the fork, so the child's own save does not run it.
    atomic_file::set_before_rename_hook([&](const fs::path&) {
        if (reaped) return;
        reaped = true;
        ::close(go[1]);
        ::waitpid(other, &status, 0);
    });
    std::optional<lib::DeviceCredentials> loaded;
    try {
        loaded = s.loadCredentials(kUrl);
    } catch (...) {
        // The hook refers to local variables, so it has to be removed before the exception leaves
        // this function.
        atomic_file::set_before_rename_hook(nullptr);
        throw;
    }
    atomic_file::set_before_rename_hook(nullptr);
    // A load that waits for the lock may find current tokens afterwards and rename nothing. The
    // hook then has not run: the child went on after its timeout and still has to be reaped here.
    if (!reaped) {
        ::close(go[1]);
        ::waitpid(other, &status, 0);
    }
    // Confirms that the child really saved its tokens. Its other exit codes, 1 and 2, stand for a
    // failed save and a failed write to the pipe.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The load must also return the new tokens, not those it read before the other process saved.
    EXPECT_EQ(loaded, refreshed);
    EXPECT_EQ(s.loadCredentials(kUrl), refreshed) << "the file holds the other process's tokens";
}

TEST_F(SecretsTest, MigrationDecryptsWithTheGivenUrlAndRewritesUnderTheStoredOne) {
    // Both folders hold copies of the same keystore, so the outcome depends on the URL used and
    // not on the key pair.
    fs::path given = prepared("https://given");
    prepared("https://stored");
    // The file lies in the folder of one URL but names another as its server. The token was made
    // with the folder's URL as context, so decrypting with the stored one would fail.
    const std::string content = "{\"serverUrl\":\"https://stored\",\"accessToken\":\"enc::" +
                                legacyV1("plumtree-plumtree", "https://given", "a") +
                                "\",\"accessTokenExpiresAt\":1}";
    write_file(given / "config.json", content);
    auto loaded = store().loadCredentials("https://given");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->serverUrl(), std::string("https://stored"));
    EXPECT_EQ(loaded->accessToken(), std::string("a"));
    // The older file stays as it was, because the rewrite goes to the folder of the URL stored
    // inside it.
    EXPECT_EQ(read_file(given / "config.json"), content);
    // Nothing was in this folder but the keystore, so a successful load proves where the rewrite
    // went.
    EXPECT_EQ(store().loadCredentials("https://stored"), loaded);
}

TEST_F(SecretsTest, OlderTokenFailuresPassThroughAndWriteNothing) {
    fs::path folder = prepared(kUrl);
    auto s = store();
    // Without its second colon; under another server URL; under another secret. Each failure
    // comes as the older form's reader raised it, not as the "enrol again" failure of the
    // current form.
    const std::string tagMismatch = "AES-GCM authentication failed: tag mismatch";
    // Each entry holds the stored token, the expected type and the expected message. The first
    // lacks a part; the other two are well formed but derive a different key, which shows as a tag
    // mismatch.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"enc::v1:abc", "corvane::IllegalStateException", "Unsupported encrypted payload format"},
        {"enc::" + legacyV1("plumtree-plumtree", "https://other", "t"), "corvane::GeneralException",
         tagMismatch},
        {"enc::" + legacyV1("other-secret", kUrl, "t"), "corvane::GeneralException", tagMismatch},
    };
    for (const auto& [stored, type, message] : cases) {
        const std::string content =
            "{\"serverUrl\":\"https://host:8443\",\"refreshToken\":\"" + stored + "\"}";
        write_file(folder / "config.json", content);
        auto chain = chainOf([&] { s.loadCredentials(kUrl); });
        // Exactly one link: the failure is passed on without a wrapper.
        ASSERT_EQ(chain.size(), 1u) << stored;
        EXPECT_EQ(chain[0].type_name, type) << stored;
        EXPECT_EQ(chain[0].message, message) << stored;
        // A token that cannot be read must not be replaced, so the file keeps its bytes.
        EXPECT_EQ(read_file(folder / "config.json"), content);
    }
}

TEST_F(SecretsTest, OlderDeviceKeysAreRewrittenOnRead) {
    fs::path folder = prepared(kUrl);
    auto s = store();
    // White space before the brace does not stop the text from being recognised as a clear key.
    const std::string clear = std::string("\r\n  ") + kJwk + "\n";
    write_file(folder / "dpop-key.enc", clear);
    // The text comes back with its line breaks and blanks, not in a tidied form.
    EXPECT_EQ(s.loadDpopPrivateKey(kUrl), clear);
    const std::string rewritten = read_file(folder / "dpop-key.enc");
    EXPECT_EQ(rewritten.find("\"kty\""), std::string::npos) << "the key is no longer in clear";
    EXPECT_EQ(s.loadDpopPrivateKey(kUrl), clear) << "the line breaks were kept";
    // The second load found the current form, so it left the file alone.
    EXPECT_EQ(read_file(folder / "dpop-key.enc"), rewritten);

    // In the key file the older form stands without the "enc::" that tokens have.
    write_file(folder / "dpop-key.enc", legacyV1("plumtree-plumtree", kUrl, kJwk));
    EXPECT_EQ(s.loadDpopPrivateKey(kUrl), kJwk);
    EXPECT_FALSE(read_file(folder / "dpop-key.enc").starts_with("v1:"));
    EXPECT_EQ(s.loadDpopPrivateKey(kUrl), kJwk);

    // A leading space hides the older form: it is read as a current envelope and fails so.
    write_file(folder / "dpop-key.enc", " " + legacyV1("plumtree-plumtree", kUrl, kJwk));
    EXPECT_EQ(chainOf([&] { s.loadDpopPrivateKey(kUrl); }).at(0).message,
              unreadable("DPoP key", kUrl));

    // This does start with "v1:", so the older form's reader takes it and reports the missing part
    // with its own message, without the advice to enrol again.
    const std::string broken = "v1:only-two-parts";
    write_file(folder / "dpop-key.enc", broken);
    EXPECT_EQ(chainOf([&] { s.loadDpopPrivateKey(kUrl); }).at(0).message,
              "Unsupported encrypted payload format");
    EXPECT_EQ(read_file(folder / "dpop-key.enc"), broken);
}

// ---- a store written by another tool -------------------------------------------------------

TEST_F(SecretsTest, AStoreWrittenFromTheDocumentedFormatsLoads) {
    // The script gets the folder, the URL, the store secret, both tokens and the key, and is asked
    // for the older form of the refresh token and the key. The interpreter and the test folder
    // come from macros that must be defined when this is compiled.
    auto made = testing::run({CORVANE_PYTHON, std::string(CORVANE_TESTS_DIR) + "/cli/make_store.py",
                              base().string(), kUrl, "plumtree-plumtree", "fixture-access",
                              "fixture-refresh", kJwk, "--refresh-form", "v1", "--key-form", "v1"});
    // The script's error output is shown on failure, since the checks below mean nothing without
    // its files.
    ASSERT_EQ(made.exit_code, 0) << made.err;

    auto s = store();
    EXPECT_EQ(s.getDefaultServer(), kUrl);
    EXPECT_EQ(s.listServers(), std::vector<std::string>{kUrl});
    // The lookup uses capital letters while the stored mapping is build-host:22, so host names
    // have to match regardless of case.
    EXPECT_EQ(s.lookupServerForTarget("Build-Host", 22), kUrl);
    auto map = s.readTargetServerMappings();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.begin()->first, "build-host:22");
    // The clock value and key id are fixed by the script, so a change there has to be repeated
    // here.
    EXPECT_EQ(s.loadCredentials(kUrl),
              lib::DeviceCredentials(std::string(kUrl), std::string("fixture-access"),
                                     std::string("fixture-refresh"), 1893456000,
                                     std::string("fixture-kid")));
    // The first load converts the older key and the second reads what the first wrote, so both
    // directions work with a keystore the store did not make.
    EXPECT_EQ(s.loadDpopPrivateKey(kUrl), kJwk);
    EXPECT_EQ(s.loadDpopPrivateKey(kUrl), kJwk);
    // The older refresh token and key are now in the current form, under the tool's keystore.
    EXPECT_EQ(read_file(s.serverDir(kUrl) / "config.json").find("enc::v1:"), std::string::npos);
    // Reads the rewritten refresh token back, to show that it was encrypted again correctly and
    // not just replaced.
    EXPECT_EQ(s.loadCredentials(kUrl)->refreshToken(), std::string("fixture-refresh"));

    // Without the two form options the script uses its defaults. This run also covers a plain http
    // URL and another folder.
    made = testing::run({CORVANE_PYTHON, std::string(CORVANE_TESTS_DIR) + "/cli/make_store.py",
                         (dir / "second").string(), "http://10.0.0.5:8080", "plumtree-plumtree",
                         "a2", "r2", kJwk});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // No secret is passed, so the store's default has to equal the one given to the script.
    FilesystemDeviceStore second(dir / "second");
    EXPECT_EQ(second.loadCredentials("http://10.0.0.5:8080")->refreshToken(), std::string("r2"));
    EXPECT_EQ(second.loadDpopPrivateKey("http://10.0.0.5:8080"), kJwk);
}

}  // namespace
}  // namespace corvane::cli
