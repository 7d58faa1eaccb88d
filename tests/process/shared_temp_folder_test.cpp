// `corvane issue` in a temporary folder that every account may create files in (mode 1777, as
// /tmp). Another account watches it and, the moment a private key appears, makes the names of
// the files that go with it and keeps them open: whatever is written into a file it made, it
// can read, whatever the mode is changed to afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/certificate_target_fixture.hpp"
#include "support/process.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
// The certificate first: of the files worth having, it is written soonest after the key.
constexpr const char* kSquattedSuffixes[] = {"-cert.pub", ".ppk", ".pub"};
constexpr int kMaxHeld = 1024;

// The squatter runs in a forked child of this threaded process: system calls and fixed buffers
// only, nothing that allocates or takes a lock.

class Line {
  public:
    Line& operator<<(const char* text) {
        while (*text != '\0' && size_ + 1 < sizeof text_) text_[size_++] = *text++;
        return *this;
    }
    Line& operator<<(long number) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number > 0 && count < 24);
        while (count > 0 && size_ + 1 < sizeof text_) text_[size_++] = digits[--count];
        return *this;
    }
    const char* c_str() {
        text_[size_] = '\0';
        return text_;
    }
    void sendTo(int fd) const {
        std::size_t done = 0;
        while (done < size_) {
            const ssize_t n = ::write(fd, text_ + done, size_ - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(3);
            done += static_cast<std::size_t>(n);
        }
    }

  private:
    char text_[2 * NAME_MAX];
    std::size_t size_ = 0;
};

const char* after(const char* text, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    return std::strncmp(text, prefix, n) == 0 ? text + n : nullptr;
}

// corvane-ephemeral-{ed25519|rsa}-<digits>: a private key, not one of the files beside it.
bool isPrivateKeyName(const char* name) {
    const char* rest = after(name, "corvane-ephemeral-");
    if (rest == nullptr) return false;
    const char* digits = after(rest, "ed25519-");
    if (digits == nullptr) digits = after(rest, "rsa-");
    if (digits == nullptr || *digits == '\0') return false;
    for (; *digits != '\0'; ++digits) {
        if (*digits < '0' || *digits > '9') return false;
    }
    return true;
}

[[noreturn]] void giveUp(int report, const char* what) {
    (Line() << "failed " << what << " " << static_cast<long>(errno) << "\n").sendTo(report);
    ::_exit(2);
}

[[noreturn]] void squat(const char* folder, int stop, int report) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Opened while still root: the folders above the shared one may be closed to others, and
    // through these two it is reached without passing them.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, folder, IN_CREATE) < 0) giveUp(report, "watch");
    const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) giveUp(report, "open-folder");
    // Raw calls: glibc's wrappers would signal threads that do not exist in this child.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
        ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) {
        giveUp(report, "becoming-nobody");
    }
    ::umask(0);
    (Line() << "ready\n").sendTo(report);

    struct Held {
        int fd;
        char name[NAME_MAX + 1];
    };
    Held held[kMaxHeld];
    int heldCount = 0;
    pollfd waits[2] = {{watch, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            giveUp(report, "poll");
        }
        if ((waits[0].revents & POLLIN) != 0) {
            alignas(inotify_event) char events[16384];
            const ssize_t n = ::read(watch, events, sizeof events);
            if (n <= 0) giveUp(report, "read-events");
            for (const char* at = events; at < events + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                if ((event->mask & IN_Q_OVERFLOW) != 0) (Line() << "overflow\n").sendTo(report);
                if (event->len == 0 || !isPrivateKeyName(event->name)) continue;
                for (const char* suffix : kSquattedSuffixes) {
                    Line name;
                    name << event->name << suffix;
                    const int fd =
                        ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                    if (fd >= 0 && heldCount == kMaxHeld) giveUp(report, "too-many-files");
                    if (fd >= 0) {
                        held[heldCount].fd = fd;
                        std::strcpy(held[heldCount++].name, name.c_str());
                    } else if (errno != EEXIST) {
                        (Line() << "failed create " << name.c_str() << " "
                                << static_cast<long>(errno) << "\n")
                            .sendTo(report);
                    }
                }
                (Line() << "seen " << event->name << "\n").sendTo(report);
            }
        }
        if ((waits[1].revents & (POLLIN | POLLHUP)) != 0) break;
    }
    for (int i = 0; i < heldCount; ++i) {
        long bytes = 0;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::pread(held[i].fd, buffer, sizeof buffer, bytes);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes += n;
        }
        (Line() << "held " << held[i].name << " " << bytes << "\n").sendTo(report);
    }
    ::_exit(0);
}

struct SquatterReport {
    std::set<std::string> seen;             // private keys it saw appear
    std::map<std::string, long> bytesRead;  // each file it made and held open
    std::vector<std::string> problems;
};

