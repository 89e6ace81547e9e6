// Auto-connect to discovered interfaces: the qualifying rules, the backbone client set-up and its
// registration, the bootstrap teardown, and the task.
#include "cvn/stack/discovery_autoconnect.hpp"

#include "cvn/config/config.hpp"
#include "cvn/interface/backbone.hpp"
#include "cvn/node/configured_interfaces.hpp"
#include "cvn/node/discovery_runtime.hpp"
#include "cvn/node/interface_factory.hpp"
#include "cvn/node/registration.hpp"
#include "cvn/node/teardown.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/platform/select.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace cvn::stack {

namespace discovery_autoconnect_impl {

namespace slog = platform::log;
using transport::DiscoveredInterface;

// Placeholder value in the autoconnected map while a connection attempt is under way; the
// interface's real id replaces it on success, and the entry is erased on failure.
constexpr std::uint64_t kConnecting = std::numeric_limits<std::uint64_t>::max();

std::string endpoint_text(const std::string& host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }

}  // namespace discovery_autoconnect_impl

bool is_yggdrasil_ipv6(std::string_view host) {
  auto addr = platform::IpAddr::parse(host);
  // The mask drops the lowest bit of the first byte, so 0x02 and 0x03 both match (0x03 & 0xFE is
  // 0x02), while 0xFD gives 0xFC and does not. Text that does not parse as an address, such as a
  // host name, ends at the first test.
  return addr && addr->is_v6() && (addr->v6_bytes()[0] & 0xFE) == 0x02;
}

bool autoconnect_qualifies(const transport::DiscoveredInterface& record) {
  const transport::DiscoveryInfo& info = record.info;
  if (info.interface_type != "TCPServerInterface" && info.interface_type != "BackboneInterface") return false;
  // Callers rely on this line: maybe_autoconnect_discovered dereferences both optionals after a
  // true answer without testing them again. Only the presence of the port is tested, not its
  // value.
  return info.reachable_on && !is_yggdrasil_ipv6(*info.reachable_on) && info.port;
}

std::string discovered_interface_name(std::string_view announced) {
  std::string name = "Discovered/";
  // The slash of the prefix stays the only one in the result: "a/b" becomes "Discovered/a_b". An
  // empty announced name leaves the bare prefix.
  for (const char c : announced) name.push_back(c == '/' ? '_' : c);
  return name;
}

std::expected<node::InterfaceSpawnPermit, std::string> ensure_runtime_interface_admission(const node::CorvaneHandle& handle) {
  if (handle.instance_mode == node::InstanceMode::Client) {
    return std::unexpected(std::string(
        "interfaces are owned by the existing shared instance; switch to managed mode to add local interfaces"));
  }
  // The permit comes from the registry itself, so the shutdown check and the right to spawn are
  // obtained in one step.
  auto permit = handle.interface_registry.acquire_spawn_permit();
  if (!permit) return std::unexpected(std::string("runtime is shutting down; interface spawn rejected"));
  return std::move(*permit);
}

