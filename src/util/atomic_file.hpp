#pragma once
// Replaces a file whole, so that a reader never meets a half-written file and a failed write
// leaves the previous content in place.

#include <filesystem>
#include <functional>
#include <string_view>

namespace corvane::atomic_file {

// Writes `content` to a new owner-only (0600) file beside `target`, flushes it to disk, renames it
// over `target` and syncs the folder. On failure the temporary file is removed, `target` keeps its
// old content, and an InputOutputException naming the file is thrown. Two writers of one file:
// the last rename wins.
void write(const std::filesystem::path& target, std::string_view content);

// Test hook: called with the temporary file's path after it has been written and synced, before
// the rename. An exception it throws is handled like any failure of the write. Pass nullptr to
// remove it.
void set_before_rename_hook(std::function<void(const std::filesystem::path&)> hook);

}  // namespace corvane::atomic_file
