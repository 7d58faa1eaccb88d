/*
 * Exercises the keystore's life on disk: init makes it when missing, opens it when present, and
 * refuses a damaged or mismatched one without altering it. The tests judge by the exception
 * thrown, by the bytes left on disk, and by whether an envelope from one provider opens in
 * another, which takes the same RSA key. Keystores come from init itself, from write_keystore, or
 * from createPkcs12Keystore when the certificate has to be expired. The new certificate is read
 * back through OpenSSL directly, and the race between two creators runs in forked processes.
 */
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "hsm/crypto/self_signed_certificate_generator.hpp"
#include "hsm_test_support.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"
#include "util/openssl.hpp"

namespace pellisar::hsm {
namespace {

namespace fs = std::filesystem;
using corvane::GeneralException;
using corvane::IllegalStateException;
using corvane::InputOutputException;
using corvane::InvalidArgumentException;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using crypto::Certificate;
using crypto::KeyPair;
using crypto::SelfSignedCertificateGenerator;
using testing::failure_message;
using testing::kAlias;
using testing::kFileName;
using testing::kPassword;

// Includes names that start with a dot, so temporary files left behind are seen too. The iteration
// order is unspecified, so compare the result directly only when at most one entry is expected.
std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Writes a keystore holding `pair` under `alias` with the given certificate (none for null).
void write_keystore(const fs::path& file, const KeyPair& pair, X509* cert,
                    const std::string& alias) {
    corvane::ossl::Pkcs12 p12(
        PKCS12_create(kPassword, alias.c_str(), pair.get(), cert, nullptr, 0, 0, 0, 0, 0));
    // ASSERT_* returns from this helper only; the calling test carries on, so a failure here may
    // be followed by others there.
    ASSERT_TRUE(p12);
    unsigned char* der = nullptr;
    const int len = i2d_PKCS12(p12.get(), &der);
    ASSERT_GT(len, 0);
    write_file(file, std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
    OPENSSL_free(der);
}

TEST(SoftwareProvider, FirstInitCreatesTheKeystoreThatLaterProvidersShare) {
    TempDir tmp;
    const fs::path dir = tmp / "a/b/server";
    const auto first = testing::ready_provider(dir);
    const fs::path file = dir / kFileName;
    ASSERT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(corvane::testing::file_mode(file), 0600u);
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{kFileName});
    const std::string stored = read_file(file);

    const std::string envelope = first.encrypt("access-token");
    const auto second = testing::ready_provider(dir);
    EXPECT_EQ(second.decrypt(envelope), "access-token");
    EXPECT_EQ(read_file(file), stored);  // opened, never rewritten

    // The key entry is found by its alias whatever its case, as Java's keystore does.
    auto upper = testing::builder(dir).setKeyAlias("CORVANE-CLI").build();
    upper.init();
    EXPECT_EQ(upper.decrypt(envelope), "access-token");
}

TEST(SoftwareProvider, SubdirectoryIsPartOfThePath) {
    TempDir tmp;
    auto provider = testing::builder(tmp.path()).setKeystoreSubdir("keys").build();
    provider.init();
    EXPECT_TRUE(fs::is_regular_file(tmp / "keys" / kFileName));
    EXPECT_EQ(provider.keystorePath(), tmp / "keys" / kFileName);
}

TEST(SoftwareProvider, DeletedKeystoreIsRemadeWithANewKey) {
    TempDir tmp;
    const std::string old_envelope = testing::ready_provider(tmp.path()).encrypt("token");
    // With the file gone, init takes this for a first start and makes a new key pair; envelopes
    // wrapped for the old one can no longer be opened.
    fs::remove(tmp / kFileName);
    const auto remade = testing::ready_provider(tmp.path());
    EXPECT_TRUE(fs::exists(tmp / kFileName));
    EXPECT_THROW(remade.decrypt(old_envelope), GeneralException);
    EXPECT_EQ(remade.decrypt(remade.encrypt("token")), "token");
}

TEST(SoftwareProvider, LeftoversOfAKilledCreationGoOnceTheyAreAMinuteOld) {
    TempDir tmp;
    const std::string keystore = read_file(testing::ready_provider(tmp.path()).keystorePath());
    const auto now = fs::file_time_type::clock::now();
    // What decides is the name and the age, not the content, which is the same in each file. The
    // name has to be a dot, the keystore's file name, a dot and six characters. The third has
    // seven characters at the end and the fourth belongs to another keystore, so both stay in
    // spite of their 120 seconds; the second fits but is only 20 seconds old.
    struct Leftover {
        const char* name;
        std::chrono::seconds age;
        bool removed;
    };
    // A process killed after it published the keystore leaves a second name for it.
    const Leftover leftovers[] = {
        {".corvane-hsm.p12.Ab12Cd", std::chrono::seconds(120), true},
        {".corvane-hsm.p12.Zz99Yy", std::chrono::seconds(20), false},  // may still be at work
        {".corvane-hsm.p12.Ab12Cd9", std::chrono::seconds(120), false},
        {".other.p12.Ab12Cd", std::chrono::seconds(120), false},
    };
    for (const Leftover& l : leftovers) {
        write_file(tmp / l.name, keystore);
        // Has to follow the write, which would set the time to now again.
        fs::last_write_time(tmp / l.name, now - l.age);
    }
    testing::ready_provider(tmp.path());
    for (const Leftover& l : leftovers) EXPECT_EQ(fs::exists(tmp / l.name), !l.removed) << l.name;
    EXPECT_EQ(read_file(tmp / kFileName), keystore);
}

TEST(SoftwareProvider, DisabledProviderDoesNothing) {
    TempDir tmp;
    auto provider = testing::builder(tmp / "server").setEnabled(false).build();
    EXPECT_EQ(failure_message<InvalidArgumentException>([&] { provider.init(); }),
              "Software encryption disabled.");
    EXPECT_FALSE(fs::exists(tmp / "server"));
}

TEST(SoftwareProvider, UnreadableKeystoresAreLeftAlone) {
    TempDir tmp;
    testing::ready_provider(tmp.path());
    const std::string good = read_file(tmp / kFileName);
    const struct {
        const char* name;
        std::string content;
        const char* password;
    } cases[] = {
        {"wrong password", good, "another-secret"},
        {"truncated", good.substr(0, good.size() / 2), kPassword},
        {"not PKCS#12", "hello", kPassword},
        {"empty", "", kPassword},
    };
    // Replacing such a file would lose the key for envelopes already made with it, so init has to
    // throw and leave the bytes as they are. An empty file counts as damaged, not as missing.
    for (const auto& c : cases) {
        write_file(tmp / kFileName, c.content);
        auto provider = testing::builder(tmp.path()).setKeystorePassword(c.password).build();
        EXPECT_THROW(provider.init(), InputOutputException) << c.name;
        EXPECT_EQ(read_file(tmp / kFileName), c.content) << c.name;
    }
}

TEST(SoftwareProvider, EntryMustSitUnderTheAliasWithItsCertificate) {
    TempDir tmp;
    const KeyPair pair = SelfSignedCertificateGenerator::generateRsaKeyPair(2048);
    const Certificate cert = SelfSignedCertificateGenerator::generateSelfSignedCertificate(
        pair, "Pellisar Software Encryption", "SHA256withRSA");

    write_keystore(tmp / kFileName, pair, cert.get(), "someone-else");
    auto provider = testing::builder(tmp.path()).build();
    EXPECT_EQ(failure_message<IllegalStateException>([&] { provider.init(); }),
              "Software encryption key missing from keystore.");

    // The same provider runs init again: the first failure leaves no state in the way, and the
    // file is read afresh. A null certificate stores the key alone, this time under the right
    // alias.
    write_keystore(tmp / kFileName, pair, nullptr, kAlias);
    EXPECT_EQ(failure_message<IllegalStateException>([&] { provider.init(); }),
              "Software encryption certificate missing from keystore.");
}

// The check before an enrolment: the failure init would meet, found without making, changing or
// using anything.
TEST(SoftwareProvider, WhyKeystoreDoesNotOpenIsInitsFailureWithoutInit) {
    TempDir tmp;
    const fs::path absent = tmp / "absent";
    // Null means that init would find nothing wrong: with no keystore there, it would make one.
    // Asking creates nothing, not even the directory.
    EXPECT_EQ(testing::builder(absent).build().whyKeystoreDoesNotOpen(), nullptr);
    EXPECT_FALSE(fs::exists(absent));

    testing::ready_provider(tmp.path());
    const std::string good = read_file(tmp / kFileName);
    EXPECT_EQ(testing::builder(tmp.path()).build().whyKeystoreDoesNotOpen(), nullptr);

    const KeyPair pair = SelfSignedCertificateGenerator::generateRsaKeyPair(2048);
    const Certificate cert = SelfSignedCertificateGenerator::generateSelfSignedCertificate(
        pair, "Pellisar Software Encryption", "SHA256withRSA");
    write_keystore(tmp / kFileName, pair, cert.get(), "someone-else");
    const std::string otherAlias = read_file(tmp / kFileName);
    std::string flipped = good;
    for (std::size_t at = flipped.size() / 2; at < flipped.size() / 2 + 4; ++at)
        flipped[at] ^= 0x5a;

    const struct {
        const char* name;
        std::string content;
        const char* password;
    } cases[] = {
        {"wrong password", good, "another-secret"},
        {"bytes changed", flipped, kPassword},
        {"truncated", good.substr(0, good.size() / 2), kPassword},
        {"empty", "", kPassword},
        {"no entry under the alias", otherAlias, kPassword},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(tmp / kFileName, c.content);
        auto provider = testing::builder(tmp.path()).setKeystorePassword(c.password).build();
        const std::exception_ptr why = provider.whyKeystoreDoesNotOpen();
        // Has to stop here on null, because rethrowing a null exception_ptr below is undefined
        // behaviour.
        ASSERT_NE(why, nullptr);
        // Stays empty if init does not throw, which the check for an empty text below then
        // reports.
        std::string initFailure;
        try {
            provider.init();
        } catch (const std::exception& e) {
            initFailure = e.what();
        }
        EXPECT_EQ(failure_message<std::exception>([&] { std::rethrow_exception(why); }),
                  initFailure);
        EXPECT_FALSE(initFailure.empty());
        EXPECT_EQ(read_file(tmp / kFileName), c.content);
    }

    // A file that cannot be read is no answer but a failure, as in init.
    fs::remove(tmp / kFileName);
    // A directory under the keystore's name exists but cannot be read as a file, which separates
    // this case from the absent one: the exception is thrown, not returned.
    fs::create_directory(tmp / kFileName);
    EXPECT_THROW(testing::builder(tmp.path()).build().whyKeystoreDoesNotOpen(),
                 InputOutputException);
}

TEST(SoftwareProvider, ExpiredCertificateStillWorks) {
    TempDir tmp;
    const KeyPair pair = SelfSignedCertificateGenerator::generateRsaKeyPair(2048);
    Certificate cert = SelfSignedCertificateGenerator::generateSelfSignedCertificate(
        pair, "expired", "SHA256withRSA");
    // Not-after lies 10 days back and not-before 11, so the certificate is expired rather than not
    // yet valid.
    const std::time_t past = std::time(nullptr) - 10 * 86400;
    ASSERT_TRUE(ASN1_TIME_set(X509_getm_notBefore(cert.get()), past - 86400));
    ASSERT_TRUE(ASN1_TIME_set(X509_getm_notAfter(cert.get()), past));
    // The dates are part of the signed data, so the signature has to be made again after changing
    // them.
    ASSERT_GT(X509_sign(cert.get(), pair.get(), EVP_sha256()), 0);
    std::vector<Certificate> chain;
    chain.push_back(std::move(cert));
    const auto der =
        SelfSignedCertificateGenerator::createPkcs12Keystore(pair, chain, kAlias, kPassword);
    write_file(tmp / kFileName, std::string(der.begin(), der.end()));

    const auto provider = testing::ready_provider(tmp.path());
    EXPECT_EQ(provider.decrypt(provider.encrypt("still fine")), "still fine");
}

TEST(SoftwareProvider, NewKeystoreHoldsTheSelfSignedCertificate) {
    TempDir tmp;
    const std::int64_t before = now_ms();
    testing::ready_provider(tmp.path());
    const std::int64_t after = now_ms();

    const std::string der = read_file(tmp / kFileName);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_PKCS12 moves p past what it has read, so p is a separate pointer and der stays as the
    // buffer's owner.
    corvane::ossl::Pkcs12 p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(p12);
    EVP_PKEY* raw_key = nullptr;
    X509* raw_cert = nullptr;
    ASSERT_EQ(PKCS12_parse(p12.get(), kPassword, &raw_key, &raw_cert, nullptr), 1);
    // PKCS12_parse hands over ownership of both objects, so they go into owners before a failed
    // check below can return early.
    corvane::ossl::PKey key(raw_key);
    corvane::ossl::X509Ptr cert(raw_cert);

    int alias_length = 0;
    const unsigned char* alias = X509_alias_get0(cert.get(), &alias_length);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(alias), static_cast<std::size_t>(alias_length)),
        kAlias);
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
    // The signature checks out with the certificate's own key; together with the equal subject and
    // issuer below, that is what makes it self-signed.
    EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);

    const X509_NAME* subject = X509_get_subject_name(cert.get());
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    const X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(cn);
    EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<std::size_t>(ASN1_STRING_length(value))),
              "Pellisar Software Encryption");

    std::int64_t serial = 0;
    // The serial number is the creation time in milliseconds, so it has to fall between the two
    // clock readings around init.
    ASSERT_EQ(ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(cert.get())), 1);
    EXPECT_GE(serial, before);
    EXPECT_LE(serial, after);
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                             X509_get0_notAfter(cert.get())),
              1);
    // Validity runs from an hour before creation to 3650 days after it; ASN1_TIME_diff splits that
    // into whole days and the remaining 3600 seconds.
    EXPECT_EQ(days, 3650);
    EXPECT_EQ(seconds, 3600);
    // Certificates hold whole seconds: not-before is the creation second less an hour.
    time_t created = static_cast<time_t>(serial / 1000) - 3600;
    // With serial 1700000000999 the division drops the 999 ms, and 1700000000 - 3600 = 1699996400
    // is the expected not-before.
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), created), 0);
}

