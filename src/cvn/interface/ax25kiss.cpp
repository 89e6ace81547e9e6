// AX.25-over-KISS settings and the interface's spawn.
#include "cvn/interface/ax25kiss.hpp"

#include <utility>

#include "cvn/interface/serial.hpp"

namespace cvn::interface {

AX25KISSConfig::AX25KISSConfig(std::string name_, std::string port_, std::string callsign_, std::uint8_t ssid_)
    : name(std::move(name_)), port(std::move(port_)), callsign(std::move(callsign_)), ssid(ssid_) {
  for (char& c : callsign) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

std::expected<void, std::string> AX25KISSConfig::validate() const {
  if (callsign.size() < 3 || callsign.size() > 6) {
    return std::unexpected("Invalid callsign '" + callsign + "': must be 3-6 characters");
  }
  if (ssid > 15) return std::unexpected("Invalid SSID " + std::to_string(ssid) + ": must be 0-15");
  return {};
}

namespace ax25kiss {

asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_ax25kiss_interface(
    AX25KISSConfig config, transport::TransportMessageSender transport, std::uint64_t interface_id) {
  (void)transport;
  (void)interface_id;
  if (auto ok = config.validate(); !ok) {
    co_return std::unexpected(InterfaceError(InterfaceError::Config{"ax25kiss config: " + ok.error()}));
  }
  co_return std::unexpected(InterfaceError(InterfaceError::Unavailable{std::string(serial::kSerialMediaUnavailable)}));
}

}  // namespace ax25kiss

}  // namespace cvn::interface
