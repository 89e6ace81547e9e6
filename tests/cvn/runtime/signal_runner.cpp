// Test helper: installs the runtime's signal handling, says "runner ready", then waits until its
// standard input closes and reports how many notices the channel held. Log lines go to stdout.
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/runtime/lifecycle.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

using namespace cvn;

int main() {
  platform::log::init_stdout(false);
  platform::log::set_level(platform::log::Level::Debug);
  platform::Runtime rt(platform::Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  runtime::ShutdownSignal shutdown;
  auto notices = rt.block_on([](runtime::ShutdownSignal s) -> asio::awaitable<runtime::lifecycle::ShutdownNoticeReceiver> {
    co_return runtime::lifecycle::install_signal_handlers(std::move(s));
  }(shutdown));
  platform::log::info("runner ready");

  char buf[64];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) break;
  }
  std::size_t units = 0;
  while (notices.try_recv()) ++units;
  platform::log::info("runner done", {{"triggered", shutdown.is_triggered()}, {"units", units}});
  return 0;
}
