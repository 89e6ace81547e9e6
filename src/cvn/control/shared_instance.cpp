/*
 * Reaches a shared instance on this host and proves that it accepts an RPC key. Connecting
 * validates the endpoint, opens the packet stream, then sends one interface-statistics request on
 * the control endpoint, and hands the stream out only when statistics come back. The endpoint
 * variant picks the local-socket or the loopback TCP branch at each of these stages. For an owning
 * process, a control listener is bound first and later moved into the serving coroutine, which
 * logs a server error instead of returning it.
 */
#include "cvn/control/shared_instance.hpp"

#include <utility>

#include "cvn/interface/local.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/node/bootstrap.hpp"
#include "cvn/rpc/client.hpp"

namespace cvn::control {

namespace log = platform::log;

// The switch has no default, so a compiler can point out a new enumerator that lacks a text. The
// last case breaks out to the return below, which gives the function a value on every path.
std::string_view to_text(SharedInstanceError error) {
  switch (error) {
    case SharedInstanceError::InvalidEndpoint:
      return "invalid local shared-instance endpoint";
    case SharedInstanceError::InvalidRpcKey:
      return "RPC key must contain 1 to 1024 bytes";
    case SharedInstanceError::UnsupportedCarrier:
      return "this shared-instance carrier is not supported on this platform";
    case SharedInstanceError::PacketServiceUnavailable:
      return "the shared packet service is unavailable";
    case SharedInstanceError::ControlServiceUnavailable:
      return "the shared control service is unavailable";
    case SharedInstanceError::RpcKeyRejected:
      return "the shared instance rejected the RPC key";
    case SharedInstanceError::InterfaceStatusUnavailable:
      return "the shared instance cannot supply interface status";
    case SharedInstanceError::ConnectionTimedOut:
      return "shared-instance connection timed out";
    case SharedInstanceError::StartupCancelled:
      return "shared-instance startup was cancelled";
    case SharedInstanceError::PacketEndpointOccupied:
      return "the shared packet endpoint is already occupied or cannot be bound";
    case SharedInstanceError::ControlEndpointOccupied:
      break;
  }
  return "the shared control endpoint is already occupied or cannot be bound";
}

// --- endpoints ----------------------------------------------------------------------------------

SharedInstanceEndpoint SharedInstanceEndpoint::from_config(const config::CorvaneConfig& config) {
  // Any type other than Unix is read as TCP. Nothing is validated here: a zero port or an empty
  // name is carried along until `validate` refuses it.
  if (config.shared_instance_type == config::SharedInstanceType::Unix) return SharedInstanceEndpoint{Unix{config.instance_name}};
  return SharedInstanceEndpoint{Tcp{config.shared_instance_port, config.instance_control_port}};
}

void SharedInstanceEndpoint::apply(config::CorvaneConfig& config) const {
  config.share_instance = true;
  // Only the fields of the held carrier are written. A config that moves from TCP to Unix keeps
  // its old ports, and `from_config` ignores them while the type is Unix.
  if (const auto* u = std::get_if<Unix>(&value)) {
    config.shared_instance_type = config::SharedInstanceType::Unix;
    config.instance_name = u->instance_name;
    return;
  }
  const auto& t = std::get<Tcp>(value);
  config.shared_instance_type = config::SharedInstanceType::Tcp;
  config.shared_instance_port = t.data_port;
  config.instance_control_port = t.control_port;
}

std::expected<void, SharedInstanceError> SharedInstanceEndpoint::validate() const {
  if (const auto* t = std::get_if<Tcp>(&value)) {
    // Port 0 cannot be connected to, and packets and control need separate listeners: 4000 with
    // 4001 passes, 4000 with 4000 is refused.
    if (t->data_port == 0 || t->control_port == 0 || t->data_port == t->control_port)
      return std::unexpected(SharedInstanceError::InvalidEndpoint);
    return {};
  }
  const std::string& name = std::get<Unix>(value).instance_name;
  // The length is counted in bytes: 64 passes, 65 does not.
  if (name.empty() || name.size() > kMaxInstanceNameLength) return std::unexpected(SharedInstanceError::InvalidEndpoint);
  for (char c : name) {
    // The ranges are spelled out so that the result does not depend on the locale. Leaving out '/'
    // also keeps the socket names apart: an instance called "a/rpc" would have "cvn/a/rpc" as its
    // packet socket, which is the control socket of instance "a".
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return std::unexpected(SharedInstanceError::InvalidEndpoint);
  }
  return {};
}

// --- the packet stream --------------------------------------------------------------------------

asio::awaitable<std::expected<std::size_t, platform::IoError>> AsyncPacketStream::read(std::span<std::uint8_t> buf) {
  // With two alternatives, a null result here means the TCP stream is held, so the `std::get`
  // below finds it. The caller's buffer must stay alive until the read has finished, since the
  // span only borrows it.
  if (auto* u = std::get_if<platform::UnixStream>(&stream_)) co_return co_await u->read(buf);
  co_return co_await std::get<platform::TcpStream>(stream_).read(buf);
}

asio::awaitable<std::expected<void, platform::IoError>> AsyncPacketStream::write_all(
    std::span<const std::uint8_t> data) {
  if (auto* u = std::get_if<platform::UnixStream>(&stream_)) co_return co_await u->write_all(data);
  co_return co_await std::get<platform::TcpStream>(stream_).write_all(data);
}

// --- credentials --------------------------------------------------------------------------------

std::expected<SharedInstanceCredentials, SharedInstanceError> SharedInstanceCredentials::create(
    ByteSpan rpc_key, SharedInstanceEndpoint endpoint) {
  // The constructor is private, so key bytes enter credentials through this length check. A key of
  // 1024 bytes passes, one of 1025 does not.
  if (rpc_key.empty() || rpc_key.size() > kMaxRpcKeyLength) return std::unexpected(SharedInstanceError::InvalidRpcKey);
  return SharedInstanceCredentials(config::RpcKey(rpc_key), std::move(endpoint));
}

void SharedInstanceCredentials::apply(config::CorvaneConfig& config) const {
  endpoint_.apply(config);
  // The key is copied, so the credentials can still connect afterwards.
  config.rpc_key = key_;
}

namespace {

// Copies by length rather than as a C string, because an abstract socket name begins with a NUL
// byte that would otherwise end it at once.
Bytes socket_name_bytes(const std::string& name) { return Bytes(name.begin(), name.end()); }

// Key and endpoint are taken by value so that the coroutine frame owns them; the clock is only
// borrowed and must outlive the check.
asio::awaitable<std::expected<void, SharedInstanceError>> check_control_of(config::RpcKey key,
                                                                           SharedInstanceEndpoint endpoint,
                                                                           const platform::Clock& clock) {
  rpc::RpcRequest request = rpc::RpcRequest::GetInterfaceStats{};
  // There is no response to start from, so the variable begins as a failure. Both branches
  // overwrite it before it is read.
  std::expected<rpc::RpcResponse, rpc::RpcError> answer = std::unexpected(rpc::RpcError::authentication_failed());
  if (const auto* u = std::get_if<SharedInstanceEndpoint::Unix>(&endpoint.value)) {
    Bytes path = socket_name_bytes(node::shared_unix_rpc_socket_path(u->instance_name));
    // The span points into this coroutine's own key, which stays alive across the wait.
    auto r = co_await rpc::connect_unix_and_request(std::move(path), key.span(), std::move(request),
                                                    kSharedInstanceStep, clock);
    answer = std::move(r);
  } else {
    const auto port = std::get<SharedInstanceEndpoint::Tcp>(endpoint.value).control_port;
    auto r = co_await rpc::connect_and_request(port, key.span(), std::move(request), kSharedInstanceStep, clock);
    answer = std::move(r);
  }
  if (!answer) {
    // A rejected key is the one RPC failure kept apart. A refused connection, a step that timed
    // out and the like all become ControlServiceUnavailable.
    if (answer.error().is<rpc::RpcError::AuthenticationFailed>())
      co_return std::unexpected(SharedInstanceError::RpcKeyRejected);
    co_return std::unexpected(SharedInstanceError::ControlServiceUnavailable);
  }
  if (!answer->is<rpc::RpcResponse::InterfaceStats>())
    co_return std::unexpected(SharedInstanceError::InterfaceStatusUnavailable);
  co_return std::expected<void, SharedInstanceError>();
}

// The packet stream is opened before the control check, so a missing packet service is reported
// without a request being sent. If the check fails, the stream is destroyed with this frame and
// never reaches the caller.
asio::awaitable<std::expected<AsyncPacketStream, SharedInstanceError>> open_and_check(
    config::RpcKey key, SharedInstanceEndpoint endpoint, const platform::Clock& clock) {
  // Optional because the stream type has no default constructor and each branch fills it in its
  // own way.
  std::optional<AsyncPacketStream> stream;
  if (const auto* u = std::get_if<SharedInstanceEndpoint::Unix>(&endpoint.value)) {
    auto s = co_await rpc::connect_unix_stream(socket_name_bytes(node::shared_unix_socket_path(u->instance_name)));
    if (!s) co_return std::unexpected(SharedInstanceError::PacketServiceUnavailable);
    stream.emplace(std::move(*s));
  } else {
    const auto port = std::get<SharedInstanceEndpoint::Tcp>(endpoint.value).data_port;
    auto s = co_await platform::TcpStream::connect("127.0.0.1", port);
    if (!s) co_return std::unexpected(SharedInstanceError::PacketServiceUnavailable);
    // A stream whose no-delay cannot be set is closed as it goes out of scope.
    if (!s->set_nodelay(true)) co_return std::unexpected(SharedInstanceError::PacketServiceUnavailable);
    stream.emplace(std::move(*s));
  }
  // The endpoint is moved only now, as the branches above still read the name or port from it.
  auto checked = co_await check_control_of(std::move(key), std::move(endpoint), clock);
  if (!checked) co_return std::unexpected(checked.error());
  co_return std::move(*stream);
}

asio::awaitable<std::expected<AsyncPacketStream, SharedInstanceError>> connect_with(config::RpcKey key,
                                                                                   SharedInstanceEndpoint endpoint,
                                                                                   const platform::Clock& clock) {
  if (auto valid = endpoint.validate(); !valid) co_return std::unexpected(valid.error());
  // Taken before the timeout starts, for the comparison below. The control steps have the same 5 s
  // each: if the stream opens at once, a step limit and the overall limit can both fall at 5 s,
  // and either may be seen first.
  const platform::Instant deadline = platform::saturating_add(clock.now(), kSharedInstanceStep);
  auto opened = co_await platform::timeout(kSharedInstanceStep, open_and_check(std::move(key), std::move(endpoint), clock),
                                           clock);
  // The outer result tells whether the limit was hit, the inner one what the attempt gave.
  if (!opened) co_return std::unexpected(SharedInstanceError::ConnectionTimedOut);
  // A check step that ran out of time together with the overall limit counts as the limit: the
  // overall limit started first.
  if (!*opened && clock.now() >= deadline) co_return std::unexpected(SharedInstanceError::ConnectionTimedOut);
  // Only failures are turned into a timeout: a stream obtained right at the deadline is still
  // handed out.
  co_return std::move(*opened);
}

}  // namespace

// This is a plain function that returns the inner coroutine. Key and endpoint are copied during
// the call, so the awaitable stays valid even if the credentials are destroyed before it finishes.
asio::awaitable<std::expected<void, SharedInstanceError>> SharedInstanceCredentials::check_control(
    const platform::Clock& clock) const {
  return check_control_of(key_, endpoint_, clock);
}

asio::awaitable<std::expected<AsyncPacketStream, SharedInstanceError>> SharedInstanceCredentials::connect(
    const platform::Clock& clock) const {
  // Copies key and endpoint at the call, as `check_control` does.
  return connect_with(key_, endpoint_, clock);
}

// --- the owned control listener -----------------------------------------------------------------

asio::awaitable<std::expected<BoundControlListener, SharedInstanceError>> BoundControlListener::bind(
    config::SharedInstanceRpcEndpoint endpoint) {
  if (auto* u = std::get_if<config::SharedInstanceRpcEndpoint::Unix>(&endpoint.value)) {
    auto listener = co_await rpc_server::bind_unix_rpc_listener(u->name);
    if (!listener) co_return std::unexpected(SharedInstanceError::ControlEndpointOccupied);
    // The name travels with the listener because `run` passes it to the server as display text.
    co_return BoundControlListener(Unix{std::move(*listener), std::move(u->name)});
  }
  const auto port = std::get<config::SharedInstanceRpcEndpoint::Tcp>(endpoint.value).port;
  auto listener = co_await platform::TcpListener::bind(rpc::control_address(port));
  if (!listener) co_return std::unexpected(SharedInstanceError::ControlEndpointOccupied);
  co_return BoundControlListener(Tcp{std::move(*listener)});
}

// Static, with the listener taken by value, so the coroutine frame owns the socket while it serves
// and no outside object has to outlive the task.
asio::awaitable<void> BoundControlListener::run(BoundControlListener listener, rpc_server::RpcBackend backend,
                                                crypto::SecretBytes key, platform::ShutdownSignal shutdown,
                                                const platform::Clock& clock) {
  // Starts as success; both branches replace it with the server's result.
  std::expected<void, rpc::RpcError> served;
  if (auto* u = std::get_if<Unix>(&listener.value_)) {
    // The name itself is the display text here, leading NUL included.
    std::string name = u->name;
    auto r = co_await rpc_server::run_unix_rpc_server_with_listener(std::move(u->listener), std::move(name),
                                                                   std::move(backend), std::move(key),
                                                                   std::move(shutdown), clock);
    served = std::move(r);
  } else {
    auto r = co_await rpc_server::run_rpc_server_with_listener(std::move(std::get<Tcp>(listener.value_).listener),
                                                              std::move(backend), std::move(key), std::move(shutdown),
                                                              clock);
    served = std::move(r);
  }
  if (!served) log::warn("owned shared control listener stopped");
}

}  // namespace cvn::control
