// `corvane issue` in a temporary folder that every account may create files in (mode 1777, as
// /tmp). Another account watches it and, the moment a private key appears, makes the names of
// the files that go with it and keeps them open: whatever is written into a file it made, it
// can read, whatever the mode is changed to afterwards.
//
// In such a folder without the sticky bit (mode 0777), the other account may also rename or
// replace any name, the program's own included: the folder puttygen writes into, or the private
// key it reads.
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
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <iterator>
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
constexpr int kMaxOwnFolders = 64;

// What the other account does to the names it sees appear.
enum class Move {
    // Makes the names of the files that go with a new private key before the program does.
    TakeNames,
    // Puts a link to a folder of its own in place of the folder puttygen is to write into.
    RedirectOutput,
    // Puts a folder of its own in that folder's place.
    ReplaceFolder,
    // Once a set is written, puts a link to another key in place of its private key.
    SwapInput,
};

// Made before the fork: the child may not allocate.
struct SquatPaths {
    const char* shared;
    const char* den;       // where it makes folders of its own and puts what it moves out
    const char* otherKey;  // a key it cannot read itself
};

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
    char text_[PATH_MAX + NAME_MAX];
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

void copyName(char (&to)[NAME_MAX + 1], const char* from) {
    std::size_t n = 0;
    while (from[n] != '\0' && n < NAME_MAX) {
        to[n] = from[n];
        ++n;
    }
    to[n] = '\0';
}

[[noreturn]] void giveUp(int report, const char* what) {
    (Line() << "failed " << what << " " << static_cast<long>(errno) << "\n").sendTo(report);
    ::_exit(2);
}

class Squat {
  public:
    Squat(Move move, const SquatPaths& paths, int dir, int den, int report)
        : move_(move), paths_(paths), dir_(dir), den_(den), report_(report) {}

    void start() {
        if (move_ == Move::RedirectOutput || move_ == Move::ReplaceFolder) makeFolder();
    }

    void on(const inotify_event& event) {
        if (event.len == 0) return;
        const char* name = event.name;
        if ((event.mask & IN_CLOSE_WRITE) != 0) {
            swapKey(name);
        } else if ((event.mask & IN_ISDIR) != 0) {
            if (move_ != Move::TakeNames && after(name, "corvane-putty-") != nullptr) {
                takeOverFolder(name);
            }
        } else if (isPrivateKeyName(name)) {
            if (move_ == Move::TakeNames) {
                takeNames(name);
            } else {
                holdPuttyFile(name);
            }
            (Line() << "seen " << name << "\n").sendTo(report_);
        }
    }

