// Misused flags, odd host names, blank-looking texts, unsafe inputs, broken store files and a
// missing home folder, as a user meets them: the built corvane against the scripted server and a
// real sshd. Arguments, environment and files go in; the exit code, the error text and what
// reached the server come out.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/certificate_target_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Case {
    std::string name;
    // "{url}" the server, "{target}" the sshd, "{closed}" a target whose port refuses
    // connections, "{keys}" the folder of the suite's user keys, "{server}" the server's store
    // folder, "{home}" the home folder; in files too.
    std::vector<std::string> args;
    std::map<std::string, std::string> files = {};  // under the home folder, written first
    std::map<std::string, std::optional<std::string>> env = {};
    json rules = nullptr;       // the server's whole script instead of the usual one
    json signScript = nullptr;  // the certificate endpoints' script, with the usual device grant
    bool enrolled = false;
    bool unknownUser = false;  // run under a user id that the password database does not know
    int exitCode = 1;
    std::vector<std::string> errHas = {};
    std::vector<std::string> errLacks = {};
    std::map<std::string, std::string> filesAfter = {};  // under the home folder: text it holds
    bool serverUntouched = false;                        // no request at all reached the server
    std::size_t certificateRequests = 0;
};

std::string flagGivenAValue(const std::string& flag, const std::string& argument) {
    return kErrorPrefix + "Option '" + flag + "' is a flag and takes no value: " + argument + "\n";
}

std::string privateKeyRefused(const std::string& file, const std::string& publicKey) {
    return "Refusing to send {keys}/" + file +
           ": it holds a private key. Give its public key instead, e.g. {keys}/" + publicKey + "\n";
}

const std::string kRsaTooLarge = kErrorPrefix + "RSA bit count must be <= 16384\n";
const std::string kNoServer =
    kErrorPrefix +
    "No server specified and no default server configured. Run 'corvane init <server>' first.\n";
const std::string kNoHome = "Cannot determine the user's home directory\n";

