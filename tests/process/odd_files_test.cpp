// Files that corvane reads but that are FIFOs, devices, folders or huge: store files, the pending
// device key and the keystore, which must be regular files, and the key file of `sign -k`, which
// may be anything that can be read. Each command ends at once, in little memory, and names the
// file; none waits for a store file's writer that never comes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/certificate_target_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Oddity { Fifo, LinkToFifo, LinkToDevZero, Sparse400MB, Folder };

struct Case {
    const char* name;
    // Under ~/.corvane, "{server}" the server's folder; "-k" a key file for `sign -k`.
    std::string file;
    Oddity oddity;
    std::vector<std::string> args;  // "{target}" the sshd, "{file}" the odd file
    int exitCode = 1;
    std::string says;  // after the file's path in the error report
};

const std::string kNotRegular = ": not a regular file";
const std::string kOverMiB = ": the file is larger than the limit of 1 MiB";
const std::vector<std::string> kList = {"devices", "list"};
const std::vector<std::string> kRevoke = {"devices", "revoke", "dev-1"};
const std::vector<std::string> kSign = {"sign", "{target}", "-k", "{file}"};
// Resolves its server from the target map, then stops at the bit count.
const std::vector<std::string> kIssue = {"issue", "alice@127.0.0.1:1", "--bits", "20000"};

const Case kCases[] = {
    {"credentials a FIFO", "{server}/config.json", Oddity::Fifo, kList, 1, kNotRegular},
    {"credentials a link to a FIFO", "{server}/config.json", Oddity::LinkToFifo, kList, 1,
     kNotRegular},
    {"credentials a folder", "{server}/config.json", Oddity::Folder, kList, 1, kNotRegular},
    {"device key a FIFO", "{server}/dpop-key.enc", Oddity::Fifo, kRevoke, 1, kNotRegular},
    {"device key a link to a FIFO", "{server}/dpop-key.enc", Oddity::LinkToFifo, kRevoke, 1,
     kNotRegular},
    {"defaults a FIFO", "defaults.json", Oddity::Fifo, kList, 1, kNotRegular},
    {"target map a FIFO", "target-servers.json", Oddity::Fifo, kIssue, 1, kNotRegular},
    {"keystore a FIFO", "{server}/corvane-hsm.p12", Oddity::Fifo, kList, 1, kNotRegular},
    {"keystore a link to a FIFO", "{server}/corvane-hsm.p12", Oddity::LinkToFifo, kList, 1,
     kNotRegular},
    {"keystore a link to /dev/zero", "{server}/corvane-hsm.p12", Oddity::LinkToDevZero, kList, 1,
     kNotRegular},
    {"keystore of 400 MB", "{server}/corvane-hsm.p12", Oddity::Sparse400MB, kList, 1, kOverMiB},
    {"keystore a folder", "{server}/corvane-hsm.p12", Oddity::Folder, kList, 1, kNotRegular},
    {"sign -k a link to /dev/zero", "-k", Oddity::LinkToDevZero, kSign, 1, kOverMiB},
    {"sign -k a file of 400 MB", "-k", Oddity::Sparse400MB, kSign, 1, kOverMiB},
    // A pending key that is no regular file is none that a save wrote: it is dropped under the
    // lock (a folder left in place) and the command goes on.
    {"pending key a FIFO", "{server}/dpop-key.enc.pending", Oddity::Fifo, kRevoke, 0, ""},
    {"pending key a link to a FIFO", "{server}/dpop-key.enc.pending", Oddity::LinkToFifo, kRevoke,
     0, ""},
    {"pending key a folder", "{server}/dpop-key.enc.pending", Oddity::Folder, kRevoke, 0, ""},
};

class OddFiles : public CertificateTargetTest {
  protected:
    // Puts the oddity at `file`; links and FIFOs point into `aside`.
    static void make(Oddity oddity, const fs::path& file, const fs::path& aside) {
        fs::remove_all(file);
        switch (oddity) {
            case Oddity::Fifo:
                ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
                break;
            case Oddity::LinkToFifo:
                if (!fs::exists(aside / "fifo")) {
                    ASSERT_EQ(::mkfifo((aside / "fifo").c_str(), 0600), 0);
                }
                fs::create_symlink(aside / "fifo", file);
                break;
            case Oddity::LinkToDevZero:
                fs::create_symlink("/dev/zero", file);
                break;
            case Oddity::Sparse400MB:
                write_file(file, "");
                fs::resize_file(file, 400'000'000);
                break;
            case Oddity::Folder:
                fs::create_directory(file);
                break;
        }
    }
};

