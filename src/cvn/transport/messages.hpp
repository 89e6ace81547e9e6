// The routing actor's main-channel message and the actor's record of a registered interface.
// Everything that asks the routing core to act sends a `TransportMessage`.
#pragma once

#include "cvn/identity/ifac.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/transport/announce.hpp"
#include "cvn/transport/constants.hpp"
#include "cvn/transport/ingress.hpp"
#include "cvn/transport/interface_ownership.hpp"
#include "cvn/transport/link_endpoint_dispatch.hpp"
#include "cvn/transport/link_messages.hpp"
#include "cvn/wire/types.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cvn::transport {

// A received packet as it enters the inbound pipeline, access code included.
struct InboundPacket {
  PacketMetrics metrics;
  SharedBytes raw;
  std::uint64_t interface_id = 0;
};

// A locally originated packet and the destination it is routed by.
struct OutboundPacket {
  SharedBytes raw;
  wire::DestHash destination;
};

// The access code of an interface: its size and the interface access key.
struct InterfaceAccessCode {
  std::size_t size = 0;
  std::shared_ptr<const identity::ifac::IfacKey> key;
};

struct InterfaceInspectionSnapshot {
  std::optional<std::uint64_t> connected_clients;
  std::optional<std::uint64_t> blocked_addresses;
};

// The queue an interface's writer task drains.
using InterfaceOutboundSender = platform::mpsc::Sender<SharedBytes>;

// The actor's record of a registered interface, and the payload of its registration.
struct InterfaceEntry {
  std::uint64_t interface_id = 0;
  std::string name;
  InterfaceRole role = InterfaceRole::normal;
  InterfaceMode mode = InterfaceMode::Full;
  bool outbound = true;
  InterfaceOutboundSender outbound_queue;
  InterfaceOwner owner;
  std::uint32_t clear_mtu = 0;
  std::uint32_t wire_mtu = 0;
  std::uint32_t hardware_mtu = 0;
  bool link_mtu_growth = false;
  std::optional<InterfaceAccessCode> access_code;
  std::optional<std::uint64_t> bitrate;
  std::shared_ptr<std::atomic<bool>> online;  // absent for media that are always usable
  bool recursive_path_requests = false;
  bool passes_internal_announces = false;
  std::optional<double> announce_rate_target;
  std::optional<std::uint32_t> announce_rate_grace;
  std::optional<double> announce_rate_penalty;
  double announce_cap = 0.02;
  double announce_allowed_at = 0.0;
  IngressController ingress;
  std::deque<QueuedAnnounce> announce_queue;
  std::shared_ptr<std::atomic<std::uint64_t>> rx_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> tx_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> tx_drops = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::function<InterfaceInspectionSnapshot()> inspection;

  InterfaceEntry(std::uint64_t id, InterfaceOutboundSender queue, InterfaceOwner owner_)
      : interface_id(id), outbound_queue(std::move(queue)), owner(std::move(owner_)) {}

  // The generation this entry was registered with.
  std::uint64_t generation() const { return owner.generation(); }
  // The entry's registration is open and still at the entry's generation.
  bool registration_is_current() const { return owner.is_current(); }

  std::expected<std::uint32_t, InterfaceCapacityError> effective_clear_mtu() const;
  bool accepts_clear_packet(std::size_t length) const;
};

// Placeholders for the query and answer of the control interfaces, completed with their handlers.
struct TransportQuery {
  std::string name;
};
struct TransportQueryResponse {
  std::string name;
};

struct TransportMessage;
using TransportMessageSender = platform::mpsc::Sender<TransportMessage>;

