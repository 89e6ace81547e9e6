// Receipts for inbound link packets the application proves itself: each admitted packet waits
// for a verdict until its deadline, and the manager polls the verdicts in order.
#include "cvn/linkengine/link_manager.hpp"
#include "cvn/linkengine/link_manager_internal.hpp"

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace cvn::linkengine {

namespace log = platform::log;
using namespace link_manager_internal;
using transport::LinkEndpointDispatchOutcome;
using transport::LinkEndpointRole;
using transport::TransportMessage;
using Outcome = LinkPacketReceiptOutcome;
using inbound_link_packet::Verdict;

namespace {

// A MessagePack array holding the unsigned integer 245: the application refused the packet.
constexpr std::array<std::uint8_t, 3> kRejectionPlaintext{0x91, 0xCC, 0xF5};

}  // namespace

// Hands a decrypted packet to the application and records the wait for its verdict. Without an
// endpoint token, an output, a generation, an open epoch or a lease it returns quietly, and no
// receipt is created.
void LinkManager::admit_inbound_link_packet(const wire::LinkId& link_id, Bytes plaintext,
                                            const wire::PacketHash& packet_hash, bool responder) {
  if (!endpoint_tokens.contains(link_id) || !inbound_link_packet_tx) return;
  auto generation = endpoint_generations.find(link_id);
  if (generation == endpoint_generations.end()) return;
  auto& epoch = packet_epochs[link_id];
  // The first packet of a link creates its epoch for the current generation. An epoch left from
  // another generation is not replaced here, so the packet is turned away.
  if (!epoch) epoch = inbound_link_packet::PacketEpoch::create(generation->second);
  if (epoch->generation != generation->second || !epoch->open) return;
  // Reserved by the plaintext's size, so this has to run before the plaintext is moved into the
  // packet.
  auto lease = epoch->reserve(plaintext.size());
  if (!lease) return;
  auto [receipt, resolution_rx] = LinkPacketReceipt::create(lease, receipt_notify);
  // Taken before the receipt is moved away, so that the manager can still write the outcome into
  // it.
  auto receipt_state = receipt.receipt_state();
  auto sent = inbound_link_packet_tx->try_send(InboundLinkPacket::create(
      std::move(receipt), lease, std::move(plaintext), link_id, destination_hash, packet_hash, responder));
  if (!sent) {
    // The application never sees it; everything it held goes with the refused packet.
    receipt_state->store(static_cast<std::uint8_t>(Outcome::Dropped) + 1, std::memory_order_release);
    return;
  }
  // Added only once the application has the packet. Appending keeps the entries in the order of
  // admission, which is the order in which they are polled.
  pending_inbound_packets.emplace_back(
      platform::saturating_add(clock_->now(), inbound_link_packet::kReceiptDeadline), epoch, std::move(receipt_state),
      std::move(lease), link_id, packet_hash, std::move(resolution_rx));
}

// Gives the time of the next needed wake-up, which may already have passed. The idle wake-up
// counts only when nothing is pending: with it 5 s away and a single deadline 8 s away, the result
// is 8 s.
platform::Instant LinkManager::inbound_packet_deadline() const {
  platform::Instant earliest = platform::saturating_add(clock_->now(), link_manager_limits::kIdleWakeup);
  bool any = false;
  for (const auto& pending : pending_inbound_packets) {
    if (!any || pending.deadline < earliest) earliest = pending.deadline;
    any = true;
  }
  // A deferred answer that never comes is expired at its deadline, not at the next tick.
  for (const auto& pending : pending_deferred_requests) {
    const platform::Instant deadline = pending.response.state()->deadline;
    if (!any || deadline < earliest) earliest = deadline;
    any = true;
  }
  return earliest;
}

// Moves each entry through two stages: waiting for the application's verdict, then, once a packet
// is dispatched, waiting for the actor's result. Returns true when at least one entry was
// finished.
bool LinkManager::poll_inbound_packet_receipts() {
  std::vector<PendingInboundPacket> entries = std::move(pending_inbound_packets);
  // A moved-from vector has no promised contents, so it is cleared before anything can be added to
  // it.
  pending_inbound_packets.clear();
  std::vector<PendingInboundPacket> kept;
  // The flag beside each link is passed on as teardown_requested, which asks for a LinkClose
  // packet.
  std::vector<std::pair<wire::LinkId, bool>> closes;
  bool finished_any = false;
  const platform::Instant now = clock_->now();

  for (auto& entry : entries) {
    auto finish = [&](Outcome outcome, std::optional<platform::oneshot::Sender<Outcome>> verdict_outcome = {}) {
      entry.finish(outcome, std::move(verdict_outcome));
      finished_any = true;
    };
    const wire::LinkId link_id = entry.link_id;
    auto generation = endpoint_generations.find(link_id);
    auto epoch = packet_epochs.find(link_id);
    auto active = active_links.find(link_id);
    // The entry must still belong to the same life of the link. Comparing the epoch itself, not
    // just its generation, also ends entries whose epoch was replaced.
    if (!entry.epoch->open || generation == endpoint_generations.end() ||
        generation->second != entry.epoch->generation || epoch == packet_epochs.end() ||
        epoch->second != entry.epoch || active == active_links.end()) {
      finish(Outcome::Closed);
      continue;
    }

    if (!entry.dispatch) {
      // The deadline comes before the verdict: at the deadline or later the entry expires, even if
      // a verdict is waiting to be read.
      if (now >= entry.deadline) {
        finish(Outcome::Expired);
        continue;
      }
      auto resolution = entry.resolution_rx->try_recv();
      if (!resolution) {
        if (resolution.error() == platform::oneshot::TryRecvError::Pending) {
          kept.push_back(std::move(entry));
        } else {
          // The verdict's sender is gone, so no answer can come any more.
          finish(Outcome::Dropped);
        }
        continue;
      }
      const Verdict verdict = resolution->verdict;
      auto verdict_outcome = std::move(resolution->outcome_tx);
      if (verdict == Verdict::DropWithoutProof) {
        finish(Outcome::Dropped, std::move(verdict_outcome));
        continue;
      }
      // An earlier verdict has already condemned this link, so a later accept sends no proof and
      // ends as Closed. A drop was handled above and still ends as Dropped.
      if (ignored_packet_links.contains(link_id)) {
        finish(Outcome::Closed, std::move(verdict_outcome));
        continue;
      }
      if (verdict == Verdict::CloseWithoutProof) {
        ignored_packet_links.insert(link_id);
        finish(Outcome::Closed, std::move(verdict_outcome));
        // The link closes after the pass, with a LinkClose packet.
        closes.emplace_back(link_id, true);
        continue;
      }
      const bool reject = verdict == Verdict::RejectAndClose;
      // Set before the rejection is sent, so later entries of this link in the same pass are not
      // proved.
      if (reject) ignored_packet_links.insert(link_id);
      link::Link& link = active->second.link;
      std::optional<Bytes> packet;
      std::size_t packet_len = 0;
      if (reject) {
        if (auto token = link.encrypt(kRejectionPlaintext)) {
          // Counts the encrypted payload without the packet header, as the proof branch does; this
          // is the length later given to record_tx.
          packet_len = token->size();
          packet = pack_link_packet(link_id, wire::PacketType::Data, wire::PacketContext::None, *token);
        }
      } else if (auto proof = prove_received_link_packet(link, entry.packet_hash, identity ? &*identity : nullptr)) {
        packet_len = proof->size();
        packet = pack_link_packet(link_id, wire::PacketType::Proof, wire::PacketContext::LinkProof, *proof);
      }
      auto token = endpoint_tokens.find(link_id);
      if (packet && token != endpoint_tokens.end()) {
        // Hashed before the bytes are moved into the send, because the actor's result is checked
        // against this hash.
        const wire::PacketHash dispatched_hash = wire::hash::packet_hash(*packet, wire::HeaderType::Header1);
        // The dispatch gets a full receipt deadline of its own from now, whatever was left of the
        // time for the verdict.
        const platform::Instant deadline = platform::saturating_add(now, inbound_link_packet::kReceiptDeadline);
        auto sent = token->second.try_send_cancellable(make_shared_bytes(std::move(*packet)), deadline, *clock_);
        if (sent) {
          entry.dispatch = PacketDispatch{.outcome_tx = std::move(verdict_outcome),
                                          .completion = std::move(sent->first),
                                          .arrived = std::nullopt,
                                          .cancellation = std::move(sent->second),
                                          .dispatched_hash = dispatched_hash,
                                          .packet_len = packet_len,
                                          .reject = reject};
          entry.deadline = deadline;
          kept.push_back(std::move(entry));
          continue;
        }
      }
      // Reached when no packet could be built, the token is gone or the send was refused. The
      // verdict's sender was not moved in these cases, so it can still carry the outcome.
      finish(Outcome::NotTransmitted, std::move(verdict_outcome));
      // The rejection did not go out, so the link closes without a LinkClose packet.
      if (reject) closes.emplace_back(link_id, false);
      continue;
    }

    PacketDispatch& dispatch = *entry.dispatch;
    // The outer optional tells whether the dispatch has ended; the inner one holds its result and
    // is empty when the channel closed without one. A result already stored in the entry is used
    // before the channel is asked.
    std::optional<std::optional<LinkEndpointDispatchOutcome>> arrived = std::move(dispatch.arrived);
    dispatch.arrived.reset();
    if (!arrived && dispatch.completion) {
      auto polled = dispatch.completion->try_recv();
      if (polled) {
        arrived.emplace(std::move(*polled));
      } else if (polled.error() == platform::oneshot::TryRecvError::Closed) {
        arrived.emplace(std::nullopt);
      }
    }
    Outcome outcome = Outcome::NotTransmitted;
    bool sent = false;
    if (!arrived) {
      // Here the deadline is checked only when nothing has arrived, so a result that is read late
      // still counts.
      if (now < entry.deadline) {
        kept.push_back(std::move(entry));
        continue;
      }
      outcome = Outcome::Expired;
    } else if (!*arrived) {
      outcome = Outcome::NotTransmitted;
    } else {
      const LinkEndpointDispatchOutcome& result = **arrived;
      if (const auto* s = std::get_if<LinkEndpointDispatchOutcome::Sent>(&result.variant())) {
        // Sent counts only for the very packet dispatched. With another hash the outcome stays
        // NotTransmitted and no bytes are recorded.
        if (s->packet_hash == dispatch.dispatched_hash) {
          active->second.link.record_tx(dispatch.packet_len);
          outcome = Outcome::Transmitted;
          sent = true;
        }
      } else if (result.is<LinkEndpointDispatchOutcome::Expired>()) {
        outcome = Outcome::Expired;
      } else if (result.is<LinkEndpointDispatchOutcome::Cancelled>()) {
        outcome = Outcome::Dropped;
      }
    }
    // A rejected packet closes its link whatever became of the rejection, but a LinkClose packet
    // is requested only if the rejection was sent.
    if (dispatch.reject) closes.emplace_back(link_id, sent);
    finish(outcome);
  }

  // Entries admitted while this pass ran (none today) stay behind the ones kept.
  for (auto& added : pending_inbound_packets) kept.push_back(std::move(added));
  pending_inbound_packets = std::move(kept);
  // Closes wait until the kept entries are back in pending_inbound_packets; during the pass, a
  // close would meet a list that had been emptied.
  for (const auto& [link_id, teardown] : closes) {
    close_active_link_inner(link_id, link::CloseReason::DestinationClosed, teardown, false);
  }
  return finished_any;
}

}  // namespace cvn::linkengine
