// Connecting to the daemon's control endpoints and running one exchange.
#include "cvn/runtime/rpc/client.hpp"

namespace cvn::runtime::rpc {

// Reaches the daemon's control port on loopback and carries one request to its response there,
// with the step limit applied to the connect and then passed on to the exchange.
std::string control_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

asio::awaitable<std::expected<RpcResponse, RpcError>> connect_and_request(std::uint16_t port, ByteSpan key,
                                                                          RpcRequest request, platform::Duration step,
                                                                          const platform::Clock& clock) {
  auto connected = co_await platform::timeout(step, platform::TcpStream::connect("127.0.0.1", port), clock);
  // The outer result is empty when time ran out, the inner one when the connect itself failed, so
  // the caller gets distinct errors.
  if (!connected) co_return std::unexpected(RpcError::timed_out("connect timeout"));
  if (!*connected) co_return std::unexpected(RpcError::io(connected->error()));
  platform::TcpStream stream = std::move(**connected);
  co_return co_await request_over_stream(stream, key, std::move(request), step, clock);
}

}  // namespace cvn::runtime::rpc
