// The link manager's side of its links' endpoints in the routing actor: one non-blocking pass over
// every pending answer (binds, sends, dispatches, clean-ups, barriers, lifecycle events), and the
// close path that turns a bound endpoint into a tombstone until the actor has provably let go.
#include "cvn/linkengine/link_manager.hpp"
#include "cvn/linkengine/link_manager_internal.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/wire/header.hpp"

#include <algorithm>
#include <utility>

namespace cvn::linkengine {

namespace log = platform::log;
using namespace link_manager_internal;
using transport::LinkEndpointBindResult;
using transport::LinkEndpointDispatchOutcome;
using transport::LinkEndpointRole;
using transport::LinkEndpointSendResult;
using transport::LinkEndpointUnbindResult;
using transport::TransportMessage;

namespace {

// The query whose answer proves that the actor has handled everything staged before it.
transport::TransportQuery barrier_query(const wire::LinkId& link_id) {
  // The link id's bytes serve as the destination to ask about. Whether a path exists is of no
  // interest: poll_endpoint_finalizations looks only at whether an answer came.
  return transport::TransportQuery::HasPath{wire::DestHash(link_id.bytes)};
}

// Removes the entries at `indices` (ascending) from the highest down, moving the last entry into
// each gap.
template <class T>
void swap_remove_all(std::vector<T>& items, const std::vector<std::size_t>& indices) {
  // Going downwards means the entry moved into a gap is one that stays. For [a, b, c, d] and
  // indices 1 and 3, d is popped first, then c moves into slot 1, which leaves [a, c]. The order
  // of the remaining entries is not kept. The check avoids moving the last entry onto itself.
  for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
    if (*it != items.size() - 1) items[*it] = std::move(items.back());
    items.pop_back();
  }
}

}  // namespace

void LinkManager::emit_accounting(LinkManagerAccountingEvent event) {
  // Accounting is optional and never holds up a send: with no output set nothing happens, and a
  // full or closed output loses the event. The two cases are told apart only for the log.
  if (!accounting_tx) return;
  auto sent = accounting_tx->try_send(std::move(event));
  if (sent) return;
  if (!sent.error().is_full()) {
    log::debug("Link accounting event receiver is closed");
  } else if (note_refusal(refusals.output_items)) {
    log::warn("link accounting event dropped: the accounting output is full", {{"dropped", refusals.output_items}});
  }
}

TransportMessage LinkManager::endpoint_send_message(const wire::LinkId& link_id, LinkEndpointRole role,
                                                    SharedBytes packet) {
  auto [message, pending] = link_endpoint::send_message(link_id, role, std::move(packet));
  // The receiving half is kept here while the caller gets the message to send. The actor's verdict
  // is picked up later by poll_staged_sends, which closes the link if an ordinary send was
  // refused.
  pending_sends.push_back(std::move(pending));
  return std::move(message);
}

TransportMessage LinkManager::endpoint_send_and_unbind_message(const wire::LinkId& link_id, LinkEndpointRole role,
                                                               SharedBytes packet) {
  auto [message, pending] = link_endpoint::send_and_unbind_message(link_id, role, std::move(packet));
  // Kept in the same list as ordinary sends. Its verdict acts on the link's tombstone instead of
  // on an active link.
  pending_sends.push_back(std::move(pending));
  return std::move(message);
}

// Each poll is written to the left of "|| progress" so that it runs even when an earlier one has
// made progress; the other way round it would be skipped. Clean-ups come before finalizations
// because their answers stage the barriers.
bool LinkManager::poll_link_endpoints() {
  bool progress = poll_deferred_requests();
  progress = poll_inbound_packet_receipts() || progress;
  progress = poll_packet_dispatches() || progress;
  progress = poll_responder_binds() || progress;
  progress = poll_staged_sends() || progress;
  progress = poll_endpoint_cleanups() || progress;
  progress = poll_endpoint_finalizations() || progress;
  progress = drain_lifecycle_events() || progress;
  const std::size_t before = tombstones.size();
  // A tombstone goes once the barrier was answered and, where a terminal event is expected, that
  // event was seen. Barrier answer and event may come in either order. Doing this last lets flags
  // set earlier in the same pass count at once.
  std::erase_if(tombstones, [](const auto& entry) {
    const ResponderEndpointTombstone& t = entry.second;
    return t.barrier_acknowledged && (!t.await_terminal || t.terminal_seen);
  });
  return tombstones.size() != before || progress;
}

