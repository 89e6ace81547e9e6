// `EpmRouter`, the message daemon's router: the outbound queue and its planning passes (opportunistic,
// direct, propagated), the background stamp searches, the recipients' stamp costs and the ticket
// store, and the tables the inbound side, the relay peers and the periodic jobs work on. Owned by
// the message daemon's runner, which drives it from its main task and carries out its actions.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cvn/crypto/keyed_hash.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/io_error.hpp"
#include "epistra/message/admission_records.hpp"
#include "epistra/message/deferred_stamp.hpp"
#include "epistra/message/draft.hpp"
#include "epistra/message/error.hpp"
#include "epistra/message/inbound_resource.hpp"
#include "epistra/message/message.hpp"
#include "epistra/message/peer.hpp"
#include "epistra/message/persist.hpp"
#include "epistra/message/propagation.hpp"
#include "epistra/message/ticket.hpp"

namespace cvn::platform {
class Runtime;
}

// The routing actor's message type stays out of this header (its definition is one of the
// heaviest headers of the stack); only its sender is named.
namespace cvn::transport {
struct TransportMessage;
using TransportMessageSender = platform::mpsc::Sender<TransportMessage>;
}  // namespace cvn::transport

namespace epistra::message {

// A queued message older than this (by its own timestamp) expires: 30 days.
inline constexpr double kOutboundMaxAge = 2'592'000.0;
// Counted attempts after which a queued message fails.
inline constexpr std::uint32_t kMaxDeliveryAttempts = 6;
// The longest payload (the wire image after its 96-byte header) one opportunistic packet carries.
inline constexpr std::size_t kOpportunisticMaxPayload = 311;
// A recipient's announced stamp cost is used for this long after it was recorded: 45 days.
inline constexpr double kStampCostLifetime = 3'888'000.0;
// Recipients whose stamp costs are cached at most. Costs come from announces, which any peer can
// make for as many destinations as it likes; a known recipient still renews its entry.
inline constexpr std::size_t kMaxStampCostEntries = 16'384;
// Downloads reserved and not yet committed or aborted, at most.
inline constexpr std::size_t kMaxInboundReservations = 65'536;
// Ids each delivery cache (local deliveries, locally processed) holds at most. Every new inbound
// message adds one, and ids otherwise leave only after 180 days; this many still fit a state file
// when every id byte takes its longest form.
// A full cache forgets its oldest eighth.
inline constexpr std::size_t kMaxDeliveryCacheEntries = 786'432;
// Job ticks closer together than this run nothing.
inline constexpr double kJobInterval = 3.6;
// Relayed messages older than this are culled by the periodic jobs (30 days).
inline constexpr std::uint64_t kRelayMessageMaxAge = 2'592'000;

struct RouterConfig {
  // At most this many messages acted upon per planning pass; none: no bound.
  std::optional<std::size_t> outbound_pass_limit;
  // Byte limit of the relay index's weight culling; none: no weight culling.
  std::optional<std::uint64_t> relay_storage_limit;
  bool process_outbound = true;
  bool deferred_stamps = true;
  std::uint64_t autopeer_maxdepth = 4;
  std::uint8_t remote_peering_cost_max = 26;
  std::uint64_t max_peers = 20;
  bool enable_node = false;
  bool autopeer = true;

  // Read only by the owner: the node's name and its advertised relay terms (limits in kilobytes).
  std::optional<std::string> node_name;
  std::uint8_t propagation_stamp_cost = 16;
  std::uint8_t propagation_stamp_cost_flexibility = 3;
  std::uint8_t peering_cost = kDefaultPeeringCost;
  std::uint64_t propagation_transfer_limit = 256;
  std::uint64_t propagation_sync_limit = 10'240;
};

// The state of a reusable link to a recipient, as the owner reports it. Byte 1 reads as Stale; a
// byte above 4 reads as Absent, the state that counts attempts, so such a message still ends.
enum class ReusableLinkState : std::uint8_t { Stale = 0, Absent = 2, Busy = 3, Ready = 4 };

struct DirectRouteSnapshot {
  // Hops 0 is stored as 1.
  DirectRouteSnapshot(const Hash16& destination_hash, std::uint8_t hops);

