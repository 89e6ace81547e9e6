// Parsing a Ferrox modem's port text.
#include "cvn/interface/ferrox/port_config.hpp"

#include <algorithm>

#include "cvn/interface/ferrox/tcp_port.hpp"

namespace cvn::interface::ferrox {

namespace {

// Turns a port text into a serial path with its speed or into one "host:port" address. The scheme
// check splits the two; for TCP, a leading bracket or the number of colons then decides where the
// host ends, and `parse_tcp_port` reads an explicit port. `speed` reaches only the serial result.
// The host text itself is not checked here.
constexpr std::string_view kTcpScheme = "tcp://";

bool ferrox_has_tcp_scheme(std::string_view port) {
  if (port.size() < kTcpScheme.size()) return false;
  for (std::size_t i = 0; i < kTcpScheme.size(); ++i) {
    char c = port[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTcpScheme[i]) return false;
  }
  return true;
}

std::string ferrox_with_port(std::string_view host, std::uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

std::expected<PortConfig, std::string> PortConfig::parse(std::string_view port, std::uint32_t speed) {
  if (!ferrox_has_tcp_scheme(port)) return PortConfig{Serial{std::string(port), speed}};
  const std::string_view rest = port.substr(kTcpScheme.size());
  if (rest.empty()) return std::unexpected(std::string("missing TCP host"));
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("missing closing ']' in IPv6 TCP host"));
    if (close == 1) return std::unexpected(std::string("missing TCP host"));
    const std::string_view bracketed = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (after.empty()) return PortConfig{Tcp{ferrox_with_port(bracketed, kDefaultTcpPort)}};
    if (after.front() != ':') return std::unexpected(std::string("unexpected text after bracketed TCP host"));
    // "[::1]:" leaves an empty text here, which fails as "missing TCP port" rather than taking the
    // default.
    auto number = parse_tcp_port(after.substr(1));
    if (!number) return std::unexpected(number.error());
    return PortConfig{Tcp{ferrox_with_port(bracketed, *number)}};
  }
  // "modem" has no colon and gets the default port, "modem:80" is split at its one colon, and
  // "fe80::1" has several, so it is all host.
  switch (std::count(rest.begin(), rest.end(), ':')) {
    case 0: return PortConfig{Tcp{ferrox_with_port(rest, kDefaultTcpPort)}};
    case 1: {
      const auto colon = rest.find(':');
      if (colon == 0) return std::unexpected(std::string("missing TCP host"));
      auto number = parse_tcp_port(rest.substr(colon + 1));
      if (!number) return std::unexpected(number.error());
      return PortConfig{Tcp{ferrox_with_port(rest.substr(0, colon), *number)}};
    }
    default: return PortConfig{Tcp{"[" + std::string(rest) + "]:" + std::to_string(kDefaultTcpPort)}};
  }
}

}  // namespace cvn::interface::ferrox
