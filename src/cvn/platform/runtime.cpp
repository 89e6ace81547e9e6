// The runtime's threads, its list of live tasks and the abort path of every task.
#include "cvn/platform/runtime.hpp"

#include "cvn/platform/log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace cvn::platform {

namespace {
thread_local Runtime* current_runtime = nullptr;
// True on a worker thread, and on a deterministic runtime's driving thread while it runs tasks.
thread_local bool runs_tasks = false;

struct RunsTasks {
  bool previous = runs_tasks;
  RunsTasks() { runs_tasks = true; }
  ~RunsTasks() { runs_tasks = previous; }
};

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
}

std::string JoinError::message() const {
  if (kind_ == Kind::Cancelled) return "task was cancelled";
  std::string what = "unknown exception";
  try {
    if (exception_) std::rethrow_exception(exception_);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return "task panicked: " + what;
}

namespace detail {

void TaskCore::abort() {
  abort_requested_.store(true, std::memory_order_release);
  if (blocking_ || is_finished()) return;
  asio::post(executor_, [self = shared_from_this()]() {
    if (self->is_finished() || self->emitted_) return;
    self->emitted_ = true;
    self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void TaskCore::mark_finished() {
  finished_.store(true, std::memory_order_release);
  done_.notify();
}

void TaskCore::wait_blocking() {
  if (runtime_ != nullptr && runtime_->deterministic_) {
    Runtime::CurrentGuard guard(runtime_);
    runtime_->drive([this] { return is_finished(); }, Instant::max(), true);
    return;
  }
  for (;;) {
    auto seen = done_.epoch();
    if (is_finished()) return;
    blocking_wait(done_, seen);
  }
}

void refuse_blocking_on_task_thread(const char* what) {
  if (!runs_tasks) return;
  log::error("blocking call refused on a thread that runs tasks (await instead)", {{"operation", what}});
  std::fprintf(stderr, "blocking call refused on a thread that runs tasks (await instead) operation=%s\n", what);
  std::abort();
}

void report_detached_failure(const JoinError& e) {
  log::error("detached task failed", {{"error", e.message()}});
}

void no_current_runtime(const char* what) {
  log::error("called with no current runtime", {{"operation", what}});
  std::abort();
}

std::uint64_t select_seed() {
  static std::atomic<std::uint64_t> counter{0x9e3779b97f4a7c15ull};
  if (Runtime* rt = Runtime::current()) return rt->next_random();
  std::uint64_t c = counter.fetch_add(0x9e3779b97f4a7c15ull);
  return splitmix64(c);
}

}  // namespace detail

Runtime::CurrentGuard::CurrentGuard(Runtime* rt) : previous(current_runtime) { current_runtime = rt; }
Runtime::CurrentGuard::~CurrentGuard() { current_runtime = previous; }

Runtime* Runtime::current() { return current_runtime; }

Runtime::Runtime(Deterministic d)
    : deterministic_(true), seed_(d.seed), rng_state_(d.seed),
      manual_clock_(std::make_unique<ManualClock>(d.wall_start)) {
  work_.emplace(io_.get_executor());
  blocking_work_.emplace(blocking_io_.get_executor());
}

Runtime::Runtime(Options opts) {
  seed_ = (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
  rng_state_ = seed_;
  work_.emplace(io_.get_executor());
  blocking_work_.emplace(blocking_io_.get_executor());
  unsigned workers = opts.worker_threads == 0 ? 1 : opts.worker_threads;
  blocking_cap_ = opts.blocking_threads == 0 ? 1 : opts.blocking_threads;
  blocking_keep_alive_ = opts.blocking_keep_alive < Duration::zero() ? Duration::zero() : opts.blocking_keep_alive;
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      current_runtime = this;
      runs_tasks = true;
      io_.run();
    });
  }
}

void Runtime::blocking_job_queued() {
  if (deterministic_) return;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(blocking_mu_);
    ++blocking_queued_;
    if (!blocking_stopping_ && blocking_queued_ > blocking_idle_ && blocking_.size() < blocking_cap_) {
      ++blocking_idle_;
      blocking_.emplace_back([this] { blocking_thread_main(); });
    }
    ended.swap(blocking_retired_);
  }
  for (auto& t : ended) t.join();
}

void Runtime::blocking_job_started() {
  if (deterministic_) return;
  std::lock_guard lock(blocking_mu_);
  --blocking_queued_;
  --blocking_idle_;
}

void Runtime::blocking_job_finished() {
  if (deterministic_) return;
  std::lock_guard lock(blocking_mu_);
  ++blocking_idle_;
}

void Runtime::blocking_thread_main() {
  current_runtime = this;
  for (;;) {
    // A zero wait runs nothing in Asio, so a ready job is taken first without waiting.
    std::size_t ran = blocking_io_.poll_one();
    if (ran == 0) ran = blocking_io_.run_one_for(blocking_keep_alive_);
    // The decision to retire and leaving the idle count are one step: a job posted between them
    // would see this thread as free, start none, and wait for the next post.
    std::lock_guard lock(blocking_mu_);
    // A job counted but not yet taken keeps the thread: the poster may have seen it as free.
    if (!blocking_stopping_ && (ran > 0 || blocking_queued_ > 0)) continue;
    --blocking_idle_;
    const auto self = std::this_thread::get_id();
    for (auto it = blocking_.begin(); it != blocking_.end(); ++it) {
      if (it->get_id() == self) {
        blocking_retired_.push_back(std::move(*it));
        blocking_.erase(it);
        break;
      }
    }
    blocking_cv_.notify_all();
    return;
  }
}

std::size_t Runtime::blocking_thread_count() const {
  std::lock_guard lock(blocking_mu_);
  return blocking_.size();
}

Runtime::~Runtime() {
  if (deterministic_) {
    // Abort and run until every task has unwound; a task spawned while others unwind is aborted on
    // the next round.
    CurrentGuard guard(this);
    {
      std::lock_guard lock(tasks_mu_);
      closing_ = true;
    }
    for (int round = 0; round < 1000; ++round) {
      std::vector<std::shared_ptr<detail::TaskCore>> live;
      {
        std::lock_guard lock(tasks_mu_);
        for (auto& [id, w] : tasks_)
          if (auto t = w.lock()) live.push_back(std::move(t));
      }
      if (live.empty()) break;
      for (auto& t : live) t->abort();
      live.clear();
      run_until_idle();
    }
    work_.reset();
    blocking_work_.reset();
    if (live_tasks() > 0) {
      log::error("runtime shut down with tasks that did not unwind; their executor is leaked",
                 {{"tasks", std::to_string(live_tasks())}});
      (void)io_owner_.release();
    }
    return;
  }
  // Close the task list (tasks spawned from now on start aborted), then abort and wait until every
  // task has unwound. A task spawned by one that unwinds is covered by the flag; the loop repeats the
  // abort for anything registered between a snapshot and the flag.
  {
    std::lock_guard lock(tasks_mu_);
    closing_ = true;
  }
  using namespace std::chrono_literals;
  const auto grace_end = std::chrono::steady_clock::now() + 5s;
  bool stuck = false;
  for (;;) {
    std::vector<std::shared_ptr<detail::TaskCore>> live;
    {
      std::lock_guard lock(tasks_mu_);
      for (auto& [id, w] : tasks_)
        if (auto t = w.lock(); t && !t->blocking_) live.push_back(std::move(t));
    }
    if (live.empty()) break;
    for (auto& t : live) t->abort();
    live.clear();
    std::unique_lock lock(tasks_mu_);
    auto quiet = [this] {
      for (auto& [id, w] : tasks_) {
        auto t = w.lock();
        if (t && !t->blocking_) return false;
      }
      return true;
    };
    if (tasks_cv_.wait_until(lock, grace_end, quiet)) break;
    if (std::chrono::steady_clock::now() >= grace_end) {
      stuck = true;
      break;
    }
  }
  {
    // Blocking jobs not started yet never start.
    std::lock_guard lock(tasks_mu_);
    for (auto& [id, w] : tasks_)
      if (auto t = w.lock(); t && t->blocking_) t->abort_requested_.store(true, std::memory_order_release);
  }
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(blocking_mu_);
    blocking_stopping_ = true;
    blocking_work_.reset();
    blocking_io_.stop();
    // Running jobs finish first; every thread then moves itself to the retired list.
    blocking_cv_.wait(lock, [this] { return blocking_.empty(); });
    ended.swap(blocking_retired_);
  }
  for (auto& t : ended) t.join();
  if (stuck) {
    // A task is still parked and could later post to this context's strands: leave the context
    // alive rather than free memory a parked frame still points to.
    log::error("runtime shut down with tasks that did not unwind; their executor is leaked",
               {{"tasks", std::to_string(live_tasks())}});
    (void)io_owner_.release();
  }
}

