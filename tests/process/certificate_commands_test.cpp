// `corvane issue` and `corvane sign` end to end: enrolled with `corvane init` against the scripted
// server, which signs real OpenSSH certificates, for a target that is a real sshd on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/certificate_target_fixture.hpp"
#include "support/foreign_keystore.hpp"
#include "support/openssh_tools.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Opens the styled line that shows the cause of a failure; kReset closes it. Tests put the cause
// text between the two and so pin down the whole line, styling included.
const std::string kCausePrefix = "\x1b[31;1m  \xe2\x86\x92 \x1b[0m\x1b[2m";
const std::string kReset = "\x1b[0m";
// The count is the time left when the notice is printed, not the time granted: in
// ApprovalNoticeGoesToTheTerminal a grant of 30 seconds reads 29s. The 89 therefore depends on the
// scripted server's own default for a pending answer.
const std::string kNotice89 =
    "Approval required: open Corvane Authenticator and approve this request (expires in 89s).\n";

// A final line feed adds no empty element, so "a\n" and "a" both give one line. Where the line end
// matters, tests compare the raw text as well.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Strips every trailing CR and LF, not just one line end: "key\r\n" becomes "key", and a text of
// line ends only becomes empty.
std::string withoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

class CertificateCommands : public CertificateTargetTest {
  protected:
    // Counts how often an enrolment was started, going by the requests the server has recorded.
    // The one made by enrol() is included, so a single automatic re-enrolment makes two, unless
    // the record was cleared in between.
    static std::size_t deviceAuthorizations() {
        std::size_t n = 0;
        for (const auto& r : server_->requests()) {
            n += r.path == "/oauth2/device_authorization" ? 1u : 0u;
        }
        return n;
    }

    // Returns ssh-keygen's readable listing of a certificate. A failing ssh-keygen is recorded as
    // a test failure, but the call still returns, so the caller's own checks run on whatever was
    // printed.
    static std::string keygenList(const fs::path& certificate) {
        const ProcessResult r = run({"ssh-keygen", "-L", "-f", certificate.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }
};

TEST_F(CertificateCommands, IssueWritesKeyPublicKeyAndCertificate) {
    enrol();
    const ProcessResult r = corvane({"issue", target(), "--server", url()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 1u) << r.out;
    // lines() would hide a missing line feed, so the raw output is compared too: stdout is the key
    // path and one line feed, nothing else.
    EXPECT_EQ(r.out, out[0] + "\n");
    const fs::path key = out[0];
    EXPECT_TRUE(key.is_absolute());
    EXPECT_EQ(key.parent_path(), tmp());
    EXPECT_EQ(key.filename().string().rfind("corvane-ephemeral-ed25519-", 0), 0u) << key;
    const fs::path pub = key.string() + ".pub";
    const fs::path cert = key.string() + "-cert.pub";
    // All three files are private to the user, including the public key and the certificate.
    for (const auto& file : {key, pub, cert}) EXPECT_EQ(file_mode(file), 0600u) << file;

    // What was sent: the probed principal and host key, the generated key, the zone of $TZ.
    const auto signs = events("sign");
    ASSERT_EQ(signs.size(), 1u);
    const json& body = signs[0].at("body");
    EXPECT_EQ(body.at("principal"), userName());
    EXPECT_EQ(body.at("server_fingerprint"), sshd_->host_key_fingerprint("ed25519"));
    // The key is sent without a line end, while the .pub file holds the same text with one line
    // feed.
    EXPECT_EQ(body.at("public_key").get<std::string>() + "\n", read_file(pub));
    EXPECT_EQ(body.at("timezone"), "Europe/Berlin");
    EXPECT_EQ(body.at("certificate_type"), "ED25519");

    // The certificate is the server's, for the key in the .pub, which is the private key's.
    EXPECT_EQ(read_file(cert), report().at("certificates").at(0).get<std::string>() + "\n");
    const std::string listing = keygenList(cert);
    // The listing gives the fingerprint of the certified key. Matching it with that of the .pub
    // file ties the certificate to the generated key, and the next check ties it to the scripted
    // server's CA.
    EXPECT_NE(listing.find("Public key: ED25519-CERT " + ssh_keygen_fingerprint(pub)),
              std::string::npos)
        << listing;
    EXPECT_NE(
        listing.find("Signing CA: ED25519 " + ssh_keygen_fingerprint(server_->ca_public_key())),
        std::string::npos)
        << listing;
    EXPECT_NE(listing.find("Principals: \n                " + userName() + "\n"), std::string::npos)
        << listing;
    // ssh-keygen -y computes the public key from the private one, which proves that the two files
    // belong together.
    const ProcessResult derived = run({"ssh-keygen", "-y", "-f", key.string()});
    EXPECT_EQ(withoutLineEnd(derived.out), withoutLineEnd(read_file(pub)));

    // --server is remembered for the target.
    EXPECT_EQ(json::parse(read_file(base() / "target-servers.json")),
              json::parse(R"({"mappings": {"127.0.0.1:)" + std::to_string(sshd_->port()) +
                          R"(": ")" + url() + R"("}})"));
    EXPECT_FALSE(fs::exists(base() / "errors.log"));
}

TEST_F(CertificateCommands, IssuedKeyAndCertificateLogIntoTheTarget) {
    enrol();
    const ProcessResult r = corvane({"issue", target()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string key = withoutLineEnd(r.out);

    // IdentityAgent=none shuts out any agent and IdentitiesOnly=yes any identity not named here,
    // so a login can succeed only with the issued key and certificate.
    const ProcessResult login = sshLogin({"-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
                                          "-i", key, "-o", "CertificateFile=" + key + "-cert.pub"},
                                         options());
    EXPECT_EQ(login.exit_code, 0) << login.err << "\n" << sshd_->log();
    EXPECT_EQ(login.out, "logged-in\n");
    // The server writes its log in its own process, so the line may arrive after ssh has ended;
    // hence a wait rather than a single look.
    EXPECT_TRUE(sshd_->wait_for_log("Accepted publickey for " + userName()));
}

TEST_F(CertificateCommands, FailingPuttygenLeavesTheKeyFilesAndPrintsNoPath) {
    enrol();
    const fs::path bin = home / "bin";
    fs::create_directories(bin);
    // This stand-alone script plays the part of puttygen. It needs nothing from PATH, since the
    // shell is named by its full path and echo and exit are built into it.
    write_file(bin / "puttygen", "#!/bin/sh\necho 'puttygen: unable to load key'\nexit 3\n");
    fs::permissions(bin / "puttygen", fs::perms::owner_all);
    ProcessOptions o = options();
    // PATH holds only this folder, so a puttygen installed on the machine cannot be picked up
    // instead.
    o.env["PATH"] = bin.string();

    const ProcessResult r = run_corvane({"issue", target(), "--putty-ppk"}, o);
    EXPECT_EQ(r.exit_code, 1);
    // The path is held back although the key files exist, so a script reading stdout does not take
    // the failed run for a finished one.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kErrorPrefix +
                         "Failed to generate PuTTY PPK. Ensure puttygen is installed and on PATH. "
                         "puttygen output: puttygen: unable to load key\n" +
                         kHintLine);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp())) {
        names.push_back(entry.path().filename().string());
    }
    // The order after sorting is fixed: the bare key name is a prefix of the other two and comes
    // first, and "-" sorts before "." in ASCII, which puts "-cert.pub" ahead of ".pub". The names
    // can then be checked without knowing their random part.
    std::sort(names.begin(), names.end());
    // Exactly three files also means that no .ppk was left behind. The check is an ASSERT because
    // the lines below index into the list.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[1], names[0] + "-cert.pub");
    EXPECT_EQ(names[2], names[0] + ".pub");
}

