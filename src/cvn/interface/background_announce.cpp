#include "cvn/interface/background_announce.hpp"

namespace cvn::interface::background_announce {

std::expected<transport::BackgroundAnnounceReceiver, std::string> register_queue(
    const platform::mpsc::Sender<SharedBytes>& outbound_queue) {
  auto receiver = transport::BackgroundAnnounceReceiver::register_queue(outbound_queue);
  if (!receiver) {
    return std::unexpected("background announce registration failed: " + std::string(to_string(receiver.error())));
  }
  return std::move(*receiver);
}

}  // namespace cvn::interface::background_announce
