// The bounded pool of "/get" workers: at most four run on the blocking pool, each holding a read
// guard of the pool's barrier for its whole run; shutdown closes the pool and takes the write side,
// so it waits for the running ones and no new one can start.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "cvn/platform/runtime.hpp"
#include "cvn/platform/sync.hpp"

namespace epistra::daemon {

inline constexpr std::size_t kPnGetWorkerLimit = 4;

struct PnGetWorkerState {
  bool closed = false;
  std::vector<cvn::platform::JoinHandle<void>> workers;
};

struct PnGetWorkers {
  using State = PnGetWorkerState;
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<State> state = std::make_shared<State>();
  cvn::platform::AsyncRwLock barrier;

  static PnGetWorkers make_default() { return PnGetWorkers{}; }

  // Starts `job` on `runtime`'s blocking pool when the pool is open, fewer than four workers run
  // and no shutdown holds or waits for the barrier; false (the job dropped on the spot) otherwise.
  template <class Job>
  static bool spawn(PnGetWorkers& pool, cvn::platform::Runtime& runtime, Job job) {
    std::lock_guard lock(*pool.mu);
    auto& workers = pool.state->workers;
    std::erase_if(workers, [](const cvn::platform::JoinHandle<void>& h) { return h.is_finished(); });
    if (pool.state->closed || workers.size() >= kPnGetWorkerLimit) return false;
    auto guard = pool.barrier.try_read();
    if (!guard) return false;
    workers.push_back(runtime.spawn_blocking([job = std::move(job), guard = std::move(*guard)]() mutable {
      // Declared first, so the guard goes last, after everything the job held.
      auto held = std::move(guard);
      auto body = std::move(job);
      body();
    }));
    return true;
  }

  // Returns once every worker has ended; a worker that failed is warned about.
  static asio::awaitable<void> close_and_join(PnGetWorkers& pool);
};

}  // namespace epistra::daemon