TEST_F(CertificateCommands, IssueRsaWithPuttyKey) {
    enrol();
    const ProcessResult r =
        corvane({"issue", target(), "-t", "rsa", "-b", "2048", "--putty-ppk", "--timezone", " x "});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 1u) << r.out;
    const fs::path key = out[0];
    EXPECT_EQ(key.filename().string().rfind("corvane-ephemeral-rsa-", 0), 0u) << key;
    const fs::path ppk = key.string() + ".ppk";
    EXPECT_EQ(file_mode(ppk), 0600u);

    const json body = events("sign").at(0).at("body");
    EXPECT_EQ(body.at("certificate_type"), "RSA");
    EXPECT_EQ(body.at("timezone"), " x ");  // as typed
    EXPECT_EQ(body.at("public_key").get<std::string>().rfind("ssh-rsa ", 0), 0u);

    // puttygen reads the .ppk back to the same public key.
    const ProcessResult back = run({"puttygen", ppk.string(), "-O", "public-openssh"});
    ASSERT_EQ(back.exit_code, 0) << back.err;
    const std::string fromPpk = withoutLineEnd(back.out);
    // puttygen ends its line with a comment, while the key that was sent has none. Cutting at the
    // last space leaves type and key data for the comparison.
    EXPECT_EQ(fromPpk.substr(0, fromPpk.rfind(' ')), body.at("public_key").get<std::string>());
    // The certificate type is read from the file itself, so this checks what was signed and not
    // just what was requested.
    EXPECT_NE(keygenList(key.string() + "-cert.pub")
                  .find("Type: ssh-rsa-cert-v01@openssh.com user certificate"),
              std::string::npos);
}