  Hash16 destination_hash{};
  std::uint8_t hops = 1;
  friend bool operator==(const DirectRouteSnapshot&, const DirectRouteSnapshot&) = default;
};

struct DirectDeliveryPlanInput {
  std::optional<DirectRouteSnapshot> route;
  bool path_known = false;
  ReusableLinkState link_state = ReusableLinkState::Absent;
};

struct DirectDeliveryPlan {
  struct UseReusableLink {
    friend bool operator==(const UseReusableLink&, const UseReusableLink&) = default;
  };
  struct WaitForReusableLink {
    friend bool operator==(const WaitForReusableLink&, const WaitForReusableLink&) = default;
  };
  struct StartNewLink {
    std::uint8_t hops = 1;
    friend bool operator==(const StartNewLink&, const StartNewLink&) = default;
  };
  struct RequestPath {
    bool drop_existing = false;
    friend bool operator==(const RequestPath&, const RequestPath&) = default;
  };
  struct DeferTerminalFailure {
    friend bool operator==(const DeferTerminalFailure&, const DeferTerminalFailure&) = default;
  };
  struct Fail {
    friend bool operator==(const Fail&, const Fail&) = default;
  };
  // In code order 0..5.
  using Variant = std::variant<UseReusableLink, WaitForReusableLink, StartNewLink, RequestPath, DeferTerminalFailure, Fail>;

  Variant value;

  std::uint8_t code() const { return static_cast<std::uint8_t>(value.index()); }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  // The variant's name with its field: "StartNewLink { hops: 2 }".
  std::string debug() const;

  friend bool operator==(const DirectDeliveryPlan&, const DirectDeliveryPlan&) = default;
};

// The decision for one direct message; changes its bookkeeping (attempts, times, progress, state).
DirectDeliveryPlan plan_direct_delivery(EpMessage& message, DirectDeliveryPlanInput input, double now);

// One decision of a planning pass, for the owner to carry out.
struct OutboundAction {
  // Left the queue with its attempts spent (state 255, failed callback run).
  struct Failed {
    EpMessage message;
  };
  // Left the queue older than 30 days (state 255, failed callback run).
  struct Expired {
    EpMessage message;
  };
  // A copy of a message that stays queued (state 2).
  struct Direct {
    EpMessage message;
    Hash16 destination_hash{};
    DirectDeliveryPlan plan;
  };
  // Left the queue (state 2), for the outbound propagation node.
  struct Propagated {
    EpMessage message;
    Hash16 node_hash{};
  };
  // Left the queue (state 4, progress 0.5), for one packet to the recipient.
  struct Opportunistic {
    EpMessage message;
    Hash16 destination_hash{};
  };
  std::variant<Failed, Expired, Direct, Propagated, Opportunistic> value;

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  const EpMessage& message() const;
};

// A download reserved before its durable admission.
struct InboundReservation {
  MessageId message_id{};
  std::uint64_t number = 0;
  friend bool operator==(const InboundReservation&, const InboundReservation&) = default;
};

// The facts of one propagation-node announce that automatic peering works from.
struct AutopeerAnnounce {
  DestinationHash destination_hash{};  // the node's propagation destination
  double timebase = 0.0;
  std::optional<double> transfer_limit;
  std::optional<double> sync_limit;
  std::optional<std::uint8_t> stamp_cost;
  std::optional<std::uint8_t> stamp_cost_flexibility;
  std::optional<std::uint8_t> peering_cost;
  std::optional<PeerMetadata> metadata;
  std::optional<std::uint8_t> hops;
};

// A detached copy of the router's durable state; its save needs nothing of the router, so it may
// run on the blocking pool while the router goes on.
struct RouterStateSnapshot {
  persist::StampCosts stamp_costs;
  TicketPersistenceSnapshot tickets;
  persist::MessageTimes local_deliveries;
  persist::MessageTimes locally_processed;
  PersistedNodeStats node_stats;

  // Each file durably, stopping at the first failure.
  std::expected<void, cvn::platform::IoError> save_state(const std::string& dir) const;
};

class SendError {
 public:
  enum class Kind { Ticket, NoOutboundPropagationNode };

  static SendError ticket(TicketPreparationError error) { return SendError(std::move(error)); }
  static SendError no_outbound_propagation_node(EpMessage message) { return SendError(std::move(message)); }

