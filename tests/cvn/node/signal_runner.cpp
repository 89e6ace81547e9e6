// Test helper, two ways of running (log lines go to stdout in both):
// - without arguments: installs the runtime's signal handling, says "runner ready", then waits
//   until its standard input closes and reports how many notices the channel held;
// - with `--config <dir>`: installs the signal handling, starts a whole stack runtime on that
//   configuration directory, says "runner started" with the instance mode, and runs until a signal
//   or the end of its standard input, then shuts the runtime down ("runner stopped"). A failed
//   start-up is "runner start failed" with the error, and exit status 1. With `--discovery` after
//   the directory, interface discovery is enabled once the stack runs, as the message daemon does,
//   with the counting stamper of the tests ("runner discovery enabled").
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/stack/discovery_subscription.hpp"
#include "cvn/stack/startup.hpp"
#include "cvn/node/lifecycle.hpp"
#include "cvn/test/discovery_stamper.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

using namespace cvn;

namespace {

void wait_for_stdin_end() {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) break;
  }
}

int run_signals_only() {
  platform::Runtime rt(platform::Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  node::ShutdownSignal shutdown;
  auto notices = rt.block_on([](node::ShutdownSignal s) -> asio::awaitable<node::lifecycle::ShutdownNoticeReceiver> {
    co_return node::lifecycle::install_signal_handlers(std::move(s));
  }(shutdown));
  platform::log::info("runner ready");

  wait_for_stdin_end();
  std::size_t units = 0;
  while (notices.try_recv()) ++units;
  platform::log::info("runner done", {{"triggered", shutdown.is_triggered()}, {"units", units}});
  return 0;
}

int run_stack(const std::string& config_dir, bool discovery) {
  platform::Runtime rt(platform::Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  node::ShutdownSignal shutdown;
  // The end of standard input asks for the same orderly end as a signal.
  std::thread input_watch([shutdown]() mutable {
    wait_for_stdin_end();
    shutdown.trigger();
  });
  input_watch.detach();
  const int status = rt.block_on([](node::ShutdownSignal s, std::string dir, bool discover) -> asio::awaitable<int> {
    auto notices = node::lifecycle::install_signal_handlers(s);
    stack::RuntimeInputs inputs;
    inputs.config_dir = dir;
    inputs.shutdown = s;
    auto handle = co_await stack::init(std::move(inputs));
    if (!handle) {
      platform::log::info("runner start failed", {{"error", handle.error().message()}});
      co_return 1;
    }
    platform::log::info("runner started", {{"mode", std::string(node::to_string(handle->instance_mode))}});
    if (discover) {
      co_await stack::enable_on_network_discovery(*handle, std::make_shared<test::CountingStamper>());
      platform::log::info("runner discovery enabled");
    }
    co_await s.wait();
    co_await handle->shutdown_and_wait();
    platform::log::info("runner stopped");
    co_return 0;
  }(shutdown, config_dir, discovery));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::log::init_stdout(false);
  platform::log::set_level(platform::log::Level::Debug);
  if (argc >= 3 && std::string_view(argv[1]) == "--config") {
    return run_stack(argv[2], argc == 4 && std::string_view(argv[3]) == "--discovery");
  }
  return run_signals_only();
}
