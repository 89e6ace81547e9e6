/*
 * Picks one address for a named network device out of the system's interface list, either its own
 * or its broadcast address. The selectors work purely on the list they are given, while the
 * wrappers read a new list on each call and pass it on. A list that cannot be read and a device
 * that is not in it both end as no value.
 */
#include "cvn/interface/socket_tuning.hpp"

namespace cvn::interface {

namespace socket_tuning {

std::optional<platform::IpAddr> select_device_address(const std::vector<platform::InterfaceAddress>& list,
                                                      const std::string& device, bool prefer_ipv6) {
  std::optional<platform::IpAddr> first;
  for (const auto& entry : list) {
    if (entry.name != device) continue;
    // Kept as the fallback: a device with IPv4 entries only still gives its first one when
    // `prefer_ipv6` is set.
    if (!first) first = entry.addr;
    // One comparison serves both preferences, since "not IPv6" equals `false` when IPv4 is wanted.
    if (entry.addr.is_v6() == prefer_ipv6) return entry.addr;
  }
  return first;
}

std::optional<platform::IpAddr> select_device_broadcast(const std::vector<platform::InterfaceAddress>& list,
                                                        const std::string& device) {
  for (const auto& entry : list) {
    // An IPv4 entry without a broadcast address does not end the search; a later entry of the same
    // device may have one.
    if (entry.name == device && entry.addr.is_v4() && entry.broadcast) return entry.broadcast;
  }
  return std::nullopt;
}

std::optional<platform::IpAddr> iface_addr_for(const std::string& device, bool prefer_ipv6) {
  auto list = platform::list_interface_addresses();
  if (!list) {
    platform::log::warn("failed to read network interface addresses", {{"error", list.error().message()}});
    return std::nullopt;
  }
  return select_device_address(*list, device, prefer_ipv6);
}

std::optional<platform::IpAddr> iface_broadcast_for(const std::string& device) {
  auto list = platform::list_interface_addresses();
  if (!list) {
    platform::log::warn("failed to read network interface addresses", {{"error", list.error().message()}});
    return std::nullopt;
  }
  return select_device_broadcast(*list, device);
}

}  // namespace socket_tuning

namespace tcp {

std::optional<platform::IpAddr> address_for_device(const std::string& device, bool prefer_ipv6) {
  auto list = platform::list_interface_addresses();
  if (!list) return std::nullopt;
  return socket_tuning::select_device_address(*list, device, prefer_ipv6);
}

}  // namespace tcp

}  // namespace cvn::interface
