// The 4-second tick: every step in its fixed order, none of them waiting. `now` is read once, after
// the transport flush, and every later step that compares wall-clock times is given that value.
#include "epistra/daemon/tick.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cvn/identity/destination.hpp"
#include "cvn/platform/log.hpp"
#include "epistra/daemon/announces.hpp"
#include "epistra/daemon/outbound.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"
#include "epistra/propagation/propagation_client/client.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;

namespace {

// A direct link takes precedence over a backchannel: if the direct one has failed the answer is
// Stale, even with an unused backchannel to the same destination. A backchannel is Ready only when
// both counts are zero, so queued 0 and pending 1 gives Busy.
message::ReusableLinkState tick_link_state(const delivery::LinkDeliveryManager* manager,
                                           const cvn::wire::DestHash& destination) {
  if (manager == nullptr) return message::ReusableLinkState::Absent;
  if (const auto direct = manager->direct_link_snapshot(destination)) {
    switch (direct->state) {
      case delivery::DeliveryState::Idle: return message::ReusableLinkState::Ready;
      case delivery::DeliveryState::Failed: return message::ReusableLinkState::Stale;
      default: return message::ReusableLinkState::Busy;
    }
  }
  if (const auto back = manager->backchannel_link_snapshot(destination)) {
    return back->queued != 0 || back->pending != 0 ? message::ReusableLinkState::Busy
                                                   : message::ReusableLinkState::Ready;
  }
  return message::ReusableLinkState::Absent;
}

}  // namespace

void EpistradRunner::tick() {
  auto step = [this](int n) {
    // The number is recorded before the step's work, so the probe shows a step as soon as it is
    // entered.
    if (tick_probe != nullptr) tick_probe->steps.push_back(n);
  };
  step(1);
  tick_store_write_tasks();
  step(2);
  observe_lossless_queue_depths();
  step(3);
  flush_required_announces();
  step(4);
  flush_runtime_transport();
  step(5);
  const double now = runner_wall_now(*clock_);
  if (tick_probe != nullptr) tick_probe->nows.push_back(now);
  step(6);
  drain_destination_delivery_proofs();
  step(7);
  retry_due_opportunistic_deliveries(now);
  step(8);
  drain_control_commands();
  step(9);
  drain_peering_key_results();
  step(10);
  drive_pending_peer_syncs(now);
  step(11);
  drain_backchannel_events();
  step(12);
  drain_backchannel_proofs();
  step(13);
  if (tick_probe != nullptr) ++tick_probe->backchannel_send_drains;
  drain_core_backchannel_send_commands();
  // Runs before the planning of step 14, so this tick's plan sees whatever it changes in the
  // router.
  router_.process_deferred_stamps();
  step(14);
  // With an empty plan neither the executor nor the extra drain runs. The probe then counts two
  // drains for the tick (steps 13 and 17), against three when there were actions.
  if (auto actions = plan_and_process_outbound(); !actions.empty()) {
    if (tick_probe != nullptr) {
      ++tick_probe->executions;
      ++tick_probe->backchannel_send_drains;
    }
    execute_encrypted_actions(std::move(actions));
    // Drained again at once, so that sends queued by the execution go ahead of the router jobs
    // instead of waiting for step 17.
    drain_core_backchannel_send_commands();
  }
  step(15);
  run_router_jobs();
  step(16);
  tick_link_delivery();
  step(17);
  if (tick_probe != nullptr) ++tick_probe->backchannel_send_drains;
  drain_core_backchannel_send_commands();
  step(18);
  drive_propagation_sync();
  step(19);
  // Read here and used only in step 23, so a change made by steps 20 to 22 does not count until
  // the next tick. With no outbound node chosen it is false.
  const bool node_identity_known =
      outbound_node.has_value() && known_identities_.contains(outbound_node->to_hex());
  step(20);
  poll_download_commits();
  step(21);
  drive_hook_outbox();
  step(22);
  tick_download_client_service();
  step(23);
  tick_download_trigger(node_identity_known, now);
  step(24);
  // Kept for step 27: the admission epochs and the suppression persistence of steps 25 and 26 come
  // between the end of a transfer and the handling of its messages.
  const bool transfer_finished = tick_download_transfer_status();
  step(25);
  // download_epochs() is called even without a client; only handing its result over depends on
  // one.
  if (auto epochs = download_epochs(); propagation_client) propagation_client->update_admission_epochs(epochs);
  step(26);
  drive_suppression_persistence();
  step(27);
  tick_downloaded_messages(transfer_finished);
  step(28);
  stage_periodic_announces(now);
  step(29);
  tick_relay_maintenance(now);
  step(30);
  tick_daemon_checkpoint(now);
  step(31);
  tick_crypto_cleanup(now);
  step(32);
  refresh_control_state();
}

