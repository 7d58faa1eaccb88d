#pragma once
// The system's default time zone as an IANA identifier ("Europe/Berlin"), found the way the
// C library and most runtimes on Linux find it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// Used when nothing names a zone.
inline constexpr std::string_view kFallbackTimeZone = "UTC";

// Where to look; the defaults are the system's files.
struct TimeZoneSources {
    std::optional<std::string> tz;                           // $TZ
    std::filesystem::path etcTimezone = "/etc/timezone";     // Debian's one-line file
    std::filesystem::path etcLocaltime = "/etc/localtime";   // link into the zone database
    std::filesystem::path zoneinfo = "/usr/share/zoneinfo";  // the zone database
};

// $TZ when it names a zone of the database (with or without the leading ":", or as a path
// inside the database), else the zone in /etc/timezone, else the target of the /etc/localtime
// link below "zoneinfo/", else kFallbackTimeZone. A POSIX rule text in $TZ ("CET-1CEST") names
// no zone and is passed over.
std::string time_zone_id(const TimeZoneSources& sources);
// The same with $TZ and the system's files.
std::string default_time_zone_id();

// True when `id` looks like a zone identifier and the database holds a zone file of that name.
bool is_known_time_zone(std::string_view id, const std::filesystem::path& zoneinfo);

}  // namespace corvane::platform
