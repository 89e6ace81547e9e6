// The link engine's thin layer over the routing actor's link endpoints: the error of every
// endpoint operation, the debug forms of the actor's answers, the builders of staged sends, the
// awaited sends, binds and clean-ups of a link's own task, and the guards that finish a clean-up
// in the background when that task is gone.
#pragma once

#include "cvn/crypto/ed25519.hpp"
#include "cvn/link/link.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/transport/link_endpoint_dispatch.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/types.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>

namespace cvn::linkengine {

// Debug forms of the actor's answers: the variant name, then named fields in braces or one
// unnamed value in parentheses ("Queued { depth: 3 }", "Terminated(TransportShutdown)").
std::string debug_string(const transport::LinkEndpointBindResult& result);
std::string debug_string(const transport::LinkEndpointSendResult& result);
std::string debug_string(transport::LinkEndpointUnbindResult result);

class LinkEndpointError {
 public:
  struct TransportUnavailable {};
  struct Bind {
    transport::LinkEndpointBindResult result;
  };
  struct Send {
    transport::LinkEndpointSendResult result;
  };
  struct Cleanup {
    transport::LinkEndpointUnbindResult result;
  };
  using Variant = std::variant<TransportUnavailable, Bind, Send, Cleanup>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  LinkEndpointError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

// A staged send whose answer is still to come; the link manager polls its receiver.
struct PendingLinkEndpointSend {
  wire::LinkId link_id;
  std::optional<platform::oneshot::Receiver<transport::LinkEndpointSendResult>> receiver;
  std::optional<wire::PacketHash> packet_hash;  // set by callers that account for the packet's proof
  transport::LinkEndpointRole role = transport::LinkEndpointRole::Responder;
  bool final_unbind = false;
};

namespace link_endpoint {

// A `SendLinkEndpoint` message with a fresh reply and the record that waits for its answer.
std::pair<transport::TransportMessage, PendingLinkEndpointSend> send_message(const wire::LinkId& link_id,
                                                                             transport::LinkEndpointRole role,
                                                                             SharedBytes packet);

// The same as the link's last packet: the actor sends it, then removes the endpoint together with
// the local destination registered under the link id.
std::pair<transport::TransportMessage, PendingLinkEndpointSend> send_and_unbind_message(
    const wire::LinkId& link_id, transport::LinkEndpointRole role, SharedBytes packet);

}  // namespace link_endpoint

// What a successful proof wait found: where the proof came from and the RTT payload to send back.
struct ValidLinkProof {
  std::optional<transport::InterfaceRegistrationStamp> interface_owner;
  std::uint64_t interface_id = 0;
  Bytes rtt_packet;
};

enum class ProofWaitError : std::uint8_t { LinkClosed, DestinationChannelClosed };

// Owns the registrations a link holds in the actor (the local destination under its link id and,
// once bound, its endpoint). Dropped while armed, it removes them in a background task.
class LinkEndpointCleanupGuard {
 public:
  LinkEndpointCleanupGuard(transport::TransportMessageSender transport, const wire::LinkId& link_id,
                           transport::LinkEndpointRole role);
  LinkEndpointCleanupGuard(const LinkEndpointCleanupGuard&) = delete;
  LinkEndpointCleanupGuard& operator=(const LinkEndpointCleanupGuard&) = delete;
  ~LinkEndpointCleanupGuard();

  // Unbinds (when bound) and deregisters now; on success the guard is disarmed, on failure it
  // stays armed so that its drop makes one more attempt.
  asio::awaitable<std::expected<void, LinkEndpointError>> cleanup();

  wire::LinkId link_id;
  transport::TransportMessageSender transport;
  transport::LinkEndpointRole role;
  bool endpoint_bound = false;
  bool armed = true;
};

// Owns the answer to a link's final send-and-unbind. Dropped before the answer was taken, it waits
// for it in a background task and cleans up when the actor refused the send.
class AtomicFinalSendGuard {
 public:
  AtomicFinalSendGuard(platform::oneshot::Receiver<transport::LinkEndpointSendResult> receiver,
                       transport::TransportMessageSender transport, const wire::LinkId& link_id,
                       transport::LinkEndpointRole role);
  AtomicFinalSendGuard(const AtomicFinalSendGuard&) = delete;
  AtomicFinalSendGuard& operator=(const AtomicFinalSendGuard&) = delete;
  ~AtomicFinalSendGuard();

  std::optional<platform::oneshot::Receiver<transport::LinkEndpointSendResult>> receiver;
  transport::TransportMessageSender transport;
  wire::LinkId link_id;
  transport::LinkEndpointRole role;
};

namespace link_endpoint {

// Sent or Queued.
bool send_accepted(const transport::LinkEndpointSendResult& result);

// Every operation below waits for room in the actor's channel without a limit of its own; a closed
// channel or an unanswered reply is TransportUnavailable.
asio::awaitable<std::expected<void, LinkEndpointError>> send(transport::TransportMessageSender transport,
                                                             wire::LinkId link_id, transport::LinkEndpointRole role,
                                                             SharedBytes packet);
// The link's final send; true when the actor accepted it (and will then remove the endpoint and the
// link id's destination itself).
asio::awaitable<bool> send_and_unbind(transport::TransportMessageSender transport, wire::LinkId link_id,
                                      transport::LinkEndpointRole role, SharedBytes packet);
// Binds the endpoint; the receiver hears of the endpoint's end.
asio::awaitable<std::expected<platform::mpsc::UnboundedReceiver<transport::LinkEndpointLifecycleEvent>, LinkEndpointError>>
bind(transport::TransportMessageSender transport, transport::LinkEndpointBinding binding);
asio::awaitable<std::expected<transport::LinkEndpointUnbindResult, LinkEndpointError>> unbind(
    transport::TransportMessageSender transport, wire::LinkId link_id, transport::LinkEndpointRole role);
// Unbinds the endpoint when a role is given, then deregisters the link id's destination. An
// endpoint of the other role owns the link id: nothing is deregistered (Cleanup(RoleMismatch)).
asio::awaitable<std::expected<void, LinkEndpointError>> cleanup_registered_link(
    transport::TransportMessageSender transport, wire::LinkId link_id,
    std::optional<transport::LinkEndpointRole> bound_role);

// Waits on the link's own event channel for a proof that validates; proofs that do not are logged
// and skipped. No time limit of its own.
asio::awaitable<std::expected<ValidLinkProof, ProofWaitError>> wait_for_valid_proof(
    platform::mpsc::Receiver<transport::DestinationEvent>& events, link::Link& link,
    const crypto::Ed25519PublicKey& peer_verify_key, const std::array<std::uint8_t, 32>& peer_key_bytes);

}  // namespace link_endpoint

}  // namespace cvn::linkengine
