// The link engine of one local destination that accepts links: the destination, every link that
// remote peers open to it, their endpoints in the routing actor and the staged messages to it.
// One task owns a LinkManager (`LinkManager::run`); nothing else touches the record.
#pragma once

#include "cvn/crypto/ed25519.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/identity/ratchet.hpp"
#include "cvn/link/link.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/platform/wait_queue.hpp"
#include "cvn/protocol/channel.hpp"
#include "cvn/protocol/resource_inbound.hpp"
#include "cvn/protocol/resource_outbound.hpp"
#include "cvn/linkengine/deferred_request.hpp"
#include "cvn/linkengine/identified_links.hpp"
#include "cvn/linkengine/inbound_link_packet.hpp"
#include "cvn/linkengine/link_accounting.hpp"
#include "cvn/linkengine/link_endpoint.hpp"
#include "cvn/linkengine/link_manager_types.hpp"
#include "cvn/linkengine/link_packet.hpp"
#include "cvn/transport/link_endpoint_dispatch.hpp"
#include "cvn/transport/link_messages.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/context.hpp"
#include "cvn/wire/types.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <type_traits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace cvn::linkengine {

// The endpoint a responder link holds in the actor: its binding and the generation the manager
// gave the link when it accepted the request.
struct ResponderEndpointOwnership {
  transport::LinkEndpointBinding binding;
  std::uint64_t generation = 0;
  friend bool operator==(const ResponderEndpointOwnership&, const ResponderEndpointOwnership&) = default;
};

// An application packet sent through a dispatch token whose outcome is not known yet.
struct PendingPacketDispatch {
  std::optional<std::uint64_t> generation;
  platform::Instant sent_at{};
  std::optional<transport::LinkEndpointDispatchCancellation> cancellation;
  wire::PacketHash packet_hash{};
  wire::LinkId link_id;
  std::optional<platform::oneshot::Receiver<transport::LinkEndpointDispatchOutcome>> completion;
};

// The answer of a responder bind: the dispatch handle's receipt, or the reply of a
// BindLinkEndpoint message the manager sent itself. Only the receipt can bring a token.
using ResponderBindReceiver = std::variant<std::unique_ptr<transport::LinkEndpointDispatchBindReceipt>,
                                           platform::oneshot::Receiver<transport::LinkEndpointBindResult>>;

// A bind waiting for the actor; the link's registration and proof wait with it, so that no proof
// leaves before the endpoint exists.
struct PendingResponderEndpointBind {
  ResponderEndpointOwnership ownership;
  ResponderBindReceiver receiver;
  transport::TransportMessage register_message;
  transport::TransportMessage proof_message;
  std::size_t proof_len = 0;
};

struct PendingResponderEndpointCleanup {
  ResponderEndpointOwnership ownership;
  std::optional<platform::oneshot::Receiver<transport::LinkEndpointUnbindResult>> receiver;
  bool deregister = false;
};

// What the close path sends as a link's last packet: pending, accepted by the actor, or none.
enum class FinalSend : std::uint8_t { Pending = 0, Accepted = 1, None = 2 };

// The endpoint of a link that has left the manager but is not yet provably gone from the actor.
struct ResponderEndpointTombstone {
  ResponderEndpointOwnership ownership;
  std::optional<platform::oneshot::Receiver<transport::TransportQueryResponse>> barrier;
  bool terminal_seen = false;
  bool await_terminal = false;
  bool barrier_acknowledged = false;
  FinalSend final_send = FinalSend::None;
};

// The last radio metrics seen on a link, kept only when enabled.
struct PhysicalLayerStats {
  bool enabled = false;
  std::optional<double> rssi;
  std::optional<double> snr;
  std::optional<double> quality;
};

// Where a segment of an inbound split resource belongs: the whole resource and its 1-based place.
struct SegmentRoute {
  protocol::ResourceHash original_hash{};
  std::uint64_t segment_index = 1;
};

// A packet sent on a link whose proof is still taken: until when, and its place in sending order.
struct AwaitedProof {
  platform::Instant until{};
  std::uint64_t order = 0;
};

