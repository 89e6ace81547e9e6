// What the sync task's units share and its users need not see: the task's whole state with the
// routing actor's outbox, its event channels, the link and the pending endpoint records.
#pragma once

#include "cvn/link/link.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/protocol/resource_inbound.hpp"
#include "cvn/protocol/resource_outbound.hpp"
#include "cvn/transport/link_endpoint_dispatch.hpp"
#include "cvn/transport/link_messages.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/flags.hpp"
#include "epistra/propagation/actor_outbox.hpp"
#include "epistra/propagation/propagation_node.hpp"
#include "epistra/propagation/propagation_sync/propagation_sync.hpp"
#include "epistra/propagation/sync.hpp"

#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace epistra::propagation::propagation_sync {

using cvn::Bytes;
using cvn::ByteSpan;
namespace platform = cvn::platform;
namespace transport = cvn::transport;
namespace wire = cvn::wire;

struct PendingEndpointBind {
  Bytes rtt_packet;  // sent once the bind holds
  std::uint64_t interface_id = 0;
  platform::oneshot::Receiver<transport::LinkEndpointBindResult> reply;
};

struct PendingEndpointSend {
  wire::LinkId link_id;
  std::optional<platform::oneshot::Receiver<transport::LinkEndpointSendResult>> reply;
  bool final_send = false;  // the closing packet, which also unbinds the endpoint
};

struct PendingEndpointCleanup {
  wire::LinkId link_id;
  platform::oneshot::Receiver<transport::LinkEndpointUnbindResult> reply;
};

// What packing produced: the messages actually packed (in plan order), the payload and how many
// were asked for.
struct PreparedTransferBatch {
  std::vector<TransientId> ids;
  Bytes data;
  std::uint64_t wanted_count = 0;
};

// Payloads from this size on go as a chain of segments, each its own resource.
inline constexpr std::size_t kSegmentedPayloadSize = 1'048'576;

// Reads the planned messages (the unreadable left out) and packs them as [packing time, [bin, ...]].
PreparedTransferBatch pack_transfer_batch(const std::vector<PlannedMessageRead>& plans, std::uint64_t wanted_count,
                                          double packed_at);
// One encrypted resource below kSegmentedPayloadSize, numbered segments from there on.
std::expected<std::vector<cvn::protocol::OutboundTransfer>, cvn::protocol::ResourceError>
prepare_outbound_resource_transfers(ByteSpan payload, platform::Duration rtt, const cvn::link::LinkKeys& keys,
                                    const platform::Clock& clock);

// Counts of the warnings a peer can repeat, for thinning them.
struct SyncWarningCounts {
  std::uint64_t wrong_interface = 0;
  std::uint64_t send_rejected = 0;
};

// The task's two event channels; it keeps both ends of each.
struct SyncChannels {
  std::pair<transport::DestinationEventSender, platform::mpsc::Receiver<transport::DestinationEvent>> events;
  std::pair<platform::mpsc::UnboundedSender<transport::LinkEndpointLifecycleEvent>,
            platform::mpsc::UnboundedReceiver<transport::LinkEndpointLifecycleEvent>>
      lifecycle;
};

struct PropagationSyncTask::State {
  State(transport::TransportMessageSender actor, std::shared_ptr<SharedPropagationNode> shared_node,
        const platform::Clock& clock);
  State(transport::TransportMessageSender actor, std::shared_ptr<SharedPropagationNode> shared_node,
        const platform::Clock& clock, SyncChannels channels);

  // Channels and shared objects.
  ActorOutbox outbox;
  transport::DestinationEventSender events_tx;
  platform::mpsc::Receiver<transport::DestinationEvent> events_rx;
  platform::mpsc::UnboundedSender<transport::LinkEndpointLifecycleEvent> lifecycle_tx;
  platform::mpsc::UnboundedReceiver<transport::LinkEndpointLifecycleEvent> lifecycle_rx;
  std::shared_ptr<SharedPropagationNode> node;
  std::optional<cvn::link::IdentityPublicKey> identity_public_key;
  std::optional<cvn::crypto::Ed25519PrivateKey> signing_key;
  platform::Runtime* runtime = nullptr;  // found once, then kept
  const platform::Clock* clock;

  // The current sync.
  SyncState state = SyncState::Idle;
  std::optional<platform::Instant> state_since;
  std::optional<DestinationHash> requested_peer;
  std::optional<message::OutboundOfferPolicy> policy;
  std::optional<cvn::link::Link> link;
  std::optional<wire::LinkId> link_id;
  std::optional<std::uint64_t> bound_interface;
  std::optional<platform::oneshot::Receiver<std::expected<void, transport::LinkRequestDispatchError>>> link_request_reply;
  std::optional<PendingEndpointBind> pending_bind;
  std::vector<PendingEndpointSend> pending_sends;
  std::vector<PendingEndpointCleanup> pending_cleanups;
  bool final_packet_queued = false;

