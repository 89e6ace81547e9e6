// The message daemon's engine for delivering messages over its own encrypted links: one initiator
// link per recipient (kept and reused while recently active) or a one-shot link for a packed
// payload, the send step (one link packet or a resource), the delivery tick with its timers, and
// the retry classification of failure texts. A plain synchronous object driven by the daemon's
// main task; it never waits.
#pragma once

#include "cvn/crypto/ed25519.hpp"
#include "cvn/link/link.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/protocol/resource_control.hpp"
#include "cvn/protocol/resource_inbound.hpp"
#include "cvn/protocol/resource_outbound.hpp"
#include "cvn/transport/link_endpoint_dispatch.hpp"
#include "cvn/transport/link_messages.hpp"
#include "cvn/wire/flags.hpp"
#include "cvn/wire/types.hpp"
#include "epistra/delivery/link_delivery/backchannel.hpp"
#include "epistra/message/message.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cvn::transport {
struct TransportMessage;
using TransportMessageSender = platform::mpsc::Sender<TransportMessage>;
}  // namespace cvn::transport

namespace epistra::delivery {

using cvn::Bytes;
using cvn::ByteSpan;
using epistra::message::EpMessage;
using epistra::message::MessageId;
namespace platform = cvn::platform;
namespace transport = cvn::transport;
namespace wire = cvn::wire;

// The name every Direct link id is registered under with the routing actor.
inline constexpr std::string_view kDeliveryLinkName = "epistra.delivery.link";
// Transport messages kept while the routing actor's channel is full.
inline constexpr std::size_t kTransportStagingLimit = 1024;
// Slots of the channel on which the actor hands back what is addressed to the manager's link ids.
inline constexpr std::size_t kDestinationEventSlots = 256;
// The establishment timing the plain starts use, in seconds.
inline constexpr double kDefaultEstablishmentTiming = 6.0;
// Limits of the Identifying state and of an unconfirmed message packet.
inline constexpr platform::Duration kIdentifyTimeout = std::chrono::seconds(10);
inline constexpr platform::Duration kUnconfirmedPacketTimeout = std::chrono::seconds(10);
inline constexpr platform::Duration kTokenPacketTimeout = std::chrono::seconds(120);
// A reusable link with nothing to do for longer than this is torn down.
inline constexpr platform::Duration kIdleLinkLimit = std::chrono::seconds(600);
// A payload of this size or more goes as a multi-segment resource.
inline constexpr std::size_t kMultiSegmentThreshold = 1'048'576;
// Room a packed payload leaves in one link packet.
inline constexpr std::size_t kPackedPayloadOverhead = 112;
// Transfer actions one delivery may dispatch in one pass of the tick.
inline constexpr std::size_t kTransferActionsPerPass = 16;
// Destination events one drain takes; the rest wait in the channel for the next.
inline constexpr std::size_t kEventsPerDrain = 32;
// The largest resource a peer may push back over one of the daemon's links, and its segments.
inline constexpr std::uint64_t kReverseResourceLimit = 1'000'000;
inline constexpr std::uint64_t kReverseResourceMaxSegments = 128;
// The part-request counters are logged at the first request and at every multiple of this.
inline constexpr std::uint64_t kResourceCounterLogInterval = 64;

enum class DeliveryState : std::uint8_t {
  Idle = 0,
  Establishing = 1,
  Identifying = 2,
  Transferring = 3,
  AwaitingProof = 4,
  Complete = 5,
  Rejected = 6,
  Failed = 7,
};
std::string_view to_string(DeliveryState state);

class LinkDeliveryStartError {
 public:
  enum class Kind : std::uint8_t { InvalidTiming = 0, TransportFull = 1, TransportClosed = 2 };
  explicit LinkDeliveryStartError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string_view message() const;
  friend bool operator==(const LinkDeliveryStartError&, const LinkDeliveryStartError&) = default;

