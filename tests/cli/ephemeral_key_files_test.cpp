// The files `issue` leaves in the temporary folder, and the puttygen conversion, with the real
// ssh-keygen and puttygen and with stand-in puttygen scripts for its failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/ephemeral_key_files.hpp"
#include "cli/issue_command.hpp"
#include "cli/key_pair_generator.hpp"
#include "cli/openssh/key_encoding.hpp"
#include "cli/openssh/private_key_file.hpp"
#include "cli/private_folder.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_file;
using testing::run;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Checks how a generated key, its public key and its certificate reach disk as one set sharing a
// base name, and how puttygen turns a copy of that key into the set's .ppk. The conversion tests
// follow one order: make a PrivateFolder, write the set with a pointer to it so that it receives a
// copy of the key, convert inside it, then let its destructor clear it. Between those steps tests
// rename, replace or remove files to see that work follows the file or folder made rather than its
// name. TMPDIR, PATH, umask and the current folder are process-wide and steer the results.
constexpr const char* kCertificate =
    "ssh-ed25519-cert-v01@openssh.com AAAAIHNzaC1lZDI1NTE5LWNlcnQtdjAxQG9wZW5zc2guY29t";
// Ends in a space that stays in the message even when the program printed nothing, because the
// tests compare whole messages.
constexpr const char* kPuttyFailure =
    "Failed to generate PuTTY PPK. Ensure puttygen is installed and on PATH. ";

// Sets the process umask for one scope. umask returns the previous mask, which the destructor puts
// back even when an ASSERT leaves the test early.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

  private:
    mode_t old_;
};

// Collects bare entry names, links included and without descending, so comparing the whole set
// reveals leftovers as well as missing files.
std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename());
    return out;
}

// A temporary folder with a space in its path, named through TMPDIR.
class EphemeralFiles : public ::testing::Test {
  protected:
    // The body runs after the members are initialised, so TMPDIR already names this folder at the
    // moment it is created.
    EphemeralFiles() { fs::create_directory(tmp); }

    // The order of these three members matters: tmp is built from dir, and tmpdir takes its value
    // from tmp.
    TempDir dir;
    fs::path tmp = dir / "temp folder";
    ScopedEnv tmpdir{"TMPDIR", tmp.c_str()};
};

TEST_F(EphemeralFiles, WritesThreeOwnerOnlyFilesThatOpenSshReads) {
    // With no umask, anything not set explicitly would come out world-writable.
    ScopedUmask umask(0);
    for (const std::string keyType : {"ED25519", "RSA"}) {
        SCOPED_TRACE(keyType);
        // Each pass starts from an empty folder, since the listing below must equal this pass's
        // three names exactly.
        fs::remove_all(tmp);
        fs::create_directory(tmp);
        const KeyPair key =
            generateKeyPair(keyType, keyType == "RSA" ? std::optional(2048) : std::nullopt);
        const std::string publicText = openssh::publicKeyText(key);

        const fs::path base =
            IssueCommand::writeEphemeralKeyFiles(key, publicText, kCertificate, keyType)
                .privateKey();

        EXPECT_EQ(base.parent_path(), tmp);
        const std::string name = base.filename();
        const std::regex pattern(keyType == "RSA" ? "corvane-ephemeral-rsa-([0-9]{1,20})"
                                                  : "corvane-ephemeral-ed25519-([0-9]{1,20})");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(name, m, pattern)) << name;
        // Twenty digits can exceed 18446744073709551615. std::stoull then throws
        // std::out_of_range, and that exception is what fails the test.
        EXPECT_LE(std::stoull(m[1]), UINT64_MAX);  // fits an unsigned 64-bit number
        EXPECT_EQ(names(tmp), (std::set<std::string>{name, name + ".pub", name + "-cert.pub"}));

        EXPECT_EQ(read_file(tmp / (name + ".pub")), publicText + "\n");
        EXPECT_EQ(read_file(tmp / (name + "-cert.pub")), std::string(kCertificate) + "\n");
        for (const auto& file : names(tmp)) {
            EXPECT_EQ(file_mode(tmp / file), 0600u) << file;
        }

        // ssh-keygen -y computes the public key from the private file, so equal text shows that
        // the two files belong together. It also refuses a private key that other accounts can
        // read.
        const auto derived = run({"ssh-keygen", "-y", "-f", base.string()});
        EXPECT_EQ(derived.exit_code, 0) << derived.err;
        EXPECT_EQ(derived.out, publicText + "\n");
    }
}

