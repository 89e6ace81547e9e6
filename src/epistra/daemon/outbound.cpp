// Carrying out the router's outbound actions: one encrypted packet (its proof is settled in
// opportunistic.cpp), a link of the daemon's own or a backchannel through the link delivery manager,
// or an upload to the relay node of an envelope prepared on the blocking pool. Nothing here waits.
#include "epistra/daemon/outbound.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/daemon/announces.hpp"
#include "epistra/daemon/backchannel.hpp"
#include "epistra/daemon/runner.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;
using cvn::transport::TransportMessage;

namespace {

// Header and ciphertext together; a larger packet goes over a link.
constexpr std::size_t kOpportunisticPacketLimit = 500;
// Also the step count_outbound_attempt applies on the oversized and propagated paths. It is
// shorter than the receipt timeout below: a packet sent at 100 s has next_attempt 110, while its
// receipt runs until about 115.
constexpr double kOpportunisticRetrySecs = 10.0;
constexpr auto kOpportunisticReceiptTimeout = std::chrono::seconds(15);
// Oversized attempts above this count are handed back for the router to fail on its own terms.
constexpr std::uint32_t kOversizedAttemptBudget = 4;
// Goes into log lines only. The comparison itself uses kOversizedAttemptBudget, where the fifth
// counted attempt is the first one above 4.
constexpr std::uint32_t kLoggedMaxAttempts = 5;
// How soon a message whose envelope is still in preparation is due again. Such a pass is not
// counted as an attempt.
constexpr double kPreparationRetrySecs = 0.5;
constexpr std::string_view kWorkerUnavailable = "propagation worker unavailable";

// The text for a failed slot reservation. Whatever is not Full reads as a closed channel.
std::string_view outbound_reserve_text(cvn::platform::ReserveError e) {
  return e == cvn::platform::ReserveError::Full ? "no available capacity" : "channel closed";
}

// Callers count before they compare with a budget or hand the message on, so a message that comes
// back carries the new count. The counter stops at its maximum instead of wrapping to 0, which
// would open the budget again. With now = 1000, next_attempt becomes 1010.
void count_outbound_attempt(message::EpMessage& m, double now) {
  auto& meta = m.metadata();
  if (meta.delivery_attempts < UINT32_MAX) ++meta.delivery_attempts;
  meta.last_attempt = now;
  meta.next_attempt = now + kOpportunisticRetrySecs;
}

// The hop count a link start is given: 0 and an unknown destination count as 1.
std::uint8_t outbound_hops(const std::map<cvn::wire::DestHash, std::uint8_t>& hops, const cvn::wire::DestHash& dest) {
  const auto it = hops.find(dest);
  return it == hops.end() || it->second == 0 ? 1 : it->second;
}

// Unwraps the result without a test, so it relies on the message holding a destination hash of
// full length.
cvn::wire::DestHash outbound_destination(const message::EpMessage& m) {
  return *cvn::wire::DestHash::from_slice(m.destination_hash());
}

// What a blocking preparation is given: copies only, it never touches the runner.
struct EnvelopeJob {
  // Held for as long as the preparation runs, so the number of jobs at work never exceeds the
  // number of slots.
  std::optional<cvn::platform::Semaphore::OwnedPermit> slot;
  message::EpMessage message;
  // An earlier envelope for the same message and keys whose stamp was too weak. When it is set,
  // the job skips building and encrypting a new one and goes straight to the stamp.
  std::optional<propagation::PropagationEnvelope> starting;
  std::array<std::uint8_t, 64> public_key{};
  std::optional<cvn::crypto::X25519PublicKey> ratchet;
  EnvelopeFingerprint fingerprint{};
  propagation::PropagationReady ready;
  // Shared with the CancelOnDrop of the pending entry. Shared ownership keeps the flag readable
  // after the runner has erased that entry.
  std::shared_ptr<std::atomic<bool>> cancel;
  cvn::platform::oneshot::Sender<PreparedEnvelope> reply;
  // The time at which the job was queued, not the time at which a worker picks it up.
  double now = 0.0;
  // Borrowed, unlike the other fields: the clock has to outlive the job.
  const cvn::platform::Clock* clock = nullptr;

