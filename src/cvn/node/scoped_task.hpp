// A task that lives only as long as one wait of the task that started it, and the biased race of
// such a task against a select source (looked at first on every wake-up). Used where a long
// operation (a connect, a barrier, a packet loop) must lose to a shutdown or a cancellation.
#pragma once

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include "cvn/platform/runtime.hpp"
#include "cvn/platform/select.hpp"

namespace cvn::node {

// Owns a started task and aborts it when dropped, also when the holder unwinds because it was
// aborted itself. A destructor cannot wait: a dropped task unwinds at its own next wait, shortly
// after its holder; only `stop()` waits until it has.
template <class T>
class ScopedTask {
 public:
  explicit ScopedTask(asio::awaitable<T> op) : handle_(platform::spawn(std::move(op))) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&&) = delete;
  ScopedTask(const ScopedTask&) = delete;
  ~ScopedTask() { handle_.abort(); }

  platform::JoinHandle<T>& handle() { return handle_; }
  // Aborts the task and waits until it has unwound (its sockets and guards are gone).
  asio::awaitable<void> stop() {
    handle_.abort();
    (void)co_await handle_.join();
  }

 private:
  platform::JoinHandle<T> handle_;
};

// The value of a finished scoped task: a panic passes through as its exception; a task cancelled
// from outside counts as the caller being cancelled.
template <class T>
T scoped_task_value(platform::JoinResult<T> r) {
  if (!r) {
    if (r.error().is_panic()) std::rethrow_exception(r.error().exception());
    throw std::system_error(asio::error::operation_aborted);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Runs `op` as a scoped task while watching `source`; on every wake-up the source is looked at
// first. Nothing when the source fired first (the task has then been stopped and has unwound).
template <class S, class T>
asio::awaitable<std::optional<T>> unless_first(S& source, asio::awaitable<T> op) {
  ScopedTask<T> task(std::move(op));
  using Outcome = std::optional<platform::JoinResult<T>>;
  Outcome done = co_await platform::select(
      platform::on(source, [](auto&&) -> Outcome { return std::nullopt; }),
      platform::on(task.handle(), [](platform::JoinResult<T> r) -> Outcome { return Outcome(std::move(r)); }));
  if (!done) {
    co_await task.stop();
    co_return std::nullopt;
  }
  co_return scoped_task_value<T>(std::move(*done));
}

}  // namespace cvn::node