// One link of the destination, responder side.
struct ActiveLink {
  link::Link link;
  std::optional<transport::LinkEndpointDispatchToken> endpoint_token;
  std::uint64_t request_interface = 0;
  std::optional<transport::InterfaceRegistrationStamp> request_owner;
  transport::PacketMetrics metrics;
  std::uint8_t resource_strategy = 2;
  std::optional<protocol::LinkChannel> channel;
  // Hops of the initiator's RTT packet plus one, once the link is active.
  std::optional<std::uint8_t> hops;
  PhysicalLayerStats physical;
  // Resource transfers by resource hash; ordered so that every pass walks them the same way.
  std::map<protocol::ResourceHash, protocol::InboundTransfer> inbound_transfers;
  std::map<protocol::ResourceHash, protocol::OutboundTransfer> outbound_transfers;
  // Split resources: the outbound segments after the one being sent, by original hash; the inbound
  // segments collected so far, by original hash; and each inbound segment's place, by its hash.
  std::map<protocol::ResourceHash, std::deque<protocol::OutboundTransfer>> queued_segments;
  std::map<protocol::ResourceHash, protocol::MultiSegmentInbound> segment_assemblies;
  std::map<protocol::ResourceHash, SegmentRoute> segment_routes;
  bool channel_opened = false;
  // Packets the manager sent on the link whose proofs it still accepts, each until its instant.
  std::map<wire::PacketHash, AwaitedProof> awaited_proofs;
  // A responder link whose RTT packet has not come yet.
  bool half_open = true;
};

// A deferred request the manager waits on.
struct PendingDeferredRequest {
  std::optional<transport::InterfaceRegistrationStamp> owner;
  PendingResponse response;
  wire::LinkId link_id;
  link::RequestId request_id{};
  link::PathHash path_hash{};
  std::uint64_t generation = 0;
  std::uint8_t compression = 0;
};

// A deferred answer still leaving as a resource keeps its charge until the transfer ends.
struct DeferredResourceLease {
  std::shared_ptr<deferred_request::RequestLease> lease;
  wire::LinkId link_id;
  protocol::ResourceHash resource_hash{};
};

// A synchronous handler call waiting for the task to run it off its worker threads.
struct PendingHandlerCall {
  std::function<RequestOutcome(DestinationRequest)> handler;
  DestinationRequest request;
  wire::LinkId link_id;
  link::RequestId request_id{};
  link::PathHash path_hash{};
  std::uint8_t compression = 0;
  // The registration of the path's handler that took the call; none for the catch-alls.
  std::optional<std::uint64_t> registration = std::nullopt;
  // What the call holds while it waits: its request's buffer.
  std::uint64_t bytes = 0;
};

// A synchronous handler call running as a blocking job; its answer is sent once the job ends.
struct RunningHandlerCall {
  platform::JoinHandle<RequestOutcome> job;
  wire::LinkId link_id;
  link::RequestId request_id{};
  link::PathHash path_hash{};
  std::uint8_t compression = 0;
};

// Where an inbound logical resource stands, from acceptance until it concludes.
struct InboundResourceLifecycle {
  std::optional<Bytes> request_id;
  std::optional<platform::Instant> split_deadline;
  std::uint64_t data_size = 0;
  std::uint64_t total_segments = 1;
  // What a split resource may hold of its segments until it concludes (0 for a single resource).
  std::uint64_t held_reservation = 0;
  std::optional<protocol::ResourceHash> active_segment;
  bool is_request = false;
  bool is_response = false;
};

// Notices for the three bounded legacy outputs, each queue kept in order until its own output has
// room, so an output nobody reads holds back only its own notices.
struct LegacyNoticeQueues {
  std::deque<LinkPacketProof> packet_proofs;
  std::deque<LinkResourceProof> resource_proofs;
  std::deque<wire::LinkId> link_closed;
  std::size_t size() const { return packet_proofs.size() + resource_proofs.size() + link_closed.size(); }
  bool empty() const { return size() == 0; }
};

// A select source over entries the task owns (a vector it keeps): ready when `Watch::ready` says
// so of one of them, and woken by the event each entry that `Watch::armable` names carries.
// Never ready while the vector holds nothing to wait for.
template <class Entry, class Watch>
class EntryWait {
 public:
  explicit EntryWait(std::vector<Entry>& entries) : entries_(&entries) {}
  using select_item = std::monostate;
  struct select_arm {
    std::vector<std::unique_ptr<platform::detail::EcArm>> arms;
  };
  std::optional<select_item> select_try() {
    for (auto& entry : *entries_) {
      if (Watch::ready(entry)) return std::monostate{};
    }
    return std::nullopt;
  }
  void select_start(select_arm& arm, const std::shared_ptr<platform::detail::SelectWaker>& waker) {
    for (auto& entry : *entries_) {
      if (!Watch::armable(entry)) continue;
      arm.arms.push_back(std::make_unique<platform::detail::EcArm>());
      Watch::arm(entry, *arm.arms.back(), waker);
    }
  }

