// The stack daemon program.
#include <string>
#include <vector>

#include "cvn/tools/commands/cvnd/cvnd.hpp"

// Passes the arguments after the program name to the daemon; returns its status.
int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return cvn::tools::cvnd::run(args);
}
