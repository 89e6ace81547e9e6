// The runner's relay ingress flows: relayed packets handed to the validation pool and answered
// once stored, pushed resources validated and written to the relay store off the main task, and
// the commits credited to the router and to the peer they came from.
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "cvn/platform/log.hpp"
#include "epistra/daemon/epistrad_pn.hpp"

namespace epistra::daemon {

namespace {

namespace log = cvn::platform::log;
namespace mpsc = cvn::platform::mpsc;
using cvn::linkengine::LinkManagerAccountingEvent;

constexpr std::string_view kPnResourceOperation = "propagation Resource ingress";

// Compares with the room left above a, so a sum that would wrap is not formed: with a at the
// maximum minus 5, adding 5 is exact and adding 6 gives the maximum.
std::uint64_t pn_saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Runs one resource job on the blocking pool and reports a result whether or not the job ends
// normally, since the handler needs the token to conclude the transfer.
asio::awaitable<void> run_pn_resource_validation(cvn::platform::Runtime* runtime, PnValidationJob job,
                                                 std::uint64_t max_wrapper_bytes, std::uint8_t min_stamp_cost,
                                                 mpsc::Sender<PnValidationWorkerResult> results) {
  const PnValidationToken token = job.token;
  const PnLinkId link_id = job.link_id;
  auto work = [job = std::move(job), max_wrapper_bytes, min_stamp_cost]() mutable {
    return validate_pn_resource_job(std::move(job), max_wrapper_bytes, min_stamp_cost);
  };
  auto handle = runtime->spawn_blocking(std::move(work));
  auto joined = co_await handle.join();
  PnValidationWorkerResult result;
  if (joined) {
    result = std::move(*joined);
  } else {
    log::warn("propagation validation worker failed: " + joined.error().message(),
              {log::Field::hex("link_id", link_id)});
    // A fresh result with only the job's token and link id, so the failure is matched to its
    // transfer. Failed does not make the handler close the link.
    result.token = token;
    result.link_id = link_id;
    result.outcome = PnValidationOutcome::Failed;
  }
  auto sending = results.send(std::move(result));
  if (!co_await std::move(sending)) {
    log::debug("propagation validation receiver closed");
  }
}

// The link of a bad transfer torn down; the manager may already have closed it.
asio::awaitable<void> run_pn_link_teardown(mpsc::Sender<cvn::linkengine::LinkManagerCommand> commands,
                                           PnLinkId link_id) {
  cvn::linkengine::LinkManagerCommand command(cvn::linkengine::LinkManagerCommand::CloseLink{
      .link_id = cvn::wire::LinkId(link_id),
      .reason = cvn::link::CloseReason::DestinationClosed,
      .teardown_requested = true});
  auto sending = commands.send(std::move(command));
  if (!co_await std::move(sending)) {
    log::debug("propagation Link already closed before validation teardown", {log::Field::hex("link_id", link_id)});
  }
}

// The payload (and its inbound lease) is released once the link manager has handled the verdict.
asio::awaitable<void> hold_pn_payload_until_handled(cvn::linkengine::LinkPacketReceipt::OutcomeReceiver outcome,
                                                    cvn::SharedBytes payload) {
  (void)co_await outcome.recv();
  // The outcome itself is ignored: a handled verdict and a sender that went away both end the
  // hold.
  payload = cvn::SharedBytes();
}

}  // namespace

// Credits one batch to one account: no peer counts as client traffic, a peer unknown to the router
// as unpeered traffic, and a known peer is marked heard and gets the ids as handled messages. An
// empty batch changes nothing, not even the peer's heard state.
void apply_propagation_store_commit(message::EpmRouter& router, propagation::SharedPropagationNode* node,
                                    PropagationStoreCommitResult result, const cvn::platform::Clock& clock) {
  if (result.committed.empty()) return;
  const std::uint64_t count = result.committed.size();
  std::uint64_t bytes = 0;
  for (const auto& [id, size] : result.committed) bytes = pn_saturating_add(bytes, size);
  auto& stats = router.node_stats;
  if (!result.peer) {
    stats.client_propagation_messages_received = pn_saturating_add(stats.client_propagation_messages_received, count);
    return;
  }
  auto found = router.peers.find(*result.peer);
  if (found == router.peers.end()) {
    stats.unpeered_propagation_incoming = pn_saturating_add(stats.unpeered_propagation_incoming, count);
    stats.unpeered_propagation_rx_bytes = pn_saturating_add(stats.unpeered_propagation_rx_bytes, bytes);
    return;
  }
  auto& peer = found->second;
  peer.heard(clock);
  for (const auto& [id, size] : result.committed) peer.add_handled_message(id);
  if (node == nullptr) return;
  // Saved after all ids are added, so one save covers the batch. A failed save is only logged; the
  // router's copy in memory keeps the update.
  auto saved = node->with([&](propagation::PropagationNode& n) { return n.save_peer(peer); });
  if (!saved) {
    log::warn("failed to persist committed peer accounting: " + saved.error().message(),
              {log::Field::hex("peer", *result.peer)});
  }
}

void EpistradRunner::handle_propagation_packet(cvn::linkengine::InboundLinkPacket packet) {
  if (!pn_node_) return;
  PnPacketValidationJob job{
      .receipt = std::move(packet.receipt),
      .payload = pn_packet_payload(std::move(packet.payload)),
      .node = pn_node_,
      .link_id = packet.link_id.bytes,
      .max_wrapper_bytes = pn_kilobytes_to_bytes(config_.propagation_message_max_accepted_size),
      .min_stamp_cost = pn_min_stamp_cost(config_),
  };
  // Does not wait: a full or closed queue refuses the job and the packet goes no further.
  auto sent = senders_->packet_validation_jobs.try_send(std::move(job));
  if (!sent) {
    log::debug("PN packet not admitted by bounded worker queue",
               {{"reason", sent.error().is_full() ? "Overloaded" : "Closed"}});
  }
}

void EpistradRunner::handle_propagation_accounting_event(LinkManagerAccountingEvent event) {
  if (!pn_ingress_) return;
  auto job = pn_ingress_->with(
      [&](PnInboundRuntime& runtime) { return runtime.handle_accounting_event(std::move(event)); });
  // An event that yields no job ends here. Resources are held to the sync size limit, while single
  // packets use the per-message limit.
  if (!job) return;
  spawn_propagation_validation(std::move(*job), pn_kilobytes_to_bytes(config_.propagation_sync_max_accepted_size),
                               pn_min_stamp_cost(config_));
}

void EpistradRunner::spawn_propagation_validation(PnValidationJob job, std::uint64_t max_wrapper_bytes,
                                                  std::uint8_t min_stamp_cost) {
  runtime_->spawn(run_pn_resource_validation(runtime_, std::move(job), max_wrapper_bytes, min_stamp_cost,
                                             senders_->validation_results));
}

// Persists reserved plans on the blocking pool and reports the batch in one commit message. Each
// plan comes with the size to credit, kept apart from the blob size that an abort hands back.
void EpistradRunner::spawn_propagation_store_writes(
    std::vector<std::pair<propagation::PropagationStoreWritePlan, std::uint64_t>> plans,
    std::optional<message::DestinationHash> peer, std::string_view operation) {
  // Finished batches have reported on the commit channel; only running ones are kept.
  std::erase_if(store_write_tasks_, [](const cvn::platform::JoinHandle<void>& task) { return task.is_finished(); });
  // The closure outlives this call on another thread, so it owns what it uses; label is a copy
  // because operation is only a view.
  auto work = [plans = std::move(plans), node = pn_node_, peer, label = std::string(operation),
               commits = senders_->store_commits]() mutable {
    PropagationStoreCommitResult result;
    result.peer = peer;
    for (auto& [plan, size] : plans) {
      const auto transient_id = plan.entry.transient_id;
      const std::uint64_t reserved = plan.blob.size();
      auto persisted = std::move(plan).persist();
      if (!persisted) {
        // Without the abort the node would go on reserving room for a write that will not come.
        // The loop then continues, so one failed write does not cost the rest of the batch.
        node->with([&](propagation::PropagationNode& n) { n.abort_store_write(transient_id, reserved); });
        log::warn("propagation store write failed", {log::Field::hex("transient_id", transient_id),
                                                      {"error", persisted.error().message()},
                                                      {"operation", label}});
        continue;
      }
      // Persisting ran outside the node access, which is taken only to record the write. A commit
      // the node refuses is left out of the batch and earns no credit.
      const bool committed =
          node->with([&](propagation::PropagationNode& n) { return n.commit_store_write(std::move(*persisted)); });
      if (committed) result.committed.emplace_back(transient_id, size);
    }
    log::debug("propagation store writes committed", {{"accepted", result.committed.size()}, {"operation", label}});
    // Sent even when nothing was committed; apply_propagation_store_commit takes an empty batch as
    // nothing to do.
    if (!commits.send(std::move(result))) {
      log::debug("propagation store commit receiver closed", {{"operation", label}});
    }
  };
  store_write_tasks_.push_back(runtime_->spawn_blocking(std::move(work)));
}

// Concludes the transfer first, then reserves and starts the store writes, and last closes the
// link if the outcome calls for it. The conclusion also supplies the peer that the writes are
// credited to.
void EpistradRunner::handle_propagation_validation_result(PnValidationWorkerResult result) {
  std::optional<PnValidationConclusion> conclusion;
  if (pn_ingress_) {
    conclusion = pn_ingress_->with([&](PnInboundRuntime& runtime) {
      return runtime.conclude_validation(result.token, result.link_id, result.outcome);
    });
  }
  // No conclusion means that the ingress state did not accept the token and link, or that there is
  // no ingress state. Returning before any planning keeps a repeated result from storing its
  // entries again.
  if (!conclusion) {
    log::debug("ignoring stale or duplicate propagation validation result", {log::Field::hex("link_id", result.link_id)});
    return;
  }
  std::vector<std::pair<propagation::PropagationStoreWritePlan, std::uint64_t>> plans;
  if (pn_node_) {
    pn_node_->with([&](propagation::PropagationNode& node) {
      for (const auto& entry : result.entries) {
        // Clamped before narrowing: 300 becomes 255, where a bare cast would wrap it to 44.
        const auto value = static_cast<std::uint8_t>(std::min<std::uint32_t>(entry.stamp_value, 255));
        if (auto plan = node.plan_accept_stamped_propagated_blob(entry.data, entry.stamp, value)) {
          plans.emplace_back(std::move(*plan), entry.data.size());
        }
      }
    });
  }
  // Counted before the plans are moved away; it tells reservations, not finished writes.
  const std::size_t reserved = plans.size();
  if (!plans.empty()) spawn_propagation_store_writes(std::move(plans), conclusion->peer, kPnResourceOperation);
  log::info("processed inbound propagation Resource", {log::Field::hex("link_id", result.link_id),
                                                        {"reserved", reserved},
                                                        {"rejected", result.rejected},
                                                        {"outcome", debug_name(result.outcome)}});
  // These two outcomes cost the sender its link; others, Failed included, leave it open. Writes
  // started above go on either way.
  const bool bad = result.outcome == PnValidationOutcome::InvalidStamp ||
                   result.outcome == PnValidationOutcome::UnauthorizedMultiple;
  if (bad && senders_->propagation_commands) {
    runtime_->spawn(run_pn_link_teardown(*senders_->propagation_commands, result.link_id));
  }
}

void EpistradRunner::handle_propagation_packet_validation_result(PnPacketValidationWorkerResult result) {
  log::debug("propagation packet admission completed", {log::Field::hex("link_id", result.link_id),
                                                         {"stored", result.stored},
                                                         {"rejected", result.rejected},
                                                         {"malformed", result.malformed}});
  // Done before the verdict, even for a packet that is then refused: if the first of two messages
  // was committed and the second failed, the first is in the store and counts. With no peer given
  // it counts as client traffic. The verdict does not read committed, so it may be moved out here.
  apply_propagation_store_commit(router_, pn_node_.get(),
                                 PropagationStoreCommitResult{.committed = std::move(result.committed), .peer = {}},
                                 *clock_);
  if (!result.receipt) return;
  auto receipt = std::move(*result.receipt);
  result.receipt.reset();
  std::optional<cvn::linkengine::LinkPacketReceipt::OutcomeReceiver> outcome;
  switch (pn_packet_verdict(result)) {
    case PnPacketVerdict::DropWithoutProof:
      std::move(receipt).drop_without_proof();
      return;
    case PnPacketVerdict::RejectAndClose:
      outcome = std::move(receipt).reject_and_close();
      break;
    case PnPacketVerdict::Accept:
      outcome = std::move(receipt).accept();
      break;
    case PnPacketVerdict::CloseWithoutProof:
      outcome = std::move(receipt).close_without_proof();
      break;
  }
  // Each case that breaks has set the outcome, which the dereference relies on; a new verdict must
  // set it or return.
  runtime_->spawn(hold_pn_payload_until_handled(std::move(*outcome), std::move(result.payload)));
}

}  // namespace epistra::daemon
