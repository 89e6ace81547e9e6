// Where the status tool prints: reports on one stream, failure messages on the other. The pieces of
// the tool take it so a test reads exactly what a run would print.
#pragma once

#include <iostream>
#include <ostream>

namespace cvn::tools::cvnstatus {

struct Console {
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
};

}  // namespace cvn::tools::cvnstatus
