// The message daemon program.
#include <string>
#include <vector>

#include "epistra/daemon/epistrad.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1, so the program name in argv[0] is not passed on.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return epistra::daemon::epistrad::run(args);
}
