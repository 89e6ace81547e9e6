// What the link delivery manager and the delivery link manager report back to the main task:
// delivery results applied to the router (with the retry rule), and the delivery link manager's
// accounting events routed to the manager, the router or the inbound side.
#include "epistra/daemon/delivery_results.hpp"

#include <string>
#include <utility>
#include <variant>

#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "epistra/daemon/announces.hpp"
#include "epistra/daemon/inbound.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"
#include "epistra/delivery/link_delivery/manager.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;
using cvn::linkengine::LinkManagerAccountingEvent;
using cvn::linkengine::LinkResourceConclusion;
using cvn::linkengine::LinkResourceEvent;
using delivery::DeliveryResult;

namespace {

// Merges several lambdas into one callable by inheriting each one's call operator. std::visit
// needs a result for every alternative, so a newly added alternative without a matching lambda
// fails to compile instead of being ignored.
template <class... F>
struct DeliveryResultVisitor : F... {
  using F::operator()...;
};
// Lets the braces at the call sites deduce the lambda types, which cannot be written out.
template <class... F>
DeliveryResultVisitor(F...) -> DeliveryResultVisitor<F...>;

// A linear scan of the outbound queue by message id. The failure handling uses it to tell a
// message the router still holds from one that exists only in the delivery result.
bool router_queues(const message::EpmRouter& router, const message::MessageId& id) {
  for (const auto& queued : router.outbound_queue()) {
    if (queued.message_id() == id) return true;
  }
  return false;
}

}  // namespace

// The numbers are spelled out per alternative instead of taken from the variant index, so
// reordering the variant would not change what the router receives.
std::uint8_t inbound_resource_outcome(const LinkResourceConclusion& conclusion) {
  return std::visit(DeliveryResultVisitor{[](const LinkResourceConclusion::Completed&) -> std::uint8_t { return 0; },
                                          [](const LinkResourceConclusion::Cancelled&) -> std::uint8_t { return 1; },
                                          [](const LinkResourceConclusion::Rejected&) -> std::uint8_t { return 2; },
                                          [](const LinkResourceConclusion::Failed&) -> std::uint8_t { return 3; }},
                    conclusion.value);
}

std::optional<message::InboundResourceEvent> router_resource_event(const LinkResourceEvent& event) {
  // Outbound transfers are the link delivery manager's; the router tracks what peers send.
  if (event.outbound) return std::nullopt;
  // The key pairs the resource with its link, so the same resource hash on two links is tracked as
  // two transfers.
  const message::InboundResourceKey key{.resource_hash = event.resource, .link_id = event.link_id};
  using E = message::InboundResourceEvent;
  // std::visit requires one return type from all branches, hence each wraps its payload in the
  // same event type; the result then converts to the optional.
  return std::visit(
      DeliveryResultVisitor{[&](const LinkResourceEvent::Started& s) {
                              return E{E::Started{.size = s.data_size, .parts = s.segments, .key = key}};
                            },
                            [&](const LinkResourceEvent::Progress& p) {
                              return E{E::Progress{.received = p.bytes_done, .size = p.total_bytes, .key = key}};
                            },
                            [&](const LinkResourceEvent::Concluded& c) {
                              return E{E::Concluded{.key = key, .outcome = inbound_resource_outcome(c.conclusion)}};
                            }},
      event.value);
}

// Applies one result to the router's state. Delivery and rejection are final, while a failure may
// be put back for another attempt. Results also arrive here from handle_delivery_accounting_event,
// so both sources share the same retry rule.
void EpistradRunner::handle_link_delivery_result(const DeliveryResult& result) {
  std::visit(
      DeliveryResultVisitor{
          [&](const DeliveryResult::Delivered& d) {
            // Without an id there is no router entry or propagation envelope to settle, so nothing
            // is done.
            if (!d.message_id) return;
            router_.mark_outbound_delivered(*d.message_id);
            forget_propagation_envelopes(*d.message_id);
            log::info("link delivery complete", {log::Field::hex("hash", *d.message_id)});
          },
          [&](const DeliveryResult::Rejected& r) {
            log::warn("link delivery rejected", {{"dest", r.destination.to_hex()}, {"reason", r.reason}});
            // Recorded before the id is checked, so the reason is kept even for a message without
            // one.
            latest_outbound_failure = r.reason;
            if (r.message_id) {
              router_.mark_outbound_rejected(*r.message_id);
              forget_propagation_envelopes(*r.message_id);
            }
          },
          [&](const DeliveryResult::Failed& f) {
            // The count comes from the message carried in the result, which works whether or not
            // the router still queues it.
            const std::uint32_t attempts = f.message.metadata().delivery_attempts;
            log::warn("link delivery failed",
                      {{"dest", f.destination.to_hex()}, {"reason", f.reason}, {"attempts", std::to_string(attempts)}});
            // Looked up before anything changes the router, since both the retry and the final
            // failure depend on it.
            const bool queued = f.message_id && router_queues(router_, *f.message_id);
            // Both conditions must hold: the reason has to be a retryable one and the count below
            // the limit of 6. A message with 5 attempts is tried again, one with 6 is given up.
            const bool retry =
                delivery::is_retryable_link_delivery_failure(f.reason) && attempts < kLinkDeliveryAttemptLimit;
            if (retry) {
              if (f.message_id) {
                log::warn("retrying message after link delivery failure", {log::Field::hex("hash", *f.message_id)});
              }
              // A queued message is only deferred while a path is requested; putting it in again
              // would duplicate it. One that has left the queue is handed back from the copy in
              // the result.
              if (queued) {
                queue_path_request(transport_, f.destination, false, f.reason);
                router_.defer_outbound_for_path_request(*f.message_id, runner_wall_now(*clock_));
              } else {
                requeue_after_path_request(router_, transport_, f.message, f.destination, f.reason, false, *clock_);
              }
              // Returning here keeps the propagation envelopes and leaves latest_outbound_failure
              // unchanged, because the message has not finally failed.
              return;
            }
            if (f.message_id) {
              // Only a queued message has an entry to mark, but the envelopes are dropped in
              // either case once no retry follows.
              if (queued) router_.mark_outbound_failed(*f.message_id);
              forget_propagation_envelopes(*f.message_id);
              log::warn("message delivery failed", {log::Field::hex("hash", *f.message_id)});
            }
            latest_outbound_failure = f.reason;
          }},
      result.value);
}

