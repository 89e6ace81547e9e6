// Timers on the clock abstraction: sleep, sleep_until, timeout, one-shot deadlines and intervals
// with three missed-tick behaviours. On a ManualClock they fire when the clock is advanced.
#pragma once

#include "cvn/platform/clock.hpp"
#include "cvn/platform/wait_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

namespace cvn::platform {

// What happens to ticks an interval could not deliver on time.
enum class MissedTickBehavior {
  Burst,  // deliver every missed tick at once, then keep the original schedule
  Delay,  // the next tick comes one period after the late one
  Skip,   // drop the missed ticks; the next tick is the next multiple of the period from the start
};

asio::awaitable<void> sleep_until(Instant deadline, const Clock& clock = system_clock());
asio::awaitable<void> sleep(Duration d, const Clock& clock = system_clock());

// The awaited operation did not finish before its deadline.
struct Elapsed {
  std::string message() const { return "deadline has elapsed"; }
};

namespace detail {

// Arms a select on a deadline: a real timer on a real clock, a clock listener on a manual one.
class TimerArm {
 public:
  TimerArm();
  TimerArm(const TimerArm&) = delete;
  TimerArm& operator=(const TimerArm&) = delete;
  ~TimerArm();
  void start(const Clock& clock, Instant deadline, const std::shared_ptr<SelectWaker>& w);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class T>
using Outcome = std::conditional_t<std::is_void_v<T>, std::exception_ptr, std::expected<T, std::exception_ptr>>;

// Runs `a` and stores how it ended in `out`; never throws.
template <class T>
asio::awaitable<void> capture_into(asio::awaitable<T> a, std::optional<Outcome<T>>& out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(a);
      out.emplace();
    } else {
      out.emplace(co_await std::move(a));
    }
  } catch (...) {
    auto e = std::current_exception();
    if constexpr (std::is_void_v<T>) out.emplace(e); else out.emplace(std::unexpected(e));
  }
}

// Runs `op` against `deadline`: the first to finish cancels the other, and both have finished when
// this returns. True when the deadline came first. The same code for every operation type, so it is
// compiled once (in timer.cpp) rather than per `timeout` instantiation.
asio::awaitable<bool> race_deadline(asio::awaitable<void> op, Instant deadline, const Clock& clock);

}  // namespace detail

// Runs `a` for at most `d`; when the time runs out first, `a` is cancelled (its RAII guards run)
// and the result is Elapsed. Whatever `a` completed with is never discarded: if it finished in the
// same instant as the deadline, its value wins. An exception thrown by `a` passes through.
template <class T>
asio::awaitable<std::expected<T, Elapsed>> timeout(Duration d, asio::awaitable<T> a,
                                                   const Clock& clock = system_clock()) {
  auto deadline = saturating_add(clock.now(), d);
  std::optional<detail::Outcome<T>> out;
  bool deadline_first = co_await detail::race_deadline(detail::capture_into(std::move(a), out), deadline, clock);
  if (!out) {
    // The operation never ran (cancelled before it started).
    if (deadline_first) co_return std::unexpected(Elapsed{});
    throw std::system_error(asio::error::operation_aborted);
  }
  auto& r = *out;
  if constexpr (std::is_void_v<T>) {
    if (!r) co_return std::expected<void, Elapsed>();
    if (deadline_first) co_return std::unexpected(Elapsed{});
    std::rethrow_exception(r);
  } else {
    if (r) co_return std::move(*r);
    if (deadline_first) co_return std::unexpected(Elapsed{});
    std::rethrow_exception(r.error());
  }
}

// A one-shot deadline usable in select; stays ready once reached.
class Sleep {
 public:
  Sleep(Instant deadline, const Clock& clock = system_clock()) : clock_(&clock), deadline_(deadline) {}
  static Sleep after(Duration d, const Clock& clock = system_clock()) {
    return Sleep(saturating_add(clock.now(), d), clock);
  }
  Instant deadline() const { return deadline_; }
  void reset(Instant deadline) { deadline_ = deadline; }
  bool is_elapsed() const { return clock_->now() >= deadline_; }
  asio::awaitable<void> wait() const { return sleep_until(deadline_, *clock_); }

  using select_item = std::monostate;
  using select_arm = detail::TimerArm;
  std::optional<select_item> select_try() const {
    if (is_elapsed()) return select_item{};
    return std::nullopt;
  }
  void select_start(select_arm& a, const std::shared_ptr<detail::SelectWaker>& w) const {
    a.start(*clock_, deadline_, w);
  }

 private:
  const Clock* clock_;
  Instant deadline_;
};

// Periodic ticks; the first tick is immediate. A tick is the scheduled instant it stands for.
// A tick not taken stays due (it is never lost to a select that picked another source).
class Interval {
 public:
  // A zero or negative period is taken as 1 ns.
  explicit Interval(Duration period, MissedTickBehavior behavior = MissedTickBehavior::Burst,
                    const Clock& clock = system_clock());
  Interval(Instant start, Duration period, MissedTickBehavior behavior = MissedTickBehavior::Burst,
           const Clock& clock = system_clock());

  asio::awaitable<Instant> tick();
  // Takes the tick that is due now, if any.
  std::optional<Instant> try_tick();
  // Restarts the schedule: the next tick is one period from now.
  void reset();
  Instant next_tick() const { return next_; }
  Duration period() const { return period_; }
  MissedTickBehavior behavior() const { return behavior_; }

  using select_item = Instant;
  using select_arm = detail::TimerArm;
  std::optional<select_item> select_try() { return try_tick(); }
  void select_start(select_arm& a, const std::shared_ptr<detail::SelectWaker>& w) const {
    a.start(*clock_, next_, w);
  }

 private:
  const Clock* clock_;
  Instant start_;
  Instant next_;
  Duration period_;
  MissedTickBehavior behavior_;
};

}  // namespace cvn::platform
