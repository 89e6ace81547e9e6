// Tunnels: paths learnt through an interface that a peer identified itself on, kept across its
// reconnections. Owned by the routing actor; tunnel synthesis fills it, deregistration voids it.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/transport/path_table.hpp"
#include "cvn/wire/types.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace cvn::transport {

using TunnelId = std::array<std::uint8_t, 32>;
using TunnelRandomHash = std::array<std::uint8_t, 16>;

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
  // The signed random hashes of the requests that attached this tunnel, oldest first, at most
  // `kMaxTunnelRandomHashes`: a request carrying one of them is a copy of an earlier request.
  std::deque<TunnelRandomHash> random_hashes{};

  bool has_seen(const TunnelRandomHash& random_hash) const;
  void note_random_hash(const TunnelRandomHash& random_hash);
};

// Requests remembered per tunnel to tell a copy from a new request of the key holder.
inline constexpr std::size_t kMaxTunnelRandomHashes = 64;
// Requests the table remembers for all tunnels together, newest kept: a copy stays known after
// its tunnel's own memory has moved on, and after the tunnel itself was dropped (to make room or
// at its expiry), so it can neither take a tunnel back nor make one anew. Only a flood of requests
// each signed by a key pushes an entry out, and never the newest 64 of a tunnel still held.
inline constexpr std::size_t kMaxRememberedSyntheses = 16'384;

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

// Synthesis requests bind no node: anyone holding a key can make tunnels, as many as it names
// interface hashes. The table holds at most `kMaxTunnels`; past that the tunnel closest to expiry
// makes room.
inline constexpr std::size_t kMaxTunnels = 4096;
// A tunnel keeps a copy of every path learnt over its interface, for 8 hours, whatever the path
// table has evicted meanwhile, and a peer can announce without end over its own interface. Each
// tunnel keeps at most `kMaxTunnelPaths`, all tunnels together at most `kMaxTunnelPathsTotal`
// (no more than the path table itself holds).
inline constexpr std::size_t kMaxTunnelPaths = 1024;
inline constexpr std::size_t kMaxTunnelPathsTotal = constants::kMaxPaths;

// What storing a learnt path in a tunnel came to.
enum class TunnelPathStore : std::uint8_t {
  Stored,
  Evicted,  // stored; the tunnel's oldest path (by learnt time) made room
  Refused,  // all tunnels together are full and this one holds nothing to give up
};

class TunnelTable {
 public:
  explicit TunnelTable(std::size_t max_paths_per_tunnel = kMaxTunnelPaths,
                       std::size_t max_paths_total = kMaxTunnelPathsTotal)
      : max_paths_per_tunnel_(max_paths_per_tunnel), max_paths_total_(max_paths_total) {}

  // Inserts or replaces the tunnel; true when another tunnel had to go to make room.
  bool insert(TunnelEntry entry);
  // Stores (or replaces) a learnt path in the tunnel, within both path bounds.
  TunnelPathStore store_path(TunnelEntry& tunnel, const wire::DestHash& destination, TunnelPath path);
  void erase_path(TunnelEntry& tunnel, const wire::DestHash& destination);
  // The paths of all tunnels together.
  std::size_t path_count() const { return path_count_; }
  std::size_t max_paths_per_tunnel() const { return max_paths_per_tunnel_; }
  TunnelEntry* get_mut(const TunnelId& id);
  // The first tunnel (in table order) running on `interface_id`; one look-up.
  TunnelEntry* get_mut_by_interface(std::uint64_t interface_id);
  // The ids of the tunnels running on `interface_id`, in table order.
  std::vector<TunnelId> tunnels_via(std::uint64_t interface_id) const;
  // Puts the tunnel onto `interface_id` (0: detached) and gives it a new expiry.
  void attach(TunnelEntry& tunnel, std::uint64_t interface_id, double expires);
  // Detaches the tunnel from its interface; its paths stay for a later reconnection.
  void void_interface(const TunnelId& id);
  // Whether the request (tunnel id and random hash) attached or made a tunnel before.
  bool seen_synthesis(const TunnelId& id, const TunnelRandomHash& random_hash) const;
  // Remembers the request, in the tunnel (when there is one) and in the table.
  void note_synthesis(const TunnelId& id, const TunnelRandomHash& random_hash);
  std::size_t remembered_syntheses() const { return remembered_.size(); }
  void clear() {
    entries_.clear();
    by_interface_.clear();
    path_count_ = 0;
  }
  std::size_t size() const { return entries_.size(); }
  // Removes up to `max` tunnels whose expiry has come (now at or past it), in table order, with
  // their paths; returns how many.
  std::size_t cull_expired_batch(std::size_t max, double now);
  // Iteration over the tunnels; their interface ids change only through this table.
  const std::map<TunnelId, TunnelEntry>& entries() const { return entries_; }
  template <class F>
  void for_each_mut(F&& f) {
    for (auto& [id, tunnel] : entries_) f(id, tunnel);
  }

 private:
  void index(const TunnelEntry& tunnel);
  void unindex(const TunnelEntry& tunnel);
  void evict_closest_to_expiry();
  void forget_paths(const TunnelEntry& tunnel) { path_count_ -= std::min(path_count_, tunnel.paths.size()); }

  std::map<TunnelId, TunnelEntry> entries_;  // ordered, so "table order" is stable
  // Interface id -> the tunnels attached to it, in table order.
  std::unordered_map<std::uint64_t, std::set<TunnelId>> by_interface_;
  std::size_t max_paths_per_tunnel_;
  std::size_t max_paths_total_;
  std::size_t path_count_ = 0;
  using SynthesisKey = std::array<std::uint8_t, 48>;  // tunnel id, then random hash
  std::set<SynthesisKey> remembered_;
  std::deque<SynthesisKey> remembered_order_;  // oldest first
};

// Attaches the tunnel to `interface_id` and gives it `lifetime` seconds from `now`; an unknown
// tunnel starts without paths. True when another tunnel had to go to make room for it.
bool handle_tunnel(TunnelTable& table, const TunnelId& tunnel_id, std::uint64_t interface_id, double lifetime,
                   double now);

}  // namespace cvn::transport