 private:
  Kind kind_;
};

// A refused start: the error and the message, handed back to the caller.
struct LinkDeliveryStartFailure {
  LinkDeliveryStartError error;
  std::unique_ptr<EpMessage> message;
};

struct LinkDeliveryStartReport {
  wire::LinkId link_id;
  wire::DestHash destination;
  std::size_t queued = 0;
  bool busy = false;
  DeliveryState state = DeliveryState::Idle;
  cvn::link::LinkState link_state = cvn::link::LinkState::Pending;
  // 0 a new link was opened, 1 started at once on a cached link, 2 queued on a cached link.
  std::uint8_t disposition = 0;
};

struct DirectLinkSnapshot {
  wire::LinkId link_id;
  wire::DestHash destination;
  std::size_t queued = 0;
  bool busy = false;
  DeliveryState state = DeliveryState::Idle;
  cvn::link::LinkState link_state = cvn::link::LinkState::Pending;
  bool idle_expired = false;
};

// One outcome handed to the runner.
struct DeliveryResult {
  struct Delivered {
    wire::LinkId link_id;
    std::optional<MessageId> message_id;
  };
  struct Rejected {
    std::optional<MessageId> message_id;
    wire::LinkId link_id;
    wire::DestHash destination;
    EpMessage message;
    std::string reason;
  };
  struct Failed {
    std::optional<MessageId> message_id;
    wire::LinkId link_id;
    wire::DestHash destination;
    EpMessage message;
    std::string reason;
  };
  std::variant<Delivered, Rejected, Failed> value;

  std::uint8_t kind() const { return static_cast<std::uint8_t>(value.index()); }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
};

// The active message of a delivery and its compression choice.
struct RetainedDeliveryMessage {
  std::optional<EpMessage> message;
  bool compress = true;
};

namespace link_delivery_detail {
// Moves out the one payload a delivery or a backchannel start owns. A result is made from it once,
// so an empty holder here is a broken invariant.
EpMessage take_owned_payload(std::optional<EpMessage>& holder);
}  // namespace link_delivery_detail

struct QueuedDelivery {
  EpMessage message;
  std::optional<Bytes> packed_payload;
  platform::Instant queued_at;
  bool auto_compress = true;
  std::optional<MessageId> message_id;
};

// What a confirmed endpoint send completes.
struct EndpointSendSuccess {
  enum class Kind : std::uint8_t { Nothing = 0, LinkSetup = 1, MessagePacket = 2, DataProof = 3 };
  Kind kind = Kind::Nothing;
  Bytes received;                          // DataProof: the bytes handed on once the proof is confirmed
  cvn::link::PacketHashBytes packet{};     // MessagePacket: the packet whose proof is then awaited
};

// Bytes a peer delivered over one of the daemon's links, for the daemon to take as a message.
struct InboundLinkData {
  Bytes data;
  wire::LinkId link_id;
};
using InboundLinkDataSender = platform::mpsc::UnboundedSender<InboundLinkData>;

// Where a segment of a split reverse resource belongs.
struct InboundSegmentRoute {
  cvn::protocol::ResourceHash original_hash{};
  std::uint64_t segment_index = 0;  // 1-based
};

// One reverse resource from its first accepted advertisement to its end.
struct InboundResourceLifecycle {
  std::uint64_t data_size = 0;
  std::uint64_t total_segments = 1;
  std::uint64_t next_segment = 1;
  std::optional<platform::Instant> segment_deadline;
};

struct PendingEndpointSend {
  wire::LinkId link_id;
  platform::oneshot::Receiver<transport::LinkEndpointSendResult> reply;
  EndpointSendSuccess success;
  bool final_send = false;
};

struct PendingEndpointCleanup {
  wire::LinkId link_id;
  platform::oneshot::Receiver<transport::LinkEndpointUnbindResult> reply;
};

struct PendingPacketDispatch {
  wire::LinkId link_id;
  cvn::link::PacketHashBytes packet_hash{};
  transport::LinkEndpointDispatchToken::OutcomeReceiver outcome;
};

// An endpoint bind waiting for its answer; dropping it cancels the bind.
struct PendingEndpointBind {
  std::optional<transport::LinkEndpointDispatchBindReceipt> receipt;
  std::optional<platform::oneshot::Receiver<transport::LinkEndpointBindResult>> reply;
  transport::LinkEndpointBinding binding;
  Bytes rtt_packet;
};

// The state of one outbound Direct link and of the message being delivered on it.
struct PendingDelivery {
  explicit PendingDelivery(cvn::link::Link link_) : link(std::move(link_)) {}

