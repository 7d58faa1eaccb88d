/*
 * Checks the bounded reads of regular_file: read takes a path and follows links, read_in takes a
 * name in an open folder and does not. Both return the content of a regular file within the limit;
 * otherwise they throw Refused with a reason, or InputOutputException when the system reports an
 * error. The tests turn either ending into an Outcome, so that success, refusal and other failures
 * can be compared in the same way.
 */
#include "util/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "util/errors.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;
using Reason = regular_file::Refused::Reason;

// Three states are possible: content alone after a successful read, refused with a message for a
// file turned away by kind or size, and a message alone for a system error such as a missing file.
struct Outcome {
    std::optional<std::string> content;
    std::optional<Reason> refused;
    std::string message;
};

// Refused is caught first so that its reason is kept; the second handler has only a text to pass
// on.
Outcome readOutcome(const fs::path& path, std::size_t limit) {
    try {
        return {regular_file::read(path, limit), std::nullopt, {}};
    } catch (const regular_file::Refused& e) {
        return {std::nullopt, e.reason(), e.what()};
    } catch (const InputOutputException& e) {
        return {std::nullopt, std::nullopt, e.what()};
    }
}

TEST(RegularFile, ReadsWhatIsWithinTheBoundAndRefusesEverythingElseAtOnce) {
    TempDir dir;
    write_file(dir / "eight", "12345678");
    write_file(dir / "empty", "");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // reader that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
    fs::create_symlink(dir / "eight", dir / "link-to-eight");
    fs::create_symlink("/dev/zero", dir / "link-to-zero");
    fs::create_directory(dir / "folder");
    // 400 MB that take no disk.
    write_file(dir / "sparse", "");
    fs::resize_file(dir / "sparse", 400'000'000);

    const std::string notRegular = ": not a regular file";
    const std::string overMiB = ": the file is larger than the limit of 1 MiB";
    struct Case {
        const char* name;
        fs::path path;
        std::size_t limit;
        std::optional<std::string> content;  // else the failure:
        std::optional<Reason> refused;
        std::string reason;  // after "Cannot read <path>"
    };
    // The bound is inclusive: the 8 bytes of eight pass with limits 9 and 8 and are refused with
    // 7. An empty file passes even with limit 0.
    const Case cases[] = {
        {"within the bound", dir / "eight", 9, "12345678", {}, {}},
        {"exactly the bound", dir / "eight", 8, "12345678", {}, {}},
        {"one byte over the bound",
         dir / "eight",
         7,
         {},
         Reason::TooLarge,
         ": the file is larger than the limit of 7 bytes"},
        {"empty", dir / "empty", 0, "", {}, {}},
        {"a link to a regular file", dir / "link-to-eight", 8, "12345678", {}, {}},
        {"a FIFO without a writer", dir / "fifo", 1 << 20, {}, Reason::NotRegularFile, notRegular},
        {"a link to a FIFO", dir / "link-to-fifo", 1 << 20, {}, Reason::NotRegularFile, notRegular},
        {"a device", "/dev/zero", 1 << 20, {}, Reason::NotRegularFile, notRegular},
        {"a link to a device",
         dir / "link-to-zero",
         1 << 20,
         {},
         Reason::NotRegularFile,
         notRegular},
        {"a folder", dir / "folder", 1 << 20, {}, Reason::NotRegularFile, notRegular},
        {"a huge sparse file", dir / "sparse", 1 << 20, {}, Reason::TooLarge, overMiB},
        // Sized 0 by the kernel but longer: the bound holds while reading, not only by the size.
        {"a file longer than its size says",
         "/proc/self/status",
         64,
         {},
         Reason::TooLarge,
         ": the file is larger than the limit of 64 bytes"},
        {"missing", dir / "missing", 1 << 20, {}, {}, ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        const Outcome o = readOutcome(c.path, c.limit);
        // Notices a reader that works through a long source before it refuses it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        EXPECT_EQ(o.content, c.content);
        EXPECT_EQ(o.refused, c.refused);
        if (!c.content) {
            EXPECT_EQ(o.message, "Cannot read " + c.path.string() + c.reason);
        }
    }
}

// In a folder open as a descriptor, a link is not followed at all: not even to a regular file.
TEST(RegularFile, ReadsInAnOpenFolderWithoutFollowingALink) {
    TempDir dir;
    write_file(dir / "eight", "12345678");
    fs::create_symlink(dir / "eight", dir / "link-to-eight");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // The third argument is just the name used in failure messages: the file is looked up by name
    // in the open folder, and nothing called shown is created.
    const auto readIn = [&](const std::string& name, std::size_t limit) -> Outcome {
        try {
            return {regular_file::read_in(folder, name, "shown/" + name, limit), {}, {}};
        } catch (const regular_file::Refused& e) {
            return {std::nullopt, e.reason(), e.what()};
        } catch (const InputOutputException& e) {
            return {std::nullopt, std::nullopt, e.what()};
        }
    };
    EXPECT_EQ(readIn("eight", 8).content, "12345678");
    EXPECT_EQ(readIn("eight", 7).message,
              "Cannot read shown/eight: the file is larger than the limit of 7 bytes");
    // This is the system's text for ELOOP, which open gives for a link under O_NOFOLLOW. The
    // link's target has 8 bytes and would have fitted the limit, so the link alone causes the
    // failure.
    EXPECT_EQ(readIn("link-to-eight", 8).message,
              "Cannot read shown/link-to-eight: Too many levels of symbolic links");
    EXPECT_EQ(readIn("fifo", 8).refused, Reason::NotRegularFile);
    ::close(folder);
}

}  // namespace
}  // namespace corvane
