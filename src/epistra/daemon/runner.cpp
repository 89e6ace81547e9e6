/*
 * Assembles the message daemon's runner and implements its small shared steps. Creation loads
 * identity, ratchets and known identities from disk, builds the router, then makes the channels
 * and splits each into its two ends: link managers, transport and spawned tasks take one, the
 * runner mostly keeps the other for its main loop. Order matters throughout, since outputs must be
 * installed on the delivery link manager before it is handed to its task, and the runner's members
 * must be filled before the relay node and download client are made. The remaining methods count,
 * query the transport or pass the runner's state to free functions.
 */
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "cvn/identity/destination.hpp"
#include "cvn/linkengine/link_manager.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/platform/utf8.hpp"
#include "epistra/daemon/announces.hpp"
#include "epistra/daemon/backchannel.hpp"
#include "epistra/daemon/epistrad_cli.hpp"
#include "epistra/daemon/inbound.hpp"
#include "epistra/daemon/outbound.hpp"
#include "epistra/daemon/storage_namespace.hpp"
#include "epistra/daemon/download_client.hpp"
#include "epistra/propagation/propagation_client/client.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;
namespace mpsc = cvn::platform::mpsc;
using cvn::identity::Identity;
using cvn::identity::IdentityError;
using cvn::linkengine::LinkManager;
using cvn::linkengine::LinkManagerAccountingEvent;
using cvn::platform::IoError;
using cvn::transport::DestinationEvent;
using cvn::transport::TransportMessage;
using cvn::transport::TransportMessageSender;
using cvn::wire::DestHash;

// std::visit must find an overload for every alternative of Variant, so an error type added there
// needs one here too. The link packet error is wrapped in a std::string because the overloads must
// share one return type.
std::string RunnerError::message() const {
  struct Visitor {
    std::string operator()(const IoError& e) const { return e.message(); }
    std::string operator()(const IdentityError& e) const { return e.message(); }
    std::string operator()(const message::DeliveryRatchetError& e) const { return e.message(); }
    std::string operator()(const cvn::linkengine::LinkPacketConfigurationError& e) const {
      return std::string(e.message());
    }
    std::string operator()(const std::string& text) const { return text; }
  };
  return std::visit(Visitor{}, v_);
}

// The configuration is only read here, so the caller may move it away once the router exists. The
// transport sender is not part of the settings and is attached after construction.
message::EpmRouter create_router_with_transport(const DaemonConfig& config, TransportMessageSender transport,
                                                const cvn::platform::Clock& clock) {
  message::RouterConfig settings;
  settings.relay_storage_limit = config.message_storage_limit;
  settings.node_name = config.node_name;
  settings.autopeer_maxdepth = config.autopeer_maxdepth;
  settings.peering_cost = config.peering_cost;
  settings.remote_peering_cost_max = config.remote_peering_cost_max;
  settings.max_peers = config.max_peers;
  settings.propagation_transfer_limit = config.propagation_message_max_accepted_size;
  settings.propagation_sync_limit = config.propagation_sync_max_accepted_size;
  settings.enable_node = config.enable_node;
  settings.autopeer = config.autopeer;
  settings.propagation_stamp_cost = config.propagation_stamp_cost;
  settings.propagation_stamp_cost_flexibility = config.propagation_stamp_cost_flexibility;
  // These two are switched on for the daemon whatever the configuration says.
  settings.process_outbound = true;
  settings.deferred_stamps = true;
  message::EpmRouter router(std::move(settings), clock);
  router.set_transport(std::move(transport));
  return router;
}