 private:
  std::vector<Entry>* entries_;
};

// The pending inbound packets: ready when the proof or rejection of one of them has an answer from
// the actor (stored in the entry for the next receipt poll).
struct DispatchWatch {
  static bool ready(PendingInboundPacket& entry);
  static bool armable(const PendingInboundPacket& entry);
  static void arm(PendingInboundPacket& entry, platform::detail::EcArm& arm,
                  const std::shared_ptr<platform::detail::SelectWaker>& waker);
};
using DispatchWait = EntryWait<PendingInboundPacket, DispatchWatch>;

// The running handler jobs: ready when one of them has ended.
struct HandlerJobWatch {
  static bool ready(RunningHandlerCall& entry) { return entry.job.is_finished(); }
  static bool armable(const RunningHandlerCall&) { return true; }
  static void arm(RunningHandlerCall& entry, platform::detail::EcArm& arm,
                  const std::shared_ptr<platform::detail::SelectWaker>& waker) {
    entry.job.select_start(arm, waker);
  }
};
using HandlerJobWait = EntryWait<RunningHandlerCall, HandlerJobWatch>;

namespace link_manager {

// Registers the destination with the routing actor without waiting and returns the receiving end
// of its event channel. A full or closed actor channel is logged; the receiver then stays silent.
platform::mpsc::Receiver<transport::DestinationEvent> register_destination(transport::TransportMessageSender transport,
                                                                          const wire::DestHash& destination_hash,
                                                                          const std::string& name);

}  // namespace link_manager

class LinkManager {
 public:
  using Clock = platform::Clock;

  // Builds the record around the receiver that `link_manager::register_destination` returned.
  // `name` is the full dotted destination name. Never fails: without a destination the manager
  // runs and refuses every link request.
  static std::unique_ptr<LinkManager> with_destination(transport::TransportMessageSender transport,
                                                       platform::mpsc::Receiver<transport::DestinationEvent> events,
                                                       const identity::Identity& identity, const std::string& name,
                                                       std::optional<crypto::Ed25519PrivateKey> signing_key,
                                                       const Clock& clock = platform::system_clock());

  LinkManager(const LinkManager&) = delete;
  LinkManager& operator=(const LinkManager&) = delete;
  // Out of line: a unit that only holds or drops a manager does not instantiate the destruction
  // of every table the record keeps.
  ~LinkManager();

  // The task body: runs until the destination's event channel closes and every endpoint has been
  // handed back to the actor (or the actor has gone).
  static asio::awaitable<void> run(std::unique_ptr<LinkManager> manager);
  // Starts `run` on a strand of its own.
  static platform::JoinHandle<void> spawn(platform::Runtime& runtime, std::unique_ptr<LinkManager> manager);

  void handle_event(transport::DestinationEvent event);
  // Offers an event to the accounting output, if installed; a full output drops it (counted).
  void emit_accounting(LinkManagerAccountingEvent event);

  // --- staged control and announces ---
  bool stage_link_control(transport::TransportMessage message);
  void stage_required_link_control(transport::TransportMessage message);
  void flush_pending_link_control();
  void flush_pending_destination_announces();
  void flush_pending_legacy_terminal_notifications();
  // Appends a notice to its legacy queue (dropped, counted, when the queue is at its bound) and
  // flushes the queues.
  template <class T>
  void queue_legacy_notice(std::deque<T>& queue, T notice);
  std::expected<void, DestinationControlError> send_destination_announce(
      const transport::AnnounceRequest& request, std::optional<Bytes> app_data,
      std::optional<crypto::X25519PublicKey> ratchet);
  std::expected<void, DestinationControlError> queue_destination_announce(transport::TransportMessage message,
                                                                          const transport::AnnounceRequest& request);
  std::optional<Bytes> process_destination_packet(ByteSpan packet, const transport::PacketMetrics& metrics);

  // --- endpoints ---
  bool poll_link_endpoints();
  transport::TransportMessage endpoint_send_message(const wire::LinkId& link_id, transport::LinkEndpointRole role,
                                                    SharedBytes packet);
  transport::TransportMessage endpoint_send_and_unbind_message(const wire::LinkId& link_id,
                                                               transport::LinkEndpointRole role, SharedBytes packet);

