// The routing actor's main-channel message and the actor's record of a registered interface.
// Everything that asks the routing core to act sends a `TransportMessage`.
#pragma once

#include "cvn/identity/ifac.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/transport/announce.hpp"
#include "cvn/transport/blackhole.hpp"
#include "cvn/transport/constants.hpp"
#include "cvn/transport/ingress.hpp"
#include "cvn/transport/interface_ownership.hpp"
#include "cvn/transport/link_endpoint_dispatch.hpp"
#include "cvn/transport/link_messages.hpp"
#include "cvn/transport/path_table.hpp"
#include "cvn/wire/types.hpp"

#include <array>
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
#include <type_traits>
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

// A synchronous question to the routing actor: status listings, next-hop questions and the
// administrative commands that change its tables. The position of each alternative is its number.
struct TransportQuery {
  struct GetPathTable {};
  struct GetInterfaceStats {};
  struct GetRateTable {};
  struct GetLinkCount {};
  struct GetRecentAnnounces {};
  struct RecallDestination {
    wire::DestHash dest;
  };
  struct HasPath {
    wire::DestHash dest;
  };
  struct HopsTo {
    wire::DestHash dest;
  };
  struct GetNextHop {
    wire::DestHash dest;
  };
  struct GetNextHopIfName {
    wire::DestHash dest;
  };
  struct GetNextHopBitrate {
    wire::DestHash dest;
  };
  struct GetNextHopHardwareMtu {
    wire::DestHash dest;
  };
  struct GetNextHopInterfaceId {
    wire::DestHash dest;
  };
  struct GetPacketRssi {
    wire::PacketHash packet_hash{};
  };
  struct GetPacketSnr {
    wire::PacketHash packet_hash{};
  };
  struct GetPacketQ {
    wire::PacketHash packet_hash{};
  };
  struct FirstHopTimeout {
    wire::DestHash dest;
  };
  struct ExtraLinkProofTimeout {
    std::uint64_t interface_id = 0;
  };
  struct DropPath {
    wire::DestHash dest;
  };
  struct SuppressPathInterface {
    wire::DestHash dest;
    std::uint64_t interface_id = 0;
    double duration = 0.0;
  };
  struct SuppressCurrentPathInterface {
    wire::DestHash dest;
    double duration = 0.0;
  };
  struct DropAnnounceQueues {};
  struct GetBlackholedIdentities {};
  struct BlackholeIdentity {
    wire::IdentityHash hash;
    std::optional<double> ttl;
    BlackholeReason reason = BlackholeReason::Manual;
    std::optional<std::string> reason_label;
  };
  struct UnblackholeIdentity {
    wire::IdentityHash hash;
  };
  struct IsBlackholed {
    wire::IdentityHash hash;
  };
  struct ClearSystemBlackholes {};
  struct BuildBlackholeManifest {
    wire::IdentityHash publisher;
  };
  struct ApplyBlackholeManifest {
    wire::IdentityHash publisher;  // whom the manifest was pulled from; it speaks only for itself
    Bytes payload;
  };
  struct HaltInterface {
    std::uint64_t id = 0;
  };
  struct ResumeInterface {
    std::uint64_t id = 0;
  };
  struct DropAllVia {
    std::array<std::uint8_t, 16> next_hop{};
  };
  struct DropPathTable {};
  struct DropRecentAnnounces {};
  struct RemoteStatus {
    bool include_link_count = false;
  };
  struct RemotePath {
    std::string command;
    std::optional<wire::DestHash> destination;
    std::optional<std::uint8_t> max_hops;
  };
  struct SetPathState {
    wire::DestHash dest;
    PathState state = PathState::Unknown;
  };
  struct GetPathState {
    wire::DestHash dest;
  };
  struct PathIsUnresponsive {
    wire::DestHash dest;
  };
  struct RetainDestination {
    wire::DestHash dest;
  };
  struct RetainIdentity {
    wire::IdentityHash identity_hash;
  };
  struct UseDestination {
    wire::DestHash dest;
  };
  struct UnretainDestination {
    wire::DestHash dest;
  };
  struct CleanKnownDestinations {};
  struct ResolveIdentityHash {
    std::array<std::uint8_t, 16> input{};
  };
  struct FilterBlackholedDests {
    std::vector<wire::DestHash> dests;
  };
  struct PurgeUnverifiedBlackholes {};

