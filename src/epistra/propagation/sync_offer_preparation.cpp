// Choosing what outbound sync offers a peer: snapshot under the node's lock, selection anywhere,
// install under the lock only while the node is unchanged.
#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "cvn/identity/persistence/persistence.hpp"
#include "cvn/platform/log.hpp"
#include "epistra/message/message.hpp"
#include "epistra/relay/propagation_store_v2/operations.hpp"
#include "epistra/propagation/propagation_node.hpp"

namespace epistra::propagation {

namespace {

namespace log = cvn::platform::log;
using message::TransientId;

// The running total of an offer starts here, and each message adds its size plus
// kOfferPerMessageBytes. Two messages of 400 bytes give 24 + 416 + 416 = 856.
constexpr std::uint64_t kOfferEnvelopeBytes = 24;
constexpr std::uint64_t kOfferPerMessageBytes = 16;

// Sums stop at the maximum instead of wrapping; a wrapped sum would look small and slip under the
// limits.
std::uint64_t offer_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Kilobytes as whole bytes; a limit that is no positive finite number allows nothing.
std::optional<std::uint64_t> offer_limit_bytes(const std::optional<double>& kb) {
  // No value means no limit at all, which callers must keep apart from 0, the limit that nothing
  // fits.
  if (!kb) return std::nullopt;
  // Written as a negated comparison so that NaN, for which every ordering test is false, also ends
  // up here.
  if (!(*kb > 0) || !std::isfinite(*kb)) return 0;
  const double bytes = std::floor(*kb * 1000);
  // The bound is 2^64, and converting a double that large to a 64-bit integer is undefined. A
  // finite input can still reach infinity through the multiplication, for example 1e306, and is
  // caught here too.
  if (!(bytes < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace

PreparedSyncOffer prepare_sync_offer_snapshot(const SyncOfferPreparationSnapshot& snapshot) {
  const auto& policy = snapshot.policy;
  PreparedSyncOffer prepared;
  prepared.policy = policy;
  prepared.offer_generation = snapshot.offer_generation;
  const auto transfer_limit = offer_limit_bytes(policy.propagation_transfer_limit);
  const auto sync_limit = offer_limit_bytes(policy.propagation_sync_limit);

  // Handled ids are the union of the policy's and those in the peer file. A file that is absent,
  // unreadable or does not decode adds nothing, and selection goes on with the policy's ids alone.
  message::HandledIds handled = policy.handled_ids;
  if (snapshot.peer_file && snapshot.clock != nullptr) {
    auto bytes = cvn::identity::persistence::read_file_bounded(*snapshot.peer_file, kPeerFileBound);
    if (bytes && *bytes) {
      if (auto peer = message::EpmPeer::from_bytes_with_handled(**bytes, *snapshot.clock)) {
        handled.insert(peer->handled_ids.begin(), peer->handled_ids.end());
      }
    }
  }

  // Pointers into the snapshot's candidates, so sorting moves no records; they stay valid because
  // the snapshot is const and outlives this call.
  std::vector<const SyncOfferCandidateSnapshot*> order;
  order.reserve(snapshot.candidates.size());
  for (const auto& c : snapshot.candidates) order.push_back(&c);
  // A total order even for weights that are no number, so the sort stays well defined.
  std::sort(order.begin(), order.end(), [](const SyncOfferCandidateSnapshot* a, const SyncOfferCandidateSnapshot* b) {
    // Lowest weight comes first, and equal weights fall back to the id, so the same candidates
    // give the same offer whatever order the index listed them in.
    const auto w = std::strong_order(a->weight, b->weight);
    if (w != 0) return w < 0;
    return a->transient_id < b->transient_id;
  });

  bool truncated = false;
  std::uint64_t total = kOfferEnvelopeBytes;
  for (const auto* c : order) {
    // Tested before the checks below, so an id already handled is not put on the terminal list
    // again.
    if (handled.contains(c->transient_id)) continue;
    if (c->stamp_value < policy.minimum_stamp_value) {
      // Terminal ids are not offered; once the offer is installed, settle_terminal records them as
      // handled for this peer, which keeps them out of later selections.
      prepared.terminal.push_back(c->transient_id);
      continue;
    }
    const std::uint64_t cost = offer_saturating_add(c->size, kOfferPerMessageBytes);
    // A cost equal to the limit still passes: with 1000 bytes allowed, a size of 984 costs exactly
    // 1000 and goes on, while 985 becomes terminal.
    if (transfer_limit && *transfer_limit < cost) {
      prepared.terminal.push_back(c->transient_id);
      continue;
    }
    const std::uint64_t next = offer_saturating_add(total, cost);
    // Unlike the transfer limit, reaching this one exactly is already too much. The message is
    // left out of this offer only, not made terminal, and the loop goes on because a smaller one
    // may fit. With a limit of 1000 and sizes 500, 500 and 100, the total goes to 540, the second
    // would make 1056 and is passed over, and the third brings it to 656.
    if (sync_limit && next >= *sync_limit) {
      truncated = true;
      continue;
    }
    prepared.offered.push_back(c->transient_id);
    total = next;
  }
  // False only when the sync limit held something back and something else was offered. If nothing
  // at all fitted, the result counts as complete, since the same inputs would again offer nothing.
  prepared.complete = !(truncated && !prepared.offered.empty());
  return prepared;
}

message::OutboundOfferPolicy PropagationNode::outbound_offer_policy(const message::DestinationHash& peer) const {
  if (auto record = load_peer(peer)) return message::OutboundOfferPolicy::from(*record);
  message::OutboundOfferPolicy policy;
  policy.destination_hash = peer;
  return policy;
}

SyncOffer PropagationNode::prepare_sync_offer(const message::DestinationHash& peer) {
  return prepare_sync_offer_with_policy(outbound_offer_policy(peer));
}

SyncOffer PropagationNode::prepare_sync_offer_with_policy(const message::OutboundOfferPolicy& policy) {
  for (;;) {
    auto prepared = prepare_sync_offer_snapshot(snapshot_sync_offer_preparation(policy));
    if (auto installed = install_prepared_sync_offer(prepared)) {
      // Terminal ids are written only after a successful install, so a selection that was
      // discarded as stale marks nothing as handled.
      settle_terminal(policy, installed->terminal);
      return std::move(installed->offer);
    }
  }
}

SyncOfferPreparationSnapshot PropagationNode::snapshot_sync_offer_preparation(
    const message::OutboundOfferPolicy& policy) const {
  SyncOfferPreparationSnapshot snapshot;
  snapshot.policy = policy;
  snapshot.peer_file = peer_path(policy.destination_hash);
  // Taken together with the candidates; install_prepared_sync_offer compares it to learn whether
  // the node has changed since.
  snapshot.offer_generation = offer_generation();
  snapshot.clock = clock_;
  // One reading of the clock serves all entries, so their weights are comparable with each other.
  const double now = message::now_f64(*clock_);
  const bool any_retired = !retired_->empty();
  snapshot.candidates.reserve(index_.entries.size());
  for (const auto& [id, entry] : index_.entries) {
    if (any_retired && retired(id)) continue;
    snapshot.candidates.push_back({id, index_.culling_weight(entry, now), entry.size, entry.stamp_value});
  }
  return snapshot;
}

std::optional<InstalledSyncOffer> PropagationNode::install_prepared_sync_offer(const PreparedSyncOffer& prepared) {
  // All checks come before any change, so a refused install leaves the peer's session as it was,
  // and the caller must start again from a new snapshot.
  if (prepared.offer_generation != offer_generation()) return std::nullopt;
  for (const auto& id : prepared.offered) {
    if (!contains(id)) return std::nullopt;
  }
  const auto& peer = prepared.policy.destination_hash;
  // A peer has at most one session: an existing one is reused, and prepare_offer then replaces its
  // ids.
  auto session = sync_sessions_.try_emplace(peer, SyncSession(peer)).first;
  InstalledSyncOffer installed;
  installed.offer = session->second.prepare_offer(prepared.offered, prepared.policy.peering_key);
  installed.terminal = prepared.terminal;
  installed.offer_generation = prepared.offer_generation;
  installed.complete = prepared.complete;
  return installed;
}

std::expected<void, IoError> PropagationNode::persist_peer_handled(const message::OutboundOfferPolicy& policy,
                                                                   const std::vector<TransientId>& terminal) const {
  auto peer = load_peer(policy.destination_hash);
  if (!peer) peer.emplace(policy.destination_hash, *clock_);
  policy.apply_to_peer(*peer);
  // Added after the policy is applied, so nothing apply_to_peer writes can displace them before
  // the save.
  for (const auto& id : terminal) peer->add_handled_message(id);
  return save_peer(*peer);
}

void PropagationNode::settle_terminal(const message::OutboundOfferPolicy& policy,
                                      const std::vector<TransientId>& terminal) const {
  if (terminal.empty()) return;
  // A failed save is only logged and the offer still goes out. The ids are then missing from the
  // peer file, so a later selection can judge them terminal again.
  if (auto r = persist_peer_handled(policy, terminal); !r) {
    log::warn("failed to persist terminal offer dispositions", {{"error", r.error().message()}});
  }
}

void PropagationNode::complete_sync(const message::DestinationHash& peer) { sync_sessions_.erase(peer); }

// Only looks up paths and reads no message file. Ids that are not indexed, have no path or are
// retired are left out, so the result can be shorter than the request; the rest keep their order.
std::vector<PlannedMessageRead> PropagationNode::plan_message_reads(const std::vector<TransientId>& transient_ids) const {
  std::vector<PlannedMessageRead> reads;
  for (const auto& id : transient_ids) {
    if (!index_.entries.contains(id)) continue;
    auto path = object_paths_.find(id);
    if (path == object_paths_.end() || retired_->contains(path->second)) continue;
    reads.push_back({path->second, id});
  }
  return reads;
}

namespace propagation_node {

std::vector<std::pair<TransientId, cvn::Bytes>> read_planned_messages(const std::vector<PlannedMessageRead>& plans) {
  constexpr std::uint64_t kLargestStoredMessage = 134'217'727;
  std::vector<std::pair<TransientId, cvn::Bytes>> read;
  read.reserve(plans.size());
  for (const auto& plan : plans) {
    auto bytes = relay::propagation_store_v2::read_validated_file_bounded(plan.object, kLargestStoredMessage);
    // A file that cannot be read or validated is left out without an error, so callers must match
    // results by id and not by position.
    if (bytes) read.emplace_back(plan.transient_id, std::move(*bytes));
  }
  return read;
}

}  // namespace propagation_node

SyncOffer SharedPropagationNode::prepare_sync_offer(const message::DestinationHash& peer) {
  return prepare_sync_offer_with_policy(with([&](PropagationNode& node) { return node.outbound_offer_policy(peer); }));
}

SyncOffer SharedPropagationNode::prepare_sync_offer_with_policy(const message::OutboundOfferPolicy& policy) {
  for (;;) {
    // The node is held separately for the snapshot and for the install. The peer file read and the
    // sort run between the two, when others may change the node, which is why the install can
    // refuse and the loop repeats.
    auto snapshot = with([&](PropagationNode& node) { return node.snapshot_sync_offer_preparation(policy); });
    const auto prepared = prepare_sync_offer_snapshot(snapshot);
    // The return type is spelled out because the two returns differ in type. Settling inside the
    // same call keeps the load and save of the peer record together with the install.
    auto offer = with([&](PropagationNode& node) -> std::optional<SyncOffer> {
      auto installed = node.install_prepared_sync_offer(prepared);
      if (!installed) return std::nullopt;
      node.settle_terminal(policy, installed->terminal);
      return std::move(installed->offer);
    });
    if (offer) return std::move(*offer);
  }
}

}  // namespace epistra::propagation
