// Where a Ferrox modem is reached: a serial device, or "tcp://" with a host and an optional port.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace cvn::interface::ferrox {

struct PortConfig {
  struct Serial {
    std::string path;  // the whole port text, unchanged
    std::uint32_t baud = 0;
    friend bool operator==(const Serial&, const Serial&) = default;
  };
  struct Tcp {
    std::string address;  // "host:port", an IPv6 host in brackets, ready for the resolver
    friend bool operator==(const Tcp&, const Tcp&) = default;
  };
  std::variant<Serial, Tcp> value;

  // "tcp://" in any letter case makes a TCP port (default port 7633; a bare IPv6 host is put in
  // brackets); anything else, the empty text too, is a serial path. Errors: "missing TCP host",
  // "missing closing ']' in IPv6 TCP host", "unexpected text after bracketed TCP host" and those
  // of `parse_tcp_port`.
  static std::expected<PortConfig, std::string> parse(std::string_view port, std::uint32_t speed);
  friend bool operator==(const PortConfig&, const PortConfig&) = default;
};

}  // namespace cvn::interface::ferrox
