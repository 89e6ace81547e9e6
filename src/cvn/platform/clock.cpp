// Real and manual clocks and the saturating duration arithmetic.
#include "cvn/platform/clock.hpp"

#include <cmath>
#include <limits>

namespace cvn::platform {

Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

double SystemClock::now_f64() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

const Clock& system_clock() {
  // Built on the first call, with initialization that C++ makes thread-safe, so the returned
  // reference can be kept until static destruction.
  static const SystemClock clock;
  return clock;
}

double now_f64() { return system_clock().now_f64(); }

// The monotonic side starts one hour past the epoch, so a default-constructed `Instant{}` already
// counts as reached.
ManualClock::ManualClock(double wall_start) : mono_(Instant{} + std::chrono::hours(1)), wall_(wall_start) {}

Instant ManualClock::now() const {
  std::lock_guard lock(mu_);
  return mono_;
}

double ManualClock::now_f64() const {
  std::lock_guard lock(mu_);
  return wall_;
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    // A negative step becomes zero, so monotonic time never runs backwards; the call still
    // notifies.
    if (d < Duration::zero()) d = Duration::zero();
    mono_ = saturating_add(mono_, d);
    wall_ += duration_as_secs_f64(d);
  }
  // Runs after the block has released `mu_`, because `notify` locks it again and `std::mutex` is
  // not recursive.
  notify();
}

void ManualClock::advance_secs(double s) { advance(duration_from_secs_f64(s)); }

void ManualClock::advance_to(Instant t) {
  Duration d;
  {
    std::lock_guard lock(mu_);
    // Returning here also skips `notify`, unlike `advance` with a zero step, which runs listeners.
    if (t <= mono_) return;
    d = std::chrono::duration_cast<Duration>(t - mono_);
  }
  advance(d);
}

// Leaves monotonic time alone, so no new deadline is reached, yet listeners without a `wake_at`
// still run.
void ManualClock::set_wall(double wall) {
  {
    std::lock_guard lock(mu_);
    wall_ = wall;
  }
  notify();
}

std::uint64_t ManualClock::add_listener(Listener l, std::optional<Instant> wake_at) const {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_listener_++;
    listeners_.push_back(Entry{id, wake_at, std::move(l)});
  }
  if (wake_at) deadline_added_.notify_all();
  return id;
}

void ManualClock::remove_listener(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [id](const Entry& e) { return e.id == id; });
  // A removed deadline can make a later one the earliest, which a waiter may be waiting for.
  deadline_added_.notify_all();
}

std::optional<Instant> ManualClock::next_deadline() const {
  std::lock_guard lock(mu_);
  return next_deadline_locked();
}

bool ManualClock::wait_for_deadline(std::chrono::steady_clock::duration bound) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so a deadline that is already pending returns true at
  // once.
  return deadline_added_.wait_for(lock, bound, [this] { return next_deadline_locked().has_value(); });
}

bool ManualClock::wait_for_deadline_at(Instant at, std::chrono::steady_clock::duration bound) const {
  std::unique_lock lock(mu_);
  return deadline_added_.wait_for(lock, bound, [&] { return next_deadline_locked() == at; });
}

std::optional<Instant> ManualClock::next_deadline_locked() const {
  std::optional<Instant> best;
  for (const auto& e : listeners_) {
    // An instant equal to now counts as reached, not pending: at 10 s, wake-ups at 10, 15 and 12 s
    // give 12 s.
    if (!e.wake_at || *e.wake_at <= mono_) continue;
    if (!best || *e.wake_at < *best) best = e.wake_at;
  }
  return best;
}

// Copies the due listeners under the lock and calls them outside it, so a listener may read the
// clock or add and remove entries. One removed after the copy still runs this time. Reached
// entries stay listed and run again on each notification until removed.
void ManualClock::notify() {
  std::vector<Listener> due;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : listeners_)
      if (!e.wake_at || *e.wake_at <= mono_) due.push_back(e.listener);
  }
  for (auto& l : due) l();
}

Duration duration_from_secs_f64(double secs) {
  if (std::isnan(secs) || secs <= 0.0) return Duration::zero();
  constexpr double max_secs = static_cast<double>(std::numeric_limits<Duration::rep>::max()) / 1e9;
  // Checked before the cast, since converting an out-of-range double to an integer is undefined.
  if (secs >= max_secs) return Duration::max();
  // Truncates to whole nanoseconds: 1.5 s gives 1,500,000,000.
  return Duration(static_cast<Duration::rep>(secs * 1e9));
}

double duration_as_secs_f64(Duration d) { return std::chrono::duration<double>(d).count(); }

Instant saturating_add(Instant t, Duration d) {
  if (d <= Duration::zero()) return t;
  auto since = t.time_since_epoch();
  auto room = Instant::duration::max() - since;
  // Compares against the room left instead of adding first, as signed overflow is undefined. With
  // 5 ns of room, a `d` of 5 or more gives the maximum.
  if (std::chrono::duration_cast<Duration>(room) <= d) return Instant::max();
  return t + std::chrono::duration_cast<Instant::duration>(d);
}

Duration saturating_since(Instant a, Instant b) {
  if (b >= a) return Duration::zero();
  return std::chrono::duration_cast<Duration>(a - b);
}

Duration saturating_add(Duration a, Duration b) {
  Duration::rep r;
  // A sum overflows only when both operands share a sign, so the sign of `b` alone picks the
  // limit.
  if (__builtin_add_overflow(a.count(), b.count(), &r)) return b.count() > 0 ? Duration::max() : Duration::min();
  return Duration(r);
}

Duration saturating_mul(Duration d, std::int64_t k) {
  Duration::rep r;
  // Overflow rules out a zero operand, so equal signs mean too large and differing signs too
  // small: `Duration::max()` times -2 gives `Duration::min()`.
  if (__builtin_mul_overflow(d.count(), k, &r)) return ((d.count() > 0) == (k > 0)) ? Duration::max() : Duration::min();
  return Duration(r);
}

}  // namespace cvn::platform