  // The offer.
  std::optional<platform::oneshot::Receiver<PreparedSyncOffer>> offer_rx;
  std::optional<PreparedSyncOffer> offer_inline;
  std::optional<std::uint64_t> offer_generation;
  bool offer_generation_processed = false;
  std::uint64_t offered_count = 0;
  // The id the peer's reply comes under, and that reply while it arrives as a resource.
  std::optional<cvn::link::RequestId> offer_request_id;
  std::optional<cvn::protocol::InboundTransfer> reply_transfer;

  // The transfer.
  std::optional<platform::oneshot::Receiver<PreparedTransferBatch>> batch_rx;
  std::optional<PreparedTransferBatch> batch_inline;
  std::optional<cvn::protocol::OutboundTransfer> active_transfer;
  std::deque<cvn::protocol::OutboundTransfer> remaining_segments;
  // The later segments of a chain, built on the blocking pool while the earlier ones travel.
  std::optional<platform::mpsc::UnboundedReceiver<std::expected<cvn::protocol::OutboundResource,
                                                                 cvn::protocol::ResourceError>>>
      segments_rx;
  std::uint64_t segments_pending = 0;
  platform::Duration segment_rtt{};
  std::vector<TransientId> ids_in_transfer;
  bool part_request_seen = false;
  std::optional<platform::Instant> transfer_started;
  std::uint64_t delivered_count = 0;
  std::uint64_t delivered_bytes = 0;
  std::uint64_t total_transfer_size = 0;
  std::optional<double> link_establishment_rate;

  // Results for the runner.
  std::vector<TransientId> newly_handled_ids;
  message::HandledIds handled_set;  // the same ids, for keeping the list free of duplicates
  std::optional<PropagationSyncOutcome> outcome;

  SyncWarningCounts warnings;

  // --- propagation_sync.cpp ---
  void enter(SyncState next);  // and starts the step timer
  // What the link's traffic and the actor's answers fail: a sync still running, never a finished one.
  void fail_running();
  void drop_transfer();  // batch, active transfer, remaining segments, ids in transfer, the reply resource
  bool start_sync(const DestinationHash& peer);
  void reset_per_sync();
  // The queueing rule towards the actor: false is a refusal (a full local queue also fails the sync).
  bool queue(transport::TransportMessage message);
  void flush_outbox();
  bool queue_endpoint_send(Bytes packet);
  bool queue_final_packet(ByteSpan close_payload);
  void queue_endpoint_cleanup(const wire::LinkId& link_id);
  bool send_link_packet(wire::PacketType type, wire::PacketContext context, ByteSpan payload);
  void add_newly_handled(const TransientId& id);
  void finish();
  void cleanup_sync();
  void complete_sync_on_node();
  platform::Runtime* blocking_runtime();
  void tick();
  void tick_link();
  void prepare_and_send_offer();

  // --- events.cpp ---
  void poll_link_request();
  void poll_endpoint_control();
  void poll_endpoint_sends();
  void poll_endpoint_cleanups();
  void poll_lifecycle_events();
  void poll_pending_bind();
  void drain_events(const PeerIdentityKeys& keys);
  void handle_inbound_packet(const transport::DestinationEvent::InboundPacket& packet, const PeerIdentityKeys& keys);
  void handle_link_proof(ByteSpan proof, const cvn::crypto::Ed25519PublicKey& key,
                         const transport::DestinationEvent::InboundPacket& packet);
  void handle_offer_reply(const OfferResponse& reply);
  void handle_link_close(std::optional<ByteSpan> payload);
  void abandon_transfer();

  // --- transfer.cpp ---
  // An offer too large for one packet goes to the peer as a request resource; false when it
  // cannot be built.
  bool start_offer_resource(const Bytes& plaintext, const cvn::link::RequestId& request_id);
  void prepare_transfer_for_ids(std::vector<TransientId> ids);
  void drive_transfer();
  void drive_active_transfer();
  // The first segment of a chain, with the builder of the rest started; nothing on a build error.
  std::optional<cvn::protocol::OutboundTransfer> start_segment_chain(platform::Runtime& rt, ByteSpan payload,
                                                                     const cvn::link::LinkKeys& keys);
  // Takes the next segment the builder finished; false while none is there (or the chain failed).
  bool take_built_segment();
  bool send_resource_packet(wire::PacketContext context, ByteSpan payload);
  // Whether an encrypted cancel from the peer names the resource `hash`.
  bool cancels(ByteSpan payload, ByteSpan hash) const;
  void complete_active_transfer_segment();
  void handle_resource_packet(wire::PacketContext context, ByteSpan payload);

  // --- reply.cpp ---
  // The largest response the offer's ids can honestly need.
  std::uint64_t reply_size_limit() const;
  void handle_reply_advertisement(ByteSpan payload);
  void handle_reply_part(ByteSpan part);
  void handle_reply_control(wire::PacketContext context, ByteSpan payload);  // hash-map updates, cancels
  void drive_reply_transfer();  // asks again for parts that did not come
  // Sends what the reply's transfer asks for; false when it failed or gave up.
  bool send_reply_action(const cvn::protocol::TransferAction& action);
  void complete_reply_transfer();
};


}  // namespace epistra::propagation::propagation_sync