  // --- lifecycle ---
  void tick();
  void send_keepalive_packet(const wire::LinkId& link_id, transport::LinkEndpointRole role);
  bool close_active_link_inner(const wire::LinkId& link_id, link::CloseReason reason, bool teardown_requested,
                               bool teardown_staged);
  void close_all_active_links(link::CloseReason reason);
  // The link's RTT packet came or the link went: it no longer counts as half-open.
  void settle_half_open(ActiveLink& link);
  void handle_endpoint_terminal(const transport::LinkEndpointLifecycleEvent& event);
  void stage_endpoint_cleanup(const ResponderEndpointOwnership& ownership, bool deregister);
  void begin_endpoint_finalization(const ResponderEndpointOwnership& ownership, bool deregister, bool await_terminal);

  // --- inbound packets ---
  void handle_inbound_packet_with_metrics(SharedBytes packet, std::uint64_t interface_id,
                                          std::optional<transport::InterfaceRegistrationStamp> owner,
                                          const transport::PacketMetrics& metrics);
  void dispatch_destination_packet(const SharedBytes& packet, std::uint64_t interface_id,
                                   const transport::PacketMetrics& metrics);
  void handle_ordinary_link_packet(const wire::LinkId& link_id, ByteSpan raw, wire::PacketType packet_type,
                                   ByteSpan payload);
  void handle_channel_packet(const wire::LinkId& link_id, ByteSpan raw, ByteSpan payload);
  void handle_link_identification(const wire::LinkId& link_id, ByteSpan payload);
  // The proof strategy in force: the override, else the destination's, else never prove.
  std::uint8_t effective_proof_strategy() const;

  // --- packet proofs ---
  static std::expected<Bytes, link::LinkProofError> prove_received_link_packet(
      const link::Link& link, const wire::PacketHash& packet_hash, const identity::Identity* manager_identity);
  bool send_link_packet_proof(const wire::LinkId& link_id, transport::LinkEndpointRole role, Bytes proof,
                              wire::PacketContext context);
  void handle_link_packet_proof(const wire::LinkId& link_id, ByteSpan payload);
  // Notes a packet sent on the link whose proof is accepted until `until`.
  void await_packet_proof(ActiveLink& link, const wire::PacketHash& packet_hash, platform::Instant until);

  // --- application receipts ---
  void admit_inbound_link_packet(const wire::LinkId& link_id, Bytes plaintext, const wire::PacketHash& packet_hash,
                                 bool responder);
  bool poll_inbound_packet_receipts();
  platform::Instant inbound_packet_deadline() const;
  // The close path's share: the link's epoch closes and its waiting packets end Closed.
  void end_inbound_packets_of(const wire::LinkId& link_id);
  void forget_link_identity(const wire::LinkId& link_id);

  // --- requests ---
  void handle_parsed_request(const wire::LinkId& link_id, const link::RequestId& request_id,
                             link::ParsedRequest request);
  bool complete_request_response(const wire::LinkId& link_id, const link::RequestId& request_id,
                                 const link::PathHash& path_hash, std::uint8_t compression, RequestOutcome outcome,
                                 std::shared_ptr<deferred_request::RequestLease> lease);
  bool poll_deferred_requests();
  // Starts queued synchronous handler calls as blocking jobs while fewer than kHandlerJobLimit
  // run (inline when no runtime is current); the task goes on meanwhile.
  void start_pending_handler_calls();
  // Answers every handler job that has ended; true when one did.
  bool reap_handler_calls();
  // Runs every queued handler call and waits until all of them (and those already running) ended.
  static asio::awaitable<void> run_pending_handler_calls(LinkManager& self);
  // The end of the task: queued calls are dropped and every running job is waited for, so no
  // handler runs once the task has returned.
  static asio::awaitable<void> end_handler_calls(LinkManager& self);
  void finish_handler_call(const wire::LinkId& link_id, const link::RequestId& request_id,
                           const link::PathHash& path_hash, std::uint8_t compression,
                           std::optional<RequestOutcome> outcome);
  void dispatch_handler_call(PendingHandlerCall call);