std::vector<Case> cases() {
    return {
        // ---- a flag is switched on by naming it; a value is a command-line error ----
        {.name = "init with --no-wait=false runs nothing",
         .args = {"init", "{url}", "--no-wait=false"},
         .exitCode = 2,
         .errHas = {flagGivenAValue("--no-wait", "--no-wait=false"), "Usage: corvane init"},
         .errLacks = {"Contacting", kHintLine},
         .serverUntouched = true},
        {.name = "init with --default=true",
         .args = {"init", "{url}", "--default=true", "--no-wait"},
         .exitCode = 2,
         .errHas = {flagGivenAValue("--default", "--default=true"), "Usage: corvane init"},
         .serverUntouched = true},
        {.name = "a short flag with a value",
         .args = {"sign", "{target}", "-k", "{keys}/id_ed25519.pub", "-I=1"},
         .exitCode = 2,
         .errHas = {flagGivenAValue("-I", "-I=1"), "Usage: corvane sign"},
         .serverUntouched = true},
        {.name = "an empty value is a value",
         .args = {"issue", "{closed}", "--putty-ppk="},
         .exitCode = 2,
         .errHas = {flagGivenAValue("--putty-ppk", "--putty-ppk="), "Usage: corvane issue"}},
        {.name = "the version flag with a value",
         .args = {"--version=1"},
         .exitCode = 2,
         .errHas = {flagGivenAValue("--version", "--version=1"),
                    "Usage: corvane [OPTIONS] SUBCOMMAND"},
         .errLacks = {"0.0.1-SNAPSHOT"}},
        // A command's name in a positional place or as an option's value is a value: the error
        // and the usage are those of the command the flag belongs to.
        {.name = "init's server named like a command",
         .args = {"init", "sign", "--no-wait=1"},
         .exitCode = 2,
         .errHas = {flagGivenAValue("--no-wait", "--no-wait=1"), "Usage: corvane init"},
         .errLacks = {"Contacting", "Usage: corvane sign"},
         .serverUntouched = true},
        {.name = "a device id named like a command",
         .args = {"devices", "revoke", "list", "-I=1"},
         .enrolled = true,
         .exitCode = 2,
         .errHas = {flagGivenAValue("-I", "-I=1"), "Usage: corvane devices revoke"},
         .errLacks = {"Usage: corvane devices list"},
         .serverUntouched = true},
        {.name = "a target named like a command",
         .args = {"sign", "devices", "-k", "{keys}/id_ed25519.pub", "-I=1"},
         .enrolled = true,
         .exitCode = 2,
         .errHas = {flagGivenAValue("-I", "-I=1"), "Usage: corvane sign"},
         .serverUntouched = true},
        {.name = "a server named like a command, then an unknown option",
         .args = {"sign", "-s", "devices", "{target}", "-k", "init", "--x="},
         .enrolled = true,
         .exitCode = 2,
         .errHas = {kErrorPrefix + "The following argument was not expected: --x=\n",
                    "Usage: corvane sign"},
         .errLacks = {"Usage: corvane devices", "Usage: corvane init"},
         .serverUntouched = true},
        {.name = "help's command named, then a flag of that command",
         .args = {"help", "init", "--no-wait=1"},
         .exitCode = 2,
         .errHas = {kErrorPrefix + "The following argument was not expected: --no-wait=1\n",
                    "Usage: corvane help"},
         .errLacks = {"Usage: corvane init"},
         .serverUntouched = true},

        // ---- target keys lower every letter, by locale-independent rules ----
        {.name = "an upper-case host name is remembered in lower case",
         .args = {"issue", "alice@B\u00DCCHER.example:22", "--server", "{url}", "--bits", "20000"},
         .errHas = {kRsaTooLarge},
         .filesAfter = {{".corvane/target-servers.json", "\"b\u00FCcher.example:22\" : \"{url}\""}},
         .serverUntouched = true},
        {.name = "and found under another spelling",
         .args = {"issue", "alice@B\u00DCCHER.example:22", "--bits", "20000"},
         .files = {{".corvane/target-servers.json",
                    R"({"mappings": {"b\u00fccher.example:22": "{url}"}})"}},
         .env = {{"SPDLOG_LEVEL", "debug"}},
         .errHas = {"Step 1: resolved server={url} for target=B\u00DCCHER.example:22",
                    kRsaTooLarge}},
        {.name = "a host name that is not UTF-8 gets a key that is",
         .args = {"issue", "alice@b\xFF-cher.example:22", "--server", "{url}", "--bits", "20000"},
         .errHas = {kRsaTooLarge},
         .filesAfter = {{".corvane/target-servers.json",
                         "\"b\uFFFD-cher.example:22\" : \"{url}\""}}},

        // ---- blank is white space only ----
        {.name = "a --server of white space only counts as not given",
         .args = {"devices", "revoke", "dev-1", "--server", "\u2003\u3000"},
         .errHas = {kNoServer},
         .serverUntouched = true},
        {.name = "a --server holding a control character is a server to check",
         .args = {"devices", "revoke", "dev-1", "--server", "\x01"},
         .files = {{".corvane/defaults.json", R"({"defaultServer": "{url}"})"}},
         .errHas = {kErrorPrefix + "Invalid server URL: "},
         .serverUntouched = true},
        {.name = "a stored default server of white space only is none",
         .args = {"devices", "revoke", "dev-1"},
         .files = {{".corvane/defaults.json", R"({"defaultServer": "\u2003\u001f"})"}},
         .errHas = {kNoServer}},
        {.name = "an answer of white space only is an empty document",
         .args = {"init", "{url}"},
         .rules = json::array({{{"path", "/oauth2/device_authorization"},
                                {"status", 200},
                                {"body", "\u2003\u3000\n"}}}),
         .errHas = {kErrorPrefix + "Missing expected field: device_code\n"}},
        {.name = "an answer holding a control character is no JSON",
         .args = {"init", "{url}"},
         .rules = json::array(
             {{{"path", "/oauth2/device_authorization"}, {"status", 200}, {"body", " \x01 "}}}),
         .errHas = {kErrorPrefix + "[json.exception.parse_error.101]"},
         .errLacks = {"Missing expected field"}},

        // ---- no home folder known: the handler's own failure is shown, not swallowed ----
        {.name = "no home folder known",
         .args = {"devices", "list"},
         .env = {{"HOME", std::nullopt}},
         .unknownUser = true,
         .errHas = {kErrorPrefix + kNoHome,
                    kHintLine + "corvane::IllegalStateException: " + kNoHome}},

        // ---- sign never sends a private key ----
        {.name = "sign given an OpenSSH private key",
         .args = {"sign", "-k", "{keys}/id_ed25519", "{target}"},
         .enrolled = true,
         .errHas = {privateKeyRefused("id_ed25519", "id_ed25519.pub"), kHintLine}},
        {.name = "sign given a PKCS #1 private key",
         .args = {"sign", "-k", "{keys}/id_rsa", "{target}"},
         .enrolled = true,
         .errHas = {privateKeyRefused("id_rsa", "id_rsa.pub")}},
        {.name = "sign given a PKCS #8 private key",
         .args = {"sign", "-k", "{keys}/id_ecdsa", "{target}"},
         .enrolled = true,
         .errHas = {privateKeyRefused("id_ecdsa", "id_ecdsa.pub")}},
        {.name = "sign given a PuTTY private key",
         .args = {"sign", "-k", "{keys}/id.ppk", "{target}"},
         .enrolled = true,
         .errHas = {privateKeyRefused("id.ppk", "id.pub")}},

        // ---- RSA keys larger than OpenSSH takes are refused before the probe ----
        {.name = "issue --bits 20000",
         .args = {"issue", "{closed}", "--server", "{url}", "--bits", "20000"},
         .errHas = {kRsaTooLarge},
         .serverUntouched = true},
        {.name = "agent --type rsa --bits 16385",
         .args = {"agent", "{closed}", "--server", "{url}", "-t", "rsa", "-b", "16385"},
         .errHas = {kRsaTooLarge},
         .serverUntouched = true},
        {.name = "16384 bits are left to the probe and the key generator",
         .args = {"issue", "{closed}", "--server", "{url}", "--bits", "16384"},
         .errLacks = {"RSA bit count"},
         .serverUntouched = true},
        {.name = "a bit count for Ed25519 is refused after the probe, as before",
         .args = {"issue", "{closed}", "--server", "{url}", "-t", "ed25519", "-b", "20000"},
         .errLacks = {"bit count"},
         .serverUntouched = true},

        // ---- store files that are not JSON: the file, the place and what to do ----
        {.name = "a default-server file that is not JSON",
         .args = {"devices", "revoke", "dev-1"},
         .files = {{".corvane/defaults.json", "{\n]"}},
         .errHas = {"/.corvane/defaults.json: not valid JSON at line 2, column 1. Fix or delete "
                    "the file, or run 'corvane init <server> --default'.\n"},
         .serverUntouched = true},
        {.name = "a target file that is not JSON",
         .args = {"issue", "{closed}", "--bits", "20000"},
         .files = {{".corvane/target-servers.json", "{\"mappings\": {\"a\" \"b\"}}"}},
         .errHas = {"/.corvane/target-servers.json: not valid JSON at line 1, column 21. Fix or "
                    "delete the file.\n"},
         .serverUntouched = true},
        {.name = "a credentials file that is not JSON",
         .args = {"devices", "revoke", "dev-1"},
         .files = {{".corvane/{server}/config.json", "\n\n  {\"accessToken\": enc"}},
         .enrolled = true,
         .errHas = {"/config.json: not valid JSON at line 3, column 19. Fix or delete the file, "
                    "or run 'corvane init <server>' again.\n"},
         .errLacks = {"json.exception"},
         .serverUntouched = true},

        // ---- store files of the wrong shape: the file, what is wrong and what to do ----
        {.name = "a default-server file holding an array",
         .args = {"devices", "revoke", "dev-1"},
         .files = {{".corvane/defaults.json", "[\"{url}\"]"}},
         .errHas = {kErrorPrefix +
                    "Cannot read {home}/.corvane/defaults.json: the top-level value "
                    "is an array, not an object. Fix or delete the file, or run "
                    "'corvane init <server> --default'.\n" +
                    kHintLine},
         .serverUntouched = true},
        {.name = "a target mapped to a number",
         .args = {"issue", "{closed}", "--bits", "20000"},
         .files = {{".corvane/target-servers.json", R"({"mappings": {"127.0.0.1:1": 5}})"}},
         .errHas = {kErrorPrefix +
                    "Cannot read {home}/.corvane/target-servers.json: the mapping "
                    "of \"127.0.0.1:1\" is 5, not text. Fix or delete the file.\n" +
                    kHintLine},
         .serverUntouched = true},
        {.name = "a credentials file whose expiry is text",
         .args = {"devices", "revoke", "dev-1"},
         .files = {{".corvane/{server}/config.json",
                    R"({"serverUrl": "{url}", "accessTokenExpiresAt": "tomorrow"})"}},
         .enrolled = true,
         .errHas = {kErrorPrefix +
                    "Cannot read {home}/.corvane/{server}/config.json: member "
                    "'accessTokenExpiresAt' is \"tomorrow\", not a 64-bit integer. "
                    "Fix or delete the file, or run 'corvane init <server>' again.\n" +
                    kHintLine},
         .serverUntouched = true},
        {.name = "a device key that is JSON but no key",
         .args = {"devices", "revoke", "dev-1"},
         .files = {{".corvane/{server}/dpop-key.enc", R"({"kty": "EC", "crv": "P-256"})"}},
         .enrolled = true,
         .errHas = {kErrorPrefix + "Cannot read {home}/.corvane/{server}/dpop-key.enc: the device "
                                   "key is not a private JSON Web Key. Fix or delete the file, or "
                                   "run 'corvane init <server>' again.\n"},
         .serverUntouched = true},
        {.name = "a device key that is not JSON",
         .args = {"devices", "revoke", "dev-1"},
         .files = {{".corvane/{server}/dpop-key.enc", "{kty: EC}"}},
         .enrolled = true,
         .errHas = {kErrorPrefix + "Cannot read {home}/.corvane/{server}/dpop-key.enc: the device "
                                   "key is not valid JSON. Fix or delete the file, or run 'corvane "
                                   "init <server>' again.\n"},
         .serverUntouched = true},

        // ---- a certificate without expiry cannot go to the agent ----
        {.name = "agent given a certificate valid forever",
         .args = {"agent", "{target}"},
         .env = {{"SSH_AUTH_SOCK", std::nullopt}},
         .signScript = {{"sign", json::array({{{"issue", {{"validity", "always:forever"}}}}})}},
         .enrolled = true,
         .errHas = {kErrorPrefix +
                    "The certificate has no expiry, so it cannot be given to the SSH agent with a "
                    "lifetime\n"},
         .errLacks = {"9223372036854775807"},
         .certificateRequests = 1},
    };
}

