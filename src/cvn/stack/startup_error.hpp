// What start-up fails with, for units that call it without choosing the instance mode themselves.
#pragma once

#include "cvn/node/configured_interfaces.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace cvn::control {
enum class SharedInstanceError : std::uint8_t;
}  // namespace cvn::control

namespace cvn::stack {

// What start-up fails with: its own error, or a shared-instance error of the hosting or attaching
// steps (and of an invalid HostSharedAt endpoint).
using StartupError = std::variant<node::CorvaneError, control::SharedInstanceError>;
std::string startup_error_message(const StartupError& error);

}  // namespace cvn::stack
