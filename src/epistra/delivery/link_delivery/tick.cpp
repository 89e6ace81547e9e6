/*
 * Advances outbound link deliveries by one pass and decides afterwards whether a failure text
 * deserves another try. A pass first handles link requests, backchannel work and endpoint control,
 * then moves staged messages into the transport, and last steps each pending delivery through its
 * state. Outcomes are appended to one shared result list, while links that are finished go into a
 * removal list that is worked off once the walk over deliveries_ has ended. A reusable link
 * outlives its message: it returns to idle, takes the next queued one, and is kept alive or torn
 * down here.
 */
#include "cvn/platform/log.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/delivery/link_delivery/internal.hpp"
#include "epistra/delivery/link_delivery/manager.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

namespace epistra::delivery {

namespace log = cvn::platform::log;
using cvn::link::LinkState;
using cvn::link::LinkTickOutcome;
using transport::TransportMessage;

namespace {

// Gives fractional seconds for log fields, so 1500 ms is logged as 1.5 and not cut to 1.
double tick_seconds(platform::Duration d) { return std::chrono::duration<double>(d).count(); }

// Takes the smaller of the two silences, so a link counts as idle only when both directions are
// quiet: no data for 900 s but outbound 5 s ago gives 5 s.
platform::Duration idleness_of(const cvn::link::Link& link) { return std::min(link.no_data_for(), link.no_outbound_for()); }


}  // namespace

// Flushing comes before the walk on purpose: if the transport turns out closed, the flush marks
// the deliveries Failed and the walk reports them in this same pass.
std::vector<DeliveryResult> LinkDeliveryManager::tick() {
  Results results;
  poll_link_requests();
  prune_early_backchannel_settlement();
  drive_backchannel_starts(results);
  prune_early_backchannel_settlement();
  drive_backchannel_deliveries(results);
  poll_endpoint_control();
  flush_transport_staging();

  // tick_delivery only lists links here. Erasing from deliveries_ inside the range-for would
  // invalidate the iterator the loop stands on.
  std::vector<wire::LinkId> removals;
  for (auto& [link_id, delivery] : deliveries_) tick_delivery(results, link_id, delivery, removals);
  for (const auto& link_id : removals) remove_link(results, link_id);
  return results;
}

// Sends staged messages in order, front first, until the queue is empty or the transport has no
// room.
void LinkDeliveryManager::flush_transport_staging() {
  auto& staging = channels_->staging;
  while (!staging.empty()) {
    // The slot is reserved before the message is moved out, so a full transport leaves the front
    // message in place for the next pass and the order is kept.
    auto permit = channels_->transport.try_reserve();
    if (permit) {
      permit->send(std::move(staging.front()));
      staging.pop_front();
      continue;
    }
    if (permit.error() == platform::ReserveError::Full) return;
    // An error other than Full means no staged message can leave any more, so the queue is dropped
    // and every delivery fails. Only state and reason are set here; results and removals follow
    // from the Failed case in tick_delivery.
    staging.clear();
    for (auto& [id, delivery] : deliveries_) {
      delivery.state = DeliveryState::Failed;
      delivery.failure_reason = std::string(link_delivery_detail::kChannelClosed);
    }
    return;
  }
}

// Fails a delivery that has stayed too long in a waiting state and returns true, in which case the
// results are already pushed and the caller only has to list the link for removal. The reason
// texts matter beyond the log: is_retryable_link_delivery_failure compares them letter by letter,
// so rewording one here alone would turn a retryable timeout into a final failure.
bool LinkDeliveryManager::check_delivery_timers(Results& results, const wire::LinkId& link_id,
                                                PendingDelivery& delivery) {
  platform::Duration limit{};
  std::string_view reason;
  switch (delivery.state) {
    case DeliveryState::Establishing:
      limit = delivery.establishment_timeout;
      reason = "link establishment timeout";
      break;
    case DeliveryState::Identifying:
      limit = kIdentifyTimeout;
      reason = "Link endpoint admission timeout";
      break;
    case DeliveryState::AwaitingProof:
      limit = delivery.step_timeout;
      // Until the actor reports the packet transmitted, an expiry is the actor's admission failing;
      // after that it is the recipient not proving the packet.
      reason = delivery.admission_pending ? "Link endpoint admission timeout" : "delivery timeout";
      break;
    // Other states have no deadline here. Transferring is timed by the transfer object itself,
    // through check_timeout in run_transfer_loop.
    default:
      return false;
  }
  const platform::Instant now = clock_->now();
  // A state_since at or ahead of now gives age zero instead of a negative duration.
  const platform::Duration age = now > delivery.state_since ? now - delivery.state_since : platform::Duration{};
  // The limit itself still counts as in time: with a limit of 10 s, an age of exactly 10 s goes on
  // waiting.
  if (age <= limit) return false;
  // Taken before the state is overwritten, so the log names the state that timed out and not
  // Failed.
  const std::string_view state_name = to_string(delivery.state);
  delivery.state = DeliveryState::Failed;
  delivery.failure_reason = std::string(reason);
  log::warn("link delivery timed out",
            {log::Field::hex("link_id", link_id.span()), log::Field::hex("dest", delivery.destination.span()),
             log::Field("state", state_name), log::Field("age_secs", tick_seconds(age)),
             log::Field("timeout_secs", tick_seconds(limit)), log::Field("reason", reason),
             log::Field("queued", delivery.queue.size())});
  push_failed_delivery_and_queue(results, link_id, delivery, reason);
  return true;
}

// Steps one delivery. Each path that lists the link for removal returns at once, so a link given
// up here never reaches tick_reusable_link, which could list it and fail its queue a second time.
void LinkDeliveryManager::tick_delivery(Results& results, const wire::LinkId& link_id, PendingDelivery& delivery,
                                        std::vector<wire::LinkId>& removals) {
  if (delivery.reusable && delivery.link.state() == LinkState::Active) {
    drive_inbound_resource_watchdog(results, link_id, delivery);
  }
  bool idle_only = false;
  if (delivery.state == DeliveryState::Idle) {
    // An idle link tries to start its next queued message, and only while Active. If one starts,
    // idle_only stays false and the new state is handled in this same pass; otherwise timers and
    // the switch are skipped and just link upkeep runs.
    idle_only = !(delivery.link.state() == LinkState::Active && start_queued_delivery(link_id, delivery));
  }
  if (!idle_only) {
    if (check_delivery_timers(results, link_id, delivery)) {
      removals.push_back(link_id);
      return;
    }
    // Sampled once before the switch. A finished message on a closed link is still reported by its
    // own outcome, but the link is then removed instead of reused.
    const bool link_closed = delivery.link.state() == LinkState::Closed;
    switch (delivery.state) {
      case DeliveryState::Identifying:
        if (delivery.link.state() == LinkState::Active) send_active_message(link_id, delivery);
        break;
      case DeliveryState::Transferring:
        run_transfer_loop(results, link_id, delivery, removals);
        // run_transfer_loop returns nothing and signals removal through the list. Looking at the
        // last entry is enough, since this call adds no id but its own.
        if (!removals.empty() && removals.back() == link_id) return;
        break;
      case DeliveryState::Complete:
        results.push_back(DeliveryResult{DeliveryResult::Delivered{link_id, delivery.message_id}});
        if (delivery.reusable && !link_closed) {
          finish_reusable_delivery(link_id, delivery);
        } else {
          // This message was delivered, so it is released before the queue is failed; only the
          // messages still waiting get a failure.
          delivery.message.message.reset();
          fail_queued_deliveries(results, link_id, delivery, "link closed");
          removals.push_back(link_id);
          return;
        }
        break;
      case DeliveryState::Rejected: {
        std::string reason = delivery.failure_reason.value_or("resource rejected");
        // The payload is taken out of the delivery and travels in the result, so the receiver of
        // the result gets the rejected message back.
        EpMessage message = link_delivery_detail::take_owned_payload(delivery.message.message);
        results.push_back(DeliveryResult{DeliveryResult::Rejected{delivery.message_id, link_id, delivery.destination,
                                                                  std::move(message), reason}});
        if (delivery.reusable && !link_closed) {
          finish_unsuccessful_reusable_delivery(link_id, delivery);
        } else {
          fail_queued_deliveries(results, link_id, delivery, "link closed");
          removals.push_back(link_id);
          return;
        }
        break;
      }
      case DeliveryState::Failed: {
        // A copy, because the calls below work on the delivery that holds the original text.
        const std::string reason = delivery.failure_reason.value_or("delivery failed");
        // Without a message there is nothing to fail for the delivery itself, so only the queued
        // ones are reported.
        if (delivery.message.message) {
          push_failed_delivery_and_queue(results, link_id, delivery, reason);
        } else {
          fail_queued_deliveries(results, link_id, delivery, reason);
        }
        removals.push_back(link_id);
        return;
      }
      case DeliveryState::Establishing:
      case DeliveryState::AwaitingProof:
      case DeliveryState::Idle:
        break;
    }
  }
  if (delivery.reusable) tick_reusable_link(results, link_id, delivery, removals);
}

// Runs transfer actions until the transfer has nothing to do, ends, or uses up its share of the
// pass. The cap keeps one large transfer from holding up the other links; what is left continues
// on the next tick.
void LinkDeliveryManager::run_transfer_loop(Results& results, const wire::LinkId& link_id, PendingDelivery& delivery,
                                            std::vector<wire::LinkId>& removals) {
  for (std::size_t dispatched = 0; dispatched < kTransferActionsPerPass; ++dispatched) {
    // Checked on each round because dispatching the previous action may have changed the state or
    // dropped the transfer.
    if (delivery.state != DeliveryState::Transferring || !delivery.transfer) return;
    // Timeouts go first, and the regular tick is asked only when no timeout action is due.
    cvn::protocol::TransferAction action = delivery.transfer->check_timeout();
    if (action.is<cvn::protocol::TransferAction::None>()) action = delivery.transfer->tick();
    DispatchOutcome outcome = dispatch_action(link_id, delivery, std::move(action));
    if (std::holds_alternative<DispatchIdle>(outcome)) return;
    if (std::holds_alternative<DispatchComplete>(outcome)) {
      results.push_back(DeliveryResult{DeliveryResult::Delivered{link_id, delivery.message_id}});
      if (delivery.reusable && delivery.link.state() != LinkState::Closed) {
        finish_reusable_delivery(link_id, delivery);
      } else {
        delivery.message.message.reset();
        fail_queued_deliveries(results, link_id, delivery, "link closed");
        removals.push_back(link_id);
      }
      return;
    }
    if (const auto* failure = std::get_if<std::string>(&outcome)) {
      push_failed_delivery_and_queue(results, link_id, delivery, *failure);
      removals.push_back(link_id);
      return;
    }
  }
}

// Upkeep for a link that stays open between messages: close handling, idle teardown, then
// keepalive and staleness.
void LinkDeliveryManager::tick_reusable_link(Results& results, const wire::LinkId& link_id, PendingDelivery& delivery,
                                             std::vector<wire::LinkId>& removals) {
  // Reports the current message only if a delivery is under way and still holds one. In Idle or
  // Complete there is no open message, so just the queue is failed.
  auto fail_closed = [&] {
    if (delivery.state != DeliveryState::Idle && delivery.state != DeliveryState::Complete &&
        delivery.message.message) {
      push_failed_delivery_and_queue(results, link_id, delivery, "link closed");
    } else {
      fail_queued_deliveries(results, link_id, delivery, "link closed");
    }
    removals.push_back(link_id);
  };
  if (delivery.link.state() == LinkState::Closed) {
    fail_queued_deliveries(results, link_id, delivery, "link closed");
    removals.push_back(link_id);
    return;
  }
  // All three conditions are needed, as a link with waiting or running work must not be torn down
  // for being quiet.
  if (delivery.state == DeliveryState::Idle && delivery.link.state() == LinkState::Active && delivery.queue.empty()) {
    const platform::Duration idle = idleness_of(delivery.link);
    if (idle > kIdleLinkLimit) {
      log::debug("tearing down inactive Direct link",
                 {log::Field::hex("link_id", link_id.span()), log::Field::hex("dest", delivery.destination.span()),
                  log::Field("idle_secs", tick_seconds(idle))});
      // Remembers whether the teardown was staged, so remove_link does not send a second one.
      delivery.teardown_staged = send_link_teardown(link_id, delivery.link);
      removals.push_back(link_id);
      return;
    }
  }
  LinkTickOutcome outcome = delivery.link.tick();
  // A link that has just become stale gets the same one-byte keepalive as a due one.
  if (outcome.get<LinkTickOutcome::KeepaliveDue>() != nullptr || outcome.get<LinkTickOutcome::BecameStale>() != nullptr) {
    static constexpr std::array<std::uint8_t, 1> kKeepalive{0xFF};
    (void)stage_link_endpoint_with_success(
        link_id, wire::pack_link_packet(link_id, wire::PacketType::Data, wire::PacketContext::Keepalive, kKeepalive),
        EndpointSendSuccess{});
    return;
  }
  if (const auto* closed = outcome.get<LinkTickOutcome::StaleClosed>()) {
    if (!closed->close_payload.empty()) {
      // Stays false if staging fails, and remove_link then makes its own attempt at a teardown.
      delivery.teardown_staged =
          stage_link_endpoint_and_unbind(
              link_id, wire::pack_link_packet(link_id, wire::PacketType::Data, wire::PacketContext::LinkClose, closed->close_payload))
              .has_value();
    }
    fail_closed();
    return;
  }
  if (outcome.get<LinkTickOutcome::EstablishmentTimedOut>() != nullptr) fail_closed();
}

// Drops every trace of a link: its bind, its entry, its inbound resources and its place in the
// direct-link cache. The id must not refer to the map's own key, since that entry is destroyed at
// the end; tick passes ids from its removal list.
void LinkDeliveryManager::remove_link(Results& results, const wire::LinkId& link_id) {
  endpoint_binds_.erase(link_id);
  // extract takes the entry out of the map but keeps it alive in node, so delivery can still be
  // used below.
  auto node = deliveries_.extract(link_id);
  if (node.empty()) return;  // listed twice
  PendingDelivery& delivery = node.mapped();
  (void)drop_all_inbound_resources(delivery);
  (void)results;
  if (delivery.reusable) {
    auto cached = direct_links_.find(delivery.destination);
    // The cache entry goes only if it still names this link. If the destination has meanwhile been
    // given another link, that one stays cached.
    if (cached != direct_links_.end() && cached->second == link_id) direct_links_.erase(cached);
  }
  // Tries a teardown unless one is already staged; if that fails, at least the endpoint is
  // unbound.
  if (!delivery.teardown_staged && !send_link_teardown(link_id, delivery.link)) {
    (void)stage_link_endpoint_unbind(link_id);
  }
}

// ------------------------------------------------------------------ retry classification

bool is_retryable_link_delivery_failure(std::string_view text) {
  // Whole texts, compared exactly and with case. The array size has to match the number of
  // entries: a larger one would add empty entries, and an empty failure text would then count as
  // retryable.
  static constexpr std::array<std::string_view, 24> kRetryable{
      "link closed",
      "link establishment timeout",
      "transport full",
      "resource transfer timed out",
      "link not found",
      "transport staging queue full",
      "transport closed",
      "backchannel delivery timeout",
      "delivery timeout",
      "Link endpoint binding failed",
      "link is not active",
      "backchannel send command closed",
      "resource cancelled",
      "Link endpoint admission timeout",
      "transport channel closed",
      "backchannel send command timeout",
      "resource proof timed out",
      "resource advertisement timed out",
      "link session keys are unavailable",
      "resource part requests timed out",
      "transport channel is full or closed",
      "Link endpoint send result channel closed",
      "Link endpoint send rejected: NotBound",
      "Link endpoint send rejected: DroppedBackpressure",
  };
  if (std::find(kRetryable.begin(), kRetryable.end(), text) != kRetryable.end()) return true;
  static constexpr std::array<std::string_view, 7> kReasons{"Unbound",          "InterfaceRemoved",
                                                            "InterfaceClosed",  "InterfaceOffline",
                                                            "InterfaceNotOutbound", "EgressQueueExhausted",
                                                            "TransportShutdown"};
  auto is_reason = [&](std::string_view name) {
    return std::find(kReasons.begin(), kReasons.end(), name) != kReasons.end();
  };
  constexpr std::string_view kTerminated = "Link endpoint terminated: ";
  // "Link endpoint terminated: InterfaceClosed" leaves "InterfaceClosed", which is listed, so it
  // is retryable. An unlisted reason gives false.
  if (text.starts_with(kTerminated)) return is_reason(text.substr(kTerminated.size()));
  constexpr std::string_view kSendTerminated = "Link endpoint send rejected: Terminated(";
  if (text.starts_with(kSendTerminated) && text.ends_with(")") && text.size() > kSendTerminated.size()) {
    // Cuts off the prefix and the closing bracket. For "Link endpoint send rejected:
    // Terminated(Unbound)" that is 48 characters less 40 less 1, leaving the 7 of "Unbound".
    return is_reason(text.substr(kSendTerminated.size(), text.size() - kSendTerminated.size() - 1));
  }
  return false;
}

}  // namespace epistra::delivery
