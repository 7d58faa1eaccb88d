#pragma once
// Replaces a file whole, so that a reader never meets a half-written file and a failed write
// leaves the previous content in place.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace corvane::atomic_file {

// Writes `content` to a new owner-only (0600) file beside `target`, flushes it to disk, renames it
// over `target` and syncs the folder. On failure the temporary file is removed, `target` keeps its
// old content, and an InputOutputException naming the file is thrown. Two writers of one file:
// the last rename wins. Temporary files of earlier writes of `target` that a killed process left
// behind are removed first once they are over a minute old.
void write(const std::filesystem::path& target, std::string_view content);

// Renames `from` over `target` in the same folder and syncs the folder, so that the rename is on
// disk before anything that follows it. InputOutputException on failure.
void rename_over(const std::filesystem::path& from, const std::filesystem::path& target);

// Removes `file` and syncs its folder; a missing file is no failure.
void remove(const std::filesystem::path& file);

// Removes the regular files in `folder` whose names are `prefix` followed by exactly
// `suffixLength` characters and that were last changed more than a minute ago: what a killed
// writer leaves behind, never the file of a writer still at work. Failures are ignored.
void remove_stale_leftovers(const std::filesystem::path& folder, std::string_view prefix,
                            std::size_t suffixLength);

// Test hook: called before every rename of `write` (with the temporary file, after it has been
// written and synced) and of `rename_over` (with `from`). An exception it throws is handled like
// a failure of the rename. Pass nullptr to remove it.
void set_before_rename_hook(std::function<void(const std::filesystem::path&)> hook);

}  // namespace corvane::atomic_file