  // Builds an envelope unless one was given, then packs it for the node's stamp cost. The packed
  // bytes are dropped and only the envelope is sent back; send_propagated packs the upload from it
  // on a later pass. An error in either step becomes the reply, so the runner learns the reason.
  void operator()() {
    PreparedEnvelope result = [&]() -> PreparedEnvelope {
      std::optional<propagation::PropagationEnvelope> envelope = std::move(starting);
      if (!envelope) {
        auto made = propagation::PropagationEnvelope::new_cancellable(std::move(message), fingerprint,
                                                                      ready.stamp_cost, cvn::ByteSpan(public_key),
                                                                      ratchet, *cancel, *clock);
        if (!made) return std::unexpected(made.error());
        envelope.emplace(std::move(*made));
      }
      if (auto packed = envelope->pack_for_cancellable(ready, *cancel, now); !packed) {
        return std::unexpected(packed.error());
      }
      return std::move(*envelope);
    }();
    (void)std::move(reply).send(std::move(result));
    // Released by hand after the reply is sent, so the slot does not stay taken until the runtime
    // destroys the job object.
    slot.reset();
  }
};

}  // namespace

const std::shared_ptr<cvn::platform::Semaphore>& propagation_preparation_slots() {
  // One semaphore for the whole process, built once even if several threads arrive together. It is
  // shared because an owned permit travels with its job to another thread.
  static const auto slots = std::make_shared<cvn::platform::Semaphore>(kPropagationPreparationSlots);
  return slots;
}

// Null until ensure_link_delivery has run, so the send paths call that first.
delivery::LinkDeliveryManager* EpistradRunner::link_delivery() { return outbound_->link_delivery.get(); }

// Borrowed from the backchannel state; null while there is no command channel.
cvn::platform::mpsc::Receiver<delivery::BackchannelSendCommand>* EpistradRunner::backchannel_commands() {
  auto& commands = backchannel_state().commands;
  return commands ? &*commands : nullptr;
}

// Erasing a pending entry destroys its CancelOnDrop, which raises the flag, so a worker still
// searching for a stamp can stop early. The id may be missing from either map.
void EpistradRunner::forget_propagation_envelopes(const message::MessageId& message_id) {
  outbound_->pending_envelopes.erase(message_id);
  outbound_->ready_envelopes.erase(message_id);
}

// Safe to repeat: a second call leaves the existing manager, and the links it holds, alone. The
// dispatch handle is set before the manager is attached, and only if the runner has one at that
// moment.
void EpistradRunner::ensure_link_delivery() {
  if (outbound_->link_delivery) return;
  auto manager = std::make_unique<delivery::LinkDeliveryManager>(transport_, identity_.get_public_key(),
                                                                 identity_.get_signing_key(), *clock_);
  if (dispatch_) manager->set_link_endpoint_dispatch_handle(*dispatch_);
  attach_link_delivery(std::move(manager));
}

// The way back to the router for a message that cannot go out now. It does not wait for room in
// the queue, and a rejected message is not kept. The operation only labels the log line.
void EpistradRunner::queue_router_message(message::EpMessage m, std::string_view operation) {
  if (auto sent = router_.try_send(std::move(m)); !sent) {
    std::string error = sent.error().message();
    log::warn("router rejected EPISTRA message", {{"error", error}, {"operation", operation}});
    // The message is gone: a one-shot send must not read this as sent.
    latest_outbound_failure = std::move(error);
  }
}

