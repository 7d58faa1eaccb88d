// Saving a new device key together with the credentials bound to it: whatever instant the save
// is cut short at, by a killed process or a failing disk, the next load gives a key and
// credentials that belong together.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/filesystem_device_store.hpp"
#include "cli/shared_keystore.hpp"
#include "lib/device_credentials.hpp"
#include "lib/dpop_signer.hpp"
#include "support/failure_message.hpp"
#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"
#include "util/errors.hpp"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lib::DeviceCredentials;
using lib::DpopSigner;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kUrl = "https://host:8443";
constexpr int kKilled = 42;

struct HookGuard {
    ~HookGuard() { atomic_file::set_before_rename_hook(nullptr); }
};

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
}

int exitCode(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class EnrolmentSave : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { keystore_ = std::make_unique<testing::SharedKeystore>(); }
    static void TearDownTestSuite() { keystore_.reset(); }

    // The server folder with a keystore.
    void prepare(FilesystemDeviceStore& s) const {
        s.initServer(kUrl);
        keystore_->copyInto(s.serverDir(kUrl));
    }
    // Enrolled with the old key.
    void enrolOld(FilesystemDeviceStore& s) const {
        prepare(s);
        s.saveDpopKeyAndCredentials(kUrl, oldKey.toPrivateKeyJwkJson(), oldCredentials);
    }

    static DeviceCredentials credentialsOf(const DpopSigner& key, const std::string& tokens) {
        return DeviceCredentials(std::string(kUrl), "access-" + tokens, "refresh-" + tokens,
                                 1893456000, key.getKeyId());
    }

    // "old" or "new" for a key and credentials that belong together, else what was found.
    std::string loadedPair(FilesystemDeviceStore& s) const {
        const std::optional<DeviceCredentials> credentials = s.loadCredentials(kUrl);
        const std::optional<std::string> key = s.loadDpopSigner(kUrl).getKeyId();
        if (credentials == oldCredentials && key == oldKey.getKeyId()) return "old";
        if (credentials == newCredentials && key == newKey.getKeyId()) return "new";
        return "credentials for " +
               (credentials ? credentials->keyId().value_or("null") : std::string("nothing")) +
               " beside the key " + key.value_or("null");
    }

    void saveNew(FilesystemDeviceStore& s) const {
        s.saveDpopKeyAndCredentials(kUrl, newKey.toPrivateKeyJwkJson(), newCredentials);
    }

    // The pending key file as an interrupted save leaves it.
    void leavePending(FilesystemDeviceStore& s, const std::string& content) const {
        write_file(s.serverDir(kUrl) / "dpop-key.enc.pending", content);
    }
    std::string encrypted(FilesystemDeviceStore& s, const DpopSigner& key) const {
        return s.buildHsm(kUrl).encrypt(key.toPrivateKeyJwkJson());
    }

    TempDir dir;
    const DpopSigner oldKey = DpopSigner::generate();
    const DpopSigner newKey = DpopSigner::generate();
    const DeviceCredentials oldCredentials = credentialsOf(oldKey, "old");
    const DeviceCredentials newCredentials = credentialsOf(newKey, "new");

    static std::unique_ptr<testing::SharedKeystore> keystore_;
};

std::unique_ptr<testing::SharedKeystore> EnrolmentSave::keystore_;

