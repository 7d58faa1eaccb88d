#pragma once
// Reads a file from outside (store files, the keystore, key files named on the command line)
// without ever waiting on it or taking more than a bound into memory.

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

}  // namespace corvane::regular_file