bool LinkManager::poll_packet_dispatches() {
  bool progress = false;
  std::vector<PendingPacketDispatch> kept;
  std::vector<wire::LinkId> to_close;
  // The list is taken out whole and rebuilt from the entries that still wait for an answer.
  // Whatever is not moved to kept is finished with and dropped.
  std::vector<PendingPacketDispatch> dispatches = std::move(pending_dispatches);
  pending_dispatches.clear();
  for (auto& dispatch : dispatches) {
    auto generation = endpoint_generations.find(dispatch.link_id);
    // The dispatch must belong to the link's present generation, or neither side may have one. A
    // dispatch made in generation 3 is dropped without accounting once the link is at 4, so an old
    // failure cannot close a newer link that has the same id.
    const bool current = generation == endpoint_generations.end()
                             ? !dispatch.generation.has_value()
                             : dispatch.generation.has_value() && *dispatch.generation == generation->second;
    if (!current) continue;
    auto active = active_links.find(dispatch.link_id);
    if (active == active_links.end()) continue;
    if (!dispatch.completion) {
      to_close.push_back(dispatch.link_id);
      progress = true;
      continue;
    }
    auto outcome = dispatch.completion->try_recv();
    if (!outcome) {
      // Pending keeps the entry for the next pass. Any other error means the answer will never
      // come, so the fate of the packet is unknown and the link is closed.
      if (outcome.error() == platform::oneshot::TryRecvError::Pending) {
        kept.push_back(std::move(dispatch));
      } else {
        to_close.push_back(dispatch.link_id);
        progress = true;
      }
      continue;
    }
    progress = true;
    auto account = [&](bool queued, platform::Instant reference, platform::Duration timeout) {
      emit_accounting(LinkManagerAccountingEvent{LinkManagerAccountingEvent::PacketAccounting{
          .queued = queued,
          .packet_hash = dispatch.packet_hash,
          .link_id = dispatch.link_id,
          .cancellation = std::nullopt,
          .reference = reference,
          .proof_timeout = timeout}});
    };
    std::visit(
        [&](const auto& o) {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, LinkEndpointDispatchOutcome::Sent>) {
            // Only now is the real time of sending known, so the proof period is restated from
            // sent_at with the link's own timeout and no longer as queued. An answer that names a
            // different packet closes the link.
            if (o.packet_hash == dispatch.packet_hash) {
              account(false, o.sent_at, active->second.link.packet_proof_timeout());
            } else {
              to_close.push_back(dispatch.link_id);
            }
          } else if constexpr (std::is_same_v<O, LinkEndpointDispatchOutcome::Failed>) {
            to_close.push_back(dispatch.link_id);
          } else if constexpr (std::is_same_v<O, LinkEndpointDispatchOutcome::Expired>) {
            // Expiry costs the packet, not the link. The event repeats the reference and deadline
            // given when the packet was queued, so it does not extend them.
            account(true, dispatch.sent_at, link_manager_limits::kDispatchDeadline);
          } else {
            // The remaining outcome, a cancelled dispatch, also leaves the link open. A timeout of
            // zero from the time of queueing means that no proof period remains.
            account(true, dispatch.sent_at, platform::Duration::zero());
          }
        },
        outcome->variant());
  }
  // Dispatches made while closing (none today) go behind the ones kept.
  for (auto& d : pending_dispatches) kept.push_back(std::move(d));
  pending_dispatches = std::move(kept);
  // Closing waits until the scan is over, since the loop holds iterators into active_links. A link
  // is listed twice if two of its dispatches failed in this pass.
  for (const auto& link_id : to_close) {
    close_active_link_inner(link_id, link::CloseReason::DestinationClosed, false, false);
  }
  return progress;
}

