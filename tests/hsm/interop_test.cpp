// Keystores and envelopes must stay readable by other tools: a stored file outlives the program.
#include <gtest/gtest.h>

#include "hsm_test_support.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace pellisar::hsm {
namespace {

using corvane::testing::ProcessOptions;
using corvane::testing::ProcessResult;
using corvane::testing::run;
using corvane::testing::TempDir;
using testing::kAlias;
using testing::kFileName;
using testing::kPassword;

const std::string kScript = std::string(CORVANE_TESTS_DIR) + "/hsm/interop.py";

// The password travels in the child's environment, which openssl reads through
// env:KEYSTORE_PASSWORD and keytool through -storepass:env, so it does not appear among the
// arguments.
ProcessOptions with_password(std::string stdin_data = {}) {
    ProcessOptions options;
    options.env["KEYSTORE_PASSWORD"] = kPassword;
    options.stdin_data = std::move(stdin_data);
    return options;
}

// The interpreter and the script come first, then the caller's arguments; stdin carries the text
// or envelope and is empty for make-keystore.
ProcessResult python(const std::vector<std::string>& args, std::string stdin_data = {}) {
    std::vector<std::string> argv = {CORVANE_PYTHON, kScript};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, with_password(std::move(stdin_data)));
}

// Holds JSON quotes and raw two-byte UTF-8 characters, so a tool that escapes or re-encodes the
// text would break the comparison.
const std::string kText = "{\"kty\":\"EC\",\"crv\":\"P-256\",\"d\":\"\xC3\xA9t\xC3\xA9\"}";

TEST(Interop, OpensslReadsOurKeystore) {
    TempDir tmp;
    testing::ready_provider(tmp.path());
    const std::string file = (tmp / kFileName).string();

    const auto certs =
        run({"openssl", "pkcs12", "-in", file, "-nokeys", "-passin", "env:KEYSTORE_PASSWORD"},
            with_password());
    ASSERT_EQ(certs.exit_code, 0) << certs.err;
    EXPECT_NE(certs.out.find("friendlyName: corvane-cli"), std::string::npos) << certs.out;
    EXPECT_NE(certs.out.find("subject=CN = Pellisar Software Encryption"), std::string::npos);

    const auto info = run(
        {"openssl", "pkcs12", "-in", file, "-info", "-noout", "-passin", "env:KEYSTORE_PASSWORD"},
        with_password());
    ASSERT_EQ(info.exit_code, 0) << info.err;
    // openssl prints the -info report on stderr, so these checks read err, not out.
    EXPECT_NE(info.err.find("MAC: sha256"), std::string::npos) << info.err;
    EXPECT_NE(info.err.find("PBES2, PBKDF2, AES-256-CBC"), std::string::npos) << info.err;

    // The same command with another password has to fail; otherwise the successes above would say
    // nothing about the password protecting the file.
    ProcessOptions wrong = with_password();
    wrong.env["KEYSTORE_PASSWORD"] = "not-the-password";
    EXPECT_NE(run({"openssl", "pkcs12", "-in", file, "-nokeys", "-passin", "env:KEYSTORE_PASSWORD"},
                  wrong)
                  .exit_code,
              0);
}

// Two JVM starts: keytool lists our keystore, then makes one for us to use.
TEST(Interop, KeytoolAndOurProviderReadEachOthersKeystores) {
    TempDir tmp;
    testing::ready_provider(tmp / "ours");
    const auto list =
        run({"keytool", "-list", "-v", "-storetype", "PKCS12", "-keystore",
             (tmp / "ours" / kFileName).string(), "-storepass:env", "KEYSTORE_PASSWORD"},
            with_password());
    ASSERT_EQ(list.exit_code, 0) << list.out << list.err;
    for (const char* expected :
         {"Alias name: corvane-cli", "Entry type: PrivateKeyEntry",
          "Owner: CN=Pellisar Software Encryption", "Issuer: CN=Pellisar Software Encryption",
          "Signature algorithm name: SHA256withRSA", "2048-bit RSA key", "Version: 3"}) {
        EXPECT_NE(list.out.find(expected), std::string::npos) << expected << "\n" << list.out;
    }

    // keytool writes the file but does not create its directory, unlike init, which made "ours"
    // above.
    std::filesystem::create_directories(tmp / "java");
    const auto made =
        run({"keytool", "-genkeypair", "-keyalg", "RSA", "-keysize", "2048", "-storetype", "PKCS12",
             "-alias", kAlias, "-dname", "CN=made by keytool", "-validity", "2", "-keystore",
             (tmp / "java" / kFileName).string(), "-storepass:env", "KEYSTORE_PASSWORD"},
            with_password());
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    // Kept to show at the end that two openings and an encryption left keytool's file byte for
    // byte as it was.
    const std::string before = corvane::testing::read_file(tmp / "java" / kFileName);
    const auto provider = testing::ready_provider(tmp / "java");
    const std::string envelope = provider.encrypt(kText);
    // High byte of the wrapped-key length: 2048 / 8 = 256 = 0x0100, as expected for keytool's
    // 2048-bit key.
    EXPECT_EQ(corvane::base64::decode(envelope)[0], 0x01);
    EXPECT_EQ(testing::ready_provider(tmp / "java").decrypt(envelope), kText);
    EXPECT_EQ(corvane::testing::read_file(tmp / "java" / kFileName), before);
}

TEST(Interop, EnvelopesTravelBothWaysWithAnIndependentImplementation) {
    TempDir tmp;
    const auto provider = testing::ready_provider(tmp.path());
    const std::string file = (tmp / kFileName).string();

    // The output is compared exactly, so the script must write the plaintext without a newline of
    // its own.
    const auto theirs = python({"envelope-decrypt", file, kAlias}, provider.encrypt(kText));
    ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
    EXPECT_EQ(theirs.out, kText);

    // encrypt writes 12-byte IVs, but decrypt follows the length byte, whose largest value is 255.
    // made.out goes in untrimmed and the decoder refuses a trailing newline, so the script must
    // print bare Base64.
    for (const char* iv_length : {"12", "16", "255"}) {
        const auto made = python({"envelope-encrypt", file, kAlias, iv_length}, kText);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        EXPECT_EQ(provider.decrypt(made.out), kText) << iv_length;
    }
}

TEST(Interop, KeystoreMadeElsewhereOpensWithOurProvider) {
    TempDir tmp;
    const std::string file = (tmp / kFileName).string();
    // The script has to make the keystore before the provider starts: init on an empty directory
    // would create another key, and the envelope would not open.
    const auto made = python({"make-keystore", file, kAlias});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const auto envelope = python({"envelope-encrypt", file, kAlias}, "made elsewhere");
    ASSERT_EQ(envelope.exit_code, 0) << envelope.err;
    EXPECT_EQ(testing::ready_provider(tmp.path()).decrypt(envelope.out), "made elsewhere");
}

}  // namespace
}  // namespace pellisar::hsm