TEST_F(CertificateCommands, SignPrintsTheCertificateOrWritesItWithOneLf) {
    enrol();
    const fs::path pub = userKey();
    const std::string key = withoutLineEnd(read_file(pub));
    write_file(pub, key + "\r\n");  // the line end never reaches the server

    // A blank --timezone counts as not given. In IssueRsaWithPuttyKey " x " goes out unchanged, so
    // a value is not trimmed, only tested for being blank.
    ProcessResult r = corvane({"sign", target(), "-k", pub.string(), "--timezone", "   "});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string certificate = report().at("certificates").at(0).get<std::string>();
    EXPECT_EQ(r.out, certificate + "\n");
    json body = events("sign").at(0).at("body");
    EXPECT_EQ(body.at("public_key"), key);
    EXPECT_EQ(body.at("timezone"), "Europe/Berlin");  // blank --timezone: the system zone
    EXPECT_EQ(body.at("certificate_type"), "ED25519");
    EXPECT_EQ(body.at("server_fingerprint"), sshd_->host_key_fingerprint("ed25519"));

    // The key is still the ed25519 one although --type says rsa. The option changes the
    // certificate_type in the request, while the certificate signed for the key remains
    // ED25519-CERT, as the checks below show.
    r = corvane({"sign", target(), "-k", pub.string(), "-o", "cert.txt", "--type", "rsa",
                 "--timezone", "Asia/Tokyo"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The message repeats the path as it was typed, relative; the file itself is found under home.
    EXPECT_EQ(r.out, "Certificate written to cert.txt\n");
    const std::string written = read_file(home / "cert.txt");
    // The file holds the second certificate of this test, hence index 1, followed by a single line
    // feed.
    EXPECT_EQ(written, report().at("certificates").at(1).get<std::string>() + "\n");
    body = events("sign").at(1).at("body");
    EXPECT_EQ(body.at("certificate_type"), "RSA");
    EXPECT_EQ(body.at("timezone"), "Asia/Tokyo");
    EXPECT_NE(keygenList(home / "cert.txt")
                  .find("Public key: ED25519-CERT " + ssh_keygen_fingerprint(pub)),
              std::string::npos);
    EXPECT_FALSE(fs::exists(base() / "errors.log"));
}

TEST_F(CertificateCommands, RememberedServerServesTheTargetWithoutDefault) {
    enrol();
    const fs::path pub = userKey();
    // No --server, no default: nothing names a server.
    fs::remove(base() / "defaults.json");
    ProcessResult r = corvane({"sign", target(), "-k", pub.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("No server specified and no default server configured."),
              std::string::npos)
        << r.err;

    // Probing a closed port fails, yet --server is already remembered for that target.
    const int closed = free_loopback_port();
    const std::string closedTarget = "someone@127.0.0.1:" + std::to_string(closed);
    // The mapping is written before the host key probe. A failed probe therefore keeps it, which
    // the look into target-servers.json below confirms.
    r = corvane({"issue", closedTarget, "--server", url()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Only the beginning is compared, because the cause that follows depends on how the connection
    // failed.
    EXPECT_EQ(r.err.rfind(kErrorPrefix + "Failed to resolve host key for 127.0.0.1:" +
                              std::to_string(closed) + "\n",
                          0),
              0u)
        << r.err;
    EXPECT_NE(read_file(base() / "target-servers.json").find("127.0.0.1:" + std::to_string(closed)),
              std::string::npos);

    // This run stores the mapping that the next run, given neither -s nor a default, depends on.
    r = corvane({"sign", target(), "-k", pub.string(), "-s", url()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // From now on the map alone finds the server.
    r = corvane({"sign", target(), "-k", pub.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Four commands ran, but the first had no server and the second ended at the probe, so only
    // the last two asked for a certificate.
    EXPECT_EQ(events("sign").size(), 2u);
}

// Servers from before SHA-2 signatures and key exchanges are still probed.
TEST_F(CertificateCommands, IssueForAServerWithOnlyLegacyAlgorithms) {
    struct Case {
        const char* name;
        const char* host_key;
        const char* config;
    };
    const Case cases[] = {
        {"SHA-1 RSA host key signatures", "rsa", "HostKeyAlgorithms ssh-rsa"},
        {"SHA-1 key exchange", "ed25519", "KexAlgorithms diffie-hellman-group14-sha1"},
    };
    enrol();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SshdOptions options;
        options.host_key_types = {c.host_key};
        // The extra line limits the server to one old algorithm. A probe that did not offer it
        // would find nothing in common with the server and fail.
        options.extra_config = {c.config};
        // The server belongs to this round and is gone before the next one starts another, so the
        // two configurations do not mix.
        SshdServer legacy(options);

        const ProcessResult r =
            corvane({"issue", userName() + "@127.0.0.1:" + std::to_string(legacy.port())});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The sign events add up over the rounds, so the last one belongs to this server. Its
        // fingerprint shows that the probe reached this sshd and not the fixture's.
        EXPECT_EQ(events("sign").back().at("body").at("server_fingerprint"),
                  legacy.host_key_fingerprint(c.host_key));
        const fs::path key = withoutLineEnd(r.out);
        EXPECT_EQ(read_file(key.string() + "-cert.pub"),
                  report().at("certificates").back().get<std::string>() + "\n");
    }
    EXPECT_EQ(events("sign").size(), 2u);
}

// The SSH library refuses host names with "_" without a word; the system resolver has the say.
TEST_F(CertificateCommands, IssueForAHostNameThatDoesNotResolveSaysWhy) {
    enrol();
    // The top-level domain "invalid" is reserved and should not resolve anywhere, while the
    // underscore makes this a name that the SSH library rejects.
    const std::string host = "corvane_probe.invalid";
    // The wording of a resolver error differs between systems, so the expected reason is taken
    // from the machine the test runs on.
    const std::string reason = resolver_failure(host);
    // Some networks answer for every name. The test would have nothing to show there, so it stops
    // with an explanation.
    ASSERT_FALSE(reason.empty()) << host << " resolves on this machine";

    const ProcessResult r = corvane({"issue", "u@" + host + ":22"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    const std::string failure = "Failed to resolve host key for " + host + ":22";
    const std::string cause = "Cannot resolve host name " + host + ": " + reason;
    EXPECT_EQ(r.err,
              kErrorPrefix + failure + "\n" + kCausePrefix + cause + kReset + "\n" + kHintLine);
    const std::string log = read_file(base() / "errors.log");
    EXPECT_NE(log.find("corvane::GeneralException: " + failure + "\n"), std::string::npos) << log;
    // The log names the types of both exceptions, while stderr shows only their messages.
    EXPECT_NE(log.find("\nCaused by: corvane::InputOutputException: " + cause + "\n"),
              std::string::npos)
        << log;
    // The host key is part of the sign request, so without a successful probe no request goes out.
    EXPECT_TRUE(events("sign").empty());
}

TEST_F(CertificateCommands, ApprovalNoticeGoesToStderrWhenNotOnATerminal) {
    enrol();
    script({{"polls", {"approve"}}}, {{"sign", {"pending"}}, {"resumes", {"pending", "approve"}}});
    const fs::path pub = userKey();

    ProcessResult r = corvane({"sign", target(), "-k", pub.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The server answers pending twice, to sign and to the first resume, yet the notice is printed
    // once.
    EXPECT_EQ(r.err, kNotice89);
    // With the notice on stderr, stdout holds the certificate alone and can be redirected or
    // captured.
    EXPECT_EQ(r.out, report().at("certificates").at(0).get<std::string>() + "\n");
    EXPECT_EQ(events("resume").size(), 2u);

    r = corvane({"issue", target()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, kNotice89);
    EXPECT_EQ(lines(r.out).size(), 1u);
}

TEST_F(CertificateCommands, ApprovalNoticeGoesToTheTerminal) {
    enrol();
    script({{"polls", {"approve"}}},
           {{"sign", {{{"pending", {{"expires_in", 30}}}}}}, {"resumes", {"approve"}}});
    const fs::path pub = userKey();
    // The helper runs a command on a terminal and prints a JSON report holding the exit code, what
    // went to stderr and what the terminal received.
    const std::string helper = std::string(CORVANE_TESTS_DIR) + "/process/on_terminal.py";
    const std::string notice29 =
        "Approval required: open Corvane Authenticator and approve this request (expires in "
        "29s).\n";

    ProcessResult r =
        run({CORVANE_PYTHON, helper, corvane_binary(), "sign", target(), "-k", pub.string()},
            options());
    // This is the exit code of the helper; that of corvane is inside the report and is checked
    // separately.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json seen = json::parse(r.out);
    EXPECT_EQ(seen.at("exit_code"), 0) << seen;
    EXPECT_EQ(seen.at("stderr"), "");
    // The notice and the certificate both arrive on the terminal, in this order, and the separate
    // stderr stays empty.
    EXPECT_EQ(seen.at("terminal"),
              notice29 + report().at("certificates").at(0).get<std::string>() + "\n");

    // Input not from the terminal: no interactive console, the notice goes to stderr.
    r = run({CORVANE_PYTHON, helper, "--stdin-null", corvane_binary(), "sign", target(), "-k",
             pub.string()},
            options());
    seen = json::parse(r.out);
    EXPECT_EQ(seen.at("exit_code"), 0) << seen;
    EXPECT_EQ(seen.at("stderr"), notice29);
    // The notice is missing from the terminal text here, although stdout still leads there. This
    // was the second certificate signed, hence index 1.
    EXPECT_EQ(seen.at("terminal"), report().at("certificates").at(1).get<std::string>() + "\n");
}

TEST_F(CertificateCommands, RefusedApproval) {
    struct Case {
        const char* outcome;
        const char* message;
    };
    const Case cases[] = {{"denied", "Approval denied"}, {"expired", "Approval request expired"}};
    enrol();
    const fs::path pub = userKey();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        script({{"polls", {"approve"}}}, {{"sign", {"pending"}}, {"resumes", {c.outcome}}});
        // The log has to go before each round: issue writes an entry, and the check after the next
        // sign expects no log at all.
        fs::remove(base() / "errors.log");

        // sign: a plain line and exit 1, nothing logged.
        ProcessResult r = corvane({"sign", target(), "-k", pub.string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        // The refusal follows the notice, since the request was first pending and only the resume
        // brought the outcome.
        EXPECT_EQ(r.err, kNotice89 + "Certificate request failed: " + c.message + "\n");
        EXPECT_FALSE(fs::exists(base() / "errors.log"));

        // issue: the error report, its cause, the hint and one log entry; no key files.
        r = corvane({"issue", target()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        // The message appears twice, first inside the failure line and then alone as its cause,
        // because issue wraps the approval failure in another exception.
        EXPECT_EQ(r.err, kNotice89 + kErrorPrefix + "Certificate request failed: " + c.message +
                             "\n" + kCausePrefix + c.message + kReset + "\n" + kHintLine);
        const std::string log = read_file(base() / "errors.log");
        EXPECT_NE(
            log.find("corvane::IllegalStateException: Certificate request failed: " +
                     std::string(c.message) +
                     "\nCaused by: corvane::lib::CorvaneClient::CertificateApprovalException: " +
                     c.message + "\n"),
            std::string::npos)
            << log;
        // Counts log entries by their opening bracket; the messages expected in this test contain
        // none.
        EXPECT_EQ(std::count(log.begin(), log.end(), '['), 1);
        EXPECT_TRUE(fs::is_empty(tmp()));
    }
}

TEST_F(CertificateCommands, ServerRefusingTheKeyIsARequestFailure) {
    enrol();
    const fs::path pub = home / "empty.pub";
    // The line end is stripped, which leaves an empty key. sign does not refuse it itself but
    // sends it, so the failure is the server's 400.
    write_file(pub, "\n");
    const ProcessResult r = corvane({"sign", target(), "-k", pub.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    const auto sign = events("sign").at(0);
    EXPECT_EQ(sign.at("body").at("public_key"), "");
    // Only the part up to the opening brace is fixed here; the rest is the server's own JSON text.
    EXPECT_EQ(r.err.rfind("Certificate request failed: Server returned 400 for sign: {", 0), 0u)
        << r.err;
    // A refused request gives one plain line, without the cause and the hint that the error report
    // adds.
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_FALSE(fs::exists(base() / "errors.log"));
}

TEST_F(CertificateCommands, SignInputAndOutputFailuresEscapeToTheErrorReport) {
    enrol();
    const fs::path pub = userKey();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    };
    // 0xE9 is a letter in Latin-1. In UTF-8 it opens a three-byte sequence, which the line feed
    // after it breaks off, so the file is not valid text.
    write_file(home / "latin1.pub", "ssh-ed25519 \xe9\n");
    const Case cases[] = {
        {"missing key file",
         {"-k", (home / "nothing.pub").string()},
         "Cannot read " + (home / "nothing.pub").string() + ": No such file or directory"},
        {"key file not UTF-8",
         {"-k", (home / "latin1.pub").string()},
         "Cannot read " + (home / "latin1.pub").string() + ": not valid UTF-8 text"},
        {"output folder missing",
         {"-k", pub.string(), "-o", "no/such/cert.txt"},
         "Cannot write no/such/cert.txt: No such file or directory"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"sign", target()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = corvane(args);
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // The whole of stderr is compared: these failures have no cause line between message and
        // hint.
        EXPECT_EQ(r.err, kErrorPrefix + c.message + "\n" + kHintLine) << c.name;
    }
    EXPECT_EQ(events("sign").size(), 1u);  // only the last case got as far as the request
}

// Whatever the server hands back in place of a user certificate for the key that was sent, sign,
// issue and agent refuse before they print or write anything: sign and issue through the error
// report, agent in one plain line.
TEST_F(CertificateCommands, AnswersThatAreNoCertificateForTheSentKeyAreRefused) {
    enrol();
    const fs::path pub = userKey();
    // This fixture, unlike the one for agent, has no ssh-agent of its own, so the test starts one
    // and names it only in the options for the agent command.
    SshAgent agent;
    ProcessOptions withAgent = options();
    withAgent.env["SSH_AUTH_SOCK"] = agent.socket().string();

    // A real certificate, but from a CA of the test's own for a key that was never sent.
    const fs::path other = home / "other";
    // The empty passphrase and -q let ssh-keygen run without asking for input.
    ssh_keygen({"-q", "-t", "ed25519", "-N", "", "-f", other.string()});
    fs::create_directories(home / "other-ca");
    CertificateAuthority otherCa(home / "other-ca");
    const std::string otherKey = read_file(other.string() + ".pub");
    // The comment is cut off before signing. The certificate carries the right principal, so the
    // name in it gives no ground for a refusal and the check has to notice the key.
    const std::string foreign = withoutLineEnd(
        otherCa.certify(otherKey.substr(0, otherKey.rfind(' ')), {"-n", userName()}));

    struct Case {
        const char* name;
        json issue;  // certificate options of the scripted answer
        std::string reason;
    };
    // The last two cases start from {certificate}, an answer that would be accepted alone, so the
    // refusal comes from what is added: a second line, or a control character in the trailing
    // text.
    const Case cases[] = {
        {"hello world", {{"text", "hello world"}}, "Invalid OpenSSH public key"},
        {"truncated", {{"cut", 12}}, "Invalid OpenSSH public key"},
        {"the plain public key",
         {{"text", "{public_key}"}},
         "Not an OpenSSH certificate: ssh-ed25519"},
        {"another key's certificate",
         {{"text", foreign}},
         "The certificate is for another key than the one sent"},
        {"a host certificate of the sent key",
         {{"host", true}},
         "The certificate is a host certificate, not a user certificate"},
        {"a second line",
         {{"text", "{certificate}\n{public_key}"}},
         "The answer holds more than one line"},
        {"a control character",
         {{"text", "{certificate} x\x1b[2J"}},
         "The answer holds a control character"},
    };
    // The reason is appended to this head in each round. Its end is the opening of the cause line,
    // so the reason must follow as the direct cause.
    const std::string head = kErrorPrefix +
                             "Unexpected response: server did not return an SSH certificate\n" +
                             kCausePrefix;
    for (const Case& c : cases) {
        script({{"polls", {"approve"}}}, {{"sign", {{{"issue", c.issue}}}}});
        // The elements of a braced list are evaluated from left to right, so the four commands run
        // in this order. All of them finish before the first check, and the checks on files and
        // agent below cover the four together.
        const std::vector<std::pair<std::string, ProcessResult>> runs = {
            {"sign", corvane({"sign", target(), "-k", pub.string()})},
            {"sign -o", corvane({"sign", target(), "-k", pub.string(), "-o", "cert.txt"})},
            {"issue", corvane({"issue", target()})},
            {"agent", run_corvane({"agent", target()}, withAgent)},
        };
        for (const auto& [command, r] : runs) {
            SCOPED_TRACE(std::string(c.name) + ", " + command);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, "");
            if (command == "agent") {
                EXPECT_EQ(r.err, "Unexpected response: server did not return an SSH certificate\n");
                continue;
            }
            EXPECT_EQ(r.err.rfind(head + c.reason + kReset + "\n", 0), 0u) << r.err;
            EXPECT_TRUE(r.err.ends_with(kHintLine)) << r.err;
            // The search is for the server's own sequence and not for a bare escape character,
            // because the styling of the error report contains escape characters itself.
            EXPECT_EQ(r.err.find("\x1b[2J"), std::string::npos) << r.err;
        }
        EXPECT_EQ(events("sign").size(), 4u);
        // Clears what the server recorded for signing, so that the next round counts from zero and
        // again expects four.
        server_->control("DELETE", "ssh_sign");
        // Nothing claims to be a certificate: no output file, no key files, no agent key.
        EXPECT_FALSE(fs::exists(home / "cert.txt"));
        // The refused issue run leaves none of its key files in the temporary folder either.
        EXPECT_TRUE(fs::is_empty(tmp()));
        EXPECT_TRUE(agent.public_keys().empty());
        // One entry for each of sign, sign -o and issue; none for agent.
        const std::string log =
            fs::exists(base() / "errors.log") ? read_file(base() / "errors.log") : "";
        // The entry is searched for as one text, which ties the cause line to the message right
        // above it.
        const std::string entry =
            "corvane::InvalidArgumentException: Unexpected response: server did not return an SSH "
            "certificate\nCaused by: corvane::InvalidArgumentException: " +
            c.reason + "\n";
        std::size_t entries = 0;
        // Each search starts one character after the last match, so every occurrence is counted
        // once; the loop ends when find reports npos.
        for (auto at = log.find(entry); at != std::string::npos; at = log.find(entry, at + 1)) {
            ++entries;
        }
        EXPECT_EQ(entries, 3u) << log;
        // Without this the next round would find the entries of this one in the log as well.
        fs::remove(base() / "errors.log");
    }
}

// Server answers, failure bodies and paths appear in every message, escaped.
TEST_F(CertificateCommands, OutsideTextInMessagesIsEscaped) {
    enrol();
    const fs::path pub = userKey();
    struct Case {
        const char* name;
        json answer;
        std::string message;  // as shown
    };
    const Case cases[] = {
        {"the sign answer's error",
         {{"status", 200}, {"body", {{"error", "denied\x1b[2J\nFAKE LINE"}}}},
         R"(denied\x1b[2J\x0aFAKE LINE)"},
        {"a failure body",
         {{"status", 500}, {"body", "<html>\x1b]0;owned\x07\u009b31m</html>"}},
         R"(Server returned 500 for sign: <html>\x1b]0;owned\x07\u009b31m</html>)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script({{"polls", {"approve"}}}, {{"sign", {c.answer}}});
        fs::remove(base() / "errors.log");

        // One script serves both commands. sign prints the text in its one line, and issue shows
        // it twice more, as the message and as the cause.
        ProcessResult r = corvane({"sign", target(), "-k", pub.string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Certificate request failed: " + c.message + "\n");

        r = corvane({"issue", target()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, kErrorPrefix + "Certificate request failed: " + c.message + "\n" +
                             kCausePrefix + c.message + kReset + "\n" + kHintLine);
        const std::string log = read_file(base() / "errors.log");
        EXPECT_NE(log.find(": Certificate request failed: " + c.message + "\n"), std::string::npos)
            << log;
        // The log has no styling of its own, so here no escape character may occur at all.
        EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    }

    // A path from the command line in a failure message.
    script({{"polls", {"approve"}}}, json::object());
    const std::string missing = (home / "no\x1b[2Jkey.pub").string();
    const ProcessResult r = corvane({"sign", target(), "-k", missing});
    EXPECT_EQ(r.exit_code, 1);
    // Only the control character is replaced; the path before and after it stays readable.
    EXPECT_EQ(r.err, kErrorPrefix + "Cannot read " + (home / "no").string() +
                         R"(\x1b[2Jkey.pub: No such file or directory)" + "\n" + kHintLine);
}

// The paths that issue and sign print are the user's own (TMPDIR, -o): printed as they are, so
// that key=$(corvane issue ...) names the file whatever bytes the path holds.
TEST_F(CertificateCommands, PathsOfTheUsersOwnArePrintedAsTheyAre) {
    enrol();
    // The folder name holds a tab and the byte 0xFF, which occurs in no valid UTF-8 text. Linux
    // accepts both in a file name.
    const fs::path folder = home / "tab\there, not UTF-8 \xff";
    fs::create_directories(folder);
    ProcessOptions o = options();
    o.env["TMPDIR"] = folder.string();

    ProcessResult r = run_corvane({"issue", target()}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
    // Exactly one character is cut, the line feed that ends the output. withoutLineEnd would also
    // take line ends that belong to a path.
    const fs::path key = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(key.parent_path(), folder) << r.out;
    EXPECT_EQ(key.filename().string().rfind("corvane-ephemeral-ed25519-", 0), 0u) << r.out;
    // The empty suffix stands for the private key itself.
    for (const char* suffix : {"", ".pub", "-cert.pub"}) {
        EXPECT_TRUE(fs::is_regular_file(key.string() + suffix)) << suffix;
    }

    const fs::path pub = userKey();
    struct Case {
        std::string output;  // as given to -o
        fs::path file;       // where it lands
    };
    // The first path is relative and lands in home, the second is absolute and holds a line feed
    // and an escape sequence. In both cases the message must repeat the argument byte for byte, in
    // contrast to the escaped paths in failure messages.
    const Case cases[] = {
        {"cert\t\xff.pub", home / "cert\t\xff.pub"},
        {(folder / "cert\nFAKE\x1b[2J.pub").string(), folder / "cert\nFAKE\x1b[2J.pub"},
    };
    for (const Case& c : cases) {
        r = run_corvane({"sign", target(), "-k", pub.string(), "-o", c.output}, o);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "Certificate written to " + c.output + "\n");
        EXPECT_EQ(read_file(c.file), report().at("certificates").back().get<std::string>() + "\n");
    }
    EXPECT_FALSE(fs::exists(base() / "errors.log"));
}

// The access token expires within the minute, so every request first refreshes it.
json shortLivedGrant(const json& refreshes) {
    // "approve" is given as an object here so that it can carry a token lifetime; other tests pass
    // the bare word and take the server's default.
    return {{"polls", {{{"approve", {{"expires_in", 30}}}}}}, {"refreshes", refreshes}};
}
const json kRejectedRefresh = json::array(
    {{{"status", 400}, {"body", {{"error", "invalid_grant"}, {"error_description", "expired"}}}}});

TEST_F(CertificateCommands, RejectedRefreshTokenReenrolsOnStderrAndRetriesOnce) {
    // This must come before enrol(): the short lifetime has to be in the token that enrolment
    // stores, or sign would go ahead without a refresh.
    script(shortLivedGrant(kRejectedRefresh), json::object());
    enrol();
    // The next enrolment gets a token that needs no refresh.
    script({{"polls", {{{"approve", {{"expires_in", 7199}}}}}}, {"refreshes", kRejectedRefresh}},
           json::object());
    const fs::path pub = userKey();

    const ProcessResult r = corvane({"sign", target(), "-k", pub.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, report().at("certificates").at(0).get<std::string>() + "\n");
    const std::string banner(42, '=');
    // The whole of stderr is compared. It carries the complete enrolment dialogue, so that stdout
    // still holds nothing but the certificate.
    EXPECT_EQ(r.err, "Device authorization has expired. Refresh your login with " + url() +
                         "\nStarting automatic device re-authorization...\nContacting " + url() +
                         " to start device authorization...\n\n" + banner + "\n  Visit: " + url() +
                         "/device?user_code=WDJB-MJHT\n" + banner +
                         "\n\nWaiting for authorization (expires in 600s) ...\n\nAuthorized!\n"
                         "Credentials saved for " +
                         url() +
                         "\nAccess token valid for 1 hours.\n"
                         "Refresh token saved (automatic renewal enabled).\n");
    // One request came from enrol() and one from the automatic re-enrolment.
    EXPECT_EQ(deviceAuthorizations(), 2u);
    EXPECT_EQ(events("sign").size(), 1u);  // the first attempt failed at the refresh
    EXPECT_FALSE(fs::exists(base() / "errors.log"));
}

TEST_F(CertificateCommands, RejectedAgainAfterReenrolmentIsReportedNotRetried) {
    script(shortLivedGrant(kRejectedRefresh), json::object());
    enrol();
    // The script stays the same, so the re-enrolment brings another 30-second token. The retry
    // must refresh it, and the server refuses once more.
    const ProcessResult r = corvane({"issue", target()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    const std::string failure =
        R"(Server returned 400 for refresh_token: {"error":"invalid_grant","error_description":"expired"})";
    const std::string tail = kErrorPrefix +
                             "Certificate request failed after re-authentication: " + failure +
                             "\n" + kCausePrefix + failure + kReset + "\n" + kHintLine;
    // A shorter stderr would make the subtraction below wrap around and substr throw; stopping
    // here gives a plain failure instead.
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    EXPECT_EQ(r.err.rfind("Device authorization has expired. Refresh your login with " + url() +
                              "\nStarting automatic device re-authorization...\n",
                          0),
              0u);
    EXPECT_EQ(deviceAuthorizations(), 2u);  // one re-enrolment only
    // Both attempts ended at the refresh, which comes before the sign request.
    EXPECT_TRUE(events("sign").empty());
    EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(CertificateCommands, ReenrolmentFailureShowsTheServerTextEscaped) {
    script(shortLivedGrant(kRejectedRefresh), json::object());
    enrol();
    // The failing authorization is set up after enrol(), so the first enrolment succeeds and only
    // the automatic one meets the 503.
    script({{"authorization", {{"status", 503}, {"body", "down\x1b[2J\nFAKE"}}},
            {"refreshes", kRejectedRefresh}},
           json::object());
    const fs::path pub = userKey();

    const ProcessResult r = corvane({"sign", target(), "-k", pub.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // The server's text is escaped on this path too: the escape byte and the line feed are printed
    // as \x1b and \x0a, so the body cannot start a line of its own.
    EXPECT_EQ(r.err, "Device authorization has expired. Refresh your login with " + url() +
                         "\nStarting automatic device re-authorization...\nContacting " + url() +
                         " to start device authorization...\nRe-authentication failed: Server "
                         "returned 503 for device_authorization: " +
                         R"(down\x1b[2J\x0aFAKE)" + "\n");
}

// The re-enrolment that a rejected token starts checks the keystore as init does: one that the
// store secret cannot open ends it before the device authorization is asked for. The keystore
// is swapped while the command waits for approval, after it last needed it; the tokens are kept
// in clear so that the approval polls do without it.
TEST_F(CertificateCommands, ReenrolmentStopsAtAKeystoreTheSecretCannotOpen) {
    script({{"polls",
             {{{"approve",
                {{"expires_in", 7200},
                 {"access_token", "clear-access"},
                 {"refresh_token", "clear-refresh"}}}}}}},
           json::object());
    enrol();
    std::string folderName = url().substr(url().find("://") + 3);
    std::replace(folderName.begin(), folderName.end(), ':', '_');
    const fs::path folder = base() / folderName;
    json config = json::parse(read_file(folder / "config.json"));
    // The stored values are replaced by the same tokens that the server was told to issue, now in
    // readable form.
    config["accessToken"] = "clear-access";
    config["refreshToken"] = "clear-refresh";
    write_file(folder / "config.json", config.dump());
    const std::string foreign = foreign_keystore("another-secret");
    const fs::path pub = userKey();
    const json grantRule = {{"path_prefix", "/oauth2/"},
                            {"handler", "device_grant"},
                            {"args", {{"polls", {"approve"}}}}};
    // Sign and resume both answer pending, which keeps the command waiting until the rules are
    // changed.
    const json signRule = {{"path_prefix", "/api/v1/"},
                           {"handler", "ssh_sign"},
                           {"args", {{"sign", {"pending"}}, {"resumes", {"pending"}}}}};
    // The rules are set directly instead of through script(), because further down the same two
    // are needed again behind an additional one.
    server_->set_rules(json::array({grantRule, signRule}));

    Process p({corvane_binary(), "sign", target(), "-k", pub.string()}, options());
    // The notice shows that the sign request has been made and the command is now polling.
    // Swapping the keystore any earlier could make it fail before it got there.
    ASSERT_TRUE(p.wait_for_output("Approval required"));
    // The keystore has to be swapped before the rules change. The other way round, the rejected
    // resume could start the re-enrolment while the old keystore was still in place.
    write_file(folder / "corvane-hsm.p12", foreign);
    // Forgets the device authorization of enrol(), so that the count of zero below speaks of the
    // re-enrolment alone.
    server_->clear_requests();
    // The resume rule stands ahead of signRule, whose prefix covers the same path. grantRule stays
    // in place, so a device authorization would be answered and recorded if the command asked for
    // one.
    server_->set_rules(json::array({{{"path", "/api/v1/ssh/sign/resume"},
                                     {"status", 400},
                                     {"json", {{"error", "invalid_grant"}}}},
                                    grantRule,
                                    signRule}));
    // The limit keeps the test from waiting forever should the command go on polling.
    const ProcessResult r = p.wait(std::chrono::seconds(60));

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // stderr begins with the approval notice in this test, so the re-enrolment text is compared at
    // its end.
    const std::string tail =
        "Device authorization has expired. Refresh your login with " + url() +
        "\nStarting automatic device re-authorization...\nRe-authentication failed: Cannot open "
        "the keystore " +
        (folder / "corvane-hsm.p12").string() +
        " with the current store secret. Set CORVANE_STORE_SECRET to the secret it was made with, "
        "or remove " +
        folder.string() + " to enrol afresh.\n";
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    EXPECT_EQ(deviceAuthorizations(), 0u);
    // The keystore that could not be opened is left as it was, neither replaced nor removed.
    EXPECT_EQ(read_file(folder / "corvane-hsm.p12"), foreign);
}

TEST_F(CertificateCommands, ReenrolmentDeniedEndsWithoutRequestFailure) {
    script(shortLivedGrant(kRejectedRefresh), json::object());
    enrol();
    // The poll outcome changes after the first enrolment, so the user's refusal hits the automatic
    // one.
    script({{"polls", {"denied"}}, {"refreshes", kRejectedRefresh}}, json::object());
    const fs::path pub = userKey();

    const ProcessResult r = corvane({"sign", target(), "-k", pub.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Device authorization has expired. Refresh your login with " + url() +
                              "\nStarting automatic device re-authorization...\n",
                          0),
              0u)
        << r.err;
    const std::string denied = "\nAuthorization was denied.\n";
    ASSERT_GE(r.err.size(), denied.size());
    EXPECT_EQ(r.err.substr(r.err.size() - denied.size()), denied) << r.err;
    // A denied enrolment ends the command with its own message; it is not reported as a failed
    // certificate request on top.
    EXPECT_EQ(r.err.find("Certificate request failed"), std::string::npos);
    EXPECT_FALSE(fs::exists(base() / "errors.log"));
}

}  // namespace
}  // namespace corvane::testing
