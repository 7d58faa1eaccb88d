/*
 * Checks that atomic_file::write puts a whole new file in the target's place instead of editing
 * the old one. The tests work in a fresh TempDir and judge the result from outside, by content,
 * mode bits and the number of entries left in the folder. Failures come from real conditions, such
 * as an absent folder, or from a hook that runs between filling the temporary and renaming it.
 * That hook is set globally, so a test that sets it also holds a HookGuard.
 */
#include "util/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/errors.hpp"

namespace corvane {
namespace {

using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// directory_iterator leaves out . and .., so a folder holding just the target gives 1, and a stray
// temporary would make it 2.
std::size_t entries(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// The hooks capture locals of the test by reference, so one left in place would be called with
// dangling references by a later write. The destructor clears it even when an exception ends the
// test.
struct HookGuard {
    ~HookGuard() { atomic_file::set_before_rename_hook(nullptr); }
};

TEST(AtomicFile, CreatesAndReplacesOwnerOnly) {
    TempDir dir;
    auto target = dir / "config.json";
    mode_t old = ::umask(0);  // the file must not pick up group or other bits from a lax umask
    atomic_file::write(target, "first");
    ::umask(old);
    EXPECT_EQ(read_file(target), "first");
    EXPECT_EQ(file_mode(target), 0600u);

    // Longer old content would leave a visible tail if the old file were overwritten without being
    // cut, and mode 0777 shows that the new file does not inherit the mode of the one it replaces.
    write_file(target, "something longer than the next content");
    std::filesystem::permissions(target, std::filesystem::perms::all);
    atomic_file::write(target, "second");
    EXPECT_EQ(read_file(target), "second");
    EXPECT_EQ(file_mode(target), 0600u);
    EXPECT_EQ(entries(dir.path()), 1u) << "no temporary file left behind";
}

TEST(AtomicFile, FailureBeforeRenameKeepsOldContentAndRemovesTemporary) {
    TempDir dir;
    auto target = dir / "config.json";
    atomic_file::write(target, "{\n  \"keep\" : 1\n}");
    HookGuard guard;
    std::filesystem::path seen;
    atomic_file::set_before_rename_hook([&](const std::filesystem::path& temp) {
        seen = temp;
        // The temporary holds the whole new content, owner-only, in the target's folder.
        EXPECT_EQ(read_file(temp), "new content");
        EXPECT_EQ(file_mode(temp), 0600u);
        EXPECT_EQ(temp.parent_path(), target.parent_path());
        // Reaches write just before the rename, so write has to delete the temporary and still let
        // the exception through.
        throw InputOutputException("No space left on device");
    });
    EXPECT_THROW(atomic_file::write(target, "new content"), InputOutputException);
    // Proves that the hook ran: with an empty path the next check would hold without showing
    // anything.
    EXPECT_FALSE(seen.empty());
    EXPECT_FALSE(std::filesystem::exists(seen));
    EXPECT_EQ(read_file(target), "{\n  \"keep\" : 1\n}");
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, MissingFolderIsAnInputOutputFailure) {
    TempDir dir;
    try {
        atomic_file::write(dir / "absent" / "defaults.json", "x");
        FAIL() << "expected a failure";
    } catch (const InputOutputException& e) {
        EXPECT_NE(std::string(e.what()).find("absent"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

TEST(AtomicFile, TargetThatIsAFolderFailsAndLeavesNoTemporary) {
    TempDir dir;
    std::filesystem::create_directory(dir / "config.json");
    EXPECT_THROW(atomic_file::write(dir / "config.json", "x"), InputOutputException);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "config.json"));
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, AWriteRemovesItsOwnLeftoversOnceTheyAreAMinuteOld) {
    TempDir dir;
    const auto now = std::filesystem::file_time_type::clock::now();
    struct Leftover {
        const char* name;
        std::chrono::seconds age;
        bool removed;
    };
    // A leftover has the target's name, then .tmp- and twelve hexadecimal digits, so the names
    // with 4 and 13 digits stay although they are 600 seconds old. The 61 seconds lie just past
    // the limit, and time spent in the test only adds to them.
    const Leftover leftovers[] = {
        {"config.json.tmp-0123456789ab", std::chrono::seconds(61), true},
        {"config.json.tmp-ba9876543210", std::chrono::hours(24 * 30), true},
        // Another writer may still be at work on this one.
        {"config.json.tmp-00000000cafe", std::chrono::seconds(30), false},
        // Not this file's, or not a temporary name.
        {"defaults.json.tmp-0123456789ab", std::chrono::seconds(600), false},
        {"config.json.tmp-0123", std::chrono::seconds(600), false},
        {"config.json.tmp-0123456789abc", std::chrono::seconds(600), false},
        {"xconfig.json.tmp-0123456789ab", std::chrono::seconds(600), false},
    };
    for (const Leftover& l : leftovers) {
        write_file(dir / l.name, "left behind");
        std::filesystem::last_write_time(dir / l.name, now - l.age);
    }
    // The name fits and the age is enough, but this is a folder, which the clean-up leaves alone.
    std::filesystem::create_directory(dir / "config.json.tmp-aaaaaaaaaaaa");
    std::filesystem::last_write_time(dir / "config.json.tmp-aaaaaaaaaaaa",
                                     now - std::chrono::hours(1));

    atomic_file::write(dir / "config.json", "content");
    EXPECT_EQ(read_file(dir / "config.json"), "content");
    for (const Leftover& l : leftovers) {
        EXPECT_EQ(std::filesystem::exists(dir / l.name), !l.removed) << l.name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "config.json.tmp-aaaaaaaaaaaa"));
}

TEST(AtomicFile, RenameOverAndRemoveGoThroughTheHook) {
    TempDir dir;
    write_file(dir / "new", "new");
    write_file(dir / "old", "old");
    HookGuard guard;
    std::vector<std::filesystem::path> seen;
    // Fails the first call only, so that the same rename can be tried again: on the second call
    // seen holds 2 paths and the rename goes ahead.
    atomic_file::set_before_rename_hook([&](const std::filesystem::path& from) {
        seen.push_back(from);
        if (seen.size() == 1) throw InputOutputException("Input/output error");
    });
    EXPECT_THROW(atomic_file::rename_over(dir / "new", dir / "old"), InputOutputException);
    EXPECT_EQ(read_file(dir / "new"), "new");  // a failure is no clean-up: both stay
    EXPECT_EQ(read_file(dir / "old"), "old");

    atomic_file::rename_over(dir / "new", dir / "old");
    EXPECT_EQ(seen, (std::vector<std::filesystem::path>{dir / "new", dir / "new"}));
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
    EXPECT_EQ(read_file(dir / "old"), "new");

    atomic_file::remove(dir / "old");
    atomic_file::remove(dir / "old");  // already gone: no failure
    EXPECT_EQ(entries(dir.path()), 0u);
    EXPECT_THROW(atomic_file::rename_over(dir / "absent", dir / "old"), InputOutputException);
}

}  // namespace
}  // namespace corvane