// The squatter as a child process of account `nobody`; killed and reaped however the test ends.
class Squatter {
  public:
    explicit Squatter(const fs::path& folder) {
        int stop[2];
        int report[2];
        if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        const std::string where = folder.string();
        pid_ = ::fork();
        if (pid_ < 0) {
            for (const int fd : {stop[0], stop[1], report[0], report[1]}) ::close(fd);
            throw std::runtime_error("fork");
        }
        if (pid_ == 0) {
            ::close(stop[1]);
            ::close(report[0]);
            squat(where.c_str(), stop[0], report[1]);
        }
        ::close(stop[0]);
        ::close(report[1]);
        stop_ = stop[1];
        report_ = report[0];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (output_.find("ready\n") == std::string::npos && readSome(deadline)) {
        }
        ready_ = output_.rfind("ready\n", 0) == 0;
    }
    ~Squatter() {
        closeFd(stop_);
        closeFd(report_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;

    bool ready() const { return ready_; }
    const std::string& output() const { return output_; }

    SquatterReport stop() {
        closeFd(stop_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (readSome(deadline)) {
        }
        int status = 0;
        ::kill(pid_, SIGKILL);  // only if it hangs: its report is complete or never will be
        ::waitpid(pid_, &status, 0);
        pid_ = -1;

        SquatterReport r;
        std::istringstream lines(output_);
        for (std::string line; std::getline(lines, line);) {
            if (line == "ready") continue;
            if (line.rfind("seen ", 0) == 0) {
                r.seen.insert(line.substr(5));
            } else if (line.rfind("held ", 0) == 0) {
                const auto space = line.rfind(' ');
                r.bytesRead[line.substr(5, space - 5)] = std::stol(line.substr(space + 1));
            } else {
                r.problems.push_back(line);
            }
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            r.problems.push_back("ended with status " + std::to_string(status));
        }
        return r;
    }

  private:
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // False at end of output or at the deadline.
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait{report_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t n = ::read(report_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int stop_ = -1;
    int report_ = -1;
    bool ready_ = false;
    std::string output_;
};

// The key material of an OpenSSH public key line, without its comment.
std::string keyMaterial(const std::string& line) {
    std::istringstream in(line);
    std::string type, blob;
    in >> type >> blob;
    return type + " " + blob;
}

struct IssueCase {
    const char* name;
    std::vector<std::string> args;
    const char* fileType;         // in the file name
    const char* certificateType;  // as ssh-keygen -L lists it
    const char* listedKey;
    bool putty;
    int runs;
};

struct Issued {
    fs::path key;
    bool putty;
    std::future<ProcessResult> login;
};

class SharedTempFolder : public CertificateTargetTest {
  protected:
    void SetUp() override {
        CertificateTargetTest::SetUp();
        if (::getuid() != 0) {
            GTEST_SKIP() << "needs root: the squatter must be another account";
        }
        fs::permissions(shared.path(), fs::perms::all | fs::perms::sticky_bit);
    }

    ProcessOptions options() const override {
        ProcessOptions o = CertificateTargetTest::options();
        o.env["TMPDIR"] = shared.path().string();
        return o;
    }

    // The squatter may take a name of each set tried before the program does, and the program
    // then gives up as it should, leaving nothing: no leak, but no set to check either, so that
    // run is tried again.
    ProcessResult issue(const IssueCase& c, int& gaveUp) const {
        std::vector<std::string> args = {"issue", target()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string allTaken = kErrorPrefix + "Cannot create the key files in " +
                                     shared.path().string() + ": 64 names in a row were taken\n" +
                                     kHintLine;
        for (int attempt = 1;; ++attempt) {
            ProcessResult r = corvane(args);
            if (attempt == 3 || r.exit_code != 1 || !r.out.empty() || r.err != allTaken) return r;
            ++gaveUp;
        }
    }

    void checkIssued(const IssueCase& c, const ProcessResult& r,
                     std::vector<Issued>& issued) const {
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
        const fs::path key = r.out.substr(0, r.out.size() - 1);
        ASSERT_EQ(key.parent_path(), shared.path()) << r.out;
        ASSERT_TRUE(std::regex_match(
            key.filename().string(),
            std::regex(std::string("corvane-ephemeral-") + c.fileType + "-[0-9]+")))
            << r.out;
        issued.push_back({key, c.putty, {}});

        const std::string pub = key.string() + ".pub";
        const std::string cert = key.string() + "-cert.pub";
        const std::string ppk = key.string() + ".ppk";
        std::vector<std::string> set = {key.string(), pub, cert};
        if (c.putty) set.push_back(ppk);
        for (const std::string& file : set) {
            struct stat st {};
            ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
            EXPECT_EQ(st.st_uid, ::getuid()) << file << " belongs to another account";
            EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
        }

        const std::string publicKey = keyMaterial(read_file(pub));
        const ProcessResult derived = run({"ssh-keygen", "-y", "-f", key.string()});
        EXPECT_EQ(derived.exit_code, 0) << derived.err;
        EXPECT_EQ(keyMaterial(derived.out), publicKey);

        EXPECT_EQ(read_file(cert), report().at("certificates").back().get<std::string>() + "\n");
        const ProcessResult listing = run({"ssh-keygen", "-L", "-f", cert});
        EXPECT_EQ(listing.exit_code, 0) << listing.err;
        EXPECT_NE(listing.out.find(std::string("Type: ") + c.certificateType + " user certificate"),
                  std::string::npos)
            << listing.out;
        EXPECT_NE(listing.out.find(std::string("Public key: ") + c.listedKey + " " +
                                   ssh_keygen_fingerprint(pub)),
                  std::string::npos)
            << listing.out;

        if (c.putty) {
            const ProcessResult back = run({"puttygen", ppk, "-O", "public-openssh"});
            EXPECT_EQ(back.exit_code, 0) << back.err;
            EXPECT_EQ(keyMaterial(back.out), publicKey);
        }

        // A login takes most of a second here: they go on beside the next runs.
        issued.back().login = std::async(std::launch::async, [this, key, cert] {
            return sshLogin({"-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-i",
                             key.string(), "-o", "CertificateFile=" + cert},
                            options());
        });

        for (const auto& entry : fs::directory_iterator(shared.path())) {
            EXPECT_NE(entry.path().filename().string().rfind("corvane-putty-", 0), 0u)
                << entry.path() << " left behind";
        }
    }

    TempDir shared;
};

TEST_F(SharedTempFolder, AnotherAccountGetsNoByteOfTheIssuedFiles) {
    enrol();
    const IssueCase cases[] = {
        {"ed25519 with a PuTTY key",
         {"--putty-ppk"},
         "ed25519",
         "ssh-ed25519-cert-v01@openssh.com",
         "ED25519-CERT",
         true,
         3},
        {"ed25519 alone",
         {},
         "ed25519",
         "ssh-ed25519-cert-v01@openssh.com",
         "ED25519-CERT",
         false,
         1},
        {"RSA with a PuTTY key",
         {"-t", "RSA", "-b", "2048", "--putty-ppk"},
         "rsa",
         "ssh-rsa-cert-v01@openssh.com",
         "RSA-CERT",
         true,
         1},
    };

    Squatter squatter(shared.path());
    ASSERT_TRUE(squatter.ready()) << squatter.output();
    std::vector<Issued> issued;
    int gaveUp = 0;
    for (const IssueCase& c : cases) {
        for (int run = 1; run <= c.runs; ++run) {
            SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
            checkIssued(c, issue(c, gaveUp), issued);
        }
    }
    const SquatterReport seized = squatter.stop();
    RecordProperty("runs_given_up", gaveUp);

    for (Issued& i : issued) {
        if (!i.login.valid()) continue;
        const ProcessResult login = i.login.get();
        EXPECT_EQ(login.exit_code, 0) << i.key << ": " << login.err << "\n" << sshd_->log();
        EXPECT_EQ(login.out, "logged-in\n") << i.key;
    }

    EXPECT_EQ(seized.problems, std::vector<std::string>{});
    for (const Issued& i : issued) {
        EXPECT_EQ(seized.seen.count(i.key.filename().string()), 1u)
            << "the squatter never saw " << i.key << ": the test proved nothing";
    }
    EXPECT_FALSE(seized.bytesRead.empty()) << "the squatter made no file at all";
    for (const auto& [name, bytes] : seized.bytesRead) {
        EXPECT_EQ(bytes, 0) << "the squatter read " << bytes << " bytes from its " << name;
    }

    // Every file of ours in the folder is one of the printed sets: a name given up for one
    // that was taken leaves nothing behind.
    std::set<std::string> expected;
    for (const Issued& i : issued) {
        const std::string name = i.key.filename().string();
        expected.insert({name, name + ".pub", name + "-cert.pub"});
        if (i.putty) expected.insert(name + ".ppk");
    }
    std::set<std::string> ours;
    for (const auto& entry : fs::directory_iterator(shared.path())) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
        if (st.st_uid == ::getuid()) {
            ours.insert(entry.path().filename().string());
        } else {
            EXPECT_EQ(st.st_uid, kNobody) << entry.path();
        }
    }
    EXPECT_EQ(ours, expected);
}

}  // namespace
}  // namespace corvane::testing
