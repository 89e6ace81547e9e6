// What a test sees of one tick: the steps in the order they ran, the `now` they were given, and
// how often the outbound executor and the backchannel send drain were called.
#pragma once

#include <cstddef>
#include <vector>

namespace epistra::daemon {

struct TickProbe {
  std::vector<int> steps;
  std::vector<double> nows;
  std::size_t executions = 0;
  std::size_t backchannel_send_drains = 0;
};

}  // namespace epistra::daemon
