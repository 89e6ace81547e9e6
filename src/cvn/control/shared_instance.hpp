// Where a running daemon's shared instance is reached (its packet and control endpoints), the
// credentials a local program attaches with, the proof that the daemon accepts them, the packet
// stream it hands out, and the control listener an owning process binds before serving.
// Owned by cvn_control.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "cvn/crypto/secret.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/config/settings.hpp"
#include "cvn/control/rpc_server.hpp"

namespace cvn::control {

enum class SharedInstanceError : std::uint8_t {
  InvalidEndpoint,
  InvalidRpcKey,
  UnsupportedCarrier,
  PacketServiceUnavailable,
  ControlServiceUnavailable,
  RpcKeyRejected,
  InterfaceStatusUnavailable,
  ConnectionTimedOut,
  StartupCancelled,
  PacketEndpointOccupied,
  ControlEndpointOccupied,
};
std::string_view to_text(SharedInstanceError error);

// Each step of the control check, and the whole of `connect`, within this.
inline constexpr std::chrono::seconds kSharedInstanceStep{5};
// Instance names: 1 to 64 bytes of ASCII letters, digits, '-', '.' and '_'.
inline constexpr std::size_t kMaxInstanceNameLength = 64;
// RPC keys held by credentials: 1 to 1024 bytes.
inline constexpr std::size_t kMaxRpcKeyLength = 1024;

struct SharedInstanceEndpoint {
  // The abstract sockets "cvn/<name>" (packets) and "cvn/<name>/rpc" (control).
  struct Unix {
    std::string instance_name;
    friend bool operator==(const Unix&, const Unix&) = default;
  };
  // Two ports on 127.0.0.1.
  struct Tcp {
    std::uint16_t data_port = 0;
    std::uint16_t control_port = 0;
    friend bool operator==(const Tcp&, const Tcp&) = default;
  };
  std::variant<Unix, Tcp> value;

  static SharedInstanceEndpoint from_config(const config::CorvaneConfig& config);
  // Turns sharing on and writes the carrier with its name or ports; nothing else changes.
  void apply(config::CorvaneConfig& config) const;
  std::expected<void, SharedInstanceError> validate() const;

  friend bool operator==(const SharedInstanceEndpoint&, const SharedInstanceEndpoint&) = default;
};

// The packet stream of an attached program: a local socket, or a loopback TCP connection with
// no-delay on.
class AsyncPacketStream {
 public:
  explicit AsyncPacketStream(platform::UnixStream s) : stream_(std::move(s)) {}
  explicit AsyncPacketStream(platform::TcpStream s) : stream_(std::move(s)) {}

  asio::awaitable<std::expected<std::size_t, platform::IoError>> read(std::span<std::uint8_t> buf);
  asio::awaitable<std::expected<void, platform::IoError>> write_all(std::span<const std::uint8_t> data);
  bool is_unix() const { return std::holds_alternative<platform::UnixStream>(stream_); }
  std::variant<platform::UnixStream, platform::TcpStream>& stream() { return stream_; }

 private:
  std::variant<platform::UnixStream, platform::TcpStream> stream_;
};

class SharedInstanceCredentials {
 public:
  // InvalidRpcKey for a key outside 1 to 1024 bytes; the endpoint is checked by `connect`.
  static std::expected<SharedInstanceCredentials, SharedInstanceError> create(ByteSpan rpc_key,
                                                                              SharedInstanceEndpoint endpoint);

  ByteSpan rpc_key() const { return key_.span(); }
  const SharedInstanceEndpoint& endpoint() const { return endpoint_; }

  // The endpoint's `apply`, then the RPC key (replacing one already there).
  void apply(config::CorvaneConfig& config) const;

  // One interface-statistics request on the control endpoint, each step within 5 s: success on
  // interface statistics; RpcKeyRejected when authentication fails; InterfaceStatusUnavailable
  // for any other answer; ControlServiceUnavailable for everything else.
  asio::awaitable<std::expected<void, SharedInstanceError>> check_control(
      const platform::Clock& clock = platform::system_clock()) const;

  // Opens the packet stream, then proves the key; all within 5 s (ConnectionTimedOut). The stream
  // is handed out only after the daemon has accepted the key.
  asio::awaitable<std::expected<AsyncPacketStream, SharedInstanceError>> connect(
      const platform::Clock& clock = platform::system_clock()) const;

 private:
  SharedInstanceCredentials(config::RpcKey key, SharedInstanceEndpoint endpoint)
      : key_(std::move(key)), endpoint_(std::move(endpoint)) {}
  config::RpcKey key_;
  SharedInstanceEndpoint endpoint_;
};

// The control listener of a process that must own the shared instance, bound before it serves.
class BoundControlListener {
 public:
  struct Unix {
    platform::UnixListener listener;
    std::string name;
  };
  struct Tcp {
    platform::TcpListener listener;
  };

  // ControlEndpointOccupied when the socket name or the port cannot be bound.
  static asio::awaitable<std::expected<BoundControlListener, SharedInstanceError>> bind(
      config::SharedInstanceRpcEndpoint endpoint);

  // Serves the control RPC until shutdown. A server error is logged as "owned shared control
  // listener stopped" and ends the task.
  static asio::awaitable<void> run(BoundControlListener listener, rpc_server::RpcBackend backend,
                                   crypto::SecretBytes key, platform::ShutdownSignal shutdown,
                                   const platform::Clock& clock = platform::system_clock());

  bool is_unix() const { return std::holds_alternative<Unix>(value_); }
  std::variant<Unix, Tcp>& value() { return value_; }

 private:
  explicit BoundControlListener(std::variant<Unix, Tcp> v) : value_(std::move(v)) {}
  std::variant<Unix, Tcp> value_;
};

}  // namespace cvn::control
