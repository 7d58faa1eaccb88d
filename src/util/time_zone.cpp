/*
 * Works out which zone of the database the system is set to. Each of three sources yields a
 * candidate text, which is cut down to a name relative to the database and then put to the same
 * test: the name must be well shaped and a real zone file must stand behind it. A source that is
 * absent, unreadable or fails the test gives no value, and the next one is asked; the first that
 * passes decides.
 */
#include "util/time_zone.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "util/text.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

bool isIdCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '_' || c == '-' || c == '+';
}

// A name of the database, not a path out of it: letters, digits and "/_-+" in segments that
// are neither empty nor "." or "..".
bool looksLikeZoneId(std::string_view id) {
    if (id.empty() || id.size() > 255 || id.front() == '/' || id.back() == '/') return false;
    for (char c : id) {
        if (!isIdCharacter(c)) return false;
    }
    std::size_t start = 0;
    // Traced for "Europe/Berlin": the segments are 0 to 6 and 7 to 13, then start is 14, past the
    // size of 13, and the loop ends. "a//b" yields an empty segment at 2 and is refused.
    while (start <= id.size()) {
        std::size_t end = id.find('/', start);
        if (end == std::string_view::npos) end = id.size();
        const std::string_view segment = id.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

// The database also holds tables and scripts (zone.tab, tzdata.zi); zone files start "TZif".
bool isZoneFile(const fs::path& path) {
    // A file that cannot be opened or has fewer than four bytes fails the read and so is no zone
    // file.
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    if (!in.read(magic, sizeof magic)) return false;
    return std::string_view(magic, sizeof magic) == "TZif";
}

// "posix/Europe/Berlin" and "right/Europe/Berlin" are copies of the zone "Europe/Berlin".
std::string withoutCopyPrefix(std::string id) {
    for (std::string_view copy : {"posix/", "right/"}) {
        if (id.starts_with(copy)) id.erase(0, copy.size());
    }
    return id;
}

// "…/zoneinfo/Europe/Berlin" -> "Europe/Berlin".
std::optional<std::string> zoneBelowZoneinfo(const std::string& path) {
    constexpr std::string_view marker = "zoneinfo/";
    // The last match counts, so a directory of the same name higher up does no harm. Nothing after
    // the marker gives an empty name, which is_known_time_zone refuses.
    const std::size_t at = path.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    return path.substr(at + marker.size());
}

std::optional<std::string> fromTz(const std::optional<std::string>& tz, const fs::path& zoneinfo) {
    if (!tz) return std::nullopt;
    std::string value = *tz;
    // The colon goes first so that ":/usr/share/zoneinfo/Europe/Berlin" is still seen as a path. A
    // variable that is set but empty fails the name check and counts as no answer.
    if (value.starts_with(':')) value.erase(0, 1);
    if (value.starts_with('/')) {
        auto id = zoneBelowZoneinfo(value);
        if (!id) return std::nullopt;
        value = *id;
    }
    value = withoutCopyPrefix(std::move(value));
    if (!is_known_time_zone(value, zoneinfo)) return std::nullopt;
    return value;
}

std::optional<std::string> fromEtcTimezone(const fs::path& file, const fs::path& zoneinfo) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    std::string id(text::trim(line));
    if (!is_known_time_zone(id, zoneinfo)) return std::nullopt;
    return id;
}

std::optional<std::string> fromLocaltimeLink(const fs::path& link, const fs::path& zoneinfo) {
    std::error_code ec;
    // Fails when the file is missing or is a plain copy instead of a link. The target is used as
    // text, so a relative one such as "../usr/share/zoneinfo/Europe/Berlin" works too.
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return std::nullopt;
    auto id = zoneBelowZoneinfo(target.lexically_normal().generic_string());
    if (id) id = withoutCopyPrefix(std::move(*id));
    if (!id || !is_known_time_zone(*id, zoneinfo)) return std::nullopt;
    return id;
}

}  // namespace

bool is_known_time_zone(std::string_view id, const fs::path& zoneinfo) {
    // Must come before the join: an absolute id would replace zoneinfo altogether in the path, and
    // ".." would climb out of it.
    if (!looksLikeZoneId(id)) return false;
    const fs::path file = zoneinfo / std::string(id);
    std::error_code ec;
    return fs::is_regular_file(file, ec) && isZoneFile(file);
}

std::string time_zone_id(const TimeZoneSources& sources) {
    if (auto id = fromTz(sources.tz, sources.zoneinfo)) return *id;
    if (auto id = fromEtcTimezone(sources.etcTimezone, sources.zoneinfo)) return *id;
    if (auto id = fromLocaltimeLink(sources.etcLocaltime, sources.zoneinfo)) return *id;
    return std::string(kFallbackTimeZone);
}

std::string default_time_zone_id() {
    TimeZoneSources sources;
    if (const char* tz = std::getenv("TZ"); tz != nullptr) sources.tz = tz;
    return time_zone_id(sources);
}

}  // namespace corvane::platform