struct TransportMessage {
  struct InterfaceEvent {
    std::shared_ptr<RegistrationState> registration;
    InterfaceOwnerId owner_id = 0;
    std::uint64_t generation = 0;
    std::uint64_t interface_id = 0;
    std::unique_ptr<TransportMessage> inner;
  };
  struct Inbound {
    InboundPacket packet;
  };
  struct Outbound {
    OutboundPacket packet;
  };
  struct SendLinkRequest {
    OutboundPacket packet;
    platform::oneshot::Sender<std::expected<void, LinkRequestDispatchError>> reply;
  };
  struct OutboundAttached {
    OutboundPacket packet;
    std::uint64_t interface_id = 0;
  };
  struct BindLinkEndpoint {
    LinkEndpointBinding binding;
    platform::mpsc::UnboundedSender<LinkEndpointLifecycleEvent> lifecycle;
    platform::oneshot::Sender<LinkEndpointBindResult> reply;
  };
  struct UnbindLinkEndpoint {
    wire::LinkId link_id;
    LinkEndpointRole role = LinkEndpointRole::Initiator;
    platform::oneshot::Sender<LinkEndpointUnbindResult> reply;
  };
  struct SendLinkEndpoint {
    wire::LinkId link_id;
    LinkEndpointRole role = LinkEndpointRole::Initiator;
    LinkEndpointPacket packet;
    platform::oneshot::Sender<LinkEndpointSendResult> reply;
  };
  struct SendLinkEndpointExact {
    LinkEndpointDispatchToken token;
    SharedBytes packet;
    platform::oneshot::Sender<LinkEndpointSendResult> reply;
  };
  struct SendLinkEndpointAndUnbind {
    wire::LinkId link_id;
    LinkEndpointRole role = LinkEndpointRole::Initiator;
    LinkEndpointPacket packet;
    platform::oneshot::Sender<LinkEndpointSendResult> reply;
  };
  struct SendLinkEndpointBestEffort {
    wire::LinkId link_id;
    LinkEndpointRole role = LinkEndpointRole::Initiator;
    LinkEndpointPacket packet;
    platform::oneshot::Sender<LinkEndpointSendResult> reply;
  };
  struct SendPacket {
    std::optional<std::uint64_t> attached_interface;
    std::optional<TrackedReceiptRegistration> receipt;
    OutboundPacket packet;
    platform::oneshot::Sender<OutboundDispatchResult> reply;
  };
  struct SetReceiptTimeout {
    wire::TruncatedHash hash;
    platform::oneshot::Sender<bool> reply;
    platform::Duration timeout{};
  };
  struct Tick {};
  struct Rpc {
    TransportQuery query;
    platform::oneshot::Sender<TransportQueryResponse> reply;
  };
  struct RegisterDestination {
    std::string app_name;
    wire::DestHash destination;
    std::optional<DestinationEventSender> events;
  };
  struct DeregisterDestination {
    wire::DestHash destination;
  };
  struct RegisterAnnounceHandler {
    std::optional<std::string> filter;
    platform::mpsc::Sender<AnnounceHandlerEvent> events;
    bool accepts_path_responses = false;
  };
  struct RegisterAnnounceSubscription {
    std::optional<std::string> filter;
    platform::mpsc::Sender<AnnounceHandlerEvent> events;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped;
    platform::oneshot::Sender<AnnounceHandlerId> reply;
    bool accepts_path_responses = false;
  };
  struct DeregisterAnnounceHandler {
    std::optional<std::string> filter;
  };
  struct DeregisterAnnounceSubscription {
    std::optional<platform::oneshot::Sender<bool>> reply;
    AnnounceHandlerId id = 0;
  };
  struct CacheRequest {
    wire::PacketHash packet_hash{};
    wire::DestHash destination;
  };
  struct RequestPath {
    wire::DestHash destination;
  };
  struct RequestPathWithOptions {
    std::optional<std::uint64_t> interface_id;
    std::optional<Bytes> tag;
    bool recursive = false;
    wire::DestHash destination;
  };
  struct RegisterInterface {
    InterfaceEntry entry;
  };
  struct DeregisterInterface {
    std::uint64_t interface_id = 0;
  };
  struct SetStoragePaths {
    std::filesystem::path path;
  };
  struct SetTransportEnabled {
    bool enabled = false;
  };
  struct SetTransportIdentity {
    wire::IdentityHash hash;
  };
  struct SetBlackholeSources {
    std::vector<wire::IdentityHash> sources;
  };
  struct SharedConnectionLost {};
  struct SharedConnectionRestored {
    std::uint64_t interface_id = 0;
  };
  struct SynthesizeTunnel {
    SharedBytes packet;
    std::uint64_t interface_id = 0;
  };
  struct RegisterReceipt {
    std::string message_id;
    std::optional<platform::Duration> timeout;
    wire::TruncatedHash hash;
    wire::PacketHash packet_hash{};
    wire::DestHash destination;
    std::array<std::uint8_t, 64> destination_public_key{};
  };
  struct RegisterReceiptWithProof {
    RegisterReceipt receipt;
    platform::mpsc::UnboundedSender<DestinationEvent> proof_owner;
  };
  struct RegisterLink {
    std::optional<InterfaceRegistrationStamp> stamp;
    wire::LinkId link_id;
    wire::DestHash destination;
    std::uint64_t interface_id = 0;
    std::optional<std::array<std::uint8_t, 16>> next_hop;
    bool initiator = false;
    std::uint8_t hops = 0;
  };
  struct ActivateLink {
    wire::LinkId link_id;
  };
  struct AwaitPath {
    wire::DestHash destination;
    platform::oneshot::Sender<bool> reply;
  };
  struct Shutdown {};

  // The position of each alternative is the message's variant number.
  using Variant =
      std::variant<InterfaceEvent, Inbound, Outbound, SendLinkRequest, OutboundAttached, BindLinkEndpoint,
                   UnbindLinkEndpoint, SendLinkEndpoint, SendLinkEndpointExact, SendLinkEndpointAndUnbind,
                   SendLinkEndpointBestEffort, SendPacket, SetReceiptTimeout, Tick, Rpc, RegisterDestination,
                   DeregisterDestination, RegisterAnnounceHandler, RegisterAnnounceSubscription,
                   DeregisterAnnounceHandler, DeregisterAnnounceSubscription, CacheRequest, RequestPath,
                   RequestPathWithOptions, RegisterInterface, DeregisterInterface, SetStoragePaths,
                   SetTransportEnabled, SetTransportIdentity, SetBlackholeSources, SharedConnectionLost,
                   SharedConnectionRestored, SynthesizeTunnel, RegisterReceipt, RegisterReceiptWithProof,
                   RegisterLink, ActivateLink, AwaitPath, Shutdown>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  TransportMessage(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  std::size_t index() const { return value.index(); }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  // The variant's name, its text form in logs.
  std::string_view name() const;

  Variant value;
};

static_assert(std::variant_size_v<TransportMessage::Variant> == 39);

// The event channel of a local destination is the registrant's: it picks the capacity (the link
// engine takes 256) and keeps the receiver; the actor gets only the sender, inside the
// RegisterDestination message that the registrant sends.
inline constexpr std::size_t kDestinationEventCapacity = 256;
struct DestinationRegistration {
  TransportMessage message;
  platform::mpsc::Receiver<DestinationEvent> events;
};
std::expected<DestinationRegistration, platform::ChannelError> destination_registration(
    const wire::DestHash& destination, std::string app_name, std::size_t capacity = kDestinationEventCapacity);

}  // namespace cvn::transport
