// Socket tuning shared by the TCP-based media: keepalive probing so a dead peer is noticed within
// half a minute, buffer sizes for bursts, and a network device's own or broadcast address.
// None of these fail their caller: errors are logged or ignored.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cvn/platform/log.hpp"
#include "cvn/platform/net.hpp"

namespace cvn::interface {

namespace socket_tuning {

// Sets both socket buffers; errors are discarded. Works on any stream with the platform's setters.
template <class Stream>
void set_socket_buffers(Stream& stream, std::size_t size) {
  (void)stream.set_recv_buffer_size(size);
  (void)stream.set_send_buffer_size(size);
}

// Keepalive on with the given probing, then the user time-out; each failure is a warning.
template <class Socket>
void apply_tuned_keepalive(Socket& socket, std::chrono::seconds idle, std::chrono::seconds interval,
                           std::uint32_t probes, std::chrono::seconds user_timeout) {
  if (auto r = socket.set_keepalive(platform::TcpKeepalive{idle, interval, probes}); !r) {
    platform::log::warn("failed to enable tuned TCP keepalive",
                        {{"module", "socket_tuning"}, {"error", r.error().message()}});
  }
  if (auto r = socket.set_user_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(user_timeout)); !r) {
    platform::log::warn("failed to set TCP user timeout", {{"module", "socket_tuning"}, {"error", r.error().message()}});
  }
}

// The same step for a blocking stream; the caller supplies the values.
template <class Stream>
void set_keepalive_tuned(Stream& stream, std::chrono::seconds idle, std::chrono::seconds interval,
                         std::uint32_t probes, std::chrono::seconds user_timeout) {
  apply_tuned_keepalive(stream, idle, interval, probes, user_timeout);
}

// The address a device is used through: with `prefer_ipv6` its first IPv6 address, else its first
// IPv4 address; either way its first address when it has none of the preferred family.
std::optional<platform::IpAddr> select_device_address(const std::vector<platform::InterfaceAddress>& list,
                                                      const std::string& device, bool prefer_ipv6);
// The broadcast address of the device's first IPv4 entry that has one.
std::optional<platform::IpAddr> select_device_broadcast(const std::vector<platform::InterfaceAddress>& list,
                                                        const std::string& device);

// The device's address from the system's list; a list that cannot be read is a warning and none.
std::optional<platform::IpAddr> iface_addr_for(const std::string& device, bool prefer_ipv6);
std::optional<platform::IpAddr> iface_broadcast_for(const std::string& device);

}  // namespace socket_tuning

namespace tcp {

inline constexpr std::chrono::seconds kKeepaliveIdle{5};
inline constexpr std::chrono::seconds kKeepaliveInterval{2};
inline constexpr std::uint32_t kKeepaliveProbes = 12;
inline constexpr std::chrono::seconds kUserTimeout{24};

// Keepalive 5 s idle, 2 s between 12 probes, and a 24 s user time-out.
template <class Stream>
void set_tcp_keepalive_tuned(Stream& stream) {
  socket_tuning::apply_tuned_keepalive(stream, kKeepaliveIdle, kKeepaliveInterval, kKeepaliveProbes, kUserTimeout);
}

// As `socket_tuning::iface_addr_for`, without a log when the list cannot be read.
std::optional<platform::IpAddr> address_for_device(const std::string& device, bool prefer_ipv6);

}  // namespace tcp

}  // namespace cvn::interface
