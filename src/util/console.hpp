#pragma once
// Whether a person sits at this process's terminal.

namespace corvane::platform {

// Standard input and standard output are both terminals. Redirecting either one (a file, a
// pipe) means nobody is watching the terminal through this process.
bool has_interactive_console() noexcept;

}  // namespace corvane::platform