// The relay store-write batches still running, finished ones dropped first.
void EpistradRunner::tick_store_write_tasks() {
  // Finished handles are erased without a join, which keeps the tick from waiting. The depth below
  // counts what remains: five handles with two finished give 3.
  std::erase_if(store_write_tasks_, [](const cvn::platform::JoinHandle<void>& task) { return task.is_finished(); });
  observe_lossless_queue_depth(kLosslessQueueNames.back(), store_write_tasks_.size(), lossless_marks_.marks.back());
}

// Empties the channel into a local batch before handling it, so the handlers do not run in the
// middle of the drain.
void EpistradRunner::drain_backchannel_events() {
  std::vector<LinkIdentified> identified;
  while (auto got = receivers_->link_identified.try_recv()) identified.push_back(std::move(*got));
  for (const auto& [link_id, identity_hash] : identified) {
    ensure_link_delivery();
    // The event names an identity, while the manager looks backchannels up by destination, as
    // tick_link_state does. The delivery aspect and the identity hash together give that
    // destination.
    const auto dest = cvn::identity::Destination::hash_from_name_and_identity(kDeliveryAspect, identity_hash);
    if (auto* manager = link_delivery()) manager->register_backchannel(dest, link_id);
    log::info("EPISTRA inbound Link identified; registered daemon backchannel",
              {log::Field::hex("link_id", link_id.span()), log::Field::hex("identity", identity_hash.span()),
               log::Field::hex("dest", dest.span())});
  }
}

// Matches proofs to backchannel deliveries, packets before resources. Both channels are emptied
// whether or not there is a manager, so proofs read while there is none are dropped and do not
// pile up. A proof for which the manager returns no result changes nothing further here.
void EpistradRunner::drain_backchannel_proofs() {
  std::vector<cvn::linkengine::LinkPacketProof> packets;
  while (auto got = receivers_->link_packet_proofs.try_recv()) packets.push_back(*got);
  for (const auto& proof : packets) {
    // Fetched anew for each proof, because handle_link_delivery_result runs in between and a
    // pointer kept across it would depend on what that call does to the manager.
    auto* manager = link_delivery();
    if (manager == nullptr) break;
    if (auto result = manager->handle_backchannel_packet_proof(proof.link_id, proof.packet_hash)) {
      handle_link_delivery_result(*result);
    }
  }
  std::vector<cvn::linkengine::LinkResourceProof> resources;
  while (auto got = receivers_->resource_proofs.try_recv()) resources.push_back(*got);
  for (const auto& proof : resources) {
    auto* manager = link_delivery();
    if (manager == nullptr) break;
    if (auto result = manager->handle_backchannel_resource_proof(proof.link_id, proof.resource)) {
      handle_link_delivery_result(*result);
    }
  }
}

// Builds one plan input for each distinct destination that has a direct message queued, then lets
// the router pull them through a lookup. Ten direct messages to one destination cost one route,
// identity and link check, and they are all planned from the same picture.
std::vector<message::OutboundAction> EpistradRunner::plan_and_process_outbound() {
  std::set<cvn::wire::DestHash> direct;
  for (const auto& m : router_.outbound_queue()) {
    if (m.metadata().method == message::kMethodDirect) direct.insert(*cvn::wire::DestHash::from_slice(m.destination_hash()));
  }
  std::map<cvn::wire::DestHash, message::DirectDeliveryPlanInput> inputs;
  const auto& hops = route_hops_.hops();
  const delivery::LinkDeliveryManager* manager = link_delivery();
  for (const auto& dest : direct) {
    message::DirectDeliveryPlanInput input;
    // The route stays empty when no hop count is held. path_known comes from the known identities
    // and not from the hop table, so it can be true while the route is empty.
    if (const auto h = hops.find(dest); h != hops.end()) input.route.emplace(dest.bytes, h->second);
    input.path_known = known_identities_.contains(dest.to_hex());
    input.link_state = tick_link_state(manager, dest);
    inputs.emplace(dest, input);
  }
  // The callback refers to the local `inputs`, so the router may use it only during this call.
  return router_.process_outbound_with_direct(
      [&inputs](const message::Hash16& destination) -> std::optional<message::DirectDeliveryPlanInput> {
        const auto it = inputs.find(cvn::wire::DestHash(destination));
        // Destinations without a direct message have no input, and the router is told so with
        // nullopt.
        if (it == inputs.end()) return std::nullopt;
        return it->second;
      });
}

void EpistradRunner::tick_link_delivery() {
  auto* manager = link_delivery();
  if (manager == nullptr) return;
  // The keys only verify the link proofs of deliveries under way; with none there is nothing to copy.
  delivery::KnownDestinationKeys keys;
  if (manager->pending_count() > 0) {
    for (const auto& [dest, key] : known_identities_) keys.emplace(dest, key);
  }
  // Events are taken in before tick(), so that it works on link states which already include them.
  manager->drain_events(keys);
  for (const auto& result : manager->tick()) handle_link_delivery_result(result);
}

}  // namespace epistra::daemon
