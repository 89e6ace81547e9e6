// Backbone interfaces: plain TCP between transport nodes with HDLC framing and large packets. A
// client keeps one connection to a resolved target and retries after a fixed pause; a server turns
// every accepted connection that passes fast-flap admission into a child interface.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "cvn/interface/fast_flap.hpp"
#include "cvn/interface/traits.hpp"
#include "cvn/platform/async_fd.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/transport/interface_ownership.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::interface {

struct BackboneClientConfig {
  std::optional<std::uint64_t> max_reconnect_tries;  // absent: never give up
  std::string name;
  std::string target_host;
  std::uint64_t connect_timeout = 5;  // seconds, for the name lookup and again for the connect
  std::uint16_t target_port = 0;
  bool prefer_ipv6 = false;
  InterfaceMode mode = InterfaceMode::Full;

  BackboneClientConfig(std::string name_, std::string target_host_, std::uint16_t target_port_)
      : name(std::move(name_)), target_host(std::move(target_host_)), target_port(target_port_) {}
};

struct BackboneServerConfig {
  std::string name;
  std::string listen_ip;
  std::optional<std::string> device;
  platform::Duration fast_flapping_threshold = std::chrono::seconds(20);
  platform::Duration fast_flapping_block_time = std::chrono::seconds(43'200);
  std::uint64_t fast_flapping_grace = 5;
  std::uint16_t listen_port = 0;
  bool prefer_ipv6 = false;
  bool block_fast_flapping = true;
  InterfaceMode mode = InterfaceMode::Full;

  BackboneServerConfig(std::string name_, std::string listen_ip_, std::uint16_t listen_port_)
      : name(std::move(name_)), listen_ip(std::move(listen_ip_)), listen_port(listen_port_) {}

  FastFlapSettings fast_flap_settings() const {
    return {fast_flapping_threshold, fast_flapping_block_time, fast_flapping_grace, block_fast_flapping};
  }
};

namespace backbone {

inline constexpr std::uint32_t kChildMtu = 16384;
inline constexpr std::uint32_t kHardwareMtu = 262144;
inline constexpr std::uint32_t kListenerMtu = 500;
inline constexpr std::size_t kOutboundQueue = 1024;
inline constexpr std::size_t kWriterQueue = 1024;
inline constexpr std::size_t kReceiveBuffer = 65536;
inline constexpr std::size_t kSocketBuffer = 1048576;
inline constexpr std::uint64_t kConnectionBitrate = 100'000'000;
inline constexpr std::uint64_t kListenerBitrate = 1'000'000'000;
inline constexpr std::uint64_t kReconnectWaitSecs = 5;
// A client's connection restarts its count of failed tries only once it has lasted this long (the
// servers' default fast-flap threshold): one a server closes at once, as a fast-flap refusal does,
// is a failed try like a refused connect.
inline constexpr std::chrono::seconds kLastingConnection{20};
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// The packet size of every backbone connection, client or accepted.
constexpr std::uint32_t child_mtu() { return kChildMtu; }

// One address for the target: a literal as it is, a name through the system resolver (on the
// blocking pool); the first address of the preferred family, else the first of any.
asio::awaitable<std::expected<platform::SocketAddr, platform::IoError>> resolve_target(std::string host,
                                                                                     std::uint16_t port,
                                                                                     bool prefer_ipv6);

// No-delay, tuned keepalive and 1 MiB buffers; errors are ignored.
void tune_stream(platform::TcpStream& stream);

// Reads and deframes until the connection's read side ends, delivering every packet to the actor.
// `rx` counts raw bytes as read; `live` is false once it returns.
asio::awaitable<void> backbone_read_loop(platform::StreamReadHalf read, std::uint64_t interface_id,
                                         transport::InterfaceTransportSender sender, SharedFlag live, SharedCounter rx);
// Frames and writes every packet of `queue` until it ends or a write fails. `tx` counts framed
// bytes before each write; `live` is false once it returns.
asio::awaitable<void> backbone_write_loop(platform::StreamWriteHalf write, OutboundReceiver queue, SharedFlag live,
                                          SharedCounter tx);

// Returns at once (inside a task of the runtime) and never fails; resolving and connecting happen
// in the interface's task, whose waits run on `clock`.
InterfaceHandle spawn_backbone_client(BackboneClientConfig config, std::uint64_t interface_id,
                                      transport::TransportMessageSender transport,
                                      const platform::Clock& clock = platform::system_clock());

// The host the server binds: `listen_ip`, or the configured device's address when it has one.
std::string resolve_listen_addr(const BackboneServerConfig& config);
// "host:port" for a listen host, an IPv6 literal in brackets.
std::string listen_address_text(const std::string& host, std::uint16_t port);

// Binds before returning (an IPv6 listener takes IPv4 peers too); accepted connections that pass
// admission are handed to `accepted`, each with the next id of `child_ids`. Uses the process-wide
// fast-flap table on the real clock.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_backbone_server(
    BackboneServerConfig config, std::uint64_t interface_id, std::shared_ptr<std::atomic<std::uint64_t>> child_ids,
    transport::TransportMessageSender transport, AcceptedSender accepted,
    const platform::Clock& clock = platform::system_clock());
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_backbone_server_with_runtime(
    BackboneServerConfig config, std::uint64_t interface_id, std::shared_ptr<std::atomic<std::uint64_t>> child_ids,
    transport::TransportMessageSender transport, AcceptedSender accepted, FastFlapRuntime fast_flap,
    const platform::Clock& clock = platform::system_clock());
// Starts the server on a bound listener; fails only when its local address cannot be read.
std::expected<InterfaceHandle, InterfaceError> spawn_backbone_server_on_listener(
    BackboneServerConfig config, std::uint64_t interface_id, std::shared_ptr<std::atomic<std::uint64_t>> child_ids,
    transport::TransportMessageSender transport, AcceptedSender accepted, FastFlapRuntime fast_flap,
    platform::TcpListener listener, const platform::Clock& clock = platform::system_clock());

}  // namespace backbone

}  // namespace cvn::interface
