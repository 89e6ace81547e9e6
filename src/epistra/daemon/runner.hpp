// The message daemon's one stateful object: who the daemon is, its router and crypto state, every
// channel between the link managers, the daemon's background jobs and the main task, and the
// announce state. The main task owns it without a lock; others reach it only through its channels
// and the shared handles it hands out.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "cvn/identity/identity.hpp"
#include "cvn/linkengine/inbound_link_packet.hpp"
#include "cvn/node/announce_subscription.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/transport/link_endpoint_dispatch.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/types.hpp"
#include "epistra/daemon/announce_mailbox.hpp"
#include "epistra/daemon/background_jobs.hpp"
#include "epistra/daemon/checkpoint.hpp"
#include "epistra/daemon/control_state.hpp"
#include "epistra/daemon/daemon.hpp"
#include "epistra/daemon/downloads_jobs.hpp"
#include "epistra/daemon/epistrad_runtime.hpp"
#include "epistra/daemon/hook_outbox.hpp"
#include "epistra/daemon/peer_sync.hpp"
#include "epistra/daemon/pn_packet_pool.hpp"
#include "epistra/daemon/pn_get_workers.hpp"
#include "epistra/daemon/transport_staging.hpp"
#include "epistra/message/delivery_ratchet.hpp"
#include "epistra/message/persist.hpp"
#include "epistra/message/router.hpp"

namespace cvn::linkengine {
struct LinkManagerAccountingEvent;
struct LinkResourceEvent;
}  // namespace cvn::linkengine
namespace epistra::delivery {
struct DeliveryResult;
class LinkDeliveryManager;
struct BackchannelSendCommand;
}  // namespace epistra::delivery
namespace epistra::message {
struct PropagationNodeAnnounceData;
}
namespace epistra::propagation {
class PropagationNode;
namespace propagation_client {
class PropagationClient;
}
class SharedPropagationNode;
namespace propagation_sync {
class PropagationSyncTask;
}
}  // namespace epistra::propagation

