// Serial line parameters and the serial interface's spawn.
#include "cvn/interface/serial.hpp"

#include <utility>

namespace cvn::interface::serial {

namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

SerialParams serial_params_from(std::uint8_t data_bits, std::string_view parity, std::uint8_t stop_bits) {
  SerialParams out;
  switch (data_bits) {
    case 5: out.data_bits = DataBits::Five; break;
    case 6: out.data_bits = DataBits::Six; break;
    case 7: out.data_bits = DataBits::Seven; break;
    default: out.data_bits = DataBits::Eight; break;
  }
  if (equals_ascii_nocase(parity, "e") || equals_ascii_nocase(parity, "even")) {
    out.parity = Parity::Even;
  } else if (equals_ascii_nocase(parity, "o") || equals_ascii_nocase(parity, "odd")) {
    out.parity = Parity::Odd;
  }
  out.stop_bits = stop_bits == 2 ? StopBits::Two : StopBits::One;
  return out;
}

asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_serial_interface(
    SerialConfig config, transport::TransportMessageSender transport, std::uint64_t interface_id) {
  (void)config;
  (void)transport;
  (void)interface_id;
  co_return std::unexpected(InterfaceError(InterfaceError::Unavailable{std::string(kSerialMediaUnavailable)}));
}

}  // namespace cvn::interface::serial
