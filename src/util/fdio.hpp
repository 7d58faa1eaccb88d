#pragma once
// Writing whole buffers to a descriptor: write(2) may take only part of one, or be interrupted.

#include <string_view>

namespace corvane::fdio {

// Writes every byte of `bytes` to `fd`, going on after a short write or a signal. Returns 0, or
// the errno of the write that failed (EIO for one that took nothing without saying why).
int write_all(int fd, std::string_view bytes) noexcept;

}  // namespace corvane::fdio
