// The routing actor: the single owner of every routing table. It runs as one task and is reached
// only through its five channels and its 250 ms tick; no other task touches its state.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/announce_admission.hpp"
#include "cvn/transport/actor/inbound.hpp"
#include "cvn/transport/actor/link_endpoint.hpp"
#include "cvn/transport/actor/maintenance.hpp"
#include "cvn/transport/actor/path_recovery.hpp"
#include "cvn/transport/actor/path_request_admission.hpp"
#include "cvn/transport/actor/peer_warnings.hpp"
#include "cvn/transport/actor/recursive_discovery.hpp"
#include "cvn/transport/actor/verified_announces.hpp"
#include "cvn/transport/announce.hpp"
#include "cvn/transport/announce_dispatch.hpp"
#include "cvn/transport/background_egress.hpp"
#include "cvn/transport/blackhole.hpp"
#include "cvn/transport/hashlist.hpp"
#include "cvn/transport/link_endpoint_dispatch.hpp"
#include "cvn/transport/link_table.hpp"
#include "cvn/transport/local_registrations.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/transport/path_request_tags.hpp"
#include "cvn/transport/path_table.hpp"
#include "cvn/transport/actor/persistence.hpp"
#include "cvn/transport/rate_limit.hpp"
#include "cvn/transport/reverse_table.hpp"
#include "cvn/transport/traffic.hpp"
#include "cvn/transport/tunnel.hpp"
#include "cvn/wire/header.hpp"
#include "cvn/wire/receipt.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace cvn::transport {

// Wakes the actor to save its state; holds no data.
struct PersistRequest {};

// The actor found its own tables in a state they cannot be in. Thrown out of the handler that found
// it, it ends the actor's run like any fatal error of its task: the task unwinds, the actor and its
// receivers are dropped, and everyone holding one of its senders sees the channel closed. The
// rest of the process goes on (and may shut down in order).
class BrokenActorInvariant : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// What the message dispatch has done so far: how many messages ran a handler, how many of them
// were followed by the background-start step, and how often a handler withdrew background
// announcements. Read by status output and tests.
struct DispatchCounters {
  std::uint64_t handled = 0;
  std::uint64_t background_steps = 0;
  std::uint64_t background_withdrawals = 0;
};

// What one attempt to put a packet on an interface's outbound queue came to.
enum class InterfaceSendOutcome : std::uint8_t {
  Sent = 0,
  QueueFull = 1,
  Unregistered = 2,
  Closed = 3,
  Offline = 4,
  NotOutbound = 5,
  Rejected = 6,
};

// At most this many link ids are remembered with the interfaces that carried their requests, and
// at most this many interfaces per link id.
inline constexpr std::size_t kMaxLinkInterfaceOwners = 4096;
inline constexpr std::size_t kMaxInterfacesPerLink = 64;

// Files this process writes into the announce cache, beyond those its paths still name: each
// valid announce writes one, and the sweep only takes files that are minutes old, so a flood of
// announces would otherwise fill the disk between sweeps.
inline constexpr std::size_t kMaxCachedAnnounces = 100'000;

// A uniformly distributed value in [0, 0.5) seconds, to spread announce retransmissions.
double rand_window();
// Restarts this thread's spread from `seed`, so that a replay (a fuzz script) sees the same
// retransmission instants each time.
void seed_rand_window(std::uint64_t seed);
// The newest announce emission time among 10-byte random blobs (bytes 5-9, big-endian); 0 for none.
std::uint64_t path_timebase_from_random_blobs(std::span<const RandomBlob> blobs);
// The same over a path's blob FIFO.
std::uint64_t path_timebase_of(const std::deque<RandomBlob>& blobs);

// The error text of a failed non-blocking send to a destination's event channel.
const char* destination_send_error_text(bool full);

// Destination types as a packet header carries them.
inline constexpr std::uint8_t kPlainDestination = 2;
inline constexpr std::uint8_t kLinkDestination = 3;

class TransportActor {
 public:
  struct Created {
    std::unique_ptr<TransportActor> actor;
    TransportMessageSender sender;
  };

