// When each followed blackhole source is due for another pull: the time of its last successfully
// applied manifest, kept only in memory (after a restart every source is due at once).
#pragma once

#include "cvn/platform/clock.hpp"
#include "cvn/wire/types.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <span>
#include <vector>

namespace cvn::transport::discovery::blackhole_subscriber {

inline constexpr platform::Duration kDefaultInterval = std::chrono::seconds(3600);

// The configured interval (seconds) as a timer duration. An interval too large for a duration,
// infinite included, saturates at the largest one; a negative or NaN one gives 0.
platform::Duration interval_from_seconds(double seconds);

struct SubscriberState {
  std::map<wire::IdentityHash, double> last_updated;
  platform::Duration interval = kDefaultInterval;

  // The sources whose interval has run out since their last success at Unix time `now` (a source
  // never pulled is due), in ascending byte order and each once.
  std::vector<wire::IdentityHash> due_sources(std::span<const wire::IdentityHash> sources, double now) const;
  void mark_updated(const wire::IdentityHash& source, double time);
  // Forgets the sources no longer followed; how many stay recorded.
  std::size_t prune(std::span<const wire::IdentityHash> sources);
};

}  // namespace cvn::transport::discovery::blackhole_subscriber