TEST_F(OddFiles, EachEndsAtOnceNamingTheFile) {
    enrol();
    TempDir pristine;
    fs::copy(base(), pristine / ".corvane", fs::copy_options::recursive);
    TempDir aside;

    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base());
        fs::copy(pristine / ".corvane", base(), fs::copy_options::recursive);
        const fs::path file = c.file == "-k"
                                  ? home / "key.pub"
                                  : base() / replaceAll(c.file, "{server}", serverFolder());
        make(c.oddity, file, aside.path());

        std::vector<std::string> argv = {corvane_binary()};
        for (const auto& arg : c.args) {
            argv.push_back(
                replaceAll(replaceAll(arg, "{target}", target()), "{file}", file.string()));
        }
        ProcessOptions o = options();
        // A regression fails here, not the machine.
        if (!kSanitized) o.address_space_limit = std::size_t{1} << 30;
        Process p(argv, o);
        // Killed after that (137): it waited for the file.
        const ProcessResult r = p.wait(10s);

        EXPECT_EQ(r.exit_code, c.exitCode) << r.out << r.err;
        EXPECT_LT(r.peak_rss_kib, (kSanitized ? 512 : 64) * 1024);
        if (c.exitCode == 0) {
            EXPECT_EQ(r.out, "Device dev-1 revoked.\n");
            EXPECT_EQ(fs::exists(fs::symlink_status(file)), c.oddity == Oddity::Folder);
        } else {
            EXPECT_NE(r.err.find(file.string() + c.says), std::string::npos) << r.err;
        }
    }
}

// `sign -k` reads whatever the user names, as cat would: a pipe, a process substitution, a named
// pipe (waiting for its writer), to its end; a source without end stops at the bound at once.
TEST_F(OddFiles, SignReadsTheKeyFromWhateverTheUserNames) {
    enrol();
    const fs::path pub = userKey();
    std::string publicKey = read_file(pub);
    publicKey.resize(publicKey.find('\n'));
    const fs::path fifo = home / "key-pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const std::string sign = R"(exec "$CORVANE" sign "$TARGET" -k )";
    const struct {
        const char* name;
        std::string shell;  // run by bash
        std::string says;   // the failure after "Cannot read "; empty: the key is certified
    } cases[] = {
        {"a pipe on standard input", R"(cat "$KEY" | )" + sign + "/dev/stdin", ""},
        {"a process substitution", sign + R"(<(cat "$KEY"))", ""},
        // The writer comes later: the open waits for it.
        {"a named pipe with a writer",
         R"((sleep 0.5; cat "$KEY" > "$FIFO") & )" + sign + "\"$FIFO\"", ""},
        {"an endless pipe", sign + "/dev/stdin < <(yes 2>/dev/null)", "/dev/stdin" + kOverMiB},
        {"/dev/zero", sign + "/dev/zero", "/dev/zero" + kOverMiB},
        {"a folder", sign + "\"$HOME\"", home.path().string() + ": Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t requests = events("sign").size();
        ProcessOptions o = options();
        o.env["CORVANE"] = corvane_binary();
        o.env["TARGET"] = target();
        o.env["KEY"] = pub.string();
        o.env["FIFO"] = fifo.string();
        if (!kSanitized) o.address_space_limit = std::size_t{1} << 30;
        const auto started = std::chrono::steady_clock::now();
        Process p({"bash", "-c", c.shell}, o);
        const ProcessResult r = p.wait(20s);
        const auto took = std::chrono::steady_clock::now() - started;

        EXPECT_LT(r.peak_rss_kib, (kSanitized ? 512 : 64) * 1024);
        if (c.says.empty()) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            ASSERT_EQ(events("sign").size(), requests + 1);
            EXPECT_EQ(events("sign").back().at("body").at("public_key"), publicKey);
            EXPECT_EQ(r.out, report().at("certificates").back().get<std::string>() + "\n");
        } else {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, kErrorPrefix + "Cannot read " + c.says + "\n" + kHintLine);
            EXPECT_EQ(events("sign").size(), requests);  // nothing unread is sent
            EXPECT_LT(took, 10s);
        }
    }
}

}  // namespace
}  // namespace corvane::testing