  // The actor with a 4096-slot main channel and a duplicate filter of 2,000,000 hashes.
  static Created create(const platform::Clock& clock = platform::system_clock());
  // A capacity of 0 is a programming error: it is logged and the process aborts.
  static Created create_with_capacity(std::size_t capacity, std::size_t hashlist_capacity,
                                      const platform::Clock& clock = platform::system_clock());

  TransportActor(const TransportActor&) = delete;
  TransportActor& operator=(const TransportActor&) = delete;
  ~TransportActor();

  // Replaces the storage path, then loads the routing state and the duplicate filter.
  void initialize_storage(std::filesystem::path path);

  // The run loop; consumes the actor and ends after its shutdown step.
  static asio::awaitable<void> run(std::unique_ptr<TransportActor> actor);

  // Applies the owner rule to one main-channel message and dispatches what it admits.
  void handle_message(TransportMessage message);
  void handle_admitted_message(TransportMessage message);

  void publish_blackhole_snapshot();

  // --- senders kept so that handles can be cloned from them -----------------------------------
  AnnounceDispatchHandle announce_dispatch_handle() const { return AnnounceDispatchHandle(announce_dispatch_tx_); }
  platform::mpsc::Sender<PersistRequest> persist_sender() const { return persist_tx_; }
  platform::mpsc::Sender<PathRecoveryRequest> path_recovery_sender() const { return path_recovery_tx_; }
  LinkEndpointDispatchHandle link_endpoint_dispatch_handle() const {
    return LinkEndpointDispatchHandle(link_endpoint_dispatch_tx_);
  }
  const std::shared_ptr<BlackholeSnapshot>& blackhole_snapshot() const { return blackhole_snapshot_; }
  const std::shared_ptr<SaveCoordination>& save_coordination() const { return save_coordination_; }
  const platform::Clock& clock() const { return *clock_; }

  // Replaced by the runtime before the loop starts with the flag it shares.
  void set_active_flag(std::shared_ptr<std::atomic<bool>> flag) { active_ = std::move(flag); }
  const std::shared_ptr<std::atomic<bool>>& active_flag() const { return active_; }

  // --- maintenance and admission (the actor's own upkeep) -------------------------------------
  void on_tick();
  void on_resume();
  // Each with the clock read now, or with the maintenance pass's one reading.
  void process_background_starts() { process_background_starts(now()); }
  void process_background_starts(double now);
  void cancel_background_announcements();

  void handle_announce_dispatch(AnnounceDispatchRequest request);
  bool admit_announce(std::uint64_t interface_id, SharedBytes packet, platform::Instant deadline,
                      std::shared_ptr<AnnounceReplySlot> reply, bool skip_policy_recheck,
                      std::optional<CachedResponseKey> cached_response);
  PreparedAnnounceOutcome try_prepared_announce(InterfaceEntry& entry, const SharedBytes& wire_packet);
  void finish_cached_response(const std::optional<CachedResponseKey>& key, const SharedBytes& packet,
                              std::uint64_t interface_id);
  static void complete_announce_reply(const std::shared_ptr<AnnounceReplySlot>& slot, AnnounceDispatchResult result);
  void retry_pending_announces();
  void report_announce_pressure(double now);
  void retire_announce_interface(std::uint64_t interface_id);
  // The offering step for an interface's next queued announce (run by the maintenance pass).
  BackgroundOfferOutcome offer_background_announce(std::uint64_t interface_id, const QueuedAnnounce& announce,
                                                   double now);

  // `t` is the caller's clock reading (the tick pass's one reading when the pass sends).
  void send_path_request(const wire::DestHash& destination, std::uint64_t interface_id, std::optional<Bytes> tag,
                         bool paced, double t);
  PathRequestOutcome try_admit_path_request(const wire::DestHash& destination, std::uint64_t interface_id,
                                            SharedBytes packet, bool paced, double now);
  void forward_path_request(const wire::DestHash& destination, std::optional<std::uint64_t> excluded_interface,
                            std::optional<Bytes> tag, bool paced);
  void on_automatic_path_request(const wire::DestHash& destination);
  bool queue_discovery_path_request(const wire::DestHash& destination, std::optional<std::uint64_t> source_interface,
                                    double now);
  void process_pending_discovery_path_requests() { process_pending_discovery_path_requests(now()); }
  void process_pending_discovery_path_requests(double now);
  void process_pending_path_request_admissions() { process_pending_path_request_admissions(now()); }
  void process_pending_path_request_admissions(double now);
  void retire_path_request_admissions(std::uint64_t interface_id);
  void retire_orphaned_discovery_admissions();
  void retire_recursive_path_request_admissions();

