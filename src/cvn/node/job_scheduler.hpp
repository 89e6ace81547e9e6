// The background jobs' scheduler: which of the periodic jobs are due at a tick. Owned by the jobs
// task alone; instants come from the clock it is given.
#pragma once

#include "cvn/platform/clock.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

namespace cvn::node {

enum class Job : std::uint8_t {
  Clean,    // prune old files from the cache and resources directories
  Persist,  // ask the routing actor to save its state
};

class JobScheduler {
 public:
  static constexpr std::chrono::seconds kCleanInterval{900};
  static constexpr std::chrono::seconds kPersistInterval{43'200};

  // Both jobs count from the moment of creation: nothing is due at start.
  explicit JobScheduler(const platform::Clock& clock = platform::system_clock());

  // The due jobs, clean before persist; each returned job counts again from now.
  std::vector<Job> tick();

 private:
  const platform::Clock* clock_;
  platform::Instant last_clean_;
  platform::Instant last_persist_;
};

}  // namespace cvn::node
