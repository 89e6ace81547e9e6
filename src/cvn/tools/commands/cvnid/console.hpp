// Where the identity tool prints: results on one stream, messages on the other. Operations take it
// so a test can read exactly what a run would print.
#pragma once

#include <cstdint>
#include <iostream>
#include <ostream>
#include <string>

namespace cvn::tools::cvnid {

struct Console {
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
};

// An operation that could not go on: the process exit status and the message to show for it.
struct Failure {
  std::uint8_t status;
  std::string message;
};

}  // namespace cvn::tools::cvnid
