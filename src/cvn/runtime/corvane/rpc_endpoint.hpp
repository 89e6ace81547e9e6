// Where a shared instance's control RPC is reached: a local socket name or a loopback TCP port.
// Owned by cvn_runtime's corvane module; made from the settings record.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace cvn::runtime {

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

  friend bool operator==(const SharedInstanceRpcEndpoint&, const SharedInstanceRpcEndpoint&) = default;
};

}  // namespace cvn::runtime
