// The fork-and-SIGKILL loop shared by the crash-safety tests.
#include "cvn/test/kill_loop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

namespace cvn::test {

// `step` runs in a forked child and `check` in the parent, so what `step` changes in memory is
// lost with the child; `check` can judge only what it left outside, such as files.
void run_kill_loop(const KillLoop& loop, const std::function<bool(std::uint64_t)>& step,
                   const std::function<void(int)>& check) {
  std::mt19937 rng(loop.seed);
  std::uniform_int_distribution<std::int64_t> delay(0, loop.max_delay_us);
  const pid_t parent = ::getpid();
  for (int round = 0; round < loop.rounds; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (std::uint64_t n = 0;; ++n) {
        if (::getppid() != parent) ::_exit(0);  // never outlive a crashed test
        if (!step(n)) ::_exit(3);
        const char go = 1;
        // Sent after step 0 alone: the random delay starts once one step is complete, so the kill
        // cannot land before that.
        if (n == 0 && ::write(ready[1], &go, 1) != 1) ::_exit(4);
      }
    }
    ::close(ready[1]);
    char go = 0;
    const auto got = ::read(ready[0], &go, 1);
    ::close(ready[0]);
    // Without the byte there is no delay, and a child that had already exited is reported by the
    // signal assertion below.
    if (got == 1) ::usleep(static_cast<useconds_t>(delay(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own: " << status;
    check(round);
    // A fatal assertion inside `check` returns only from `check`, so the loop has to stop itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace cvn::test
