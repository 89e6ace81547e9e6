// The port number of a Ferrox modem reached over TCP.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace cvn::interface::ferrox {

inline constexpr std::uint16_t kDefaultTcpPort = 7633;

// A decimal 0..65,535, optionally after "+": "missing TCP port" for an empty text, else
// "invalid TCP port: <text>".
std::expected<std::uint16_t, std::string> parse_tcp_port(std::string_view text);

}  // namespace cvn::interface::ferrox
