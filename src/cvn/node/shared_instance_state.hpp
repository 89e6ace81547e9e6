// The attachment state an authenticated shared-instance client publishes, and the latest-value
// channel it is published on. Owned by the client task; the application handle keeps a receiver.
#pragma once

#include <cstdint>
#include <string_view>

#include "cvn/platform/channel.hpp"

namespace cvn::node {

enum class SharedInstanceState : std::uint8_t {
  Connected = 0,           // the packet stream is open and the daemon accepted the key
  Disconnected = 1,        // detached for a reason not listed below
  KeyRejected = 2,         // the daemon rejected the RPC key
  ControlUnavailable = 3,  // the control endpoint gave no usable answer
  Stopped = 4,             // the client has ended for good
};

std::string_view to_string(SharedInstanceState state);

using SharedInstanceStateSender = platform::watch::Sender<SharedInstanceState>;
using SharedInstanceStateReceiver = platform::watch::Receiver<SharedInstanceState>;

}  // namespace cvn::node
