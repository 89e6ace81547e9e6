/*
 * Limits announces per destination in two ways that share one `RateEntry`. `record` judges the
 * average rate over the kept timestamps, while `check_interface_rate` judges the gap since `last`.
 * Both count into `violations` and block through `blocked_until`, but only the second returns a
 * verdict; after `record` the block has to be read from the entry.
 */
#include "cvn/transport/rate_limit.hpp"

#include "cvn/platform/log.hpp"

#include <algorithm>
#include <cmath>

namespace cvn::transport {

// Null for an unknown destination; unlike `entry`, a look-up adds nothing. The pointer survives
// later insertions, until the entry is removed.
RateEntry* RateTable::get_mut(const wire::DestHash& destination) {
  auto it = entries_.find(destination);
  return it == entries_.end() ? nullptr : &it->second;
}

const RateEntry* RateTable::get(const wire::DestHash& destination) const {
  auto it = entries_.find(destination);
  return it == entries_.end() ? nullptr : &it->second;
}

namespace {

constexpr std::size_t kTimestampsKept = 16;
constexpr double kMaxRate = 1.0;  // announces per second
constexpr std::uint32_t kViolationsBeforePenalty = 3;
constexpr double kBasePenaltySecs = 60.0;
constexpr double kMaxPenaltySecs = 3600.0;

void push_timestamp(RateEntry& e, double now) {
  e.timestamps.push_back(now);
  while (e.timestamps.size() > kTimestampsKept) e.timestamps.pop_front();
}

}  // namespace

void RateTable::record(const wire::DestHash& destination, double now) {
  RateEntry& e = entries_[destination];
  // An announce during a block changes nothing, so it neither lengthens the block nor refreshes
  // `last`.
  if (now < e.blocked_until) return;
  push_timestamp(e, now);
  e.last = now;
  const std::size_t k = e.timestamps.size() - 1;
  const double span = e.timestamps.back() - e.timestamps.front();
  // n timestamps span n - 1 intervals: 16 announces over 10 s give 15 / 10 = 1.5 per second. With
  // one timestamp or no time between them the previous rate stands, which also avoids dividing by
  // zero.
  if (k > 0 && span > 0.0) e.rate = static_cast<double>(k) / span;
  if (!(e.rate > kMaxRate)) return;
  ++e.violations;
  if (platform::log::enabled(platform::log::Level::Debug)) {
    platform::log::debug("rate limit violation detected", {platform::log::Field::hex("dest", destination.span()),
                                                           {"rate", e.rate},
                                                           {"violations", e.violations}});
  }
  if (e.violations < kViolationsBeforePenalty) return;
  // 2^(violations - 3) grows past the cap long before the exponent could overflow a double.
  const double exponent = static_cast<double>(std::min<std::uint32_t>(e.violations - kViolationsBeforePenalty, 32));
  // The third violation gives 60 s, the fourth 120 s; the ninth would give 60 * 64 = 3840 s and is
  // capped at 3600.
  const double penalty = std::min(kBasePenaltySecs * std::exp2(exponent), kMaxPenaltySecs);
  e.blocked_until = now + penalty;
  if (platform::log::enabled(platform::log::Level::Debug)) {
    platform::log::debug("rate limit penalty applied",
                         {platform::log::Field::hex("dest", destination.span()), {"penalty_secs", penalty}});
  }
}

bool RateTable::check_interface_rate(const wire::DestHash& destination, std::uint32_t grace, double target,
                                     double penalty, double now) {
  auto [it, created] = entries_.try_emplace(destination);
  RateEntry& e = it->second;
  // A first announce has no predecessor to measure against, so it is accepted whatever `target`
  // is.
  if (created) {
    e.timestamps.push_back(now);
    e.last = now;
    return false;
  }
  if (e.blocked_until >= now) return true;
  push_timestamp(e, now);
  if (now - e.last < target) {
    ++e.violations;
  } else if (e.violations > 0) {
    --e.violations;
  }
  if (e.violations > grace) {
    // `last` is not moved on this path, so the block counts from the last accepted announce: with
    // `last` 100, `target` 10 and `penalty` 30 it runs until 140.
    e.blocked_until = e.last + target + penalty;
    return true;
  }
  e.last = now;
  return false;
}

std::size_t RateTable::cull(double cutoff) {
  // Written as a negation so that a `last` that is not a number is removed too.
  return std::erase_if(entries_, [&](const auto& kv) { return !(kv.second.last > cutoff); });
}

}  // namespace cvn::transport
