// TCP interfaces: a client that keeps one reconnecting connection, and a server whose accepted
// connections become child interfaces. Both frame packets with HDLC, or KISS when configured.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "cvn/interface/connection_caps.hpp"
#include "cvn/interface/traits.hpp"
#include "cvn/platform/async_fd.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/transport/interface_ownership.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::interface {

struct TcpClientConfig {
  std::optional<std::uint64_t> max_reconnect_tries;
  std::string name;
  std::string target_host;
  std::optional<std::uint32_t> fixed_mtu;
  std::uint64_t connect_timeout = 5;  // seconds
  std::uint16_t target_port = 0;
  bool kiss_framing = false;
  InterfaceMode mode = InterfaceMode::Full;

  TcpClientConfig(std::string name_, std::string target_host_, std::uint16_t target_port_)
      : name(std::move(name_)), target_host(std::move(target_host_)), target_port(target_port_) {}
};

struct TcpServerConfig {
  std::string name;
  std::string listen_ip;
  std::optional<std::string> device;
  std::uint16_t listen_port = 0;
  bool kiss_framing = false;
  bool prefer_ipv6 = false;
  InterfaceMode mode = InterfaceMode::Full;

  TcpServerConfig(std::string name_, std::string listen_ip_, std::uint16_t listen_port_)
      : name(std::move(name_)), listen_ip(std::move(listen_ip_)), listen_port(listen_port_) {}
};

// The counters and state of one connection, shared by its read loop, write loop and owner.
struct TcpInterfaceState {
  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::uint64_t> tx_bytes{0};
  std::atomic<std::uint64_t> rx_packets{0};
  std::atomic<std::uint64_t> tx_packets{0};
  SharedCounter shared_rx;
  SharedCounter shared_tx;
  std::atomic<bool> connected{false};

  static std::shared_ptr<TcpInterfaceState> with_shared_counters(SharedCounter rx, SharedCounter tx);
};

namespace tcp {

inline constexpr std::size_t kOutboundQueue = 1024;
inline constexpr std::size_t kWriterQueue = 1024;
inline constexpr std::size_t kReceiveBuffer = 32768;
inline constexpr std::size_t kSocketBuffer = 131072;
inline constexpr std::uint32_t kDefaultMtu = 8192;
inline constexpr std::uint32_t kHardwareMtu = 262144;
inline constexpr std::uint32_t kMinFixedMtu = 500;
inline constexpr std::uint64_t kFirstReconnectWait = 5;  // seconds
inline constexpr std::uint64_t kMaxReconnectWait = 300;

Bytes frame_for_tcp(ByteSpan packet, bool kiss);

// Reads and deframes until the connection's read side ends, delivering every packet to the actor.
asio::awaitable<void> tcp_read_loop(platform::StreamReadHalf read, transport::InterfaceTransportSender sender,
                                    std::shared_ptr<TcpInterfaceState> state, std::uint64_t interface_id, bool kiss);
// Frames and writes every packet of the writer queue until it ends or a write fails.
asio::awaitable<void> tcp_write_loop(platform::StreamWriteHalf write, OutboundReceiver queue,
                                     std::shared_ptr<TcpInterfaceState> state, bool kiss);

// Returns at once (inside a task of the runtime); connecting happens in the interface's task,
// whose waits run on `clock`.
std::expected<InterfaceHandle, InterfaceError> spawn_tcp_client(TcpClientConfig config, std::uint64_t interface_id,
                                                                 transport::TransportMessageSender transport,
                                                                 const platform::Clock& clock = platform::system_clock());

// Binds before returning; accepted connections are handed to `accepted`, each with the next id of
// `child_ids`.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_tcp_server(
    TcpServerConfig config, std::shared_ptr<std::atomic<std::uint64_t>> child_ids,
    transport::TransportMessageSender transport, AcceptedSender accepted, std::uint64_t interface_id,
    const platform::Clock& clock = platform::system_clock());

// One accepted connection as a child interface of the server `parent_id`; no waiting. The
// server's place for it (`slot`) is held until the connection's descriptor closes: both the
// child's task and its writer have ended.
InterfaceHandle spawn_tcp_accepted(platform::TcpStream stream, std::string name, std::uint64_t child_id,
                                   std::uint64_t parent_id, transport::TransportMessageSender transport, bool kiss,
                                   InterfaceMode mode, std::optional<ConnectionCaps::Slot> slot = std::nullopt);

// "host:port", with an IPv6 literal in brackets.
std::string host_port_text(const std::string& host, std::uint16_t port);

}  // namespace tcp

}  // namespace cvn::interface
