// The multi-port Ferrox modem's spawn: every radio behind the one serial line runs as an interface
// of its own. The settings are in ferrox_multi/settings; called by the interface spawner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "cvn/interface/ferrox_multi/settings.hpp"
#include "cvn/interface/traits.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::interface {

namespace ferrox_multi {

// Checks the sub-interface list against the ids (one per sub-interface, same order) and the
// settings of each sub-interface; **minimal** after that: opens no line yet and fails with
// `serial::kSerialMediaUnavailable`.
asio::awaitable<std::expected<std::vector<InterfaceHandle>, InterfaceError>> spawn_ferrox_multi_interface(
    FerroxMultiConfig config, std::vector<std::uint64_t> interface_ids, transport::TransportMessageSender transport);

}  // namespace ferrox_multi

}  // namespace cvn::interface