  RetainedDeliveryMessage message;
  std::optional<Bytes> packed_payload;
  cvn::link::Link link;
  std::optional<cvn::protocol::OutboundTransfer> transfer;
  std::optional<cvn::protocol::LazyMultiSegmentOutbound> segments;
  std::optional<platform::oneshot::Receiver<std::expected<void, transport::LinkRequestDispatchError>>>
      link_request_reply;
  std::optional<std::string> failure_reason;
  std::optional<transport::LinkEndpointDispatchToken> endpoint_token;
  std::deque<QueuedDelivery> queue;
  // Reverse resources the peer pushes over this link.
  std::map<cvn::protocol::ResourceHash, cvn::protocol::InboundTransfer> inbound_transfers;
  std::map<cvn::protocol::ResourceHash, cvn::protocol::MultiSegmentInbound> assemblies;
  std::map<cvn::protocol::ResourceHash, InboundSegmentRoute> segment_routes;
  std::map<cvn::protocol::ResourceHash, InboundResourceLifecycle> lifecycles;
  bool auto_compress = true;
  platform::Instant state_since{};
  platform::Duration establishment_timeout{};
  platform::Duration step_timeout = kUnconfirmedPacketTimeout;
  wire::DestHash destination;
  std::optional<std::uint64_t> attached_interface;
  std::optional<cvn::link::PacketHashBytes> sent_packet;
  std::optional<MessageId> message_id;
  bool admission_pending = false;
  bool identify_staged = false;
  bool teardown_staged = false;
  bool reusable = false;
  bool identified = false;
  DeliveryState state = DeliveryState::Establishing;
};

// Destination public keys the daemon knows, by lower-case hex destination hash.
using KnownDestinationKeys = std::map<std::string, std::array<std::uint8_t, 64>, std::less<>>;

// Counted over every part request the recipients of outbound resources make; saturating.
struct ResourceDispatchCounters {
  std::uint64_t resource_requests = 0;
  std::uint64_t part_actions = 0;
  std::uint64_t repeated_part_actions = 0;
  std::uint64_t part_bytes = 0;
};

class LinkDeliveryManager {
 public:
  LinkDeliveryManager(transport::TransportMessageSender transport,
                      std::optional<cvn::link::IdentityPublicKey> public_key,
                      std::optional<cvn::crypto::Ed25519PrivateKey> signing_key,
                      const platform::Clock& clock = platform::system_clock());
  ~LinkDeliveryManager();
  LinkDeliveryManager(const LinkDeliveryManager&) = delete;
  LinkDeliveryManager& operator=(const LinkDeliveryManager&) = delete;

  void set_link_endpoint_dispatch_handle(transport::LinkEndpointDispatchHandle handle);
  // Where the messages that peers push back over the daemon's links go. Without it such messages
  // are neither proved nor accepted, so their senders keep them and try again.
  void set_inbound_data_consumer(InboundLinkDataSender consumer);

  std::expected<wire::LinkId, LinkDeliveryStartFailure> start_delivery(EpMessage message,
                                                                        const wire::DestHash& destination,
                                                                        std::uint8_t hops);
  std::expected<LinkDeliveryStartReport, LinkDeliveryStartFailure> start_delivery_with_report(
      EpMessage message, const wire::DestHash& destination, std::uint8_t hops);
  // `timing` is the extra establishment time in seconds.
  std::expected<LinkDeliveryStartReport, LinkDeliveryStartFailure> start_delivery_with_report_and_timing(
      EpMessage message, const wire::DestHash& destination, std::uint8_t hops, double timing);
  std::expected<wire::LinkId, LinkDeliveryStartFailure> start_packed_delivery(EpMessage message,
                                                                               const wire::DestHash& destination,
                                                                               std::uint8_t hops, Bytes packed_payload,
                                                                               bool auto_compress);