  using Variant =
      std::variant<GetPathTable, GetInterfaceStats, GetRateTable, GetLinkCount, GetRecentAnnounces, RecallDestination,
                   HasPath, HopsTo, GetNextHop, GetNextHopIfName, GetNextHopBitrate, GetNextHopHardwareMtu,
                   GetNextHopInterfaceId, GetPacketRssi, GetPacketSnr, GetPacketQ, FirstHopTimeout,
                   ExtraLinkProofTimeout, DropPath, SuppressPathInterface, SuppressCurrentPathInterface,
                   DropAnnounceQueues, GetBlackholedIdentities, BlackholeIdentity, UnblackholeIdentity, IsBlackholed,
                   ClearSystemBlackholes, BuildBlackholeManifest, ApplyBlackholeManifest, HaltInterface,
                   ResumeInterface, DropAllVia, DropPathTable, DropRecentAnnounces, RemoteStatus, RemotePath,
                   SetPathState, GetPathState, PathIsUnresponsive, RetainDestination, RetainIdentity, UseDestination,
                   UnretainDestination, CleanKnownDestinations, ResolveIdentityHash, FilterBlackholedDests,
                   PurgeUnverifiedBlackholes>;

  template <class V>
    requires platform::is_alternative_v<std::remove_cvref_t<V>, Variant>
  TransportQuery(V&& v)  // NOLINT(google-explicit-constructor)
      : value(std::in_place_type<std::remove_cvref_t<V>>, std::forward<V>(v)) {}
  // Defined in messages.cpp: copying, moving and destroying visit every alternative, and that code
  // is generated once there instead of in every unit that passes a message on.
  TransportQuery(const TransportQuery&);
  TransportQuery& operator=(const TransportQuery&);
  TransportQuery(TransportQuery&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  TransportQuery& operator=(TransportQuery&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~TransportQuery();

  std::size_t index() const { return value.index(); }
  // The variant's name.
  std::string_view name() const;

  Variant value;
};

static_assert(std::variant_size_v<TransportQuery::Variant> == 47);

// The text form of a query for logs: its name with its fields by name.
std::string to_string(const TransportQuery& query);

// One live path, as the path listing reports it.
struct PathTableRpcEntry {
  std::string interface_name;  // "interface_<id>" when the interface is not registered
  wire::DestHash destination;
  double timestamp = 0.0;
  double expires = 0.0;
  std::uint64_t interface_id = 0;
  std::optional<std::array<std::uint8_t, 16>> next_hop;
  std::uint8_t interface_role = 0;  // 0 when the interface is not registered
  std::uint8_t interface_mode = 0;
  std::uint8_t hops = 0;
};

// One registered interface, as the interface listing reports it.
struct InterfaceStatRpcEntry {
  std::uint64_t interface_id = 0;
  std::string name;
  std::string mode;
  std::string role;
  bool online = true;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_rate = 0;  // always 0 here
  std::uint64_t tx_rate = 0;  // always 0 here
  std::uint64_t bitrate = 0;  // 0: unknown
  std::uint32_t hardware_mtu = 0;
  std::uint64_t access_code_size = 0;
  double announce_cap = 0.0;
  std::optional<double> announce_rate_target;
  std::optional<double> announce_rate_penalty;
  std::optional<std::uint32_t> announce_rate_grace;
  std::optional<std::uint64_t> announce_queue_length;  // always present
  std::uint64_t held_announces = 0;
  double incoming_announce_frequency = 0.0;
  double outgoing_announce_frequency = 0.0;
  double incoming_path_request_frequency = 0.0;
  double outgoing_path_request_frequency = 0.0;
  bool announce_burst_active = false;
  double announce_burst_activated = 0.0;
  bool path_request_burst_active = false;
  double path_request_burst_activated = 0.0;
  std::uint64_t tx_drops = 0;
  std::optional<InterfaceInspectionSnapshot> inspection;
};

struct RateTableRpcEntry {
  wire::DestHash destination;
  std::vector<double> timestamps;
  double rate = 0.0;
  double last = 0.0;
  double blocked_until = 0.0;
  std::uint32_t violations = 0;
};

struct AnnounceRpcEntry {
  std::optional<Bytes> app_data;
  wire::DestHash destination;
  double received = 0.0;
  std::array<std::uint8_t, 10> name_hash{};
  std::optional<std::array<std::uint8_t, 64>> public_key;
  std::optional<std::array<std::uint8_t, 32>> ratchet;
  std::uint8_t hops = 0;
  bool is_path_response = false;
  bool retained = false;
};

struct RecalledDestination {
  std::optional<Bytes> app_data;
  wire::DestHash destination;
  std::array<std::uint8_t, 64> public_key{};
  double received = 0.0;
  std::optional<std::array<std::uint8_t, 32>> ratchet;
  std::uint8_t hops = 0;
};

struct BlackholeRpcEntry {
  std::optional<double> ttl;
  std::optional<std::string> reason_label;
  wire::IdentityHash identity_hash;
  double created = 0.0;
  std::optional<wire::IdentityHash> source;
  bool known = false;  // some recent announce carries this identity's key
  BlackholeReason reason = BlackholeReason::Manual;
};

// The routing actor's answer to one query.
struct TransportQueryResponse {
  struct PathList {
    std::vector<PathTableRpcEntry> entries;
  };
  struct InterfaceStatList {
    std::vector<InterfaceStatRpcEntry> entries;
  };
  struct RateList {
    std::vector<RateTableRpcEntry> entries;
  };
  struct AnnounceList {
    std::vector<AnnounceRpcEntry> entries;
  };
  struct Recalled {
    std::optional<RecalledDestination> destination;
  };
  struct Flag {
    bool value = false;
  };
  struct OptionalFloat {
    std::optional<double> value;
  };
  struct OptionalText {
    std::optional<std::string> value;
  };
  struct OptionalHash {
    std::optional<std::array<std::uint8_t, 16>> value;
  };
  struct Count {
    std::uint64_t value = 0;
  };
  struct PathStateValue {
    PathState value = PathState::Unknown;
  };
  struct BlackholeList {
    std::vector<BlackholeRpcEntry> entries;
  };
  struct DestinationList {
    std::vector<wire::DestHash> dests;
  };
  struct Encoded {
    Bytes bytes;
  };
  struct Done {};
  struct Failed {
    std::string error;
  };

  using Variant = std::variant<PathList, InterfaceStatList, RateList, AnnounceList, Recalled, Flag, OptionalFloat,
                               OptionalText, OptionalHash, Count, PathStateValue, BlackholeList, DestinationList,
                               Encoded, Done, Failed>;

  template <class V>
    requires platform::is_alternative_v<std::remove_cvref_t<V>, Variant>
  TransportQueryResponse(V&& v)  // NOLINT(google-explicit-constructor)
      : value(std::in_place_type<std::remove_cvref_t<V>>, std::forward<V>(v)) {}
  // Defined in messages.cpp: copying, moving and destroying visit every alternative, and that code
  // is generated once there instead of in every unit that passes a message on.
  TransportQueryResponse(const TransportQueryResponse&);
  TransportQueryResponse& operator=(const TransportQueryResponse&);
  TransportQueryResponse(TransportQueryResponse&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  TransportQueryResponse& operator=(TransportQueryResponse&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~TransportQueryResponse();

  std::size_t index() const { return value.index(); }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }

  Variant value;
};

static_assert(std::variant_size_v<TransportQueryResponse::Variant> == 16);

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
  // The interface record is boxed: it is several times the size of any other message, and every
  // slot of a channel of messages would be that size too.
  struct RegisterInterface {
    explicit RegisterInterface(InterfaceEntry e) : entry(std::make_unique<InterfaceEntry>(std::move(e))) {}
    std::unique_ptr<InterfaceEntry> entry;  // never empty, except in a message moved from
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
  // Answered once every message sent before it has been handled and the link endpoint queues have
  // been offered to their interfaces once more: the outbound queues of the online interfaces that
  // still hold packets, for the runtime's drain to let empty before it stops the interfaces.
  struct FlushEgress {
    platform::oneshot::Sender<std::vector<InterfaceOutboundSender>> reply;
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
                   RegisterLink, ActivateLink, AwaitPath, FlushEgress, Shutdown>;

  template <class V>
    requires platform::is_alternative_v<std::remove_cvref_t<V>, Variant>
  TransportMessage(V&& v)  // NOLINT(google-explicit-constructor)
      : value(std::in_place_type<std::remove_cvref_t<V>>, std::forward<V>(v)) {}
  // Defined in messages.cpp: copying, moving and destroying visit every alternative, and that code
  // is generated once there instead of in every unit that passes a message on.
  TransportMessage(const TransportMessage&) = delete;
  TransportMessage& operator=(const TransportMessage&) = delete;
  TransportMessage(TransportMessage&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  TransportMessage& operator=(TransportMessage&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~TransportMessage();

  std::size_t index() const { return value.index(); }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  // The variant's name, its text form in logs.
  std::string_view name() const;

  Variant value;
};

static_assert(std::variant_size_v<TransportMessage::Variant> == 40);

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
