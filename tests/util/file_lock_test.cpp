// The other processes here are util-linux flock(1), which takes the same kind of lock.
#include "util/file_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/failure_message.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::file_mode;
using testing::Process;
using testing::TempDir;

// 0 when another process gets the lock within a tenth of a second, 1 when it gives up.
int otherProcessTries(const std::filesystem::path& path) {
    return testing::run({"flock", "-w", "0.1", "-E", "1", path.string(), "true"}).exit_code;
}

// Another process that holds the lock until it is killed (with its process group) or a minute
// has passed.
std::unique_ptr<Process> otherProcessHolds(const std::filesystem::path& path) {
    auto holder = std::make_unique<Process>(std::vector<std::string>{
        "flock", "-o", path.string(), "sh", "-c", "echo locked; exec sleep 60"});
    EXPECT_TRUE(holder->wait_for_output("locked"));
    return holder;
}

TEST(FileLock, AnotherProcessWaitsForTheHolder) {
    TempDir dir;
    const auto path = dir / "store.lock";
    {
        const FileLock held = FileLock::acquire(path, 1s);
        EXPECT_EQ(otherProcessTries(path), 1);
    }
    EXPECT_EQ(otherProcessTries(path), 0);
}

TEST(FileLock, AWaiterGetsTheLockOnceTheHolderEnds) {
    TempDir dir;
    const auto path = dir / "store.lock";
    auto holder = otherProcessHolds(path);
    EXPECT_EQ(testing::message_of<InputOutputException>([&] { FileLock::acquire(path, 100ms); }),
              "Timed out waiting for another corvane process to release " + path.string());

    std::thread killer([&] {
        std::this_thread::sleep_for(300ms);
        ::kill(-holder->pid(), SIGKILL);
    });
    const auto start = std::chrono::steady_clock::now();
    const FileLock mine = FileLock::acquire(path, 10s);
    const auto waited = std::chrono::steady_clock::now() - start;
    killer.join();
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 5s);
    // The lock file stays behind and holds nobody up.
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(FileLock, NestedHoldsInOneProcessShareTheLock) {
    TempDir dir;
    const auto path = dir / "store.lock";
    std::optional<FileLock> outer = FileLock::acquire(path, 1s);
    {
        const FileLock inner = FileLock::acquire(path, 100ms);  // would wait for itself
        std::optional<FileLock> moved = FileLock::acquire(path, 100ms);
        const FileLock taken = std::move(*moved);
        moved.reset();
    }
    EXPECT_EQ(otherProcessTries(path), 1) << "the outer hold still stands";
    outer.reset();
    EXPECT_EQ(otherProcessTries(path), 0);
}

TEST(FileLock, TheLockFileIsOwnerOnlyAndNeverALink) {
    TempDir dir;
    const mode_t old = ::umask(0);
    { const FileLock held = FileLock::acquire(dir / "store.lock", 1s); }
    ::umask(old);
    EXPECT_EQ(file_mode(dir / "store.lock"), 0600u);

    testing::write_file(dir / "target", "");
    std::filesystem::create_symlink(dir / "target", dir / "link.lock");
    const std::string message = testing::message_of<InputOutputException>(
        [&] { FileLock::acquire(dir / "link.lock", 1s); });
    EXPECT_EQ(message.rfind("Cannot open lock file " + (dir / "link.lock").string() + ": ", 0), 0u)
        << message;
    EXPECT_THROW(FileLock::acquire(dir / "absent" / "store.lock", 1s), InputOutputException);
}

}  // namespace
}  // namespace corvane
