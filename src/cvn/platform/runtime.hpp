// The process's async runtime: an io_context run by a few threads, a pool for blocking jobs, tasks
// with join handles, strands. A program's `main` builds one and blocks on its main task.
#pragma once

#include "cvn/platform/clock.hpp"
#include "cvn/platform/wait_queue.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cvn::platform {

class Runtime;

// Why a task produced no value.
class JoinError {
 public:
  enum class Kind { Cancelled, Panicked };

  static JoinError cancelled() { return JoinError(Kind::Cancelled, nullptr); }
  static JoinError panicked(std::exception_ptr e) { return JoinError(Kind::Panicked, std::move(e)); }

  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  bool is_panic() const { return kind_ == Kind::Panicked; }
  // The exception a panicked task threw.
  std::exception_ptr exception() const { return exception_; }
  // "task was cancelled" or "task panicked: <what>".
  std::string message() const;

 private:
  JoinError(Kind k, std::exception_ptr e) : kind_(k), exception_(std::move(e)) {}
  Kind kind_;
  std::exception_ptr exception_;
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

// State shared by a task, its join handle and the runtime's list of live tasks.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore(Runtime* rt, asio::any_io_executor ex, bool blocking)
      : runtime_(rt), executor_(std::move(ex)), blocking_(blocking) {}
  virtual ~TaskCore() = default;
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  // Requests cancellation; safe from any thread, any number of times.
  void abort();
  bool is_finished() const { return finished_.load(std::memory_order_acquire); }
  bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }
  EventCount& done() { return done_; }
  const asio::any_io_executor& executor() const { return executor_; }
  asio::cancellation_signal& signal() { return signal_; }
  void set_detached() { detached_.store(true, std::memory_order_release); }
  bool detached() const { return detached_.load(std::memory_order_acquire); }
  // Blocks the calling (non-runtime) thread until the task has finished.
  void wait_blocking();

 protected:
  void mark_finished();

 private:
  friend class cvn::platform::Runtime;
  Runtime* runtime_;
  asio::any_io_executor executor_;
  bool blocking_;
  asio::cancellation_signal signal_;  // touched only on executor_
  EventCount done_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> detached_{false};
  bool emitted_ = false;  // on executor_
  std::uint64_t registry_id_ = 0;
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;

  void finish(JoinResult<T> r) {
    {
      std::lock_guard lock(mu_);
      result_.emplace(std::move(r));
    }
    mark_finished();
  }
  std::optional<JoinResult<T>> take() {
    std::lock_guard lock(mu_);
    auto r = std::move(result_);
    result_.reset();
    return r;
  }

 private:
  std::mutex mu_;
  std::optional<JoinResult<T>> result_;
};

// Reports a detached task's failure (nobody else will see it).
void report_detached_failure(const JoinError& e);
// A broken invariant: async work started with no runtime to run it.
[[noreturn]] void no_current_runtime(const char* what);

}  // namespace detail

// A view of a task's end for someone other than its owner: it cannot join or abort the task, only
// learn that it ended and whether it was asked to stop.
class TaskEndWatch {
 public:
  explicit TaskEndWatch(std::shared_ptr<detail::TaskCore> task) : task_(std::move(task)) {}
  bool is_finished() const { return task_->is_finished(); }
  bool abort_requested() const { return task_->abort_requested(); }
  // Completes once the task has finished (at once when it already has).
  asio::awaitable<void> finished() const {
    auto task = task_;
    for (;;) {
      auto seen = task->done().epoch();
      if (task->is_finished()) break;
      co_await detail::async_wait(task->done(), seen);
    }
    co_await detail::throw_if_cancelled();
  }

 private:
  std::shared_ptr<detail::TaskCore> task_;
};

