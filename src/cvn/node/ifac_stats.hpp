// The access-code figures of one registered interface, read from the runtime's shared interface
// control map for the control RPC's interface statistics.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "cvn/node/registration.hpp"

namespace cvn::node {

struct InterfaceIfacStats {
  std::optional<std::uint64_t> ifac_size;  // bytes; present when the interface has an access code
  std::optional<std::string> ifac_netname;
  std::optional<std::array<std::uint8_t, 64>> ifac_signature;

  // The figures of interface `id`; all absent for an unknown id or one without an access code.
  // The map's lock is held only for the lookup and the copies; the signature is made after it is
  // released.
  static InterfaceIfacStats lookup(const InterfaceControls& controls, std::uint64_t id);

  friend bool operator==(const InterfaceIfacStats&, const InterfaceIfacStats&) = default;
};

}  // namespace cvn::node
