#pragma once
// The terminal: whether a person sits at it, and lines written to it.

#include <cstdio>
#include <string_view>

namespace corvane::platform {

// Standard input and standard output are both terminals. Redirecting either one (a file, a
// pipe) means nobody is watching the terminal through this process.
bool has_interactive_console() noexcept;

// `line` and a line end, flushed at once so that nothing is left half written when a failure
// follows. Lines quote servers, store files and arguments: they go out through text::visible.
void write_line(std::FILE* stream, std::string_view line);
// The same, its bytes as they are: for a line whose every byte is the user's own, such as a path
// they gave or one under their TMPDIR, which a script takes back from the output.
void write_own_line(std::FILE* stream, std::string_view line);

}  // namespace corvane::platform