  bool begin_or_join_recursive_discovery(const wire::DestHash& destination, std::uint64_t requester_interface,
                                         double now);
  std::expected<DiscoveryAdmission, DiscoveryError> admit_discovery_requester(const wire::DestHash& destination,
                                                                              std::uint64_t requester_interface,
                                                                              double now);
  double recursive_discovery_timeout(std::uint64_t requester_interface) const;
  void finish_recursive_discovery(const wire::DestHash& destination, const SharedBytes& announce,
                                  std::uint64_t interface_id, double now);
  void cull_recursive_discovery(double now);
  void retire_recursive_discovery_interface(std::uint64_t interface_id);
  // A waiter's interface is still registered under the same outbound queue, sends, and is open.
  bool waiter_is_live(const DiscoveryWaiter& waiter) const;
  // Drops the waiters that are no longer live.
  void retain_live_requesters(DiscoveryOperation& operation) const;

  void recover_local_link_path(PathRecoveryRequest request);
  void record_route_attempt(const FailedRouteAttempt& attempt, const wire::DestHash& destination);

  void handle_link_endpoint_dispatch(LinkEndpointDispatchRequest request);
  LinkEndpointBindResult bind_link_endpoint(const LinkEndpointBinding& binding,
                                            platform::mpsc::UnboundedSender<LinkEndpointLifecycleEvent> lifecycle);
  LinkEndpointSendResult send_link_endpoint(const wire::LinkId& link_id, LinkEndpointRole role,
                                            LinkEndpointPacket packet);
  void retire_unpublished_link_endpoint(const LinkEndpointKey& key);
  void terminate_link_endpoint(const LinkEndpointKey& key, LinkEndpointTerminalReason reason);
  void notify_link_endpoint_terminal(LinkEndpointEntry entry, LinkEndpointTerminalReason reason);
  void terminate_link_endpoints_for_interface(std::uint64_t interface_id, LinkEndpointTerminalReason reason);
  void terminate_link_endpoints_for_link(const wire::LinkId& link_id);
  void terminate_shared_peer_link_endpoints();
  std::optional<LinkEndpointTerminalReason> drain_one_link_endpoint(const LinkEndpointKey& key);
  // Drains every bound endpoint once, in the order their keys were collected (the maintenance pass).
  void drain_link_endpoints();
  // The drain's barrier: the endpoint queues offered once more, then the outbound queues of the
  // online interfaces that still hold packets.
  void flush_egress(platform::oneshot::Sender<std::vector<InterfaceOutboundSender>> reply);
  // The bytes an endpoint will hand over, or none when the packet fails the endpoint's checks.
  // Accepting counts the packet as sent and enters it in the duplicate filter.
  std::optional<SharedBytes> prepare_link_endpoint_packet(const wire::LinkId& link_id, std::uint64_t interface_id,
                                                          const LinkEndpointPacket& packet);
  LinkEndpointSendResult enqueue_link_endpoint_packet(const LinkEndpointKey& key, SharedBytes bytes);
  LinkEndpointHandoff try_send_link_endpoint_raw(std::uint64_t interface_id, const wire::LinkId& link_id,
                                                 LinkEndpointRole role, const SharedBytes& bytes);
  // Ends what a failed hand-off leaves unusable: the endpoint, or its whole interface when the
  // interface's queue closed or it went offline. Returns the endpoint's terminal reason.
  LinkEndpointTerminalReason end_after_failed_handoff(const LinkEndpointKey& key, std::uint64_t interface_id,
                                                      LinkEndpointTerminalReason reason);