// Owner's view of a spawned task: join (await the result), abort, is_finished. Dropping it detaches
// the task, which keeps running.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      detach();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { detach(); }

  bool valid() const { return st_ != nullptr; }
  bool is_finished() const { return st_ && st_->is_finished(); }
  // A watch of the task's end that others may hold (only on a valid handle).
  TaskEndWatch end_watch() const { return TaskEndWatch(st_); }
  // Cancels the task at its current or next await point; its RAII guards run as it unwinds.
  // A blocking job that has not started yet never starts.
  void abort() {
    if (st_) st_->abort();
  }

  // Waits for the task. The result can be taken once; a second join reports Cancelled.
  asio::awaitable<JoinResult<T>> join() {
    auto st = st_;
    for (;;) {
      auto seen = st->done().epoch();
      if (st->is_finished()) break;
      co_await detail::async_wait(st->done(), seen);
    }
    co_await detail::throw_if_cancelled();
    auto r = st->take();
    if (!r) co_return std::unexpected(JoinError::cancelled());
    co_return std::move(*r);
  }

  // Blocks a plain thread (never a runtime thread) until the task ends.
  JoinResult<T> join_blocking() {
    detail::refuse_blocking_on_task_thread("join_blocking");
    st_->wait_blocking();
    auto r = st_->take();
    if (!r) return std::unexpected(JoinError::cancelled());
    return std::move(*r);
  }

  void detach() {
    if (st_) {
      st_->set_detached();
      st_.reset();
    }
  }

  // select source: ready once the task has finished; the item is its result (taken once, like join).
  using select_item = JoinResult<T>;
  using select_arm = detail::EcArm;
  std::optional<select_item> select_try() {
    if (!st_->is_finished()) return std::nullopt;
    auto r = st_->take();
    if (!r) return select_item(std::unexpected(JoinError::cancelled()));
    return std::move(*r);
  }
  void select_start(select_arm& a, const std::shared_ptr<detail::SelectWaker>& w) { a.start(st_->done(), w); }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

// A strand: tasks spawned on the same strand never run at the same time.
using Strand = asio::strand<asio::io_context::executor_type>;

// For operations built on the blocking calls: logs "blocking call refused on a thread that runs
// tasks (await instead)" with `operation` and aborts when the calling thread runs tasks.
inline void refuse_blocking_on_task_thread(const char* operation) { detail::refuse_blocking_on_task_thread(operation); }