  // --- resources ---
  void handle_resource_packet(const wire::LinkId& link_id, wire::PacketContext context, ByteSpan raw,
                              ByteSpan payload);
  bool send_resource_action(ActiveLink& link, const wire::LinkId& link_id, const protocol::TransferAction& action);
  std::optional<protocol::ResourceHash> start_resource_transfer_inner(const wire::LinkId& link_id,
                                                                      OutboundResourceRequest request);
  std::optional<protocol::ResourceHash> start_outbound_transfer(ActiveLink& link, const wire::LinkId& link_id,
                                                                protocol::OutboundTransfer transfer);
  void emit_resource_event(LinkResourceEvent event);
  void emit_resource_completion(ResourceCompletion completion);
  void emit_inbound_resource_progress(ActiveLink& link, const wire::LinkId& link_id,
                                      const protocol::ResourceHash& resource_hash);
  void emit_outbound_resource_progress(ActiveLink& link, const wire::LinkId& link_id,
                                       const protocol::ResourceHash& resource_hash);
  // Whether one more inbound transfer of this advertised size fits the bounds of its link and of
  // the manager; a continuing split resource is counted already.
  bool within_inbound_bounds(const wire::LinkId& link_id, std::uint64_t transfer_size, bool continuing) const;
  // Whether a new split resource that reserves `reservation` bytes for its held segments fits the
  // held-segment bounds of its link and of the manager.
  bool within_held_segment_bounds(const wire::LinkId& link_id, std::uint64_t reservation) const;
  void reject_inbound_advertisement(ActiveLink& link, const wire::LinkId& link_id,
                                    const protocol::ResourceHash& logical_id,
                                    const protocol::ResourceHash& resource_hash, const std::string& reason);
  bool conclude_inbound_failure(ActiveLink* link, const wire::LinkId& link_id,
                                const protocol::ResourceHash& logical_id, LinkResourceConclusion conclusion);
  // Gives every transfer on the link its timeout check: retries are sent, exhausted transfers end
  // as failed, so that a silent peer cannot hold a transfer, or the link it keeps alive, forever.
  void check_resource_timeouts(ActiveLink& link, const wire::LinkId& link_id);
  void drop_inbound_logical(ActiveLink& link, const protocol::ResourceHash& logical_id);
  // A segment of a split resource arrived whole: stored, and the resource reassembled once every
  // segment is in.
  void complete_inbound_segment(ActiveLink& link, const wire::LinkId& link_id, const protocol::ResourceHash& segment_hash,
                                Bytes data, std::optional<Bytes> metadata);
  // Whether a split resource's segment of `data_len` bytes (and `metadata_len` of metadata) still
  // fits what the resource reserved for its held segments.
  bool segment_fits_reservation(const ActiveLink& link, const wire::LinkId& link_id,
                                const protocol::ResourceHash& logical_id, std::uint64_t data_len,
                                std::uint64_t metadata_len) const;
  // The bytes a split resource holds of its segments that have come (data and metadata).
  static std::uint64_t held_segment_bytes(const protocol::MultiSegmentInbound& assembly);
  // Claims an inbound lifecycle for its single conclusion; false when it has concluded already.
  bool claim_inbound_terminal(const wire::LinkId& link_id, const protocol::ResourceHash& logical_id);
  // A claimed inbound resource, whole: a request goes to its handler, anything else to the
  // application; then its completion is reported.
  void deliver_completed_inbound(const wire::LinkId& link_id, const protocol::ResourceHash& logical_id,
                                 bool is_request, Bytes data, std::optional<Bytes> metadata);
  // True when any request handler is installed.
  bool has_request_handlers() const;
  // (logical id, 1-based segment index, total segments) of an inbound transfer on the link.
  struct InboundIdentity {
    protocol::ResourceHash logical{};
    std::uint64_t segment_index = 1;
    std::uint64_t total_segments = 1;
  };
  static InboundIdentity inbound_resource_identity(const ActiveLink& link, const protocol::ResourceHash& resource_hash);
  // The whole resource's hash for a segment of a split resource, else the transfer's own.
  static protocol::ResourceHash outbound_resource_identity(const protocol::OutboundTransfer& transfer);
  // The longest a split resource waits for its next segment.
  static platform::Duration inbound_split_wait_timeout(std::optional<platform::Duration> rtt);