std::size_t Runtime::live_tasks() const {
  std::lock_guard lock(tasks_mu_);
  return tasks_.size();
}

const Clock& Runtime::clock() const {
  if (manual_clock_) return *manual_clock_;
  return system_clock();
}

ManualClock& Runtime::manual_clock() {
  require_deterministic("manual_clock");
  return *manual_clock_;
}

std::uint64_t Runtime::next_random() {
  std::lock_guard lock(rng_mu_);
  return splitmix64(rng_state_);
}

void Runtime::require_deterministic(const char* what) const {
  if (deterministic_) return;
  log::error("only a deterministic runtime can be driven by hand", {{"operation", what}});
  std::abort();
}

std::size_t Runtime::run_until_idle() {
  require_deterministic("run_until_idle");
  CurrentGuard guard(this);
  std::size_t total = 0;
  for (;;) {
    std::size_t n;
    {
      RunsTasks running;
      n = io_.poll();
      n += blocking_io_.poll();
    }
    if (io_.stopped()) io_.restart();
    if (blocking_io_.stopped()) blocking_io_.restart();
    if (n == 0) return total;
    total += n;
  }
}

void Runtime::advance(Duration d) {
  require_deterministic("advance");
  drive([] { return false; }, saturating_add(manual_clock_->now(), d), false);
}

