// An interface's configured mode, on its own so that settings code without I/O can name it.
#pragma once

#include <cstdint>

namespace cvn::interface {

// An interface's mode as configured; one byte, 0 is no mode.
enum class InterfaceMode : std::uint8_t {
  Full = 1,
  PointToPoint = 2,
  AccessPoint = 3,
  Roaming = 4,
  Boundary = 5,
  Gateway = 6,
  Internal = 7,
};

}  // namespace cvn::interface
