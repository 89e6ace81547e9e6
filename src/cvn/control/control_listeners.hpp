// The control RPC listener tasks start-up runs for a shared instance that follows its settings:
// one binds the local control socket, the other 127.0.0.1 at the control port; each serves until
// the shutdown signal and is joined by nobody.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cvn/crypto/secret.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/node/bootstrap.hpp"  // shared_unix_rpc_socket_path
#include "cvn/control/rpc_server.hpp"

namespace cvn::control {

// A failed bind or a server error is logged as "Unix RPC server error: <error>" and ends the task;
// the runtime goes on without a control RPC.
asio::awaitable<void> unix_control_listener_task(std::string socket_path, crypto::SecretBytes key,
                                                 rpc_server::RpcBackend backend, platform::ShutdownSignal shutdown,
                                                 const platform::Clock& clock = platform::system_clock());

// The same on 127.0.0.1 at `port`, logging "RPC server error: <error>".
asio::awaitable<void> tcp_control_listener_task(std::uint16_t port, crypto::SecretBytes key,
                                                rpc_server::RpcBackend backend, platform::ShutdownSignal shutdown,
                                                const platform::Clock& clock = platform::system_clock());

}  // namespace cvn::control
