/*
 * Prints the version when `--version` or `-V` is the sole argument; anything else ends with exit
 * code 2.
 */
#include "cli/app.hpp"

#include <cstdio>
#include <cstring>

namespace zimbrel::cli {

int main_entry(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("zimbrel %s\n", ZIMBREL_VERSION);
    return 0;
  }
  std::fprintf(stderr, "zimbrel: the command line is not built yet\n");
  return 2;
}

}  // namespace zimbrel::cli
