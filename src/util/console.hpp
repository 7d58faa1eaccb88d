#pragma once
// The terminal: whether a person sits at it, and lines written to it.

#include <csignal>
#include <cstdio>
#include <string_view>

namespace corvane::platform {

// Standard input and standard output are both terminals. Redirecting either one (a file, a
// pipe) means nobody is watching the terminal through this process.
bool has_interactive_console() noexcept;

// `line` and a line end, written at once so that nothing is left half written when a failure
// follows. Lines quote servers, store files and arguments: they go out through text::visible.
// A write that fails or falls short (a full disk, a closed stream) is an InputOutputException
// "Cannot write to the standard output: " (or "standard error") with the system's reason: what
// was meant for the user did not reach them.
void write_line(std::FILE* stream, std::string_view line);
// The same, its bytes as they are: for a line whose every byte is the user's own, such as a path
// they gave or one under their TMPDIR, which a script takes back from the output.
void write_own_line(std::FILE* stream, std::string_view line);
// Text of our own (usage help, the version), as it is and without a line end added.
void write_text(std::FILE* stream, std::string_view text);

// While one lives, a write to a pipe that nobody reads any more fails with "Broken pipe" instead
// of ending the process there, so that the caller can undo what the lost output was for. When it
// goes, the signal that write raised ends the process as it would have (status 141); a signal
// the process was started ignoring or blocking changes nothing, and the failure stays reported.
class HeldBrokenPipe {
  public:
    HeldBrokenPipe() noexcept;
    ~HeldBrokenPipe();
    HeldBrokenPipe(const HeldBrokenPipe&) = delete;
    HeldBrokenPipe& operator=(const HeldBrokenPipe&) = delete;

  private:
    sigset_t before_;
};

// Run first thing: a standard stream closed at start gets /dev/null in its place, opened the
// other way round, so that no file opened later takes its number (and text meant for the
// terminal cannot land in a store file) while reading or writing it still fails as before.
// False when /dev/null cannot be opened.
bool reserve_standard_streams() noexcept;

}  // namespace corvane::platform
