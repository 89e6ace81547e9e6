// Saving and restoring routing state. Only the announce cache touches the disk so far
// (actor/persistence): saves record that a snapshot was handed over, loads find nothing, and staged
// entries still rebind to their interface.
#include "cvn/transport/persistence.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/actor.hpp"

namespace cvn::transport {

namespace log = platform::log;

void TransportActor::load_state() { publish_blackhole_snapshot(); }

void TransportActor::maybe_load_hashlist() {}

void TransportActor::save_state_async() {
  if (!shared_instance_client) save_routing_state_async();
}

void TransportActor::save_routing_state_async() {
  if (shared_instance_client) {
    log::debug("skipping routing-state save in shared-instance client mode");
    return;
  }
  if (save_coordination_->routing_save_in_flight.load(std::memory_order_acquire)) {
    log::debug("routing-state save already in flight; retry next interval");
    // Moving the timer forward makes the next attempt wait for the coming interval, as if this
    // save had been made.
    timers.last_routing_save = now();
    routing_state_dirty = false;
    return;
  }
  save_coordination_->latest_routing_generation.fetch_add(1, std::memory_order_acq_rel);
  timers.last_routing_save = now();
  routing_state_dirty = false;
}

// Unlike the asynchronous save, this one checks neither the client mode nor a save in flight, so
// shutdown advances the generation in either case.
void TransportActor::save_routing_state() {
  save_coordination_->latest_routing_generation.fetch_add(1, std::memory_order_acq_rel);
  routing_state_dirty = false;
}

void TransportActor::on_shutdown() {
  // Keys are collected first so that terminating an endpoint may change `link_endpoints` without
  // disturbing the loop.
  std::vector<LinkEndpointKey> keys;
  for (const auto& [key, entry] : link_endpoints) keys.push_back(key);
  for (const auto& key : keys) terminate_link_endpoint(key, LinkEndpointTerminalReason::TransportShutdown);
  // Endpoints are terminated while the local addresses and senders still exist; these are cleared
  // next, and the save step comes last.
  local.addresses.clear();
  local.senders.clear();
  save_routing_state();
}

void TransportActor::drain_pending_for_interface(std::uint64_t interface_id, const std::string& interface_name) {
  std::erase_if(staged_paths, [&](PersistedPathEntry& staged) {
    if (staged.interface_name != interface_name) return false;
    // The name links a staged entry to its interface. The live id must be set before the insert,
    // because the path table counts entries per interface as it takes them in.
    staged.entry.interface_id = interface_id;
    path_table.insert(staged.destination, std::move(staged.entry));
    return true;
  });
  // Only tunnels are counted for the log; rebound paths leave no line.
  std::size_t rebound = std::erase_if(staged_tunnels, [&](PersistedTunnelEntry& staged) {
    if (staged.interface_name != interface_name) return false;
    staged.entry.interface_id = interface_id;
    tunnel_table.insert(std::move(staged.entry));
    return true;
  });
  if (rebound > 0) {
    log::debug("rebound persisted tunnel entries to live interface",
               {{"interface_id", interface_id}, {"count", rebound}});
  }
}

void TransportActor::load_legacy_blackhole_if_ready() {
  // Does nothing until both a storage path and a configured identity are present.
  if (storage_path && configured_transport_identity) publish_blackhole_snapshot();
}

}  // namespace cvn::transport