  // --- channels ---
  // The link's channel, opened on first use with every registered message type; nullptr when the
  // link is unknown, has no session keys yet or a type is refused.
  protocol::LinkChannel* ensure_link_channel(const wire::LinkId& link_id);
  std::expected<ChannelSendReceipt, ChannelSendError> send_channel_message(const wire::LinkId& link_id,
                                                                           const protocol::MessageBase& message);
  // The tick's channel step for one link: resends what timed out; false when the channel ran out
  // of retries and the link has to close.
  bool retransmit_channel_packets(ActiveLink& link, const wire::LinkId& link_id);
  // The tick's last step: reports outbound resource windows that are new or changed.
  void report_resource_windows();

  // --- commands (link_manager_commands.cpp) ---
  // The task body of a manager driven by commands: the upkeep, commands and destination events of
  // `run`, woken at least every 10 ms; ends only with Shutdown or the end of the command channel.
  static asio::awaitable<void> run_with_commands(std::unique_ptr<LinkManager> manager,
                                                 platform::mpsc::Receiver<LinkManagerCommand> commands);
  // Starts `run_with_commands` on a strand of its own.
  static platform::JoinHandle<void> spawn_with_commands(platform::Runtime& runtime,
                                                        std::unique_ptr<LinkManager> manager,
                                                        platform::mpsc::Receiver<LinkManagerCommand> commands);
  // Executes one command and answers it; false only for Shutdown.
  bool handle_command(LinkManagerCommand command);
  // One synchronous step: endpoint polling, the flushes, and at most one destination event; true
  // when something progressed.
  bool try_step();
  asio::awaitable<void> drain_shutdown_link_ownership();
  std::expected<LinkPacketSendReceipt, LinkSendError> send_link_packet(const wire::LinkId& link_id, ByteSpan payload);
  std::expected<LinkPayloadSendReceipt, LinkSendError> send_link_payload(const wire::LinkId& link_id, Bytes data,
                                                                         bool auto_compress);
  std::expected<LinkResourceSendReceipt, LinkSendError> send_link_resource(const wire::LinkId& link_id, Bytes data,
                                                                           bool auto_compress);
  bool cancel_link_resource(const wire::LinkId& link_id, const protocol::ResourceHash& resource_id, bool outbound);
  static void cancel_unadmitted_packet(const std::vector<PendingPacketDispatch>& dispatches,
                                       const LinkPacketSendReceipt& receipt);

  // --- handlers and output channels (set before the task starts) ---
  void set_link_established_channel(platform::mpsc::Sender<wire::LinkId> tx);
  void set_link_closed_channel(platform::mpsc::Sender<wire::LinkId> tx);
  void set_link_identified_channel(platform::mpsc::Sender<std::pair<wire::LinkId, wire::IdentityHash>> tx);
  std::expected<void, LinkPacketConfigurationError> set_link_packet_channel(
      platform::mpsc::Sender<std::pair<Bytes, wire::LinkId>> tx);
  std::expected<void, LinkPacketConfigurationError> set_inbound_link_packet_channel(
      platform::mpsc::Sender<InboundLinkPacket> tx);
  void set_link_packet_proof_channel(platform::mpsc::Sender<LinkPacketProof> tx);
  void set_outbound_resource_proof_channel(platform::mpsc::Sender<LinkResourceProof> tx);
  void set_resource_completion_channel(platform::mpsc::Sender<ResourceCompletion> tx);
  void set_resource_event_channel(platform::mpsc::Sender<LinkResourceEvent> tx);
  void set_channel_message_channel(platform::mpsc::Sender<LinkChannelMessage> tx);
  void set_destination_delivery_proof_channel(platform::mpsc::Sender<DestinationDeliveryProof> tx);
  void set_accounting_event_channel(platform::mpsc::Sender<LinkManagerAccountingEvent> tx);
  void set_inbound_raw_channel(platform::mpsc::Sender<Bytes> tx);
  void set_link_endpoint_dispatch_handle(transport::LinkEndpointDispatchHandle handle);
  void set_request_handler(std::function<std::optional<Bytes>(const wire::LinkId&, const link::PathHash&, Bytes)> handler);
  void set_announce_handler(std::function<void()> handler);
  // Calls the announce handler; an exception from it is logged and goes no further.
  void run_announce_handler();
  void set_resource_accept_handler(std::function<bool(const wire::LinkId&, const protocol::ResourceAdvertisement&)> handler);
  void set_link_identity_gate(std::function<bool(const wire::LinkId&, const wire::IdentityHash&)> gate);
  bool register_request_handler_boxed(const std::string& path, std::uint8_t policy,
                                      std::vector<wire::IdentityHash> allowed, std::uint8_t compression,
                                      RegisteredRequestHandler::Immediate handler);
  bool register_deferred_request_handler(const std::string& path, std::uint8_t policy,
                                         std::optional<std::vector<wire::IdentityHash>> allowed,
                                         std::uint8_t compression, std::uint64_t max_response_size,
                                         std::function<void(DestinationRequest, DeferredRequestResponder)> handler);
  std::expected<void, protocol::ChannelError> register_channel_message_type(std::uint16_t message_type);
  // Managers whose owners install no resource output (remote management, the blackhole
  // publisher) set AcceptNone; requests and responses are not affected.
  void set_resource_strategy(std::uint8_t strategy);
  // Requests that arrive as resources are decoded whole before any handler can refuse them; a
  // manager whose requests always fit one packet (remote management) refuses them unread.
  bool accept_request_resources = true;
  // Links held at once (active, or waiting for their endpoint); a link request beyond it is
  // refused before any key work, with a thinned warning. Unset, the manager sets no bound itself.
  std::optional<std::size_t> link_limit;
  std::uint64_t link_requests_refused = 0;
  std::expected<crypto::X25519PublicKey, DestinationControlError> enable_persistent_ratchets(const std::string& path,
                                                                                           bool enforce);

