/*
 * Checks how termination signals turn into one shutdown trigger plus a notice on a channel. The
 * first tests call the signal function directly or pass signal numbers that cannot be caught, to
 * force the failure paths, and read the outcome from a log sink held in memory. The last one
 * starts a separate program, sends it real signals and follows its output, waiting for each
 * expected line before it sends the next signal.
 */
#include "cvn/node/lifecycle.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

namespace cvn::node::lifecycle_test {
namespace {

using platform::Runtime;
namespace log = platform::log;

// Counts matches that do not overlap, since the search resumes behind each hit: "aa" occurs twice
// in "aaaa". The needle must not be empty, or the search would not move forward.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(SignalShutdown, TriggersOnceAndKeepsOneNotice) {
  log::MemorySink sink(log::Level::Debug);
  ShutdownSignal shutdown;
  auto [tx, rx] = std::move(*platform::mpsc::channel<lifecycle::ShutdownNotice>(1));
  lifecycle::signal_shutdown(shutdown, tx, "SIGINT");
  // The repeated signal is still logged, but the trigger has already fired, so the line about
  // notifying waiters appears once.
  lifecycle::signal_shutdown(shutdown, tx, "SIGTERM");
  EXPECT_TRUE(shutdown.is_triggered());
  auto received = sink.records();
  std::vector<std::string> names;
  for (const auto& r : received)
    if (r.message == "received shutdown signal") names.push_back(r.field("signal").value_or(""));
  EXPECT_EQ(names, (std::vector<std::string>{"SIGINT", "SIGTERM"}));
  EXPECT_EQ(sink.count("shutdown triggered, notifying waiters"), 1u);
  EXPECT_TRUE(rx.try_recv());
  EXPECT_FALSE(rx.try_recv());  // the second notice found the channel full

  // A receiver that is gone loses nothing but the notice.
  { auto gone = std::move(rx); }
  lifecycle::signal_shutdown(shutdown, tx, "SIGINT");
  EXPECT_EQ(sink.count("received shutdown signal"), 3u);
}

// When the interrupt signal cannot be registered the Ctrl-C notification stands in for it; a
// terminate signal that cannot be registered is only reported.
TEST(SignalHandlers, RegistrationFailuresFallBackToCtrlC) {
  log::MemorySink sink(log::Level::Debug);
  Runtime rt(Runtime::Deterministic{.seed = 5});
  ShutdownSignal shutdown;
  auto notices = rt.block_on([](ShutdownSignal s) -> asio::awaitable<lifecycle::ShutdownNoticeReceiver> {
    // SIGKILL and SIGSTOP cannot be caught on POSIX systems, so both registrations are certain to
    // fail.
    co_return lifecycle::detail::install_signal_handlers_for(std::move(s), SIGKILL, SIGSTOP);
  }(shutdown));
  auto fallback = sink.find("SIGINT registration failed; falling back to ctrl_c");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->level, log::Level::Warn);
  EXPECT_FALSE(fallback->field("error").value_or("").empty());
  auto term = sink.find("SIGTERM registration failed");
  ASSERT_TRUE(term);
  EXPECT_FALSE(term->field("error").value_or("").empty());

  rt.run_until_idle();  // the fallback task registers and waits
  // By default SIGINT ends the process, here the test itself, so it may be sent only after the
  // fallback has its handler in place.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(rt.run_until([&] { return shutdown.is_triggered(); }));
  auto received = sink.find("received shutdown signal");
  ASSERT_TRUE(received);
  // The label differs from "SIGINT", which shows that the fallback and not the regular watcher
  // reported the signal.
  EXPECT_EQ(received->field("signal"), "Ctrl-C");
  EXPECT_TRUE(notices.try_recv());
}

// The fallback that cannot register either leaves the signal untriggered and says so.
TEST(SignalHandlers, CtrlCFallbackThatCannotRegisterDoesNotTrigger) {
  log::MemorySink sink(log::Level::Debug);
  Runtime rt(Runtime::Deterministic{.seed = 6});
  ShutdownSignal shutdown;
  auto [tx, rx] = std::move(*platform::mpsc::channel<lifecycle::ShutdownNotice>(1));
  rt.block_on([](ShutdownSignal s, lifecycle::ShutdownNoticeSender t) -> asio::awaitable<void> {
    // With a signal that cannot be caught, the last resort fails too; the warning is then the only
    // trace, with no trigger and no notice.
    lifecycle::detail::spawn_ctrl_c_handler_for(std::move(s), std::move(t), SIGKILL);
    co_return;
  }(shutdown, tx));
  rt.run_until_idle();
  auto warning = sink.find("Ctrl-C registration failed; shutdown not triggered");
  ASSERT_TRUE(warning);
  EXPECT_FALSE(warning->field("error").value_or("").empty());
  EXPECT_FALSE(shutdown.is_triggered());
  EXPECT_FALSE(rx.try_recv());
}

// Everything the child prints until it closes its output, or until `needle` shows up.
asio::awaitable<bool> read_until(platform::ChildStdout& out, std::string& text, const std::string& needle) {
  std::array<std::uint8_t, 512> buf{};
  // The text is kept across calls and searched as a whole, so a needle split over two reads is
  // still found, and one that arrived earlier returns at once. A caller therefore has to wait for
  // text that has not been seen before.
  while (needle.empty() || text.find(needle) == std::string::npos) {
    auto n = co_await out.read(buf);
    // End of output or a read error is a success only when no needle was given, as the caller then
    // asked to read to the end.
    if (!n || *n == 0) co_return needle.empty();
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return true;
}

TEST(SignalHandlers, InterruptThenTerminateToARunningProgram) {
  Runtime rt(Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  rt.block_on([]() -> asio::awaitable<void> {
    std::vector<std::string> argv{CVN_SIGNAL_RUNNER};
    auto child = co_await platform::ChildProcess::spawn(argv);
    EXPECT_TRUE(child.has_value());
    // ASSERT macros contain a plain return, which a coroutine does not allow, so a failed
    // expectation is followed by an explicit co_return.
    if (!child) co_return;
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    std::string text;
    const std::string ready = "runner ready";
    EXPECT_TRUE(co_await read_until(*out, text, ready));
    EXPECT_TRUE(child->kill(SIGINT).has_value());
    const std::string first = "received shutdown signal signal=SIGINT";
    EXPECT_TRUE(co_await read_until(*out, text, first));
    EXPECT_TRUE(child->kill(SIGTERM).has_value());
    const std::string second = "received shutdown signal signal=SIGTERM";
    EXPECT_TRUE(co_await read_until(*out, text, second));
    // A second interrupt finds no watcher but must not end the program either.
    EXPECT_TRUE(child->kill(SIGINT).has_value());
    in.reset();
    // Reading to the end of the output first makes sure the counts below cover all that was
    // printed.
    EXPECT_TRUE(co_await read_until(*out, text, ""));
    auto status = co_await child->wait();
    EXPECT_TRUE(status.has_value());
    if (status) {
      EXPECT_EQ(*status, (platform::ExitStatus{0, std::nullopt})) << text;
    }

    // Three signals were sent but two are reported: the last interrupt leaves no line.
    EXPECT_EQ(count_of(text, "received shutdown signal"), 2u) << text;
    EXPECT_EQ(count_of(text, "shutdown triggered, notifying waiters"), 1u) << text;
    EXPECT_EQ(count_of(text, "runner done triggered=true units=1"), 1u) << text;
  }());
}

}  // namespace
}  // namespace cvn::node::lifecycle_test
