#include "util/console.hpp"

#include <unistd.h>

namespace corvane::platform {

bool has_interactive_console() noexcept {
    return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace corvane::platform
