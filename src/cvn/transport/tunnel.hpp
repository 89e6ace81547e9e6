// Tunnels: paths learnt through an interface that a peer identified itself on, kept across its
// reconnections. Owned by the routing actor; tunnel synthesis fills it, deregistration voids it.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/transport/path_table.hpp"
#include "cvn/wire/types.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace cvn::transport {

using TunnelId = std::array<std::uint8_t, 32>;

// A path stored under a tunnel: a path entry without its interface.
struct TunnelPath {
  std::deque<RandomBlob> random_blobs{};
  double timestamp = 0.0;
  double expires = 0.0;
  std::optional<std::array<std::uint8_t, 16>> next_hop{};
  std::optional<wire::PacketHash> packet_hash{};
  std::uint8_t hops = 0;
};

struct TunnelEntry {
  std::unordered_map<wire::DestHash, TunnelPath> paths{};
  TunnelId tunnel_id{};
  std::uint64_t interface_id = 0;  // 0 when voided
  double expires = 0.0;
};

inline constexpr double kTunnelLifetimeSecs = 28'800.0;

// The signed content of a tunnel synthesis request, in wire order; the signature covers the first
// 112 bytes.
struct TunnelSynthesisData {
  static constexpr std::size_t kSize = 176;
  static constexpr std::size_t kSignedSize = 112;

  std::array<std::uint8_t, 64> public_key{};  // X25519 then Ed25519 public key
  std::array<std::uint8_t, 32> interface_hash{};
  std::array<std::uint8_t, 16> random_hash{};
  std::array<std::uint8_t, 64> signature{};

  // The first 176 bytes as fields; nothing is checked here. None when fewer bytes are given.
  static std::optional<TunnelSynthesisData> from_bytes(ByteSpan payload);
  // The same peer on the same interface always names the same tunnel.
  TunnelId tunnel_id() const;
};

class TunnelTable {
 public:
  void insert(TunnelEntry entry) {
    auto id = entry.tunnel_id;
    entries_.insert_or_assign(id, std::move(entry));
  }
  TunnelEntry* get_mut(const TunnelId& id);
  TunnelEntry* get_mut_by_interface(std::uint64_t interface_id);
  // The ids of the tunnels running on `interface_id`, in table order.
  std::vector<TunnelId> tunnels_via(std::uint64_t interface_id) const;
  // Detaches the tunnel from its interface; its paths stay for a later reconnection.
  void void_interface(const TunnelId& id);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }
  // Removes up to `max` tunnels whose expiry has come (now at or past it), in table order, with
  // their paths; returns how many.
  std::size_t cull_expired_batch(std::size_t max, double now) {
    std::size_t removed = 0;
    for (auto it = entries_.begin(); it != entries_.end() && removed < max;) {
      if (now >= it->second.expires) {
        it = entries_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  }
  std::map<TunnelId, TunnelEntry>& entries() { return entries_; }
  const std::map<TunnelId, TunnelEntry>& entries() const { return entries_; }

 private:
  std::map<TunnelId, TunnelEntry> entries_;  // ordered, so "table order" is stable
};

// Attaches the tunnel to `interface_id` and gives it `lifetime` seconds from `now`; an unknown
// tunnel starts without paths.
void handle_tunnel(TunnelTable& table, const TunnelId& tunnel_id, std::uint64_t interface_id, double lifetime,
                   double now);

}  // namespace cvn::transport