bool LinkManager::poll_responder_binds() {
  struct Answer {
    wire::LinkId link_id;
    std::optional<LinkEndpointBindResult> result;  // none: the reply closed unanswered
    std::optional<transport::LinkEndpointDispatchToken> token;
  };
  // Works in two steps: first collect the answers that have arrived, then act on them. Acting can
  // close links and so change the maps, which would not be possible while walking pending_binds.
  std::vector<wire::LinkId> ids;
  ids.reserve(pending_binds.size());
  for (const auto& [id, bind] : pending_binds) ids.push_back(id);
  std::vector<Answer> answers;
  for (const auto& id : ids) {
    auto& bind = pending_binds.at(id);
    if (auto* receipt = std::get_if<std::unique_ptr<transport::LinkEndpointDispatchBindReceipt>>(&bind.receiver)) {
      auto poll = (*receipt)->try_recv();
      if (std::holds_alternative<transport::LinkEndpointDispatchBindReceipt::Empty>(poll)) continue;
      if (auto* token = std::get_if<transport::LinkEndpointDispatchToken>(&poll)) {
        // A token stands for a successful bind and also opens the link's own dispatch queue. The
        // plain reply of the other branch can only say Bound, and such a link sends its packets
        // through the actor's channel.
        answers.push_back(Answer{id, LinkEndpointBindResult::Bound{}, std::move(*token)});
      } else if (auto* refused = std::get_if<LinkEndpointBindResult>(&poll)) {
        answers.push_back(Answer{id, *refused, std::nullopt});
      } else {
        answers.push_back(Answer{id, std::nullopt, std::nullopt});
      }
    } else {
      auto& reply = std::get<platform::oneshot::Receiver<LinkEndpointBindResult>>(bind.receiver);
      auto result = reply.try_recv();
      if (!result) {
        if (result.error() == platform::oneshot::TryRecvError::Pending) continue;
        answers.push_back(Answer{id, std::nullopt, std::nullopt});
      } else {
        answers.push_back(Answer{id, *result, std::nullopt});
      }
    }
  }
  for (auto& answer : answers) {
    // Taking the entry out first means the bind is no longer pending while its outcome is handled.
    // An entry that has vanished since the answers were collected is skipped.
    auto node = pending_binds.extract(answer.link_id);
    if (node.empty()) continue;
    PendingResponderEndpointBind bind = std::move(node.mapped());
    const std::string link_hex = answer.link_id.to_hex();
    if (!answer.result) {
      log::error("responder Link endpoint binding result channel closed", {{"link_id", link_hex}});
      close_active_link_inner(answer.link_id, link::CloseReason::DestinationClosed, false, false);
      continue;
    }
    if (!answer.result->is<LinkEndpointBindResult::Bound>()) {
      log::error("responder Link endpoint binding failed", {{"link_id", link_hex}, {"result", debug_string(*answer.result)}});
      close_active_link_inner(answer.link_id, link::CloseReason::DestinationClosed, false, false);
      continue;
    }
    auto active = active_links.find(answer.link_id);
    auto generation = endpoint_generations.find(answer.link_id);
    // The endpoint belongs to this link only if the link is still active and its generation is the
    // one the bind was made for. The id alone does not prove that, as it may have been accepted
    // again.
    if (active != active_links.end() && generation != endpoint_generations.end() &&
        generation->second == bind.ownership.generation) {
      if (answer.token) {
        // The token is copied into the link before it is moved into the map; the reverse order
        // would copy a moved-from token.
        active->second.endpoint_token = *answer.token;
        endpoint_tokens.insert_or_assign(answer.link_id, std::move(*answer.token));
      }
      endpoint_ownership.insert_or_assign(answer.link_id, bind.ownership);
      // The registration is staged ahead of the proof, so it is put forward before the peer can
      // learn from the proof that the link was accepted. The proof counts as sent traffic only on
      // this path.
      stage_required_link_control(std::move(bind.register_message));
      stage_required_link_control(std::move(bind.proof_message));
      active->second.link.record_tx(bind.proof_len);
    } else {
      // The link went (or was accepted anew) while the bind was on its way: give the endpoint back.
      tombstones.try_emplace(answer.link_id, new_tombstone(bind.ownership));
      // No deregistration is asked for: this bind's registration was never staged, and a newer
      // link with the same id may need its own.
      stage_endpoint_cleanup(bind.ownership, false);
    }
  }
  return !answers.empty();
}

