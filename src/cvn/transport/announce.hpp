// Announce bookkeeping of the routing actor: pending retransmissions (the announce table), the
// per-interface announce queue and the last accepted announce of each destination.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/wire/types.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace cvn::transport {

// A pending retransmission of one destination's announce.
struct AnnounceEntry {
  std::optional<std::uint64_t> attached_interface;  // set for a path response
  std::optional<std::uint64_t> received_on;
  Bytes packet;
  double timestamp = 0.0;
  double retransmit_at = 0.0;
  std::array<std::uint8_t, 16> received_from{};
  std::uint32_t local_rebroadcasts = 0;
  bool path_response = false;
  std::uint8_t retries = 0;
  std::uint8_t hops = 0;
};

class AnnounceTable {
 public:
  void insert(const wire::DestHash& destination, AnnounceEntry entry) {
    entries_.insert_or_assign(destination, std::move(entry));
  }
  const AnnounceEntry* get(const wire::DestHash& destination) const;
  AnnounceEntry* get_mut(const wire::DestHash& destination);
  std::optional<AnnounceEntry> remove(const wire::DestHash& destination);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }
  const std::unordered_map<wire::DestHash, AnnounceEntry>& entries() const { return entries_; }
  // The destinations whose entry is due at `now`; a path response with no interface to answer on
  // never is.
  std::vector<wire::DestHash> due_for_retransmit(double now) const {
    std::vector<wire::DestHash> due;
    for (const auto& [destination, entry] : entries_) {
      if (entry.path_response && !entry.attached_interface) continue;
      if (now >= entry.retransmit_at) due.push_back(destination);
    }
    return due;
  }
  // Removes every entry sent more than `limit` times; returns how many.
  std::size_t cull_exhausted(std::uint8_t limit) {
    return std::erase_if(entries_, [&](const auto& kv) { return kv.second.retries > limit; });
  }

 private:
  std::unordered_map<wire::DestHash, AnnounceEntry> entries_;
};

// An announce waiting in an interface's announce queue (before the access code is added): the
// packet, its destination, when it was queued or last replaced (wall-clock seconds) and its hop
// byte.
struct QueuedAnnounce {
  SharedBytes packet;
  wire::DestHash destination;
  double queued_at = 0.0;
  std::uint8_t hops = 0;
};

inline constexpr std::size_t kMaxQueuedAnnounces = 16384;

// Every valid announce of a new destination adds a record, and a peer makes destinations at will:
// past this many records the one received longest ago (and not retained) makes room. As many as
// the path table holds paths (`constants::kMaxPaths`), so a destination with a path keeps its record.
inline constexpr std::size_t kMaxRecentAnnounces = 100'000;

// The last accepted announce of one destination.
struct RecentAnnounce {
  wire::DestHash destination;
  std::uint8_t hops = 0;
  std::optional<Bytes> app_data;
  double received = 0.0;
  std::optional<std::array<std::uint8_t, 64>> public_key;
  std::optional<std::array<std::uint8_t, 32>> ratchet;
  std::array<std::uint8_t, 10> name_hash{};
  std::optional<wire::PacketHash> packet_hash;
  bool is_path_response = false;
  bool retained = false;
  std::optional<double> last_used;
};

}  // namespace cvn::transport
