#pragma once

namespace corvane::cli {

// Runs one command line and returns the process exit code (0, 1 or 2).
int main(int argc, char** argv);

}  // namespace corvane::cli
