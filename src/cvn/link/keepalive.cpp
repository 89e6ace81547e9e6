// Keepalive timing with a per-thread jitter source.
#include "cvn/link/keepalive.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "cvn/crypto/random.hpp"

namespace cvn::link {
namespace {

// Uniform in [-0.1, 0.1). Jitter only spreads keepalives; it guards no secret.
double jitter_factor() {
  // Each thread seeds its own generator on its first call, so later calls need no lock and no new
  // seed.
  thread_local std::mt19937_64 rng = [] {
    std::uint64_t seed = 0;
    crypto::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
    return std::mt19937_64(seed);
  }();
  return std::uniform_real_distribution<double>(-0.1, 0.1)(rng);
}

constexpr Duration kMinInterval = std::chrono::seconds(5);
constexpr Duration kMaxInterval = std::chrono::seconds(360);

}  // namespace

// last_data may copy last_activity because the class declares last_activity first.
KeepaliveState::KeepaliveState(bool initiator_flag, const platform::Clock& clock)
    : last_activity(clock.now()), last_data(last_activity), initiator(initiator_flag), clock_(&clock) {
  new_jitter();
}

void KeepaliveState::new_jitter() {
  const double r = jitter_factor();
  // The size is stored without its sign, which goes into the flag: at 360 s a draw of -0.05 gives
  // 18 s and true.
  jitter = platform::duration_from_secs_f64(platform::duration_as_secs_f64(interval) * std::fabs(r));
  jitter_is_negative = r < 0.0;
}

void KeepaliveState::update_from_rtt(Duration rtt) {
  // An RTT of 0.1 s gives about 20.6 s, 0.01 s is raised to 5 s, and from 1.75 s on the result is
  // 360 s.
  const double secs = platform::duration_as_secs_f64(rtt) * 205.71428571428572;
  interval = std::clamp(platform::duration_from_secs_f64(secs), kMinInterval, kMaxInterval);
  stale_time = 2 * interval;
  // Must follow the new interval, because the jitter is scaled from it.
  new_jitter();
}

Duration KeepaliveState::effective_interval() const {
  if (jitter_is_negative) return std::max(platform::saturating_add(interval, -jitter), kMinInterval);
  return platform::saturating_add(interval, jitter);
}

bool KeepaliveState::should_send_keepalive_at(Instant now) const {
  if (!initiator) return false;
  const Duration effective = effective_interval();
  // Before the first send, silence counts from activation, or failing that from the last activity.
  const Instant outbound = last_outbound.value_or(activated.value_or(last_activity));
  const bool quiet = platform::saturating_since(now, last_activity) >= effective ||
                     platform::saturating_since(now, outbound) >= effective;
  if (!quiet) return false;
  // A link that stays quiet gets its next keepalive one effective interval after the previous one.
  return !last_keepalive_sent || platform::saturating_since(now, *last_keepalive_sent) >= effective;
}

void KeepaliveState::record_proof() {
  const Instant now = clock_->now();
  last_proof = now;
  last_activity = now;
}

}  // namespace cvn::link
