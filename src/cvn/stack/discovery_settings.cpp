/*
 * Builds the discovery record announced for one configured interface, and moves a discoverable
 * interface into access point or gateway mode. Both jobs look up the subsection named after the
 * interface under "interfaces" and do nothing unless its `discoverable` key is true. The record
 * takes its type, address and radio values from the interface's own kind first, and explicit
 * discovery keys are applied afterwards so that they win. Nothing is kept between calls: the
 * record is returned by value, while the mode change is written into the caller's interface.
 */
#include "cvn/stack/discovery_settings.hpp"

#include "cvn/platform/log.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cvn::stack {

namespace discovery_settings_impl {

using node::InterfaceConfig;
using transport::discovery::DiscoveryInterfaceConfig;

// The result is a view into the argument, so it must not outlive that text; input made only of
// blanks gives an empty view.
std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

template <class T>
std::optional<T> first_of(const std::optional<T>& a, const std::optional<T>& b) {
  // Presence decides, not truth: `discovery_publish_ifac` set to false still beats `publish_ifac`
  // set to true.
  return a ? a : b;
}

// Saturates instead of wrapping, so 300 read for an 8-bit field becomes 255, where a bare cast
// would give 44. An absent value stays absent.
template <class T>
std::optional<T> capped(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<T>(std::min<std::uint64_t>(*v, std::numeric_limits<T>::max()));
}

// The result is in seconds. The seconds key beats both minute keys, and a configured interval is
// raised to at least 1: 1.5 minutes gives 90, while 0.001 minutes rounds to 0 and becomes 1.
std::uint64_t announce_interval_of(const config::ConfigSection& s) {
  if (auto secs = s.get_uint("discovery_announce_interval_secs")) return std::max<std::uint64_t>(*secs, 1);
  auto minutes = first_of(s.get_float("discovery_announce_interval"), s.get_float("announce_interval"));
  if (!minutes) return transport::discovery::kDefaultDiscoveryAnnounceInterval;
  // A negative value is clamped to 0 here, but NaN passes through `max`. The negated comparison
  // below then catches it, so the cast to an integer never sees NaN or a value out of range.
  const double seconds = std::round(std::max(*minutes, 0.0) * 60.0);
  // The largest 64-bit value as a double rounds up, so reaching it already saturates.
  if (!(seconds < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(seconds), 1);
}

const char* mode_text(interface::InterfaceMode mode) {
  return mode == interface::InterfaceMode::AccessPoint ? "AccessPoint" : "Gateway";
}

void set_mode(InterfaceConfig& iface, interface::InterfaceMode mode) {
  std::visit(
      [mode](auto& c) {
        // The alternatives hold their mode either in a nested `config` or directly; the choice is
        // made at compile time, so a new alternative with neither member fails to build.
        if constexpr (requires { c.config.mode; }) {
          c.config.mode = mode;
        } else {
          c.mode = mode;
        }
      },
      iface.value);
}

}  // namespace discovery_settings_impl

std::optional<std::string> usable_listen_addr(std::string_view listen_addr) {
  const std::string_view t = discovery_settings_impl::trim_blanks(listen_addr);
  if (t.empty() || t == "0.0.0.0" || t == "::") return std::nullopt;
  return std::string(t);
}

std::optional<std::string> configured_reachable_on(const config::ConfigSection& section) {
  auto value = section.get("discovery_reachable_on");
  // The shorter key is read only when the prefixed one is absent. A blank `discovery_reachable_on`
  // therefore hides `reachable_on` and leaves the caller with the interface's own address.
  if (!value) value = section.get("reachable_on");
  if (!value) return std::nullopt;
  const std::string_view t = discovery_settings_impl::trim_blanks(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<transport::discovery::DiscoveryInterfaceConfig> discovery_config_for_interface(
    const config::Config& config, const node::InterfaceConfig& iface, const node::InterfacePostInit& post_init,
    bool enable_transport) {
  using namespace discovery_settings_impl;  // NOLINT(google-build-using-namespace)
  const config::ConfigSection* section = config.subsection("interfaces", iface.name());
  if (section == nullptr || !section->get_bool("discoverable").value_or(false)) return std::nullopt;
  const config::ConfigSection& s = *section;

  DiscoveryInterfaceConfig out;
  const std::optional<std::string> configured = configured_reachable_on(s);
  std::optional<std::string> fallback;
  if (const auto* c = iface.get<InterfaceConfig::TcpClient>()) {
    // A TCP client is announced only when it uses KISS framing.
    if (!c->config.kiss_framing) return std::nullopt;
    out.interface_type = "TCPClientInterface";
    fallback = c->config.target_host;
    out.port = c->config.target_port;
  } else if (const auto* c = iface.get<InterfaceConfig::TcpServer>()) {
    out.interface_type = "TCPServerInterface";
    fallback = usable_listen_addr(c->config.listen_ip);
    out.port = c->config.listen_port;
  } else if (const auto* c = iface.get<InterfaceConfig::Backbone>()) {
    out.interface_type = "BackboneInterface";
    // A wildcard or missing listen address falls through to the target host, which may itself be
    // absent.
    fallback = c->listen_on ? usable_listen_addr(*c->listen_on) : std::nullopt;
    if (!fallback) fallback = c->target_host;
    out.port = c->port;
  } else if (const auto* c = iface.get<InterfaceConfig::I2P>()) {
    out.interface_type = "I2PInterface";
    // The emptiness test has to come before `front()`, which is undefined on an empty list.
    if (c->connectable && !c->peers.empty()) fallback = c->peers.front();
  } else if (iface.get<InterfaceConfig::Kiss>() != nullptr || iface.get<InterfaceConfig::Ax25Kiss>() != nullptr) {
    out.interface_type = "KISSInterface";
  } else if (const auto* c = iface.get<InterfaceConfig::Ferrox>()) {
    out.interface_type = "FerroxInterface";
    out.frequency = c->config.frequency;
    out.bandwidth = c->config.bandwidth;
    out.sf = c->config.spreading_factor;
    out.cr = c->config.coding_rate;
  } else {
    // Kinds not listed above end here, `FerroxMulti` among them, even though the mode correction
    // below does handle that one.
    return std::nullopt;
  }
  out.reachable_on = configured ? configured : fallback;

  auto name = s.get("discovery_name");
  out.name = name ? *name : iface.name();
  out.announce_interval = announce_interval_of(s);
  const auto stamp = first_of(s.get_uint("discovery_stamp_value"), s.get_uint("stamp_value"));
  // Capped before narrowing, so a configured 1000 becomes 255.
  out.stamp_value = stamp ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*stamp, 255))
                          : transport::discovery::kDefaultDiscoveryStampValue;
  // The network name and passphrase enter the record only on an explicit yes, and come from the
  // post-init data, not from the subsection.
  if (first_of(s.get_bool("discovery_publish_ifac"), s.get_bool("publish_ifac")).value_or(false)) {
    out.ifac_netname = post_init.network_name;
    out.ifac_netkey = post_init.passphrase;
  }
  // These run after the kind was examined, so they replace the modem's own radio values and can
  // also add them to kinds that have none.
  if (auto v = s.get_uint("discovery_frequency")) out.frequency = *v;
  if (auto v = s.get_uint("discovery_bandwidth")) out.bandwidth = *v;
  if (auto v = capped<std::uint8_t>(s.get_uint("discovery_spreading_factor"))) out.sf = *v;
  if (auto v = capped<std::uint8_t>(s.get_uint("discovery_coding_rate"))) out.cr = *v;
  out.modulation = s.get("discovery_modulation");
  out.channel = capped<std::uint16_t>(s.get_uint("discovery_channel"));
  out.latitude = first_of(s.get_float("discovery_latitude"), s.get_float("latitude"));
  out.longitude = first_of(s.get_float("discovery_longitude"), s.get_float("longitude"));
  out.height = first_of(s.get_float("discovery_height"), s.get_float("height"));
  out.encrypt = s.get_bool("discovery_encrypt").value_or(false);
  out.transport = enable_transport;
  return out;
}

void apply_discovery_mode_autocorrect(const config::Config& config, node::InterfaceConfig& iface) {
  using namespace discovery_settings_impl;  // NOLINT(google-build-using-namespace)
  using interface::InterfaceMode;
  const config::ConfigSection* section = config.subsection("interfaces", iface.name());
  if (section == nullptr || !section->get_bool("discoverable").value_or(false)) return;
  if (section->get_bool("ignore_config_warnings").value_or(false)) return;
  const InterfaceMode mode = iface.mode();
  // These three modes are kept as configured; any other mode is replaced.
  if (mode == InterfaceMode::AccessPoint || mode == InterfaceMode::Gateway || mode == InterfaceMode::Internal) return;
  const bool radio = iface.get<InterfaceConfig::Ferrox>() != nullptr || iface.get<InterfaceConfig::FerroxMulti>() != nullptr;
  const InterfaceMode corrected = radio ? InterfaceMode::AccessPoint : InterfaceMode::Gateway;
  set_mode(iface, corrected);
  platform::log::warn(
      "discovery enabled without gateway or AP mode — auto-configured; set ignore_config_warnings to keep the configured mode",
      {{"interface", iface.name()}, {"mode", mode_text(corrected)}});
}

}  // namespace cvn::stack