  void cleanup_known_destinations(double now);
  // Notes the record of `destination` as received at `received` and, past `max_recent_announces`,
  // drops the records received longest ago that are not retained.
  void note_recent_announce(const wire::DestHash& destination, double received);

  // Steps of the maintenance pass, each given the pass's one wall-clock reading.
  // Paths, reverse entries, tunnels, suppressions, route attempts, entries of vanished interfaces
  // and stale transit links; expired unvalidated links queue a re-discovery.
  void cull_tables(double now);
  void cull_stale_tunnel_paths(double now);
  void rediscovery_request_for_expired_link(const ExpiredLink& link, double now,
                                            std::unordered_set<wire::DestHash>& handled);
  void retransmit_announces(double now);
  // One held announce per registered interface re-enters inbound processing.
  void process_held_announces();
  // Drops queued announces a day old and cuts every queue to its newest 16,384.
  void expire_queued_announces(double now);
  // Sends (or offers to a background slot) at most one queued announce per interface.
  // `first`, where it waits in a queue, goes before the queue's own choice.
  void release_announce_queues(double now, const SharedBytes& first = nullptr);
  static void remove_queued(std::deque<QueuedAnnounce>& queue, const SharedBytes& packet);
  void cull_path_request_tags(double now);
  // Times out, settles and caps the tracked receipts.
  void check_receipts();
  void settle_receipt(const wire::TruncatedHash& hash, ReceiptUpdate update);
  void maybe_sweep_announce_cache(double now);

  // --- persistence --------------------------------------------------------------------------
  // The shutdown step waits for a hash list save already running in 20 ms sleeps, at most 15 s.
  static constexpr std::chrono::milliseconds kHashlistWaitStep{20};
  static constexpr std::chrono::seconds kHashlistWaitLimit{15};

  void load_state();
  void maybe_load_hashlist();
  RoutingSnapshot routing_snapshot() const;
  void save_state_async();
  void save_routing_state_async();
  void save_routing_state();
  // The routing files, then the duplicate filter once a save of it already running has ended.
  void save_state();
  // False, with a warning, when the hash list job is still running at `deadline` (real time).
  bool wait_for_hashlist_save_until(std::chrono::steady_clock::time_point deadline) const;
  void on_shutdown();
  void drain_pending_for_interface(std::uint64_t interface_id, const std::string& interface_name);
  void load_legacy_blackhole_if_ready();
  void cache_announce_to_disk(const wire::PacketHash& packet_hash, const SharedBytes& raw, std::uint64_t interface_id);
  std::optional<Bytes> cached_announce_raw(const wire::PacketHash& packet_hash) const;
  // The duplicate filter is written only with transport on, a storage directory and not as a
  // shared-instance client.
  bool hashlist_saves_allowed() const;
  // A routing save was attempted: the dirty flag clears and the last save time moves to now.
  void note_routing_save_attempt();
  // The record a restored path's cached announce gives, for a destination that has none yet
  // (true when it was added).
  bool add_recent_from_cached(const wire::DestHash& destination, std::uint8_t hops,
                              persistence::LegacyCachedAnnounce cached, double timestamp);

  // --- interfaces (registration and removal) -------------------------------------------------
  // False when the registration was dropped or refused before anything changed.
  bool register_interface(InterfaceEntry entry);
  void deregister_interface_with_link_reason(std::uint64_t interface_id, LinkEndpointTerminalReason reason);
  void clear_shared_connection_state();
  void set_transport_enabled(bool enabled);
  void set_transport_identity(const wire::IdentityHash& hash);
  void apply_transport_identity_policy();
  void on_shared_connection_lost();
  void on_shared_connection_restored(std::uint64_t interface_id);
  // --- inbound pipeline (actor/inbound) ---------------------------------------------------------
  // A received packet, access code included: counted, checked, filtered and handed to its handler.
  void on_inbound(InboundPacket packet);
  void on_inbound_inner(InboundPacket packet, bool from_cache);
  // A stored announce processed again (no interface, at most 500 bytes).
  void on_cached_announce(InboundPacket packet);
  // A held announce that ingress control lets out. Its bytes were counted and its access code was
  // checked and removed when it first arrived, so it re-enters after those steps; its interface
  // must still be registered and current and the packet within the interface's clear limit.
  void on_released_announce(HeldAnnounce announce);
  // The handlers by packet type, given the plain packet, its header (with the hop count raised for
  // the receiving hop) and the header's length.
  void process_announce(const SharedBytes& packet, const wire::PacketHeader& header, std::size_t header_len,
                        std::uint64_t interface_id);
  void process_link_request(const SharedBytes& packet, const wire::PacketHeader& header, std::size_t header_len,
                            std::uint64_t interface_id, const PacketMetrics& metrics);
  void process_proof(const SharedBytes& packet, const wire::PacketHeader& header, std::size_t header_len,
                     std::uint64_t interface_id, const PacketMetrics& metrics);
  void process_data(const SharedBytes& packet, const wire::PacketHeader& header, std::size_t header_len,
                    std::uint64_t interface_id, const PacketMetrics& metrics);

