// Tunnels in the routing actor: taking a validated synthesis request into the tunnel table,
// putting a tunnel's stored paths back onto its new interface, and detaching the tunnels of an
// interface that went away.
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/actor.hpp"

#include <vector>

namespace cvn::transport {

namespace log = platform::log;

void TransportActor::synthesize_tunnel_from_request(const TunnelId& tunnel_id, const TunnelRandomHash& random_hash,
                                                    std::uint64_t interface_id) {
  // The signed request names neither this node nor an interface, and a copy with bytes appended
  // passes the duplicate filter: anyone who saw it can send it again, anywhere and at any time.
  // Only its random hash tells it apart: a hash this tunnel was already attached with is a copy and
  // changes nothing, a new one was signed by the key holder, who may take the tunnel wherever it is.
  // The table remembers requests beyond the tunnel's own memory and its life, so a copy neither
  // takes a tunnel back nor makes a dropped one anew.
  const TunnelEntry* existing = tunnel_table.get_mut(tunnel_id);
  if (tunnel_table.seen_synthesis(tunnel_id, random_hash)) {
    if (auto count = peer_warnings.note(interface_id, PeerWarning::TunnelSynthesisReplayed)) {
      frame_event(log::Level::Warn, "tunnel synthesis ignored: a copy of an earlier request",
                  {log::Field::hex("tunnel_id", ByteSpan(tunnel_id).first(16)),
                   {"interface_id", interface_id},
                   {"attached_interface", existing != nullptr ? existing->interface_id : 0},
                   {"count", *count}});
    }
    return;
  }
  // Paths go back onto the tunnel's interface only when it changes: on the interface it already
  // runs on they were learnt there, and putting each back again would make every request cost a
  // walk of all of them.
  const bool moves = existing == nullptr || existing->interface_id != interface_id;
  if (handle_tunnel(tunnel_table, tunnel_id, interface_id, kTunnelLifetimeSecs, now())) {
    if (auto count = peer_warnings.note(0, PeerWarning::TunnelTableFull)) {
      frame_event(log::Level::Warn, "tunnel table full: the tunnel closest to expiry dropped",
                  {{"max_tunnels", kMaxTunnels}, {"dropped", *count}});
    }
  }
  tunnel_table.note_synthesis(tunnel_id, random_hash);
  routing_state_dirty = true;
  if (moves) restore_tunnel_paths(tunnel_id, interface_id);
}

void TransportActor::restore_tunnel_paths(const TunnelId& tunnel_id, std::uint64_t interface_id) {
  const TunnelEntry* tunnel = tunnel_table.get_mut(tunnel_id);
  if (tunnel == nullptr) return;
  // Restoring wakes path waiters, so the tunnel is read from a copy and pruned afterwards.
  const std::vector<std::pair<wire::DestHash, TunnelPath>> snapshot(tunnel->paths.begin(), tunnel->paths.end());
  const double t = now();
  const bool debug = log::enabled(log::Level::Debug);
  std::vector<wire::DestHash> deprecated;
  for (const auto& [destination, stored] : snapshot) {
    const auto dest_field = [&] { return log::Field::hex("dest", destination.span()); };
    if (const PathEntry* existing = path_table.get(destination)) {
      if (path_table.get_live(destination) != nullptr && existing->hops < stored.hops) {
        if (debug) frame_event(log::Level::Debug, "did not restore tunnel path: newer path with fewer hops exists", {dest_field()});
        deprecated.push_back(destination);
        continue;
      }
      // Ties go to the tunnel: the path it stored is as new as the one in the table.
      if (path_timebase_of(stored.random_blobs) < path_timebase_of(existing->random_blobs)) {
        if (debug) frame_event(log::Level::Debug, "did not restore tunnel path: existing path is more recent", {dest_field()});
        deprecated.push_back(destination);
        continue;
      }
    } else if (!(stored.expires > t)) {
      if (debug) frame_event(log::Level::Debug, "did not restore tunnel path: expired", {dest_field()});
      deprecated.push_back(destination);
      continue;
    }
    PathEntry restored;
    restored.random_blobs = stored.random_blobs;
    restored.timestamp = t;
    restored.expires = stored.expires;
    restored.interface_id = interface_id;
    restored.next_hop = stored.next_hop;
    restored.packet_hash = stored.packet_hash;
    restored.hops = stored.hops;
    path_table.insert(destination, std::move(restored));
    routing_state_dirty = true;
    fire_path_waiters(destination);
    if (debug) frame_event(log::Level::Debug, "restored tunnel path", {dest_field(), {"hops", stored.hops}});
  }
  if (deprecated.empty()) return;
  TunnelEntry* pruned = tunnel_table.get_mut(tunnel_id);
  if (pruned == nullptr) return;
  for (const auto& destination : deprecated) {
    tunnel_table.erase_path(*pruned, destination);
    if (debug) {
      frame_event(log::Level::Debug, "removed deprecated path from tunnel",
                  {log::Field::hex("dest", destination.span()), log::Field::hex("tunnel", tunnel_id)});
    }
  }
  routing_state_dirty = true;
}

void TransportActor::void_tunnel_interface(std::uint64_t interface_id) {
  // A tunnel's destinations leave the path table even where their entry now points elsewhere: the
  // tunnel is their record of how they were reached.
  std::vector<wire::DestHash> voided;
  for (const TunnelId& tunnel_id : tunnel_table.tunnels_via(interface_id)) {
    TunnelEntry* tunnel = tunnel_table.get_mut(tunnel_id);
    for (const auto& [destination, path] : tunnel->paths) {
      path_table.remove(destination);
      voided.push_back(destination);
      routing_state_dirty = true;
    }
    tunnel_table.void_interface(tunnel_id);
    frame_event(log::Level::Debug, "voided tunnel interface", {log::Field::hex("tunnel_id", tunnel_id)});
  }
  for (const auto& destination : voided) {
    if (!local.addresses.contains(destination)) continue;
    auto sender = local.senders.find(destination);
    if (sender == local.senders.end()) continue;
    auto sent = sender->second.try_send(DestinationEvent{DestinationEvent::AnnounceRequested{}});
    if (sent) continue;
    ++destination_event_drops;
    frame_event(log::Level::Warn, "failed to send re-announce after tunnel void (channel full)",
                {log::Field::hex("dest", destination.span()),
                 {"drops", destination_event_drops},
                 {"err", destination_send_error_text(sent.error().is_full())}});
  }
}

}  // namespace cvn::transport
