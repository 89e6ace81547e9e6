// The relay node's part of the runner's construction: the relay destination with its link manager
// and handlers, the relay node over its store, the ingress gate, and the control destination.
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "cvn/platform/log.hpp"
#include "epistra/daemon/announces.hpp"
#include "epistra/daemon/epistrad_cli.hpp"
#include "epistra/daemon/epistrad_pn.hpp"
#include "epistra/daemon/handlers.hpp"

namespace epistra::daemon {

namespace {

namespace log = cvn::platform::log;
namespace mpsc = cvn::platform::mpsc;
using cvn::linkengine::LinkManager;
using cvn::transport::DestinationEvent;
using cvn::transport::TransportMessage;

// The largest "/get" reply the relay link manager takes from a worker.
constexpr std::uint64_t kPnGetResponseLimit = 64ULL * 1024 * 1024;

// Yields the sender in `first` and the receiver in `second`, or nothing when the channel cannot be
// made, so the caller can test several channels in one condition.
template <class T>
std::optional<EpistradRunner::Bounded<T>> pn_node_channel(std::size_t capacity) {
  auto made = mpsc::channel<T>(capacity);
  if (!made) return std::nullopt;
  return std::move(*made);
}

}  // namespace

// Gives nothing on success, else the error that stopped it. The steps are not rolled back: an
// error from a later step leaves a registration already queued and members already set. The
// channel ends in `outputs` are moved away one by one as their users are built, so the same
// `outputs` cannot serve a second call.
std::optional<RunnerError> EpistradRunner::enable_relay_node(RelayNodeOutputs& outputs) {
  auto* runtime = runtime_;
  // 15.1 The relay destination's registration.
  auto relay_events = pn_node_channel<DestinationEvent>(kRunnerChannelCapacity);
  auto relay_commands = pn_node_channel<cvn::linkengine::LinkManagerCommand>(kRunnerChannelCapacity);
  auto control_events = pn_node_channel<DestinationEvent>(kRunnerChannelCapacity);
  // All three channels are tested before the first registration, so a failure here leaves nothing
  // queued on the transport.
  if (!relay_events || !relay_commands || !control_events) {
    return RunnerError(std::string("relay node channels could not be made"));
  }
  // The transport gets the sending end of the event channel; the receiving end goes to the link
  // manager below. Events that arrive before that manager is spawned wait in the channel.
  if (auto registered = queue_required_transport(
          transport_,
          TransportMessage::RegisterDestination{std::string(kPropagationAspect), propagation_hash_,
                                                std::move(relay_events->first)},
          "propagation destination registration");
      !registered) {
    return RunnerError(registered.error());
  }

  // 15.2 Static peers: texts that are no hash are dropped.
  pn_static_peers_.clear();
  // The list has to be complete before the next steps: the stored peers are marked static by it,
  // and the ingress gate is built from it.
  for (const auto& text : config_.static_peers) {
    if (auto hash = parse_destination_hash(text)) pn_static_peers_.push_back(hash->bytes);
  }

  // 15.3-15.4 The node over its store, and the peers its files hold.
  auto node = propagation::PropagationNode::with_storage(pn_node_settings(config_), propagation_hash_.bytes,
                                                         paths_.message_store_dir.string(), *clock_);
  if (!node) return RunnerError(node.error());
  pn_node_ = std::make_shared<propagation::SharedPropagationNode>(std::move(*node));
  // The list is returned out of `with`, so the loop that follows hands peers to the router without
  // holding on to the node.
  auto peers = pn_node_->with([](propagation::PropagationNode& n) { return n.load_peers(); });
  for (auto& peer : peers) {
    // The flag follows the present configuration, not the stored file: a peer taken out of
    // `static_peers` loses it at the next start, and one newly listed gains it.
    peer.is_static = std::find(pn_static_peers_.begin(), pn_static_peers_.end(), peer.destination_hash) !=
                     pn_static_peers_.end();
    router_.add_peer(std::move(peer));
  }

  // 15.5 The ingress gate.
  pn_ingress_ = std::make_shared<SharedPnInboundRuntime>(
      pn_inbound_limits(config_), std::span<const PnHash16>(pn_static_peers_),
      pn_kilobytes_to_bytes(config_.propagation_sync_max_accepted_size), *clock_);

  // 15.6-15.7 The relay link manager.
  if (!identity_.get_signing_key()) {
    return RunnerError(std::string(
        "identity has no signing key; propagation link management requires a locally stored signing key "
        "(hardware-backed identities are not yet supported by epistrad)"));
  }
  // From here until the spawn the manager is owned by this function alone, so its channels and
  // handlers are set without any other task seeing it half configured.
  auto manager = LinkManager::with_destination(transport_, std::move(relay_events->second), identity_,
                                               std::string(kPropagationAspect), identity_.get_signing_key(), *clock_);
  if (dispatch_) manager->set_link_endpoint_dispatch_handle(*dispatch_);
  if (auto installed = manager->set_inbound_link_packet_channel(std::move(outputs.packets)); !installed) {
    return RunnerError(installed.error());
  }
  // Each relayed packet is proved only once the pool has stored what it carries.
  if (manager->destination) {
    manager->destination->proof_strategy = cvn::identity::ProofStrategy::ProveApp;
    // A path request for the node is answered with its terms, made afresh for each answer: a
    // sender that has only asked for the path learns from it whether the node takes its upload.
    manager->destination->set_default_app_data(
        cvn::identity::DefaultAppData([config = config_, clock = clock_]() -> std::optional<cvn::Bytes> {
          // The closure has its own copy of the configuration, so later changes to `config_` do
          // not show in the answers. The clock is held by pointer and must outlive the manager.
          return propagation_announce_app_data(propagation_node_announce_data(config, *clock));
        }));
  }
  manager->set_accounting_event_channel(std::move(outputs.accounting));
  manager->set_resource_strategy(1);
  // Copied into both the resource handler and the request handler, so the two judge a link by the
  // same identified links, gate and node. It reads `identified_links` from the manager and so must
  // be built before the manager is moved into its task.
  const PropagationRequestContext relay_context{.links = manager->identified_links,
                                                .ingress = pn_ingress_,
                                                .node = pn_node_,
                                                .identity_hash = identity_.hash()};
  manager->set_resource_accept_handler(
      [relay_context](const cvn::wire::LinkId& link_id, const cvn::protocol::ResourceAdvertisement& advertisement) {
        return accept_pn_resource(relay_context, link_id, advertisement);
      });
  // Kept between 1 byte and 64 MiB. A setting of 256 gives 256,000 bytes; 0 is raised to 1;
  // 100,000 would be 100,000,000 bytes and is cut to 67,108,864.
  const std::uint64_t get_limit =
      std::clamp<std::uint64_t>(pn_kilobytes_to_bytes(config_.propagation_message_max_accepted_size), 1,
                                kPnGetResponseLimit);
  // Shares the gate and node with `relay_context`, and the snapshot with the control handler
  // below. Whoever reads or replaces the snapshot has to use the mutex passed along with it.
  const PnGetContext get_context{.ingress = pn_ingress_,
                                 .snapshot_mutex = control_snapshot_mu_,
                                 .snapshot = control_snapshot_,
                                 .node = pn_node_,
                                 .served = std::move(outputs.served_messages),
                                 .workers = get_workers_,
                                 .runtime = runtime};
  // The handler is given a responder instead of returning the reply, so a slow lookup need not
  // hold up the link manager. The policy lets every requester through at this level. A refused
  // registration ends the setup, as the node could not hand out messages.
  if (!manager->register_deferred_request_handler(
          "/get", cvn::linkengine::request_policy::kAllowAll, std::nullopt, 0, get_limit,
          [get_context](cvn::linkengine::DestinationRequest request,
                        cvn::linkengine::DeferredRequestResponder responder) {
            handle_pn_get(get_context, std::move(request), std::move(responder));
          })) {
    return RunnerError(std::string("failed to register bounded propagation get handler"));
  }
  // Unlike "/get", these requests are answered by the returned value, so the work is done within
  // the manager's call.
  manager->set_request_handler(
      [relay_context](const cvn::wire::LinkId& link_id, const cvn::link::PathHash& path, cvn::Bytes data) {
        return answer_propagation_request(relay_context, link_id, path, data);
      });
  {
    auto mailbox = announce_mailbox_;
    auto signer = announce_handler_identity(identity_);
    const cvn::wire::DestHash destination = propagation_hash_;
    const DaemonConfig config = config_;
    const cvn::platform::Clock* clock = clock_;
    // Captures copies and pointers but not `this`, since it is called from the manager's own task.
    // Without a signer the handler stays installed and does nothing.
    manager->set_announce_handler([mailbox, signer, destination, config, clock] {
      if (signer) send_propagation_announce_try(*mailbox, *signer, destination, config, *clock);
    });
  }
  // The sender is copied out before the spawn, since the local channel pair ends with this
  // function. Commands sent before the task first runs wait in the channel.
  senders_->propagation_commands = relay_commands->first;
  // The manager is moved into its task here; every setter call has to come before this line.
  LinkManager::spawn_with_commands(*runtime, std::move(manager), std::move(relay_commands->second));

  // 15.8-15.10 The control destination.
  if (auto registered = queue_required_transport(
          transport_,
          TransportMessage::RegisterDestination{std::string(kControlAspect), control_hash_,
                                                std::move(control_events->first)},
          "control destination registration");
      !registered) {
    return RunnerError(registered.error());
  }
  if (!identity_.get_signing_key()) {
    return RunnerError(std::string(
        "identity has no signing key; control link management requires a locally stored signing key "
        "(hardware-backed identities are not yet supported by epistrad)"));
  }
  // Built like the relay manager but with neither a resource handler nor a command channel: it
  // only answers requests and announces.
  auto control = LinkManager::with_destination(transport_, std::move(control_events->second), identity_,
                                               std::string(kControlAspect), identity_.get_signing_key(), *clock_);
  if (dispatch_) control->set_link_endpoint_dispatch_handle(*dispatch_);
  // Reads the same snapshot as "/get", under the same mutex. What a request asks the daemon to do
  // leaves through `commands`, whose sender is moved in here.
  const ControlRequestContext control_context{.links = control->identified_links,
                                              .snapshot_mutex = control_snapshot_mu_,
                                              .snapshot = control_snapshot_,
                                              .commands = std::move(outputs.control_commands)};
  control->set_request_handler(
      [control_context](const cvn::wire::LinkId& link_id, const cvn::link::PathHash& path, cvn::Bytes data) {
        return answer_control_request(control_context, link_id, path, data);
      });
  {
    auto mailbox = announce_mailbox_;
    auto signer = announce_handler_identity(identity_);
    const cvn::wire::DestHash destination = control_hash_;
    const cvn::platform::Clock* clock = clock_;
    // Takes no configuration, unlike the relay's announce handler.
    control->set_announce_handler([mailbox, signer, destination, clock] {
      if (signer) send_control_announce_try(*mailbox, *signer, destination, *clock);
    });
  }
  LinkManager::spawn(*runtime, std::move(control));

  log::info("propagation sync server ready for offer/get requests");
  return std::nullopt;
}

}  // namespace epistra::daemon
