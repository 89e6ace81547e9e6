// The identity tool program.
#include <string>
#include <vector>

#include "cvn/tools/commands/cvnid/cvnid.hpp"

// Passes the arguments after the program name to the identity tool; returns its status.
int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return cvn::tools::cvnid::run_program(args);
}
