/*
 * Runs the two control RPC listeners as coroutines of one shape: bind, then hand the listener,
 * backend, key and shutdown signal to the matching server loop and wait until it ends. The
 * arguments taken by value live in the coroutine frame until they are moved into that loop. The
 * clock is held by reference across every suspension, so it must outlive the task. Neither task
 * returns a result; a failure at either stage shows up as a warning in the log.
 */
#include "cvn/control/control_listeners.hpp"

#include <utility>

#include "cvn/platform/log.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/rpc/client.hpp"

namespace cvn::control {

namespace log = platform::log;

asio::awaitable<void> unix_control_listener_task(std::string socket_path, crypto::SecretBytes key,
                                                 rpc_server::RpcBackend backend, platform::ShutdownSignal shutdown,
                                                 const platform::Clock& clock) {
  auto listener = co_await rpc_server::bind_unix_rpc_listener(socket_path);
  if (!listener) {
    // The bind error is wrapped as an RPC error so that its text has the same form as the server
    // errors logged below.
    log::warn("Unix RPC server error: " + rpc::RpcError::io(listener.error()).message());
    co_return;
  }
  std::string display = rpc_server::display_socket_path(socket_path);
  auto served = co_await rpc_server::run_unix_rpc_server_with_listener(
      std::move(*listener), std::move(display), std::move(backend), std::move(key), std::move(shutdown), clock);
  if (!served) log::warn("Unix RPC server error: " + served.error().message());
}

asio::awaitable<void> tcp_control_listener_task(std::uint16_t port, crypto::SecretBytes key,
                                                rpc_server::RpcBackend backend, platform::ShutdownSignal shutdown,
                                                const platform::Clock& clock) {
  auto listener = co_await platform::TcpListener::bind(rpc::control_address(port));
  if (!listener) {
    log::warn("RPC server error: " + rpc::RpcError::io(listener.error()).message());
    co_return;
  }
  auto served = co_await rpc_server::run_rpc_server_with_listener(std::move(*listener), std::move(backend),
                                                                  std::move(key), std::move(shutdown), clock);
  if (!served) log::warn("RPC server error: " + served.error().message());
}

}  // namespace cvn::control
