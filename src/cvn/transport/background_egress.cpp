#include "cvn/transport/background_egress.hpp"

namespace cvn::transport::background_egress {

std::optional<BackgroundAnnounceSender> lookup(const platform::mpsc::Sender<SharedBytes>& /*outbound*/) {
  return std::nullopt;
}

}  // namespace cvn::transport::background_egress

#include "cvn/transport/actor/actor.hpp"

namespace cvn::transport {

void TransportActor::process_background_starts() {}

}  // namespace cvn::transport
