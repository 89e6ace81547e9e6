// The daemon's control RPC server: a listener on 127.0.0.1 or a local socket, one authenticated
// request per connection, each answered from the routing actor. Owned by cvn_control.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cvn/crypto/secret.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/node/registration.hpp"
#include "cvn/rpc/error.hpp"
#include "cvn/rpc/records.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::control::rpc_server {

// Connections served at once. One more takes the place of a connection still in its handshake
// (the oldest of the local process holding the most); when every connection has passed it, the
// new one is closed as soon as it is accepted.
inline constexpr std::size_t kMaxConnections = 64;
// The whole life of one connection, from accept to the end of the answer.
inline constexpr std::chrono::seconds kConnectionLimit{30};
// The handshake of one connection, from accept; a client that knows the key needs a round trip.
inline constexpr std::chrono::seconds kHandshakeLimit{5};
// Room in the routing actor's channel, and then its answer, within this from the send's start.
inline constexpr std::chrono::seconds kTransportLimit{5};
// The pause after a failed accept before the next one.
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};
// A path request without a timeout of its own waits this long.
inline constexpr double kDefaultPathTimeout = 5.0;
inline constexpr double kMinimumPathTimeout = 0.1;

// What the server needs of the runtime; copied into every connection task.
struct RpcBackend {
  transport::TransportMessageSender transport;
  // Fills the access-code columns of interface statistics; without it they stay empty.
  std::optional<node::InterfaceControls> interface_controls;
};

// Why the routing actor gave no usable answer.
enum class TransportQueryFailure : std::uint8_t {
  InvalidTimeout,
  EnqueueTimedOut,
  ChannelClosed,
  ResponseTimedOut,
  ResponseChannelClosed,
};
std::string_view to_text(TransportQueryFailure failure);

// --- binding -----------------------------------------------------------------------------------

// A name beginning with a NUL byte is an abstract socket (the rest, at most 107 bytes, is its
// name); anything else is a path, cleared first only when it holds a socket nobody accepts on.
asio::awaitable<std::expected<platform::UnixListener, platform::IoError>> bind_unix_rpc_listener(std::string name);
// An abstract name as a backslash, the digit 0 and the name; a path as it is.
std::string display_socket_path(std::string_view name);

// --- serving -----------------------------------------------------------------------------------

// Binds 127.0.0.1 at `port` and serves until shutdown; an I/O `RpcError` when the bind fails.
asio::awaitable<std::expected<void, rpc::RpcError>> serve_rpc_port(
    std::uint16_t port, RpcBackend backend, crypto::SecretBytes key, platform::ShutdownSignal shutdown,
    const platform::Clock& clock = platform::system_clock());
// Binds the local socket `name` and serves until shutdown; an I/O `RpcError` when the bind fails.
asio::awaitable<std::expected<void, rpc::RpcError>> serve_unix_rpc(
    std::string name, RpcBackend backend, crypto::SecretBytes key, platform::ShutdownSignal shutdown,
    const platform::Clock& clock = platform::system_clock());

// The accept loop on a bound listener, until shutdown. Every connection is served by its own task
// (at most 64 at once), each bounded by 30 s on `clock` and its handshake by 5 s; shutdown aborts
// them all.
asio::awaitable<std::expected<void, rpc::RpcError>> run_rpc_server_with_listener(
    platform::TcpListener listener, RpcBackend backend, crypto::SecretBytes key, platform::ShutdownSignal shutdown,
    const platform::Clock& clock = platform::system_clock());
asio::awaitable<std::expected<void, rpc::RpcError>> run_unix_rpc_server_with_listener(
    platform::UnixListener listener, std::string display_name, RpcBackend backend, crypto::SecretBytes key,
    platform::ShutdownSignal shutdown, const platform::Clock& clock = platform::system_clock());

// One connection: the handshake (our challenge first, within 5 s), one request of at most 1 MiB,
// one answer.
asio::awaitable<std::expected<void, rpc::RpcError>> handle_rpc_client(
    platform::TcpStream& stream, ByteSpan key, RpcBackend backend,
    const platform::Clock& clock = platform::system_clock());
asio::awaitable<std::expected<void, rpc::RpcError>> handle_rpc_client(
    platform::UnixStream& stream, ByteSpan key, RpcBackend backend,
    const platform::Clock& clock = platform::system_clock());

// --- answering ---------------------------------------------------------------------------------

// Always an answer: every failure is an `Error` reply.
asio::awaitable<rpc::RpcResponse> process_rpc_request(rpc::RpcRequest request, RpcBackend backend,
                                                      const platform::Clock& clock = platform::system_clock());

asio::awaitable<std::expected<transport::TransportQueryResponse, TransportQueryFailure>> query_transport(
    RpcBackend backend, transport::TransportQuery query, const platform::Clock& clock = platform::system_clock());

asio::awaitable<rpc::RpcResponse> request_path(RpcBackend backend, wire::DestHash destination,
                                               std::optional<double> timeout_seconds,
                                               const platform::Clock& clock = platform::system_clock());

// The first 16 (or 32) bytes of a hash argument; none when it is shorter.
std::optional<std::array<std::uint8_t, 16>> hash_to_array(ByteSpan bytes);
std::optional<std::array<std::uint8_t, 32>> packet_hash_to_array(ByteSpan bytes);

rpc::RpcResponse invalid_request_hash(std::string_view kind);
rpc::RpcResponse transport_failure_response(std::string_view label, TransportQueryFailure failure);
rpc::RpcResponse unexpected_transport_response(std::string_view label);

}  // namespace cvn::control::rpc_server
