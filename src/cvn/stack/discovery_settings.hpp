// Start-up's reading of an interface's discovery keys: the settings a discoverable interface
// announces, and the mode a discoverable interface is switched to so that peers can use it.
#pragma once

#include "cvn/config/config.hpp"
#include "cvn/node/interface_factory.hpp"
#include "cvn/transport/discovery/interface_config.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace cvn::stack {

// The configured reachable address, trimmed; blank counts as none.
std::optional<std::string> configured_reachable_on(const config::ConfigSection& section);
// A listen address others can reach: trimmed, not blank and not a wildcard.
std::optional<std::string> usable_listen_addr(std::string_view listen_addr);

// None when the interface has no subsection, is not discoverable, or is of a kind that is never
// announced.
std::optional<transport::discovery::DiscoveryInterfaceConfig> discovery_config_for_interface(
    const config::Config& config, const node::InterfaceConfig& iface, const node::InterfacePostInit& post_init,
    bool enable_transport);

// A discoverable interface in a mode peers cannot use becomes an access point (radio modems) or a
// gateway, with a warning, unless the subsection sets `ignore_config_warnings`.
void apply_discovery_mode_autocorrect(const config::Config& config, node::InterfaceConfig& iface);

}  // namespace cvn::stack
