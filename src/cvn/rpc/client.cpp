// Connecting to the daemon's control endpoints and running one exchange.
#include "cvn/rpc/client.hpp"

namespace cvn::rpc {

std::string control_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

asio::awaitable<std::expected<RpcResponse, RpcError>> connect_and_request(std::uint16_t port, ByteSpan key,
                                                                          RpcRequest request, platform::Duration step,
                                                                          const platform::Clock& clock) {
  auto connected = co_await platform::timeout(step, platform::TcpStream::connect("127.0.0.1", port), clock);
  if (!connected) co_return std::unexpected(RpcError::timed_out("connect timeout"));
  if (!*connected) co_return std::unexpected(RpcError::io(connected->error()));
  platform::TcpStream stream = std::move(**connected);
  co_return co_await request_over_stream(stream, key, std::move(request), step, clock);
}

asio::awaitable<std::expected<platform::UnixStream, platform::IoError>> connect_abstract_unix_stream(ByteSpan name) {
  // Checked here as well as by the platform, so the rule holds whatever the platform accepts.
  if (name.size() >= 108)
    co_return std::unexpected(platform::IoError(platform::IoError::Kind::InvalidInput,
                                                "abstract socket name must be shorter than SUN_LEN"));
  std::string address(1, '\0');
  address.append(name.begin(), name.end());
  co_return co_await platform::UnixStream::connect(std::move(address));
}

asio::awaitable<std::expected<platform::UnixStream, platform::IoError>> connect_unix_stream(ByteSpan path) {
  if (!path.empty() && path[0] == 0) co_return co_await connect_abstract_unix_stream(path.subspan(1));
  co_return co_await platform::UnixStream::connect(std::string(path.begin(), path.end()));
}

asio::awaitable<std::expected<RpcResponse, RpcError>> connect_unix_and_request(Bytes path, ByteSpan key,
                                                                               RpcRequest request,
                                                                               platform::Duration step,
                                                                               const platform::Clock& clock) {
  auto connected = co_await platform::timeout(step, connect_unix_stream(path), clock);
  if (!connected) co_return std::unexpected(RpcError::timed_out("connect timeout"));
  if (!*connected) co_return std::unexpected(RpcError::io(connected->error()));
  platform::UnixStream stream = std::move(**connected);
  co_return co_await request_over_stream(stream, key, std::move(request), step, clock);
}

}  // namespace cvn::rpc