// Looks the recipient up by its hex hash. An unknown key, a key that does not parse and a failed
// encryption all give the same empty result, which send_opportunistic answers with a path request.
std::optional<cvn::Bytes> EpistradRunner::encrypt_for_destination(const std::string& destination,
                                                                  cvn::ByteSpan plaintext) const {
  const auto key = known_identities_.find(destination);
  if (key == known_identities_.end()) return std::nullopt;
  auto recipient = cvn::identity::Identity::from_public_key(cvn::ByteSpan(key->second));
  if (!recipient) return std::nullopt;
  std::optional<cvn::crypto::X25519PublicKey> ratchet;
  // An expired ratchet is passed over but not removed here; encryption then goes ahead without
  // one.
  if (const auto held = received_ratchets_.find(destination);
      held != received_ratchets_.end() && !held->second.is_expired(*clock_)) {
    ratchet = held->second.ratchet();
  }
  auto sealed = recipient->encrypt(plaintext, ratchet);
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

// Takes the actions in order and consumes them. Opportunistic and propagated actions own their
// message, so those handlers must pass it on or end it. A direct action carries a copy.
void EpistradRunner::execute_encrypted_actions(std::vector<message::OutboundAction> actions) {
  for (auto& action : actions) {
    if (auto* opportunistic = std::get_if<message::OutboundAction::Opportunistic>(&action.value)) {
      send_opportunistic(std::move(opportunistic->message), cvn::wire::DestHash(opportunistic->destination_hash));
    } else if (auto* direct = std::get_if<message::OutboundAction::Direct>(&action.value)) {
      send_direct(std::move(*direct));
    } else if (auto* propagated = std::get_if<message::OutboundAction::Propagated>(&action.value)) {
      send_propagated(std::move(propagated->message), cvn::wire::DestHash(propagated->node_hash));
    } else if (auto* failed = std::get_if<message::OutboundAction::Failed>(&action.value)) {
      // The router has failed it already; a one-shot send reads why from here.
      forget_propagation_envelopes(failed->message.message_id());
      latest_outbound_failure = "delivery attempts exhausted";
    } else if (auto* expired = std::get_if<message::OutboundAction::Expired>(&action.value)) {
      forget_propagation_envelopes(expired->message.message_id());
      latest_outbound_failure = "message expired";
    }
  }
}

// Encrypts, checks the size, counts the attempt, reserves two transport slots, then queues the
// receipt and the packet. Each early exit hands the message on exactly once, to the router or to
// link delivery. After a successful send the message waits in pending_opportunistic_deliveries and
// not in the router.
void EpistradRunner::send_opportunistic(message::EpMessage m, const cvn::wire::DestHash& destination) {
  const std::string dest = destination.to_hex();
  // The first 16 bytes of the wire form stay out of the ciphertext; the packet header built below
  // carries the destination.
  auto ciphertext = encrypt_for_destination(dest, m.wire().subspan(16));
  if (!ciphertext) {
    log::warn("destination key unknown, re-queuing", {{"dest", dest},
                                                       {"attempts", m.metadata().delivery_attempts},
                                                       {"error", "no identity key for destination " + dest}});
    // The calls of this function here pass true while the attempt has not been counted and false
    // once count_outbound_attempt has run. Keep the two in step when moving either.
    requeue_after_path_request(router_, transport_, std::move(m), destination,
                               "opportunistic destination identity unknown", true, *clock_);
    return;
  }
  log::info("outbound EPISTRA: encrypted opportunistic payload", {{"dest", dest}, {"encrypted_len", ciphertext->size()}});

  cvn::wire::PacketHeader header;
  header.packet_type = cvn::wire::PacketType::Data;
  header.destination_hash = destination.bytes;
  cvn::Bytes packet = header.pack();
  // A total of exactly 500 bytes still goes out as one packet; 501 goes to a link. The ciphertext
  // is then dropped and the message itself moves on. Nothing has been counted yet, because the
  // oversized path does its own counting.
  if (header.size() + ciphertext->size() > kOpportunisticPacketLimit) {
    log::info("packet exceeds MTU; routing to link delivery",
              {{"dest", dest}, {"packet_len", header.size() + ciphertext->size()}});
    send_oversized_opportunistic(std::move(m), destination);
    return;
  }
  packet.insert(packet.end(), ciphertext->begin(), ciphertext->end());

  const double now = runner_wall_now(*clock_);
  // Counted before the slots are reserved, so a message deferred by a full queue has used up an
  // attempt and is due again only ten seconds later.
  count_outbound_attempt(m, now);

  // Both slots first: a receipt without its packet, or the reverse, would leave the proof unmatched.
  auto defer = [&](std::string error) {
    log::warn("transport backpressure deferred opportunistic message", {{"dest", dest}, {"error", error}});
    queue_router_message(std::move(m), "opportunistic transport backpressure");
  };
  auto receipt_slot = transport_.try_reserve();
  if (!receipt_slot) {
    defer("receipt reservation failed: " + std::string(outbound_reserve_text(receipt_slot.error())));
    return;
  }
  auto packet_slot = transport_.try_reserve();
  if (!packet_slot) {
    // The packet cannot go out, so the capacity already taken for its receipt is given back to
    // other senders.
    receipt_slot->release();
    defer("packet reservation failed: " + std::string(outbound_reserve_text(packet_slot.error())));
    return;
  }

  // Hashed over the very bytes that are sent, and before they are moved away, since the proof is
  // matched against this hash.
  const auto [full_hash, truncated] = cvn::wire::hash::packet_hash_pair(cvn::ByteSpan(packet), header.header_type());
  const std::string id_hex = cvn::platform::hex::encode(m.message_id());
  // The lookup of the public key below cannot miss: encrypt_for_destination has just found the
  // same entry.
  TransportMessage::RegisterReceipt receipt{.message_id = id_hex,
                                            .timeout = std::chrono::duration_cast<cvn::platform::Duration>(
                                                kOpportunisticReceiptTimeout),
                                            .hash = truncated,
                                            .packet_hash = full_hash,
                                            .destination = destination,
                                            .destination_public_key = known_identities_.at(dest)};
  // The receipt is queued ahead of the packet, so it is registered before the packet leaves and
  // even a quick proof finds it.
  receipt_slot->send(std::move(receipt));
  packet_slot->send(TransportMessage::Outbound{
      cvn::transport::OutboundPacket{.raw = cvn::make_shared_bytes(std::move(packet)), .destination = destination}});

  // The id and the retry time are read out first because the message is moved into the map entry.
  // Sending the same id again replaces its older entry.
  const auto id = m.message_id();
  const double retry_at = m.metadata().next_attempt;
  pending_opportunistic_deliveries.insert_or_assign(id, PendingOpportunisticDelivery{std::move(m), retry_at});
  log::info("message sent; awaiting delivery proof", {{"hash", id_hex}});
}

// Attempts one to four start a link delivery. The fifth counts to 5, which is above 4, and returns
// to the router without touching a link.
void EpistradRunner::send_oversized_opportunistic(message::EpMessage m, const cvn::wire::DestHash& destination) {
  const std::string dest = destination.to_hex();
  count_outbound_attempt(m, runner_wall_now(*clock_));
  if (m.metadata().delivery_attempts > kOversizedAttemptBudget) {
    log::warn("oversized direct delivery attempt budget reached; deferring terminal failure",
              {{"dest", dest}, {"attempts", m.metadata().delivery_attempts}, {"max_attempts", kLoggedMaxAttempts}});
    queue_router_message(std::move(m), "oversized direct retry deferral");
    return;
  }
  ensure_link_delivery();
  auto started = link_delivery()->start_delivery(std::move(m), destination, outbound_hops(route_hops_.hops(), destination));
  if (started) return;
  const std::string error(started.error().error.message());
  log::warn("failed to start oversized direct link delivery", {{"error", error}, {"dest", dest}});
  // A failed start gives the message back inside the error, so it is taken from there; the
  // original was moved into the manager.
  requeue_after_path_request(router_, transport_, std::move(*started.error().message), destination, error, false,
                             *clock_);
}

// Turns the router's plan into a link start. Only a reusable link or a new one leads to a send;
// the other plans return, and the message comes up again because the router still holds it.
void EpistradRunner::send_direct(message::OutboundAction::Direct action) {
  const cvn::wire::DestHash destination(action.destination_hash);
  const std::string dest = destination.to_hex();
  // For the log only. No attempt is counted in this function, since a count on the copy would be
  // lost with it.
  const auto attempts = action.message.metadata().delivery_attempts;
  // A reference into the action. It stays valid when action.message is moved out further down.
  const auto& plan = action.plan;
  std::uint8_t hops = 1;
  if (plan.is<message::DirectDeliveryPlan::UseReusableLink>()) {
    // This plan carries no hop count, so the route table supplies it; a new link uses the count in
    // its plan.
    hops = outbound_hops(route_hops_.hops(), destination);
  } else if (const auto* start = plan.get_if<message::DirectDeliveryPlan::StartNewLink>()) {
    hops = start->hops;
  } else if (plan.is<message::DirectDeliveryPlan::WaitForReusableLink>()) {
    log::debug("direct delivery waiting for reusable Link", {{"dest", dest}, {"attempts", attempts}});
    return;
  } else if (const auto* path = plan.get_if<message::DirectDeliveryPlan::RequestPath>()) {
    queue_path_request(transport_, destination, path->drop_existing, "direct delivery path request");
    log::warn("direct delivery waiting for path",
              {{"dest", dest}, {"attempts", attempts}, {"drop_existing", path->drop_existing}});
    return;
  } else {
    // The router keeps such a message queued (or fails it) and never hands it over.
    log::debug("direct action without a start dropped", {{"dest", dest}, {"plan", plan.debug()}});
    return;
  }

  log::info("routing Direct EPISTRA message over link delivery", {{"dest", dest}, {"hops", hops}, {"plan", plan.debug()}});
  ensure_link_delivery();
  auto& manager = *link_delivery();
  // Read before the message is moved, because a refusal needs the id afterwards to tell the router
  // which message to defer.
  const auto message_id = action.message.message_id();
  // The copy is dropped on every path: the router still holds the message.
  auto refused = [&](std::string_view warning, std::string error) {
    log::warn(warning, {{"error", error}, {"dest", dest}});
    queue_path_request(transport_, destination, false, error);
    router_.defer_outbound_for_path_request(message_id, runner_wall_now(*clock_));
  };
  // A direct link wins over a backchannel. If the plan asked for reuse but neither link is there
  // any more, control falls through and a delivery is started with the looked-up hop count.
  if (plan.is<message::DirectDeliveryPlan::UseReusableLink>() && !manager.direct_link_snapshot(destination) &&
      manager.backchannel_link_snapshot(destination)) {
    auto started = manager.start_backchannel_delivery(std::move(action.message), destination);
    if (!started) refused("failed to start daemon backchannel delivery", std::string(started.error().error.message()));
    return;
  }
  auto started = manager.start_delivery_with_report(std::move(action.message), destination, hops);
  if (!started) refused("failed to start direct link delivery", std::string(started.error().error.message()));
}

// Ends a propagated message for good: it is not queued again, and the reason stays behind for a
// one-shot send. Only the ready map needs clearing, because the paths leading here have already
// removed the pending entry.
void EpistradRunner::fail_propagated(message::EpMessage m, std::string reason) {
  latest_outbound_failure = std::move(reason);
  m.mark_failed();
  outbound_->ready_envelopes.erase(m.message_id());
}

// Works over several passes of the same message. The first pass usually starts a preparation and
// requeues the message for half a second later. A later pass collects the envelope, packs it for
// the node and starts the upload. The maps keyed by message id carry the state between passes.
void EpistradRunner::send_propagated(message::EpMessage m, const cvn::wire::DestHash& node) {
  auto& st = *outbound_;
  const cvn::wire::DestHash destination = outbound_destination(m);
  const std::string dest = destination.to_hex();
  const std::string prop = node.to_hex();
  log::info("routing message via propagation node", {{"dest", dest}, {"prop", prop}});

  const double now = runner_wall_now(*clock_);
  std::optional<message::AdvertisedNodePolicy> policy;
  if (const auto it = node_policies_.find(node.bytes); it != node_policies_.end()) policy = it->second;
  const auto ready = propagation::propagation_readiness(node, known_identities_.contains(prop),
                                                        route_hops_.hops().contains(node), policy,
                                                        known_identities_.contains(dest), now);
  if (!ready) {
    // The path request goes to whoever is missing: the recipient when its identity is unknown,
    // otherwise the propagation node.
    const auto& target = ready.error() == propagation::kRecipientIdentityUnknown ? destination : node;
    requeue_after_path_request(router_, transport_, std::move(m), target, "propagation readiness incomplete", true,
                               *clock_);
    return;
  }

  const auto& public_key = known_identities_.at(dest);
  std::optional<cvn::crypto::X25519PublicKey> ratchet;
  if (const auto held = received_ratchets_.find(dest);
      held != received_ratchets_.end() && !held->second.is_expired(*clock_)) {
    ratchet = held->second.ratchet();
  }
  // The key's 64 bytes come first, then the ratchet's 32 if there is one. A ratchet that arrives,
  // changes or expires therefore changes the fingerprint, and an envelope sealed for the old keys
  // is not used again.
  cvn::Bytes keys(public_key.begin(), public_key.end());
  if (ratchet) keys.insert(keys.end(), ratchet->begin(), ratchet->end());
  const EnvelopeFingerprint fingerprint = cvn::crypto::sha256(cvn::ByteSpan(keys));
  // Only finished jobs are let go. A cancelled one keeps its handle until it has really stopped.
  std::erase_if(st.preparation_tasks, [](const auto& task) { return task.is_finished(); });

  const auto id = m.message_id();
  enum class Outcome : std::uint8_t { Preparing, Failed, Send };
  // Empty means undecided. The stages below run in order, pending result, ready envelope, new
  // preparation, and each acts only if the one before left this empty.
  std::optional<Outcome> outcome;
  std::string failure;
  cvn::Bytes upload;

  if (auto pending = st.pending_envelopes.find(id); pending != st.pending_envelopes.end()) {
    // A running job counts only if it works for the current keys and the current stamp cost.
    if (pending->second.fingerprint == fingerprint && pending->second.stamp_cost == ready->stamp_cost) {
      auto got = pending->second.result.try_recv();
      if (got && *got) {
        // Success leaves the outcome empty on purpose: the next stage still checks the envelope
        // against this message before using it.
        st.ready_envelopes.insert_or_assign(id, std::move(**got));
        st.pending_envelopes.erase(pending);
      } else if (got) {
        failure = got->error().message();
        outcome = Outcome::Failed;
        st.pending_envelopes.erase(pending);
      } else if (got.error() == cvn::platform::oneshot::TryRecvError::Closed) {
        // The worker's end of the channel went away without a reply, so waiting longer would bring
        // nothing.
        failure = kWorkerUnavailable;
        outcome = Outcome::Failed;
        st.pending_envelopes.erase(pending);
      } else {
        outcome = Outcome::Preparing;
      }
    } else {
      st.pending_envelopes.erase(pending);  // cancels it: the keys or the cost changed
    }
  }
  // Compares the keys and the message bytes, not just the id. The stamp is left out because a weak
  // one can be strengthened.
  auto same_source = [&](const propagation::PropagationEnvelope& envelope) {
    return envelope.key == fingerprint && std::ranges::equal(envelope.message.wire(), m.wire());
  };
  if (!outcome) {
    // With a stamp value of 18, a node asking for 16 gets this envelope as it is. If the node now
    // asks for 20, the envelope goes to the next stage as a starting point.
    if (auto held = st.ready_envelopes.find(id);
        held != st.ready_envelopes.end() && same_source(held->second) && held->second.stamp_value >= ready->stamp_cost) {
      if (auto packed = held->second.pack_for(*ready, now)) {
        upload = std::move(*packed);
        outcome = Outcome::Send;
      } else {
        failure = packed.error().message();
        outcome = Outcome::Failed;
      }
    }
  }
  if (!outcome) {
    // Set before trying for a slot. When both are taken the message takes the same half-second
    // wait and tries again, so no list of waiting jobs is needed.
    outcome = Outcome::Preparing;
    if (auto slot = cvn::platform::Semaphore::try_acquire_owned(propagation_preparation_slots())) {
      std::optional<propagation::PropagationEnvelope> starting;
      if (auto held = st.ready_envelopes.find(id); held != st.ready_envelopes.end()) {
        // Only its stamp falls short: the new preparation strengthens it instead of starting over.
        if (same_source(held->second)) starting = std::move(held->second);
        // Erased in either case: it has been moved into the job, or it belongs to other keys or
        // other bytes.
        st.ready_envelopes.erase(held);
      }
      auto [reply, result] = cvn::platform::oneshot::channel<PreparedEnvelope>();
      // Keeps the cost and fingerprint the job was started for, so that a later pass can tell
      // whether its result still fits.
      PendingPropagationEnvelope entry{CancelOnDrop{}, std::move(result), ready->stamp_cost, fingerprint};
      EnvelopeJob job{.slot = std::move(*slot),
                      .message = m,
                      .starting = std::move(starting),
                      .public_key = public_key,
                      .ratchet = ratchet,
                      .fingerprint = fingerprint,
                      .ready = *ready,
                      .cancel = entry.cancel.flag(),
                      .reply = std::move(reply),
                      .now = now,
                      .clock = clock_};
      // The job may finish before its entry is in the map. That does no harm, because the reply
      // waits in the channel.
      st.preparation_tasks.push_back(runtime_->spawn_blocking(std::move(job)));
      st.pending_envelopes.insert_or_assign(id, std::move(entry));
    }
  }

  switch (*outcome) {
    case Outcome::Preparing:
      // Only the due time changes. A long stamp search would otherwise spend the attempt budget
      // before anything was sent.
      m.metadata().next_attempt = now + kPreparationRetrySecs;
      queue_router_message(std::move(m), "propagation envelope preparation");
      return;
    case Outcome::Failed: fail_propagated(std::move(m), std::move(failure)); return;
    case Outcome::Send: break;
  }
  // Reached only with packed bytes in hand. The ready envelope stays in its map, so a retry with
  // the same keys and a cost its stamp still covers needs no new preparation.
  count_outbound_attempt(m, now);
  if (m.metadata().delivery_attempts > kOversizedAttemptBudget) {
    log::warn("propagated delivery attempt budget reached; deferring terminal failure",
              {{"prop", prop}, {"attempts", m.metadata().delivery_attempts}, {"max_attempts", kLoggedMaxAttempts}});
    queue_router_message(std::move(m), "propagated retry deferral");
    return;
  }
  ensure_link_delivery();
  // The link goes to the node, not to the recipient, so the hop count and any later path request
  // are the node's too.
  auto started =
      link_delivery()->start_packed_delivery(std::move(m), node, outbound_hops(route_hops_.hops(), node), std::move(upload), true);
  if (started) return;
  const std::string error(started.error().error.message());
  log::warn("failed to start propagated link delivery", {{"error", error}, {"prop", prop}});
  requeue_after_path_request(router_, transport_, std::move(*started.error().message), node, error, false, *clock_);
}

}  // namespace epistra::daemon
