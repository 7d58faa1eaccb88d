/*
 * Checks that owner_only::make_folder creates a folder and its missing parents for the owner
 * alone, and narrows a folder that already exists. The tests compare mode bits afterwards, under
 * several umasks, with existing modes and through a link. The umask belongs to the whole process,
 * so Umask puts the old one back at the end of its scope.
 */
#include "util/owner_only.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/failure_message.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::TempDir;

// Sets the umask for a scope.
struct Umask {
    explicit Umask(mode_t mask) : old(::umask(mask)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

TEST(OwnerOnly, MakesMissingFoldersPrivateWhateverTheUmask) {
    TempDir dir;
    // Under 0277 a plain mkdir with mode 0700 would give 0500, and without the write bit an
    // ordinary user could not create b inside a.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        fs::remove_all(dir / "a");
        {
            const Umask scoped(mask);
            owner_only::make_folder(dir / "a" / "b");
        }
        EXPECT_EQ(file_mode(dir / "a"), 0700u);
        EXPECT_EQ(file_mode(dir / "a" / "b"), 0700u);
    }
}

TEST(OwnerOnly, NarrowsAnExistingFolderOnlyAndKeepsItsContent) {
    TempDir dir;
    fs::create_directories(dir / "above" / "store");
    testing::write_file(dir / "above" / "store" / "kept", "content");
    fs::permissions(dir / "above", fs::perms(0755));
    // Group and other bits go while the set-group-ID bit stays, so 02775 becomes 02700.
    fs::permissions(dir / "above" / "store", fs::perms(02775));
    owner_only::make_folder(dir / "above" / "store");
    EXPECT_EQ(file_mode(dir / "above"), 0755u);
    EXPECT_EQ(file_mode(dir / "above" / "store"), 02700u);
    EXPECT_EQ(testing::read_file(dir / "above" / "store" / "kept"), "content");

    // Through a link in its place, the folder it leads to.
    fs::create_directory(dir / "elsewhere");
    fs::permissions(dir / "elsewhere", fs::perms(0750));
    fs::create_directory_symlink(dir / "elsewhere", dir / "link");
    owner_only::make_folder(dir / "link");
    EXPECT_EQ(file_mode(dir / "elsewhere"), 0700u);
}

// The message names the file that blocks the path, not the sub that was asked for.
TEST(OwnerOnly, AFileInTheWayIsNamed) {
    TempDir dir;
    testing::write_file(dir / "file", "x");
    EXPECT_EQ(testing::failure_message<InputOutputException>(
                  [&] { owner_only::make_folder(dir / "file" / "sub"); }),
              "Cannot create folder " + (dir / "file").string() + ": File exists");
    EXPECT_EQ(testing::read_file(dir / "file"), "x");
}

}  // namespace
}  // namespace corvane
