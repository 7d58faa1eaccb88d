#pragma once
// Folders and files that only their owner may reach (0700 and 0600), whatever the umask, and
// the narrowing of ones that an older version or a lax umask left open to others.

#include <filesystem>

namespace corvane::owner_only {

// Makes `folder` and any missing folder above it, each 0700. An existing `folder` (or what a
// link in its place leads to) keeps its content and loses its group and other permissions where
// its owner may take them; folders above it are left as they are. InputOutputException naming
// the folder when one cannot be made.
void make_folder(const std::filesystem::path& folder);

// Takes the group and other permissions away from the open file or folder; a change that is not
// allowed (not the owner, a read-only file system) is left undone.
void narrow(int fd) noexcept;

}  // namespace corvane::owner_only
