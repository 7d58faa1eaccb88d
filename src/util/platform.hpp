#pragma once
// What the operating system tells about the user; POSIX here.

#include <filesystem>
#include <string>

namespace corvane::platform {

// $HOME when set and absolute, else the password database entry of the running user.
// IllegalStateException when neither gives a folder.
std::filesystem::path home_directory();

// $TMPDIR when set and absolute, else /tmp.
std::filesystem::path temp_directory();

}  // namespace corvane::platform
