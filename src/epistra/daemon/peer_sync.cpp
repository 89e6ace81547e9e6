/*
 * Keeps the propagation store in sync with its peers, one peer at a time, and finds the
 * proof-of-work keys that this needs. One step ticks the sync task and books its results on the
 * router's peer table; another collects the peers that are due and starts the next sync once the
 * task is idle. A peer without a usable key gets a search on the blocking pool, whose result
 * returns through a channel and is stored by a third step, so that a later pass can sync. The
 * search works on copies, while the peer table, the pending set, the set of running searches and
 * the cursor are touched only by the runner's steps.
 */
#include "epistra/daemon/peer_sync.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "cvn/identity/identity.hpp"
#include "cvn/platform/log.hpp"
#include "epistra/daemon/announces.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"
#include "epistra/daemon/transport_staging.hpp"
#include "epistra/message/stamper.hpp"
#include "epistra/propagation/propagation_node.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;
namespace psync = propagation::propagation_sync;
using cvn::wire::DestHash;

namespace {

// Every "next attempt" a failed key search pushes a peer's sync back by.
constexpr double kPeeringKeyRetrySecs = 720.0;

// Puts the concrete sync task behind the interface the runner holds, so that install_sync_task can
// supply a different one. The calls are passed straight through.
class PropagationSyncTaskAdapter final : public PeerSyncTask {
 public:
  explicit PropagationSyncTaskAdapter(psync::PropagationSyncTask task) : task_(std::move(task)) {}
  void drain_events(const psync::PeerIdentityKeys& keys) override { task_.drain_events(keys); }
  void tick() override { task_.tick(); }
  bool link_traffic_waiting() const override { return task_.link_traffic_waiting(); }
  void watch_link_traffic(cvn::platform::detail::EcArm& arm,
                          const std::shared_ptr<cvn::platform::detail::SelectWaker>& waker) override {
    task_.watch_link_traffic(arm, waker);
  }
  bool idle() const override { return task_.state() == psync::SyncState::Idle; }
  bool request_sync_now_with_policy(message::OutboundOfferPolicy policy) override {
    return task_.request_sync_now_with_policy(std::move(policy));
  }
  bool cancel_peer_sync(const message::DestinationHash& peer) override { return task_.cancel_peer_sync(peer); }
  // Answers with the peer a sync was requested for; drive_propagation_sync credits the handled ids
  // to it.
  std::optional<message::DestinationHash> current_peer() const override { return task_.requested_peer(); }
  std::vector<message::TransientId> take_newly_handled_ids() override { return task_.take_newly_handled_ids(); }
  std::optional<psync::PropagationSyncOutcome> take_outcome() override { return task_.take_outcome(); }

 private:
  psync::PropagationSyncTask task_;
};

// The hashes and the sender are taken by value because the coroutine outlives the call that made
// it, and references would dangle after the first suspension. The runtime is a plain pointer and
// has to live until the job is done.
asio::awaitable<void> run_peering_key_job(cvn::platform::Runtime* runtime, PeeringKeyJob job,
                                          cvn::platform::mpsc::Sender<message::PeeringKeyWorkerResult> results,
                                          message::DestinationHash peer, std::uint8_t cost,
                                          cvn::wire::IdentityHash peer_identity, cvn::wire::IdentityHash own) {
  auto handle = runtime->spawn_blocking(
      [job = std::move(job), peer, cost, peer_identity, own] { return job(peer, cost, peer_identity, own); });
  auto joined = co_await handle.join();
  // A job that ended without a value still reports, with no key. Otherwise its peer would stay in
  // peering_keys_in_flight and never get another search.
  message::PeeringKeyWorkerResult result =
      joined ? std::move(*joined) : message::PeeringKeyWorkerResult{std::nullopt, peer, cost};
  // A runner that is gone has closed the channel: the result has nowhere to go.
  (void)co_await results.send(std::move(result));
}

}  // namespace

std::unique_ptr<PeerSyncTask> make_propagation_sync_task(cvn::transport::TransportMessageSender actor,
                                                         std::shared_ptr<propagation::SharedPropagationNode> node,
                                                         const cvn::identity::Identity& identity,
                                                         const cvn::platform::Clock& clock) {
  auto task = psync::PropagationSyncTask::with_shared_node(std::move(actor), std::move(node), clock);
  // Without a signing key the task is still created and returned, only with no identity set.
  if (auto signing = identity.get_signing_key()) {
    task.set_identity(identity.get_public_key(), std::move(*signing));
  } else {
    log::error("local identity has no signing key; outbound peer sync cannot identify");
  }
  log::info("propagation sync server initialized");
  return std::make_unique<PropagationSyncTaskAdapter>(std::move(task));
}