  // Backchannels: links that peers opened to the daemon, which the daemon's link engine owns.
  void set_cancellation_aware_backchannel_sender(BackchannelCommandSender sender);
  void register_backchannel(const wire::DestHash& destination, const wire::LinkId& link_id);
  std::optional<BackchannelLinkSnapshot> backchannel_link_snapshot(const wire::DestHash& destination) const;
  std::expected<BackchannelStartReport, BackchannelStartFailure> start_backchannel_delivery(
      EpMessage message, const wire::DestHash& destination);
  bool observe_backchannel_packet_wait(const wire::LinkId& link_id, const std::array<std::uint8_t, 32>& packet_hash,
                                       platform::Instant since, platform::Duration allowed, bool admission,
                                       std::optional<transport::LinkEndpointDispatchCancellation> cancellation);
  bool observe_backchannel_resource_wait(const wire::LinkId& link_id,
                                         const std::array<std::uint8_t, 32>& resource_hash, platform::Instant since,
                                         platform::Duration allowed);
  std::optional<DeliveryResult> handle_backchannel_packet_proof(const wire::LinkId& link_id,
                                                                const std::array<std::uint8_t, 32>& packet_hash);
  std::optional<DeliveryResult> handle_backchannel_resource_proof(const wire::LinkId& link_id,
                                                                  const std::array<std::uint8_t, 32>& resource_hash);
  // A rejection by the peer comes with `failed` false, a cancel or failure with true.
  std::optional<DeliveryResult> handle_backchannel_resource_conclusion(const wire::LinkId& link_id,
                                                                       const std::array<std::uint8_t, 32>& resource_hash,
                                                                       bool failed, std::string_view text);
  // For a packet receipt the manager no longer took; the daemon repeats it while it returns false.
  bool abandon_backchannel_packet(const wire::LinkId& link_id, const std::array<std::uint8_t, 32>& packet_hash);
  std::vector<BackchannelResourceCancelRequest> take_backchannel_resource_cancellations();
  BackchannelTableSizes backchannel_table_sizes() const;
  // Gives up a packet for good: its handle (or the one recorded for it) is cancelled and later
  // proofs and handles for it are refused. False, with the handle left alone, when the table of
  // given-up packets is full.
  bool cancel_backchannel_packet_key(const BackchannelProofKey& key,
                                     std::optional<transport::LinkEndpointDispatchCancellation> cancellation);

  std::optional<DirectLinkSnapshot> direct_link_snapshot(const wire::DestHash& destination) const;
  std::size_t pending_count() const;

  // Called by the runner right before each tick.
  void drain_events(const KnownDestinationKeys& known_keys);
  std::vector<DeliveryResult> tick();

  // Sends on the routing actor's channel, or keeps the message in the staging FIFO while the
  // channel is full; the failure text otherwise.
  std::expected<void, std::string_view> stage_transport(transport::TransportMessage message);

  std::size_t staged_transport_count() const;
  const ResourceDispatchCounters& resource_dispatch_counters() const { return counters_; }

 private:
  struct Channels;
  using Results = std::vector<DeliveryResult>;
  using DeliveryMap = std::map<wire::LinkId, PendingDelivery>;

  std::expected<wire::LinkId, LinkDeliveryStartError> start_new_link(EpMessage& message,
                                                                      const wire::DestHash& destination,
                                                                      std::uint8_t hops, double timing,
                                                                      std::optional<Bytes> packed_payload,
                                                                      bool auto_compress, bool reusable);

  // Staging of endpoint operations.
  std::expected<void, std::string_view> stage_link_endpoint_with_success(const wire::LinkId& link_id, Bytes packet,
                                                                         EndpointSendSuccess success);
  std::expected<void, std::string_view> stage_link_endpoint_and_unbind(const wire::LinkId& link_id, Bytes packet);
  std::expected<void, std::string_view> stage_link_endpoint_unbind(const wire::LinkId& link_id);
  bool send_link_teardown(const wire::LinkId& link_id, cvn::link::Link& link);