// Two processes that find no keystore at the same moment must end up sharing one.
TEST(SoftwareProvider, ConcurrentCreationPublishesOneKeystore) {
    TempDir tmp;
    for (int round = 0; round < 3; ++round) {
        const fs::path dir = tmp / ("round-" + std::to_string(round)) / "server";
        // The pipe is a starting gate, and nothing is written to it. The children block in read
        // until the last write end is closed, then get end of file and go on together. Each child
        // must close its own copy of gate[1] first, or it would hold the gate shut for itself.
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        pid_t children[2];
        for (int i = 0; i < 2; ++i) {
            children[i] = ::fork();
            ASSERT_GE(children[i], 0);
            if (children[i] == 0) {
                // Stays 1 unless the child's whole body succeeds. The catch and _exit keep the
                // child from returning into the test runner or running the destructor of tmp,
                // which the parent still uses.
                int rc = 1;
                try {
                    ::close(gate[1]);
                    char c;
                    while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
                    }
                    const auto provider = testing::ready_provider(dir);
                    write_file(tmp / ("envelope-" + std::to_string(i)),
                               provider.encrypt("from child " + std::to_string(i)));
                    rc = 0;
                } catch (...) {
                }
                ::_exit(rc);
            }
        }
        ::close(gate[0]);
        ::close(gate[1]);  // both children start now
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        // If each child had kept a key of its own, at least one of the two envelopes would not
        // open with the keystore on disk.
        const auto later = testing::ready_provider(dir);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(later.decrypt(read_file(tmp / ("envelope-" + std::to_string(i)))),
                      "from child " + std::to_string(i))
                << "round " << round;
        }
        // The child that lost the race must also have removed its temporary file.
        EXPECT_EQ(folder_entries(dir), std::vector<std::string>{kFileName}) << "round " << round;
    }
}

TEST(SelfSignedCertificateGenerator, RejectsUnknownSignatureAlgorithms) {
    // 1024 bits will do here, since the refusal concerns the algorithm name and not the key.
    const KeyPair pair = SelfSignedCertificateGenerator::generateRsaKeyPair(1024);
    EXPECT_THROW(
        SelfSignedCertificateGenerator::generateSelfSignedCertificate(pair, "x", "MD5withRSA"),
        InvalidArgumentException);
}

}  // namespace
}  // namespace pellisar::hsm
