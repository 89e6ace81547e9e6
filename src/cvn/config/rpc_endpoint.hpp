// Where a shared instance's control RPC is reached: a local socket name or a loopback TCP port.
// Owned by cvn_config; made from the settings record.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace cvn::config {

struct SharedInstanceRpcEndpoint {
  // A local socket name; one that begins with a NUL byte is in the abstract namespace.
  struct Unix {
    std::string name;
    friend bool operator==(const Unix&, const Unix&) = default;
  };
  // A port on 127.0.0.1.
  struct Tcp {
    std::uint16_t port;
    friend bool operator==(const Tcp&, const Tcp&) = default;
  };
  std::variant<Unix, Tcp> value;

  // For messages: "127.0.0.1:<port>"; an abstract name as a backslash, the digit 0 and the rest.
  std::string display() const {
    if (const auto* tcp = std::get_if<Tcp>(&value)) return "127.0.0.1:" + std::to_string(tcp->port);
    const std::string& name = std::get<Unix>(value).name;
    if (!name.empty() && name.front() == '\0') return "\\0" + name.substr(1);
    return name;
  }

  friend bool operator==(const SharedInstanceRpcEndpoint&, const SharedInstanceRpcEndpoint&) = default;
};

}  // namespace cvn::config