  // The send step and resource actions.
  bool start_queued_delivery(const wire::LinkId& link_id, PendingDelivery& delivery);
  void send_active_message(const wire::LinkId& link_id, PendingDelivery& delivery);
  struct DispatchIdle {};
  struct DispatchStaged {};
  struct DispatchComplete {};
  using DispatchOutcome = std::variant<DispatchIdle, DispatchStaged, DispatchComplete, std::string>;
  DispatchOutcome dispatch_action(const wire::LinkId& link_id, PendingDelivery& delivery,
                                  cvn::protocol::TransferAction action);
  std::expected<std::optional<cvn::protocol::OutboundResource>, std::string> next_resource_segment(
      const cvn::link::Link& link, cvn::protocol::LazyMultiSegmentOutbound& segments);
  void fail_queued_deliveries(Results& results, const wire::LinkId& link_id, PendingDelivery& delivery,
                              std::string_view reason);
  void push_failed_delivery_and_queue(Results& results, const wire::LinkId& link_id, PendingDelivery& delivery,
                                      std::string_view reason);
  void finish_reusable_delivery(const wire::LinkId& link_id, PendingDelivery& delivery);
  void finish_unsuccessful_reusable_delivery(const wire::LinkId& link_id, PendingDelivery& delivery);
  void finish_delivery_common(const wire::LinkId& link_id, PendingDelivery& delivery);
  std::optional<Bytes> identification_packet(const wire::LinkId& link_id, PendingDelivery& delivery);

  // The tick's parts.
  void flush_transport_staging();
  void tick_delivery(Results& results, const wire::LinkId& link_id, PendingDelivery& delivery,
                     std::vector<wire::LinkId>& removals);
  bool check_delivery_timers(Results& results, const wire::LinkId& link_id, PendingDelivery& delivery);
  void run_transfer_loop(Results& results, const wire::LinkId& link_id, PendingDelivery& delivery,
                         std::vector<wire::LinkId>& removals);
  void tick_reusable_link(Results& results, const wire::LinkId& link_id, PendingDelivery& delivery,
                          std::vector<wire::LinkId>& removals);
  void remove_link(Results& results, const wire::LinkId& link_id);

  // Link events, requests and proofs.
  void poll_link_requests();
  void poll_endpoint_control();
  void poll_packet_dispatches();
  void poll_endpoint_sends();
  void poll_endpoint_cleanups();
  void poll_lifecycle_events();
  void poll_endpoint_binds();
  void handle_inbound_packet(const transport::DestinationEvent::InboundPacket& packet,
                             const KnownDestinationKeys& known_keys);
  void handle_link_proof_packet(const wire::LinkId& link_id, PendingDelivery& delivery, ByteSpan proof,
                                const transport::DestinationEvent::InboundPacket& packet,
                                const KnownDestinationKeys& known_keys);
  void handle_data_packet(const wire::LinkId& link_id, PendingDelivery& delivery, ByteSpan raw,
                          wire::HeaderType header_type, ByteSpan payload);
  bool handle_link_proof_with_owner(const wire::LinkId& link_id, ByteSpan proof,
                                    const cvn::crypto::Ed25519PublicKey& destination_key, std::uint64_t interface_id,
                                    std::optional<transport::InterfaceRegistrationStamp> owner);
  bool handle_link_packet_proof(const wire::LinkId& link_id, ByteSpan proof);
  void handle_request(const wire::LinkId& link_id, ByteSpan request);
  void handle_hmu(const wire::LinkId& link_id, ByteSpan frame);
  bool handle_resource_proof(const wire::LinkId& link_id, ByteSpan proof);
  bool handle_resource_reject(const wire::LinkId& link_id, ByteSpan payload);
  void handle_link_closed(const wire::LinkId& link_id, std::optional<ByteSpan> close_payload);