message::PeeringKeyWorkerResult generate_peering_key_job(const message::DestinationHash& peer,
                                                         std::uint8_t peering_cost,
                                                         const cvn::wire::IdentityHash& peer_identity,
                                                         const cvn::wire::IdentityHash& own_identity) {
  // This flag is never raised, so the search cannot be stopped from outside. It can live on the
  // stack because the call below runs to its end before returning.
  const std::atomic<bool> never{false};
  return generate_peering_key_job(peer, peering_cost, peer_identity, own_identity, never);
}

message::PeeringKeyWorkerResult generate_peering_key_job(const message::DestinationHash& peer,
                                                         std::uint8_t peering_cost,
                                                         const cvn::wire::IdentityHash& peer_identity,
                                                         const cvn::wire::IdentityHash& own_identity,
                                                         const std::atomic<bool>& stop) {
  // The key is a proof of work over the peer's identity hash, then ours.
  std::array<std::uint8_t, 32> material{};
  // The peer fills bytes 0 to 15 and our own hash bytes 16 to 31. The order is part of the proof:
  // a stamp found for one order does not hold for the other.
  std::copy(peer_identity.bytes.begin(), peer_identity.bytes.end(), material.begin());
  std::copy(own_identity.bytes.begin(), own_identity.bytes.end(), material.begin() + 16);
  // Peer and cost are filled in first, so a stopped or failed search still says whom and which
  // cost it was for; only the key stays empty.
  message::PeeringKeyWorkerResult result{std::nullopt, peer, peering_cost};
  if (auto found = message::generate_stamp_cancellable(material, peering_cost, message::kPeeringKeyRounds, stop)) {
    result.peering_key = message::PeeringKey{found->stamp, static_cast<std::uint32_t>(found->value)};
  }
  return result;
}

// The hashes passed by reference are copied into the coroutine, so the caller's variables may go
// as soon as this returns.
void spawn_peering_key_job(cvn::platform::Runtime& runtime, PeeringKeyJob job,
                           cvn::platform::mpsc::Sender<message::PeeringKeyWorkerResult> results,
                           const message::DestinationHash& peer, std::uint8_t peering_cost,
                           const cvn::wire::IdentityHash& peer_identity, const cvn::wire::IdentityHash& own_identity) {
  // Dropping the handle detaches the task; it ends once its result is sent or dropped.
  (void)runtime.spawn(run_peering_key_job(&runtime, std::move(job), std::move(results), peer, peering_cost,
                                          peer_identity, own_identity));
}

// Compares with the room left, because a + b could wrap before a test on the sum. With a two below
// the maximum and b = 5, 5 is more than 2 and the result is the maximum.
std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// --- the runner's steps ---

std::size_t EpistradRunner::peering_key_job_limit() const {
  // The largest of the configured maximum, the present table size and 1. With a maximum of 20 and
  // 25 peers the limit is 25; with both at 0 one search may still run.
  return std::max<std::size_t>({static_cast<std::size_t>(std::min<std::uint64_t>(router_.config.max_peers, std::numeric_limits<std::size_t>::max())),
                                router_.peers.size(), 1});
}

void EpistradRunner::run_router_jobs() {
  // The rotation drops peers from the table; they leave as retired peers do, or the files of every
  // node that once passed through the table would pile up beside the store.
  std::vector<message::DestinationHash> before;
  // With the node off the snapshot stays empty, so the loop at the end retires nobody even if the
  // size test lets it through.
  if (config_.enable_node) {
    before.reserve(router_.peers.size());
    for (const auto& [hash, peer] : router_.peers) before.push_back(hash);
  }
  router_.run_jobs_tick();
  // The jobs only ever remove peers.
  if (before.size() == router_.peers.size()) return;
  for (const auto& hash : before) {
    if (!router_.peers.contains(hash)) retire_peer(DestHash(hash));
  }
}

// A null task switches syncing off: both drive steps check for it and return.
void EpistradRunner::install_sync_task(std::unique_ptr<PeerSyncTask> task) { sync_task_ = std::move(task); }

