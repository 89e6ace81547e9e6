// The UDP interface: every outbound packet is one datagram to a fixed forward address (typically a
// broadcast address), every datagram received on the bound socket is one inbound packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "cvn/interface/traits.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::interface {

struct UdpInterfaceConfig {
  std::string name;
  std::optional<std::string> listen_ip;
  std::optional<std::string> forward_ip;
  std::optional<std::string> device;
  std::optional<std::uint16_t> listen_port;
  std::optional<std::uint16_t> forward_port;
  InterfaceMode mode = InterfaceMode::Full;

  explicit UdpInterfaceConfig(std::string name_) : name(std::move(name_)) {}
};

namespace udp {

inline constexpr std::size_t kOutboundQueue = 256;
inline constexpr std::size_t kReceiveBuffer = 2048;
inline constexpr std::uint32_t kPacketMtu = 500;
inline constexpr std::uint32_t kHardwareMtu = 1064;

// Binds before returning: with `device` set, its IPv4 broadcast address fills whichever of the
// listen and forward addresses is missing.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_udp_interface(
    UdpInterfaceConfig config, std::uint64_t interface_id, transport::TransportMessageSender transport);

}  // namespace udp

}  // namespace cvn::interface
