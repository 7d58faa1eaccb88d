#include "util/platform.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/errors.hpp"
#include "util/text.hpp"

namespace corvane::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

// "/usr/share/zoneinfo/Europe/Berlin" -> "Europe/Berlin"; empty when the path names no zone.
std::string zone_of_path(const std::string& path) {
    constexpr std::string_view marker = "/zoneinfo/";
    auto at = path.rfind(marker);
    if (at == std::string::npos) return {};
    std::string name = path.substr(at + marker.size());
    for (std::string_view prefix : {"posix/", "right/"}) {
        if (name.rfind(prefix, 0) == 0) name.erase(0, prefix.size());
    }
    return name;
}

}  // namespace

std::string default_time_zone() {
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
        std::string value(tz[0] == ':' ? tz + 1 : tz);
        if (!value.empty() && value.front() == '/') {
            if (std::string name = zone_of_path(value); !name.empty()) return name;
        } else if (!value.empty()) {
            return value;
        }
    }
    if (std::ifstream in("/etc/timezone"); in) {
        std::string line;
        std::getline(in, line);
        std::string_view name = text::trim(line);
        if (!name.empty()) return std::string(name);
    }
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/etc/localtime", ec);
    if (!ec) {
        if (std::string name = zone_of_path(target.lexically_normal().string()); !name.empty()) {
            return name;
        }
    }
    return "UTC";
}

std::filesystem::path home_directory() {
    if (auto home = absolute_env("HOME")) return *home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    throw InputOutputException("Cannot determine the user's home directory");
}

std::filesystem::path temp_directory() {
    if (auto tmp = absolute_env("TMPDIR")) return *tmp;
    return "/tmp";
}

}  // namespace corvane::platform