// Download commits are polled even when there is no sync task. After that the order matters:
// events go in, the tick acts on them, and only then are the handled ids and the outcome taken, so
// results of this very tick are booked at once.
void EpistradRunner::drive_propagation_sync() {
  poll_download_commits();
  if (!sync_task_) return;
  PeerSyncTask& task = *sync_task_;
  task.drain_events(known_identities_);
  task.tick();
  std::vector<message::TransientId> handled = task.take_newly_handled_ids();
  const std::optional<message::DestinationHash> current = task.current_peer();
  std::optional<psync::PropagationSyncOutcome> report = task.take_outcome();

  std::vector<message::DestinationHash> touched;
  // Notes each peer once, so one that has both handled ids and an outcome is written to the store
  // a single time.
  auto touch = [&](const message::DestinationHash& peer) {
    if (std::find(touched.begin(), touched.end(), peer) == touched.end()) touched.push_back(peer);
  };
  if (!handled.empty() && current) {
    // The peer may have left the table while its sync ran; what was reported for it is then
    // dropped.
    if (auto found = router_.peers.find(*current); found != router_.peers.end()) {
      for (const auto& id : handled) found->second.add_handled_message(id);
      touch(*current);
    }
  }
  if (report) {
    if (auto found = router_.peers.find(report->peer_destination_hash); found != router_.peers.end()) {
      message::EpmPeer& peer = found->second;
      // Stands outside the success branch: a report with a link rate counts as hearing from the
      // peer even if the sync failed afterwards.
      if (report->link_establishment_rate) {
        peer.ler = *report->link_establishment_rate;
        peer.heard(*clock_);
      }
      if (report->failed) {
        peer.sync_failed(*clock_);
      } else {
        peer.offered = saturating_add_u64(peer.offered, report->offered_count);
        peer.outgoing = saturating_add_u64(peer.outgoing, report->delivered_count);
        peer.tx_bytes = saturating_add_u64(peer.tx_bytes, report->delivered_bytes);
        if (report->sync_transfer_rate) peer.str = *report->sync_transfer_rate;
        peer.sync_complete(*clock_);
        // Marked only when the sync succeeded and the report says the offer was processed. A
        // generation that was merely offered stays unmarked.
        if (report->offer_generation && report->offer_generation_processed) {
          peer.mark_offer_generation_processed(*report->offer_generation);
        }
      }
      touch(report->peer_destination_hash);
    }
  }
  // Without a store the changes above live in memory only.
  if (!pn_node_) return;
  for (const auto& hash : touched) {
    const auto found = router_.peers.find(hash);
    if (found == router_.peers.end()) continue;
    // A failed save is only logged; the peer in memory keeps its new state.
    auto saved = pn_node_->with([&](propagation::PropagationNode& node) { return node.save_peer(found->second); });
    if (!saved) {
      log::warn("failed to persist peer sync state: " + saved.error().message(), {log::Field::hex("peer", hash)});
    }
  }
}

// Empties the channel in one go. A key that is good enough goes to the peer and its store record,
// and a failed search puts the peer off.
void EpistradRunner::drain_peering_key_results() {
  while (auto result = receivers_->peering_key_results.try_recv()) {
    const DestHash peer_hash(result->destination_hash);
    // Done before any early exit, so that each finished search frees its place, even when its peer
    // is gone.
    peering_keys_in_flight.erase(peer_hash);
    const auto found = router_.peers.find(result->destination_hash);
    if (found == router_.peers.end()) continue;
    message::EpmPeer& peer = found->second;
    // Judged by the key's own value against today's cost, not by the cost the job was given. Say a
    // job ran for 18 and the cost has since risen to 20: a key of value 21 is taken. One of value
    // 19 is refused, and as 18 is not 20 the peer stays pending.
    if (result->peering_key && result->peering_key->value >= peer.peering_cost) {
      peer.peering_key = result->peering_key;
      if (!pn_node_) continue;
      auto saved = pn_node_->with([&](propagation::PropagationNode& node) { return node.save_peer(peer); });
      if (!saved) {
        log::warn("failed to persist generated peering key: " + saved.error().message(),
                  {log::Field::hex("peer", peer_hash.bytes)});
      }
    } else if (result->peering_cost == peer.peering_cost) {
      // Leaves the pending set and is put off by 720 seconds, so that the next pass does not
      // repeat a search that has just failed.
      pending_peer_syncs.erase(peer_hash);
      peer.next_sync_attempt = runner_wall_now(*clock_) + kPeeringKeyRetrySecs;
      log::warn("could not generate a peering key; sync remains postponed",
                {log::Field::hex("peer", peer_hash.bytes), {"peering_cost", result->peering_cost}});
    }
    // Otherwise the cost moved on while the job ran: the peer stays pending for a job at the new cost.
  }
}

