// Sleeping and interval schedules on real and manual clocks.
#include "cvn/platform/timer.hpp"

#include "cvn/platform/channel.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace cvn::platform {

namespace {

// Keeps a manual-clock listener registered for as long as it lives.
class ClockListener {
 public:
  // Only a reference to the clock is kept and the destructor calls back into it, so the clock must
  // outlive this object.
  ClockListener(const ManualClock& c, ManualClock::Listener l, Instant wake_at)
      : clock_(c), id_(c.add_listener(std::move(l), wake_at)) {}
  ClockListener(const ClockListener&) = delete;
  ClockListener& operator=(const ClockListener&) = delete;
  ~ClockListener() { clock_.remove_listener(id_); }

 private:
  const ManualClock& clock_;
  std::uint64_t id_;
};

}  // namespace

// The lambda shares ownership of the event count, so a notification does not depend on this
// coroutine's frame. A deadline already reached returns without suspending on either kind of
// clock.
asio::awaitable<void> sleep_until(Instant deadline, const Clock& clock) {
  if (clock.is_manual()) {
    auto ec = std::make_shared<detail::EventCount>();
    ClockListener listener(static_cast<const ManualClock&>(clock), [ec] { ec->notify(); }, deadline);
    for (;;) {
      // The epoch is read before the clock: an advance that lands between the check and the wait
      // has then moved the epoch past `seen`, so its wake-up is not missed.
      auto seen = ec->epoch();
      if (clock.now() >= deadline) co_return;
      co_await detail::async_wait(*ec, seen);
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (clock.now() < deadline) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Not a coroutine: the deadline is fixed when this is called, not when the result is first
// awaited.
asio::awaitable<void> sleep(Duration d, const Clock& clock) {
  return sleep_until(saturating_add(clock.now(), d), clock);
}

namespace detail {

asio::awaitable<bool> race_deadline(asio::awaitable<void> op, Instant deadline, const Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e0, e1] = co_await asio::experimental::make_parallel_group(
                             asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
                             asio::co_spawn(ex, sleep_until(deadline, clock), asio::experimental::deferred))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (e0) std::rethrow_exception(e0);
  // Index 1 is the sleep. A sleep that came first but ended in an exception, as when the caller is
  // cancelled, does not count as a reached deadline.
  co_return order[0] == 1 && !e1;
}

asio::awaitable<PermitWait> acquire_permit_until(PermitQueue& q, const Clock& clock, Instant deadline) {
  // A permit granted in the same instant as the deadline is kept (timeout prefers a value); one
  // granted after the wait was cancelled is passed on by acquire_permits.
  auto r = co_await timeout(saturating_since(deadline, clock.now()), acquire_permits(q, 1), clock);
  if (!r) co_return PermitWait::TimedOut;
  // The outer result tells whether time ran out; the inner bool is false when the queue closed.
  co_return *r ? PermitWait::Granted : PermitWait::Closed;
}

}  // namespace detail

namespace detail {

// `start` fills one of the two, and destroying it cancels the timer or removes the listener.
struct TimerArm::Impl {
  std::optional<asio::steady_timer> timer;
  std::optional<ClockListener> listener;
};

TimerArm::TimerArm() = default;
TimerArm::~TimerArm() = default;

void TimerArm::start(const Clock& clock, Instant deadline, const std::shared_ptr<SelectWaker>& w) {
  impl_ = std::make_unique<Impl>();
  if (clock.is_manual()) {
    impl_->listener.emplace(static_cast<const ManualClock&>(clock), [w] { w->wake(); }, deadline);
    return;
  }
  impl_->timer.emplace(w->executor, deadline);
  impl_->timer->async_wait([w](std::error_code e) {
    // A cancelled timer still completes, with an error, and must not wake the select.
    if (!e) w->wake();
  });
}

}  // namespace detail

Interval::Interval(Duration period, MissedTickBehavior behavior, const Clock& clock)
    : Interval(clock.now(), period, behavior, clock) {}

// Raising the period to at least 1 keeps the division in `try_tick` from dividing by zero.
Interval::Interval(Instant start, Duration period, MissedTickBehavior behavior, const Clock& clock)
    : clock_(&clock), start_(start), next_(start), period_(period > Duration::zero() ? period : Duration(1)),
      behavior_(behavior) {}

std::optional<Instant> Interval::try_tick() {
  auto now = clock_->now();
  if (now < next_) return std::nullopt;
  Instant tick = next_;
  // A delayed interval restarts its period from every late tick, even one taken before the
  // following tick fell due; the other behaviours keep their schedule until a tick is missed.
  if (behavior_ == MissedTickBehavior::Delay && now > tick) {
    // With period 10, a tick due at 20 and taken at 23 returns 20 and sets the next to 33.
    next_ = saturating_add(now, period_);
    return tick;
  }
  Instant following = saturating_add(tick, period_);
  if (now < following) {
    next_ = following;
    return tick;
  }
  switch (behavior_) {
    case MissedTickBehavior::Burst:
      // With period 10, tick 20 taken at 47 leaves 30 due, so the next calls return 30 and 40 at
      // once, then wait for 50.
      next_ = following;
      break;
    case MissedTickBehavior::Delay:  // handled above
      next_ = saturating_add(now, period_);
      break;
    case MissedTickBehavior::Skip: {
      // The division truncates, so the result lies strictly after now: start 0, period 10, now 47
      // gives 5 periods and next 50; now 50 gives 60.
      auto periods = saturating_since(now, start_) / period_ + 1;
      next_ = saturating_add(start_, saturating_mul(period_, periods));
      break;
    }
  }
  return tick;
}

// `next_` moves only in `try_tick`, so a wait cancelled during the sleep leaves the tick due.
asio::awaitable<Instant> Interval::tick() {
  for (;;) {
    if (auto t = try_tick()) co_return *t;
    co_await sleep_until(next_, *clock_);
  }
}

void Interval::reset() {
  // The start moves too, because Skip counts its multiples from it.
  start_ = clock_->now();
  next_ = saturating_add(start_, period_);
}

}  // namespace cvn::platform