  // --- link transit, data packets and proofs (actor/link_transit, actor/data, actor/proof) -------
  // Where a packet stands toward the local clients of a shared instance.
  struct LocalClientFlags {
    bool from_local_client = false;      // it arrived on a registered local_client interface
    bool path_is_local_client = false;   // its destination's live path leaves on one
    bool concerns_local_client = false;  // the previous flag, or a reverse entry leads back to one
  };
  LocalClientFlags local_client_flags(const wire::DestHash& destination, std::uint64_t interface_id) const;
  struct ForwardCandidate {
    std::uint64_t interface_id = 0;
    SharedBytes packet;  // the packet as it leaves for the next hop
  };
  // The interface and rewritten packet for forwarding along the destination's live path, when this
  // node may forward it.
  std::optional<ForwardCandidate> transport_forward_candidate(const Bytes& packet, const wire::PacketHeader& header,
                                                              const LocalClientFlags& flags) const;
  // True when the link table handled the packet (forwarded or dropped); `kind` names it in logs.
  bool route_link_packet_via_link_table(const SharedBytes& packet, const wire::PacketHeader& header,
                                        std::uint64_t interface_id, std::string_view kind);
  // Both interfaces of the entry are still registered as they were when it was made.
  bool link_registration_is_current(const LinkEntry& entry) const;
  // Whether a link request proof may pass on along a transit entry; logs its refusals.
  bool validate_transit_lrproof(const Bytes& packet, const wire::PacketHeader& header, std::size_t header_len,
                                const LinkEntry& entry);
  void handle_inbound_path_request(const SharedBytes& packet, std::size_t header_len, std::uint64_t interface_id,
                                   const LocalClientFlags& flags);
  void handle_tunnel_synthesis(const SharedBytes& packet, std::size_t header_len, std::uint64_t interface_id);
  void handle_cache_request(const SharedBytes& packet, std::size_t header_len);

  // --- message handlers of the dispatch ------------------------------------------------------
  void on_outbound(OutboundPacket packet);
  void on_outbound_attached_message(OutboundPacket packet, std::uint64_t interface_id);
  void on_send_link_request(TransportMessage::SendLinkRequest message);
  void on_request_path_with_options(TransportMessage::RequestPathWithOptions message);
  void set_storage_paths(std::filesystem::path path);
  void set_blackhole_sources(std::vector<wire::IdentityHash> sources);
  void synthesize_tunnel(const SharedBytes& packet, std::uint64_t interface_id);
  LinkEndpointUnbindResult unbind_link_endpoint(const wire::LinkId& link_id, LinkEndpointRole role);
  LinkEndpointSendResult send_link_endpoint_exact(const LinkEndpointDispatchToken& token, SharedBytes packet);
  LinkEndpointSendResult send_link_endpoint_and_unbind(const wire::LinkId& link_id, LinkEndpointRole role,
                                                       LinkEndpointPacket packet);
  LinkEndpointSendResult send_link_endpoint_best_effort(const wire::LinkId& link_id, LinkEndpointRole role,
                                                        LinkEndpointPacket packet);
  // Ends an endpoint that was removed from the table with `Unbound`, then drops the link's local
  // registration when the endpoint was waiting to be unbound after its queue drained.
  void finish_unbound_link_endpoint(LinkEndpointEntry entry);

