// The propagation client's link to its node and the link endpoint it sends through: the link, its
// registration and binding with the routing actor, the sends and unbinds awaiting the actor's
// answers, and the client's own event channels. Owned by the propagation client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "cvn/link/link.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/transport/link_endpoint_dispatch.hpp"
#include "cvn/transport/link_messages.hpp"
#include "cvn/wire/context.hpp"
#include "cvn/wire/flags.hpp"
#include "cvn/wire/types.hpp"

namespace epistra::propagation::propagation_client {

// Slots of the client's destination event channel.
inline constexpr std::size_t kClientEventSlots = 256;
// The client's destination name, under which each download's link id is registered.
inline constexpr std::string_view kClientDestinationName = "epistra.propagation.client";

// What a send's packet is, from its context: request traffic (Resource, ResourceAdv, ResourceHmu,
// ResourceIcl, Request) and link control (Keepalive, LinkClose) are relevant in their own ways.
enum class SendClass : std::uint8_t { Ordinary = 0, RequestTraffic = 1, LinkControl = 2 };
SendClass send_class_of(cvn::wire::PacketContext context);

// What to do once a send is accepted by the actor.
struct EndpointSendSuccess {
  enum class Kind : std::uint8_t { CompleteResponse = 0, CompleteSegment = 1, Nothing = 2, RequestSent = 3 };
  Kind kind = Kind::Nothing;
  std::array<std::uint8_t, 32> original_hash{};
  std::uint64_t segment_index = 0;
  cvn::Bytes data;
  std::optional<cvn::Bytes> metadata;
};

struct PendingEndpointBind {
  cvn::Bytes rtt_packet;
  cvn::wire::LinkId link_id;
  std::uint64_t interface_id = 0;
  cvn::platform::oneshot::Receiver<cvn::transport::LinkEndpointBindResult> reply;
};

struct PendingEndpointSend {
  EndpointSendSuccess on_success;
  cvn::platform::Instant sent_at{};
  std::uint64_t request_sequence = 0;
  SendClass send_class = SendClass::Ordinary;
  cvn::wire::LinkId link_id;
  cvn::platform::oneshot::Receiver<cvn::transport::LinkEndpointSendResult> reply;
  bool final_send = false;
};

struct PendingEndpointCleanup {
  cvn::wire::LinkId link_id;
  cvn::platform::oneshot::Receiver<cvn::transport::LinkEndpointUnbindResult> reply;
};

using LinkRequestReply = std::expected<void, cvn::transport::LinkRequestDispatchError>;

struct ClientLink {
  ClientLink();

  std::pair<cvn::transport::DestinationEventSender, cvn::platform::mpsc::Receiver<cvn::transport::DestinationEvent>>
      events;
  std::pair<cvn::platform::mpsc::UnboundedSender<cvn::transport::LinkEndpointLifecycleEvent>,
            cvn::platform::mpsc::UnboundedReceiver<cvn::transport::LinkEndpointLifecycleEvent>>
      lifecycle;

  std::optional<cvn::link::Link> link;
  std::optional<cvn::wire::LinkId> link_id;
  std::optional<cvn::platform::oneshot::Receiver<LinkRequestReply>> link_request_reply;
  std::optional<PendingEndpointBind> pending_bind;
  std::optional<std::uint64_t> attached_interface;
  std::vector<PendingEndpointSend> pending_sends;
  std::vector<PendingEndpointCleanup> pending_cleanups;
  bool final_close_sent = false;
  // Set when a download starts and when the endpoint is bound.
  std::optional<cvn::platform::Instant> state_timer;
  std::chrono::nanoseconds link_setup_limit = std::chrono::seconds(120);
  std::uint64_t opened = 0;  // links opened
  // Packets from the wrong interface, which a peer can send at will: warned about only the first
  // few times, then at powers of two.
  std::uint64_t wrong_interface_packets = 0;
};

}  // namespace epistra::propagation::propagation_client
