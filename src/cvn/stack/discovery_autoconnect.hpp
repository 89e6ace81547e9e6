// Auto-connect: backbone clients to suitable discovered interfaces, up to the configured number,
// after which the configured bootstrap-only interfaces are torn down once.
#pragma once

#include "cvn/node/handle.hpp"
#include "cvn/node/interface_registry.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/transport/discovery/storage.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace cvn::stack {

// An IPv6 literal in 0200::/7; IPv4 literals and host names never are.
bool is_yggdrasil_ipv6(std::string_view host);
// A TCP server or backbone interface with an address (not a Yggdrasil one) and a port.
bool autoconnect_qualifies(const transport::DiscoveredInterface& record);
// "Discovered/" and the announced name with every "/" as "_".
std::string discovered_interface_name(std::string_view announced);

// The two steps that reach outside the task; tests replace them.
struct DiscoveryAutoconnectOps {
  std::function<asio::awaitable<std::expected<std::uint64_t, std::string>>(
      const transport::DiscoveredInterface& record, std::string host, std::uint16_t port)>
      spawn;
  std::function<asio::awaitable<void>(std::uint64_t interface_id)> teardown;
  // Failed attempts: any peer can announce, and repeat, an interface that cannot be connected, so
  // their warning is thinned (the first three, then at powers of two).
  std::shared_ptr<std::atomic<std::uint64_t>> failures = std::make_shared<std::atomic<std::uint64_t>>(0);
};
// The real steps over `handle`.
DiscoveryAutoconnectOps real_autoconnect_ops(const node::CorvaneHandle& handle);

// A spawn permit, unless the runtime is a shared-instance client or its registry shuts down.
std::expected<node::InterfaceSpawnPermit, std::string> ensure_runtime_interface_admission(const node::CorvaneHandle& handle);
// Starts and registers a backbone client to `host`:`port` for the record; its id or the error.
asio::awaitable<std::expected<std::uint64_t, std::string>> spawn_discovered_backbone_client(
    const node::CorvaneHandle& handle, const transport::DiscoveredInterface& record, std::string host,
    std::uint16_t port);

asio::awaitable<void> maybe_autoconnect_discovered(const node::CorvaneHandle& handle,
                                                   const transport::DiscoveredInterface& record,
                                                   const DiscoveryAutoconnectOps& ops);
asio::awaitable<void> maybe_autoconnect_discovered(const node::CorvaneHandle& handle,
                                                   const transport::DiscoveredInterface& record);
// Once the limit is reached: takes the bootstrap-only list (so this happens once) and tears each
// interface down in turn.
asio::awaitable<void> maybe_teardown_bootstrap_interfaces(const node::CorvaneHandle& handle,
                                                          const DiscoveryAutoconnectOps& ops);

// The task: the stored records first, then every record the receiver offers, until shutdown.
asio::awaitable<void> run_discovery_autoconnect(node::CorvaneHandle handle,
                                                platform::mpsc::Receiver<transport::DiscoveredInterface> results,
                                                DiscoveryAutoconnectOps ops);
asio::awaitable<void> run_discovery_autoconnect(node::CorvaneHandle handle,
                                                platform::mpsc::Receiver<transport::DiscoveredInterface> results);

}  // namespace cvn::stack