namespace epistra::daemon {

// Link-engine outputs the daemon drains without a bound of its own: the engine takes only bounded
// outputs (a full one drops and counts), so these get a depth no healthy loop reaches.
inline constexpr std::size_t kEngineOutputCapacity = 4096;
inline constexpr std::size_t kRunnerChannelCapacity = 256;
inline constexpr std::size_t kPeeringKeyResultCapacity = 64;
inline constexpr std::size_t kInboundResourceCancelCapacity = 64;
inline constexpr std::size_t kScheduledNodeAnnounceLimit = 8;
inline constexpr double kNodeAnnounceDelaySecs = 20.0;
inline constexpr std::size_t kBackchannelSendPermits = 256;
inline constexpr std::chrono::milliseconds kBlackholeQueryTimeout{100};
// Destinations a table learns from received announces, at most (announces cost a peer nothing to
// make for as many destinations as it likes); a known destination still renews when it is full.
inline constexpr std::size_t kMaxAnnounceLearnedEntries = 65'536;
// A known-identities file is read whole up to this size (about 838,000 identities).
inline constexpr std::size_t kKnownIdentitiesReadLimit = 64 * 1024 * 1024;

inline constexpr std::string_view kDeliveryAspect = "epistra.delivery";
inline constexpr std::string_view kPropagationAspect = "epistra.propagation";
inline constexpr std::string_view kControlAspect = "epistra.propagation.control";

// Results and jobs of the downloads and control flows; their records come with the flows that fill
// them, the runner only carries them between its channels.
// Relay store writes that committed: each message's transient id and its length without the
// stamp, and the peer they came from (none for client traffic).
struct PropagationStoreCommitResult {
  std::vector<std::pair<message::TransientId, std::uint64_t>> committed;
  std::optional<message::DestinationHash> peer;
};

class SharedPnInboundRuntime;
struct RelayNodeOutputs;
struct DownloadClientState;

// Why `EpistradRunner::create` failed: the failing step's own error, or a fixed text.
class RunnerError {
 public:
  using Variant = std::variant<cvn::platform::IoError, cvn::identity::IdentityError, message::DeliveryRatchetError,
                               cvn::linkengine::LinkPacketConfigurationError, std::string>;
  RunnerError(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

// The router's settings from the configuration, with the transport sender attached. Never fails.
message::EpmRouter create_router_with_transport(const DaemonConfig& config,
                                                cvn::transport::TransportMessageSender transport,
                                                const cvn::platform::Clock& clock = cvn::platform::system_clock());

struct RunnerReceivers;
struct RunnerSenders;
struct InboundFlowState;
struct InboundTaskReport;
struct BackchannelFlowState;
struct OutboundState;
struct TickProbe;

// Committed relay store writes credited: to the client counter without a peer, to the unpeered
// counters for a peer the router does not know, else to the peer, whose file the node then saves.
void apply_propagation_store_commit(message::EpmRouter& router, propagation::SharedPropagationNode* node,
                                    PropagationStoreCommitResult result,
                                    const cvn::platform::Clock& clock = cvn::platform::system_clock());

// An opportunistic send kept aside until its proof comes back: the message as the router queued it,
// and the wall-clock second after which it counts as unproved and goes back to the router.
struct PendingOpportunisticDelivery {
  message::EpMessage message;
  double retry_at = 0.0;
};

class EpistradRunner {
 public:
  template <class T>
  using Bounded = std::pair<cvn::platform::mpsc::Sender<T>, cvn::platform::mpsc::Receiver<T>>;
  template <class T>
  using Unbounded = std::pair<cvn::platform::mpsc::UnboundedSender<T>, cvn::platform::mpsc::UnboundedReceiver<T>>;
  using LinkPacket = std::pair<cvn::Bytes, cvn::wire::LinkId>;
  using LinkIdentified = std::pair<cvn::wire::LinkId, cvn::wire::IdentityHash>;

  // Loads who the daemon is and its crypto state, builds the router, the channels, the delivery
  // destination with its link manager, and starts the daemon's tasks on the current runtime. Every
  // "now" the runner reads comes from `clock`. On failure what was made is released and the
  // failing step's error returned.
  static std::expected<std::unique_ptr<EpistradRunner>, RunnerError> create(
      DaemonConfig config, std::filesystem::path config_dir, cvn::transport::TransportMessageSender transport,
      std::optional<cvn::transport::LinkEndpointDispatchHandle> dispatch,
      const cvn::platform::Clock& clock = cvn::platform::system_clock());

  EpistradRunner(const EpistradRunner&) = delete;
  EpistradRunner& operator=(const EpistradRunner&) = delete;
  ~EpistradRunner();

  // --- announces (announces.cpp) ---
  std::expected<cvn::Bytes, std::string> create_announce_packet();
  // The start-up delivery announce, waiting for room on the transport channel.
  asio::awaitable<std::expected<void, std::string>> send_announce();
  void schedule_node_announce(double now);
  void stage_due_node_announce(double now);
  // Tick: required announces from the mailbox into the staging (handed back: into the mailbox again).
  void flush_required_announces();
  // Tick: the periodic delivery announce, node announce scheduling, the due node announce.
  void stage_periodic_announces(double now);
  void install_announce_subscriptions(std::vector<cvn::node::AnnounceSubscription> subscriptions);
  // Applies every announce already queued on the subscriptions; the destinations in arrival order.
  std::vector<cvn::wire::DestHash> drain_announce_events();
  asio::awaitable<void> close_announce_subscriptions();

  // --- the main loop's handlers ---
  void handle_inbound_packet(cvn::Bytes packet);
  void handle_link_delivered_data(cvn::Bytes data);
  void drain_link_packets();
  void handle_delivery_accounting_event(cvn::linkengine::LinkManagerAccountingEvent event);
  void handle_link_resource_event(cvn::linkengine::LinkResourceEvent event);
  void handle_propagation_packet(cvn::linkengine::InboundLinkPacket packet);
  void handle_propagation_accounting_event(cvn::linkengine::LinkManagerAccountingEvent event);
  void handle_propagation_validation_result(PnValidationWorkerResult result);
  void handle_propagation_packet_validation_result(PnPacketValidationWorkerResult result);
  void add_served_messages(std::uint64_t count);
  void drive_propagation_sync();
  asio::awaitable<void> refresh_route_hops_from_transport();
  asio::awaitable<void> refresh_blackholed_identities_from_transport();

  // --- the tick and its steps ---
  void tick();
  void observe_lossless_queue_depths();
  void flush_runtime_transport() { staging_.flush_runtime_transport(); }
  std::optional<cvn::transport::TransportMessage> queue_runtime_transport_recoverable(
      cvn::transport::TransportMessage message, std::string_view operation) {
    return staging_.queue_runtime_transport_recoverable(std::move(message), operation);
  }
  bool queue_runtime_transport(cvn::transport::TransportMessage message) {
    return staging_.queue_runtime_transport(std::move(message));
  }
  void drain_destination_delivery_proofs();
  void retry_due_opportunistic_deliveries(double now);
  void drain_control_commands();
  void drain_peering_key_results();
  void drive_pending_peer_syncs(double now);
  // The router's periodic jobs; a peer its rotation drops is retired.
  void run_router_jobs();
  void drain_backchannel_events();
  void ensure_link_delivery();
  void drain_core_backchannel_send_commands();
  void execute_encrypted_actions(std::vector<message::OutboundAction> actions);
  // Hands a message back to the router; a refusal is warned about with `operation` and drops it.
  void queue_router_message(message::EpMessage message, std::string_view operation);
  // The message encrypted for the destination's known key (its ratchet when one is held and not
  // expired); nothing without a usable key.
  std::optional<cvn::Bytes> encrypt_for_destination(const std::string& destination, cvn::ByteSpan plaintext) const;
  void handle_link_delivery_result(const delivery::DeliveryResult& result);
  void poll_download_commits();
  void drive_download_queue();
  void drive_hook_outbox();
  void drive_suppression_persistence();
  relay::admission::AdmissionEpochs download_epochs() const;
  void refresh_control_state();
  // The configuration lists (static peers, control allow list, prioritised destinations) applied.
  void apply_config();
  std::expected<void, cvn::platform::IoError> save_crypto_state() const;

  // --- inbound messages, link delivery results and backchannel sends (inbound.cpp,
  // delivery_results.cpp, backchannel.cpp) ---
  // A message that passed the checks: recorded as delivered, then saved by a task of its own. The
  // proof of the packet that carried it is staged once its file is written.
  void handle_inbound_message(message::EpMessage message, std::optional<cvn::Bytes> proof);
  bool should_reject_for_signature(const message::EpMessage& message);
  bool should_reject_for_stamp(const message::EpMessage& message);
  std::optional<cvn::Bytes> create_delivery_proof(cvn::ByteSpan packet) const;
  // Applies what the saved-message tasks reported (called by the drain and the fast interval).
  void settle_inbound_writes();
  void apply_inbound_task_report(InboundTaskReport report);
  InboundFlowState& inbound_state() { return *inbound_; }
  // The router's state to save: messages whose file is still being written are left out of the
  // delivered record, so a crash or failed write before they land never turns a retry into a proof.
  message::RouterStateSnapshot router_state_snapshot() const;
  // The link delivery manager, once made: its backchannel command channel and its consumer of the
  // messages peers push back over the daemon's links are installed here.
  void attach_link_delivery(std::unique_ptr<delivery::LinkDeliveryManager> manager);
  BackchannelFlowState& backchannel_state() { return *backchannel_; }
  const std::shared_ptr<cvn::platform::Semaphore>& backchannel_permits() const { return backchannel_permits_; }

  // --- what the owner and the flows read ---
  const cvn::identity::Identity& identity() const { return identity_; }
  const std::string& identity_hex() const { return identity_hex_; }
  const cvn::wire::DestHash& delivery_destination() const { return delivery_hash_; }
  const cvn::wire::DestHash& propagation_destination() const { return propagation_hash_; }
  const cvn::wire::DestHash& control_destination() const { return control_hash_; }
  DaemonConfig& config() { return config_; }
  // The identities allowed to use the control destination, besides the daemon's own.
  std::set<cvn::wire::IdentityHash>& control_allowed() { return control_allowed_; }
  const EpistradPaths& paths() const { return paths_; }
  message::EpmRouter& router() { return router_; }
  message::DeliveryRatchetState& delivery_ratchets() { return delivery_ratchets_; }
  ReceivedRatchets& received_ratchets() { return received_ratchets_; }
  KnownIdentities& known_identities() { return known_identities_; }
  message::persist::NodePolicies& node_policies() { return node_policies_; }
  std::map<cvn::wire::DestHash, std::uint8_t>& hop_counts() { return route_hops_.hops(); }
  const std::shared_ptr<AnnounceMailbox>& announce_mailbox() const { return announce_mailbox_; }
  RuntimeTransportStaging& staging() { return staging_; }
  const std::deque<double>& scheduled_node_announces() const { return scheduled_node_announces_; }
  double last_delivery_announce = 0.0;
  double last_node_announce = 0.0;
  bool startup_node_announce = false;
  std::set<cvn::wire::DestHash> pending_peer_syncs;
  std::set<cvn::wire::IdentityHash> blackholed_identities;
  // The "allowed" file: identities allowed to use the relay node, published by the control state.
  std::vector<cvn::wire::DestHash> allowed_list;
  std::optional<std::string> latest_outbound_failure;
  // Opportunistic sends waiting for their recipient's delivery proof, by the id their receipt was
  // registered under. Filled only by the daemon's own sends, so its size follows the outbound queue.
  std::map<message::MessageId, PendingOpportunisticDelivery> pending_opportunistic_deliveries;
  std::optional<cvn::wire::DestHash> outbound_node;
  // A state file that was there but could not be read at start-up is left as found by the shutdown
  // save: this run's copy would replace what it holds with next to nothing.
  bool router_state_unread = false;
  bool node_policies_unread = false;
  bool known_identities_unread = false;

  // The receivers the main loop selects and the tick drains, and the senders the runner keeps for
  // its own jobs (runner_channels.hpp).
  RunnerReceivers& receivers() { return *receivers_; }
  RunnerSenders& senders() { return *senders_; }
  // The packet-validation pool's task.
  std::optional<cvn::platform::JoinHandle<void>>& packet_validation_pool() { return packet_validation_pool_; }
  const std::shared_ptr<std::mutex>& control_snapshot_mutex() const { return control_snapshot_mu_; }
  const std::shared_ptr<ControlSnapshot>& control_snapshot() const { return control_snapshot_; }
  PnGetWorkers& get_workers() { return get_workers_; }

  // --- control state and relay handlers (control_state.cpp, handlers.cpp) ---
  // When the relay started: set by `apply_config` on a relay node ("uptime" of the statistics).
  std::optional<double> relay_start_time;
  // --- outbound peer synchronisation (peer_sync.cpp) ---
  // The relay node's outbound sync task (none without a relay node); tests install a scripted one.
  PeerSyncTask* sync_task() { return sync_task_.get(); }
  void install_sync_task(std::unique_ptr<PeerSyncTask> task);
  // Peers whose peering-key job runs (one each), and the peer whose sync was started last.
  std::set<cvn::wire::DestHash> peering_keys_in_flight;
  std::optional<cvn::wire::DestHash> sync_cursor;
  // The key job's body; empty means `generate_peering_key_job`.
  PeeringKeyJob peering_key_job;
  // Set when the runner ends: the key searches still running give up.
  const std::shared_ptr<std::atomic<bool>>& peering_key_stop() const { return peering_key_stop_; }
  // --- relay ingress (pn_relay_node.cpp, pn_ingress.cpp) ---
  // The relay node, its ingress gate and the configured static peers; empty without `enable_node`.
  const std::shared_ptr<propagation::SharedPropagationNode>& propagation_node() const { return pn_node_; }
  const std::shared_ptr<SharedPnInboundRuntime>& pn_ingress() const { return pn_ingress_; }
  const std::vector<message::DestinationHash>& pn_static_peers() const { return pn_static_peers_; }
  // Store-write batches still running (finished ones are dropped as new ones start).
  std::vector<cvn::platform::JoinHandle<void>>& store_write_tasks() { return store_write_tasks_; }
  void spawn_propagation_validation(PnValidationJob job, std::uint64_t max_wrapper_bytes, std::uint8_t min_stamp_cost);
  void spawn_propagation_store_writes(std::vector<std::pair<propagation::PropagationStoreWritePlan, std::uint64_t>> plans,
                                      std::optional<message::DestinationHash> peer, std::string_view operation);
  // The runner's own clock, for the flows that stamp peers.
  const cvn::platform::Clock& clock() const { return *clock_; }

  // Seeds of the tick's clocks.
  double start_time() const { return start_time_; }
  double last_crypto_cleanup = 0.0;

  // --- downloads, the hook outbox and the tick's background jobs (downloads_jobs.cpp,
  // hook_outbox.cpp, background_jobs.cpp) ---
  DownloadStages downloads;
  HookOutbox hook_outbox;
  SuppressionPersistence suppression_persistence;
  PeriodicJobSlot relay_maintenance;  // its last run: the last relay maintenance time
  PeriodicJobSlot checkpoint;         // its last run: the last checkpoint time
  // The download client, made on a relay node or for an outbound relay node, and what the tick keeps
  // beside it (download_client.hpp).
  std::unique_ptr<propagation::propagation_client::PropagationClient> propagation_client;
  std::unique_ptr<DownloadClientState> download_client_state;
  // What the download stages read of the runner.
  DownloadEnv download_env();
  // Start-up: the messages directory and the download admission store (none when it cannot open).
  std::expected<void, cvn::platform::IoError> open_download_storage();
  // Start-up: the download client, its outbound node and its retry-suppression ledger.
  void create_download_client();
  // Shutdown: the download cancelled, the decode and commit jobs joined, the queue emptied, the
  // last reports applied, then the ledger save and the hook jobs joined.
  asio::awaitable<void> close_downloads();

  // --- the tick and outbound delivery (tick.cpp, outbound.cpp) ---
  // The link delivery manager and its backchannel commands once `ensure_link_delivery` made them;
  // null before.
  delivery::LinkDeliveryManager* link_delivery();
  cvn::platform::mpsc::Receiver<delivery::BackchannelSendCommand>* backchannel_commands();
  // The envelopes and the manager (outbound.hpp).
  OutboundState& outbound_state() { return *outbound_; }
  // An upload that ended (delivered, rejected, failed for good) takes its envelopes with it.
  void forget_propagation_envelopes(const message::MessageId& message_id);
  // Step 11: identified links become backchannels; step 12: their proofs settle deliveries.
  void drain_backchannel_proofs();
  // Set by tests to see the steps of each tick.
  TickProbe* tick_probe = nullptr;

 private:
  // Tick steps whose flows come later; each does what the runner can without them.
  void tick_store_write_tasks();
  void tick_download_client_service();
  void tick_download_trigger(bool node_identity_known, double now);
  bool tick_download_transfer_status();
  void tick_downloaded_messages(bool transfer_finished);
  void tick_relay_maintenance(double now);
  void tick_daemon_checkpoint(double now);
  void tick_crypto_cleanup(double now);
  std::vector<message::OutboundAction> plan_and_process_outbound();
  void tick_link_delivery();
  void send_direct(message::OutboundAction::Direct action);
  void send_propagated(message::EpMessage message, const cvn::wire::DestHash& node);
  void fail_propagated(message::EpMessage message, std::string reason);

  EpistradRunner(DaemonConfig config, EpistradPaths paths, cvn::identity::Identity identity,
                 message::DeliveryRatchetState delivery_ratchets, message::EpmRouter router,
                 cvn::transport::TransportMessageSender transport, const cvn::platform::Clock& clock);

  void apply_node_announce(const cvn::transport::AnnounceHandlerEvent& event,
                           const message::PropagationNodeAnnounceData& data, double now);
  void retire_peer(const cvn::wire::DestHash& destination);
  // Peering-key searches running at once: what the peer table can hold.
  std::size_t peering_key_job_limit() const;
  void learn_ratchet(const cvn::wire::DestHash& destination, const std::string& hex,
                     const std::array<std::uint8_t, 32>& ratchet);
  // False, counted and warned about (thinned), when a new destination finds its table full.
  void send_opportunistic(message::EpMessage message, const cvn::wire::DestHash& destination);
  void send_oversized_opportunistic(message::EpMessage message, const cvn::wire::DestHash& destination);
  bool announce_table_has_room(std::size_t size, bool known, std::string_view table, const cvn::wire::DestHash& dest);
  std::uint64_t refused_announce_entries_ = 0;
  void save_node_peer(const cvn::wire::DestHash& destination);

  // --- relay ingress (pn_relay_node.cpp) ---
  // The relay destination and its link manager, the ingress gate and the control destination;
  // the failing step's error, else nothing.
  std::optional<RunnerError> enable_relay_node(RelayNodeOutputs& outputs);
  std::shared_ptr<propagation::SharedPropagationNode> pn_node_;
  std::shared_ptr<SharedPnInboundRuntime> pn_ingress_;
  std::vector<message::DestinationHash> pn_static_peers_;
  std::vector<cvn::platform::JoinHandle<void>> store_write_tasks_;
  std::unique_ptr<PeerSyncTask> sync_task_;
  std::shared_ptr<std::atomic<bool>> peering_key_stop_ = std::make_shared<std::atomic<bool>>(false);

  const cvn::platform::Clock* clock_;
  // The runtime current at construction: the blocking jobs the runner starts run on it.
  cvn::platform::Runtime* runtime_ = nullptr;
  DaemonConfig config_;
  EpistradPaths paths_;
  cvn::identity::Identity identity_;
  std::string identity_hex_;
  cvn::wire::DestHash delivery_hash_;
  cvn::wire::DestHash propagation_hash_;
  cvn::wire::DestHash control_hash_;
  std::set<cvn::wire::IdentityHash> control_allowed_;
  message::DeliveryRatchetState delivery_ratchets_;
  message::EpmRouter router_;
  ReceivedRatchets received_ratchets_;
  KnownIdentities known_identities_;
  message::persist::NodePolicies node_policies_;

  cvn::transport::TransportMessageSender transport_;
  std::optional<cvn::transport::LinkEndpointDispatchHandle> dispatch_;
  RuntimeTransportStaging staging_;
  RouteHops route_hops_;
  LosslessQueueMarks lossless_marks_;
  std::shared_ptr<AnnounceMailbox> announce_mailbox_ = std::make_shared<AnnounceMailbox>();
  std::deque<double> scheduled_node_announces_;
  std::vector<cvn::node::AnnounceSubscription> announce_subscriptions_;

  std::unique_ptr<RunnerReceivers> receivers_;
  std::unique_ptr<RunnerSenders> senders_;
  std::optional<cvn::platform::JoinHandle<void>> packet_validation_pool_;
  std::shared_ptr<std::mutex> control_snapshot_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<ControlSnapshot> control_snapshot_ = std::make_shared<ControlSnapshot>();
  PnGetWorkers get_workers_;
  std::shared_ptr<cvn::platform::Semaphore> backchannel_permits_;
  double start_time_ = 0.0;

  // Inbound messages, link delivery results and backchannel sends.
  bool source_blackholed(const message::EpMessage& message) const;
  void stage_inbound_proof(cvn::Bytes proof);
  std::optional<message::MessageId> verified_inbound_;  // the message the signature check last verified
  std::unique_ptr<InboundFlowState> inbound_;
  std::unique_ptr<BackchannelFlowState> backchannel_;
  // The executor's state (outbound.hpp); last, so the link delivery manager goes first.
  std::unique_ptr<OutboundState> outbound_;
  // The identity the download decode jobs share (a copy made at start).
  std::shared_ptr<const cvn::identity::Identity> download_identity_;
};

}  // namespace epistra::daemon
