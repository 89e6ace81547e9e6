// What a link manager's users see of it: its limits and policies, the values it reports, the errors
// and receipts of its operations and the commands a running manager takes. A header of its own
// without the manager's record or the routing actor's messages, so code that only commands a
// manager or reads what it reports (the destination runtime and its users) parses none of them.
#pragma once

#include "cvn/crypto/x25519.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/link/link.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/protocol/channel.hpp"
#include "cvn/protocol/resource.hpp"
#include "cvn/linkengine/deferred_request.hpp"
#include "cvn/wire/types.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace cvn::linkengine {

class LinkManager;

namespace link_manager_limits {
inline constexpr std::size_t kDestinationEventCapacity = 256;
inline constexpr std::size_t kStagedAnnounceLimit = 256;
inline constexpr std::size_t kStagedControlLimit = 256;
inline constexpr platform::Duration kTickInterval = std::chrono::seconds(1);
inline constexpr platform::Duration kIdleWakeup = std::chrono::seconds(120);
inline constexpr platform::Duration kShutdownDrainRetry = std::chrono::milliseconds(1);
// Added to a proof timeout when the actor queued the packet behind a full medium.
inline constexpr platform::Duration kQueuedProofGrace = std::chrono::seconds(10);
// The deadline of an application packet sent through a dispatch token.
inline constexpr platform::Duration kDispatchDeadline = std::chrono::seconds(120);
// The round-trip time resource transfers assume on a link that has measured none.
inline constexpr platform::Duration kDefaultResourceRtt = std::chrono::milliseconds(500);
}  // namespace link_manager_limits

// What the manager does with ordinary inbound resources; requests and responses bypass it.
namespace resource_strategy {
inline constexpr std::uint8_t kAcceptNone = 0;
inline constexpr std::uint8_t kAcceptApp = 1;
inline constexpr std::uint8_t kAcceptAll = 2;
}  // namespace resource_strategy

namespace request_policy {
inline constexpr std::uint8_t kAllowNone = 0;
inline constexpr std::uint8_t kAllowAll = 1;
inline constexpr std::uint8_t kAllowList = 2;
}  // namespace request_policy

namespace link_manager_limits {
// What a peer can make the manager hold. Inbound resources count from acceptance to conclusion (a
// split resource between its segments included); their bytes are the transfer sizes that the
// segments being received advertise.
inline constexpr std::size_t kInboundResourcesPerLink = 8;
inline constexpr std::uint64_t kInboundAdvertisedBytesPerLink = 4ULL << 20;
inline constexpr std::size_t kInboundResourcesPerManager = 128;
inline constexpr std::uint64_t kInboundAdvertisedBytesPerManager = 32ULL << 20;
// The segments of a split resource that have come are held until its last one has. Each split
// resource reserves the whole size it advertises (never more than its segment count can carry)
// from acceptance to conclusion, and holds no more than that; the bounds fit the largest resource
// the manager takes on one link, and two of them on the manager.
inline constexpr std::uint64_t kHeldSegmentBytesPerLink = protocol::kMaxSegments * protocol::kMaxEfficientSize;
inline constexpr std::uint64_t kHeldSegmentBytesPerManager = 2 * kHeldSegmentBytesPerLink;
// Packets sent on a link whose proofs are still awaited; the oldest is forgotten past the bound.
inline constexpr std::size_t kAwaitedProofsPerLink = 256;
// Notices waiting for room in each legacy output (packet proofs, resource proofs, link closes).
inline constexpr std::size_t kLegacyNoticeLimit = 256;
// Links of one manager, bound or binding, and of those the link requests whose RTT packet has not
// come yet, per interface the requests arrived on.
inline constexpr std::size_t kLinksPerManager = 8192;
inline constexpr std::size_t kHalfOpenLinksPerInterface = 256;
}  // namespace link_manager_limits

// What a peer made the manager refuse or drop, by kind. Warnings about each kind are thinned: the
// first few, then those at powers of two.
struct LinkManagerRefusals {
  std::uint64_t inbound_resources = 0;   // advertisements over the inbound resource bounds
  std::uint64_t held_segments = 0;       // split resources over the held-segment bounds or their own size
  std::uint64_t unawaited_proofs = 0;    // valid proofs of packets the manager is not waiting on
  std::uint64_t invalid_proofs = 0;      // short proofs and proofs that fail validation
  std::uint64_t links = 0;               // link requests over the manager's link cap
  std::uint64_t half_open_links = 0;     // link requests over their interface's half-open cap
  std::uint64_t malformed_link_requests = 0;  // link requests without a payload or whose handshake fails
  std::uint64_t legacy_notices = 0;      // notices dropped because their queue was at its bound
  std::uint64_t output_items = 0;        // items a full bounded output could not take
};

// A request as its handler sees it.
struct DestinationRequest {
  // Present only when the peer identified on the link.
  std::optional<identity::Identity> remote_identity;
  std::string path;
  Bytes data;
  link::RequestId request_id{};
  wire::LinkId link_id;
  double requested_at = 0.0;
};