bool Runtime::run_until(const std::function<bool()>& done, Duration virtual_limit) {
  require_deterministic("run_until");
  return drive(done, saturating_add(manual_clock_->now(), virtual_limit), true);
}

bool Runtime::drive(const std::function<bool()>& done, Instant limit, bool wait_for_io) {
  CurrentGuard guard(this);
  using namespace std::chrono_literals;
  auto quiet_since = std::chrono::steady_clock::now();
  for (;;) {
    run_until_idle();
    if (done()) return true;
    auto next = manual_clock_->next_deadline();
    if (next && *next <= limit) {
      manual_clock_->advance_to(*next);
      continue;
    }
    if (wait_for_io && io_in_flight_.load() > 0) {
      // Nothing virtual is left before the limit, but the kernel may still complete a socket
      // operation: wait for it in real time, bounded.
      std::size_t ran;
      {
        RunsTasks running;
        ran = io_.run_one_for(20ms);
      }
      if (ran > 0) {
        quiet_since = std::chrono::steady_clock::now();
        continue;
      }
      if (io_.stopped()) io_.restart();
      if (std::chrono::steady_clock::now() - quiet_since < 2s) continue;
    }
    if (limit != Instant::max() && manual_clock_->now() < limit) {
      manual_clock_->advance_to(limit);
      run_until_idle();
    }
    return done();
  }
}

Runtime::IoInFlight::IoInFlight() : rt_(Runtime::current()) {
  if (rt_ != nullptr && rt_->deterministic_) rt_->io_in_flight_.fetch_add(1);
  else rt_ = nullptr;
}

Runtime::IoInFlight::~IoInFlight() {
  if (rt_ != nullptr) rt_->io_in_flight_.fetch_sub(1);
}

void Runtime::register_task(const std::shared_ptr<detail::TaskCore>& t) {
  std::lock_guard lock(tasks_mu_);
  if (closing_) t->abort_requested_.store(true, std::memory_order_release);
  t->registry_id_ = next_task_id_++;
  tasks_.emplace(t->registry_id_, t);
}

void Runtime::unregister_task(detail::TaskCore& t) {
  std::lock_guard lock(tasks_mu_);
  tasks_.erase(t.registry_id_);
  tasks_cv_.notify_all();
}

bool spawn_detached_if_current(asio::awaitable<void> task) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) {
    log::warn("no runtime is current: clean-up task not started");
    return false;
  }
  rt->spawn(std::move(task)).detach();
  return true;
}

}  // namespace cvn::platform