// A user id above the usual ranges with no password-database entry.
uid_t unknownUserId() {
    uid_t uid = 54321;
    while (::getpwuid(uid) != nullptr) ++uid;
    return uid;
}

class OddInputs : public CertificateTargetTest {
  protected:
    static void SetUpTestSuite() {
        CertificateTargetTest::SetUpTestSuite();
        keys_ = std::make_unique<TempDir>();
        const fs::path k = keys_->path();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-t", "ed25519", "-f", (k / "id_ed25519").string()},
              {"-t", "rsa", "-b", "2048", "-m", "PEM", "-f", (k / "id_rsa").string()},
              {"-t", "ecdsa", "-m", "PKCS8", "-f", (k / "id_ecdsa").string()}}) {
            std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", ""};
            argv.insert(argv.end(), args.begin(), args.end());
            const ProcessResult r = run(argv);
            ASSERT_EQ(r.exit_code, 0) << r.err;
        }
        const ProcessResult r = run({"puttygen", (k / "id_ed25519").string(), "-O", "private", "-o",
                                     (k / "id.ppk").string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The forms the cases stand for.
        ASSERT_TRUE(read_file(k / "id_ed25519").starts_with("-----BEGIN OPENSSH PRIVATE KEY"));
        ASSERT_TRUE(read_file(k / "id_rsa").starts_with("-----BEGIN RSA PRIVATE KEY"));
        ASSERT_TRUE(read_file(k / "id_ecdsa").starts_with("-----BEGIN PRIVATE KEY"));
        ASSERT_TRUE(read_file(k / "id.ppk").starts_with("PuTTY-User-Key-File-"));
    }
    static void TearDownTestSuite() {
        keys_.reset();
        CertificateTargetTest::TearDownTestSuite();
    }

    std::string fill(const std::string& text) const {
        std::string out = replaceAll(text, "{url}", url());
        out = replaceAll(out, "{target}", target());
        out = replaceAll(out, "{closed}", "alice@127.0.0.1:1");
        out = replaceAll(out, "{server}", serverFolder());
        out = replaceAll(out, "{home}", home.path().string());
        return replaceAll(out, "{keys}", keys_->path().string());
    }

    void emptyHome() const {
        for (const auto& entry : fs::directory_iterator(home.path())) fs::remove_all(entry);
        fs::create_directories(tmp());
    }

    ProcessResult runCase(const Case& c, uid_t unknownUid) const {
        ProcessOptions o = options();
        for (const auto& [name, value] : c.env) {
            o.env[name] = value ? std::optional<std::string>(fill(*value)) : std::nullopt;
        }
        std::vector<std::string> argv;
        if (c.unknownUser) {
            argv = {"unshare", "--map-user=" + std::to_string(unknownUid), corvane_binary()};
        } else {
            argv = {corvane_binary()};
        }
        for (const auto& arg : c.args) argv.push_back(fill(arg));
        return run(argv, o);
    }

    static inline std::unique_ptr<TempDir> keys_;
};