  // Routing of locally originated packets and sends to one interface.
  bool on_outbound_with_receipt_policy(const OutboundPacket& packet, bool generate_receipt);
  bool on_outbound_attached(const OutboundPacket& packet, std::uint64_t interface_id);
  std::expected<void, LinkRequestDispatchError> dispatch_link_request_checked(const OutboundPacket& packet);
  bool send_to_interface(std::uint64_t interface_id, const SharedBytes& packet);
  InterfaceSendOutcome try_send_to_interface(std::uint64_t interface_id, const SharedBytes& packet);
  bool is_local_client_interface(std::uint64_t interface_id) const;
  // The registration an event from `interface_id` carries, so its receiver can tell a replaced
  // registration under the same id; none when nothing is registered there.
  std::optional<InterfaceRegistrationStamp> registration_stamp(std::uint64_t interface_id) const;
  std::vector<std::uint64_t> local_client_interface_ids_except(std::uint64_t interface_id) const;
  // Whether a packet leaving on `interface_id` gets this node's local hops delta as its hop count.
  bool should_apply_delta(std::uint8_t destination_type, std::uint8_t hops, std::uint64_t interface_id) const;
  // The packet with the delta as its hop byte; rebuilt as a Header2 packet carrying this node's
  // transport id when `rebuild` is set and the node has one.
  SharedBytes mangle_hops(const Bytes& packet, const wire::PacketHeader& header, bool rebuild) const;

  // Announce and path-request broadcast (actor/broadcast).
  bool broadcast_on_interfaces(const SharedBytes& packet, std::optional<std::uint64_t> excluded_interface);
  bool interface_allows_announce(std::uint64_t interface_id, const wire::DestHash& destination,
                                 std::optional<std::uint64_t> excluded_interface);
  void broadcast_announce_on_interfaces(const SharedBytes& packet, std::optional<std::uint64_t> excluded_interface);
  Bytes transport_announce_from_raw(const Bytes& packet, const wire::DestHash& destination, std::uint8_t hops) const;
  std::optional<Bytes> path_response_from_cached_announce(const Bytes& packet, const wire::DestHash& destination,
                                                          std::uint8_t hops) const;
  void send_announce_to_local_clients(const Bytes& packet, const wire::DestHash& destination, std::uint8_t hops,
                                      std::uint64_t except_interface);
  void broadcast_path_request(const wire::DestHash& destination);
  bool suppress_path_interface(const wire::DestHash& destination, std::uint64_t interface_id, double duration);
  bool is_path_interface_suppressed(const wire::DestHash& destination, std::uint64_t interface_id, double now_secs);

  // Queries; the background-start step runs before the answer goes out.
  void on_rpc(TransportMessage::Rpc message);
  TransportQueryResponse handle_query(const TransportQuery& query);
  // The identity hashes of the public keys that recent announces carry.
  std::unordered_set<wire::IdentityHash> known_identities() const;
  // The interface a packet to the destination would leave on: its live path's (when registered),
  // else for a local destination the first shared-instance server; none otherwise.
  const InterfaceEntry* next_hop_interface(const wire::DestHash& destination) const;
  InterfaceStatRpcEntry interface_stats(const InterfaceEntry& entry, double wall, platform::Instant instant) const;
  Bytes remote_status(bool include_link_count) const;
  Bytes remote_path(const std::optional<wire::DestHash>& destination, std::optional<std::uint8_t> max_hops) const;
  // Marks the routing state changed and republishes the blocked-identity snapshot.
  void blackhole_table_changed();

  // Tunnels: a validated synthesis request on `interface_id`, the return of a tunnel's stored
  // paths onto its new interface, and the detaching of a removed interface's tunnels.
  void synthesize_tunnel_from_request(const TunnelId& tunnel_id, const TunnelRandomHash& random_hash,
                                      std::uint64_t interface_id);
  void restore_tunnel_paths(const TunnelId& tunnel_id, std::uint64_t interface_id);
  void void_tunnel_interface(std::uint64_t interface_id);

