// Signal watchers: each registers at install time (so a failure is reported before start-up goes
// on), then waits in a detached task for its first delivery and triggers the shutdown.
#include "cvn/node/lifecycle.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/signal.hpp"

#include <csignal>
#include <utility>

namespace cvn::node::lifecycle {

namespace log = platform::log;

namespace {

// Takes a stream that is already registered, so the only failure left is the wait itself, which
// ends the task without triggering anything.
asio::awaitable<void> watch_signal(platform::SignalStream stream, ShutdownSignal shutdown,
                                   ShutdownNoticeSender notices, std::string_view name) {
  auto delivered = co_await stream.recv();
  if (!delivered) co_return;
  signal_shutdown(std::move(shutdown), std::move(notices), name);
}

// Registers inside the task, not at install time, so a failure here reaches the log only and the
// installer has already returned.
asio::awaitable<void> watch_ctrl_c(ShutdownSignal shutdown, ShutdownNoticeSender notices, int interrupt_signo) {
  auto stream = platform::SignalStream::register_signal(interrupt_signo);
  if (!stream) {
    log::warn("Ctrl-C registration failed; shutdown not triggered", {{"error", stream.error().message()}});
    co_return;
  }
  auto delivered = co_await stream->recv();
  if (!delivered) {
    log::warn("Ctrl-C registration failed; shutdown not triggered", {{"error", delivered.error().message()}});
    co_return;
  }
  signal_shutdown(std::move(shutdown), std::move(notices), "Ctrl-C");
}

}  // namespace

// The latch is triggered before the notice is posted, so whoever receives a notice finds the
// shutdown already under way.
void signal_shutdown(ShutdownSignal shutdown, ShutdownNoticeSender notices, std::string_view name) {
  log::info("received shutdown signal", {{"signal", name}});
  shutdown.trigger();
  (void)notices.try_send(ShutdownNotice{});
}

void spawn_ctrl_c_handler(ShutdownSignal shutdown, ShutdownNoticeSender notices) {
  detail::spawn_ctrl_c_handler_for(std::move(shutdown), std::move(notices), SIGINT);
}

ShutdownNoticeReceiver install_signal_handlers(ShutdownSignal shutdown) {
  return detail::install_signal_handlers_for(std::move(shutdown), SIGINT, SIGTERM);
}

OperatorStop install_operator_stop(ShutdownSignal shutdown) {
  // A fresh latch, separate from the caller's: triggering shutdown elsewhere leaves it untouched,
  // because the forwarding below runs one way only.
  ShutdownSignal signalled;
  auto notices = install_signal_handlers(signalled);
  // The latches are passed as parameters, which are copied into the coroutine frame. Captures
  // would live in the temporary lambda object and dangle once this statement ends.
  platform::spawn([](ShutdownSignal from, ShutdownSignal to) -> asio::awaitable<void> {
    co_await from.wait();
    to.trigger();
  }(signalled, std::move(shutdown))).detach();
  return OperatorStop{std::move(signalled), std::move(notices)};
}

namespace detail {

void spawn_ctrl_c_handler_for(ShutdownSignal shutdown, ShutdownNoticeSender notices, int interrupt_signo) {
  platform::spawn(watch_ctrl_c(std::move(shutdown), std::move(notices), interrupt_signo)).detach();
}

ShutdownNoticeReceiver install_signal_handlers_for(ShutdownSignal shutdown, int interrupt_signo, int terminate_signo) {
  // Each watcher started below gets its own copy of the sender and of the shutdown signal.
  auto [notices, receiver] = std::move(*platform::mpsc::channel<ShutdownNotice>(1));

  if (auto sigint = platform::SignalStream::register_signal(interrupt_signo)) {
    platform::spawn(watch_signal(std::move(*sigint), shutdown, notices, "SIGINT")).detach();
  } else {
    // The fallback watches SIGINT itself, whatever interrupt_signo was, so a number that cannot be
    // registered still leaves Ctrl-C working if SIGINT can be.
    log::warn("SIGINT registration failed; falling back to ctrl_c", {{"error", sigint.error().message()}});
    spawn_ctrl_c_handler(shutdown, notices);
  }

  if (auto sigterm = platform::SignalStream::register_signal(terminate_signo)) {
    platform::spawn(watch_signal(std::move(*sigterm), shutdown, notices, "SIGTERM")).detach();
  } else {
    // There is no fallback here; the other watchers are installed all the same.
    log::warn("SIGTERM registration failed", {{"error", sigterm.error().message()}});
  }

  // A closed terminal (or a service manager's hang-up) would otherwise end the process at once,
  // without the drain and without saving state: it stops the program as SIGTERM does.
  if (auto sighup = platform::SignalStream::register_signal(SIGHUP)) {
    platform::spawn(watch_signal(std::move(*sighup), shutdown, notices, "SIGHUP")).detach();
  } else {
    log::warn("SIGHUP registration failed", {{"error", sighup.error().message()}});
  }
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(receiver);
}

}  // namespace detail
}  // namespace cvn::node::lifecycle
