// The runtime's threads, its list of live tasks and the abort path of every task.
#include "cvn/platform/runtime.hpp"

#include "cvn/platform/log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace cvn::platform {

namespace {
thread_local Runtime* current_runtime = nullptr;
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
  for (;;) {
    auto seen = done_.epoch();
    if (is_finished()) return;
    blocking_wait(done_, seen);
  }
}

void report_detached_failure(const JoinError& e) {
  log::error("detached task failed", {{"error", e.message()}});
}

void no_current_runtime(const char* what) {
  log::error("called with no current runtime", {{"operation", what}});
  std::abort();
}

}  // namespace detail

Runtime::CurrentGuard::CurrentGuard(Runtime* rt) : previous(current_runtime) { current_runtime = rt; }
Runtime::CurrentGuard::~CurrentGuard() { current_runtime = previous; }

Runtime* Runtime::current() { return current_runtime; }

Runtime::Runtime(Options opts) {
  work_.emplace(io_.get_executor());
  blocking_work_.emplace(blocking_io_.get_executor());
  unsigned workers = opts.worker_threads == 0 ? 1 : opts.worker_threads;
  unsigned blockers = opts.blocking_threads == 0 ? 1 : opts.blocking_threads;
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      current_runtime = this;
      io_.run();
    });
  }
  for (unsigned i = 0; i < blockers; ++i) {
    blocking_.emplace_back([this] {
      current_runtime = this;
      blocking_io_.run();
    });
  }
}

Runtime::~Runtime() {
  // Abort every task still alive and let them unwind, so frames waiting in channels are released.
  std::vector<std::shared_ptr<detail::TaskCore>> live;
  {
    std::lock_guard lock(tasks_mu_);
    for (auto& [id, w] : tasks_)
      if (auto t = w.lock()) live.push_back(std::move(t));
  }
  for (auto& t : live) t->abort();
  live.clear();
  {
    std::unique_lock lock(tasks_mu_);
    tasks_cv_.wait_for(lock, std::chrono::seconds(5), [this] {
      for (auto& [id, w] : tasks_) {
        auto t = w.lock();
        if (t && !t->blocking_) return false;
      }
      return true;
    });
  }
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  blocking_work_.reset();
  blocking_io_.stop();
  for (auto& t : blocking_) t.join();
}

std::size_t Runtime::live_tasks() const {
  std::lock_guard lock(tasks_mu_);
  return tasks_.size();
}

void Runtime::register_task(const std::shared_ptr<detail::TaskCore>& t) {
  std::lock_guard lock(tasks_mu_);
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
