// Fork, ready pipe, random delay and SIGKILL of the crash loops.
#include "cvn/test/kill_loop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

namespace cvn::test {

void KillChild::ready() const {
  const char go = 1;
  if (::write(ready_fd_, &go, 1) != 1) ::_exit(4);
}

void KillChild::report(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(report_fd_, bytes.data(), bytes.size());
    if (n <= 0) ::_exit(5);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void run_kill_loop(const KillLoop& loop, const std::function<void(const KillChild&)>& child,
                   const std::function<void(int round, const std::string& reports)>& after) {
  std::mt19937 rng(loop.seed);
  std::uniform_int_distribution<std::int64_t> delay(0, loop.max_delay.count());
  const pid_t parent = ::getpid();
  for (int round = 0; round < loop.rounds; ++round) {
    int ready[2];
    int reports[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(reports), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      ::close(reports[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);  // the parent died before the death signal was armed
      child(KillChild(ready[1], reports[1]));
      ::_exit(3);
    }
    ::close(ready[1]);
    ::close(reports[1]);
    char go = 0;
    const bool got_ready = ::read(ready[0], &go, 1) == 1;
    ::close(ready[0]);
    if (got_ready) std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string reported;
    char buf[4096];
    for (ssize_t n; (n = ::read(reports[0], buf, sizeof buf)) > 0;) reported.append(buf, static_cast<std::size_t>(n));
    ::close(reports[0]);
    ASSERT_TRUE(got_ready) << "round " << round << ": the child ended before it was ready: " << status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << round << ": the child ended on its own: " << status;
    after(round, reported);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace cvn::test
