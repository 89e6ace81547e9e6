/*
 * Carries out link endpoint operations by sending messages to the routing actor and turning its
 * replies into results or errors. An operation that needs an answer puts one half of a one-shot
 * channel into its message and waits on the other half. A link's registrations are undone in a
 * fixed order, endpoint first and then the destination under the link id, both by direct calls and
 * by two guards whose destructors move unfinished work to a detached task. While a link is being
 * set up, a separate loop filters its event channel until a proof validates or the link ends.
 */
#include "cvn/linkengine/link_endpoint.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/wire/header.hpp"

#include <string_view>
#include <type_traits>

namespace cvn::linkengine {

namespace {

// Merges several lambdas into one visitor, so std::visit picks the lambda by the type of the held
// alternative. None of the visitors here has a generic fallback, so an alternative added to a
// variant without its own lambda stops the build instead of being printed wrongly.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string debug_string(const transport::LinkEndpointBindResult& result) {
  using R = transport::LinkEndpointBindResult;
  return std::visit(Overload{[](const R::Bound&) -> std::string { return "Bound"; },
                             [](const R::AlreadyBound&) -> std::string { return "AlreadyBound"; },
                             [](const R::Conflict& c) -> std::string {
                               // With interface_id 7 the text starts "Conflict { interface_id: 7,
                               // role: " and ends with the role's name and a closing brace.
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
  switch (result) {
    case transport::LinkEndpointUnbindResult::Unbound:
      return "Unbound";
    case transport::LinkEndpointUnbindResult::NotBound:
      return "NotBound";
    case transport::LinkEndpointUnbindResult::RoleMismatch:
      return "RoleMismatch";
  }
  // Reached only by a value outside the three enumerators above. The switch has no default, which
  // lets a compiler warn when a new enumerator is left out.
  return "Unknown";
}

// The three refusals append the debug form of the actor's answer, so a send refused for lack of a
// binding reads "Link endpoint rejected outbound packet: NotBound". An unavailable transport has
// no answer to show.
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

// Only builds the pair and sends nothing: the caller must pass the message to the actor itself.
// The reply's sending half travels inside the message, so the returned record can get an answer
// only if that message is delivered.
std::pair<transport::TransportMessage, PendingLinkEndpointSend> send_message(const wire::LinkId& link_id,
                                                                             transport::LinkEndpointRole role,
                                                                             SharedBytes packet) {
  auto [tx, rx] = platform::oneshot::channel<transport::LinkEndpointSendResult>();
  transport::TransportMessage message(transport::TransportMessage::SendLinkEndpoint{
      .link_id = link_id,
      .role = role,
      .packet = transport::LinkEndpointPacket{.raw = std::move(packet), .link_id = link_id},
      .reply = std::move(tx)});
  // packet_hash starts empty. A caller that tracks the packet's proof fills it in afterwards.
  return {std::move(message), PendingLinkEndpointSend{.link_id = link_id,
                                                      .receiver = std::move(rx),
                                                      .packet_hash = std::nullopt,
                                                      .role = role,
                                                      .final_unbind = false}};
}

std::pair<transport::TransportMessage, PendingLinkEndpointSend> send_and_unbind_message(
    const wire::LinkId& link_id, transport::LinkEndpointRole role, SharedBytes packet) {
  auto [tx, rx] = platform::oneshot::channel<transport::LinkEndpointSendResult>();
  transport::TransportMessage message(transport::TransportMessage::SendLinkEndpointAndUnbind{
      .link_id = link_id,
      .role = role,
      .packet = transport::LinkEndpointPacket{.raw = std::move(packet), .link_id = link_id},
      .reply = std::move(tx)});
  // final_unbind lets whoever polls the record tell that an accepted answer also ends the
  // endpoint, so no separate unbind is due.
  return {std::move(message), PendingLinkEndpointSend{.link_id = link_id,
                                                      .receiver = std::move(rx),
                                                      .packet_hash = std::nullopt,
                                                      .role = role,
                                                      .final_unbind = true}};
}

}  // namespace link_endpoint

namespace log = platform::log;
using transport::LinkEndpointRole;
using transport::LinkEndpointSendResult;
using transport::TransportMessage;

namespace link_endpoint_detail {

// The validation error as its variant name, fields in braces, for the debug log.
std::string handshake_error(const link::HandshakeError& error) {
  using E = link::HandshakeError;
  return std::visit(Overload{[](const E::Signalling& e) -> std::string { return "Signalling(" + e.error.message() + ")"; },
                             [](const E::TooShort&) -> std::string { return "TooShort"; },
                             [](const E::InvalidLength& e) -> std::string {
                               return "InvalidLength { length: " + std::to_string(e.length) + " }";
                             },
                             [](const E::InvalidSignature&) -> std::string { return "InvalidSignature"; },
                             [](const E::KeyDerivation& e) -> std::string {
                               return "KeyDerivation(" + e.error.message() + ")";
                             },
                             [](const E::UnsupportedMode& e) -> std::string {
                               return "UnsupportedMode { mode: " + std::to_string(e.mode) + " }";
                             }},
                    error.variant());
}

// The background half of a dropped clean-up guard: one attempt, a failure only logged.
asio::awaitable<void> retained_cleanup(transport::TransportMessageSender transport, wire::LinkId link_id,
                                       LinkEndpointRole role, std::optional<LinkEndpointRole> bound_role) {
  // bound_role decides whether an unbind is sent, while role serves only the log line below. They
  // differ when the link was registered but never bound.
  auto done = co_await link_endpoint::cleanup_registered_link(std::move(transport), link_id, bound_role);
  if (!done) {
    log::error("retained Link endpoint cleanup failed",
               {{"link_id", link_id.to_hex()}, {"role", transport::to_string(role)}, {"error", done.error().message()}});
  }
}

// The background half of a dropped final-send guard: an accepted send needs nothing more.
asio::awaitable<void> retained_final_send(platform::oneshot::Receiver<LinkEndpointSendResult> receiver,
                                          transport::TransportMessageSender transport, wire::LinkId link_id,
                                          LinkEndpointRole role) {
  // An empty answer means the reply was dropped unanswered. It is treated like a refusal, because
  // nothing then shows that the actor removed the endpoint.
  auto answer = co_await receiver.recv();
  if (answer && link_endpoint::send_accepted(*answer)) co_return;
  (void)co_await link_endpoint::cleanup_registered_link(std::move(transport), link_id, role);
}

}  // namespace link_endpoint_detail

// A new guard is armed with endpoint_bound false. Whoever binds the endpoint must set
// endpoint_bound afterwards, or the clean-up skips the unbind and only deregisters the
// destination.
LinkEndpointCleanupGuard::LinkEndpointCleanupGuard(transport::TransportMessageSender transport_,
                                                   const wire::LinkId& link_id_, LinkEndpointRole role_)
    : link_id(link_id_), transport(std::move(transport_)), role(role_) {}

// A destructor cannot await, so the work goes to a detached coroutine. That coroutine takes its
// arguments by value, because the guard's members are gone by the time it runs.
LinkEndpointCleanupGuard::~LinkEndpointCleanupGuard() {
  if (!armed) return;
  // Without a runtime on this thread there is nowhere to run the coroutine, so the registrations
  // stay in place and the log line is the only trace.
  if (platform::Runtime::current() == nullptr) {
    log::error("Link endpoint cleanup cannot be retained: no task runtime is running",
               {{"link_id", link_id.to_hex()}, {"role", transport::to_string(role)}});
    return;
  }
  // Left empty when the endpoint was never bound, which makes the clean-up go straight to the
  // deregistration.
  std::optional<LinkEndpointRole> bound_role;
  if (endpoint_bound) bound_role = role;
  (void)platform::spawn_detached_if_current(
      link_endpoint_detail::retained_cleanup(transport, link_id, role, bound_role));
}

// Reads and writes the guard's members across a suspension, so the guard must outlive the awaited
// call.
asio::awaitable<std::expected<void, LinkEndpointError>> LinkEndpointCleanupGuard::cleanup() {
  std::optional<LinkEndpointRole> bound_role;
  if (endpoint_bound) bound_role = role;
  // The transport is copied, not moved, since the destructor needs it again if this attempt fails.
  auto done = co_await link_endpoint::cleanup_registered_link(transport, link_id, bound_role);
  // The flags change only after success. If the task is destroyed during the wait above, the guard
  // is still armed and its destructor repeats the whole clean-up. Repeating the unbind does no
  // harm, because a NotBound answer counts as done.
  if (done) {
    endpoint_bound = false;
    armed = false;
  }
  co_return done;
}

AtomicFinalSendGuard::AtomicFinalSendGuard(platform::oneshot::Receiver<LinkEndpointSendResult> receiver_,
                                           transport::TransportMessageSender transport_, const wire::LinkId& link_id_,
                                           LinkEndpointRole role_)
    : receiver(std::move(receiver_)), transport(std::move(transport_)), link_id(link_id_), role(role_) {}

AtomicFinalSendGuard::~AtomicFinalSendGuard() {
  // An empty receiver marks the answer as taken. Code that takes the answer must therefore reset
  // the receiver, or a task is started to wait for it again.
  if (!receiver) return;
  if (platform::Runtime::current() == nullptr) {
    log::error("atomic Link close result cannot be retained: no task runtime is running",
               {{"link_id", link_id.to_hex()}, {"role", transport::to_string(role)}});
    return;
  }
  (void)platform::spawn_detached_if_current(
      link_endpoint_detail::retained_final_send(std::move(*receiver), transport, link_id, role));
}

namespace link_endpoint {

// Queued counts as success although the packet has not left yet: "Queued { depth: 3 }" is
// accepted, while DroppedBackpressure and the remaining results are refusals.
bool send_accepted(const LinkEndpointSendResult& result) {
  return result.is<LinkEndpointSendResult::Sent>() || result.is<LinkEndpointSendResult::Queued>();
}

asio::awaitable<std::expected<void, LinkEndpointError>> send(transport::TransportMessageSender transport,
                                                             wire::LinkId link_id, LinkEndpointRole role,
                                                             SharedBytes packet) {
  auto [message, pending] = send_message(link_id, role, std::move(packet));
  // A failed send here means the message never reached the actor, so there is no reply to wait
  // for.
  if (!co_await transport.send(std::move(message))) co_return std::unexpected(LinkEndpointError::TransportUnavailable{});
  auto answer = co_await pending.receiver->recv();
  if (!answer) co_return std::unexpected(LinkEndpointError::TransportUnavailable{});
  // The actor's answer moves into the error, so the caller can tell a role mismatch from
  // backpressure or a terminated endpoint.
  if (!send_accepted(*answer)) co_return std::unexpected(LinkEndpointError::Send{std::move(*answer)});
  co_return std::expected<void, LinkEndpointError>{};
}

// False covers an undelivered message, a missing answer and a refusal alike. In these cases
// nothing is cleaned up here, so the caller still has to remove the registrations.
asio::awaitable<bool> send_and_unbind(transport::TransportMessageSender transport, wire::LinkId link_id,
                                      LinkEndpointRole role, SharedBytes packet) {
  auto [message, pending] = send_and_unbind_message(link_id, role, std::move(packet));
  if (!co_await transport.send(std::move(message))) co_return false;
  // Created only once the message is delivered, as before that no answer can come. From here on,
  // destroying this coroutine while it waits hands the receiver to the background task.
  AtomicFinalSendGuard guard(std::move(*pending.receiver), transport, link_id, role);
  auto answer = co_await guard.receiver->recv();
  // Disarms the guard before it goes out of scope. Without this its destructor would start a
  // background wait on a receiver whose answer was already consumed.
  guard.receiver.reset();
  co_return answer.has_value() && send_accepted(*answer);
}

asio::awaitable<std::expected<platform::mpsc::UnboundedReceiver<transport::LinkEndpointLifecycleEvent>, LinkEndpointError>>
bind(transport::TransportMessageSender transport, transport::LinkEndpointBinding binding) {
  auto [lifecycle_tx, lifecycle_rx] = platform::mpsc::unbounded_channel<transport::LinkEndpointLifecycleEvent>();
  auto [reply_tx, reply_rx] = platform::oneshot::channel<transport::LinkEndpointBindResult>();
  TransportMessage message(TransportMessage::BindLinkEndpoint{
      .binding = std::move(binding), .lifecycle = std::move(lifecycle_tx), .reply = std::move(reply_tx)});
  if (!co_await transport.send(std::move(message))) co_return std::unexpected(LinkEndpointError::TransportUnavailable{});
  auto answer = co_await reply_rx.recv();
  if (!answer) co_return std::unexpected(LinkEndpointError::TransportUnavailable{});
  // AlreadyBound is an error here as well, so a caller gets a lifecycle receiver only for a
  // binding that this very request created.
  if (!answer->is<transport::LinkEndpointBindResult::Bound>()) {
    co_return std::unexpected(LinkEndpointError::Bind{std::move(*answer)});
  }
  co_return std::move(lifecycle_rx);
}

// NotBound and RoleMismatch come back as ordinary values, not errors. The caller decides what they
// mean, as cleanup_registered_link does.
asio::awaitable<std::expected<transport::LinkEndpointUnbindResult, LinkEndpointError>> unbind(
    transport::TransportMessageSender transport, wire::LinkId link_id, LinkEndpointRole role) {
  auto [reply_tx, reply_rx] = platform::oneshot::channel<transport::LinkEndpointUnbindResult>();
  TransportMessage message(
      TransportMessage::UnbindLinkEndpoint{.link_id = link_id, .role = role, .reply = std::move(reply_tx)});
  if (!co_await transport.send(std::move(message))) co_return std::unexpected(LinkEndpointError::TransportUnavailable{});
  auto answer = co_await reply_rx.recv();
  if (!answer) co_return std::unexpected(LinkEndpointError::TransportUnavailable{});
  co_return *answer;
}

asio::awaitable<std::expected<void, LinkEndpointError>> cleanup_registered_link(
    transport::TransportMessageSender transport, wire::LinkId link_id, std::optional<LinkEndpointRole> bound_role) {
  if (bound_role) {
    auto unbound = co_await unbind(transport, link_id, *bound_role);
    // Stops before the deregistration when the unbind got no answer, so the destination is not
    // removed while the endpoint's state is unknown.
    if (!unbound) co_return std::unexpected(unbound.error());
    // Only RoleMismatch stops the clean-up. Unbound and NotBound both mean that no endpoint of
    // this role is left, which is what makes a repeated clean-up possible.
    if (*unbound == transport::LinkEndpointUnbindResult::RoleMismatch) {
      co_return std::unexpected(LinkEndpointError::Cleanup{*unbound});
    }
  }
  // The link's local destination is registered under the link id's own bytes, so the id is reused
  // as the destination hash.
  TransportMessage message(TransportMessage::DeregisterDestination{.destination = wire::DestHash(link_id.bytes)});
  // This message has no reply. Success means that it entered the actor's channel, not that the
  // destination is already gone.
  if (!co_await transport.send(std::move(message))) co_return std::unexpected(LinkEndpointError::TransportUnavailable{});
  co_return std::expected<void, LinkEndpointError>{};
}

// The event channel, the link and both keys are held by reference, so they must outlive the
// awaited call. Events read while waiting are consumed, including those that are skipped.
asio::awaitable<std::expected<ValidLinkProof, ProofWaitError>> wait_for_valid_proof(
    platform::mpsc::Receiver<transport::DestinationEvent>& events, link::Link& link,
    const crypto::Ed25519PublicKey& peer_verify_key, const std::array<std::uint8_t, 32>& peer_key_bytes) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return std::unexpected(ProofWaitError::DestinationChannelClosed);
    if (const auto* closed = std::get_if<transport::DestinationEvent::LinkClosed>(&event->value)) {
      // Only the closing of this link ends the wait. A close event for another link id is passed
      // over.
      if (closed->link_id == link.link_id()) co_return std::unexpected(ProofWaitError::LinkClosed);
      continue;
    }
    const auto* inbound = std::get_if<transport::DestinationEvent::InboundPacket>(&event->value);
    if (inbound == nullptr || inbound->raw == nullptr) continue;
    const Bytes& raw = *inbound->raw;
    auto parsed = wire::PacketHeader::unpack(raw);
    if (!parsed) continue;
    const auto& [header, header_len] = *parsed;
    // Keeps only proof packets addressed to this link that carry at least one byte after the
    // header. With a header_len of 20, a 20-byte packet is skipped and a 21-byte one goes on to
    // validation.
    if (header.destination_hash != link.link_id().bytes || header.packet_type != wire::PacketType::Proof ||
        raw.size() <= header_len) {
      continue;
    }
    // The span points into the event's buffer, which stays alive until this pass of the loop ends.
    auto rtt = link.validate_proof(ByteSpan(raw).subspan(header_len), peer_verify_key, peer_key_bytes);
    // A proof that fails validation does not end the wait, so a stray or damaged packet cannot
    // stop the genuine proof from being accepted later.
    if (!rtt) {
      log::debug("ignoring unauthenticated LRPROOF candidate",
                 {{"link_id", link.link_id().to_hex()},
                  {"interface_id", inbound->interface_id},
                  {"error", link_endpoint_detail::handshake_error(rtt.error())}});
      continue;
    }
    co_return ValidLinkProof{
        .interface_owner = inbound->owner, .interface_id = inbound->interface_id, .rtt_packet = std::move(*rtt)};
  }
}

}  // namespace link_endpoint

}  // namespace cvn::linkengine