// A handler of one request path.
struct RegisteredRequestHandler {
  // Answers at once. It may block: inside the manager's task it runs on the blocking pool.
  using Immediate = std::function<RequestOutcome(DestinationRequest)>;
  // Answers later through the responder, from any task.
  struct Deferred {
    std::function<void(DestinationRequest, DeferredRequestResponder)> handler;
    std::uint64_t max_response_size = 0;
  };
  std::string path;
  std::uint8_t policy = request_policy::kAllowAll;
  std::optional<std::vector<wire::IdentityHash>> allowed;
  std::uint8_t compression = 0;
  std::variant<Immediate, Deferred> handler;
  // Which registration this is: a call queued under it runs only while it is still the one in place.
  std::uint64_t registration = 0;
};

// How a logical resource ended.
struct LinkResourceConclusion {
  struct Completed {};
  struct Cancelled {};
  struct Rejected {};
  struct Failed {
    std::string reason;
  };
  std::variant<Completed, Cancelled, Rejected, Failed> value;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

// What the manager reports about one logical resource (a split resource's original hash, else its
// resource hash).
struct LinkResourceEvent {
  struct Started {
    std::uint64_t data_size = 0;
    std::uint64_t segments = 1;
  };
  struct Progress {
    std::uint64_t bytes_done = 0;
    std::uint64_t total_bytes = 0;
  };
  struct Concluded {
    LinkResourceConclusion conclusion;
  };
  wire::LinkId link_id;
  protocol::ResourceHash resource{};
  bool outbound = false;
  std::variant<Started, Progress, Concluded> value;
};

struct ResourceCompletion {
  Bytes data;
  std::optional<Bytes> metadata;
  wire::LinkId link_id;
  protocol::ResourceHash resource{};
};

// The receiver proved an outbound resource.
struct LinkResourceProof {
  wire::LinkId link_id;
  protocol::ResourceHash resource{};
  friend bool operator==(const LinkResourceProof&, const LinkResourceProof&) = default;
};

// What starting an outbound resource needs.
struct OutboundResourceRequest {
  Bytes data;
  std::optional<Bytes> metadata;
  std::optional<Bytes> request_id;
  std::uint8_t compression = 0;
  bool is_response = false;
  bool allow_handshake = false;
};

// A proof that a packet this manager sent on a link arrived.
struct LinkPacketProof {
  wire::LinkId link_id;
  wire::PacketHash packet_hash{};
  friend bool operator==(const LinkPacketProof&, const LinkPacketProof&) = default;
};

// A response to a request this side sent on a link.
struct LinkResponse {
  wire::LinkId link_id;
  link::RequestId request_id{};
  Bytes response;
};

// A message received on a link's channel.
struct LinkChannelMessage {
  wire::LinkId link_id;
  std::uint16_t message_type = 0;
  Bytes payload;
};

// A channel message sent on a link: the packet that carries it and the envelope's sequence.
struct ChannelSendReceipt {
  wire::PacketHash packet_hash{};
  wire::LinkId link_id;
  std::uint16_t sequence = 0;
};

class ChannelSendError {
 public:
  struct LinkNotFound {};
  struct LinkNotActive {};
  struct NoSessionKeys {};
  struct Channel {
    protocol::ChannelError error;
  };
  struct TransportUnavailable {};
  using Variant = std::variant<LinkNotFound, LinkNotActive, NoSessionKeys, Channel, TransportUnavailable>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ChannelSendError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

struct DestinationDeliveryProof {
  std::string message_id;
  std::optional<platform::Duration> rtt;
};

class DestinationControlError {
 public:
  struct NoDestination {};
  struct NoSigningIdentity {};
  struct DestinationOperation {
    identity::DestinationError error;
  };
  struct RatchetPersistence {
    platform::IoError error;
  };
  struct CallerRatchetMismatch {};
  struct TransportUnavailable {};
  using Variant = std::variant<NoDestination, NoSigningIdentity, DestinationOperation, RatchetPersistence,
                               CallerRatchetMismatch, TransportUnavailable>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  DestinationControlError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

// Receipts of the command interface's sends.
struct LinkPacketSendReceipt {
  wire::PacketHash packet_hash{};
  wire::LinkId link_id;
  friend bool operator==(const LinkPacketSendReceipt&, const LinkPacketSendReceipt&) = default;
};

// `resource` names the whole logical resource (a split resource's original hash).
struct LinkResourceSendReceipt {
  protocol::ResourceHash resource{};
  wire::LinkId link_id;
  friend bool operator==(const LinkResourceSendReceipt&, const LinkResourceSendReceipt&) = default;
};

// How a payload left: one packet when it fits the link's MDU, else a resource.
struct LinkPayloadSendReceipt {
  struct Packet {
    LinkPacketSendReceipt receipt;
  };
  struct Resource {
    LinkResourceSendReceipt receipt;
  };
  std::variant<Packet, Resource> value;
  const LinkPacketSendReceipt* packet() const {
    const auto* p = std::get_if<Packet>(&value);
    return p ? &p->receipt : nullptr;
  }
  const LinkResourceSendReceipt* resource() const {
    const auto* r = std::get_if<Resource>(&value);
    return r ? &r->receipt : nullptr;
  }
};

class LinkSendError {
 public:
  struct LinkNotFound {};
  struct LinkNotActive {};
  struct NoSessionKeys {};
  struct NoSigningIdentity {};
  struct IdentificationUnavailable {};
  struct TransportUnavailable {};
  struct ResourceNotStarted {};
  using Variant = std::variant<LinkNotFound, LinkNotActive, NoSessionKeys, NoSigningIdentity, IdentificationUnavailable,
                               TransportUnavailable, ResourceNotStarted>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  LinkSendError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

// What producers ask of a running manager (`LinkManager::run_with_commands`). Each reply is
// optional: without one the result is computed and dropped.
struct LinkManagerCommand {
  template <class T>
  using Reply = std::optional<platform::oneshot::Sender<T>>;
  using ControlResult = std::expected<void, DestinationControlError>;