TEST_F(EphemeralFiles, EachRunGetsItsOwnName) {
    const KeyPair key = generateKeyPair("ED25519", std::nullopt);
    const std::string text = openssh::publicKeyText(key);
    std::set<fs::path> bases;
    for (int i = 0; i < 5; ++i) {
        bases.insert(
            IssueCommand::writeEphemeralKeyFiles(key, text, kCertificate, "ED25519").privateKey());
    }
    // A repeated base would collapse in the set and leave fewer than five.
    EXPECT_EQ(bases.size(), 5u);
    // Five runs of three files each. No private folder is passed, so no .ppk belongs to these
    // sets.
    EXPECT_EQ(names(tmp).size(), 15u);
}

TEST_F(EphemeralFiles, MissingTemporaryFolderIsAnInputOutputFailure) {
    // Overrides the fixture's TMPDIR for this test with a path that was never created.
    ScopedEnv missing("TMPDIR", (dir / "no such folder").c_str());
    const KeyPair key = generateKeyPair("ED25519", std::nullopt);
    EXPECT_THROW(IssueCommand::writeEphemeralKeyFiles(key, openssh::publicKeyText(key),
                                                      kCertificate, "ED25519"),
                 InputOutputException);
}

TEST(RestrictPermissions, OwnerReadWriteOnlyAndNeverThrough) {
    TempDir dir;
    const fs::path file = dir / "file";
    write_file(file, "x");
    ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
    IssueCommand::restrictPermissions(file);
    EXPECT_EQ(file_mode(file), 0600u);

    // Unreadable to its owner still works.
    ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
    // Mode 0200 refuses an ordinary owner's open for reading, so changing the mode must not depend
    // on such an open.
    IssueCommand::restrictPermissions(file);
    EXPECT_EQ(file_mode(file), 0600u);

    // A missing file is silently left alone.
    EXPECT_NO_THROW(IssueCommand::restrictPermissions(dir / "missing"));

    // A link is not followed to its target.
    const fs::path target = dir / "target";
    write_file(target, "y");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    fs::create_symlink(target, dir / "link");
    EXPECT_NO_THROW(IssueCommand::restrictPermissions(dir / "link"));
    // A plain chmod on the link would have followed it and turned the target's 0644 into 0600.
    EXPECT_EQ(file_mode(target), 0644u);
}

// ---- a folder others may create files in ----------------------------------------------------

using File = EphemeralKeyFiles::File;

// Hands out `first`, `first + 1`, ... and counts the calls.
struct Numbers {
    std::uint64_t next;
    int calls = 0;
    // The returned function holds a pointer to this object, so the object must outlive it and stay
    // where it is. After a run, `calls` tells how many numbers were asked for.
    std::function<std::uint64_t()> source() {
        return [this] {
            ++calls;
            return next++;
        };
    }
};

