#pragma once
// Running an outside program and collecting what it prints.

#include <string>
#include <vector>

namespace corvane::cli {

struct ChildResult {
    int exitCode = -1;  // 128 + signal number when a signal ended it
    std::string output;
};

// Runs argv[0], found through PATH, with argv as its argument vector (no shell involved). Its
// standard input is /dev/null; its standard error goes into the same pipe as its standard output.
// Reads the output to its end, then waits for the exit, with no time-out. A program that cannot
// be started is an InputOutputException. With `workingFolder` (an open folder) the program runs
// in that folder, whatever has become of its name, and relative paths in argv are taken there;
// the program itself is still found on PATH as from this process's own folder.
ChildResult runMergingOutput(const std::vector<std::string>& argv, int workingFolder = -1);

}  // namespace corvane::cli
