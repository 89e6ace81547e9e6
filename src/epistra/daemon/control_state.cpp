// The runner's control side: the configuration applied to the router and the relay node, the
// snapshot the control and "/get" handlers answer from, and the commands they send back.
#include "epistra/daemon/control_state.hpp"

#include <algorithm>
#include <string>

#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "epistra/daemon/announces.hpp"
#include "epistra/daemon/epistrad_cli.hpp"
#include "epistra/daemon/epistrad_control.hpp"
#include "epistra/daemon/epistrad_control_stats.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"
#include "epistra/propagation/propagation_node.hpp"
#include "epistra/propagation/propagation_sync/propagation_sync.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;

namespace {

std::string control_state_hex(std::span<const std::uint8_t> bytes) { return cvn::platform::hex::encode(bytes); }

}  // namespace

// Success means only that the command was queued: drain_control_commands carries it out later, and
// a sync for a peer that is gone by then is dropped with no further reply. A failed send is
// answered with the queue-closed error.
cvn::Bytes queue_control_command(cvn::platform::mpsc::UnboundedSender<ControlCommand> sender,
                                 ControlCommand command) {
  if (!sender.send(command)) return encode_peer_error(kControlQueueClosed);
  return encode_control_success();
}

// The node's own identity always comes first, so the list is never empty. Repeats are skipped,
// also when the configuration names the own identity again.
std::vector<cvn::wire::IdentityHash> control_allowed_list(const cvn::wire::IdentityHash& own,
                                                          const std::vector<std::array<std::uint8_t, 16>>& configured) {
  std::vector<cvn::wire::IdentityHash> list{own};
  for (const auto& bytes : configured) {
    const cvn::wire::IdentityHash hash(bytes);
    if (std::find(list.begin(), list.end(), hash) == list.end()) list.push_back(hash);
  }
  return list;
}

// Copies the settings into the router, then the lists of hashes. Entries already present are not
// added twice to the static peers or the peer table. With `enable_node` off, the node settings are
// left as they are, not reset.
void EpistradRunner::apply_config() {
  auto& settings = router_.config;
  if (config_.enable_node) {
    settings.enable_node = true;
    // Set only once, so applying the configuration again does not restart the uptime that the
    // statistics derive from it.
    if (!relay_start_time) relay_start_time = runner_wall_now(*clock_);
    settings.autopeer = config_.autopeer;
    settings.max_peers = config_.max_peers;
    settings.propagation_transfer_limit = config_.propagation_message_max_accepted_size;
    settings.propagation_stamp_cost = config_.propagation_stamp_cost;
    settings.propagation_stamp_cost_flexibility = config_.propagation_stamp_cost_flexibility;
  }
  settings.relay_storage_limit = config_.message_storage_limit;
  if (config_.stamp_cost) (void)router_.set_stamp_cost(delivery_hash_.bytes, *config_.stamp_cost);

  for (const auto& text : config_.control_allowed) {
    // A hash that does not parse is logged and passed over, here and in the two lists below, so
    // one bad entry does not keep the others from being applied.
    if (auto hash = parse_destination_hash(text)) {
      router_.allow_control(hash->bytes);
    } else {
      log::warn("ignoring invalid control_allowed hash: " + hash.error(), {{"hash", text}});
    }
  }
  for (const auto& text : config_.static_peers) {
    auto hash = parse_destination_hash(text);
    if (!hash) {
      log::warn("ignoring invalid static peer hash: " + hash.error(), {{"hash", text}});
      continue;
    }
    const auto& bytes = hash->bytes;
    if (std::find(router_.static_peers.begin(), router_.static_peers.end(), bytes) == router_.static_peers.end()) {
      router_.static_peers.push_back(bytes);
    }
    // A configured peer is in the table whatever `max_peers` says.
    auto found = router_.peers.find(bytes);
    // A peer already in the table keeps its entry and what it has gathered; only the static mark
    // below is set on it. A new entry is made just for an unknown hash.
    if (found == router_.peers.end()) {
      found = router_.peers.emplace(bytes, message::EpmPeer(bytes, *clock_)).first;
    }
    found->second.is_static = true;
  }
  for (const auto& text : config_.prioritise_destinations) {
    auto hash = parse_destination_hash(text);
    if (!hash) {
      log::warn("ignoring invalid prioritised destination hash: " + hash.error(), {{"hash", text}});
      continue;
    }
    router_.prioritise(hash->bytes, 1);
    // The relay node keeps its own priorities, so it must be told as well as the router. Without a
    // node only the router is told.
    if (pn_node_) pn_node_->with([&](propagation::PropagationNode& node) { node.prioritise_destination(hash->bytes); });
  }
}

