/*
 * Writes router and relay node state into one msgpack map in a single forward pass. A msgpack map
 * header gives its entry count before the entries, so a key added or dropped here needs the
 * matching header changed too, or a reader misplaces all that follows. Message totals and the
 * per-peer unhandled counts come from the node when the caller passes one, otherwise from the
 * router's relay index. The router and node are only read.
 */
#include "epistra/daemon/epistrad_control_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "cvn/platform/msgpack.hpp"
#include "epistra/message/router.hpp"
#include "epistra/propagation/propagation_node.hpp"

namespace epistra::daemon {

namespace msgpack = cvn::platform::msgpack;

namespace {

// Peers are walked as the router's table holds them; the state and the inbound counters are not
// kept in the peer record yet, so the map carries their starting values.
struct ControlPeerCounters {
  // These three have no source in the peer record, so a peer's map shows 0 for them whatever
  // traffic it has had.
  std::uint64_t state = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t incoming = 0;
};

// A linear search, run twice for a peer in the table: once for the static total and once for its
// own entry.
bool control_stats_listed_static(const message::EpmRouter& router, const message::DestinationHash& hash) {
  return std::find(router.static_peers.begin(), router.static_peers.end(), hash) != router.static_peers.end();
}

// An absent value still writes nil after its key, which keeps the entry count of the enclosing map
// true.
template <class T>
void control_stats_optional(msgpack::Writer& w, const std::optional<T>& v) {
  if (!v) {
    w.nil();
  } else if constexpr (std::is_floating_point_v<T>) {
    w.f64(*v);
  } else {
    w.uint64(*v);
  }
}

// Without a node, counts the relay index entries whose id the peer has not handled. With 5 ids
// indexed and 3 of them handled the result is 2; handled ids that have left the index do not
// matter.
std::uint64_t control_stats_unhandled(const message::EpmRouter& router, const propagation::PropagationNode* node,
                                      const message::EpmPeer& peer) {
  if (node != nullptr) return node->unhandled_message_count(peer.handled_ids);
  std::uint64_t count = 0;
  for (const auto& [id, entry] : router.relay_index.entries) {
    if (!peer.handled_ids.contains(id)) ++count;
  }
  return count;
}

void control_stats_peer(msgpack::Writer& w, const message::EpmRouter& router,
                        const propagation::PropagationNode* node, const message::EpmPeer& peer) {
  const ControlPeerCounters counters;
  const bool is_static = control_stats_listed_static(router, peer.destination_hash) || peer.is_static;
  // The 22 entries run from "type" to "messages"; the four counters after "messages" belong to the
  // nested map and are not part of the 22.
  w.map_header(22);
  w.str("type").str(is_static ? "static" : "discovered");
  w.str("state").uint64(counters.state);
  w.str("alive").boolean(peer.alive);
  w.str("name").nil();
  w.str("last_heard").int64(control_stats_whole(peer.last_heard));
  w.str("next_sync_attempt").f64(peer.next_sync_attempt);
  w.str("last_sync_attempt").f64(peer.last_sync_attempt);
  w.str("sync_backoff").f64(peer.sync_backoff);
  w.str("peering_timebase").f64(peer.peering_timebase);
  w.str("ler").int64(control_stats_whole(peer.ler));
  w.str("str").int64(control_stats_whole(peer.str));
  w.str("transfer_limit");
  control_stats_optional(w, peer.propagation_transfer_limit);
  w.str("sync_limit");
  control_stats_optional(w, peer.propagation_sync_limit);
  w.str("target_stamp_cost");
  control_stats_optional(w, peer.stamp_cost);
  w.str("stamp_cost_flexibility");
  control_stats_optional(w, peer.stamp_cost_flexibility);
  w.str("peering_cost").uint64(peer.peering_cost);
  w.str("peering_key");
  if (peer.peering_key) {
    w.uint64(peer.peering_key->value);
  } else {
    w.nil();
  }
  w.str("network_distance").uint64(255);
  w.str("rx_bytes").uint64(counters.rx_bytes);
  w.str("tx_bytes").uint64(peer.tx_bytes);
  // A peer that was offered nothing reports 0.0, since 0/0 would put a NaN in the map. With 4
  // offered and 3 outgoing the rate is 0.75.
  w.str("acceptance_rate")
      .f64(peer.offered == 0 ? 0.0 : static_cast<double>(peer.outgoing) / static_cast<double>(peer.offered));
  w.str("messages").map_header(4);
  w.str("offered").uint64(peer.offered);
  w.str("outgoing").uint64(peer.outgoing);
  w.str("incoming").uint64(counters.incoming);
  w.str("unhandled").uint64(control_stats_unhandled(router, node, peer));
}

}  // namespace

// Converting a NaN or an out-of-range double to an integer is undefined in C++, so those cases
// return before the cast. In range, 12.9 gives 12 and -2.7 gives -2.
std::int64_t control_stats_whole(double value) {
  // NaN compares false with both bounds below and would otherwise reach the cast.
  if (std::isnan(value)) return 0;
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  // 2^63 is the first double past the top; the bottom, -2^63, is exact.
  if (value >= 9223372036854775808.0) return hi;
  if (value <= -9223372036854775808.0) return lo;
  return static_cast<std::int64_t>(value);
}

cvn::Bytes encode_router_control_stats(const message::EpmRouter& router, const cvn::wire::IdentityHash& identity_hash,
                                       const cvn::wire::DestHash& destination_hash,
                                       const propagation::PropagationNode* node, double now,
                                       const ControlStatsTerms& terms) {
  // Count and size are taken from the same source, so the two describe one store.
  const std::uint64_t count = node != nullptr ? node->message_count() : router.relay_index.entries.size();
  const std::uint64_t bytes = node != nullptr ? node->total_size() : router.relay_index.total_bytes;
  std::uint64_t static_count = 0;
  // Walks the peer table rather than the static list: with 5 static hashes configured and 3 of
  // them in the table, the total is 3.
  for (const auto& [hash, peer] : router.peers) {
    if (control_stats_listed_static(router, hash)) ++static_count;
  }
  const std::uint64_t total = router.peers.size();
  const auto& cfg = router.config;
  const auto& stats = router.node_stats;

  msgpack::Writer w;
  // The 21 entries are the top-level keys; those inside "messagestore", "clients" and "peers" are
  // counted by their own headers.
  w.map_header(21);
  w.str("identity_hash").bin(identity_hash.bytes);
  w.str("destination_hash").bin(destination_hash.bytes);
  // `now` has to be on the same wall clock as the start time: started at 1000 and asked at 1060
  // gives 60.0.
  w.str("uptime").f64(terms.relay_start_time ? now - *terms.relay_start_time : 0.0);
  w.str("delivery_limit").f64(terms.delivery_limit);
  w.str("propagation_limit").uint64(cfg.propagation_transfer_limit);
  w.str("sync_limit").uint64(cfg.propagation_sync_limit);
  w.str("target_stamp_cost").uint64(cfg.propagation_stamp_cost);
  w.str("stamp_cost_flexibility").uint64(cfg.propagation_stamp_cost_flexibility);
  w.str("peering_cost").uint64(cfg.peering_cost);
  w.str("max_peering_cost").uint64(cfg.remote_peering_cost_max);
  w.str("autopeer_maxdepth").uint64(cfg.autopeer_maxdepth);
  w.str("from_static_only").boolean(terms.from_static_only);
  w.str("messagestore").map_header(3);
  w.str("count").uint64(count);
  w.str("bytes").uint64(bytes);
  w.str("limit");
  control_stats_optional(w, cfg.relay_storage_limit);
  w.str("clients").map_header(2);
  w.str("client_propagation_messages_received").uint64(stats.client_propagation_messages_received);
  w.str("client_propagation_messages_served").uint64(stats.client_propagation_messages_served);
  w.str("unpeered_propagation_incoming").uint64(stats.unpeered_propagation_incoming);
  w.str("unpeered_propagation_rx_bytes").uint64(stats.unpeered_propagation_rx_bytes);
  w.str("static_peers").uint64(static_count);
  // Discovered peers are the remainder, so 10 peers with 3 static give 7; the comparison keeps the
  // unsigned subtraction from wrapping.
  w.str("discovered_peers").uint64(total > static_count ? total - static_count : 0);
  w.str("total_peers").uint64(total);
  w.str("max_peers").uint64(cfg.max_peers);
  // A msgpack map header holds at most a 32-bit count, and the clamp keeps the cast from wrapping.
  w.str("peers").map_header(static_cast<std::uint32_t>(std::min<std::size_t>(total, 0xFFFFFFFFu)));
  for (const auto& [hash, peer] : router.peers) {
    // Peers are keyed by their raw hash as bin, unlike the string keys elsewhere in the map.
    w.bin(hash);
    control_stats_peer(w, router, node, peer);
  }
  return w.take();
}

}  // namespace epistra::daemon