// Collects the peers that are due, removes those no longer in the table, orders the rest and
// starts at most one sync. Peers without a key get a search on the way.
void EpistradRunner::drive_pending_peer_syncs(double now) {
  (void)now;
  if (!sync_task_) return;
  if (pn_node_) {
    const std::uint64_t generation =
        pn_node_->with([](const propagation::PropagationNode& node) { return node.offer_generation(); });
    for (const auto& policy : router_.sync_peer_policies_for_store(generation)) {
      // The target is a set, so a peer that is already waiting is not entered twice.
      pending_peer_syncs.insert(DestHash(policy.destination_hash));
    }
  }
  // A peer gone from the table (rotated out among others) has nothing to sync: its entry goes at
  // once, or the set would keep every peer that ever left while another waits.
  std::erase_if(pending_peer_syncs, [&](const DestHash& hash) { return !router_.peers.contains(hash.bytes); });
  // Checked after collecting, so peers that fall due during a running sync are remembered for
  // later.
  if (!sync_task_->idle()) return;

  // A copy, because the loop below erases from the pending set while it walks.
  std::vector<DestHash> walk(pending_peer_syncs.begin(), pending_peer_syncs.end());
  auto alive = [&](const DestHash& hash) {
    const auto found = router_.peers.find(hash.bytes);
    return found != router_.peers.end() && found->second.alive;
  };
  // Peers not marked alive step aside only if a living one is waiting; if none is, all of them are
  // tried. They leave this walk but stay pending.
  if (std::any_of(walk.begin(), walk.end(), alive)) std::erase_if(walk, [&](const DestHash& h) { return !alive(h); });
  // Byte order, first byte most significant; then the peer after the last one started goes first.
  std::sort(walk.begin(), walk.end(), [](const DestHash& a, const DestHash& b) { return a.bytes < b.bytes; });
  if (sync_cursor) {
    // With peers 10, 20, 30 and the cursor at 20 the walk becomes 30, 10, 20. With the cursor at
    // 30 nothing is greater, and the order stays 10, 20, 30. The cursor's own peer need not be in
    // the walk.
    const auto next =
        std::find_if(walk.begin(), walk.end(), [&](const DestHash& h) { return sync_cursor->bytes < h.bytes; });
    std::rotate(walk.begin(), next, walk.end());
  }

  for (const DestHash& hash : walk) {
    const auto identity = recall_identity_hash(known_identities_, hash);
    if (!identity) {
      log::debug("peer sync postponed until its identity is known", {log::Field::hex("peer", hash.bytes)});
      // Skipped but still pending, so the peers behind it get their turn in this pass.
      continue;
    }
    const auto found = router_.peers.find(hash.bytes);
    if (found != router_.peers.end()) {
      message::EpmPeer& peer = found->second;
      const bool terms_known = peer.stamp_cost.has_value() && peer.stamp_cost_flexibility.has_value();
      if (terms_known && (peer.peering_cost == 0 || peer.has_usable_peering_key())) {
        // If the task refuses, the pass ends too, but the peer stays pending and the cursor does
        // not move. Both change only when a sync has really begun.
        if (sync_task_->request_sync_now_with_policy(message::OutboundOfferPolicy::from(peer))) {
          peer.begin_sync(*clock_);
          pending_peer_syncs.erase(hash);
          sync_cursor = hash;
        }
        return;
      }
      if (!terms_known) {
        log::debug("peer sync postponed until its stamp policy is known", {log::Field::hex("peer", hash.bytes)});
        continue;
      }
    }
    // One search per peer at a time. Going on to the next matters, as a later peer may already
    // have its key.
    if (peering_keys_in_flight.contains(hash)) continue;
    // Has to come before the search is set up, which reads the peering cost from this entry.
    if (found == router_.peers.end()) {
      pending_peer_syncs.erase(hash);
      continue;
    }
    // A search outlives its peer's place in the table: a node that leaves while its search runs
    // and another that comes would otherwise start searches without end.
    if (peering_keys_in_flight.size() >= peering_key_job_limit()) continue;
    // Entered before the job starts and taken out again only in drain_peering_key_results.
    peering_keys_in_flight.insert(hash);
    // A search at a high cost runs for minutes: the runner's end stops it rather than waiting for it.
    PeeringKeyJob job = peering_key_job;
    if (!job) {
      job = [stop = peering_key_stop_](const message::DestinationHash& p, std::uint8_t cost,
                                       const cvn::wire::IdentityHash& theirs, const cvn::wire::IdentityHash& ours) {
        return generate_peering_key_job(p, cost, theirs, ours, *stop);
      };
    }
    // The cost is the one in force now and comes back with the result, which is how a change
    // during the search is noticed. The walk goes on, and this peer's own sync waits for a pass
    // after the key has been stored.
    spawn_peering_key_job(*runtime_, std::move(job),
                          senders_->peering_key_results, hash.bytes, found->second.peering_cost, *identity,
                          identity_.hash());
  }
}

}  // namespace epistra::daemon