// Builds a full copy of what the handlers need. They see later changes to the router, the peers or
// the allowed list only after this has run again.
void EpistradRunner::refresh_control_state() {
  ControlSnapshot fresh;
  fresh.control_allowed = control_allowed_list(cvn::wire::IdentityHash(identity_.hash().bytes), router_.control_allowed);
  for (const auto& [hash, peer] : router_.peers) fresh.peers.insert(cvn::wire::DestHash(hash));
  // With the node disabled, `statistics` keeps its default value.
  if (config_.enable_node) {
    const ControlStatsTerms terms{.relay_start_time = relay_start_time,
                                  .delivery_limit = config_.delivery_transfer_max_accepted_size,
                                  .from_static_only = config_.from_static_only};
    const cvn::wire::IdentityHash own(identity_.hash().bytes);
    const double now = runner_wall_now(*clock_);
    if (pn_node_) {
      // The encoding runs inside `with` because it reads the relay node; without one, the same
      // report is made with a null node.
      fresh.statistics = pn_node_->with([&](const propagation::PropagationNode& node) {
        return encode_router_control_stats(router_, own, propagation_hash_, &node, now, terms);
      });
    } else {
      fresh.statistics = encode_router_control_stats(router_, own, propagation_hash_, nullptr, now, terms);
    }
  }
  fresh.allowed.reserve(allowed_list.size());
  for (const auto& hash : allowed_list) fresh.allowed.emplace_back(hash.bytes);
  fresh.auth_required = config_.auth_required;
  // Taken only now, when the slow work is done, so it is held just for the move. Readers that take
  // the same lock get either the old snapshot or the new one, never a mixture.
  std::lock_guard lock(*control_snapshot_mu_);
  *control_snapshot_ = std::move(fresh);
}

// Handles what is queued, in order, and returns as soon as the queue is empty, without waiting for
// more.
void EpistradRunner::drain_control_commands() {
  while (auto command = receivers_->control_commands.try_recv()) {
    const auto& peer = command->peer;
    const std::string hex = control_state_hex(peer.bytes);
    if (command->kind == ControlCommand::kSync) {
      auto found = router_.peers.find(peer.bytes);
      // The peer may have gone since the command was queued, for instance through an unpeer ahead
      // of it in the same queue.
      if (found == router_.peers.end()) continue;
      pending_peer_syncs.insert(peer);
      // A time of 0 lies in the past, so a wait set by earlier attempts no longer holds the sync
      // back; marking the peer alive goes with it.
      found->second.next_sync_attempt = 0.0;
      found->second.alive = true;
      log::info("control: queued peer sync", {{"peer", hex}});
      continue;
    }
    if (command->kind != ControlCommand::kUnpeer) continue;
    // The queued sync and a running one are ended before the peer is removed. A sync followed by
    // an unpeer for the same peer thus leaves nothing pending for a peer that no longer exists.
    pending_peer_syncs.erase(peer);
    if (sync_task_) (void)sync_task_->cancel_peer_sync(peer.bytes);
    router_.remove_peer(peer.bytes);
    if (pn_node_) {
      auto deleted = pn_node_->with([&](propagation::PropagationNode& node) { return node.delete_peer(peer.bytes); });
      // A failure here is only logged: the peer is already out of the router, and the save below
      // still goes ahead.
      if (!deleted) {
        log::warn("failed to remove persisted propagation peer: " + deleted.error().message(), {{"peer", hex}});
      }
    }
    // Saved at once, after the removal so that the snapshot no longer holds the peer. Left to the
    // next periodic checkpoint, a restart in between could load the older file and bring the peer
    // back.
    if (auto saved = router_state_snapshot().save_state(paths_.epistra_storage_dir.string()); !saved) {
      log::warn("Failed to save router state after control unpeer: " + saved.error().message());
    }
    log::info("control: unpeered peer", {{"peer", hex}});
  }
}

}  // namespace epistra::daemon