    void finish() {
        for (int i = 0; i < heldCount_; ++i) {
            long bytes = 0;
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::pread(held_[i].fd, buffer, sizeof buffer, bytes);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                bytes += n;
            }
            Line line;
            line << "held ";
            where(line, held_[i].folder) << "/" << held_[i].name << " " << bytes << "\n";
            line.sendTo(report_);
        }
        for (int i = 0; i < ownCount_; ++i) {
            Line line;
            line << "own ";
            where(line, i) << "\n";
            line.sendTo(report_);
        }
    }

  private:
    struct Held {
        int fd;
        int folder;  // one of its own, or -1: the shared one
        char name[NAME_MAX + 1];
    };
    struct Own {
        int fd;
        bool placed;  // in the shared folder by now, under `name`
        char name[NAME_MAX + 1];
    };

    void problem(const char* what, const char* name) const {
        (Line() << "failed " << what << " " << name << " " << static_cast<long>(errno) << "\n")
            .sendTo(report_);
    }

    Line& where(Line& line, int folder) const {
        if (folder < 0) return line << paths_.shared;
        const Own& own = owns_[folder];
        return line << (own.placed ? paths_.shared : paths_.den) << "/" << own.name;
    }

    void hold(int fd, int folder, const char* name) {
        if (heldCount_ == kMaxHeld) giveUp(report_, "too-many-files");
        held_[heldCount_].fd = fd;
        held_[heldCount_].folder = folder;
        copyName(held_[heldCount_++].name, name);
    }

    void takeNames(const char* key) {
        for (const char* suffix : kSquattedSuffixes) {
            Line name;
            name << key << suffix;
            const int fd =
                ::openat(dir_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                hold(fd, -1, name.c_str());
            } else if (errno != EEXIST) {
                problem("create", name.c_str());
            }
        }
    }

    // One folder serves one run: the PuTTY file of the key seen and the folder taken over,
    // whichever comes first. Made ahead, so that taking over is two calls.
    void makeFolder() {
        if (ownCount_ == kMaxOwnFolders) giveUp(report_, "too-many-folders");
        Own& own = owns_[ownCount_];
        Line name;
        name << "own-" << static_cast<long>(ownCount_);
        copyName(own.name, name.c_str());
        own.placed = false;
        if (::mkdirat(den_, own.name, 0777) != 0) giveUp(report_, "mkdir");
        own.fd = ::openat(den_, own.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (own.fd < 0) giveUp(report_, "open-own-folder");
        if (move_ == Move::ReplaceFolder) {
            const int fd =
                ::openat(own.fd, "theirs", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) giveUp(report_, "create-theirs");
            ::close(fd);
        }
        current_ = ownCount_++;
        keyed_ = placed_ = false;
    }

    void holdPuttyFile(const char* key) {
        if (keyed_) makeFolder();
        Line name;
        name << key << ".ppk";
        const int fd =
            ::openat(owns_[current_].fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            hold(fd, current_, name.c_str());
        } else {
            problem("create", name.c_str());
        }
        keyed_ = true;
        if (placed_) makeFolder();
    }

    // What it puts there is made under another name and exchanged with the folder: the name is
    // never missing, and a program that finds nothing there would only fail.
    void takeOverFolder(const char* name) {
        if (placed_) makeFolder();
        Own& own = owns_[current_];
        Line aside;
        aside << "moved-" << name;
        if (move_ == Move::RedirectOutput) {
            Line target;
            target << paths_.den << "/" << own.name;
            if (::symlinkat(target.c_str(), dir_, aside.c_str()) != 0) {
                problem("symlink", aside.c_str());
                return;
            }
        } else if (::renameat(den_, own.name, dir_, aside.c_str()) != 0) {
            problem("rename", own.name);
            return;
        }
        if (::renameat2(dir_, aside.c_str(), dir_, name, RENAME_EXCHANGE) != 0) {
            problem("exchange", name);
            return;
        }
        if (move_ == Move::ReplaceFolder) {
            own.placed = true;
            copyName(own.name, name);
        }
        placed_ = true;
        (Line() << "moved " << name << "\n").sendTo(report_);
        if (keyed_) makeFolder();
    }

    // As the takeover: exchanged, and only then moved out of the shared folder.
    void swapKey(const char* written) {
        constexpr char kCertificate[] = "-cert.pub";
        const std::size_t length = std::strlen(written);
        const std::size_t keyLength = length - (sizeof kCertificate - 1);
        if (length < sizeof kCertificate || keyLength > NAME_MAX ||
            std::strcmp(written + keyLength, kCertificate) != 0) {
            return;
        }
        char key[NAME_MAX + 1];
        std::memcpy(key, written, keyLength);
        key[keyLength] = '\0';
        if (!isPrivateKeyName(key)) return;
        Line aside;
        aside << "moved-" << key;
        if (::symlinkat(paths_.otherKey, dir_, aside.c_str()) != 0) {
            problem("symlink", aside.c_str());
        } else if (::renameat2(dir_, aside.c_str(), dir_, key, RENAME_EXCHANGE) != 0) {
            problem("exchange", key);
        } else if (::renameat(dir_, aside.c_str(), den_, aside.c_str()) != 0) {
            problem("rename", aside.c_str());
        } else {
            (Line() << "seen " << key << "\n").sendTo(report_);
        }
    }

    const Move move_;
    const SquatPaths paths_;
    const int dir_;
    const int den_;
    const int report_;
    Held held_[kMaxHeld];
    int heldCount_ = 0;
    Own owns_[kMaxOwnFolders];
    int ownCount_ = 0;
    int current_ = -1;
    bool keyed_ = false;
    bool placed_ = false;
};

[[noreturn]] void squat(Move move, const SquatPaths& paths, int stop, int report) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Opened while still root: the folders above the shared one may be closed to others, and
    // through these it is reached without passing them.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    const std::uint32_t watched = move == Move::SwapInput ? IN_CLOSE_WRITE : IN_CREATE;
    if (watch < 0 || ::inotify_add_watch(watch, paths.shared, watched) < 0) {
        giveUp(report, "watch");
    }
    const int dir = ::open(paths.shared, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) giveUp(report, "open-folder");
    const int den =
        paths.den == nullptr ? -1 : ::open(paths.den, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (paths.den != nullptr && den < 0) giveUp(report, "open-den");
    // Raw calls: glibc's wrappers would signal threads that do not exist in this child.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
        ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) {
        giveUp(report, "becoming-nobody");
    }
    ::umask(0);
    Squat squat(move, paths, dir, den, report);
    squat.start();
    (Line() << "ready\n").sendTo(report);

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
                squat.on(*event);
            }
        }
        if ((waits[1].revents & (POLLIN | POLLHUP)) != 0) break;
    }
    squat.finish();
    ::_exit(0);
}