namespace {

// Returns the sender as `first` and the receiver as `second`. A channel that cannot be made ends
// the process instead of becoming a RunnerError, so callers can use the result unchecked.
template <class T>
EpistradRunner::Bounded<T> runner_channel(std::size_t capacity) {
  auto made = mpsc::channel<T>(capacity);
  if (!made) {
    log::error("runner channel could not be made", {{"capacity", capacity}});
    std::abort();
  }
  return std::move(*made);
}

// Ends a sender before its owner's scope does: the argument is moved into a local, which is
// destroyed on return. The caller's variable stays behind in its moved-from state and must not be
// sent on again.
template <class S>
void release_sender(S& sender) {
  S released = std::move(sender);
}

std::string runner_hex(std::span<const std::uint8_t> bytes) { return cvn::platform::hex::encode(bytes); }

// A new identity only where nothing exists: any other failure to look at the file is the error.
std::expected<Identity, IdentityError> load_or_create_identity(const EpistradPaths& paths) {
  const std::filesystem::path& chosen = paths.preferred_identity_path();
  // lstat looks at the path itself and does not follow a symbolic link. A link whose target is
  // gone therefore counts as present and leads to from_file below, not to a newly generated
  // identity.
  auto status = cvn::platform::file::lstat(chosen.string());
  if (!status) {
    if (status.error().kind() != IoError::Kind::NotFound) {
      return std::unexpected(IdentityError(IdentityError::Io{status.error().naming(chosen.string())}));
    }
    log::info("No identity found, generating new one");
    Identity identity = Identity::generate();
    // The new identity is returned only once its file is written. Running on with an unsaved one
    // would give the daemon different destination hashes after the next start.
    if (auto written = identity.to_file(paths.identity_path.string()); !written) {
      return std::unexpected(written.error());
    }
    return identity;
  }
  log::info("Loading identity from " + chosen.string());
  return Identity::from_file(chosen.string());
}

// Sweeps the directory first, so expired files are gone before the listing is taken. The result is
// keyed by file stem; a directory that cannot be listed gives an empty map, and a file that does
// not load is passed over, so neither stops the start-up.
ReceivedRatchets load_received_ratchets(const std::filesystem::path& dir, const cvn::platform::Clock& clock) {
  const std::size_t removed = cvn::identity::clean_received_ratchets_dir(dir.string(), clock);
  if (removed > 0) log::info("swept expired received-ratchet files at startup", {{"removed", removed}});
  ReceivedRatchets out;
  auto entries = cvn::platform::file::list_dir(dir.string());
  if (!entries) return out;
  for (const auto& name : *entries) {
    // The stem drops the last extension, so names differing only there share one key, and the one
    // listed later replaces the earlier.
    const std::string stem = std::filesystem::path(name).stem().string();
    if (!cvn::platform::utf8::valid(stem)) continue;
    auto ratchet = cvn::identity::ReceivedRatchet::load((dir / name).string());
    if (ratchet) out.insert_or_assign(stem, *ratchet);
  }
  return out;
}

// Nothing when the file is missing or cannot be read; `unread` tells the second from the first.
KnownIdentities load_known_identities(const std::filesystem::path& path, bool& unread) {
  KnownIdentities out;
  unread = false;
  if (!cvn::platform::file::stat(path.string())) return out;
  auto content = cvn::platform::file::read_regular_file(path.string(), kKnownIdentitiesReadLimit);
  if (!content) {
    unread = true;
    log::warn("known identities could not be read; their file is kept as it is",
              {{"path", path.string()}, {"error", content.error().message()}});
    return out;
  }
  // A record starts with a 16-byte hash followed by a 64-byte key, so kKnownIdentityRecordBytes
  // must not fall below 80. The condition asks for a whole record before reading, which means a
  // cut-off tail at the end of the file is ignored and an empty file gives an empty map.
  for (std::size_t at = 0; at + kKnownIdentityRecordBytes <= content->size(); at += kKnownIdentityRecordBytes) {
    std::array<std::uint8_t, 64> key{};
    std::copy_n(content->begin() + static_cast<std::ptrdiff_t>(at + 16), 64, key.begin());
    // When a hash occurs twice in the file, the later record's key wins.
    out.insert_or_assign(runner_hex(std::span<const std::uint8_t>(content->data() + at, 16)), key);
  }
  return out;
}

}  // namespace

// Bridges the router's cancel requests to the delivery link manager's command channel. The loop
// ends in two ways: recv yields nothing once the request channel is closed, or a send fails
// because the command channel's receiver is gone. Both ends are taken by value, so the coroutine
// owns them for as long as it runs.
asio::awaitable<void> forward_inbound_resource_cancellations(
    mpsc::Receiver<message::InboundResourceCancelRequest> requests,
    mpsc::Sender<cvn::linkengine::LinkManagerCommand> commands) {
  while (auto request = co_await requests.recv()) {
    // The resource is marked as not outbound because these requests concern transfers coming in.
    // No reply channel is attached, so nothing here waits for the outcome of the cancellation.
    cvn::linkengine::LinkManagerCommand command(cvn::linkengine::LinkManagerCommand::CancelLinkResource{
        .link_id = request->link_id, .resource = request->resource_hash, .outbound = false, .reply = std::nullopt});
    auto sending = commands.send(std::move(command));
    if (!co_await std::move(sending)) co_return;
  }
}

