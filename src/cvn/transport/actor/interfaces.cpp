// Taking interfaces in and out of service: registration, removal and the shared-connection reset.
#include "cvn/identity/identity.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/transport.hpp"

namespace cvn::transport {

namespace log = platform::log;

namespace {

// The reverse entries of packets received on or forwarded out through the interface: their proofs
// have no way back (or out) over it any more. The table walks its entries only when one names it.
void drop_reverse_entries_via(ReverseTable& table, std::uint64_t interface_id) {
  // Stands in for a set of live interfaces: every id but one counts as alive, so the cull removes
  // just the entries that name the lost interface. With gone = 7, contains(3) is true and
  // contains(7) is false.
  struct AllBut {
    std::uint64_t gone;
    bool contains(std::uint64_t id) const { return id != gone; }
  };
  (void)table.cull_dead_interfaces(AllBut{interface_id});
}

}  // namespace

// All refusals come before the first removal, so a false result leaves the tables as they were. A
// missing clear MTU, an offline local client or a newer holder with another owner id also closes
// the newcomer's registration; an owner that is no longer current is simply turned away.
bool TransportActor::register_interface(InterfaceEntry entry) {
  const std::uint64_t id = entry.interface_id;
  const InterfaceOwner& owner = entry.owner;
  if (!owner.is_current()) return false;
  if (!entry.effective_clear_mtu()) {
    owner.registration()->close();
    return false;
  }
  auto existing = interfaces.find(id);
  if (existing != interfaces.end()) {
    const InterfaceOwner& held = existing->second.owner;
    // Pairs compare by owner id first and by generation second. A held (5, 2) gives way to (5, 3),
    // while a held (6, 1) keeps its place against (5, 9).
    auto held_key = std::pair(held.owner_id(), held.generation());
    auto new_key = std::pair(owner.owner_id(), owner.generation());
    if (held_key >= new_key) {
      // The same registration again changes nothing; an older one loses to the holder.
      if (held.owner_id() != owner.owner_id()) owner.registration()->close();
      return false;
    }
  }
  // A local client can go offline before its entry is handled here. The check stands ahead of the
  // replacement below, so a refused client leaves the current holder of the id untouched. An entry
  // without an online flag passes.
  if (entry.role == InterfaceRole::local_client && entry.online && !entry.online->load()) {
    frame_event(log::Level::Info, "skipping registration for interface already marked offline",
                {{"id", id}, {"name", entry.name}, {"role", to_string(entry.role)}});
    owner.registration()->close();
    return false;
  }
  frame_event(log::Level::Debug, "registering interface",
              {{"id", id}, {"name", entry.name}, {"outbound", entry.outbound}, {"role", to_string(entry.role)}});
  // The tables refer to an interface by id alone, so whatever the previous holder left under this
  // id must go before the new entry takes its place; otherwise its routes and endpoints would
  // appear to belong to the newcomer. A newer generation of the same owner does not close the old
  // registration.
  if (existing != interfaces.end()) {
    if (existing->second.owner.owner_id() != owner.owner_id()) existing->second.owner.registration()->close();
    path_table.drop_all_via(id);
    link_table.remove_interface(id);
    drop_reverse_entries_via(reverse_table, id);
    retire_recursive_discovery_interface(id);
    retire_path_request_admissions(id);
    retire_announce_interface(id);
    terminate_link_endpoints_for_interface(id, LinkEndpointTerminalReason::InterfaceRemoved);
  }
  // Name and owner are copied because the entry is moved into the map before they are used again.
  std::string name = entry.name;
  InterfaceOwner registered = entry.owner;
  if (entry.role == InterfaceRole::local_client) {
    local_client_ids.insert(id);
  } else {
    // An id can come back with another role, so an earlier local-client mark has to be removed.
    local_client_ids.erase(id);
  }
  interfaces.insert_or_assign(id, std::move(entry));
  registered.mark_registered();
  // A value of 0.0 means that the grace period has not begun. The first registration starts it,
  // and later ones leave the running time alone.
  if (!cache_cleaning_enabled && grace_started_at == 0.0) grace_started_at = now();
  // Runs after the insertion, so the interface can already be found by its id.
  drain_pending_for_interface(id, name);
  return true;
}

// Also cleans up for an id that has no entry: the steps keyed by id run regardless, and just those
// that need the entry are skipped. Link endpoints go first so that they end with the caller's
// reason.
void TransportActor::deregister_interface_with_link_reason(std::uint64_t interface_id,
                                                           LinkEndpointTerminalReason reason) {
  terminate_link_endpoints_for_interface(interface_id, reason);
  // This iterator is used again for the final erase, so no cleanup step in between may remove this
  // interface from the map.
  auto it = interfaces.find(interface_id);
  if (it != interfaces.end()) it->second.owner.registration()->close();
  link_table.remove_interface(interface_id);
  drop_reverse_entries_via(reverse_table, interface_id);

  bool was_shared_peer = false;
  if (it != interfaces.end()) {
    // The role is read now because the entry is gone by the time the shared-peer case is handled.
    was_shared_peer = it->second.role == InterfaceRole::shared_instance_peer;
    if (it->second.online) it->second.online->store(false);
  }

  void_tunnel_interface(interface_id);

  std::size_t dropped = path_table.drop_all_via(interface_id);
  if (dropped > 0) {
    frame_event(log::Level::Debug, "dropped paths via deregistered interface",
                {{"id", interface_id}, {"dropped", dropped}});
  }

  retire_recursive_discovery_interface(interface_id);
  retire_orphaned_discovery_admissions();
  retire_path_request_admissions(interface_id);
  retire_announce_interface(interface_id);
  peer_warnings.forget_interface(interface_id);
  local_client_ids.erase(interface_id);
  if (it != interfaces.end()) interfaces.erase(it);

  if (was_shared_peer) {
    frame_event(log::Level::Warn, "shared instance peer interface deregistered — clearing shared routing state",
              {{"interface_id", interface_id}});
    shared_connection_up = false;
    shared_instance_client = true;
    clear_shared_connection_state();
  }
}

// Empties the routing state as a whole, whichever interface it came from. Interfaces and link
// endpoints are not touched, so callers end the affected endpoints themselves beforehand.
void TransportActor::clear_shared_connection_state() {
  path_table.clear();
  announce_table.clear();
  rate_table.clear();
  link_table.clear();
  reverse_table.clear();
  tunnel_table.clear();
  staged_paths.clear();
  staged_tunnels.clear();
  local.proof_owners.clear();
  recursive_discoveries.clear();
  pending_admissions.clear();
  pending_discovery_path_requests.clear();
  last_path_request.clear();
  recent_path_request_tags.clear();
  local_client_path_requests.clear();
  failed_route_attempts.clear();
  routing_state_dirty = true;
}

// Disabling withdraws background work, while enabling does not restart it in this method. The flag
// is stored first because the identity policy below reads it.
void TransportActor::set_transport_enabled(bool enabled) {
  frame_event(log::Level::Debug, "setting transport enabled", {{"enabled", enabled}});
  transport_enabled = enabled;
  if (!enabled) {
    ++dispatch_counters.background_withdrawals;
    cancel_background_announcements();
    recursive_discoveries.clear();
    retire_recursive_path_request_admissions();
  }
  apply_transport_identity_policy();
  maybe_load_hashlist();
}

void TransportActor::set_transport_identity(const wire::IdentityHash& hash) {
  frame_event(log::Level::Debug, "setting transport identity", {{"hash", hash.to_hex()}});
  // Setting the same hash again withdraws nothing. The first hash ever set counts as a change.
  if (!configured_transport_identity || *configured_transport_identity != hash) {
    ++dispatch_counters.background_withdrawals;
    cancel_background_announcements();
  }
  configured_transport_identity = hash;
  apply_transport_identity_policy();
  load_legacy_blackhole_if_ready();
}

// Chooses the effective id from the configured hash, the transport flag and
// keep_configured_identity; without a configured hash it does nothing. The ephemeral hash is
// generated once, so disabling, enabling and disabling again goes from ephemeral to configured and
// back to the same ephemeral hash.
void TransportActor::apply_transport_identity_policy() {
  if (!configured_transport_identity) return;
  if (transport_enabled || keep_configured_identity) {
    effective_transport_id = configured_transport_identity;
    return;
  }
  // Only the hash is kept: a node that does not forward never signs as its transport identity.
  if (!ephemeral_transport_identity) ephemeral_transport_identity = identity::Identity::generate().hash();
  if (effective_transport_id == ephemeral_transport_identity) return;
  frame_event(log::Level::Debug, "initialized ephemeral transport identity",
              {{"hash", ephemeral_transport_identity->to_hex()}});
  effective_transport_id = ephemeral_transport_identity;
}

// Unlike a deregistration, this leaves the peer's interface entry in place and ends just the link
// endpoints bound to it.
void TransportActor::on_shared_connection_lost() {
  frame_event(log::Level::Warn, "shared instance connection lost — suspending transport");
  terminate_shared_peer_link_endpoints();
  shared_connection_up = false;
  shared_instance_client = true;
  clear_shared_connection_state();
}

// Does not depend on a loss having been reported first: endpoints are ended and state is cleared
// here too. Clearing precedes the announce request, so nothing that the request produces is wiped.
void TransportActor::on_shared_connection_restored(std::uint64_t interface_id) {
  frame_event(log::Level::Info, "shared instance connection restored", {{"interface_id", interface_id}});
  terminate_shared_peer_link_endpoints();
  shared_instance_client = true;
  clear_shared_connection_state();
  shared_connection_up = true;
  // Every registrant announces again so that the shared instance learns it anew.
  request_announces_from_local_destinations();
}

}  // namespace cvn::transport