// One occupied name out of four must make creation drop number 7 altogether, including files
// already made under it, and build the whole set under 8. The final listing would show a stray p-7
// file left behind.
TEST_F(EphemeralFiles, ANameOfWhichAnyFileIsTakenIsGivenUpWhole) {
    struct Case {
        std::string name;
        std::string taken;  // the file of name 7 that someone else made first
        bool link;          // a link to a file of theirs rather than a file
    };
    const std::vector<Case> cases = {
        {"the private key's name", "p-7", false},
        {"the public key's name", "p-7.pub", false},
        {"the certificate's name", "p-7-cert.pub", false},
        {"the PuTTY file's name", "p-7.ppk", false},
        {"a link in the certificate's place", "p-7-cert.pub", true},
        {"a link in the PuTTY file's place", "p-7.ppk", true},
    };
    const fs::path theirs = dir / "theirs";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp);
        fs::create_directory(tmp);
        write_file(theirs, "");
        // Writable by all, so that a write through the link would succeed and show up in the
        // content check instead of being refused.
        ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
        if (c.link) {
            fs::create_symlink(theirs, tmp / c.taken);
        } else {
            write_file(tmp / c.taken, "");
            ASSERT_EQ(::chmod((tmp / c.taken).c_str(), 0666), 0);
        }

        Numbers numbers{7};
        // With `true` the .ppk name is claimed at creation together with the others. That is why a
        // taken p-7.ppk already moves the set to p-8 instead of failing at the later write.
        EphemeralKeyFiles files = EphemeralKeyFiles::create(tmp, "p-", true, numbers.source());
        files.write(File::Certificate, "certificate\n");
        files.write(File::Putty, "putty key\n");

        EXPECT_EQ(files.privateKey(), tmp / "p-8");
        EXPECT_EQ(names(tmp), (std::set<std::string>{c.taken, "p-8", "p-8.pub", "p-8-cert.pub",
                                                     "p-8.ppk"}));
        EXPECT_EQ(read_file(tmp / "p-8-cert.pub"), "certificate\n");
        // Nothing of ours went into what they made, nor through their link.
        EXPECT_EQ(read_file(theirs), "");
        if (!c.link) {
            EXPECT_EQ(read_file(tmp / c.taken), "");
        }
        for (const auto& name : {"p-8", "p-8.pub", "p-8-cert.pub", "p-8.ppk"}) {
            EXPECT_EQ(file_mode(tmp / name), 0600u) << name;
        }
    }
}

TEST_F(EphemeralFiles, EveryNameTakenEndsWithNothingOfOursLeft) {
    // Taking just the .pub names leaves each p-n free for the private key, so an attempt that made
    // one before meeting the taken name has to remove it again.
    for (int n = 1; n <= EphemeralKeyFiles::kNamesTried; ++n) {
        write_file(tmp / ("p-" + std::to_string(n) + ".pub"), "theirs");
    }
    const std::set<std::string> before = names(tmp);
    Numbers numbers{1};
    try {
        (void)EphemeralKeyFiles::create(tmp, "p-", false, numbers.source());
        ADD_FAILURE() << "no failure";
    } catch (const InputOutputException& e) {
        // The 64 is the value of kNamesTried written out, so changing that constant means changing
        // this text.
        EXPECT_EQ(e.what(), "Cannot create the key files in " + tmp.string() +
                                ": 64 names in a row were taken");
    }
    // One number is drawn per attempt, and none after the last permitted one.
    EXPECT_EQ(numbers.calls, EphemeralKeyFiles::kNamesTried);
    EXPECT_EQ(names(tmp), before);
}

TEST_F(EphemeralFiles, AFailureOtherThanATakenNameStopsAndRemovesWhatWasMade) {
    // Long enough for the key and ".pub", one character too long for "-cert.pub".
    const std::string prefix(255 - std::string("-cert.pub").size(), 'k');
    Numbers numbers{7};
    try {
        (void)EphemeralKeyFiles::create(tmp, prefix, false, numbers.source());
        ADD_FAILURE() << "no failure";
    } catch (const InputOutputException& e) {
        EXPECT_EQ(e.what(),
                  "Cannot create " + (tmp / (prefix + "7-cert.pub")).string() +
                      ": File name too long");
    }
    // A single call shows that this error is not retried under another number, as a taken name
    // would be.
    EXPECT_EQ(numbers.calls, 1);
    // The key and .pub names fit, so whatever was made under them before the certificate failed
    // has been removed.
    EXPECT_TRUE(names(tmp).empty());
}

TEST_F(EphemeralFiles, RemovingLeavesWhatSomeoneElsePutInAFilesPlace) {
    Numbers numbers{1};
    EphemeralKeyFiles files = EphemeralKeyFiles::create(tmp, "p-", true, numbers.source());
    write_file(dir / "replacement", "theirs");
    // rename puts a different file under the name p-1.pub. Removal therefore cannot go by name
    // alone: it has to recognise that the file there is not the one it made.
    fs::rename(dir / "replacement", tmp / "p-1.pub");

    files.removeAll();
    EXPECT_EQ(names(tmp), (std::set<std::string>{"p-1.pub"}));
    EXPECT_EQ(read_file(tmp / "p-1.pub"), "theirs");
}

