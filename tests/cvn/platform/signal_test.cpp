/*
 * Sends real signals to the test process and checks how a registered stream hands them to a
 * coroutine waiting in recv. Registration comes before the first kill, because the default action
 * of SIGUSR1 and SIGUSR2 would end the whole test program. Other cases cover refused signal
 * numbers, the handler that outlives its stream, and a wait cut short by aborting its task.
 */
#include "cvn/platform/signal.hpp"

#include "cvn/test/runtime.hpp"
#include "cvn/platform/runtime.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <csignal>

namespace cvn::platform::signal_test {
namespace {

using test::small_runtime;

TEST(SignalStream, DeliveryWakesTheWaiterAndEarlyDeliveriesAreKept) {
  Runtime rt(small_runtime());
  rt.block_on([]() -> asio::awaitable<void> {
    auto s = SignalStream::register_signal(SIGUSR1);
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    // Delivered before anyone waits: the next wait still sees it.
    ::kill(::getpid(), SIGUSR1);
    auto first = co_await s->recv();
    EXPECT_TRUE(first.has_value());
    ::kill(::getpid(), SIGUSR1);
    auto second = co_await s->recv();
    EXPECT_TRUE(second.has_value());
  }());
}

TEST(SignalStream, UncatchableOrUnknownSignalsAreRefused) {
  Runtime rt(small_runtime());
  rt.block_on([]() -> asio::awaitable<void> {
    // SIGKILL and SIGSTOP cannot be caught; 0, -1 and NSIG lie just outside the valid numbers, and
    // 1000 far beyond them.
    for (int signo : {SIGKILL, SIGSTOP, 0, -1, NSIG, 1000}) {
      auto s = SignalStream::register_signal(signo);
      EXPECT_FALSE(s.has_value()) << signo;
      if (!s) {
        EXPECT_EQ(s.error().kind(), IoError::Kind::InvalidInput) << signo;
      }
    }
    co_return;
  }());
}

// SIGUSR2's default action ends the process; once registered it must not come back when the
// stream (and even its runtime) is gone.
TEST(SignalStream, DefaultActionStaysReplacedAfterTheStreamIsGone) {
  {
    Runtime rt(small_runtime());
    rt.block_on([]() -> asio::awaitable<void> {
      auto s = SignalStream::register_signal(SIGUSR2);
      EXPECT_TRUE(s.has_value());
      co_return;
    }());
  }
  // Passing a null new action only reads the current one, after the block above has destroyed
  // stream and runtime.
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &current), 0);
  EXPECT_NE(current.sa_handler, SIG_DFL);
  ::kill(::getpid(), SIGUSR2);
  SUCCEED();  // still running
}

TEST(SignalStream, AbortedWaitEndsTheTaskAsCancelled) {
  Runtime rt(small_runtime());
  auto s = rt.block_on([]() -> asio::awaitable<std::expected<SignalStream, IoError>> {
    co_return SignalStream::register_signal(SIGUSR1);
  }());
  ASSERT_TRUE(s.has_value());
  // The stream is a parameter, not a capture, because the closure is a temporary that dies before
  // the task does. `s` must outlive the task, which the join below ensures.
  auto h = rt.spawn([](SignalStream& st) -> asio::awaitable<void> { (void)co_await st.recv(); }(*s));
  h.abort();
  auto r = h.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
}

}  // namespace
}  // namespace cvn::platform::signal_test
