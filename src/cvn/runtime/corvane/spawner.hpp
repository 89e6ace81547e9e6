// Starts the tasks of one configured interface and hands back its handles; registers nothing and
// logs nothing (failures come back as one line of text for start-up to report).
#pragma once

#include "cvn/interface/traits.hpp"
#include "cvn/runtime/corvane/registration.hpp"
#include "cvn/runtime/interface_factory.hpp"
#include "cvn/transport/messages.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace cvn::runtime::corvane {

// The two radio-modem start-up flags; the IP kinds pass them on unread.
struct FerroxStartupOptions {
  bool strict = false;
  bool second = false;
};

using SpawnResult = std::expected<std::vector<OwnedInterfaceHandle>, std::string>;

// Spawns `config` as interface `interface_id`. Server kinds keep `next_interface_id` and a clone
// of `accepted_interfaces` for the connections they accept later.
asio::awaitable<SpawnResult> spawn_interface_with_ferrox_startup_options(
    InterfaceConfig config, std::uint64_t interface_id, transport::TransportMessageSender transport,
    interface::SharedCounter next_interface_id, interface::AcceptedSender accepted_interfaces,
    interface::SharedFlag transport_active, std::filesystem::path socket_dir, FerroxStartupOptions ferrox_startup_options,
    const platform::Clock& clock = platform::system_clock());

// The socket file of a configured local interface: `socket_dir`/corvanix_<name>.sock as text,
// with any byte that is not part of valid UTF-8 shown as U+FFFD.
std::string local_socket_path(const std::filesystem::path& socket_dir, std::string_view name);

}  // namespace cvn::runtime::corvane