TEST_F(OddInputs, EachCaseEndsAsTheTableSays) {
    const json usualGrant = {{"polls", {{{"approve", {{"expires_in", 7200}}}}}}};
    enrol();
    TempDir enrolled;
    fs::copy(base(), enrolled / ".corvane", fs::copy_options::recursive);

    const uid_t unknownUid = unknownUserId();
    const bool canRunAsUnknown =
        run({"unshare", "--map-user=" + std::to_string(unknownUid), "true"}).exit_code == 0;
    std::vector<std::string> notRun;

    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        if (c.unknownUser && !canRunAsUnknown) {
            notRun.push_back(c.name);
            continue;
        }
        emptyHome();
        if (c.enrolled) fs::copy(enrolled / ".corvane", base(), fs::copy_options::recursive);
        for (const auto& [path, content] : c.files) {
            const fs::path file = home / fill(path);
            fs::create_directories(file.parent_path());
            write_file(file, fill(content));
        }
        if (!c.rules.is_null()) {
            server_->set_rules(c.rules);
        } else {
            script(usualGrant, c.signScript.is_null() ? json::object() : c.signScript);
        }
        server_->clear_requests();
        server_->control("DELETE", "ssh_sign");

        const ProcessResult r = runCase(c, unknownUid);

        EXPECT_EQ(r.exit_code, c.exitCode) << r.out << r.err;
        for (const auto& text : c.errHas) {
            EXPECT_NE(r.err.find(fill(text)), std::string::npos) << fill(text) << "\n--\n" << r.err;
        }
        for (const auto& text : c.errLacks) {
            EXPECT_EQ(r.err.find(fill(text)), std::string::npos) << fill(text) << "\n--\n" << r.err;
        }
        for (const auto& [path, text] : c.filesAfter) {
            const fs::path file = home / path;
            ASSERT_TRUE(fs::exists(file)) << path;
            EXPECT_NE(read_file(file).find(fill(text)), std::string::npos) << read_file(file);
        }
        if (c.serverUntouched) {
            EXPECT_TRUE(server_->requests().empty());
        }
        EXPECT_EQ(events("sign").size(), c.certificateRequests);
    }
    if (!notRun.empty()) {
        GTEST_SKIP() << "no user namespace to run as a user without a password-database entry: "
                     << ::testing::PrintToString(notRun);
    }
}

}  // namespace
}  // namespace corvane::testing
