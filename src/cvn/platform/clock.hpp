// Time sources: the real clocks, a manual clock for tests, and saturating duration helpers.
// Every object that reads time takes a `const Clock&`, so timing rules are testable without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace cvn::platform {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic instant for deadlines and timers.
  virtual Instant now() const = 0;
  // Wall-clock seconds since the Unix epoch.
  virtual double now_f64() const = 0;
  // True for clocks that only move when told to (tests); timers then wait on `on_advance`.
  virtual bool is_manual() const { return false; }
};

class SystemClock final : public Clock {
 public:
  Instant now() const override;
  double now_f64() const override;
};

// The process-wide real clock, the default for every object that takes a clock.
const Clock& system_clock();

// Wall-clock seconds since the epoch from the real clock.
double now_f64();

// A clock that moves only through `advance` / `set`. Safe to use from several threads.
// Listeners run (outside the clock's lock) after each move, so timers can re-check deadlines.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double wall_start = 1'700'000'000.0);

  Instant now() const override;
  double now_f64() const override;
  bool is_manual() const override { return true; }

  void advance(Duration d);
  void advance_secs(double s);
  // Moves to `t`; an instant not later than now leaves the clock where it is.
  void advance_to(Instant t);
  void set_wall(double wall);

  using Listener = std::function<void()>;
  // Returns an id for `remove_listener`. Observing the clock does not change it, hence const.
  // A listener with a `wake_at` runs only on moves that reach it, and its instant counts as a
  // pending deadline (`next_deadline`); one without runs on every move.
  std::uint64_t add_listener(Listener l, std::optional<Instant> wake_at = std::nullopt) const;
  void remove_listener(std::uint64_t id) const;
  // The earliest `wake_at` of a listener that is later than now, if any.
  std::optional<Instant> next_deadline() const;
  // Blocks the calling thread until some listener waits for a later instant (a task parked in a
  // timed wait on this clock), or `bound` of real time passed; true when one waits. For a test
  // thread that must not move the clock before the code under test reaches its wait.
  bool wait_for_deadline(std::chrono::steady_clock::duration bound) const;
  // As `wait_for_deadline`, until the earliest pending deadline is exactly `at`.
  bool wait_for_deadline_at(Instant at, std::chrono::steady_clock::duration bound) const;

 private:
  void notify();
  std::optional<Instant> next_deadline_locked() const;

  mutable std::mutex mu_;
  mutable std::condition_variable deadline_added_;
  Instant mono_;
  double wall_;
  struct Entry {
    std::uint64_t id;
    std::optional<Instant> wake_at;
    Listener listener;
  };
  mutable std::uint64_t next_listener_ = 1;
  mutable std::vector<Entry> listeners_;
};

// --- saturating helpers -------------------------------------------------------------------

constexpr Duration max_duration() { return Duration::max(); }

// Seconds as a duration; NaN and negative values give zero, values too large give the largest duration.
Duration duration_from_secs_f64(double secs);
double duration_as_secs_f64(Duration d);

// `t + d`, clamped to the largest representable instant instead of overflowing.
Instant saturating_add(Instant t, Duration d);
// `a - b`, or zero when `b` is later than `a`.
Duration saturating_since(Instant a, Instant b);
Duration saturating_add(Duration a, Duration b);
Duration saturating_mul(Duration d, std::int64_t k);

}  // namespace cvn::platform
