// Keepalive and silence timing of one link: when the initiator sends a keepalive, and the
// instants from which staleness is judged. Owned by its `Link`.
#pragma once

#include <optional>

#include "cvn/platform/clock.hpp"

namespace cvn::link {

using platform::Duration;
using platform::Instant;

class KeepaliveState {
 public:
  explicit KeepaliveState(bool initiator, const platform::Clock& clock = platform::system_clock());

  // Interval from the RTT: RTT x 360/1.75 clamped to 5-360 s; stale time twice that; new jitter.
  void update_from_rtt(Duration rtt);
  // Only initiators send keepalives.
  bool should_send_keepalive_at(Instant now) const;
  // Interval plus jitter; a negative jitter gives max(interval - jitter, 5 s).
  Duration effective_interval() const;
  void record_proof();

  Duration interval = std::chrono::seconds(360);
  Duration stale_time = std::chrono::seconds(720);
  Instant last_activity;
  Instant last_data;
  Duration jitter{};
  bool jitter_is_negative = false;
  std::optional<Instant> last_keepalive_sent;
  std::optional<Instant> last_outbound;
  std::optional<Instant> last_proof;
  std::optional<Instant> activated;
  bool initiator = false;

 private:
  void new_jitter();
  const platform::Clock* clock_;
};

}  // namespace cvn::link