asio::awaitable<std::expected<std::uint64_t, std::string>> spawn_discovered_backbone_client(
    const node::CorvaneHandle& handle, const transport::DiscoveredInterface& record, std::string host,
    std::uint16_t port) {
  // Admission comes before an id is drawn or a client is started, so a refusal leaves nothing to
  // undo.
  auto permit = ensure_runtime_interface_admission(handle);
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  const std::uint64_t id = interface::next_interface_id(handle.next_interface_id);
  const std::string name = discovered_interface_name(record.info.name);
  const std::string endpoint = discovery_autoconnect_impl::endpoint_text(host, port);

  interface::BackboneClientConfig settings(name, host, port);
  settings.mode = handle.config.enable_transport ? interface::InterfaceMode::Gateway : interface::InterfaceMode::Full;
  // The client is started before it is registered. Its handle then moves into the registration
  // spec below, and the settings are used up here, which is why the name is kept separately for
  // the log.
  interface::InterfaceHandle iface =
      interface::backbone::spawn_backbone_client(std::move(settings), id, handle.transport, *handle.clock);

  // A discovered interface has no section in the configuration, so an empty one supplies the
  // defaults. Failure here cannot come from the record, as nothing of it has been used yet, so it
  // is treated as a broken program and aborts.
  auto post_init = node::InterfacePostInit::try_from_section(config::ConfigSection{});
  if (!post_init) {
    platform::log::error("empty interface defaults are valid");
    std::abort();
  }
  node::finalize_post_init(*post_init, handle.config);
  // The announced network name and key are written after finalize_post_init, so they replace
  // whatever the defaults or the node's configuration put there.
  post_init->network_name = record.info.ifac_netname;
  post_init->passphrase = record.info.ifac_netkey;
  // The key is derived after both announced values are in place and before post_init is moved into
  // the spec; either order reversed would derive it from the wrong contents.
  node::SharedIfacKey ifac_key = node::derive_ifac_key_from_post_init(*post_init);
  node::SingleRegistrationSpec spec{
      node::SingleRegistrationSpec::WithPostInit{.handle = node::OwnedInterfaceHandle{std::move(iface), std::nullopt},
                                                 .post_init = std::move(*post_init),
                                                 .ifac_key = std::move(ifac_key),
                                                 .kind = node::InterfaceKind::Standard},
      std::move(*permit)};
  // The permit travels inside the spec. Waiting for the worker means the id is returned, and then
  // recorded by the caller, only for an interface whose registration succeeded.
  auto registered = co_await node::run_single_registration_worker(handle.transport, handle.interface_controls,
                                                                  handle.interface_registry, std::move(spec));
  if (!registered) {
    co_return std::unexpected(fmt::format("Backbone client registration failed: {}", registered.error().message()));
  }
  platform::log::info("auto-connected discovered interface", {{"name", name}, {"id", id}, {"endpoint", endpoint}});
  co_return id;
}

// Both closures hold their own copy of the handle, so the result may outlive the reference passed
// in. They are coroutines that read their captures, so the ops object must stay alive until a call
// to either has finished.
DiscoveryAutoconnectOps real_autoconnect_ops(const node::CorvaneHandle& handle) {
  return DiscoveryAutoconnectOps{
      .spawn = [handle](const transport::DiscoveredInterface& record, std::string host,
                        std::uint16_t port) -> asio::awaitable<std::expected<std::uint64_t, std::string>> {
        co_return co_await spawn_discovered_backbone_client(handle, record, std::move(host), port);
      },
      .teardown = [handle](std::uint64_t id) -> asio::awaitable<void> {
        co_await node::teardown_interface(handle.transport, handle.interface_controls, handle.interface_registry, id);
      },
  };
}

asio::awaitable<void> maybe_teardown_bootstrap_interfaces(const node::CorvaneHandle& handle,
                                                          const DiscoveryAutoconnectOps& ops) {
  // Needs handle.discovery to be set; maybe_autoconnect_discovered has checked that, and that the
  // limit is not 0, before it calls this. With a limit of 0 the size test below would let even an
  // empty map through.
  node::DiscoveryRuntime& discovery = *handle.discovery;
  {
    auto map = co_await discovery.autoconnected.lock();
    if (map->size() < handle.config.autoconnect_discovered_interfaces) co_return;
  }
  std::vector<std::uint64_t> ids;
  {
    auto bootstrap = co_await discovery.bootstrap_interfaces.lock();
    // The swap empties the shared list under its lock, and the slow teardowns run on the local
    // copy after the lock is released. A second caller finds an empty list and does nothing.
    ids.swap(*bootstrap);
  }
  for (const std::uint64_t id : ids) co_await ops.teardown(id);
}

