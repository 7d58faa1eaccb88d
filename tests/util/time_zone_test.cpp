/*
 * Asks for the default zone under the real process environment, setting TZ anew for each case.
 * Where TZ names a zone, the colon, database directory and posix/ prefix must be gone from the
 * result; where it does not, the host decides, so only the shape is checked.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/time_zone.hpp"

namespace corvane {
namespace {

TEST(DefaultTimeZone, TzVariableWinsInItsForms) {
    struct Case {
        const char* tz;
        const char* zone;
    };
    const Case cases[] = {
        {"Europe/Berlin", "Europe/Berlin"},
        {":America/New_York", "America/New_York"},
        {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
        {":/usr/share/zoneinfo/posix/Australia/Perth", "Australia/Perth"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        testing::ScopedEnv tz("TZ", c.tz);
        EXPECT_EQ(platform::default_time_zone_id(), c.zone);
    }
}

TEST(DefaultTimeZone, WithoutTzTheSystemSettingNamesAZone) {
    // The cast gives the braced list one element type; a bare nullptr would not deduce.
    for (const char* tz : {static_cast<const char*>(nullptr), "", "/etc/nothing-here"}) {
        SCOPED_TRACE(tz == nullptr ? "unset" : tz);
        testing::ScopedEnv unset("TZ", tz);
        const std::string zone = platform::default_time_zone_id();
        EXPECT_FALSE(zone.empty());
        EXPECT_NE(zone.front(), '/') << zone;
        EXPECT_EQ(zone.find(':'), std::string::npos) << zone;
    }
}

}  // namespace
}  // namespace corvane