  // Local destinations, announce handlers, receipts, links and path waiters. Each returns whether
  // the dispatch runs the background-start step after it.
  bool on_local_message(TransportMessage::SendPacket& message);
  bool on_local_message(TransportMessage::SetReceiptTimeout& message);
  bool on_local_message(TransportMessage::RegisterDestination& message);
  bool on_local_message(TransportMessage::DeregisterDestination& message);
  bool on_local_message(TransportMessage::RegisterAnnounceHandler& message);
  bool on_local_message(TransportMessage::RegisterAnnounceSubscription& message);
  bool on_local_message(TransportMessage::DeregisterAnnounceHandler& message);
  bool on_local_message(TransportMessage::DeregisterAnnounceSubscription& message);
  bool on_local_message(TransportMessage::CacheRequest& message);
  bool on_local_message(TransportMessage::RegisterReceipt& message);
  bool on_local_message(TransportMessage::RegisterReceiptWithProof& message);
  bool on_local_message(TransportMessage::RegisterLink& message);
  bool on_local_message(TransportMessage::ActivateLink& message);
  bool on_local_message(TransportMessage::AwaitPath& message);
  void deregister_destination(const wire::DestHash& destination);
  void use_destination(const wire::DestHash& destination);
  void fire_path_waiters(const wire::DestHash& destination);
  // Answers false to every path waiter registered 15 s or more before `now_secs` and forgets
  // waiters whose requester has gone; the maintenance pass runs it.
  void expire_path_waiters(double now_secs);
  void request_announces_from_local_destinations();
  // Takes a concluded receipt out of the receipt tables and publishes its outcome on its watcher
  // (round-trip time, or timed out, or culled); a receipt still waiting stays.
  void finish_receipt(const wire::TruncatedHash& hash);

  // Logs through the current message's span, or plainly outside a dispatch.
  void frame_event(platform::log::Level level, std::string_view message,
                   std::initializer_list<platform::log::Field> fields = {}) const;

  // ====== state ================================================================================
  // Settings, identity and flags.
  std::optional<std::filesystem::path> storage_path;
  bool transport_enabled = false;
  std::optional<wire::IdentityHash> configured_transport_identity;
  std::optional<wire::IdentityHash> ephemeral_transport_identity;
  std::optional<wire::IdentityHash> effective_transport_id;
  bool keep_configured_identity = false;
  std::uint8_t local_hops_delta = 0;
  bool path_recovery = false;
  bool shared_instance_client = false;
  bool shared_connection_up = false;
  bool routing_state_dirty = false;
  // Set when the one load of the duplicate filter's file is attempted; never cleared.
  bool hashlist_loaded = false;
  bool cache_cleaning_enabled = false;
  double grace_started_at = 0.0;
  MaintenanceTimers timers;
  std::uint64_t destination_event_drops = 0;
  PeerWarnings peer_warnings;
  std::size_t hashlist_capacity;