  // Reverse resources.
  void handle_reverse_advertisement(const wire::LinkId& link_id, PendingDelivery& delivery, ByteSpan payload);
  void handle_reverse_part(const wire::LinkId& link_id, PendingDelivery& delivery, ByteSpan payload);
  // False when the update's action could not be staged.
  bool handle_reverse_hmu(const wire::LinkId& link_id, PendingDelivery& delivery,
                          const cvn::protocol::HashmapUpdate& update);
  void handle_reverse_cancel(PendingDelivery& delivery, ByteSpan payload);
  void refuse_reverse_advertisement(const wire::LinkId& link_id, PendingDelivery& delivery,
                                    const cvn::protocol::ResourceHash& resource_hash);
  void complete_reverse_transfer(const wire::LinkId& link_id, PendingDelivery& delivery,
                                 const cvn::protocol::ResourceHash& resource_hash);
  std::optional<std::string> dispatch_inbound_resource_action(const wire::LinkId& link_id, PendingDelivery& delivery,
                                                              const cvn::protocol::TransferAction& action);
  cvn::protocol::ResourceHash drop_inbound_resource(PendingDelivery& delivery,
                                                    const cvn::protocol::ResourceHash& resource_hash);
  void drive_inbound_resource_watchdog(Results& results, const wire::LinkId& link_id, PendingDelivery& delivery);
  std::vector<cvn::protocol::ResourceHash> drop_all_inbound_resources(PendingDelivery& delivery);

  // Backchannel delivery.
  void prune_early_backchannel_settlement();
  void drive_backchannel_starts(Results& results);
  void drive_backchannel_deliveries(Results& results);
  DeliveryResult fail_backchannel_start_in_place(PendingBackchannelStart& start, std::string_view reason);
  void remove_backchannel_registration(const wire::DestHash& destination, const wire::LinkId& link_id);
  bool backchannel_start_exists(const wire::LinkId& link_id) const;
  bool observe_backchannel_wait(const BackchannelProofKey& key, const BackchannelWaitWindow& window);
  std::optional<DeliveryResult> complete_backchannel_delivery(const BackchannelProofKey& key);
  std::optional<DeliveryResult> finish_backchannel_resource_conclusion(const BackchannelProofKey& key, bool failed,
                                                                       std::string_view text);
  void remember_early_backchannel_resource_conclusion(const BackchannelProofKey& key, bool failed,
                                                      std::string_view text);
  void make_room_for_early_backchannel_settlement();
  void give_back_receipt(const BackchannelSendReceipt& receipt);
  std::size_t backchannel_pending_count() const;

  const platform::Clock* clock_;
  std::optional<transport::LinkEndpointDispatchHandle> endpoint_dispatch_;
  std::vector<PendingPacketDispatch> packet_dispatches_;
  std::unique_ptr<Channels> channels_;  // the actor's channel, the staging FIFO and the event channels
  std::map<wire::LinkId, PendingEndpointBind> endpoint_binds_;
  std::vector<PendingEndpointSend> endpoint_sends_;
  std::vector<PendingEndpointCleanup> endpoint_cleanups_;
  std::map<wire::DestHash, wire::LinkId> direct_links_;
  DeliveryMap deliveries_;
  std::optional<cvn::crypto::Ed25519PrivateKey> signing_key_;
  std::optional<cvn::link::IdentityPublicKey> public_key_;
  std::optional<InboundLinkDataSender> inbound_data_;
  BackchannelTables backchannel_;
  ResourceDispatchCounters counters_;
  // Warnings a peer can repeat at will, counted so the log sees only the first few and then
  // those at powers of two.
  struct PeerWarningCounts {
    std::uint64_t wrong_interface = 0;
    std::uint64_t unknown_key = 0;
    std::uint64_t refused_advertisement = 0;
    std::uint64_t watchdog = 0;
    std::uint64_t segment_timeout = 0;
    std::uint64_t send_rejected = 0;
  } warnings_;
};

// Whether a failure text is worth another delivery attempt; compares the whole text.
bool is_retryable_link_delivery_failure(std::string_view text);

}  // namespace epistra::delivery
