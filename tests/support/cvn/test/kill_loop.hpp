// The fork-and-SIGKILL loop of the crash-safety tests: a child repeats a step of work until it is
// killed at a random moment, and the parent checks what the kill left behind, round after round.
#pragma once

#include <cstdint>
#include <functional>

namespace cvn::test {

struct KillLoop {
  int rounds = 200;
  std::uint32_t seed = 20240611;
  std::int64_t max_delay_us = 1000;  // kills land uniformly in [0, max_delay_us] after the first step
};

// `step(n)` runs in the child for n = 0, 1, ...; false ends the child (a failure the parent reports).
// The delay before each kill starts once the child finished its first step (slowed by copy-on-write
// faults), so kills land in the steady loop. `check(round)` runs in the parent after each kill.
// Gtest failures inside either are reported as the caller's; a child that ends on its own fails.
void run_kill_loop(const KillLoop& loop, const std::function<bool(std::uint64_t)>& step,
                   const std::function<void(int)>& check);

}  // namespace cvn::test