// Works in three steps: reserve a slot in the map, spawn without holding the lock, then either
// store the id or give the slot back.
asio::awaitable<void> maybe_autoconnect_discovered(const node::CorvaneHandle& handle,
                                                   const transport::DiscoveredInterface& record,
                                                   const DiscoveryAutoconnectOps& ops) {
  namespace impl = discovery_autoconnect_impl;
  const std::uint64_t limit = handle.config.autoconnect_discovered_interfaces;
  if (!handle.discovery || !handle.interface_registry.is_open() || limit == 0) co_return;
  // This branch only logs the reason; the record is turned away by autoconnect_qualifies just
  // below.
  if (record.info.reachable_on && is_yggdrasil_ipv6(*record.info.reachable_on)) {
    impl::slog::debug("skipping Yggdrasil IPv6 discovery autoconnect", {{"host", *record.info.reachable_on}});
  }
  if (!autoconnect_qualifies(record)) co_return;
  // The key depends on the transport id and the name as announced, not on the address, so a
  // repeated announce with a new host or port still counts as the same interface.
  const crypto::Sha256Digest key = transport::discovery::discovery_hash(record.info.transport_id, record.info.name);
  node::DiscoveryRuntime& discovery = *handle.discovery;
  {
    auto map = co_await discovery.autoconnected.lock();
    // The test and the reservation share one lock, so two concurrent calls cannot both take the
    // last slot. Attempts still under way count too: with a limit of 3 and two entries, this
    // record becomes the third and the next new one is refused until an entry is erased.
    if (map->contains(key) || map->size() >= limit) co_return;
    map->emplace(key, impl::kConnecting);
  }
  const std::string host = *record.info.reachable_on;
  const std::uint16_t port = *record.info.port;
  // The map is unlocked during the spawn, which may take long; the placeholder keeps the same key
  // from being tried twice meanwhile.
  auto spawned = co_await ops.spawn(record, host, port);
  if (spawned) {
    {
      auto map = co_await discovery.autoconnected.lock();
      (*map)[key] = *spawned;
    }
    co_await maybe_teardown_bootstrap_interfaces(handle, ops);
    co_return;
  }
  {
    auto map = co_await discovery.autoconnected.lock();
    // Erasing the placeholder frees the slot for other records and lets a later announce of this
    // interface try again.
    map->erase(key);
  }
  // fetch_add returns the count before this failure, hence the + 1. Relaxed order is enough
  // because the number only paces the log and guards no other data.
  const std::uint64_t failures = ops.failures->fetch_add(1, std::memory_order_relaxed) + 1;
  // Failures 1, 2, 3, 4, 8 and 16 are logged, while 5 to 7 and 9 to 15 are silent; the logged
  // count shows how many there have been.
  if (failures <= 3 || std::has_single_bit(failures)) {
    impl::slog::warn("failed to auto-connect discovered interface", {{"name", record.info.name},
                                                                     {"endpoint", impl::endpoint_text(host, port)},
                                                                     {"error", spawned.error()},
                                                                     {"count", failures}});
  }
}

asio::awaitable<void> maybe_autoconnect_discovered(const node::CorvaneHandle& handle,
                                                   const transport::DiscoveredInterface& record) {
  // The ops are built anew for this call, with a failure counter starting at 0, so the thinning of
  // warnings works only for callers that keep one ops object, as the task does.
  co_await maybe_autoconnect_discovered(handle, record, real_autoconnect_ops(handle));
}

asio::awaitable<void> run_discovery_autoconnect(node::CorvaneHandle handle,
                                                platform::mpsc::Receiver<transport::DiscoveredInterface> results,
                                                DiscoveryAutoconnectOps ops) {
  std::shared_ptr<const transport::DiscoveryStore> store;
  if (handle.discovery) {
    // Only the shared pointer is copied under the lock; the listing below runs without holding it.
    auto slot = co_await handle.discovery->store.lock();
    store = *slot;
  }
  if (store) {
    std::optional<std::vector<wire::IdentityHash>> sources;
    // An empty source setting is passed on as no filter at all, not as a filter with no entries.
    if (!handle.config.interface_discovery_sources.empty()) sources = handle.config.interface_discovery_sources;
    // A listing error counts as an empty list.
    auto listed = store->list(sources);
    if (listed) {
      // Stored records are handled one after another, before the receiver is first read. Shutdown
      // is not awaited here, but once the registry is no longer open each remaining call returns
      // at its first check.
      for (const auto& record : *listed) co_await maybe_autoconnect_discovered(handle, record, ops);
    }
  }
  platform::ShutdownSignal shutdown = handle.shutdown;
  for (;;) {
    auto woke = co_await platform::select(shutdown, results);
    if (woke.index() == 0) break;
    auto record = std::get<1>(std::move(woke));
    // A closed channel would be ready again at once, so going round the loop would spin instead of
    // sleeping.
    if (!record) {
      // No sender is left: only shutdown can come.
      co_await shutdown.wait();
      break;
    }
    co_await maybe_autoconnect_discovered(handle, *record, ops);
  }
  results.close();
}

asio::awaitable<void> run_discovery_autoconnect(node::CorvaneHandle handle,
                                                platform::mpsc::Receiver<transport::DiscoveredInterface> results) {
  // Built in its own statement because the next line moves the handle away, and the order in which
  // arguments are evaluated is not fixed.
  DiscoveryAutoconnectOps ops = real_autoconnect_ops(handle);
  co_await run_discovery_autoconnect(std::move(handle), std::move(results), std::move(ops));
}

}  // namespace cvn::stack
