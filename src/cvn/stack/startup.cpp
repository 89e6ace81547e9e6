// Runtime start-up in its fixed order: settings, routing actor, runtime objects and first tasks,
// identities, instance mode, configured interfaces, the handle, local services, publication.
#include "cvn/stack/startup.hpp"

#include "cvn/stack/blackhole.hpp"
#include "cvn/stack/discovery_settings.hpp"
#include "cvn/stack/instance_mode.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/config/config.hpp"
#include "cvn/node/accepted_pump.hpp"
#include "cvn/node/bootstrap.hpp"
#include "cvn/node/discovery_runtime.hpp"
#include "cvn/control/control_listeners.hpp"
#include "cvn/node/jobs.hpp"
#include "cvn/node/spawner.hpp"
#include "cvn/config/directories.hpp"
#include "cvn/control/probe.hpp"
#include "cvn/control/remote_management.hpp"
#include "cvn/control/rpc_server.hpp"
#include "cvn/transport/actor/actor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

namespace cvn::stack {

namespace startup_impl {

namespace slog = platform::log;
using transport::TransportMessage;

// This text is returned when the interface registry refuses a permit or is found closed. The next
// constant covers only a stop that arrives during the first-run pause, so the two tell a caller
// how far start-up had got.
constexpr std::string_view kShutdownDuringInterfaces = "runtime shutdown during interface initialization";
constexpr std::string_view kShutdownDuringStartup = "runtime shutdown during start-up";

// Wraps the error in the StartupError variant. The public init functions take the CorvaneError
// back out with std::get_if, so its kind survives the trip.
std::unexpected<StartupError> startup_fail(node::CorvaneError error) { return std::unexpected(StartupError(std::move(error))); }

// Shutdown during start-up is reported through this same Interface alternative, so only the text
// separates it from a medium that failed.
std::unexpected<StartupError> interface_fail(std::string text) {
  return startup_fail(node::CorvaneError(node::CorvaneError::Interface{std::move(text)}));
}

// The routing actor's task: the completion guard marks the actor's end and, when nobody asked for a
// drain, starts one.
asio::awaitable<void> run_transport_actor_task(std::unique_ptr<transport::TransportActor> actor,
                                               node::SharedTransportCompletion completion,
                                               node::RuntimeShutdownCoordinator coordinator) {
  // Built before the actor runs so that its destructor also covers an exception thrown out of the
  // co_await below, not just a normal return.
  node::TransportActorCompletionGuard guard(std::move(completion), std::move(coordinator));
  co_await transport::TransportActor::run(std::move(actor));
}

// Used only when the caller gives no socket directory. The error_code overload reports a failed
// lookup instead of throwing, and the fallback is then /tmp.
std::filesystem::path system_temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

// Where a configured interface listens or connects, for start-up's messages; empty for media
// without an address of their own.
std::string interface_address(const node::InterfaceConfig& iface) {
  using C = node::InterfaceConfig;
  const auto host_port = [](std::string_view host, std::uint16_t port) {
    return host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  };
  if (const auto* v = iface.get<C::TcpServer>()) return host_port(v->config.listen_ip, v->config.listen_port);
  if (const auto* v = iface.get<C::TcpClient>()) return host_port(v->config.target_host, v->config.target_port);
  // A UDP interface without a listen port fails this test and all the later ones, so it ends at
  // the empty string.
  if (const auto* v = iface.get<C::Udp>(); v != nullptr && v->config.listen_port) {
    return host_port(v->config.listen_ip.value_or("0.0.0.0"), *v->config.listen_port);
  }
  if (const auto* v = iface.get<C::Backbone>()) {
    return host_port(v->target_host ? *v->target_host : v->listen_on.value_or("0.0.0.0"), v->port);
  }
  // For these three media the port field is already the text to show, so nothing is joined to it.
  if (const auto* v = iface.get<C::Serial>()) return v->port;
  if (const auto* v = iface.get<C::Kiss>()) return v->port;
  if (const auto* v = iface.get<C::Ax25Kiss>()) return v->port;
  return {};
}

// One configured interface's failure, as start-up sorts them.
struct InterfaceStartFailure {
  // The kind decides how the failure ends. Config arises before anything is spawned for the
  // interface, Spawn when the medium does not start, and Registration after it has started but
  // could not be registered.
  enum class Kind { Config, Spawn, Registration } kind;
  std::string text;
};

}  // namespace startup_impl

// Runs on every exit from start-up that did not disarm the guard. It only starts the drain, since
// a destructor cannot co_await. Paths that already called start_and_wait also pass through here,
// so start is called again on them.
InitShutdownGuard::~InitShutdownGuard() {
  if (coordinator_) coordinator_->start();
}

// Failures before the shutdown guard exists return directly, because no task is running yet. Later
// failures leave the guard armed, which starts the drain as the coroutine unwinds. Branches that
// must not return before the drain has finished wait on the coordinator themselves. The guard is
// disarmed just before the handle is returned.
asio::awaitable<std::expected<node::CorvaneHandle, StartupError>> init_with_policy(RuntimeInputs inputs,
                                                                             SharingOptions sharing,
                                                                             interface::FerroxStartupOptions ferrox_startup_options,
                                                                             InstancePolicy policy) {
  using namespace startup_impl;  // NOLINT(google-build-using-namespace)
  // The clock must not be null. The handle keeps its address, so the clock has to live at least as
  // long as the handle.
  const platform::Clock& clock = *inputs.clock;
  // One flag is shared by the routing actor, each configured interface and the handle. A caller's
  // own flag is used with whatever value it holds; a new one begins as true.
  auto transport_active = inputs.transport_active ? inputs.transport_active : std::make_shared<std::atomic<bool>>(true);
  const platform::ShutdownSignal shutdown = inputs.shutdown;

  // --- settings ---------------------------------------------------------------------------------
  const platform::Instant started_at = clock.now();
  const std::filesystem::path config_dir = config::resolve_config_dir(inputs.config_dir);
  const config::StoragePaths paths = config::StoragePaths::from_config_dir(config_dir);
  // The directories have to exist before the identities and the discovery store below are opened
  // in them.
  if (auto made = paths.ensure_dirs(); !made) co_return startup_fail(node::CorvaneError(node::CorvaneError::Io{made.error()}));

  const std::string config_path = (config_dir / "config").string();
  std::optional<node::LoadedConfig> loaded;
  // A config passed in memory skips the file altogether and is marked as not created, so it never
  // triggers the first-run pause.
  if (inputs.config) {
    loaded = node::LoadedConfig{std::move(*inputs.config), false};
  } else {
    auto read = node::load_or_create_config(config_path);
    if (!read) co_return startup_fail(node::CorvaneError(node::CorvaneError::Config{std::move(read.error())}));
    loaded = std::move(*read);
  }
  if (loaded->created) {
    slog::info("created default Corvane config; continuing after first-run grace period", {{"path", config_path}});
    // A stop asked for during the pause ends start-up there: nothing has been started yet.
    const platform::Duration grace = kFirstRunGrace;
    // An empty result means the grace period ran out and start-up goes on; a value means the
    // shutdown signal came first.
    auto stopped = co_await platform::timeout(grace, shutdown.wait(), clock);
    if (stopped) co_return interface_fail(std::string(kShutdownDuringStartup));
  }
  // Refers into `loaded`, which must therefore stay untouched. The raw config is needed again for
  // building the interfaces and for their post-init, discovery and bootstrap settings.
  const config::Config& file = loaded->config;
  auto parsed = config::CorvaneConfig::try_from_config(file);
  if (!parsed) co_return startup_fail(node::CorvaneError(node::CorvaneError::Config{std::move(parsed.error())}));
  config::CorvaneConfig settings = std::move(*parsed);
  // An unset option leaves the type from the config; true forces Unix and false forces TCP.
  if (sharing.shared_instance_unix) {
    settings.shared_instance_type = *sharing.shared_instance_unix ? config::SharedInstanceType::Unix : config::SharedInstanceType::Tcp;
  }
  // The policy is written into the settings before anything reads them, so the instance choice and
  // the handle see the same values. FollowConfig matches no branch and keeps the config's own
  // sharing flag.
  if (std::holds_alternative<InstancePolicy::DisableSharing>(policy.value)) {
    settings.share_instance = false;
  } else if (std::holds_alternative<InstancePolicy::HostShared>(policy.value)) {
    settings.share_instance = true;
  } else if (const auto* at = std::get_if<InstancePolicy::HostSharedAt>(&policy.value)) {
    // Validated before it is applied, so a bad endpoint ends start-up while there is still nothing
    // to drain.
    if (auto ok = at->endpoint.validate(); !ok) co_return std::unexpected(StartupError(ok.error()));
    at->endpoint.apply(settings);
  } else if (const auto* attach = std::get_if<InstancePolicy::AttachShared>(&policy.value)) {
    attach->credentials.apply(settings);
  }

  // --- routing actor, built but not running ------------------------------------------------------
  auto created = transport::TransportActor::create(clock);
  std::unique_ptr<transport::TransportActor> actor = std::move(created.actor);
  transport::TransportMessageSender transport = std::move(created.sender);
  // Everything taken from or set on the actor has to come before it is moved into its task below.
  // After that the pointer is empty, and start-up reaches the actor through its message sender and
  // these handles.
  auto persist = actor->persist_sender();
  auto path_recovery = actor->path_recovery_sender();
  auto link_endpoint_dispatch = actor->link_endpoint_dispatch_handle();
  auto announce_dispatch = actor->announce_dispatch_handle();
  actor->set_active_flag(transport_active);
  actor->initialize_storage(paths.storage_dir);
  actor->keep_configured_identity = settings.static_transport_identity;
  if (settings.local_hops_delta) actor->local_hops_delta = node::generate_local_hops_delta();
  std::shared_ptr<const identity::Identity> fresh_identity;
  // A node that neither routes nor asks for a static identity gets a new identity at each start.
  // The actor receives its hash and the handle exposes it as the local identity. The stored
  // transport identity is still loaded below, because its hash is sent to the actor and the RPC
  // key choice takes it.
  if (!settings.enable_transport && !settings.static_transport_identity) {
    fresh_identity = std::make_shared<const identity::Identity>(identity::Identity::generate());
    actor->ephemeral_transport_identity = fresh_identity->hash();
  }

  // --- shared runtime objects and the first tasks -----------------------------------------------
  auto completion = std::make_shared<node::TransportCompletion>();
  interface::SharedCounter next_interface_id = interface::make_interface_id_counter();
  auto accepted_channel = interface::make_accepted_channel();
  interface::AcceptedSender accepted_tx = std::move(accepted_channel.first);
  node::InterfaceControls interface_controls;
  node::InterfaceRegistry interface_registry(clock);
  // Shares the completion object with the actor task, whose guard marks it. The interface controls
  // and registry are the ones later handed to the procedures and to each registration.
  node::RuntimeShutdownCoordinator coordinator(shutdown, transport, completion, interface_controls, interface_registry);
  // From here to the disarm at the end, any early return starts the drain. It is armed before the
  // first task is spawned, so no task can be left running by a failure.
  InitShutdownGuard guard(coordinator);
  // The pump takes the receiving end of the accepted channel. Copies of the sending end go to the
  // instance procedures, each configured interface and the handle.
  coordinator.install_accepted_child_pump(
      platform::spawn(run_accepted_child_registration_pump(std::move(accepted_channel.second), transport, interface_controls,
                                                           interface_registry, shutdown,
                                                           settings.force_shared_instance_bitrate)));
  (void)platform::spawn(run_shutdown_watcher(shutdown, coordinator));
  (void)platform::spawn(run_transport_actor_task(std::move(actor), completion, coordinator));

  // --- identities ----------------------------------------------------------------------------------
  auto transport_identity =
      load_or_create_node_identity((paths.storage_dir / "transport_identity").string(), node::NodeIdentityKind::Transport);
  // Whatever the cause, the failure is reported as invalid data with the original message kept.
  // The actor is already running at this point, so the guard starts the drain on return.
  if (!transport_identity) {
    co_return startup_fail(node::CorvaneError(node::CorvaneError::Io{
        platform::IoError(platform::IoError::Kind::InvalidData, transport_identity.error().message())}));
  }
  (void)transport.try_send(TransportMessage{TransportMessage::SetTransportIdentity{transport_identity->hash()}});
  (void)transport.try_send(TransportMessage{TransportMessage::SetBlackholeSources{settings.blackhole_sources}});
  // Must run before the statement below, which may move the stored identity away, and before the
  // instance choice and the control listener, which work from these settings.
  node::choose_rpc_key(settings, *transport_identity);
  const std::shared_ptr<const identity::Identity> local_identity =
      fresh_identity ? fresh_identity
                     : std::make_shared<const identity::Identity>(std::move(*transport_identity));
  std::shared_ptr<const identity::Identity> network_identity;
  // Without a configured path the pointer stays null, and the handle carries it that way.
  if (settings.network_identity) {
    auto loaded_network = node::load_or_create_network_identity(settings.network_identity->string());
    if (!loaded_network) co_return startup_fail(node::CorvaneError(node::CorvaneError::Config{std::move(loaded_network.error())}));
    network_identity = std::move(*loaded_network);
  }
  const std::filesystem::path socket_dir = inputs.socket_dir ? *inputs.socket_dir : system_temp_dir();

  // --- instance mode -------------------------------------------------------------------------------
  node::InstanceMode mode = node::InstanceMode::Standalone;
  std::optional<node::SharedInstanceStateReceiver> shared_instance_state;
  {
    // A refused permit is read as a drain already begun elsewhere, so this branch waits for its
    // end and does not start one.
    auto first = interface_registry.acquire_spawn_permit();
    if (!first) {
      co_await coordinator.wait();
      co_return interface_fail(std::string(kShutdownDuringInterfaces));
    }
    std::optional<node::InterfaceSpawnPermit> permit(std::move(*first));
    // Named: gcc 12 may destroy a temporary argument of a co_await expression twice.
    InstanceChoiceContext choice_context{.require_shared_instance = sharing.require_shared_instance,
                                         .transport = transport,
                                         .next_interface_id = next_interface_id,
                                         .accepted_interfaces = accepted_tx,
                                         .interface_controls = interface_controls,
                                         .interface_registry = interface_registry,
                                         .shutdown = shutdown,
                                         .coordinator = coordinator,
                                         .clock = &clock};
    auto choice = co_await choose_instance_mode(policy, settings, permit, std::move(choice_context));
    // The permit, when no procedure used it, goes back first: the drain waits for every permit.
    permit.reset();
    if (!choice) {
      // The client attachment's own error has already set the runtime's end in motion.
      if (std::holds_alternative<control::SharedInstanceError>(choice.error())) co_await coordinator.start_and_wait();
      co_return std::unexpected(std::move(choice.error()));
    }
    mode = choice->mode;
    shared_instance_state = std::move(choice->shared_instance_state);
  }
  // The choice can succeed while a stop arrives. Checking the registry again here keeps start-up
  // from building on a runtime that is already draining.
  if (!interface_registry.is_open()) {
    co_await coordinator.wait();
    co_return interface_fail(std::string(kShutdownDuringInterfaces));
  }
  // Only attaching as a client satisfies the requirement. If the procedure ended in Shared mode,
  // for instance, that instance is drained completely before the error is returned.
  if (sharing.require_shared_instance && mode != node::InstanceMode::Client) {
    co_await coordinator.start_and_wait();
    co_return startup_fail(node::CorvaneError(node::CorvaneError::RequiredSharedInstanceUnavailable{}));
  }
  if (mode == node::InstanceMode::Client) {
    // The message appears only if at least one of these features was actually asked for.
    if (settings.enable_transport || settings.enable_remote_management || settings.respond_to_probes ||
        settings.discover_interfaces || settings.publish_blackhole || settings.autoconnect_discovered_interfaces != 0 ||
        !settings.blackhole_sources.empty()) {
      slog::info("shared-instance client mode suppresses local transport, management and discovery features");
    }
    // The features are cleared in the settings themselves, not just skipped, because the handle
    // receives a copy and should describe what the runtime really does.
    settings.enable_transport = false;
    settings.enable_remote_management = false;
    settings.respond_to_probes = false;
    settings.discover_interfaces = false;
    settings.publish_blackhole = false;
    settings.autoconnect_discovered_interfaces = 0;
    settings.blackhole_sources.clear();
  } else if (settings.enable_transport) {
    (void)transport.try_send(TransportMessage{TransportMessage::SetTransportEnabled{true}});
    slog::info("transport node mode enabled");
  }

  // --- configured interfaces -----------------------------------------------------------------------
  auto synthesized = node::synthesize_interfaces(file, settings.panic_on_interface_error);
  if (!synthesized) {
    co_await coordinator.start_and_wait();
    co_return startup_fail(std::move(synthesized.error()));
  }
  std::vector<node::InterfaceConfig> interface_configs = std::move(*synthesized);
  if (!interface_configs.empty()) slog::info(fmt::format("synthesized {} interfaces from config", interface_configs.size()));
  // Corrects each config in place before the loop uses it, so the spawned interface and the copy
  // in the handle agree.
  for (node::InterfaceConfig& iface : interface_configs) apply_discovery_mode_autocorrect(file, iface);
  auto discovery = std::make_shared<node::DiscoveryRuntime>();
  // Failing to open the store costs only a warning. The store slot is then left as the discovery
  // runtime created it, and start-up goes on.
  if (auto store = transport::DiscoveryStore::open(paths.storage_dir.string(), clock)) {
    // Named: gcc 12 may destroy a temporary of a co_await expression twice.
    auto shared_store = std::make_shared<transport::DiscoveryStore>(std::move(*store));
    auto slot = co_await discovery->store.lock();
    *slot = std::move(shared_store);
  } else {
    slog::warn("failed to open the discovered-interface store", {{"error", store.error().message()}});
  }

  std::vector<node::StartupFerroxRuntime> ferrox_runtimes;
  std::vector<std::pair<std::string, std::string>> interface_failures;
  if (mode != node::InstanceMode::Client) {
    // Interfaces are started one after another, each under its own permit. Unless
    // panic_on_interface_error is set, a failure is recorded and the loop moves on to the next
    // one.
    for (const node::InterfaceConfig& iface : interface_configs) {
      auto admitted = interface_registry.acquire_spawn_permit();
      if (!admitted) {
        co_await coordinator.wait();
        co_return interface_fail(std::string(kShutdownDuringInterfaces));
      }
      std::optional<node::InterfaceSpawnPermit> permit(std::move(*admitted));
      // Taken before the config is checked, and not given back on failure, so ids of running
      // interfaces can have gaps.
      const std::uint64_t id = interface::next_interface_id(next_interface_id);
      // The lambda turns many early exits into one optional, where nullopt means success. It
      // captures by reference, which holds because it is awaited within the same full expression
      // that creates it; storing the coroutine for later would leave the captures dangling.
      auto failure = co_await [&]() -> asio::awaitable<std::optional<InterfaceStartFailure>> {
        auto post_init = get_post_init_for_config(file, iface);
        if (!post_init) co_return InterfaceStartFailure{InterfaceStartFailure::Kind::Config, post_init.error().message()};
        finalize_post_init(*post_init, settings);
        // Worked out while post_init is still whole. Both this and the IFAC key below read it
        // before it is moved into the registration worker.
        auto discovery_config = discovery_config_for_interface(file, iface, *post_init, settings.enable_transport);
        // Checked ahead of spawning, so a config that does not fit never opens its medium.
        if (auto fits = validate_config_capacity(iface, *post_init); !fits) {
          co_return InterfaceStartFailure{InterfaceStartFailure::Kind::Config, fits.error().message()};
        }
        node::SharedIfacKey ifac_key = derive_ifac_key_from_post_init(*post_init);
        // Spawning consumes its config, and the original is still needed for the interface kind,
        // the bootstrap test and the messages.
        node::InterfaceConfig spawn_config = iface;
        auto spawned = co_await spawn_interface_with_ferrox_startup_options(
            std::move(spawn_config), id, transport, next_interface_id, accepted_tx, transport_active, socket_dir, ferrox_startup_options,
            clock);
        if (!spawned) co_return InterfaceStartFailure{InterfaceStartFailure::Kind::Spawn, spawned.error()};
        std::optional<node::PendingConfiguredFerroxRuntime> pending;
        std::vector<std::pair<std::uint64_t, interface::SharedFlag>> online_flags;
        // One config can yield several interfaces. Their online flags, and the first pending
        // runtime found, are gathered now because the batch is moved into the worker just below.
        for (const auto& owned : *spawned) {
          if (!pending) pending = pending_configured_ferrox_runtime(iface, owned);
          online_flags.emplace_back(owned.handle.interface_id, owned.handle.online);
        }
        auto outcome = co_await run_batch_registration_worker(std::move(*spawned), std::move(*post_init),
                                                              std::move(ifac_key), interface_kind(iface),
                                                              std::move(permit), transport, interface_controls,
                                                              interface_registry);
        if (!outcome) co_return InterfaceStartFailure{InterfaceStartFailure::Kind::Registration, outcome.error().message()};
        // An empty outcome is not an error: nothing was committed, so there is nothing to announce
        // or to list as bootstrap.
        if (!outcome->empty()) {
          // The interface's own id when it was committed, else the first of what it split into.
          auto token = std::find_if(outcome->begin(), outcome->end(), [&](const auto& t) { return t.id == id; });
          if (token == outcome->end()) token = outcome->begin();
          if (discovery_config) {
            interface::SharedFlag online;
            // Matches on the token's id and not on `id`, since the two differ when the interface
            // was split. Without a match the flag keeps its default state.
            for (const auto& [flag_id, flag] : online_flags) {
              if (flag_id == token->id) online = flag;
            }
            node::LocalDiscoveryInterface local{std::move(*discovery_config), token->id, std::move(online)};
            auto locals = co_await discovery->local_interfaces.lock();
            locals->push_back(std::move(local));
          }
          // Here every committed id is listed, not just the chosen token, so each part of a split
          // interface counts as bootstrap.
          if (node::interface_bootstrap_only(file, iface)) {
            auto bootstrap = co_await discovery->bootstrap_interfaces.lock();
            for (const auto& t : *outcome) bootstrap->push_back(t.id);
          }
        }
        // The runtime is matched against the ids that were really committed and is kept only when
        // commit returns one. This also runs for an empty list.
        if (pending) {
          std::vector<std::uint64_t> committed;
          for (const auto& token : *outcome) committed.push_back(token.id);
          if (auto kept = std::move(*pending).commit(committed)) ferrox_runtimes.push_back(std::move(*kept));
        }
        co_return std::nullopt;
      }();
      // Released before any drain below, which waits for every permit.
      permit.reset();
      if (!failure) continue;
      // The medium's own text rarely says which interface failed, nor where it listens.
      const std::string address = interface_address(iface);
      if (settings.panic_on_interface_error) {
        if (failure->kind != InterfaceStartFailure::Kind::Config) co_await coordinator.start_and_wait();
        if (failure->kind == InterfaceStartFailure::Kind::Config) co_return interface_fail(std::move(failure->text));
        co_return interface_fail(address.empty()
                                     ? fmt::format("{} (interface {})", failure->text, iface.name())
                                     : fmt::format("{} (interface {}, address {})", failure->text, iface.name(), address));
      }
      // Leaves the address field out entirely for media without one, so the log does not show an
      // empty value.
      const auto warn = [&](const std::string& text) {
        if (address.empty()) {
          slog::warn(text, {{"interface", iface.name()}});
        } else {
          slog::warn(text, {{"interface", iface.name()}, {"address", address}});
        }
      };
      if (failure->kind == InterfaceStartFailure::Kind::Spawn) {
        warn(fmt::format("failed to spawn interface: {}", failure->text));
      } else if (failure->kind == InterfaceStartFailure::Kind::Registration) {
        warn(fmt::format("failed to register interface: {}", failure->text));
      }
      // Failures of all three kinds are kept here in config order and reach the caller through the
      // handle, so a returned handle does not mean that every interface is running.
      interface_failures.emplace_back(iface.name(), std::move(failure->text));
    }
  }

  // --- the handle ------------------------------------------------------------------------------
  node::CorvaneHandle handle{
      .transport = transport,
      .path_recovery = std::move(path_recovery),
      .link_endpoint_dispatch = std::move(link_endpoint_dispatch),
      .announce_dispatch = std::move(announce_dispatch),
      .config_dir = config_dir,
      .interface_configs = std::move(interface_configs),
      .next_interface_id = next_interface_id,
      .accepted_interfaces = accepted_tx,
      .interface_controls = interface_controls,
      .interface_registry = interface_registry,
      .socket_dir = socket_dir,
      .config = settings,
      .transport_active = transport_active,
      .shutdown = shutdown,
      .identity = local_identity,
      .network_identity = network_identity,
      .discovery = discovery,
      .ferrox_runtimes = std::move(ferrox_runtimes),
      .interface_failures = std::move(interface_failures),
      .shutdown_coordinator = coordinator,
      .started_at = started_at,
      .instance_mode = mode,
      .clock = &clock,
      .shared_instance_state = std::move(shared_instance_state),
  };
  // The last look at the registry before local services start. If a stop came while interfaces
  // were starting, the handle just built is dropped and the caller gets the error after the drain.
  if (!interface_registry.is_open()) {
    co_await coordinator.wait();
    co_return interface_fail(std::string(kShutdownDuringInterfaces));
  }

  // --- local services --------------------------------------------------------------------------
  if (mode != node::InstanceMode::Client) {
    if (settings.publish_blackhole) (void)start_blackhole_publisher(transport, local_identity, clock);
    co_await start_blackhole_subscriber(handle);
    (void)platform::spawn(node::run_jobs(paths.cache_dir, paths.resources_dir, persist, shutdown, clock));
    // At this point the control listener is started only when following the config led to hosting.
    // The other policies do not get one from this branch.
    if (mode == node::InstanceMode::Shared && policy.is_follow_config()) {
      const control::rpc_server::RpcBackend backend{transport, interface_controls};
      crypto::SecretBytes key = settings.rpc_key ? crypto::SecretBytes(settings.rpc_key->span()) : crypto::SecretBytes();
      // The Unix listener is found by a path made from the instance name, the TCP one by the
      // configured control port.
      if (settings.shared_instance_type == config::SharedInstanceType::Unix) {
        (void)platform::spawn(control::unix_control_listener_task(node::shared_unix_rpc_socket_path(settings.instance_name),
                                                         std::move(key), backend, shutdown, clock));
      } else {
        (void)platform::spawn(
            control::tcp_control_listener_task(settings.instance_control_port, std::move(key), backend, shutdown, clock));
      }
    }
    if (settings.enable_remote_management) {
      auto rm_identity = load_or_create_node_identity((paths.storage_dir / "remote_management_identity").string(),
                                                      node::NodeIdentityKind::RemoteManagement);
      // An empty list does not keep the service from starting; it is only pointed out in the log.
      if (settings.remote_management_allowed.empty()) {
        slog::warn("remote management enabled with an empty allow-list; all remote management requests will be denied");
      }
      if (rm_identity) {
        auto dest = control::remote_management::start_remote_management_with_ifac(
            transport, *rm_identity, settings.remote_management_allowed, interface_controls, clock);
        // Remote management is optional to a running node, so a failure here is logged and
        // start-up still succeeds. The probe responder below is handled the same way.
        if (dest) {
          slog::info("remote management started", {slog::Field::hex("dest", dest->bytes)});
        } else {
          slog::warn(fmt::format("failed to start remote management: {}", dest.error()));
        }
      }
    }
    if (settings.respond_to_probes) {
      auto probe_identity =
          load_or_create_node_identity((paths.storage_dir / "probe_identity").string(), node::NodeIdentityKind::Probe);
      if (probe_identity) {
        std::string app_name(control::probe::kAppName);
        auto dest = co_await control::probe::spawn_probe_responder(transport, *probe_identity, std::move(app_name), clock);
        if (dest) {
          slog::info("probe responder started", {slog::Field::hex("dest", dest->bytes)});
        } else {
          slog::warn(fmt::format("failed to start probe responder: {}", dest.error().message()));
        }
      }
    }
  }

  // --- publication -------------------------------------------------------------------------------
  (void)offer_instance(handle);
  // Has to stay after the last early return. From here on dropping this frame no longer starts a
  // drain, and the runtime's end is up to the shutdown signal and the coordinator held in the
  // handle.
  guard.disarm();
  co_return handle;
}

// Runs start-up with the FollowConfig policy and narrows the error type for callers that know only
// CorvaneError.
asio::awaitable<std::expected<node::CorvaneHandle, node::CorvaneError>> init_with_options_and_ferrox_startup_options(
    RuntimeInputs inputs, SharingOptions sharing, interface::FerroxStartupOptions ferrox_startup_options) {
  InstancePolicy follow_config;
  auto started = co_await init_with_policy(std::move(inputs), sharing, ferrox_startup_options, std::move(follow_config));
  if (started) co_return std::move(*started);
  if (auto* e = std::get_if<node::CorvaneError>(&started.error())) co_return std::unexpected(std::move(*e));
  // The other alternative of the variant is a shared-instance error. It has no counterpart in
  // CorvaneError, so only its text is carried over, as an Interface error.
  co_return std::unexpected(node::CorvaneError(
      node::CorvaneError::Interface{std::string(to_text(std::get<control::SharedInstanceError>(started.error())))}));
}

asio::awaitable<std::expected<node::CorvaneHandle, node::CorvaneError>> init_with_options(RuntimeInputs inputs,
                                                                              SharingOptions sharing) {
  // Value-initialised, so each Ferrox start-up option has its default.
  const interface::FerroxStartupOptions both_off{};
  co_return co_await init_with_options_and_ferrox_startup_options(std::move(inputs), sharing, both_off);
}

// Shortest entry point: default sharing options, then the same chain down to init_with_policy.
asio::awaitable<std::expected<node::CorvaneHandle, node::CorvaneError>> init(RuntimeInputs inputs) {
  const SharingOptions defaults{};
  co_return co_await init_with_options(std::move(inputs), defaults);
}

}  // namespace cvn::stack
