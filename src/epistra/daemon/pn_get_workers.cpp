/*
 * Shuts the worker pool down in order: new jobs are refused, the running ones are waited for
 * through the barrier, and then their handles are joined.
 */
#include "epistra/daemon/pn_get_workers.hpp"

#include "cvn/platform/log.hpp"

namespace epistra::daemon {

asio::awaitable<void> PnGetWorkers::close_and_join(PnGetWorkers& pool) {
  {
    std::lock_guard lock(*pool.mu);
    pool.state->closed = true;
  }
  auto write = co_await pool.barrier.write();
  std::vector<cvn::platform::JoinHandle<void>> running;
  {
    // Swapped out so that no join is awaited under the mutex.
    std::lock_guard lock(*pool.mu);
    running.swap(pool.state->workers);
  }
  for (auto& worker : running) {
    auto ended = co_await worker.join();
    if (!ended) cvn::platform::log::warn("PN get worker failed during shutdown", {{"error", ended.error().message()}});
  }
}

}  // namespace epistra::daemon
