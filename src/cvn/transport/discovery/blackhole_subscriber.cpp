/*
 * Picks the sources that need another pull by comparing each one's recorded time with a shared
 * interval. mark_updated moves a source's time on, which keeps it off the due list until the
 * interval has passed again, and prune drops the entries of sources outside the given list.
 */
#include "cvn/transport/discovery/blackhole_subscriber.hpp"

#include <algorithm>
#include <cmath>

namespace cvn::transport::discovery::blackhole_subscriber {

platform::Duration interval_from_seconds(double seconds) {
  // Negated so that NaN, which fails each comparison, ends here too.
  if (!(seconds > 0.0)) return platform::Duration::zero();
  // The largest duration's seconds as a double rounds up; staying strictly below it keeps the cast
  // defined.
  constexpr double kMaxSeconds = std::chrono::duration<double>(platform::Duration::max()).count();
  if (!(seconds < kMaxSeconds)) return platform::Duration::max();
  return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds));
}

std::vector<wire::IdentityHash> SubscriberState::due_sources(std::span<const wire::IdentityHash> sources, double now) const {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(interval);
  // Whole seconds plus the remainder: 1.5 s gives 1 + 500000000 / 1e9.
  const double fresh_for = static_cast<double>(whole.count()) +
                           static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(interval - whole).count()) / 1e9;
  std::vector<wire::IdentityHash> due;
  for (const auto& source : sources) {
    auto it = last_updated.find(source);
    // No entry counts as time 0; with interval 3600, an entry at 1000 is due from 4600 on.
    const double last = it == last_updated.end() ? 0.0 : it->second;
    if (now - last >= fresh_for) due.push_back(source);
  }
  // std::unique only drops neighbours, so sorting must come first.
  std::sort(due.begin(), due.end());
  due.erase(std::unique(due.begin(), due.end()), due.end());
  return due;
}

void SubscriberState::mark_updated(const wire::IdentityHash& source, double time) { last_updated.insert_or_assign(source, time); }

std::size_t SubscriberState::prune(std::span<const wire::IdentityHash> sources) {
  std::erase_if(last_updated, [&](const auto& kv) { return std::find(sources.begin(), sources.end(), kv.first) == sources.end(); });
  return last_updated.size();
}

}  // namespace cvn::transport::discovery::blackhole_subscriber