  // Nothing is waiting on the actor for this manager any more.
  bool endpoint_work_drained() const;

  // --- the record (owned by the manager's task; tests read it directly) ---
  std::optional<transport::LinkEndpointDispatchHandle> dispatch_handle;
  std::unordered_map<wire::LinkId, transport::LinkEndpointDispatchToken> endpoint_tokens;
  std::vector<PendingPacketDispatch> pending_dispatches;
  std::shared_ptr<platform::Notify> receipt_notify = std::make_shared<platform::Notify>();
  transport::TransportMessageSender transport;
  platform::mpsc::Receiver<transport::DestinationEvent> destination_events;
  std::deque<transport::TransportMessage> pending_announces;
  std::deque<transport::TransportMessage> pending_control;
  std::vector<PendingLinkEndpointSend> pending_sends;
  std::vector<PendingResponderEndpointCleanup> pending_cleanups;
  platform::mpsc::UnboundedSender<transport::LinkEndpointLifecycleEvent> lifecycle_tx;
  platform::mpsc::UnboundedReceiver<transport::LinkEndpointLifecycleEvent> lifecycle_rx;
  std::unordered_map<wire::LinkId, PendingResponderEndpointBind> pending_binds;
  std::unordered_map<wire::LinkId, ResponderEndpointOwnership> endpoint_ownership;
  std::unordered_map<wire::LinkId, std::uint64_t> endpoint_generations;
  std::unordered_map<wire::LinkId, ResponderEndpointTombstone> tombstones;
  std::unordered_map<wire::LinkId, ActiveLink> active_links;
  std::optional<crypto::Ed25519PrivateKey> signing_key;
  std::optional<identity::Destination> destination;
  std::optional<identity::Identity> identity;
  std::optional<identity::PersistentRatchetRing> persistent_ratchets;
  std::shared_ptr<platform::Notify> deferred_notify = std::make_shared<platform::Notify>();
  std::function<void()> announce_handler;
  std::optional<platform::mpsc::Sender<wire::LinkId>> link_established_tx;
  // Every output is bounded: what a full one cannot take is dropped and counted
  // (`refusals.output_items`), never waited for.
  std::optional<platform::mpsc::Sender<DestinationDeliveryProof>> delivery_proof_tx;
  std::optional<platform::mpsc::Sender<LinkManagerAccountingEvent>> accounting_tx;
  std::optional<platform::mpsc::Sender<Bytes>> inbound_raw_tx;
  std::optional<platform::mpsc::Sender<LinkResponse>> link_response_tx;
  std::optional<platform::mpsc::Sender<std::pair<wire::LinkId, wire::IdentityHash>>> link_identified_tx;
  std::optional<platform::mpsc::Sender<LinkChannelMessage>> channel_message_tx;
  std::optional<platform::mpsc::Sender<InboundLinkPacket>> inbound_link_packet_tx;
  std::optional<platform::mpsc::Sender<std::pair<Bytes, wire::LinkId>>> link_packet_tx;
  std::optional<platform::mpsc::Sender<LinkPacketProof>> link_packet_proof_tx;
  std::optional<platform::mpsc::Sender<LinkResourceProof>> resource_proof_tx;
  std::optional<platform::mpsc::Sender<wire::LinkId>> link_closed_tx;
  LegacyNoticeQueues legacy_notifications;
  // Link requests still waiting for their RTT packet, by the interface they came on.
  std::unordered_map<std::uint64_t, std::size_t> half_open_links;
  LinkManagerRefusals refusals;
  std::uint64_t next_awaited_proof = 0;

