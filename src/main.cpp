/*
 * Passes the command line on and returns the result as exit status.
 */
#include "cli/corvane_cli.hpp"

int main(int argc, char** argv) { return corvane::cli::main(argc, argv); }
