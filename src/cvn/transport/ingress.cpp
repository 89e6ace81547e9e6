/*
 * Turns arrival times on one interface into decisions on limiting incoming announces and path
 * requests. Arrivals are recorded in bounded histories, and the limit checks derive a rate from
 * them and switch a burst state on or off. These checks record nothing, but reading the rate may
 * discard a stale entry, so asking can change later answers. The start of an announce burst also
 * sets the earliest time at which held announces may leave, which the release path tests together
 * with the current rate.
 */
#include "cvn/transport/ingress.hpp"

#include "cvn/transport/interface_ownership.hpp"

#include <algorithm>
#include <chrono>

namespace cvn::transport {

namespace {

using namespace std::chrono_literals;

constexpr platform::Duration kFrequencyWindow = 10s;
constexpr std::size_t kMinReceivedCount = 2;
// Applies to announces alone; the path-request check has no such minimum.
constexpr std::size_t kMinArrivalsToEndBurst = 6;

double seconds(platform::Duration d) { return std::chrono::duration<double>(d).count(); }

// An instant later than `now` gives zero rather than a negative age; the rate functions then
// return 0 instead of dividing by it.
platform::Duration age_of(platform::Instant then, platform::Instant now) {
  return now > then ? std::chrono::duration_cast<platform::Duration>(now - then) : platform::Duration::zero();
}

// `now + secs`, or `now` when that instant cannot be represented.
platform::Instant after_or_now(platform::Instant now, double secs) {
  if (!std::isfinite(secs) || secs < 0.0) return now;
  constexpr double max_secs = static_cast<double>(std::numeric_limits<platform::Duration::rep>::max()) / 1e9;
  // Must precede the cast below, because converting an out-of-range double to an integer is
  // undefined behaviour.
  if (secs >= max_secs) return now;
  const auto d = platform::Duration(static_cast<platform::Duration::rep>(secs * 1e9));
  // The room left on the clock is compared before adding, so an overflowing sum is never computed.
  const auto room = platform::Instant::duration::max() - now.time_since_epoch();
  if (std::chrono::duration_cast<platform::Duration>(room) < d) return now;
  return now + std::chrono::duration_cast<platform::Instant::duration>(d);
}

}  // namespace

double frequency_from_deque_mut(IngressHistory& history, std::size_t min_count, platform::Duration window,
                                platform::Instant now) {
  const std::size_t n = history.size();
  if (n <= min_count) return 0.0;
  // Count and age are both taken before the removal, so the stale entry still weighs on this
  // result. With four entries, the oldest 20 s old, and a 10 s window, this returns 4 / 20 = 0.2
  // and leaves three entries.
  const platform::Duration age = age_of(history.front(), now);
  if (age > window) history.pop_front();
  const double s = seconds(age);
  return s > 0.0 ? static_cast<double>(n) / s : 0.0;
}

double frequency_from_deque(const IngressHistory& history, std::size_t min_count, platform::Duration window,
                            platform::Instant now) {
  std::size_t count = 0;
  platform::Duration oldest = platform::Duration::zero();
  for (const auto& t : history) {
    const platform::Duration age = age_of(t, now);
    if (age > window) continue;
    // For arrivals 12, 4, 2 and 1 s ago and a 10 s window, three count over 4 s, giving 0.75; the
    // mutating variant would give 4 / 12, about 0.33.
    if (count == 0) oldest = age;  // oldest first: the first one inside the window
    ++count;
  }
  if (count <= min_count) return 0.0;
  const double s = seconds(oldest);
  return s > 0.0 ? static_cast<double>(count) / s : 0.0;
}

IngressController::IngressController(const platform::Clock& clock)
    : clock_(&clock),
      created_(clock.now()),
      burst_started_(created_),
      pr_burst_started_(created_),
      held_release_at_(created_) {}

// Turns off both limit checks, while recording, holding and releasing do not consult this flag.
IngressController IngressController::disabled(const platform::Clock& clock) {
  IngressController c(clock);
  c.settings_.ingress_control = false;
  return c;
}

std::expected<IngressController, IngressOverrideError> IngressController::try_with_overrides(
    const IngressOverrides& o, const platform::Clock& clock) {
  if (auto ok = o.validate(clock); !ok) return std::unexpected(ok.error());
  IngressController c(clock);
  IngressSettings& s = c.settings_;
  s.ic_burst_freq_new = o.ic_burst_freq_new.value_or(s.ic_burst_freq_new);
  s.ic_burst_freq = o.ic_burst_freq.value_or(s.ic_burst_freq);
  s.ic_pr_burst_freq_new = o.ic_pr_burst_freq_new.value_or(s.ic_pr_burst_freq_new);
  s.ic_pr_burst_freq = o.ic_pr_burst_freq.value_or(s.ic_pr_burst_freq);
  s.ic_new_time = o.ic_new_time.value_or(s.ic_new_time);
  s.ic_burst_hold = o.ic_burst_hold.value_or(s.ic_burst_hold);
  s.ic_burst_penalty = o.ic_burst_penalty.value_or(s.ic_burst_penalty);
  s.ic_max_held_announces = o.ic_max_held_announces.value_or(s.ic_max_held_announces);
  s.ic_held_release_interval = o.ic_held_release_interval.value_or(s.ic_held_release_interval);
  s.ec_pr_freq = o.ec_pr_freq.value_or(s.ec_pr_freq);
  s.ingress_control = o.ingress_control.value_or(s.ingress_control);
  s.egress_control = o.egress_control.value_or(s.egress_control);
  return c;
}

void IngressController::record(IngressHistory& history) {
  if (history.size() >= kIngressHistoryLength) history.pop_front();
  history.push_back(clock_->now());
}

void IngressController::received_announce() { record(received_announces_); }
void IngressController::sent_announce() { record(sent_announces_); }
void IngressController::received_path_request() { record(received_path_requests_); }
void IngressController::sent_path_request() { record(sent_path_requests_); }

bool IngressController::is_new(platform::Instant now) const {
  // By default the first 7200 s use the lower burst thresholds, so a young interface is limited
  // sooner.
  return seconds(age_of(created_, now)) < settings_.ic_new_time;
}

bool IngressController::should_ingress_limit() {
  if (!settings_.ingress_control) return false;
  const platform::Instant now = clock_->now();
  const double threshold = is_new(now) ? settings_.ic_burst_freq_new : settings_.ic_burst_freq;
  // Read before the state is examined, so stale entries also drain while a burst is active.
  const double f = frequency_from_deque_mut(received_announces_, kMinReceivedCount, kFrequencyWindow, now);
  if (burst_active_) {
    // The size is tested after the read above may have removed an entry. Because the rate is 0 for
    // two or fewer entries, a nearly empty history would otherwise look calm and end the burst.
    if (threshold > f && seconds(age_of(burst_started_, now)) > settings_.ic_burst_hold &&
        received_announces_.size() >= kMinArrivalsToEndBurst) {
      burst_active_ = false;
    }
    return true;  // also on the call that ends the burst
  }
  // A rate equal to the threshold does not start a burst. Three arrivals with the oldest 0.5 s ago
  // give 6 per second: above the default 3 for a new interface, below the default 10 for an older
  // one.
  if (f > threshold) {
    burst_active_ = true;
    burst_started_ = now;
    // The penalty runs from the start of the burst, not from its end.
    held_release_at_ = after_or_now(now, settings_.ic_burst_penalty);
    return true;
  }
  return false;
}

bool IngressController::should_ingress_limit_pr() {
  if (!settings_.ingress_control) return false;
  const platform::Instant now = clock_->now();
  const double threshold = is_new(now) ? settings_.ic_pr_burst_freq_new : settings_.ic_pr_burst_freq;
  const double f = frequency_from_deque_mut(received_path_requests_, kMinReceivedCount, kFrequencyWindow, now);
  if (pr_burst_active_) {
    // Shares the hold time with announces, but a history thinned to two entries, whose rate is 0,
    // can end this burst.
    if (threshold > f && seconds(age_of(pr_burst_started_, now)) > settings_.ic_burst_hold) pr_burst_active_ = false;
    return true;
  }
  if (f > threshold) {
    pr_burst_active_ = true;
    pr_burst_started_ = now;
    return true;
  }
  return false;
}

void IngressController::hold_announce(HeldAnnounce announce) {
  if (announce.hops > 126) return;
  // Looked up before the capacity test, so a known destination gets its newer announce even when
  // the store is full.
  if (auto it = held_.find(announce.destination); it != held_.end()) {
    it->second = std::move(announce);
    return;
  }
  // When full, a new destination is dropped silently instead of displacing a held one.
  if (held_.size() < settings_.ic_max_held_announces) held_.emplace(announce.destination, std::move(announce));
}

std::optional<HeldAnnounce> IngressController::try_release_held() {
  if (held_.empty()) return std::nullopt;
  const platform::Instant now = clock_->now();
  if (now < held_release_at_) return std::nullopt;
  const double threshold = is_new(now) ? settings_.ic_burst_freq_new : settings_.ic_burst_freq;
  // The burst flag is not consulted here. A rate exactly at the threshold blocks the release,
  // although it would not start a burst.
  if (frequency_from_deque_mut(received_announces_, kMinReceivedCount, kFrequencyWindow, now) >= threshold) {
    return std::nullopt;
  }
  // On equal hop counts the first destination in map order wins.
  auto best = std::min_element(held_.begin(), held_.end(),
                               [](const auto& a, const auto& b) { return a.second.hops < b.second.hops; });
  HeldAnnounce out = std::move(best->second);
  held_.erase(best);
  // Spaces releases apart, by default 5 s, so the held announces do not leave together.
  held_release_at_ = after_or_now(now, settings_.ic_held_release_interval);
  return out;
}

std::expected<IngressController, IngressOverrideError> ingress_for_role(InterfaceRole role,
                                                                       const IngressOverrides& overrides,
                                                                       const platform::Clock& clock) {
  // Checked before the role, so an invalid override is an error even for a role that would ignore
  // its value.
  if (auto ok = overrides.validate(clock); !ok) return std::unexpected(ok.error());
  if (role == InterfaceRole::local_client || role == InterfaceRole::shared_instance_peer) {
    return IngressController::disabled(clock);
  }
  if (overrides == IngressOverrides{}) return IngressController(clock);
  return IngressController::try_with_overrides(overrides, clock);
}

}  // namespace cvn::transport
