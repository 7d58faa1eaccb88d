// Finding the system's IANA zone identifier from $TZ, /etc/timezone and the /etc/localtime link.
#include "util/time_zone.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// Builds a small zone database under a temporary directory and points the sources at it, so the
// results do not depend on the host's settings. The two etc paths are only named here; a test
// creates the files or links it wants, and a source left out counts as absent.
class TimeZoneId : public ::testing::Test {
  protected:
    TimeZoneId() {
        for (const char* zone : {"Europe/Berlin", "America/Argentina/Buenos_Aires", "Etc/GMT+5",
                                 "UTC", "Asia/Tokyo", "posix/Asia/Tokyo"}) {
            fs::create_directories((zoneinfo() / zone).parent_path());
            // The explicit length keeps the two NULs that end the literal.
            write_file(zoneinfo() / zone, std::string("TZif2\0\0", 7));
        }
        // This file exists in the database but lacks the TZif start, so existence alone must not
        // make a name a zone.
        write_file(zoneinfo() / "zone.tab", "# not a zone\n");
        fs::create_directories(root.path() / "etc");
        sources.zoneinfo = zoneinfo();
        sources.etcTimezone = root / "etc/timezone";
        sources.etcLocaltime = root / "etc/localtime";
    }
    fs::path zoneinfo() const { return root / "usr/share/zoneinfo"; }

    TempDir root;
    TimeZoneSources sources;
};

TEST_F(TimeZoneId, TzNamingAZoneWins) {
    // Gives the rejected TZ values below a visible second choice.
    write_file(sources.etcTimezone, "UTC\n");
    struct Case {
        const char* tz;
        const char* expected;
    };
    // A named variable, because the table keeps only the pointer from c_str() and the string has
    // to outlive the loop.
    const std::string absolute = ":" + (zoneinfo() / "Europe/Berlin").string();
    const Case cases[] = {
        {"Europe/Berlin", "Europe/Berlin"},
        {":Europe/Berlin", "Europe/Berlin"},
        {"America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
        {"Etc/GMT+5", "Etc/GMT+5"},
        {absolute.c_str(), "Europe/Berlin"},
        {"posix/Asia/Tokyo", "Asia/Tokyo"},
        {"right/Asia/Tokyo", "Asia/Tokyo"},
        // Not zones of the database: the next source decides.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "UTC"},
        {"Europe/Nowhere", "UTC"},
        {"zone.tab", "UTC"},
        {"../usr/share/zoneinfo/Europe/Berlin", "UTC"},
        {"Europe/../Europe/Berlin", "UTC"},
        {"Europe", "UTC"},
        {"", "UTC"},
        {":", "UTC"},
    };
    for (const Case& c : cases) {
        sources.tz = c.tz;
        EXPECT_EQ(time_zone_id(sources), c.expected) << c.tz;
    }
}

TEST_F(TimeZoneId, EtcTimezoneThenLocaltimeLinkThenUtc) {
    // A relative target is resolved from the link's own directory, so it leads from etc back into
    // the temporary database. The link stays in place while the timezone file is tried, which
    // shows that the file comes first.
    fs::create_symlink("../usr/share/zoneinfo/America/Argentina/Buenos_Aires",
                       sources.etcLocaltime);
    write_file(sources.etcTimezone, "  Europe/Berlin \n# comment\n");
    EXPECT_EQ(time_zone_id(sources), "Europe/Berlin");

    // Well-formed but without a file in the database, so the link decides, just as when the
    // timezone file is gone.
    write_file(sources.etcTimezone, "Not/AZone\n");
    EXPECT_EQ(time_zone_id(sources), "America/Argentina/Buenos_Aires");

    fs::remove(sources.etcTimezone);
    EXPECT_EQ(time_zone_id(sources), "America/Argentina/Buenos_Aires");

    // The old link has to go first, since create_symlink fails on an existing path.
    fs::remove(sources.etcLocaltime);
    fs::create_symlink(zoneinfo() / "posix/Asia/Tokyo", sources.etcLocaltime);
    // "posix/" copies stand for the zone of the same name.
    EXPECT_EQ(time_zone_id(sources), "Asia/Tokyo");

    // A copied file rather than a link names no zone.
    fs::remove(sources.etcLocaltime);
    write_file(sources.etcLocaltime, "TZif2");
    EXPECT_EQ(time_zone_id(sources), std::string(kFallbackTimeZone));
}

TEST(DefaultTimeZoneId, ReadsTz) {
    // Unlike the fixture tests, this one uses the host's own database and is skipped where that is
    // missing.
    if (!fs::exists("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "no zone database";
    corvane::testing::ScopedEnv tz("TZ", ":Europe/Berlin");
    EXPECT_EQ(default_time_zone_id(), "Europe/Berlin");
}

}  // namespace
}  // namespace corvane::platform
