/*
 * Gives interface modes their names and turns raw numbers into modes only after a range check.
 */
#include "cvn/transport/constants.hpp"

namespace cvn::transport {

std::string_view to_string(InterfaceMode mode) {
  switch (mode) {
    case InterfaceMode::Full: return "Full";
    case InterfaceMode::PointToPoint: return "PointToPoint";
    case InterfaceMode::Gateway: return "Gateway";
    case InterfaceMode::AccessPoint: return "AccessPoint";
    case InterfaceMode::Roaming: return "Roaming";
    case InterfaceMode::Boundary: return "Boundary";
    case InterfaceMode::Internal: return "Internal";
  }
  return "Unknown";
}

std::optional<InterfaceMode> interface_mode_from_u8(std::uint8_t value) {
  // Holds because the enumerators run from 0 without gaps and Internal is the highest: 6 converts,
  // 7 gives nothing.
  if (value > static_cast<std::uint8_t>(InterfaceMode::Internal)) return std::nullopt;
  return static_cast<InterfaceMode>(value);
}

}  // namespace cvn::transport