// The order of the members matters for `transport`: transport_ is declared before staging_, so it
// copies the sender before staging_ moves it away. Swapping the two declarations would leave
// transport_ with a moved-from sender. What is not set here, such as receivers_, senders_ and the
// hashes, is filled in by `create`.
EpistradRunner::EpistradRunner(DaemonConfig config, EpistradPaths paths, Identity identity,
                               message::DeliveryRatchetState delivery_ratchets, message::EpmRouter router,
                               TransportMessageSender transport, const cvn::platform::Clock& clock)
    : clock_(&clock),
      config_(std::move(config)),
      paths_(std::move(paths)),
      identity_(std::move(identity)),
      delivery_ratchets_(std::move(delivery_ratchets)),
      router_(std::move(router)),
      transport_(transport),
      staging_(std::move(transport)),
      route_hops_(clock),
      outbound_(std::make_unique<OutboundState>()) {}

// The flag lives behind a shared_ptr, so a key search still running after the runner is gone can
// read it without touching freed memory.
EpistradRunner::~EpistradRunner() { peering_key_stop_->store(true); }

// Runs the start-up steps in dependency order, which is not quite the order of their numbers: step
// 17 comes before 16, and 15 after both. Each failing step returns at once, and the locals and the
// half-built runner are released by their destructors.
std::expected<std::unique_ptr<EpistradRunner>, RunnerError> EpistradRunner::create(
    DaemonConfig config, std::filesystem::path config_dir, TransportMessageSender transport,
    std::optional<cvn::transport::LinkEndpointDispatchHandle> dispatch, const cvn::platform::Clock& clock) {
  // 1-2. Paths and the storage namespace.
  EpistradPaths paths(std::move(config_dir));
  // This check comes before the identity is loaded, so a refusal here returns before a new
  // identity file could be written.
  if (auto ready = require_storage_namespace(paths); !ready) return std::unexpected(RunnerError(ready.error()));

  // 3-4. Identity and destination hashes.
  auto identity = load_or_create_identity(paths);
  if (!identity) return std::unexpected(RunnerError(identity.error()));
  const auto& identity_hash = identity->hash();
  // One identity serves three destinations: the aspect name goes into the hash together with the
  // identity hash, so delivery, propagation and control each get their own.
  const DestHash delivery_hash = cvn::identity::Destination::hash_from_name_and_identity(kDeliveryAspect, identity_hash);
  const DestHash propagation_hash =
      cvn::identity::Destination::hash_from_name_and_identity(kPropagationAspect, identity_hash);
  const DestHash control_hash = cvn::identity::Destination::hash_from_name_and_identity(kControlAspect, identity_hash);
  const std::string identity_hex = runner_hex(identity_hash.bytes);
  log::info("Identity: " + identity_hex.substr(0, 16) + " (EPISTRA: " + runner_hex(delivery_hash.bytes).substr(0, 16) +
            ")");

  // 5. Delivery ratchets.
  auto delivery_ratchets = message::DeliveryRatchetState::load_or_initialize(
      *identity, delivery_hash, paths.ratchet_ring_path.string(), paths.ratchet_control_path.string(),
      runner_wire_seconds(runner_wall_now(clock)));
  if (!delivery_ratchets) return std::unexpected(RunnerError(delivery_ratchets.error()));

  // 6-8. Received ratchets and known identities.
  ReceivedRatchets received = load_received_ratchets(paths.received_ratchets_dir, clock);
  bool known_unread = false;
  // An unreadable file does not stop the start-up. The flag travels into the runner and makes
  // `save_crypto_state` leave that file alone later.
  KnownIdentities known = load_known_identities(paths.known_identities_path, known_unread);
  log::info("Crypto state loaded", {{"ratchet_keys", delivery_ratchets->ring().keys().size()},
                                    {"received_ratchets", received.size()},
                                    {"known_identities", known.size()}});

  // 9. Router.
  message::EpmRouter router = create_router_with_transport(config, transport, clock);

  // The constructor is private, which rules out std::make_unique. Configuration, paths, identity
  // and ratchets are moved in here, so later steps must read them through `r`; `transport` is
  // passed as a copy because it is still needed below.
  std::unique_ptr<EpistradRunner> runner(new EpistradRunner(std::move(config), std::move(paths), std::move(*identity),
                                                            std::move(*delivery_ratchets), std::move(router),
                                                            transport, clock));
  EpistradRunner& r = *runner;
  r.identity_hex_ = identity_hex;
  r.delivery_hash_ = delivery_hash;
  r.propagation_hash_ = propagation_hash;
  r.control_hash_ = control_hash;
  r.received_ratchets_ = std::move(received);
  r.known_identities_ = std::move(known);
  r.known_identities_unread = known_unread;
  r.dispatch_ = dispatch;
  for (const auto& text : r.config_.control_allowed) {
    // An entry that does not parse as a destination hash adds nothing to the set, so a mistyped
    // line grants no access.
    if (auto hash = parse_destination_hash(text)) r.control_allowed_.insert(cvn::wire::IdentityHash(hash->bytes));
  }

  // 10. Channels.
  auto delivery_events = runner_channel<DestinationEvent>(kRunnerChannelCapacity);
  auto backchannel_receipts = runner_channel<delivery::BackchannelSendReceipt>(kRunnerChannelCapacity);
  auto link_packets = runner_channel<LinkPacket>(kEngineOutputCapacity);
  auto delivery_accounting = runner_channel<LinkManagerAccountingEvent>(kEngineOutputCapacity);
  auto resource_events = runner_channel<cvn::linkengine::LinkResourceEvent>(kRunnerChannelCapacity);
  auto cancel_requests = runner_channel<message::InboundResourceCancelRequest>(kInboundResourceCancelCapacity);
  r.router_.set_inbound_resource_cancel_sender(cancel_requests.first);
  auto propagation_packets = runner_channel<cvn::linkengine::InboundLinkPacket>(kRunnerChannelCapacity);
  auto propagation_accounting = runner_channel<LinkManagerAccountingEvent>(kEngineOutputCapacity);
  auto validation_results = runner_channel<PnValidationWorkerResult>(kRunnerChannelCapacity);
  auto packet_validation_results = runner_channel<PnPacketValidationWorkerResult>(kRunnerChannelCapacity);
  auto packet_validation_jobs = runner_channel<PnPacketValidationJob>(kRunnerChannelCapacity);
  auto store_commits = mpsc::unbounded_channel<PropagationStoreCommitResult>();
  // The validation pool, the cancellation forwarder and the link manager are all spawned on this
  // runtime, so creating a runner outside one cannot work and ends the process.
  auto* runtime = cvn::platform::Runtime::current();
  if (runtime == nullptr) {
    log::error("the message daemon's runner needs a running runtime");
    std::abort();
  }
  r.runtime_ = runtime;
  // The pool takes the receiving end of the jobs and a sender for its results. The runner keeps
  // the opposite ends, in senders_ and receivers_, and holds the task's handle.
  r.packet_validation_pool_ = runtime->spawn(
      run_pn_packet_validation_pool(std::move(packet_validation_jobs.second), packet_validation_results.first));
  auto served_messages = mpsc::unbounded_channel<std::uint64_t>();
  auto peering_key_results = runner_channel<message::PeeringKeyWorkerResult>(kPeeringKeyResultCapacity);
  auto inbound_raw = runner_channel<cvn::Bytes>(kRunnerChannelCapacity);
  auto delivery_commands = runner_channel<cvn::linkengine::LinkManagerCommand>(kRunnerChannelCapacity);
  auto link_identified = runner_channel<LinkIdentified>(kRunnerChannelCapacity);
  auto link_packet_proofs = runner_channel<cvn::linkengine::LinkPacketProof>(kRunnerChannelCapacity);
  auto resource_proofs = runner_channel<cvn::linkengine::LinkResourceProof>(kRunnerChannelCapacity);
  auto delivery_proofs = runner_channel<cvn::linkengine::DestinationDeliveryProof>(kEngineOutputCapacity);

  // 11. The delivery link manager.
  auto manager = LinkManager::with_destination(transport, std::move(delivery_events.second), r.identity_,
                                               std::string(kDeliveryAspect), r.identity_.get_signing_key(), clock);
  if (dispatch) manager->set_link_endpoint_dispatch_handle(*dispatch);
  if (manager->destination) manager->destination->proof_strategy = cvn::identity::ProofStrategy::ProveAll;
  if (auto installed = manager->set_link_packet_channel(std::move(link_packets.first)); !installed) {
    return std::unexpected(RunnerError(installed.error()));
  }
  manager->set_accounting_event_channel(std::move(delivery_accounting.first));
  manager->set_resource_event_channel(std::move(resource_events.first));
  manager->set_inbound_raw_channel(std::move(inbound_raw.first));
  manager->set_link_identified_channel(std::move(link_identified.first));
  manager->set_link_packet_proof_channel(std::move(link_packet_proofs.first));
  manager->set_outbound_resource_proof_channel(std::move(resource_proofs.first));
  manager->set_destination_delivery_proof_channel(std::move(delivery_proofs.first));
  manager->set_resource_strategy(1);
  // The setting counts units of 1000 bytes: 500 allows 500,000 bytes, so a resource advertised at
  // exactly that size is accepted and one of 500,001 is refused. The handler captures the computed
  // number, not the configuration, so changing config_ later does not alter it.
  const double accepted_bytes = r.config_.delivery_transfer_max_accepted_size * 1000.0;
  manager->set_resource_accept_handler(
      [accepted_bytes](const cvn::wire::LinkId&, const cvn::protocol::ResourceAdvertisement& advertisement) {
        return accepted_bytes >= static_cast<double>(advertisement.data_size);
      });

  // 12. The delivery destination's registration.
  if (auto registered = queue_required_transport(
          r.transport_,
          TransportMessage::RegisterDestination{std::string(kDeliveryAspect), delivery_hash,
                                                std::move(delivery_events.first)},
          "delivery destination registration");
      !registered) {
    return std::unexpected(RunnerError(registered.error()));
  }

  // 13. Tasks.
  runtime->spawn(forward_inbound_resource_cancellations(std::move(cancel_requests.second), delivery_commands.first));
  LinkManager::spawn_with_commands(*runtime, std::move(manager), std::move(delivery_commands.second));

  // 14. Shared request state.
  r.control_snapshot_->control_allowed = {identity_hash};
  r.get_workers_ = PnGetWorkers::make_default();
  auto control_commands = mpsc::unbounded_channel<ControlCommand>();

  // 17. The rest of the runner.
  auto hook_completions = mpsc::unbounded_channel<bool>();
  auto download_decoded = mpsc::unbounded_channel<DownloadDecoded>();
  auto download_commits = mpsc::unbounded_channel<DownloadCommitResult>();
  r.start_time_ = runner_wall_now(clock);
  // The last-run times start at the present wall-clock time, so the intervals of these jobs are
  // measured from start-up and not from zero.
  r.relay_maintenance.last_run = r.start_time_;
  r.checkpoint.last_run = r.start_time_;
  r.last_crypto_cleanup = r.start_time_;
  auto policies = message::persist::load_node_policies(r.paths_.epistra_storage_dir.string());
  if (policies) {
    r.node_policies_ = std::move(*policies);
  } else {
    // The runner carries on with empty policies, and this flag records that the emptiness does not
    // reflect the file.
    r.node_policies_unread = true;
    log::warn("propagation node policies could not be read; their file is kept as it is",
              {{"error", policies.error().message()}});
  }
  r.backchannel_permits_ = std::make_shared<cvn::platform::Semaphore>(kBackchannelSendPermits);
  // Inbound messages and backchannel sends: their state between drains.
  r.inbound_ = std::make_unique<InboundFlowState>();
  r.backchannel_ = std::make_unique<BackchannelFlowState>();
  // 16. Download storage (downloads_runner.cpp).
  if (auto opened = r.open_download_storage(); !opened) return std::unexpected(RunnerError(opened.error()));
  const auto instant = clock.now();
  // Unlike the last-run times above, these are due times on the clock's own instants. Setting them
  // to now makes the work due from the first pass.
  r.hook_outbox.maintenance_due = instant;
  r.hook_outbox.scan_due = instant;
  r.suppression_persistence.retry_due = instant;
  // Jobs share this immutable clone by pointer, so they need neither a lock nor access to
  // identity_, which belongs to the main task.
  r.download_identity_ = std::make_shared<const cvn::identity::Identity>(r.identity_.clone());

  // Gathers the receiving ends that the main loop reads. The relay node's channels are included
  // even when no relay node is enabled, so the set is the same in both cases; their closed state
  // then tells the difference. The receivers for delivery events, commands, cancel requests and
  // validation jobs are absent because other tasks already own them.
  r.receivers_ = std::make_unique<RunnerReceivers>(RunnerReceivers{
      .link_packets = std::move(link_packets.second),
      .delivery_accounting = std::move(delivery_accounting.second),
      .resource_events = std::move(resource_events.second),
      .propagation_packets = std::move(propagation_packets.second),
      .propagation_accounting = std::move(propagation_accounting.second),
      .validation_results = std::move(validation_results.second),
      .packet_validation_results = std::move(packet_validation_results.second),
      .store_commits = std::move(store_commits.second),
      .served_messages = std::move(served_messages.second),
      .inbound_raw = std::move(inbound_raw.second),
      .peering_key_results = std::move(peering_key_results.second),
      .link_identified = std::move(link_identified.second),
      .link_packet_proofs = std::move(link_packet_proofs.second),
      .resource_proofs = std::move(resource_proofs.second),
      .delivery_proofs = std::move(delivery_proofs.second),
      .control_commands = std::move(control_commands.second),
      .hook_completions = std::move(hook_completions.second),
      .download_decoded = std::move(download_decoded.second),
      .download_commits = std::move(download_commits.second),
      .backchannel_receipts = std::move(backchannel_receipts.second),
  });
  // Holding these senders keeps their channels open while the runner lives, even when no job is
  // reporting. propagation_commands starts empty because no relay link manager exists yet.
  r.senders_ = std::make_unique<RunnerSenders>(RunnerSenders{
      .backchannel_receipts = std::move(backchannel_receipts.first),
      .validation_results = std::move(validation_results.first),
      .packet_validation_jobs = std::move(packet_validation_jobs.first),
      .store_commits = std::move(store_commits.first),
      .peering_key_results = std::move(peering_key_results.first),
      .delivery_commands = std::move(delivery_commands.first),
      .hook_completions = std::move(hook_completions.first),
      .download_decoded = std::move(download_decoded.first),
      .download_commits = std::move(download_commits.first),
      .propagation_commands = std::nullopt,
  });

  // 15. The relay node (relay ingress, pn_relay_node.cpp). Its registrations follow the delivery
  // destination's; the later steps register nothing.
  if (r.config_.enable_node) {
    // The relay's sending ends are moved into this record, which enable_relay_node receives by
    // reference.
    RelayNodeOutputs outputs{.packets = std::move(propagation_packets.first),
                             .accounting = std::move(propagation_accounting.first),
                             .served_messages = std::move(served_messages.first),
                             .control_commands = std::move(control_commands.first)};
    // The returned optional works the other way round from the std::expected results above: a
    // value means failure, and an empty one means the relay node is up.
    if (auto failed = r.enable_relay_node(outputs)) return std::unexpected(std::move(*failed));
  }

  // 18. The outbound sync task (peer_sync.cpp).
  if (r.pn_node_) r.sync_task_ = make_propagation_sync_task(r.transport_, r.pn_node_, r.identity_, clock);

  // 19. The download client (downloads_runner.cpp).
  if (r.config_.enable_node || r.config_.outbound_node) r.create_download_client();

  // 20. Without a relay node nothing else would send on these: the relay link manager's packet and
  // accounting outputs, the served-message counts and the control commands. Dropping the senders
  // closes the receivers from the start.
  release_sender(propagation_packets.first);
  release_sender(propagation_accounting.first);
  release_sender(served_messages.first);
  release_sender(control_commands.first);
  return runner;
}