// The save renames three times: the pending key into place, config.json over the old one (the
// new pair takes effect), the pending key over dpop-key.enc. The process is killed before each.
TEST_F(EnrolmentSave, AProcessKilledAtAnyStepLeavesTheOldPairOrTheNew) {
    const std::vector<std::string> expected = {"old", "old", "new"};
    for (std::size_t kill = 1;; ++kill) {
        SCOPED_TRACE("killed before rename " + std::to_string(kill));
        FilesystemDeviceStore s(dir / ("killed-" + std::to_string(kill)));
        enrolOld(s);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::size_t renames = 0;
            atomic_file::set_before_rename_hook([&](const fs::path&) {
                if (++renames == kill) ::_exit(kKilled);
            });
            try {
                saveNew(s);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        const int code = exitCode(child);
        if (code == 0) {
            EXPECT_EQ(kill, expected.size() + 1);
            EXPECT_EQ(loadedPair(s), "new");
            break;
        }
        ASSERT_EQ(code, kKilled);
        ASSERT_LE(kill, expected.size());
        EXPECT_EQ(loadedPair(s), expected[kill - 1]);
        EXPECT_FALSE(fs::exists(s.serverDir(kUrl) / "dpop-key.enc.pending"));

        // And the store takes the next enrolment as usual.
        saveNew(s);
        EXPECT_EQ(loadedPair(s), "new");
    }
}

TEST_F(EnrolmentSave, AFailingWriteAtAnyStepLeavesTheOldPairOrTheNew) {
    HookGuard guard;
    struct Case {
        std::size_t failingRename;
        bool saveFails;
        const char* pair;
    };
    // Once config.json names the new key the save has happened; what is left, a load finishes.
    const Case cases[] = {{1, true, "old"}, {2, true, "old"}, {3, false, "new"}, {4, false, "new"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("failing rename " + std::to_string(c.failingRename));
        FilesystemDeviceStore s(dir / ("failing-" + std::to_string(c.failingRename)));
        enrolOld(s);
        std::size_t renames = 0;
        atomic_file::set_before_rename_hook([&](const fs::path&) {
            if (++renames == c.failingRename) throw InputOutputException("No space left on device");
        });
        if (c.saveFails) {
            EXPECT_THROW(saveNew(s), InputOutputException);
        } else {
            saveNew(s);
        }
        atomic_file::set_before_rename_hook(nullptr);
        EXPECT_EQ(loadedPair(s), c.pair);
        EXPECT_EQ(entries(s.serverDir(kUrl)),
                  (std::set<std::string>{"config.json", "corvane-hsm.p12", "dpop-key.enc",
                                         "store.lock"}));
    }
}

TEST_F(EnrolmentSave, ALeftoverPendingKeyIsKeptWhenTheCredentialsNameItAndDroppedOtherwise) {
    struct Case {
        const char* name;
        bool credentialsNameTheNewKey;
        bool pendingIsTheNewKey;
        const char* pair;
    };
    const Case cases[] = {
        {"cut short after the credentials", true, true, "new"},
        {"cut short before the credentials", false, true, "old"},
        {"pending file that is no key", false, false, "old"},
    };
    for (const Case& c : cases) {
        // Either load settles it: the credentials' and the key's.
        for (const bool keyFirst : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (keyFirst ? ", key loaded first" : ""));
            FilesystemDeviceStore s(dir /
                                    (std::string(c.name) + (keyFirst ? "-key" : "-credentials")));
            enrolOld(s);
            if (c.credentialsNameTheNewKey) s.saveCredentials(newCredentials);
            const std::string pending = c.pendingIsTheNewKey ? encrypted(s, newKey) : "AAAA";
            leavePending(s, pending);
            if (keyFirst) {
                EXPECT_EQ(DpopSigner::fromPrivateKeyJwk(s.loadDpopPrivateKey(kUrl)).getKeyId(),
                          (c.pair == std::string("new") ? newKey : oldKey).getKeyId());
            }
            EXPECT_EQ(loadedPair(s), c.pair);
            EXPECT_FALSE(fs::exists(s.serverDir(kUrl) / "dpop-key.enc.pending"));
            if (c.pair == std::string("new")) {
                EXPECT_EQ(read_file(s.serverDir(kUrl) / "dpop-key.enc"), pending);
            }
        }
    }
}

TEST_F(EnrolmentSave, AFirstEnrolmentCutShortLeavesNothingEnrolled) {
    FilesystemDeviceStore s(dir / "first");
    prepare(s);
    leavePending(s, encrypted(s, newKey));
    EXPECT_EQ(s.loadCredentials(kUrl), std::nullopt);
    EXPECT_FALSE(fs::exists(s.serverDir(kUrl) / "dpop-key.enc.pending"));
    EXPECT_EQ(testing::message_of<IllegalStateException>([&] { s.loadDpopPrivateKey(kUrl); }),
              std::string("DPoP key not found for ") + kUrl +
                  " \u2014 initialize and authorize this server first");
}

// A pending key while another process is between its writes is that process's business: a load
// waits for the save to end instead of taking the key for a leftover.
TEST_F(EnrolmentSave, ALoadWaitsForASaveInAnotherProcess) {
    FilesystemDeviceStore s(dir / "busy");
    enrolOld(s);
    int reached[2];
    int proceed[2];
    ASSERT_EQ(::pipe(reached), 0);
    ASSERT_EQ(::pipe(proceed), 0);
    const pid_t saver = ::fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
        ::close(reached[0]);
        ::close(proceed[1]);
        std::size_t renames = 0;
        atomic_file::set_before_rename_hook([&](const fs::path&) {
            if (++renames != 2) return;  // the pending key is in place, config.json is next
            char byte = 'x';
            if (::write(reached[1], &byte, 1) != 1) ::_exit(2);
            while (::read(proceed[0], &byte, 1) > 0) {
            }
        });
        try {
            saveNew(s);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(reached[1]);
    ::close(proceed[0]);
    char byte = 0;
    ASSERT_EQ(::read(reached[0], &byte, 1), 1);
    ::close(reached[0]);
    ASSERT_TRUE(fs::exists(s.serverDir(kUrl) / "dpop-key.enc.pending"));

    s.setLockTimeout(300ms);
    EXPECT_THROW(s.loadCredentials(kUrl), InputOutputException);
    EXPECT_THROW(s.loadDpopPrivateKey(kUrl), InputOutputException);
    EXPECT_TRUE(fs::exists(s.serverDir(kUrl) / "dpop-key.enc.pending"));

    ::close(proceed[1]);  // the save goes on
    EXPECT_EQ(exitCode(saver), 0);
    EXPECT_EQ(loadedPair(s), "new");
}

TEST_F(EnrolmentSave, ASavedPairIsInTheFormsOlderVersionsRead) {
    FilesystemDeviceStore s(dir / "forms");
    enrolOld(s);
    saveNew(s);
    const fs::path folder = s.serverDir(kUrl);
    // dpop-key.enc holds the key's envelope alone; config.json names it.
    EXPECT_EQ(s.buildHsm(kUrl).decrypt(read_file(folder / "dpop-key.enc")),
              newKey.toPrivateKeyJwkJson());
    EXPECT_NE(read_file(folder / "config.json").find("\"keyId\" : \"" + *newKey.getKeyId() + "\""),
              std::string::npos);
    // A pending key and the lock file are no server of their own.
    leavePending(s, encrypted(s, oldKey));
    EXPECT_EQ(s.listServers(), std::vector<std::string>{kUrl});
}

TEST_F(EnrolmentSave, CredentialsOfAnotherServerAreRefusedBeforeAnythingIsWritten) {
    FilesystemDeviceStore s(dir / "other");
    enrolOld(s);
    const DeviceCredentials elsewhere(std::string("https://elsewhere"), std::string("a"),
                                      std::string("r"), 1, newKey.getKeyId());
    EXPECT_THROW(s.saveDpopKeyAndCredentials(kUrl, newKey.toPrivateKeyJwkJson(), elsewhere),
                 InvalidArgumentException);
    EXPECT_EQ(loadedPair(s), "old");
    EXPECT_FALSE(fs::exists(dir / "other" / "elsewhere"));
}

}  // namespace
}  // namespace corvane::cli
