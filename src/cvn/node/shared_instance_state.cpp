// The text forms of the shared-instance client's attachment states.
#include "cvn/node/shared_instance_state.hpp"

namespace cvn::node {

std::string_view to_string(SharedInstanceState state) {
  switch (state) {
    case SharedInstanceState::Connected:
      return "Connected";
    case SharedInstanceState::Disconnected:
      return "Disconnected";
    case SharedInstanceState::KeyRejected:
      return "KeyRejected";
    case SharedInstanceState::ControlUnavailable:
      return "ControlUnavailable";
    case SharedInstanceState::Stopped:
      break;
  }
  return "Stopped";
}

}  // namespace cvn::node