// --- handlers and steps whose flows come later: each takes what it is given and does nothing more ---

void EpistradRunner::add_served_messages(std::uint64_t count) {
  auto& served = router_.node_stats.client_propagation_messages_served;
  // Adds without wrapping by comparing against the room left before the sum is formed. With the
  // counter 2 below the maximum and a count of 5, 5 exceeds 2 and the counter stops at the
  // maximum; with 10 served and a count of 5 it becomes 15.
  served = count > std::numeric_limits<std::uint64_t>::max() - served ? std::numeric_limits<std::uint64_t>::max()
                                                                       : served + count;
}

asio::awaitable<void> EpistradRunner::refresh_route_hops_from_transport() {
  co_await route_hops_.refresh_route_hops_from_transport(transport_);
}

// Asks the transport for its blackhole list and replaces the runner's set with the answer. Any
// failure on the way, whether a full or closed channel, a timeout, a dropped reply or an answer of
// another kind, returns early and leaves the previous set in force, so a busy transport does not
// lift existing blocks.
asio::awaitable<void> EpistradRunner::refresh_blackholed_identities_from_transport() {
  auto [reply, answer] = cvn::platform::oneshot::channel<cvn::transport::TransportQueryResponse>();
  // try_send does not wait for room, so a congested transport costs this refresh and not the
  // caller's time.
  auto sent = transport_.try_send(TransportMessage::Rpc{
      cvn::transport::TransportQuery(cvn::transport::TransportQuery::GetBlackholedIdentities{}), std::move(reply)});
  if (!sent) {
    log::warn("could not determine message source blackhole status",
              {{"error", sent.error().is_full() ? "no available capacity" : "channel closed"}});
    co_return;
  }
  auto got = co_await cvn::platform::timeout(kBlackholeQueryTimeout, answer.recv(), *clock_);
  // Two layers are checked: the outer one is empty when the time ran out, the inner one when the
  // reply end was dropped without an answer.
  if (!got || !*got) co_return;
  const auto* list = (*got)->get_if<cvn::transport::TransportQueryResponse::BlackholeList>();
  if (list == nullptr) co_return;
  // The new set is built aside and swapped in whole, so identities no longer listed drop out and
  // an empty list clears the set.
  std::set<cvn::wire::IdentityHash> fresh;
  for (const auto& entry : list->entries) fresh.insert(entry.identity_hash);
  blackholed_identities = std::move(fresh);
}

