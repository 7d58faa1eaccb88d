#include "cli/corvane_cli.hpp"

namespace corvane::cli {

int main(int, char**) { return 0; }

}  // namespace corvane::cli
