// PropagationEntry's constructor on the given clock.
#include "epistra/message/propagation_entry.hpp"

#include "epistra/message/message.hpp"

namespace epistra::message {

// Builds the entry for a message admitted now, reading the receive time from the clock once.
// `stamped` starts false whatever `stamp_value` is, so a stamp value alone does not mark the blob
// as ending in a stamp.
PropagationEntry::PropagationEntry(const std::array<std::uint8_t, 32>& transient_id,
                                   const std::array<std::uint8_t, 32>& secondary_id,
                                   const std::array<std::uint8_t, 16>& destination_hash, std::uint64_t size,
                                   std::uint8_t stamp_value, const cvn::platform::Clock& clock)
    : transient_id(transient_id),
      secondary_id(secondary_id),
      destination_hash(destination_hash),
      received(now_f64(clock)),
      size(size),
      stamp_value(stamp_value),
      stamped(false) {}

}  // namespace epistra::message