  Kind kind() const { return value_.index() == 0 ? Kind::Ticket : Kind::NoOutboundPropagationNode; }
  // The ticket error's text, or "attempt to send propagated message with no outbound propagation
  // node configured".
  std::string message() const;
  // The refused message (NoOutboundPropagationNode), its failed callback already run.
  const EpMessage* refused() const { return std::get_if<EpMessage>(&value_); }

 private:
  explicit SendError(TicketPreparationError error) : value_(std::move(error)) {}
  explicit SendError(EpMessage message) : value_(std::move(message)) {}
  std::variant<TicketPreparationError, EpMessage> value_;
};

// What the owner knows about reaching a direct message's recipient; nothing reads as no route,
// no path, no link.
using DirectPlanLookup = std::function<std::optional<DirectDeliveryPlanInput>(const Hash16& destination)>;

class EpmRouter {
 public:
  // Records the runtime current at the call (if any) for background stamp searches.
  explicit EpmRouter(RouterConfig config, const cvn::platform::Clock& clock = cvn::platform::system_clock());
  // Sets the active stamp search's cancel flag; the runtime still waits for the job as it goes.
  ~EpmRouter();
  EpmRouter(EpmRouter&& other) noexcept;
  EpmRouter& operator=(EpmRouter&&) = delete;
  EpmRouter(const EpmRouter&) = delete;
  EpmRouter& operator=(const EpmRouter&) = delete;

  // --- wiring ---
  // Keeps the sender for the owner (dropping an earlier one); the router never sends on it. A
  // template so that it is compiled where it is called, where the actor's message type is known.
  template <std::same_as<cvn::transport::TransportMessageSender> Sender>
  void set_transport(Sender sender) {
    transport_ = std::make_shared<Sender>(std::move(sender));
  }
  const cvn::transport::TransportMessageSender* transport_sender() const { return transport_.get(); }
  // The runtime recorded at construction.
  cvn::platform::Runtime* runtime() const { return runtime_; }

  // --- outbound ---
  // The recipient's learned ticket, the recipient's cached stamp cost (when the draft has none and
  // it is not 0), then the reply ticket.
  std::expected<OutboundTicketIntent, TicketPreparationError> prepare_outbound(EpMessageDraft& draft);
  std::expected<void, MessageError> submit_signed(SignedEpMessage message);
  std::expected<void, SendError> try_send(EpMessage message);
  std::vector<OutboundAction> process_outbound_with_direct(const DirectPlanLookup& lookup);
  bool defer_outbound_for_path_request(const MessageId& message_id, double now);
  std::size_t trigger_outbound_for_delivery_announce(const Hash16& destination_hash);
  std::size_t trigger_outbound_for_propagation_node_announce(const Hash16& destination_hash, ByteSpan app_data);
  bool mark_outbound_failed(const MessageId& message_id);
  bool mark_outbound_rejected(const MessageId& message_id);
  bool mark_outbound_delivered(const MessageId& message_id);
  void complete_outbound_message(EpMessage message);
  void process_deferred_stamps();

  // --- stamp costs ---
  // False when the cache is full and the recipient is not in it.
  bool set_stamp_cost(const Hash16& destination_hash, std::uint8_t cost);
  std::optional<std::uint8_t> get_stamp_cost(const Hash16& destination_hash) const;
  void cull_stamp_costs();
  const persist::StampCosts& stamp_costs() const { return stamp_costs_; }

  // --- tickets ---
  bool learn_ticket_from_inbound(const EpMessage& message);
  bool validate_stamp_with_tickets(const MessageId& message_id, ByteSpan stamp, std::uint8_t target_cost,
                                   const Hash16& source_hash) const;

  // --- inbound ---
  // None when the id is already reserved (or the table is full).
  std::optional<InboundReservation> reserve_inbound(const EpMessage& message);
  // True when the message is to be delivered to the local user now.
  bool commit_inbound(const InboundReservation& reservation, const EpMessage& message,
                      const admission::AdmissionRecord& record, const EpMessage* received);
  // A stale reservation (an older number) changes nothing.
  void abort_inbound(const InboundReservation& reservation);
  bool deliver_inbound(const EpMessage& message, bool allow_duplicate);
  // Takes a delivered id back out of the delivery record (its file could not be written), so the
  // sender's next copy is delivered again. False when the id was not recorded.
  bool forget_inbound_delivery(const MessageId& message_id);

