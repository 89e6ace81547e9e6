// The instance mode choice: automatic (probe, serve or attach), hosting and attaching.
#include "cvn/stack/instance_mode.hpp"

#include "cvn/interface/local.hpp"
#include "cvn/interface/tcp.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/node/bootstrap.hpp"
#include "cvn/control/shared_attachment.hpp"
#include "cvn/control/shared_instance_client.hpp"
#include "cvn/control/rpc_server.hpp"

#include <fmt/format.h>

#include <chrono>
#include <type_traits>
#include <utility>

namespace cvn::stack {

namespace instance_mode_impl {

namespace imlog = platform::log;

// Both the Unix and the TCP server carry this name; the client name below serves only the Unix
// attach, as the TCP client's configuration is built elsewhere.
constexpr std::string_view kSharedServerName = "SharedInstanceServer";
constexpr std::string_view kSharedUnixClientName = "SharedInstanceClient";

// Moves the permit out so that it can be spent once. Moving from an optional leaves it engaged
// with a moved-from value, hence the explicit reset; a second call then returns nothing.
std::optional<node::InterfaceSpawnPermit> take_instance_permit(std::optional<node::InterfaceSpawnPermit>& permit) {
  std::optional<node::InterfaceSpawnPermit> out;
  if (permit) out.emplace(std::move(*permit));
  permit.reset();
  return out;
}

// Hands an interface spawned toward a running shared instance to the client adoption.
asio::awaitable<std::expected<node::InstanceMode, node::CorvaneError>> adopt_spawned(interface::InterfaceHandle handle,
                                                                         const config::CorvaneConfig& settings,
                                                                         std::optional<node::InterfaceSpawnPermit>& permit,
                                                                         const InstanceChoiceContext& ctx) {
  co_return co_await control::adopt_shared_instance_client(std::move(handle), settings.force_shared_instance_bitrate,
                                                  take_instance_permit(permit), ctx.transport, ctx.interface_controls,
                                                  ctx.interface_registry, ctx.shutdown, *ctx.clock);
}

// A connection that cannot be made is not an error here: the result is Standalone, and the permit
// stays with the caller because it is taken only on adoption. An error can come only from the
// adoption itself.
asio::awaitable<std::expected<node::InstanceMode, node::CorvaneError>> attach_unix(const std::string& socket_path,
                                                                       const config::CorvaneConfig& settings,
                                                                       std::optional<node::InterfaceSpawnPermit>& permit,
                                                                       const InstanceChoiceContext& ctx) {
  const auto id = interface::next_interface_id(ctx.next_interface_id);
  interface::LocalClientConfig config{socket_path, std::string(kSharedUnixClientName)};
  auto client = co_await interface::local::spawn_local_client(std::move(config), ctx.transport, id, *ctx.clock);
  if (!client) co_return node::InstanceMode::Standalone;
  co_return co_await adopt_spawned(std::move(*client), settings, permit, ctx);
}

// The TCP counterpart of `attach_unix`, with the same outcomes: Standalone when the client cannot
// be spawned, otherwise whatever the adoption returns.
asio::awaitable<std::expected<node::InstanceMode, node::CorvaneError>> attach_tcp(const config::CorvaneConfig& settings,
                                                                      std::optional<node::InterfaceSpawnPermit>& permit,
                                                                      const InstanceChoiceContext& ctx) {
  const auto id = interface::next_interface_id(ctx.next_interface_id);
  auto client = interface::tcp::spawn_tcp_client(node::shared_tcp_client_config(settings.shared_instance_port), id, ctx.transport, *ctx.clock);
  if (!client) co_return node::InstanceMode::Standalone;
  co_return co_await adopt_spawned(std::move(*client), settings, permit, ctx);
}

// Registers a running shared-instance server; Shared, or Standalone with the warning.
asio::awaitable<node::InstanceMode> register_shared_server(interface::InterfaceHandle server, const config::CorvaneConfig& settings,
                                                     std::optional<node::InterfaceSpawnPermit>& permit,
                                                     const InstanceChoiceContext& ctx, std::string_view warning) {
  // The bitrate has to be applied while the handle is still held here, since the registration
  // takes it over.
  node::apply_forced_shared_instance_bitrate(server, settings.force_shared_instance_bitrate);
  auto registered = co_await register_interface_handle_with_role_and_spawn_permit(
      std::move(server), transport::InterfaceRole::shared_server, take_instance_permit(permit), ctx.transport,
      ctx.interface_controls, ctx.interface_registry);
  if (registered) co_return node::InstanceMode::Shared;
  // The automatic path carries on as Standalone after a failed registration, whereas
  // `hosting_steps` makes the same failure an error.
  imlog::warn(warning, {{"error", registered.error().message()}});
  co_return node::InstanceMode::Standalone;
}

// Prefers a running instance over serving: probe, attach if something answers, otherwise start a
// server, and attach after all if another process got there first. Apart from adoption errors,
// each failure ends in Standalone, not in an error.
asio::awaitable<std::expected<node::InstanceMode, node::CorvaneError>> automatic_choice(const config::CorvaneConfig& settings,
                                                                            std::optional<node::InterfaceSpawnPermit>& permit,
                                                                            const InstanceChoiceContext& ctx) {
  if (!settings.share_instance) co_return node::InstanceMode::Standalone;
  if (settings.shared_instance_type == config::SharedInstanceType::Unix) {
    const std::string path = node::shared_unix_socket_path(settings.instance_name);
    {
      // The probe only tells whether somebody is listening. Its connection is closed before
      // `attach_unix` opens its own, so the two are never held together.
      auto probe = co_await interface::local::connect_socket(path);
      if (probe) {
        imlog::info(fmt::format("existing shared instance detected on {}", node::socket_path_display(path)));
        { auto closing = std::move(*probe); }
        co_return co_await attach_unix(path, settings, permit, ctx);
      }
    }
    // With this flag set the process may attach but must not become the server itself, so the
    // check sits between the probe and the spawn.
    if (ctx.require_shared_instance) co_return node::InstanceMode::Standalone;
    interface::LocalClientConfig config{path, std::string(kSharedServerName)};
    // The listener takes the next id like any other interface; its clients name it as their parent.
    const auto server_id = interface::next_interface_id(ctx.next_interface_id);
    auto server = co_await interface::local::spawn_local_server(
        std::move(config), ctx.next_interface_id, ctx.transport, ctx.accepted_interfaces, *ctx.clock, server_id);
    // Another process took the name since the probe: attach to it.
    if (!server) co_return co_await attach_unix(path, settings, permit, ctx);
    co_return co_await register_shared_server(std::move(*server), settings, permit, ctx,
                                              "failed to register shared local server interface");
  }
  const auto port = settings.shared_instance_port;
  // TCP asks the control module for a shared server on the port, where the Unix branch takes a
  // successful connection as proof.
  if (co_await control::detect_shared_tcp_server(port, *ctx.clock)) co_return co_await attach_tcp(settings, permit, ctx);
  if (ctx.require_shared_instance) co_return node::InstanceMode::Standalone;
  const auto server_id = interface::next_interface_id(ctx.next_interface_id);
  // Bound to loopback, so only processes on the same host can attach.
  interface::TcpServerConfig config(std::string(kSharedServerName), "127.0.0.1", port);
  auto server = co_await interface::tcp::spawn_tcp_server(std::move(config), ctx.next_interface_id, ctx.transport,
                                                          ctx.accepted_interfaces, server_id, *ctx.clock);
  if (!server) {
    // A failed spawn does not show who holds the port, so detection runs again: a shared server
    // that appeared since the first check is attached to, anything else leaves this process
    // Standalone.
    if (co_await control::detect_shared_tcp_server(port, *ctx.clock)) co_return co_await attach_tcp(settings, permit, ctx);
    co_return node::InstanceMode::Standalone;
  }
  // Gives the handle the same id that was passed to the server above, before registration reads
  // the handle.
  server->interface_id = server_id;
  co_return co_await register_shared_server(std::move(*server), settings, permit, ctx,
                                            "failed to register shared TCP server interface");
}

// Hosting on explicit request: each failure is returned as an error, with no fallback to attaching
// or Standalone. The steps run from permit to endpoint check, control listener, packet server,
// registration and finally the control task, so an early failure leaves little to undo.
asio::awaitable<std::expected<InstanceChoice, StartupError>> hosting_steps(const config::CorvaneConfig& settings,
                                                                         const InstanceChoiceContext& ctx) {
  // A permit of its own is acquired from the registry, as the one given to `choose_instance_mode`
  // is not passed to this path. Getting none is reported as a cancelled start.
  auto second = ctx.interface_registry.acquire_spawn_permit();
  if (!second) co_return std::unexpected(StartupError(control::SharedInstanceError::StartupCancelled));
  std::optional<node::InterfaceSpawnPermit> permit(std::move(*second));
  const auto endpoint = control::SharedInstanceEndpoint::from_config(settings);
  if (auto ok = endpoint.validate(); !ok) co_return std::unexpected(StartupError(ok.error()));
  // The control endpoint is claimed before any interface is spawned. If it is taken, the start
  // ends with no packet server running.
  auto control = co_await control::BoundControlListener::bind(settings.shared_rpc_endpoint());
  if (!control) co_return std::unexpected(StartupError(control::SharedInstanceError::ControlEndpointOccupied));

  std::optional<interface::InterfaceHandle> server;
  if (settings.shared_instance_type == config::SharedInstanceType::Unix) {
    interface::LocalClientConfig config{node::shared_unix_socket_path(settings.instance_name),
                                        std::string(kSharedServerName)};
    const auto id = interface::next_interface_id(ctx.next_interface_id);
    auto spawned = co_await interface::local::spawn_local_server(
        std::move(config), ctx.next_interface_id, ctx.transport, ctx.accepted_interfaces, *ctx.clock, id);
    // The spawn's own error is replaced by `PacketEndpointOccupied`, whatever its cause was, and
    // the TCP branch does the same.
    if (!spawned) co_return std::unexpected(StartupError(control::SharedInstanceError::PacketEndpointOccupied));
    server = std::move(*spawned);
  } else {
    const auto id = interface::next_interface_id(ctx.next_interface_id);
    interface::TcpServerConfig config(std::string(kSharedServerName), "127.0.0.1", settings.shared_instance_port);
    auto spawned = co_await interface::tcp::spawn_tcp_server(std::move(config), ctx.next_interface_id, ctx.transport,
                                                             ctx.accepted_interfaces, id, *ctx.clock);
    if (!spawned) co_return std::unexpected(StartupError(control::SharedInstanceError::PacketEndpointOccupied));
    spawned->interface_id = id;
    server = std::move(*spawned);
  }
  // Both branches either filled `server` or returned, so dereferencing it is valid here and in the
  // registration below.
  node::apply_forced_shared_instance_bitrate(*server, settings.force_shared_instance_bitrate);
  auto registered = co_await register_interface_handle_with_role_and_spawn_permit(
      std::move(*server), transport::InterfaceRole::shared_server, take_instance_permit(permit), ctx.transport,
      ctx.interface_controls, ctx.interface_registry);
  if (!registered) co_return std::unexpected(StartupError(control::SharedInstanceError::StartupCancelled));

  const auto* key = settings.rpc_key ? &*settings.rpc_key : nullptr;
  crypto::SecretBytes key_bytes = key != nullptr ? crypto::SecretBytes(key->span()) : crypto::SecretBytes();
  // The listener has been bound since the early step but is served only from here, once the server
  // interface is registered. The task receives the listener, the key bytes and the shutdown
  // signal.
  auto task = platform::spawn(control::BoundControlListener::run(
      std::move(*control), control::rpc_server::RpcBackend{ctx.transport, ctx.interface_controls}, std::move(key_bytes),
      ctx.shutdown, *ctx.clock));
  // The coordinator takes over the task handle, so the task outlives this coroutine.
  ctx.coordinator.install_owned_control_task(std::move(task));
  co_return InstanceChoice{node::InstanceMode::Shared, std::nullopt};
}

// Attaches with the given credentials or fails; unlike the automatic path it never settles for
// Standalone.
asio::awaitable<std::expected<InstanceChoice, StartupError>> attaching_steps(
    const control::SharedInstanceCredentials& credentials, const config::CorvaneConfig& settings, const InstanceChoiceContext& ctx) {
  auto second = ctx.interface_registry.acquire_spawn_permit();
  if (!second) co_return std::unexpected(StartupError(control::SharedInstanceError::StartupCancelled));
  std::optional<node::InterfaceSpawnPermit> permit(std::move(*second));
  const auto id = interface::next_interface_id(ctx.next_interface_id);
  auto client = co_await control::shared_instance::spawn_authenticated_client(credentials, id, ctx.transport, ctx.shutdown,
                                                                     *ctx.clock);
  if (!client) co_return std::unexpected(StartupError(client.error()));
  // The state is set aside before the handle is given to the adoption, because it must be returned
  // with the choice once that has succeeded.
  auto state = std::move(client->state);
  auto mode = co_await adopt_spawned(std::move(client->handle), settings, permit, ctx);
  if (!mode) co_return std::unexpected(StartupError(std::move(mode.error())));
  // Adoption can succeed with another mode. The policy asked for a client, so any other result
  // counts as a cancelled start.
  if (*mode != node::InstanceMode::Client) co_return std::unexpected(StartupError(control::SharedInstanceError::StartupCancelled));
  co_return InstanceChoice{node::InstanceMode::Client, std::move(state)};
}

}  // namespace instance_mode_impl

// The error holds one of two types, so when the first test fails the `std::get` below finds the
// other and does not throw.
std::string startup_error_message(const StartupError& error) {
  if (const auto* e = std::get_if<node::CorvaneError>(&error)) return e->message();
  return std::string(to_text(std::get<control::SharedInstanceError>(error)));
}

// Maps the policy to one of three paths. Only the automatic one uses `permit`; the other two
// acquire their own. The context is taken by value and lives in this coroutine's frame, so the
// references passed down stay valid until the awaited path has finished.
asio::awaitable<std::expected<InstanceChoice, StartupError>> choose_instance_mode(
    const InstancePolicy& policy, const config::CorvaneConfig& settings, std::optional<node::InterfaceSpawnPermit>& permit,
    InstanceChoiceContext context) {
  // Both hosting policies follow the same steps, and the endpoints are read from `settings`, not
  // from the policy.
  if (std::holds_alternative<InstancePolicy::HostShared>(policy.value) ||
      std::holds_alternative<InstancePolicy::HostSharedAt>(policy.value)) {
    co_return co_await instance_mode_impl::hosting_steps(settings, context);
  }
  if (const auto* attach = std::get_if<InstancePolicy::AttachShared>(&policy.value)) {
    co_return co_await instance_mode_impl::attaching_steps(attach->credentials, settings, context);
  }
  auto mode = co_await instance_mode_impl::automatic_choice(settings, permit, context);
  if (!mode) co_return std::unexpected(StartupError(std::move(mode.error())));
  // The automatic path carries no attachment state, even when the mode is Client; only
  // `attaching_steps` returns one.
  co_return InstanceChoice{*mode, std::nullopt};
}

}  // namespace cvn::stack