  // Tables.
  PathTable path_table;
  AnnounceTable announce_table;
  RateTable rate_table;
  LinkTable link_table;
  ReverseTable reverse_table;
  TunnelTable tunnel_table;
  PacketHashlist packet_hashlist;
  PacketMetricsMap packet_metrics;
  BlackholeTable blackhole_table;
  std::map<std::uint64_t, InterfaceEntry> interfaces;
  // The ids registered as local clients, so that a packet on a node without any costs no walk of
  // the interfaces; each id is still checked against `interfaces` before it counts.
  std::set<std::uint64_t> local_client_ids;
  LocalRegistrations local;
  std::vector<wire::IdentityHash> blackhole_sources;
  std::unordered_map<wire::DestHash, RecentAnnounce> recent_announces;
  VerifiedAnnounces verified_announces;
  // (destination, received) per stored announce in arrival order; records of refreshed or removed
  // entries are skipped when met and compacted away once they outnumber the live ones.
  std::deque<std::pair<wire::DestHash, double>> recent_announce_order;
  std::size_t max_recent_announces = kMaxRecentAnnounces;
  PathRequestTags recent_path_request_tags;  // destination hash then request tag -> seen at
  std::unordered_map<wire::DestHash, std::uint64_t> local_client_path_requests;
  std::unordered_map<LinkEndpointKey, LinkEndpointEntry, LinkEndpointKeyHash> link_endpoints;
  std::deque<PendingAnnounce> pending_announces;
  std::uint64_t announce_retry_passes = 0;
  // Announce-table entries displaced by a path response, put back once the response is settled.
  std::unordered_map<wire::DestHash, AnnounceEntry> held_announces;
  std::map<std::uint64_t, OfferedAnnounce> offered_announces;
  AnnounceAdmissionCounters announce_counters;
  std::deque<PendingAdmission> pending_admissions;
  std::uint64_t path_request_retry_passes = 0;
  std::deque<PendingDiscoveryPathRequest> pending_discovery_path_requests;
  std::unordered_map<wire::DestHash, double> last_path_request;
  std::unordered_map<wire::DestHash, DiscoveryOperation> recursive_discoveries;
  std::unordered_map<FailedRouteAttempt, LocalLinkRouteAttempt, FailedRouteAttemptHash> failed_route_attempts;
  std::vector<PersistedPathEntry> staged_paths;
  std::vector<PersistedTunnelEntry> staged_tunnels;
  std::unordered_map<wire::TruncatedHash, wire::PacketReceipt> receipts;
  DispatchCounters dispatch_counters;
  TrafficCounter traffic;
  std::map<std::pair<wire::DestHash, std::uint64_t>, double> path_interface_suppressions;
  std::uint64_t queued_announces = 0;
  std::uint64_t replaced_announces = 0;
  // The announce-cache files this process wrote, oldest first; past the bound the oldest that no
  // path names is removed.
  std::deque<wire::PacketHash> announce_cache_written;
  std::size_t max_cached_announces = kMaxCachedAnnounces;
  // Set while a sweep of the announce cache runs on a blocking worker; the worker clears it.
  std::shared_ptr<std::atomic<bool>> announce_cache_sweep_in_flight = std::make_shared<std::atomic<bool>>(false);

 private:
  struct Channels;
  TransportActor(Channels& channels, std::size_t hashlist_capacity, const platform::Clock& clock);
  double now() const;

  const platform::Clock* clock_;
  platform::mpsc::Receiver<TransportMessage> main_rx_;
  platform::mpsc::Receiver<AnnounceDispatchRequest> announce_dispatch_rx_;
  platform::mpsc::Sender<AnnounceDispatchRequest> announce_dispatch_tx_;
  platform::mpsc::Receiver<PersistRequest> persist_rx_;
  platform::mpsc::Sender<PersistRequest> persist_tx_;
  platform::mpsc::Receiver<PathRecoveryRequest> path_recovery_rx_;
  platform::mpsc::Sender<PathRecoveryRequest> path_recovery_tx_;
  platform::mpsc::Receiver<LinkEndpointDispatchRequest> link_endpoint_dispatch_rx_;
  platform::mpsc::Sender<LinkEndpointDispatchRequest> link_endpoint_dispatch_tx_;
  std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<BlackholeSnapshot> blackhole_snapshot_ = std::make_shared<BlackholeSnapshot>();
  std::shared_ptr<SaveCoordination> save_coordination_ = std::make_shared<SaveCoordination>();
  void run_background_step();
  void register_receipt(TransportMessage::RegisterReceipt& m);

  bool replaying_cached_announce_ = false;  // set while a stored announce is processed again
  const wire::PacketHash* inbound_hash_ = nullptr;  // the hash of the packet being handled, if any

  std::optional<platform::log::Span> frame_span_;  // the span of the message being handled
  std::optional<platform::log::Span> inbound_span_;  // the span of the packet being received

  // Steps of the inbound pipeline after the access code (actor/inbound).
  void inbound_from_header(SharedBytes plain, std::uint64_t interface_id, const PacketMetrics& metrics);
  void inbound_event(platform::log::Level level, std::string_view message,
                     std::initializer_list<platform::log::Field> fields) const;
};

}  // namespace cvn::transport