  // Requests: handlers by path hash, the two catch-alls, and the answers still to come.
  std::map<link::PathHash, RegisteredRequestHandler> request_handlers;
  std::function<std::optional<Bytes>(const wire::LinkId&, const link::PathHash&, Bytes)> request_handler;
  std::function<RequestOutcome(const wire::LinkId&, const link::PathHash&, Bytes)> secondary_request_handler;
  std::vector<PendingDeferredRequest> pending_deferred_requests;
  std::vector<DeferredResourceLease> deferred_resource_leases;
  std::deque<PendingHandlerCall> pending_handler_calls;
  std::vector<RunningHandlerCall> running_handler_calls;
  // Handler calls refused because the call queue was at one of its bounds (their requests got no
  // answer).
  std::uint64_t refused_handler_calls = 0;
  // The registration the next request handler gets.
  std::uint64_t next_handler_registration = 1;
  // Set while the manager runs as a task: synchronous handlers then leave its worker threads.
  bool run_handlers_off_task = false;

  // Resources.
  std::map<std::pair<wire::LinkId, protocol::ResourceHash>, InboundResourceLifecycle> inbound_lifecycles;
  std::set<std::pair<wire::LinkId, protocol::ResourceHash>> started_inbound_lifecycles;
  std::optional<platform::mpsc::Sender<LinkResourceEvent>> resource_event_tx;
  std::optional<platform::mpsc::Sender<ResourceCompletion>> resource_completion_tx;
  std::optional<platform::mpsc::Sender<std::pair<Bytes, wire::LinkId>>> resource_data_tx;
  std::function<bool(const wire::LinkId&, const protocol::ResourceAdvertisement&)> resource_accept_handler;
  // Vets the identity a peer presents on a link; true allows it.
  std::function<bool(const wire::LinkId&, const wire::IdentityHash&)> link_identity_gate;
  std::map<wire::IdentityHash, wire::LinkId> identity_links;
  std::shared_ptr<IdentifiedLinks> identified_links = std::make_shared<IdentifiedLinks>();

  // Inbound packets waiting for the application's verdict, and their budgets.
  std::unordered_map<wire::LinkId, std::shared_ptr<inbound_link_packet::PacketEpoch>> packet_epochs;
  std::vector<PendingInboundPacket> pending_inbound_packets;
  std::unordered_set<wire::LinkId> ignored_packet_links;
  // Proved data the application's full output could not take (counted, never blocked on).
  std::uint64_t dropped_proved_packets = 0;

  wire::DestHash destination_hash;
  std::string app_name;
  std::uint64_t next_endpoint_generation = 1;
  bool implicit_proofs = true;
  std::uint8_t resource_strategy = 2;
  std::uint8_t proof_strategy_override = 0x20;
  // Channel message types the application registered, in order, each below 0xF000.
  std::vector<std::uint16_t> channel_message_types;
  // The window last reported for each (link, logical resource) on the accounting output.
  std::map<std::pair<wire::LinkId, protocol::ResourceHash>, std::pair<platform::Instant, platform::Duration>>
      reported_resource_windows;

  const Clock& clock() const { return *clock_; }

 private:
  using LifecycleChannel = std::pair<platform::mpsc::UnboundedSender<transport::LinkEndpointLifecycleEvent>,
                                     platform::mpsc::UnboundedReceiver<transport::LinkEndpointLifecycleEvent>>;
  LinkManager(transport::TransportMessageSender transport_tx,
              platform::mpsc::Receiver<transport::DestinationEvent> events, LifecycleChannel lifecycle,
              const Clock& clock);

  void handle_link_request(const transport::DestinationEvent::LinkRequest& request);
  std::uint64_t take_endpoint_generation();
  void drain_after_transport_closed();
  bool poll_packet_dispatches();
  bool poll_responder_binds();
  bool poll_staged_sends();
  bool poll_endpoint_cleanups();
  bool poll_endpoint_finalizations();
  bool drain_lifecycle_events();

  const Clock* clock_;
};

}  // namespace cvn::linkengine
