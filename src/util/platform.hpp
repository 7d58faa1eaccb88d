#pragma once
// What the operating system tells about the user; POSIX here.

#include <filesystem>
#include <string>

namespace corvane::platform {

// $HOME when set and absolute, else the password database entry of the running user.
// InputOutputException when neither gives a folder.
std::filesystem::path home_directory();

// $TMPDIR when set and absolute, else /tmp.
std::filesystem::path temp_directory();

// The system's default time zone as an IANA identifier ("Europe/Berlin"), found the way the
// C library and most runtimes do: $TZ (a leading ":" dropped, a zoneinfo path turned into its
// name), then /etc/timezone, then the target of the /etc/localtime link; "UTC" when none tells.
std::string default_time_zone();

}  // namespace corvane::platform
