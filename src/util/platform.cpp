/*
 * Finds the home and temporary folders from the environment, falling back to the password database
 * and to /tmp. Both go through absolute_env, so an unset, empty or relative variable leads to the
 * fallback.
 */
#include "util/platform.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "util/errors.hpp"

namespace corvane::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

}  // namespace

std::filesystem::path home_directory() {
    if (auto home = absolute_env("HOME")) return *home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no fixed limit, hence the default size. The strings in entry
    // point into buf, which must outlive their use.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    throw IllegalStateException("Cannot determine the user's home directory");
}

std::filesystem::path temp_directory() {
    if (auto tmp = absolute_env("TMPDIR")) return *tmp;
    return "/tmp";
}

}  // namespace corvane::platform