bool LinkManager::poll_staged_sends() {
  struct Rejected {
    wire::LinkId link_id;
    LinkEndpointRole role;
    bool final_unbind;
    LinkEndpointSendResult result;
  };
  // The scan only sorts the answers into lists. Closing a link can stage further sends, and
  // growing pending_sends during the scan would invalidate the reference to the current entry.
  std::vector<std::size_t> handled;
  std::vector<Rejected> rejected;
  std::vector<std::pair<wire::LinkId, LinkEndpointRole>> final_sends;
  for (std::size_t i = 0; i < pending_sends.size(); ++i) {
    PendingLinkEndpointSend& send = pending_sends[i];
    std::optional<LinkEndpointSendResult> result;
    if (send.receiver) {
      auto answer = send.receiver->try_recv();
      if (!answer && answer.error() == platform::oneshot::TryRecvError::Pending) continue;
      if (answer) result = *answer;
      send.receiver.reset();
    }
    handled.push_back(i);
    if (!result) {
      // An entry with no receiver, or one whose reply was closed unanswered, is treated as
      // terminated by a transport shutdown. It then takes the same path as a refusal instead of
      // waiting for ever.
      result = LinkEndpointSendResult::Terminated{transport::LinkEndpointTerminalReason::TransportShutdown};
    }
    const bool sent = result->is<LinkEndpointSendResult::Sent>();
    const bool queued = result->is<LinkEndpointSendResult::Queued>();
    if (!sent && !queued) {
      rejected.push_back(Rejected{send.link_id, send.role, send.final_unbind, *result});
      continue;
    }
    if (send.packet_hash && accounting_tx) {
      if (auto active = active_links.find(send.link_id); active != active_links.end()) {
        platform::Duration timeout = active->second.link.packet_proof_timeout();
        // A queued packet has not left yet, so its proof is given the grace on top of the link's
        // timeout. With a timeout of 6 s and a grace of 2 s, the period is 8 s from now, and 6 s
        // if it was sent.
        if (queued) timeout = platform::saturating_add(timeout, link_manager_limits::kQueuedProofGrace);
        emit_accounting(LinkManagerAccountingEvent{LinkManagerAccountingEvent::PacketAccounting{
            .queued = queued,
            .packet_hash = *send.packet_hash,
            .link_id = send.link_id,
            .cancellation = std::nullopt,
            .reference = clock_->now(),
            .proof_timeout = timeout}});
      }
    }
    if (send.final_unbind) final_sends.emplace_back(send.link_id, send.role);
  }
  swap_remove_all(pending_sends, handled);

  for (const auto& [link_id, role] : final_sends) {
    auto tomb = tombstones.find(link_id);
    if (tomb == tombstones.end() || tomb->second.ownership.binding.role != role) continue;
    // None means that the final send was already given up, and a late acceptance must not revive
    // it.
    if (tomb->second.final_send == FinalSend::None) continue;
    tomb->second.final_send = FinalSend::Accepted;
    // The acceptance and the terminal event can arrive in either order, and whichever comes second
    // starts the finalization. This is the case where the event came first;
    // handle_endpoint_terminal covers the other.
    if (tomb->second.terminal_seen) begin_endpoint_finalization(tomb->second.ownership, false, true);
  }
  for (const auto& r : rejected) {
    log::error("established Link endpoint rejected a staged send", {{"link_id", r.link_id.to_hex()},
                                                                    {"role", transport::to_string(r.role)},
                                                                    {"result", debug_string(r.result)},
                                                                    {"final_unbind", r.final_unbind}});
    // A refused ordinary send closes the link. A refused final send has no active link left to
    // close, so the unbind that should have come with it is staged as a separate clean-up,
    // together with the deregistration.
    if (!r.final_unbind) {
      close_active_link_inner(r.link_id, link::CloseReason::DestinationClosed, false, false);
      continue;
    }
    auto tomb = tombstones.find(r.link_id);
    if (tomb == tombstones.end() || tomb->second.ownership.binding.role != r.role) continue;
    tomb->second.final_send = FinalSend::None;
    const ResponderEndpointOwnership ownership = tomb->second.ownership;
    stage_endpoint_cleanup(ownership, true);
  }
  return !handled.empty();
}

