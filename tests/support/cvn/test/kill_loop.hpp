// Crash loops for durable file code: a forked child does the work and is killed with SIGKILL at a
// random moment, round after round, and the parent checks what is left on disk after each kill.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace cvn::test {

// The child's side: `ready` once, when the stretch the kills aim at begins (after start-up costs
// such as the first copy-on-write faults); `report` for each call it finished, so the parent knows
// what a kill cannot have undone.
class KillChild {
 public:
  KillChild(int ready_fd, int report_fd) : ready_fd_(ready_fd), report_fd_(report_fd) {}
  void ready() const;
  void report(std::string_view bytes) const;

 private:
  int ready_fd_;
  int report_fd_;
};

struct KillLoop {
  int rounds = 200;
  std::uint32_t seed = 1;
  // Each kill lands after a delay drawn uniformly from 0 to this, counted from the child's ready().
  std::chrono::microseconds max_delay{2000};
};

// Each round forks a child that runs `child` (which loops until it is killed; a child that returns
// or dies otherwise fails the test), waits for its ready(), sleeps the drawn delay, kills it with
// SIGKILL and reaps it, then calls `after` with the round and every byte the child reported. The
// loop stops at the first fatal failure. A child dies with its parent, so none outlives a crash.
void run_kill_loop(const KillLoop& loop, const std::function<void(const KillChild&)>& child,
                   const std::function<void(int round, const std::string& reports)>& after);

}  // namespace cvn::test
