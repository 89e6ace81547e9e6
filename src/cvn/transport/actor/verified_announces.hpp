// Announces whose signature the node has checked and found good, kept byte for byte. An announce
// comes back from every neighbour that passes it on with only its hop count (which is not signed)
// or its transport header changed; checking its signature again would tell nothing new. A slot
// holds the destination, the ratchet flag and the whole payload (keys, name hash, random blob,
// ratchet, signature and application data): everything the check reads, so a match is the same
// check with the same outcome, and one flipped bit anywhere is checked afresh.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "cvn/platform/bytes.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::transport {

class VerifiedAnnounces {
 public:
  static constexpr std::size_t kSlots = 16;
  // Larger payloads are not kept: a peer cannot make the node hold more than kSlots of these.
  static constexpr std::size_t kMaxPayload = 1024;

  bool contains(const wire::DestHash& destination, bool ratchet, ByteSpan payload) const {
    return std::ranges::any_of(slots_, [&](const Slot& s) {
      return s.used && s.destination == destination && s.ratchet == ratchet && std::ranges::equal(s.payload, payload);
    });
  }

  // Replaces the oldest slot. The slots keep their storage, so a full set allocates no more.
  void add(const wire::DestHash& destination, bool ratchet, ByteSpan payload) {
    if (payload.size() > kMaxPayload) return;
    Slot& s = slots_[next_];
    next_ = (next_ + 1) % kSlots;
    s.used = true;
    s.destination = destination;
    s.ratchet = ratchet;
    s.payload.assign(payload.begin(), payload.end());
  }

 private:
  struct Slot {
    bool used = false;
    bool ratchet = false;
    wire::DestHash destination;
    Bytes payload;
  };
  std::array<Slot, kSlots> slots_{};
  std::size_t next_ = 0;
};

}  // namespace cvn::transport