bool LinkManager::poll_endpoint_cleanups() {
  struct Finalization {
    ResponderEndpointOwnership ownership;
    bool deregister;
    bool await_terminal;
  };
  std::vector<std::size_t> handled;
  std::vector<Finalization> finalizations;
  for (std::size_t i = 0; i < pending_cleanups.size(); ++i) {
    PendingResponderEndpointCleanup& cleanup = pending_cleanups[i];
    std::optional<LinkEndpointUnbindResult> result;
    if (cleanup.receiver) {
      auto answer = cleanup.receiver->try_recv();
      if (!answer && answer.error() == platform::oneshot::TryRecvError::Pending) continue;
      if (answer) result = *answer;
    }
    handled.push_back(i);
    const std::string link_hex = cleanup.ownership.binding.link_id.to_hex();
    const std::string_view role = transport::to_string(cleanup.ownership.binding.role);
    // Without a verdict it is unknown who holds the endpoint, so nothing is finalized or
    // deregistered on its account.
    if (!result) {
      log::error("Link endpoint cleanup result channel closed", {{"link_id", link_hex}, {"role", role}});
      continue;
    }
    switch (*result) {
      case LinkEndpointUnbindResult::Unbound:
        // The verdict decides what to wait for. An endpoint unbound just now still owes its
        // terminal event; one that was not bound owes none. On a role mismatch the destination
        // belongs to the other role, so it is left registered whatever the clean-up asked for.
        finalizations.push_back({cleanup.ownership, cleanup.deregister, true});
        break;
      case LinkEndpointUnbindResult::NotBound:
        finalizations.push_back({cleanup.ownership, cleanup.deregister, false});
        break;
      case LinkEndpointUnbindResult::RoleMismatch:
        log::error("refusing to deregister Link destination owned by another endpoint role",
                   {{"link_id", link_hex}, {"role", role}});
        finalizations.push_back({cleanup.ownership, false, false});
        break;
    }
  }
  swap_remove_all(pending_cleanups, handled);
  for (const auto& f : finalizations) begin_endpoint_finalization(f.ownership, f.deregister, f.await_terminal);
  return !handled.empty();
}

bool LinkManager::poll_endpoint_finalizations() {
  bool progress = false;
  for (auto& [link_id, tomb] : tombstones) {
    if (!tomb.barrier) continue;
    auto answer = tomb.barrier->try_recv();
    if (!answer) {
      if (answer.error() == platform::oneshot::TryRecvError::Pending) continue;
      log::error("Link endpoint cleanup barrier closed before acknowledgement",
                 {{"link_id", link_id.to_hex()}, {"generation", tomb.ownership.generation}});
    } else {
      // Any answer will do, since its arrival alone shows that the actor got this far. The
      // tombstone itself is removed later, in poll_link_endpoints, which also waits for a terminal
      // event where one is due.
      tomb.barrier_acknowledged = true;
      progress = true;
    }
    tomb.barrier.reset();
  }
  return progress;
}

bool LinkManager::drain_lifecycle_events() {
  bool progress = false;
  for (;;) {
    auto event = lifecycle_rx.try_recv();
    if (!event) break;
    handle_endpoint_terminal(*event);
    progress = true;
  }
  return progress;
}

void LinkManager::close_all_active_links(link::CloseReason reason) {
  // The ids are copied first because closing a link may remove it from the map being walked.
  std::vector<wire::LinkId> ids;
  ids.reserve(active_links.size());
  for (const auto& [id, link] : active_links) ids.push_back(id);
  for (const auto& id : ids) close_active_link_inner(id, reason, false, false);
}

void LinkManager::stage_endpoint_cleanup(const ResponderEndpointOwnership& ownership, bool deregister) {
  auto [reply_tx, reply_rx] = platform::oneshot::channel<LinkEndpointUnbindResult>();
  // The receiver is stored before the request is staged, so poll_endpoint_cleanups has an entry
  // for every unbind that goes out through here.
  pending_cleanups.push_back(
      PendingResponderEndpointCleanup{.ownership = ownership, .receiver = std::move(reply_rx), .deregister = deregister});
  stage_required_link_control(TransportMessage::UnbindLinkEndpoint{
      .link_id = ownership.binding.link_id, .role = ownership.binding.role, .reply = std::move(reply_tx)});
}