  // --- configuration lists ---
  void ignore_destination(const Hash16& destination_hash);
  void allow_control(const Hash16& identity_hash);
  void prioritise(const Hash16& destination_hash, std::uint8_t level);

  // --- relay peers ---
  // False, dropping the peer, when the table already holds `max_peers`.
  bool add_peer(EpmPeer peer);
  void remove_peer(const DestinationHash& destination_hash);
  // True when a peer was added or an existing one took the announce.
  bool autopeer(AutopeerAnnounce announce);
  void rotate_peers();
  // Peers due for a sync that have not been offered `generation`, the alive ones preferred, sorted
  // by destination hash.
  std::vector<OutboundOfferPolicy> sync_peer_policies_for_store(std::uint64_t generation) const;

  // --- periodic jobs ---
  void run_jobs_tick();
  void run_periodic_jobs();

  // --- state ---
  // Draws the next ticket revision.
  RouterStateSnapshot state_snapshot() const;
  std::expected<void, cvn::platform::IoError> save_state(const std::string& dir) const;
  // Stops at the first failure; what was replaced before it stays replaced. Absent files load empty.
  std::expected<void, cvn::platform::IoError> load_state(const std::string& dir);

  // --- inbound resources ---
  std::vector<InboundResourceSnapshot> handle_inbound_resource_event(const InboundResourceEvent& event);
  void set_inbound_resource_cancel_sender(InboundResourceCancelSender sender);

  // --- what the owner reads ---
  const std::vector<EpMessage>& outbound_queue() const { return outbound_; }
  const std::map<MessageId, SignedEpMessage>& deferred_stamp_messages() const { return deferred_; }
  // The message whose stamp is being searched, and the search's cancel flag.
  struct StampJobView {
    MessageId message_id{};
    CancelFlag cancel;
  };
  std::optional<StampJobView> active_stamp_job() const;

  // --- tables of the inbound side, the relay peers and the periodic jobs ---
  RouterConfig config;
  std::vector<Hash16> control_allowed;
  std::vector<Hash16> ignored_list;
  std::vector<Hash16> static_peers;
  std::map<DestinationHash, EpmPeer> peers;
  PropagationStore relay_index;
  TicketStore ticket_store;
  std::weak_ptr<const TicketBarrier> ticket_barrier;
  std::map<Hash16, std::uint8_t> prioritised_levels;
  std::function<void(const EpMessage&)> inbound_delivery_callback;
  InboundResourceTracker inbound_resources;
  std::unordered_map<MessageId, std::uint64_t, cvn::crypto::KeyedHash> inbound_reservations;
  std::uint64_t job_runs = 0;
  double last_job_run = 0.0;
  PersistedNodeStats node_stats;
  std::uint64_t reservation_counter = 0;
  // Destination hash -> expiry; entries not later than now leave every 6th job run. Nothing here
  // inserts into it.
  std::map<DestinationHash, double> deadlines;
  // The relay node propagated messages go to; set by the owner.
  std::optional<Hash16> outbound_propagation_node;

 private:
  struct ActiveStampJob {
    MessageId message_id{};
    DeferredStampJob job;
  };

  double now() const;
  // Records `id` at `at` in one delivery cache, making room first when it is full.
  void record_delivery_id(std::unordered_map<TransientId, double, cvn::crypto::KeyedHash>& cache,
                          const TransientId& id, double at);
  void run_inbound_delivery_callback(const EpMessage& message);
  // Moves the message at `index` out of the queue.
  EpMessage take_outbound(std::size_t index);
  std::optional<EpMessage> take_outbound(const MessageId& message_id);
  // Finalises with `stamp` and queues; a message that cannot be finalised fails.
  void finish_deferred(SignedEpMessage message, const RecipientStamp& stamp);
  // A deferred message that will not be sent: logged with its id and failed.
  void fail_deferred(EpMessage message, std::string_view text, std::string_view reason);

  const cvn::platform::Clock* clock_;
  cvn::platform::Runtime* runtime_ = nullptr;
  std::shared_ptr<cvn::transport::TransportMessageSender> transport_;
  std::vector<EpMessage> outbound_;
  std::map<MessageId, SignedEpMessage> deferred_;
  std::optional<ActiveStampJob> active_job_;
  persist::StampCosts stamp_costs_;
  std::uint64_t refused_stamp_costs_ = 0;
  std::uint64_t refused_reservations_ = 0;
};

}  // namespace epistra::message
