#include "util/console.hpp"

#include <unistd.h>

#include <string>

#include "util/text.hpp"

namespace corvane::platform {

bool has_interactive_console() noexcept {
    return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

void write_line(std::FILE* stream, std::string_view line) {
    write_own_line(stream, text::visible(line));
}

void write_own_line(std::FILE* stream, std::string_view line) {
    std::string bytes(line);
    bytes += '\n';
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

}  // namespace corvane::platform