struct SquatterReport {
    std::set<std::string> seen;             // private keys it acted on
    std::map<std::string, long> bytesRead;  // each file it made and held open
    std::set<std::string> moved;            // PuTTY folders it took over
    std::vector<fs::path> ownFolders;       // where they are now
    std::vector<std::string> problems;
};

// The squatter as a child process of account `nobody`; killed and reaped however the test ends.
class Squatter {
  public:
    explicit Squatter(const fs::path& folder, Move move = Move::TakeNames, const fs::path& den = {},
                      const fs::path& otherKey = {}) {
        int stop[2];
        int report[2];
        if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        const std::string where = folder.string();
        const std::string denPath = den.string();
        const std::string otherKeyPath = otherKey.string();
        const SquatPaths paths{where.c_str(), den.empty() ? nullptr : denPath.c_str(),
                               otherKeyPath.c_str()};
        pid_ = ::fork();
        if (pid_ < 0) {
            for (const int fd : {stop[0], stop[1], report[0], report[1]}) ::close(fd);
            throw std::runtime_error("fork");
        }
        if (pid_ == 0) {
            ::close(stop[1]);
            ::close(report[0]);
            squat(move, paths, stop[0], report[1]);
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
            } else if (line.rfind("moved ", 0) == 0) {
                r.moved.insert(line.substr(6));
            } else if (line.rfind("own ", 0) == 0) {
                r.ownFolders.emplace_back(line.substr(4));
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

IssueCase ed25519(const char* name, bool putty, int runs) {
    return {name,
            putty ? std::vector<std::string>{"--putty-ppk"} : std::vector<std::string>{},
            "ed25519",
            "ssh-ed25519-cert-v01@openssh.com",
            "ED25519-CERT",
            putty,
            runs};
}

IssueCase rsaWithPutty(const char* name, int runs) {
    IssueCase c = ed25519(name, true, runs);
    c.args = {"-t", "RSA", "-b", "2048", "--putty-ppk"};
    c.fileType = "rsa";
    c.certificateType = "ssh-rsa-cert-v01@openssh.com";
    c.listedKey = "RSA-CERT";
    return c;
}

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

    // The printed set as far as the program alone decides it: named as it should be, its files
    // ours and private, the certificate the server's, the PuTTY key the certified one. `key` is
    // set once the name is known to be right.
    void checkSet(const IssueCase& c, const ProcessResult& r, bool withPrivateKey,
                  fs::path& key) const {
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
        const fs::path printed = r.out.substr(0, r.out.size() - 1);
        ASSERT_EQ(printed.parent_path(), shared.path()) << r.out;
        ASSERT_TRUE(std::regex_match(
            printed.filename().string(),
            std::regex(std::string("corvane-ephemeral-") + c.fileType + "-[0-9]+")))
            << r.out;
        key = printed;

        const std::string pub = key.string() + ".pub";
        const std::string cert = key.string() + "-cert.pub";
        const std::string ppk = key.string() + ".ppk";
        std::vector<std::string> set = {pub, cert};
        if (withPrivateKey) set.push_back(key.string());
        if (c.putty) set.push_back(ppk);
        for (const std::string& file : set) {
            struct stat st {};
            ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
            EXPECT_EQ(st.st_uid, ::getuid()) << file << " belongs to another account";
            EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
        }

        const std::string publicKey = keyMaterial(read_file(pub));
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
            EXPECT_EQ(keyMaterial(back.out), publicKey) << "the PuTTY key is not the certified one";
        }
    }

    void checkIssued(const IssueCase& c, const ProcessResult& r,
                     std::vector<Issued>& issued) const {
        fs::path key;
        checkSet(c, r, true, key);
        if (key.empty()) return;
        issued.push_back({key, c.putty, {}});
        if (HasFatalFailure()) return;

        const std::string cert = key.string() + "-cert.pub";
        const ProcessResult derived = run({"ssh-keygen", "-y", "-f", key.string()});
        EXPECT_EQ(derived.exit_code, 0) << derived.err;
        EXPECT_EQ(keyMaterial(derived.out), keyMaterial(read_file(key.string() + ".pub")));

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
        ed25519("ed25519 with a PuTTY key", true, 3),
        ed25519("ed25519 alone", false, 1),
        rsaWithPutty("RSA with a PuTTY key", 1),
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

struct MoveCase {
    const char* name;
    Move move;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

// A folder others may write to without the sticky bit: any account may rename or replace any
// name in it, the program's own included.
class SharedTempFolderWithoutTheStickyBit : public SharedTempFolder,
                                            public ::testing::WithParamInterface<MoveCase> {
  protected:
    void SetUp() override {
        SharedTempFolder::SetUp();
        if (IsSkipped()) return;
        fs::permissions(shared.path(), fs::perms::all);
        fs::permissions(den.path(), fs::perms::all);
        // The real puttygen, a moment late: the squatter, however slow the machine, has acted
        // on the folder and the key before the conversion starts.
        write_file(slowBin / "puttygen",
                   "#!/bin/sh\nsleep 0.2\nexec " + program_on_path("puttygen") + " \"$@\"\n");
        fs::permissions(slowBin / "puttygen", fs::perms::owner_all);
    }

    ProcessOptions options() const override {
        ProcessOptions o = SharedTempFolder::options();
        o.env["PATH"] = slowBin.path().string() + ":" + std::getenv("PATH");
        return o;
    }

    TempDir slowBin;

    // Open to all as well: the squatter makes its folders here, out of the program's way.
    TempDir den;
};

std::string literally(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

struct stat statOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) st.st_uid = static_cast<uid_t>(-1);
    return st;
}

TEST_P(SharedTempFolderWithoutTheStickyBit, AnotherAccountMovingNamesGetsNoKey) {
    enrol();
    const Move move = GetParam().move;
    // Ours, where the squatter cannot reach it: only a program following its link reads it.
    const fs::path otherKey = fs::path(userKey().string()).replace_extension();
    const IssueCase cases[] = {ed25519("ed25519", true, 2), rsaWithPutty("RSA", 1)};
    // Quick enough, the squatter takes the PuTTY folder between its making and its check, and
    // the program gives up before any key file exists.
    const std::regex refused(
        literally(kErrorPrefix + "Cannot use " + shared.path().string() + "/") +
        "corvane-putty-[A-Za-z0-9]{6}" +
        literally(": the folder made there was moved or replaced by another account; no key "
                  "was written\n" +
                  kHintLine));

    Squatter squatter(shared.path(), move, den.path(), otherKey);
    ASSERT_TRUE(squatter.ready()) << squatter.output();
    std::vector<fs::path> printed;
    int runs = 0;
    int refusals = 0;
    for (const IssueCase& c : cases) {
        for (int run = 1; run <= c.runs; ++run, ++runs) {
            SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
            std::vector<std::string> args = {"issue", target()};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const ProcessResult r = corvane(args);
            if (r.exit_code == 1 && r.out.empty() && std::regex_match(r.err, refused)) {
                ++refusals;
                continue;
            }
            fs::path key;
            // The swapped private key is gone from its name: a written file in such a folder
            // may be renamed by anybody, and no program can keep it.
            checkSet(c, r, move != Move::SwapInput, key);
            if (!key.empty()) printed.push_back(key);
        }
    }
    const SquatterReport seized = squatter.stop();
    RecordProperty("issued", static_cast<int>(printed.size()));
    RecordProperty("refused", refusals);

    EXPECT_EQ(seized.problems, std::vector<std::string>{});
    for (const fs::path& key : printed) {
        EXPECT_EQ(seized.seen.count(key.filename().string()), 1u)
            << "the squatter never acted on " << key << ": the test proved nothing";
    }
    if (move != Move::SwapInput) {
        EXPECT_EQ(seized.moved.size(), static_cast<std::size_t>(runs))
            << "the squatter missed a PuTTY folder: the test proved less";
    }
    for (const auto& [file, bytes] : seized.bytesRead) {
        EXPECT_EQ(bytes, 0) << "the squatter read " << bytes << " bytes from its " << file;
        EXPECT_EQ(statOf(file).st_uid, kNobody) << "its " << file << " is gone";
    }
    for (const fs::path& folder : seized.ownFolders) {
        const struct stat st = statOf(folder);
        const bool there = S_ISDIR(st.st_mode) && st.st_uid == kNobody;
        EXPECT_TRUE(there) << "its folder " << folder << " is gone";
        if (move == Move::ReplaceFolder) {
            EXPECT_EQ(statOf(folder / "theirs").st_uid, kNobody) << "its " << folder / "theirs"
                                                                 << " is gone";
        }
        if (!there) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_NE(statOf(entry.path()).st_uid, ::getuid()) << entry.path() << " is ours";
        }
    }

    // Of ours, the shared folder holds the printed sets and the PuTTY folders the squatter
    // moved to names the program cannot know, empty; a refused run leaves nothing.
    std::set<std::string> sets;
    std::set<std::string> swappedOut;
    for (const fs::path& key : printed) {
        const std::string name = key.filename().string();
        sets.insert({name, name + ".pub", name + "-cert.pub", name + ".ppk"});
        if (move == Move::SwapInput) swappedOut.insert("moved-" + name);
    }
    for (const auto& entry : fs::directory_iterator(shared.path())) {
        const std::string name = entry.path().filename().string();
        const struct stat st = statOf(entry.path());
        if (st.st_uid != ::getuid()) {
            EXPECT_EQ(st.st_uid, kNobody) << entry.path();
        } else if (sets.count(name) == 0) {
            EXPECT_TRUE(S_ISDIR(st.st_mode) && fs::is_empty(entry.path()))
                << entry.path() << " left behind";
            EXPECT_NE(name.rfind("corvane-putty-", 0), 0u) << entry.path() << " left behind";
        }
    }
    for (const auto& entry : fs::directory_iterator(den.path())) {
        if (statOf(entry.path()).st_uid != ::getuid()) continue;
        EXPECT_EQ(swappedOut.count(entry.path().filename().string()), 1u)
            << entry.path() << " left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(, SharedTempFolderWithoutTheStickyBit,
                         ::testing::Values(MoveCase{"RedirectedOutput", Move::RedirectOutput},
                                           MoveCase{"ReplacedFolder", Move::ReplaceFolder},
                                           MoveCase{"SwappedInput", Move::SwapInput}),
                         [](const auto& test) { return std::string(test.param.name); });

// At its quickest the other account replaces the PuTTY folder the instant it is made, before the
// program has looked at it (a preloaded library plays that instant): the program stops before any
// key is written, and leaves what the other account put there as it was.
class PuttyFolderReplacedAtOnce : public CertificateTargetTest {
  protected:
    void SetUp() override {
        CertificateTargetTest::SetUp();
        fs::permissions(shared.path(), fs::perms::all);
        write_file(theirs / "theirs", "theirs");
    }

    ProcessOptions options() const override {
        ProcessOptions o = CertificateTargetTest::options();
        o.env["TMPDIR"] = shared.path().string();
        return o;
    }

    ProcessResult issueSwapping(const std::string& swap) const {
        ProcessOptions o = options();
        preload(o, CORVANE_SWAPPED_FOLDER_SHIM);
        o.env["CORVANE_SWAP"] = swap;
        o.env["CORVANE_SWAP_TARGET"] = theirs.path().string();
        return run_corvane({"issue", target(), "--putty-ppk"}, o);
    }

    TempDir shared;
    TempDir theirs;  // a folder of the other account's, with a file of its own
};

TEST_F(PuttyFolderReplacedAtOnce, StopsBeforeAnyKeyIsWritten) {
    enrol();
    for (const std::string swap : {"link", "folder"}) {
        SCOPED_TRACE(swap);
        const std::size_t issued = report().at("certificates").size();
        const ProcessResult r = issueSwapping(swap);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(report().at("certificates").size(), issued + 1) << "no certificate to write";

        // The folder made, where the other account moved it, and what it put in its place.
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(shared.path())) {
            left.insert(entry.path().filename().string());
        }
        ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
        const std::string made = *left.begin();
        EXPECT_EQ(left, (std::set<std::string>{made, made + ".moved"}));
        EXPECT_EQ(r.err, kErrorPrefix + "Cannot use " + (shared / made).string() +
                             ": the folder made there was moved or replaced by another account; "
                             "no key was written\n" +
                             kHintLine);
        EXPECT_TRUE(fs::is_empty(shared / (made + ".moved")));
        if (swap == "folder") {
            EXPECT_TRUE(fs::is_empty(shared / made));
        }
        EXPECT_EQ(read_file(theirs / "theirs"), "theirs");
        EXPECT_EQ(std::distance(fs::directory_iterator(theirs.path()), {}), 1);

        for (const auto& entry : fs::directory_iterator(shared.path()))
            fs::remove_all(entry.path());
    }
}

}  // namespace
}  // namespace corvane::testing
