// Reading a Ferrox modem's TCP port number.
#include "cvn/interface/ferrox/tcp_port.hpp"

#include <charconv>

namespace cvn::interface::ferrox {

std::expected<std::uint16_t, std::string> parse_tcp_port(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("missing TCP port"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars takes no sign of its own, so "+-1" and "++1" fail here too.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '-') {
    return std::unexpected("invalid TCP port: " + std::string(text));
  }
  return port;
}

}  // namespace cvn::interface::ferrox
