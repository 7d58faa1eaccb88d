#include "util/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "support/temp_dir.hpp"
#include "util/errors.hpp"

namespace corvane {
namespace {

using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::size_t entries(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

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
        throw InputOutputException("No space left on device");
    });
    EXPECT_THROW(atomic_file::write(target, "new content"), InputOutputException);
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

}  // namespace
}  // namespace corvane
