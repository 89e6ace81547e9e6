// Starts the tasks of one configured interface and hands back its handles; registers nothing and
// logs nothing (failures come back as one line of text for start-up to report).
#pragma once

#include "cvn/interface/ax25kiss.hpp"
#include "cvn/interface/ferrox.hpp"
#include "cvn/interface/ferrox_multi.hpp"
#include "cvn/interface/kiss_iface.hpp"
#include "cvn/interface/serial.hpp"
#include "cvn/interface/traits.hpp"
#include "cvn/node/registration.hpp"
#include "cvn/node/interface_factory.hpp"
#include "cvn/transport/messages.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace cvn::node {

// The two radio-modem start-up flags; only the modem's spawn reads them.
using interface::FerroxStartupOptions;

using SpawnResult = std::expected<std::vector<OwnedInterfaceHandle>, std::string>;

// Spawns `config` as interface `interface_id`. Server kinds keep `next_interface_id` and a clone
// of `accepted_interfaces` for the connections they accept later.
asio::awaitable<SpawnResult> spawn_interface_with_ferrox_startup_options(
    InterfaceConfig config, std::uint64_t interface_id, transport::TransportMessageSender transport,
    interface::SharedCounter next_interface_id, interface::AcceptedSender accepted_interfaces,
    interface::SharedFlag transport_active, std::filesystem::path socket_dir, FerroxStartupOptions ferrox_startup_options,
    const platform::Clock& clock = platform::system_clock());

// The settings each serial-line and multi-port modem kind hands to its spawn. KISS timings go from
// milliseconds to the controller's tens (at most 255); AX.25 keeps milliseconds.
interface::SerialConfig serial_settings(const InterfaceConfig::Serial& config);
interface::KissInterfaceConfig kiss_settings(const InterfaceConfig::Kiss& config);
interface::AX25KISSConfig ax25kiss_settings(const InterfaceConfig::Ax25Kiss& config);
interface::FerroxMultiConfig ferrox_multi_settings(const InterfaceConfig::FerroxMulti& config);

// The socket file of a configured local interface: `socket_dir`/corvanix_<name>.sock as text,
// with any byte that is not part of valid UTF-8 shown as U+FFFD.
std::string local_socket_path(const std::filesystem::path& socket_dir, std::string_view name);

}  // namespace cvn::node