  struct SendChannelMessage {
    wire::LinkId link_id{};
    std::unique_ptr<protocol::MessageBase> message{};
    Reply<std::expected<ChannelSendReceipt, ChannelSendError>> reply{};
  };
  struct SendLinkPacket {
    wire::LinkId link_id{};
    Bytes payload{};
    Reply<std::expected<LinkPacketSendReceipt, LinkSendError>> reply{};
  };
  struct SendLinkResource {
    wire::LinkId link_id{};
    Bytes data{};
    bool auto_compress = false;
    Reply<std::expected<LinkResourceSendReceipt, LinkSendError>> reply{};
  };
  struct SendLinkPayload {
    wire::LinkId link_id{};
    Bytes data{};
    bool auto_compress = false;
    Reply<std::expected<LinkPayloadSendReceipt, LinkSendError>> reply{};
  };
  struct CancelLinkResource {
    wire::LinkId link_id{};
    protocol::ResourceHash resource{};
    bool outbound = false;
    Reply<bool> reply{};
  };
  struct CloseLink {
    wire::LinkId link_id{};
    link::CloseReason reason = link::CloseReason::DestinationClosed;
    bool teardown_requested = false;
  };
  struct Announce {};
  struct AnnounceWithOptions {
    std::optional<std::uint64_t> attached_interface{};
    std::optional<Bytes> app_data{};
    std::optional<Bytes> tag{};
    bool path_response = false;
    std::optional<crypto::X25519PublicKey> ratchet{};
    Reply<ControlResult> reply{};
  };
  struct SetAcceptsLinks {
    bool accepts = true;
    Reply<ControlResult> reply{};
  };
  struct SetDefaultAppData {
    std::optional<Bytes> app_data{};
    Reply<ControlResult> reply{};
  };
  struct RegisterRequestHandler {
    std::string path{};
    std::uint8_t policy = request_policy::kAllowAll;
    std::vector<wire::IdentityHash> allowed{};
    bool auto_compress = false;
    std::function<RequestOutcome(DestinationRequest)> handler{};
    Reply<bool> reply{};
  };
  struct DeregisterRequestHandler {
    std::string path{};
    Reply<bool> reply{};
  };
  struct Shutdown {};
  using Variant = std::variant<SendChannelMessage, SendLinkPacket, SendLinkResource, SendLinkPayload,
                               CancelLinkResource, CloseLink, Announce, AnnounceWithOptions, SetAcceptsLinks,
                               SetDefaultAppData, RegisterRequestHandler, DeregisterRequestHandler, Shutdown>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  LinkManagerCommand(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  Variant value;
};

namespace link_manager_limits {
// Slots of a command channel, and the longest a queued command or event waits for the loop.
inline constexpr std::size_t kCommandCapacity = 256;
inline constexpr platform::Duration kCommandWakeup = std::chrono::milliseconds(10);
// Destination events one pass of the command loop takes before it serves commands and the tick
// again, so a flood of events cannot hold back a Shutdown.
inline constexpr std::size_t kEventsPerCommandPass = 64;
// Synchronous handler calls running as blocking jobs at once, and calls waiting for a free job:
// at most 256, holding at most 32 MiB of request data, of which one link's calls hold at most
// 4 MiB. A request beyond any of them gets no answer; the first call of an empty queue is taken
// whatever its size, so a request larger than a link's share can still be served.
inline constexpr std::size_t kHandlerJobLimit = 4;
inline constexpr std::size_t kQueuedHandlerCallLimit = 256;
inline constexpr std::uint64_t kQueuedHandlerCallBytes = 32ULL << 20;
inline constexpr std::uint64_t kQueuedHandlerCallBytesPerLink = 4ULL << 20;
// Routing-actor sends have no dispatch deadline; their proof is expected within this.
inline constexpr platform::Duration kActorRouteProofTimeout = std::chrono::seconds(10);
}  // namespace link_manager_limits

}  // namespace cvn::linkengine