class Runtime {
 public:
  struct Options {
    unsigned worker_threads = 4;
    // The most threads the blocking pool grows to. It starts empty, adds a thread when a job finds
    // none free, and a thread idle for `blocking_keep_alive` retires. Serial lines hold two jobs
    // each (a read of up to 100 ms, a write with its drain), so the cap is far above the cores.
    unsigned blocking_threads = 256;
    Duration blocking_keep_alive = std::chrono::seconds(10);
  };
  // The test mode: no threads of its own. The thread that calls `run_until_idle`, `advance`,
  // `run_until`, `block_on` or `join_blocking` runs every task and blocking job; time is the
  // runtime's ManualClock and moves only from deadline to deadline; `seed` fixes every random
  // choice the runtime makes (a select's random start).
  struct Deterministic {
    std::uint64_t seed = 1;
    double wall_start = 1'700'000'000.0;
  };

  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options opts);
  explicit Runtime(Deterministic d);
  // Aborts every live task, waits for them to unwind, then stops the threads. Blocking jobs already
  // running are waited for; queued ones are dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime whose thread is calling (a worker, a blocking-pool thread, or inside `block_on`).
  static Runtime* current();

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  Strand make_strand() { return asio::make_strand(io_); }

  // Runs `task` on its own strand (one task never runs on two threads at once).
  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task) {
    return spawn_on(make_strand(), std::move(task));
  }

  // Runs `task` on `strand`, shared with other single-owner tasks.
  template <class T>
  JoinHandle<T> spawn_on(Strand strand, asio::awaitable<T> task) {
    auto st = std::make_shared<detail::TaskState<T>>(this, asio::any_io_executor(strand), false);
    register_task(st);
    asio::co_spawn(strand, run_task(st, std::move(task)),
                   asio::bind_cancellation_slot(st->signal().slot(), asio::detached));
    return JoinHandle<T>(std::move(st));
  }

  // Runs a plain function on the blocking pool; an exception it throws becomes a Panicked join error.
  template <class F, class R = std::invoke_result_t<F&>>
  JoinHandle<R> spawn_blocking(F f) {
    auto st = std::make_shared<detail::TaskState<R>>(this, blocking_io_.get_executor(), true);
    register_task(st);
    blocking_job_queued();
    asio::post(blocking_io_, [this, st, f = std::move(f)]() mutable {
      BlockingJobScope running(this);
      if (st->abort_requested()) {
        finish_task(st, JoinResult<R>(std::unexpected(JoinError::cancelled())));
        return;
      }
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          finish_task(st, JoinResult<R>());
        } else {
          finish_task(st, JoinResult<R>(f()));
        }
      } catch (...) {
        finish_task(st, JoinResult<R>(std::unexpected(JoinError::panicked(std::current_exception()))));
      }
    });
    return JoinHandle<R>(std::move(st));
  }

  // Runs `task` to completion from a plain thread (a program's `main`, a test) and returns its
  // value; rethrows what the task threw. Not for use on a runtime thread.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    detail::refuse_blocking_on_task_thread("block_on");
    CurrentGuard guard(this);
    auto h = spawn(std::move(task));
    auto r = h.join_blocking();
    if (!r && r.error().is_cancelled() && deterministic_ && !h.is_finished())
      throw std::runtime_error("deterministic runtime: the task is blocked and nothing is left to wake it");
    if (!r) {
      if (r.error().is_panic()) std::rethrow_exception(r.error().exception());
      throw std::runtime_error(r.error().message());
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // Number of tasks and blocking jobs not yet finished.
  std::size_t live_tasks() const;
  // Threads of the blocking pool now (0 in the test mode, whose driving thread runs the jobs).
  std::size_t blocking_thread_count() const;

  bool is_deterministic() const { return deterministic_; }
  // The clock timers of this runtime's tasks should use: the ManualClock in the test mode, the
  // real clock otherwise.
  const Clock& clock() const;
  // The test mode's clock (aborts on a threaded runtime).
  ManualClock& manual_clock();
  std::uint64_t seed() const { return seed_; }
  // A fresh number from the runtime's seeded sequence (the seed of each new Selector).
  std::uint64_t next_random();

  // --- test mode only (each aborts on a threaded runtime) ---
  // Runs ready tasks and blocking jobs until none is runnable; sockets are polled without blocking.
  // Returns the number of handlers run.
  std::size_t run_until_idle();
  // Moves virtual time forward by `d`, stepping to each pending deadline in order and running what
  // became ready before the next step.
  void advance(Duration d);
  // Runs and moves virtual time (deadline by deadline, at most `virtual_limit` ahead) until `done`
  // holds. When nothing can run and no deadline is pending but sockets are in use, it waits for
  // them in real time (up to 2 s without activity). Returns whether `done` held.
  bool run_until(const std::function<bool()>& done, Duration virtual_limit = max_duration());

  // Socket operations in flight in the test mode (so the runtime knows whether the kernel may
  // still wake a task). Used by the socket wrappers.
  class IoInFlight {
   public:
    IoInFlight();
    ~IoInFlight();
    IoInFlight(const IoInFlight&) = delete;
    IoInFlight& operator=(const IoInFlight&) = delete;

   private:
    Runtime* rt_;
  };

 private:
  friend class detail::TaskCore;
  // The test mode's loop: run, then step time to the next deadline up to `limit`, until `done`.
  bool drive(const std::function<bool()>& done, Instant limit, bool wait_for_io);
  void require_deterministic(const char* what) const;

  struct CurrentGuard {
    explicit CurrentGuard(Runtime* rt);
    ~CurrentGuard();
    Runtime* previous;
  };

  template <class T>
  static asio::awaitable<void> run_task(std::shared_ptr<detail::TaskState<T>> st, asio::awaitable<T> task) {
    if (st->abort_requested()) {
      st->runtime_->finish_task(st, JoinResult<T>(std::unexpected(JoinError::cancelled())));
      co_return;
    }
    std::optional<JoinResult<T>> result;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        result.emplace();
      } else {
        result.emplace(co_await std::move(task));
      }
    } catch (...) {
      // Once aborted, any exceptional exit is the cancellation unwinding (possibly wrapped).
      if (st->abort_requested())
        result.emplace(std::unexpected(JoinError::cancelled()));
      else
        result.emplace(std::unexpected(JoinError::panicked(std::current_exception())));
    }
    st->runtime_->finish_task(st, std::move(*result));
  }

  template <class T>
  void finish_task(const std::shared_ptr<detail::TaskState<T>>& st, JoinResult<T> r) {
    if (!r && r.error().is_panic() && st->detached()) detail::report_detached_failure(r.error());
    st->finish(std::move(r));
    unregister_task(*st);
  }

  void register_task(const std::shared_ptr<detail::TaskCore>& t);
  void unregister_task(detail::TaskCore& t);

  // The blocking pool's bookkeeping (threaded mode only): a queued job starts a thread when no
  // thread is free and the cap allows one.
  void blocking_job_queued();
  void blocking_job_started();
  void blocking_job_finished();
  void blocking_thread_main();
  struct BlockingJobScope {
    explicit BlockingJobScope(Runtime* rt) : rt_(rt) { rt_->blocking_job_started(); }
    ~BlockingJobScope() { rt_->blocking_job_finished(); }
    BlockingJobScope(const BlockingJobScope&) = delete;
    BlockingJobScope& operator=(const BlockingJobScope&) = delete;
    Runtime* rt_;
  };

  bool deterministic_ = false;
  std::uint64_t seed_ = 0;
  std::mutex rng_mu_;
  std::uint64_t rng_state_ = 0;
  std::unique_ptr<ManualClock> manual_clock_;
  std::atomic<std::size_t> io_in_flight_{0};

  // Owned through a pointer so that a shutdown that cannot unwind every task can leave the context
  // (and the strands parked frames would post to) alive instead of freeing it under them.
  std::unique_ptr<asio::io_context> io_owner_ = std::make_unique<asio::io_context>();
  asio::io_context& io_ = *io_owner_;
  asio::io_context blocking_io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_work_;
  std::vector<std::thread> workers_;

  // The blocking pool, under blocking_mu_.
  mutable std::mutex blocking_mu_;
  std::condition_variable blocking_cv_;
  unsigned blocking_cap_ = 0;
  Duration blocking_keep_alive_{};
  std::size_t blocking_queued_ = 0;  // posted, not started
  std::size_t blocking_idle_ = 0;    // threads not running a job
  bool blocking_stopping_ = false;
  std::list<std::thread> blocking_;           // live threads
  std::vector<std::thread> blocking_retired_;  // ended threads, joined later

  mutable std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  std::uint64_t next_task_id_ = 1;
  bool closing_ = false;  // under tasks_mu_: tasks registered from now on start aborted
  std::unordered_map<std::uint64_t, std::weak_ptr<detail::TaskCore>> tasks_;
};

// Spawns on the current runtime; aborts the process when called outside one.
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> task) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) detail::no_current_runtime("spawn");
  return rt->spawn(std::move(task));
}

// For destructors that must start clean-up work: spawns detached on the current runtime, or reports
// and does nothing when no runtime is current (for example at process exit). Returns whether it ran.
bool spawn_detached_if_current(asio::awaitable<void> task);

}  // namespace cvn::platform