// ---- the private folder ------------------------------------------------------------------------

constexpr const char* kMovedOrReplaced =
    ": the folder made there was moved or replaced by another account; no key was written";

// Each case puts something different at the name before PrivateFolder takes it. Whatever the
// reason for refusal, the message is the same, and that includes a name at which nothing stands
// any more.
TEST_F(EphemeralFiles, APrivateFolderIsTakenOnlyWhenItIsOursAndClosedToOthers) {
    constexpr uid_t kNobody = 65534;
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> put;  // what stands at the name when it is taken
        bool taken;
    };
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directory(elsewhere);
    // Ours and 0700, so the target itself would be acceptable and the link case can be refused
    // only for being a link.
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
    const auto folder = [](mode_t mode) {
        return [mode](const fs::path& at) {
            fs::create_directory(at);
            // chmod sets the exact mode, which creation alone would not: the umask masks it and
            // the set-group-ID bit needs setting explicitly. A failed ASSERT here leaves just this
            // lambda, not the test.
            ASSERT_EQ(::chmod(at.c_str(), mode), 0);
        };
    };
    std::vector<Case> cases = {
        {"ours, 0700", folder(0700), true},
        {"ours, set-group-ID from a group folder", folder(02700), true},
        {"ours, open to the group", folder(0770), false},
        {"ours, open to all", folder(0777), false},
        {"a link to a folder of ours",
         [&](const fs::path& at) { fs::create_symlink(elsewhere, at); }, false},
        {"a file", [](const fs::path& at) { write_file(at, ""); }, false},
        {"nothing: renamed away", [](const fs::path&) {}, false},
    };
    // Giving a folder to another account takes root's rights, so this case is added only when the
    // tests run as root.
    if (::geteuid() == 0) {
        cases.push_back({"another account's, 0700",
                         [&](const fs::path& at) {
                             folder(0700)(at);
                             ASSERT_EQ(::chown(at.c_str(), kNobody, kNobody), 0);
                         },
                         false});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = tmp / "corvane-putty-abcdef";
        // Clears what the previous case left. For a link this deletes the link and not the folder
        // it points to.
        fs::remove_all(at);
        c.put(at);
        if (c.taken) {
            EXPECT_NO_THROW(PrivateFolder{at});
            continue;
        }
        try {
            // The braces matter: as a statement, PrivateFolder(at); would declare a variable named
            // `at` instead of opening the folder.
            PrivateFolder{at};
            ADD_FAILURE() << "taken";
        } catch (const InputOutputException& e) {
            EXPECT_EQ(e.what(), "Cannot use " + at.string() + kMovedOrReplaced);
        }
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

TEST_F(EphemeralFiles, APrivateFolderThatCannotBeMadeSaysWhere) {
    try {
        PrivateFolder::create(dir / "no such folder", "corvane-putty-");
        ADD_FAILURE() << "made";
    } catch (const InputOutputException& e) {
        // No name was picked, so the message shows the template with its six X's in place.
        EXPECT_EQ(e.what(), "Cannot create " +
                                (dir / "no such folder/corvane-putty-XXXXXX").string() +
                                ": No such file or directory");
    }
}

// ---- puttygen ----------------------------------------------------------------------------------

class Puttygen : public EphemeralFiles {
  protected:
    // A fresh key, written as `name` into `folder`.
    void writeKey(PrivateFolder& folder, const std::string& name, const std::string& keyType) {
        key.emplace(generateKeyPair(keyType, std::nullopt));
        folder.write(name, openssh::formatPrivateKeyFile(*key));
    }

    // A stand-in puttygen first on PATH, running `script` under /bin/sh.
    void fakePuttygen(const std::string& script) {
        const fs::path bin = dir / "fake bin";
        fs::create_directories(bin);
        write_file(bin / "puttygen", "#!/bin/sh\n" + script + "\n");
        ASSERT_EQ(::chmod((bin / "puttygen").c_str(), 0755), 0);
        // The real PATH stays behind the fake folder so that scripts still find tools such as
        // stat. On a repeated call the argument already contains the fake folder and gains it once
        // more, which changes nothing: the script found first is the one just written.
        path.emplace("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());
    }

    // The real puttygen, run after `script`.
    void wrapPuttygen(const std::string& script) {
        // The argument is evaluated before fakePuttygen changes PATH, so the real program is
        // found. Were the wrapper already on PATH, it would exec itself endlessly; hence one call
        // per test, before any other fake.
        fakePuttygen(script + "\nexec " + testing::program_on_path("puttygen") + " \"$@\"");
    }

    // The OpenSSH public key that a PuTTY key file converts back to.
    static std::string convertedBack(const fs::path& ppk) {
        const auto back = run({"puttygen", ppk.string(), "-O", "public-openssh"});
        EXPECT_EQ(back.exit_code, 0) << back.out << back.err;
        return std::string(text::trim(back.out));
    }

    // What writePuttyPpk fails with, converting a key in a fresh private folder; the folder
    // is gone again.
    std::string conversionFailure() {
        PrivateFolder folder = PrivateFolder::create(tmp, "corvane-putty-");
        writeKey(folder, "key", "ED25519");
        // Catches only IllegalStateException, the type for a program that ran and failed. An
        // InputOutputException, as for a program that cannot be started, passes through and fails
        // the calling test.
        try {
            IssueCommand::writePuttyPpk(folder, "key", "key.ppk");
        } catch (const IllegalStateException& e) {
            return e.what();
        }
        ADD_FAILURE() << "no failure";
        return {};
    }

    std::optional<KeyPair> key;
    // Empty until a fake is installed, so tests without one use the real PATH.
    std::optional<ScopedEnv> path;
};

TEST_F(Puttygen, RealPuttygenConvertsTheSetsKeyIntoItsPuttyFile) {
    // With no umask, anything not set explicitly would come out world-writable.
    ScopedUmask umask(0);
    for (const std::string keyType : {"ED25519", "RSA"}) {
        SCOPED_TRACE(keyType);
        fs::remove_all(tmp);
        fs::create_directory(tmp);
        key.emplace(generateKeyPair(keyType, std::nullopt));
        std::string name;
        {
            // The inner block ends the lives of `files` and `folder` before the checks. The set's
            // files must survive that, while the private folder and its key copy must not.
            PrivateFolder folder = PrivateFolder::create(tmp, "corvane-putty-");
            EphemeralKeyFiles files = IssueCommand::writeEphemeralKeyFiles(
                *key, openssh::publicKeyText(*key), kCertificate, keyType, &folder);
            name = files.privateKey().filename();
            IssueCommand::writePuttyFile(files, folder);
        }
        const fs::path ppk = tmp / (name + ".ppk");
        EXPECT_TRUE(read_file(ppk).starts_with(keyType == "RSA"
                                                   ? "PuTTY-User-Key-File-3: ssh-rsa\n"
                                                   : "PuTTY-User-Key-File-3: ssh-ed25519\n"));
        // The round trip through the PuTTY format must give back the same public key text, which a
        // check of the header alone would not show.
        EXPECT_EQ(convertedBack(ppk), openssh::publicKeyText(*key));
        // The folder and the copy of the key in it are gone.
        EXPECT_EQ(names(tmp),
                  (std::set<std::string>{name, name + ".pub", name + "-cert.pub", name + ".ppk"}));
        for (const auto& file : names(tmp)) EXPECT_EQ(file_mode(tmp / file), 0600u) << file;
    }
}

TEST_F(Puttygen, ConvertsItsOwnCopyWhateverIsPutInTheKeyFilesPlace) {
    const KeyPair other = generateKeyPair("ED25519", std::nullopt);
    write_file(dir / "other key", openssh::formatPrivateKeyFile(other));
    key.emplace(generateKeyPair("ED25519", std::nullopt));
    PrivateFolder folder = PrivateFolder::create(tmp, "corvane-putty-");
    EphemeralKeyFiles files = IssueCommand::writeEphemeralKeyFiles(
        *key, openssh::publicKeyText(*key), kCertificate, "ED25519", &folder);
    fs::rename(files.privateKey(), dir / "moved key");
    // The link leads to a different but valid key. A conversion that went back to the key file's
    // path would succeed without an error, so only comparing public keys tells the two apart.
    fs::create_symlink(dir / "other key", files.privateKey());

    IssueCommand::writePuttyFile(files, folder);
    EXPECT_EQ(convertedBack(files.path(File::Putty)), openssh::publicKeyText(*key));
}

TEST_F(Puttygen, RunsInTheFolderItselfOnTheNamesGivenWhateverBecameOfItsName) {
    const fs::path log = dir / "argv";
    // Records where it runs and its arguments one a line, then converts for real.
    wrapPuttygen("pwd -P > '" + log.string() + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                 log.string() + "'; done");
    const fs::path moved = tmp / "moved";
    fs::path name;
    {
        PrivateFolder folder = PrivateFolder::create(tmp, "corvane-putty-");
        writeKey(folder, "a key", "ED25519");
        // Someone renames the folder away and puts a folder of their own, holding a file of
        // theirs, in its place.
        name = folder.path();
        // The folder object was opened before this rename, and everything after it must follow the
        // folder to its new place rather than the old path.
        fs::rename(name, moved);
        fs::create_directory(name);
        write_file(name / "theirs", "theirs");

        IssueCommand::writePuttyPpk(folder, "a key", "a key.ppk");

        // The first line is the working folder, which follows the renamed folder. Then come five
        // arguments, the names relative and "a key" unsplit at its space. The output name is the
        // fifth, which is why the fake scripts write to "$5".
        EXPECT_EQ(read_file(log), moved.string() + "\na key\n-O\nprivate\n-o\na key.ppk\n");
        EXPECT_TRUE(folder.holds("a key.ppk"));
        EXPECT_TRUE(folder.read("a key.ppk", 1 << 20).starts_with("PuTTY-User-Key-File-3: "));
        EXPECT_EQ(names(name), std::set<std::string>{"theirs"});
        // A file it did not make, in the folder it made, is not removed.
        write_file(moved / "left", "");
    }
    // Both the key and the converted file are gone although the folder was renamed. The folder
    // itself remains, since it still holds a file that is not its own.
    EXPECT_EQ(names(moved), std::set<std::string>{"left"});
    EXPECT_EQ(names(name), std::set<std::string>{"theirs"});
}

TEST_F(EphemeralFiles, APrivateFolderGoesOnlyWhileItsNameLeadsToIt) {
    fs::path gone;
    {
        PrivateFolder folder = PrivateFolder::create(tmp, "corvane-putty-");
        gone = folder.path();
    }
    EXPECT_FALSE(fs::exists(gone));

    // An empty folder put in its place stays; the one made stays where it was moved, empty.
    fs::path replaced;
    {
        PrivateFolder folder = PrivateFolder::create(tmp, "corvane-putty-");
        replaced = folder.path();
        folder.write("made", "x");
        fs::rename(replaced, tmp / "moved");
        fs::create_directory(replaced);
    }
    // The substitute is empty, so removing it by name would have worked. That it still stands
    // shows that the destructor checks which folder the name leads to.
    EXPECT_TRUE(fs::is_directory(replaced));
    EXPECT_TRUE(fs::is_empty(replaced));
    EXPECT_TRUE(fs::is_empty(tmp / "moved"));
}

TEST_F(EphemeralFiles, APrivateFolderRemovedBeforeItHoldsTheKeyLeavesNoFileOfTheSet) {
    const KeyPair key = generateKeyPair("ED25519", std::nullopt);
    PrivateFolder folder = PrivateFolder::create(tmp, "corvane-putty-");
    // Empty, it can be removed by anyone who may write to a folder without the sticky bit.
    fs::remove(folder.path());
    try {
        (void)IssueCommand::writeEphemeralKeyFiles(key, openssh::publicKeyText(key),
                                                   kCertificate, "ED25519", &folder);
        ADD_FAILURE() << "written";
    } catch (const InputOutputException& e) {
        EXPECT_EQ(e.what(), "Cannot use " + folder.path().string() + kMovedOrReplaced);
    }
    // The failure must take the whole set with it: neither a key nor a reserved .ppk may stay
    // behind in the temporary folder.
    EXPECT_TRUE(names(tmp).empty());
}

TEST_F(Puttygen, IsFoundOnPathFromTheCommandsOwnFolderNotTheOneItRunsIn) {
    const fs::path bin = dir / "own bin";
    fs::create_directory(bin);
    // Writes a marker to the output name, so the text read back tells which puttygen ran.
    write_file(bin / "puttygen", "#!/bin/sh\nprintf 'from own bin' > \"$5\"\n");
    ASSERT_EQ(::chmod((bin / "puttygen").c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string cwd;   // relative to dir
        std::string path;  // PATH, the real one appended
    };
    // All three entries are relative, an empty one meaning the current folder. They lead to "own
    // bin" from the folder set below, but not from the private folder, so the program must be
    // located before moving there.
    const std::vector<Case> cases = {
        {"a relative entry", ".", "own bin:"},
        {"an empty entry", "own bin", ":"},
        {"a dot", "own bin", ".:"},
    };
    const fs::path cwd = fs::current_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv onPath("PATH", (c.path + std::getenv("PATH")).c_str());
        fs::current_path(dir / c.cwd);
        std::string converted;
        // Catching everything here lets the current folder be restored below even after a failure.
        // Otherwise later cases and tests would run from the wrong place.
        try {
            PrivateFolder folder = PrivateFolder::create(tmp, "corvane-putty-");
            writeKey(folder, "key", "ED25519");
            IssueCommand::writePuttyPpk(folder, "key", "key.ppk");
            converted = folder.read("key.ppk", 100);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        fs::current_path(cwd);
        EXPECT_EQ(converted, "from own bin");
    }
}

TEST_F(Puttygen, FailuresCarryWhatTheProgramPrinted) {
    struct Case {
        std::string name;
        std::string script;
        std::string message;
    };
    const std::string failure = kPuttyFailure;
    // Success needs both exit status 0 and an output file, so exit 0 without one fails too. What
    // was printed is trimmed and appended. If nothing visible remains, the output part is dropped,
    // even for U+2003 (octal 342 200 203), which trimming leaves in place. The bytes 303 251 are a
    // valid é and stay, while 377 cannot occur in UTF-8 and becomes U+FFFD. Getting "one", "two",
    // "three" in order requires both streams to be read as one.
    const std::vector<Case> cases = {
        {"non-zero exit, message on stderr", "echo '  puttygen: unable to load key ' >&2\nexit 1",
         failure + "puttygen output: puttygen: unable to load key"},
        {"non-zero exit, nothing printed", "exit 3", failure},
        {"only white space printed", "printf ' \\n\\t\\n'; exit 1", failure},
        {"white space that trimming leaves", "printf ' \\342\\200\\203\\n'; exit 1", failure},
        {"exit 0 without a file", "echo wrote nothing", failure + "puttygen output: wrote nothing"},
        {"both streams, in order", "echo one; echo two >&2; echo three; exit 1",
         failure + "puttygen output: one\ntwo\nthree"},
        {"bytes that are not UTF-8", "printf 'caf\\303\\251 \\377!'; exit 1",
         failure + "puttygen output: caf\xc3\xa9 \xef\xbf\xbd!"},
        {"killed by a signal", "echo dying; kill -KILL $$", failure + "puttygen output: dying"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakePuttygen(c.script);
        EXPECT_EQ(conversionFailure(), c.message);
        EXPECT_TRUE(names(tmp).empty());
    }
}

TEST_F(Puttygen, ReadsAllOutputBeforeWaiting) {
    // Far more than a pipe holds: a child blocked on a full pipe would never exit.
    fakePuttygen(
        "i=0; while [ $i -lt 3000 ]; do echo 'line of output number '$i; i=$((i+1)); done; "
        "exit 1");
    const std::string message = conversionFailure();
    EXPECT_TRUE(message.starts_with(std::string(kPuttyFailure) +
                                    "puttygen output: line of output number 0\n"));
    EXPECT_TRUE(message.ends_with("\nline of output number 2999"));
    // Each line has 22 characters plus its number and a newline: 66000 + 10890 + 3000 = 79890
    // bytes, beyond the 65536 a Linux pipe holds by default. The size also shows that long output
    // is not cut short.
    EXPECT_GT(message.size(), 65536u);
}

TEST_F(Puttygen, ExitZeroWithFileIsSuccessWhateverItPrints) {
    // The redirection creates an empty file, which is enough for writePuttyPpk: it asks whether
    // the file exists, and printed text does not count as failure.
    fakePuttygen("echo some chatter; echo more >&2; : > \"$5\"");
    PrivateFolder folder = PrivateFolder::create(tmp, "corvane-putty-");
    writeKey(folder, "key", "ED25519");
    EXPECT_NO_THROW(IssueCommand::writePuttyPpk(folder, "key", "key.ppk"));
}

TEST_F(Puttygen, TheFolderItConvertsInIsClosedToOthers) {
    const fs::path log = dir / "output folder";
    // The wrapper runs stat before handing over to the real program, so the mode is recorded at
    // conversion time, from inside the folder.
    wrapPuttygen("stat -c '%a %n' . > '" + log.string() + "'");
    key.emplace(generateKeyPair("ED25519", std::nullopt));
    PrivateFolder folder = PrivateFolder::create(tmp, "corvane-putty-");
    EphemeralKeyFiles files = IssueCommand::writeEphemeralKeyFiles(
        *key, openssh::publicKeyText(*key), kCertificate, "ED25519", &folder);
    IssueCommand::writePuttyFile(files, folder);
    EXPECT_EQ(read_file(log), "700 .\n");
    EXPECT_TRUE(folder.path().filename().string().starts_with("corvane-putty-"));
    EXPECT_EQ(folder.path().parent_path(), tmp);
}

TEST_F(Puttygen, AFailedConversionRemovesTheEmptyPuttyFileAndKeepsTheRest) {
    // The partial output lands in the private folder, not in the set's own .ppk, and goes away
    // with that folder.
    fakePuttygen("echo half; printf partial > \"$5\"; exit 2");
    key.emplace(generateKeyPair("ED25519", std::nullopt));
    std::string name;
    {
        PrivateFolder folder = PrivateFolder::create(tmp, "corvane-putty-");
        EphemeralKeyFiles files = IssueCommand::writeEphemeralKeyFiles(
            *key, openssh::publicKeyText(*key), kCertificate, "ED25519", &folder);
        name = files.privateKey().filename();
        try {
            IssueCommand::writePuttyFile(files, folder);
            ADD_FAILURE() << "no failure";
        } catch (const IllegalStateException& e) {
            EXPECT_EQ(e.what(), std::string(kPuttyFailure) + "puttygen output: half");
        }
    }
    // Only the reserved .ppk is withdrawn. The key, public key and certificate are still usable
    // without it and stay.
    EXPECT_EQ(names(tmp), (std::set<std::string>{name, name + ".pub", name + "-cert.pub"}));
}

TEST_F(Puttygen, MissingProgramIsAnInputOutputFailure) {
    const fs::path empty = dir / "empty bin";
    fs::create_directory(empty);
    PrivateFolder folder = PrivateFolder::create(tmp, "corvane-putty-");
    writeKey(folder, "key", "ED25519");
    // Replaces PATH entirely, where the other tests prepend to it, so that no puttygen can be
    // found.
    ScopedEnv onlyEmpty("PATH", empty.c_str());
    try {
        IssueCommand::writePuttyPpk(folder, "key", "key.ppk");
        ADD_FAILURE() << "no failure";
    } catch (const InputOutputException& e) {
        // A program that cannot be started is reported as a different exception type, without the
        // conversion wording but still naming puttygen.
        EXPECT_EQ(std::string(e.what()).find("Failed to generate PuTTY PPK"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("puttygen"), std::string::npos);
    }
}

}  // namespace
}  // namespace corvane::cli
