// The once-per-second pass over the manager's links (keepalives, staleness, time-outs), the
// keepalive packet, the close of one link with everything it held, and the legacy notices that
// report proofs and closes in order.
#include "cvn/linkengine/link_manager.hpp"
#include "cvn/linkengine/link_manager_internal.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/wire/header.hpp"

#include <array>
#include <utility>

namespace cvn::linkengine {

namespace log = platform::log;
using namespace link_manager_internal;
using transport::LinkEndpointRole;
using transport::TransportMessage;

namespace {


}  // namespace

// Sends the one-byte keepalive request to the actor under the link's role. It returns nothing, so
// callers can't tell a lost keepalive from a queued one.
void LinkManager::send_keepalive_packet(const wire::LinkId& link_id, LinkEndpointRole role) {
  const std::array<std::uint8_t, 1> payload{kKeepaliveRequest};
  // Building the message also appends its record to pending_sends, which is why the pop_back below
  // hits the right entry: nothing may add a record between these two steps.
  TransportMessage message =
      endpoint_send_message(link_id, role, link_packet(link_id, wire::PacketContext::Keepalive, payload));
  // A keepalive the actor had no room for is simply lost, record and all: kept, its reply could
  // never come and would read as a refused send, closing a healthy link over a full queue.
  if (!transport.try_send(std::move(message))) pending_sends.pop_back();
}

// Works off queued control messages, announces and notices before it looks at the links, so older
// work goes ahead of what this pass adds. Links that must go are noted in closes and removed after
// the loop.
void LinkManager::tick() {
  poll_link_endpoints();
  flush_pending_link_control();
  flush_pending_destination_announces();
  flush_pending_legacy_terminal_notifications();

  struct Close {
    // Carries whether a LinkClose packet is already queued. close_active_link_inner needs it to
    // choose between waiting for that packet and staging an endpoint clean-up.
    wire::LinkId link_id;
    bool staged;
  };
  std::vector<Close> closes;
  // The ids are copied and looked up again, so the loop holds no iterator into active_links from
  // one link to the next; an id whose link has gone is skipped.
  std::vector<wire::LinkId> ids;
  ids.reserve(active_links.size());
  for (const auto& [id, active] : active_links) ids.push_back(id);
  for (const auto& link_id : ids) {
    auto it = active_links.find(link_id);
    if (it == active_links.end()) continue;
    link::Link& link = it->second.link;
    if (!retransmit_channel_packets(it->second, link_id)) {
      // Out of retries: the link closes after the pass, with nothing sent for it now.
      closes.push_back({link_id, false});
      continue;
    }
    check_resource_timeouts(it->second, link_id);
    // An entry whose until equals now is already over: one that runs to second 10 is dropped by a
    // pass at second 10.
    std::erase_if(it->second.awaited_proofs,
                  [now = clock_->now()](const auto& entry) { return entry.second.until <= now; });
    // A link busy with resources is alive however quiet its other traffic is.
    if (!it->second.inbound_transfers.empty() || !it->second.outbound_transfers.empty()) link.record_inbound();
    // Must come after record_inbound above, or a link busy with a transfer could be judged by its
    // older traffic and go stale.
    const link::LinkTickOutcome outcome = link.tick();
    const auto keepalive = [&] {
      send_keepalive_packet(link_id, role_of(link));
      link.record_tx_keepalive(1);
    };
    if (outcome.get<link::LinkTickOutcome::KeepaliveDue>() != nullptr) {
      keepalive();
    } else if (outcome.get<link::LinkTickOutcome::BecameStale>() != nullptr) {
      // The initiator probes a link that has just gone stale; a responder sends nothing here and
      // the change is just logged.
      if (link.is_initiator()) keepalive();
      log::debug("link transitioned to stale", {{"link_id", link_id.to_hex()}});
    } else if (const auto* closed = outcome.get<link::LinkTickOutcome::StaleClosed>()) {
      // Stays false when there is no close payload or the control queue refuses the packet. The
      // close after the loop then stages an endpoint clean-up instead.
      bool staged = false;
      if (!closed->close_payload.empty()) {
        TransportMessage close = endpoint_send_and_unbind_message(
            link_id, role_of(link), link_packet(link_id, wire::PacketContext::LinkClose, closed->close_payload));
        staged = stage_link_control(std::move(close));
        if (!staged) pending_sends.pop_back();
      }
      closes.push_back({link_id, staged});
      log::info("link stale timeout, teardown sent", {{"link_id", link_id.to_hex()}});
    } else if (outcome.get<link::LinkTickOutcome::EstablishmentTimedOut>() != nullptr) {
      // Ends without a LinkClose packet, so an owned endpoint is left to the clean-up path.
      closes.push_back({link_id, false});
    }
  }
  for (const auto& c : closes) {
    // Teardown is not requested even for a stale link: its close payload was taken from the tick
    // outcome above, and a request would build a second one.
    if (close_active_link_inner(c.link_id, link::CloseReason::Timeout, false, c.staged)) {
      log::debug("link removed by tick", {{"link_id", c.link_id.to_hex()}});
    }
  }
  report_resource_windows();
}

// Takes the link out of the tables first, then settles its endpoint, and reports the close and the
// failed resources last. A link that is not in active_links gives false and changes nothing, so a
// repeated close is harmless.
bool LinkManager::close_active_link_inner(const wire::LinkId& link_id, link::CloseReason reason,
                                          bool teardown_requested, bool teardown_staged) {
  // The extracted node keeps the ActiveLink alive until the function returns, while lookups by id
  // already miss it. The reference to active depends on node staying in scope.
  auto node = active_links.extract(link_id);
  if (node.empty()) return false;
  ActiveLink& active = node.mapped();

  end_inbound_packets_of(link_id);
  // Deferred answers of the link end here: their responders hear that the link went.
  std::erase_if(pending_deferred_requests, [&](const PendingDeferredRequest& r) { return r.link_id == link_id; });
  std::erase_if(deferred_resource_leases, [&](const DeferredResourceLease& l) { return l.link_id == link_id; });
  endpoint_generations.erase(link_id);
  endpoint_tokens.erase(link_id);
  std::erase_if(pending_dispatches, [&](const PendingPacketDispatch& d) { return d.link_id == link_id; });

  std::optional<ResponderEndpointOwnership> ownership;
  // Ownership and tombstone go together: the at() calls below run only when ownership is set and
  // rely on the entry made here. An existing tombstone is kept as it is.
  if (auto owned = endpoint_ownership.extract(link_id); !owned.empty()) {
    ownership = owned.mapped();
    tombstones.try_emplace(link_id, new_tombstone(*ownership));
  }
  if (destination) destination->remove_link(link_id);
  settle_half_open(active);
  std::vector<protocol::ResourceHash> inbound_logical;
  // Entries are ordered by link and then by resource, so those of one link lie side by side and
  // the walk stops at the next link. The hashes are gathered now and concluded at the end.
  for (auto lc = inbound_lifecycles.lower_bound({link_id, protocol::ResourceHash{}});
       lc != inbound_lifecycles.end() && lc->first.first == link_id; ++lc) {
    inbound_logical.push_back(lc->first.second);
  }
  std::vector<protocol::ResourceHash> outbound_logical;
  for (const auto& [hash, transfer] : active.outbound_transfers) {
    // Events name a resource by this identity, not by the key of outbound_transfers.
    outbound_logical.push_back(outbound_resource_identity(transfer));
  }
  forget_link_identity(link_id);

  bool staged = teardown_staged;
  if (teardown_requested && ownership) {
    if (auto payload = active.link.teardown(reason)) {
      // Marked before staging; if the packet is refused, the block below sets it back to None.
      tombstones.at(link_id).final_send = FinalSend::Pending;
      TransportMessage close = endpoint_send_and_unbind_message(
          link_id, ownership->binding.role, link_packet(link_id, wire::PacketContext::LinkClose, *payload));
      staged = stage_link_control(std::move(close));
      // A refused final send can never be answered; the clean-up below replaces it, so its record
      // must not turn into a second clean-up later.
      if (!staged) pending_sends.pop_back();
    }
  } else {
    active.link.mark_closed(reason);
  }
  // A packet staged by tick was queued before this tombstone existed, so its pending final send is
  // recorded here.
  if (teardown_staged && ownership) tombstones.at(link_id).final_send = FinalSend::Pending;
  // An owned endpoint gets either a closing packet that also unbinds it or this clean-up, not
  // both.
  if (!staged && ownership) {
    tombstones.at(link_id).final_send = FinalSend::None;
    stage_endpoint_cleanup(*ownership, true);
  }
  emit_accounting(LinkManagerAccountingEvent{LinkManagerAccountingEvent::LinkClosed{link_id}});
  queue_legacy_notice(legacy_notifications.link_closed, link_id);
  const std::string failure = "link closed: " + std::string(link::to_string(reason));
  for (const auto& logical : inbound_logical) {
    conclude_inbound_failure(&active, link_id, logical, LinkResourceConclusion{LinkResourceConclusion::Failed{failure}});
  }
  for (const auto& logical : outbound_logical) {
    emit_resource_event(LinkResourceEvent{
        .link_id = link_id,
        .resource = logical,
        .outbound = true,
        .value = LinkResourceEvent::Concluded{{LinkResourceConclusion::Failed{failure}}}});
  }
  return true;
}

// The flag makes a second call for the same link do nothing, so a link is taken off its
// interface's count once. A count of 2 becomes 1 and stays; a count of 1 becomes 0 and its entry
// is erased.
void LinkManager::settle_half_open(ActiveLink& link) {
  if (!link.half_open) return;
  link.half_open = false;
  auto count = half_open_links.find(link.request_interface);
  if (count == half_open_links.end()) return;
  if (--count->second == 0) half_open_links.erase(count);
}

namespace {

// Offers a queue's notices in order until its output is full; delivered, not installed or closed,
// a notice goes.
template <class T, class Sender>
void flush_notice_queue(std::deque<T>& queue, std::optional<Sender>& sender, const char* closed_text) {
  while (!queue.empty()) {
    if (sender) {
      // The notice is popped only after the attempt, so a full output leaves it first in line for
      // the next flush.
      auto sent = sender->try_send(queue.front());
      if (!sent && sent.error().is_full()) return;
      if (!sent) log::debug(closed_text);
    }
    queue.pop_front();
  }
}

}  // namespace

// The three queues are flushed independently: a full output holds back its own kind, and order is
// kept within a kind but not between kinds.
void LinkManager::flush_pending_legacy_terminal_notifications() {
  flush_notice_queue(legacy_notifications.packet_proofs, link_packet_proof_tx,
                     "legacy Link-packet proof receiver is closed");
  flush_notice_queue(legacy_notifications.resource_proofs, resource_proof_tx,
                     "legacy Resource-proof receiver is closed");
  flush_notice_queue(legacy_notifications.link_closed, link_closed_tx, "legacy Link-close receiver is closed");
}

// Flushes first to make room, then again so that the new notice can leave at once. It goes through
// the queue even when that is empty, which keeps it behind older ones.
template <class T>
void LinkManager::queue_legacy_notice(std::deque<T>& queue, T notice) {
  flush_pending_legacy_terminal_notifications();
  // At the limit the new notice is dropped and the older ones stay. The count is raised inside
  // note_refusal, so the logged total includes this drop.
  if (queue.size() >= link_manager_limits::kLegacyNoticeLimit) {
    if (note_refusal(refusals.legacy_notices)) {
      log::warn("legacy notice dropped: its output is not read and its queue is full",
                {{"queued", queue.size()}, {"dropped", refusals.legacy_notices}});
    }
    return;
  }
  queue.push_back(std::move(notice));
  flush_pending_legacy_terminal_notifications();
}

// The template's body is in this source file, so other files can link against it just for the
// types instantiated here. A new notice type needs its own line.
template void LinkManager::queue_legacy_notice(std::deque<LinkPacketProof>&, LinkPacketProof);
template void LinkManager::queue_legacy_notice(std::deque<LinkResourceProof>&, LinkResourceProof);
template void LinkManager::queue_legacy_notice(std::deque<wire::LinkId>&, wire::LinkId);

}  // namespace cvn::linkengine