void LinkManager::begin_endpoint_finalization(const ResponderEndpointOwnership& ownership, bool deregister,
                                              bool await_terminal) {
  const wire::LinkId& link_id = ownership.binding.link_id;
  auto tomb = tombstones.find(link_id);
  // A finalization counts only for the tombstone of the same ownership, generation included, and
  // only while no barrier is pending. Late answers for an earlier incarnation are ignored, and a
  // repeated call does not replace a barrier that is still awaited.
  if (tomb == tombstones.end() || !(tomb->second.ownership == ownership) || tomb->second.barrier) return;
  if (deregister) {
    // Staged before the barrier on purpose, so that the barrier's answer covers the deregistration
    // too. In the reverse order the tombstone could go while the destination was still registered.
    stage_required_link_control(TransportMessage::DeregisterDestination{.destination = wire::DestHash(link_id.bytes)});
  }
  auto [reply_tx, reply_rx] = platform::oneshot::channel<transport::TransportQueryResponse>();
  stage_required_link_control(TransportMessage::Rpc{.query = barrier_query(link_id), .reply = std::move(reply_tx)});
  tomb->second.barrier = std::move(reply_rx);
  // The wait for a terminal event can be switched on but not off again by a later call.
  tomb->second.await_terminal = tomb->second.await_terminal || await_terminal;
}

void LinkManager::handle_endpoint_terminal(const transport::LinkEndpointLifecycleEvent& event) {
  const wire::LinkId& link_id = event.binding.link_id;
  // The whole binding is compared, not just the link id, so an event for another endpoint of the
  // same link does not count. The tombstone is asked first: if it matches, the link was closed
  // here already and the event only completes the clean-up.
  if (auto tomb = tombstones.find(link_id);
      tomb != tombstones.end() && tomb->second.ownership.binding == event.binding) {
    tomb->second.terminal_seen = true;
    if (tomb->second.final_send == FinalSend::Accepted) {
      const ResponderEndpointOwnership ownership = tomb->second.ownership;
      begin_endpoint_finalization(ownership, false, true);
    }
    return;
  }
  auto generation = endpoint_generations.find(link_id);
  // The endpoint ended before its bind answer was handled. The generation must match as well, or
  // an event for an abandoned bind would close the link that was accepted after it.
  if (auto bind = pending_binds.find(link_id); bind != pending_binds.end() &&
                                               bind->second.ownership.binding == event.binding &&
                                               generation != endpoint_generations.end() &&
                                               generation->second == bind->second.ownership.generation) {
    log::warn("pending responder Link endpoint became terminal before bind ownership transfer",
              {{"link_id", link_id.to_hex()},
               {"interface_id", event.binding.interface_id},
               {"role", transport::to_string(event.binding.role)},
               {"generation", bind->second.ownership.generation},
               {"reason", transport::to_string(event.reason)},
               {"dropped_packets", event.dropped_packets}});
    close_active_link_inner(link_id, link::CloseReason::DestinationClosed, false, false);
    return;
  }
  // An established link is closed only if the event, the recorded ownership and the present
  // generation all agree. An event that matches none of the three cases is ignored.
  if (auto owned = endpoint_ownership.find(link_id); owned != endpoint_ownership.end() &&
                                                    owned->second.binding == event.binding &&
                                                    generation != endpoint_generations.end() &&
                                                    generation->second == owned->second.generation &&
                                                    active_links.contains(link_id)) {
    log::warn("responder Link endpoint became terminal", {{"link_id", link_id.to_hex()},
                                                          {"interface_id", event.binding.interface_id},
                                                          {"role", transport::to_string(event.binding.role)},
                                                          {"reason", transport::to_string(event.reason)},
                                                          {"dropped_packets", event.dropped_packets}});
    close_active_link_inner(link_id, link::CloseReason::DestinationClosed, false, false);
  }
}

}  // namespace cvn::linkengine
