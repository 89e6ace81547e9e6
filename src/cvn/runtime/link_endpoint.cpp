/*
 * Turns the routing actor's endpoint answers into text and builds the message pairs that ask it to
 * send on a link. Each builder opens a one-shot channel, puts the sending half in the transport
 * message and the receiving half in a pending record, so the actor's answer finds its way back to
 * whoever keeps that record. The debug_string overloads feed LinkEndpointError::message, which
 * wraps the failed answer in a sentence. Nothing here sends or waits, and no state is kept between
 * calls.
 */
#include "cvn/runtime/link_endpoint.hpp"

#include <string_view>
#include <type_traits>

namespace cvn::runtime {

namespace {

// Merges the call operators of several lambdas into one overload set, so std::visit picks the
// lambda by alternative. An alternative that no lambda accepts fails to compile, which keeps these
// visitors complete when a variant grows.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string debug_string(const transport::LinkEndpointBindResult& result) {
  using R = transport::LinkEndpointBindResult;
  // The lambdas spell out std::string as their return type because std::visit needs one common
  // type, and a bare literal would give a character pointer instead.
  return std::visit(Overload{[](const R::Bound&) -> std::string { return "Bound"; },
                             [](const R::AlreadyBound&) -> std::string { return "AlreadyBound"; },
                             [](const R::Conflict& c) -> std::string {
                               // A conflict on interface 7 reads "Conflict { interface_id: 7,
                               // role: ... }", with the role text taken from the transport layer's
                               // to_string.
                               return "Conflict { interface_id: " + std::to_string(c.interface_id) +
                                      ", role: " + std::string(transport::to_string(c.role)) + " }";
                             },
                             [](const R::InterfaceUnavailable&) -> std::string { return "InterfaceUnavailable"; }},
                    result.variant());
}

std::string debug_string(const transport::LinkEndpointSendResult& result) {
  using R = transport::LinkEndpointSendResult;
  return std::visit(Overload{[](const R::Sent&) -> std::string { return "Sent"; },
                             [](const R::Queued& q) -> std::string {
                               return "Queued { depth: " + std::to_string(q.depth) + " }";
                             },
                             [](const R::DroppedBackpressure&) -> std::string { return "DroppedBackpressure"; },
                             [](const R::NotBound&) -> std::string { return "NotBound"; },
                             [](const R::RoleMismatch&) -> std::string { return "RoleMismatch"; },
                             [](const R::InvalidPacket&) -> std::string { return "InvalidPacket"; },
                             [](const R::Terminated& t) -> std::string {
                               return "Terminated(" + std::string(transport::to_string(t.reason)) + ")";
                             }},
                    result.variant());
}

std::string debug_string(transport::LinkEndpointUnbindResult result) {
  // The switch has no default label; a value outside the three enumerators falls through to the
  // "Unknown" below.
  switch (result) {
    case transport::LinkEndpointUnbindResult::Unbound:
      return "Unbound";
    case transport::LinkEndpointUnbindResult::NotBound:
      return "NotBound";
    case transport::LinkEndpointUnbindResult::RoleMismatch:
      return "RoleMismatch";
  }
  return "Unknown";
}

// Bind, Send and Cleanup append the debug form of the answer they carry. TransportUnavailable has
// no answer to show, so its text is fixed.
std::string LinkEndpointError::message() const {
  return std::visit(Overload{[](const TransportUnavailable&) -> std::string { return "transport channel is unavailable"; },
                             [](const Bind& b) -> std::string {
                               return "Link endpoint could not be bound: " + debug_string(b.result);
                             },
                             [](const Send& s) -> std::string {
                               return "Link endpoint rejected outbound packet: " + debug_string(s.result);
                             },
                             [](const Cleanup& c) -> std::string {
                               return "Link endpoint cleanup was rejected: " + debug_string(c.result);
                             }},
                    v_);
}

namespace link_endpoint {

std::pair<transport::TransportMessage, PendingLinkEndpointSend> send_message(const wire::LinkId& link_id,
                                                                             transport::LinkEndpointRole role,
                                                                             SharedBytes packet) {
  // The two halves part here: tx moves into the message and rx into the record. Dropping the
  // returned record also drops the only receiver for this answer.
  auto [tx, rx] = platform::oneshot::channel<transport::LinkEndpointSendResult>();
  transport::TransportMessage message(transport::TransportMessage::SendLinkEndpoint{
      .link_id = link_id,
      .role = role,
      .packet = transport::LinkEndpointPacket{.raw = std::move(packet), .link_id = link_id},
      .reply = std::move(tx)});
  return {std::move(message), PendingLinkEndpointSend{.link_id = link_id,
                                                      .receiver = std::move(rx),
                                                      .packet_hash = std::nullopt,
                                                      .role = role,
                                                      .final_unbind = false}};
}

std::pair<transport::TransportMessage, PendingLinkEndpointSend> send_and_unbind_message(
    const wire::LinkId& link_id, transport::LinkEndpointRole role, SharedBytes packet) {
  // Same channel split as in send_message; the request type and final_unbind are what differ.
  auto [tx, rx] = platform::oneshot::channel<transport::LinkEndpointSendResult>();
  transport::TransportMessage message(transport::TransportMessage::SendLinkEndpointAndUnbind{
      .link_id = link_id,
      .role = role,
      .packet = transport::LinkEndpointPacket{.raw = std::move(packet), .link_id = link_id},
      .reply = std::move(tx)});
  // final_unbind is true so that the holder of the record can tell this answer from that of an
  // ordinary send, as both arrive as the same result type.
  return {std::move(message), PendingLinkEndpointSend{.link_id = link_id,
                                                      .receiver = std::move(rx),
                                                      .packet_hash = std::nullopt,
                                                      .role = role,
                                                      .final_unbind = true}};
}

}  // namespace link_endpoint

}  // namespace cvn::runtime