// Taken by value so that the branches can move the cancellation and the received data out of the
// event. Packet proofs are accepted and deliberately have no effect here.
void EpistradRunner::handle_delivery_accounting_event(LinkManagerAccountingEvent event) {
  // May be null, so each branch that uses the manager checks it first; the router and inbound
  // branches work without it.
  auto* manager = link_delivery();
  std::visit(
      DeliveryResultVisitor{
          [&](LinkManagerAccountingEvent::PacketAccounting& a) {
            if (manager == nullptr) return;
            manager->observe_backchannel_packet_wait(a.link_id, a.packet_hash, a.reference, a.proof_timeout, a.queued,
                                                     std::move(a.cancellation));
          },
          [&](LinkManagerAccountingEvent::ResourceWindow& w) {
            if (manager != nullptr)
              manager->observe_backchannel_resource_wait(w.link_id, w.resource, w.reference, w.wait);
          },
          [&](LinkManagerAccountingEvent::PacketProof&) {},
          [&](LinkManagerAccountingEvent::ResourceEvent& r) {
            const auto* concluded = std::get_if<LinkResourceEvent::Concluded>(&r.event.value);
            // Only the end of an outbound transfer concerns the manager. Other resource events,
            // including outbound starts and progress, fall through to the conversion below.
            if (r.event.outbound && concluded != nullptr) {
              if (manager == nullptr) return;
              const auto& link = r.event.link_id;
              const auto& hash = r.event.resource;
              const auto& c = concluded->conclusion;
              // Stays empty when the manager reports no result for this link and resource, in
              // which case nothing is applied.
              std::optional<DeliveryResult> outcome;
              if (c.is<LinkResourceConclusion::Completed>()) {
                outcome = manager->handle_backchannel_resource_proof(link, hash);
              } else if (c.is<LinkResourceConclusion::Cancelled>()) {
                outcome = manager->handle_backchannel_resource_conclusion(link, hash, true, "resource cancelled");
              } else if (c.is<LinkResourceConclusion::Rejected>()) {
                outcome = manager->handle_backchannel_resource_conclusion(link, hash, false, "resource rejected");
              } else {
                // The three tests above leave Failed as the remaining alternative, so this
                // std::get does not throw. An alternative added to the conclusion would need its
                // own branch before this one.
                const auto& failed = std::get<LinkResourceConclusion::Failed>(c.value);
                outcome = manager->handle_backchannel_resource_conclusion(link, hash, true, failed.reason);
              }
              // Sends the outcome through the common path, so a failed transfer on this route is
              // retried or given up by the same attempt limit.
              if (outcome) handle_link_delivery_result(*outcome);
              return;
            }
            // Outbound events convert to nothing and end here; inbound ones reach the router in
            // its own form.
            if (auto converted = router_resource_event(r.event)) router_.handle_inbound_resource_event(*converted);
          },
          [&](LinkManagerAccountingEvent::ResourceCompleted& c) {
            // The size is logged before the data is moved away in the call below.
            log::info("resource transfer completed on link",
                      {{"link_id", c.link_id.to_hex()}, {"len", std::to_string(c.data.size())}});
            handle_link_delivered_data(std::move(c.data));
          },
          [&](LinkManagerAccountingEvent::LinkClosed& c) {
            // Passed to the router whether or not a manager exists, since the router's inbound
            // transfers are keyed by link.
            router_.handle_inbound_resource_event(
                message::InboundResourceEvent{message::InboundResourceEvent::LinkClosed{c.link_id}});
          }},
      event.value);
}

}  // namespace epistra::daemon