void EpistradRunner::observe_lossless_queue_depths() {
  // The depths are passed by position, without names, so their order must stay in step with what
  // the marks expect.
  lossless_marks_.observe_lossless_queue_depths({receivers_->control_commands.len(), receivers_->link_packets.len(),
                                                 receivers_->delivery_accounting.len(),
                                                 receivers_->propagation_packets.len(),
                                                 receivers_->propagation_accounting.len(),
                                                 receivers_->store_commits.len(), receivers_->served_messages.len()});
}

// Collects the settings and tables that download admission depends on and hands them to the free
// function of the same name. The blackhole set is copied into a vector and the ratchet keys into a
// local first, so both outlive the call, while the known identities are passed by pointer.
relay::admission::AdmissionEpochs EpistradRunner::download_epochs() const {
  const std::vector<cvn::wire::IdentityHash> blackholed(blackholed_identities.begin(), blackholed_identities.end());
  const auto ratchet_keys = delivery_ratchet_public_keys(delivery_ratchets_);
  // The namespace qualifier is needed: unqualified, the name would find this member function,
  // which takes no arguments, and the call would not compile.
  return daemon::download_epochs(DownloadEpochInputs{
      .enforce_stamps = config_.enforce_stamps,
      .delivery_stamp_cost = config_.stamp_cost,
      .blackholed_identities = blackholed,
      .known_identities = &known_identities_,
      .delivery_ratchet_keys = ratchet_keys,
      .delivery_transfer_max_accepted_size = config_.delivery_transfer_max_accepted_size,
  });
}

std::expected<void, IoError> EpistradRunner::save_crypto_state() const {
  // The last argument is false when the known identities could not be read at start-up, which ties
  // this save to the flag set in load_known_identities. The other state is passed regardless of
  // that flag.
  return daemon::save_crypto_state(paths_.ratchets_dir, delivery_ratchets_, identity_, received_ratchets_,
                                   known_identities_, !known_identities_unread);
}


}  // namespace epistra::daemon
