#pragma once
// Reads files from outside without taking more than a bound into memory: the store's own files,
// which must be regular files and are never waited on, and files the user names, which may be
// anything that can be read.

#include <cstddef>
#include <filesystem>
#include <string>

#include "util/errors.hpp"

namespace corvane::regular_file {

// A file that is there but cannot be one this program wrote or was meant to be given: a FIFO, a
// device, a folder (or a link to one), or one larger than the caller's bound.
class Refused : public InputOutputException {
  public:
    enum class Reason { NotRegularFile, TooLarge };
    Refused(std::string message, Reason reason)
        : InputOutputException(std::move(message)), reason_(reason) {}
    Reason reason() const noexcept { return reason_; }

  private:
    Reason reason_;
};

// The whole content of the regular file at `path` (links followed), which must hold at most
// `limit` bytes. The open never blocks, a file over the bound is refused before any of it is
// read, and one that grows while it is read is cut off one byte past the bound.
// Refused: "Cannot read <path>: not a regular file" or "Cannot read <path>: the file is larger
// than the limit of <limit>"; any other failure an InputOutputException "Cannot read <path>: "
// with the system's reason.
std::string read(const std::filesystem::path& path, std::size_t limit);

// The same for `name` in the folder open as `folder`, where a link in its place is not followed
// (ELOOP); `path` names the file in messages.
std::string read_in(int folder, const std::string& name, const std::filesystem::path& path,
                    std::size_t limit);

// The whole content of a file the user named: a regular file, a pipe (/dev/stdin, a process
// substitution, a named pipe, whose open waits for its writer as cat's does) or a device, read
// to its end but never past `limit` bytes. A regular file over the bound is refused before any
// of it is read. A folder fails with the system's reason, and so does any other failure:
// InputOutputException "Cannot read <path>: " with that reason; past the bound, Refused
// (TooLarge) as above.
std::string read_named(const std::filesystem::path& path, std::size_t limit);

}  // namespace corvane::regular_file
