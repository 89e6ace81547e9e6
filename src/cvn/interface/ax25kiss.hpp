// Settings of an AX.25-over-KISS interface. Built by the interface spawner from the
// configuration (timings in milliseconds; the medium converts them for the controller).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "cvn/interface/traits.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::interface {

struct AX25KISSConfig {
  // The callsign is kept in upper case (ASCII letters).
  AX25KISSConfig(std::string name, std::string port, std::string callsign, std::uint8_t ssid);

  std::string name;
  std::string port;
  std::string callsign;  // source, 3 to 6 bytes
  std::uint8_t ssid;     // source, 0..15
  std::string dst_callsign = "APZCVN";
  std::uint8_t dst_ssid = 0;
  std::uint32_t speed = 9600;
  std::uint8_t data_bits = 8;
  std::string parity = "N";
  std::uint8_t stop_bits = 1;
  std::uint16_t preamble = 350;  // milliseconds
  std::uint16_t txtail = 20;     // milliseconds
  std::uint16_t slottime = 20;   // milliseconds
  std::uint8_t persistence = 64;
  bool flow_control = false;
  InterfaceMode mode = InterfaceMode::Full;

  // The callsign length first, then the SSID; the text names the stored value.
  std::expected<void, std::string> validate() const;
};

namespace ax25kiss {

// Checks the settings ("ax25kiss config: <why>"); **minimal** after that: opens no line yet and
// fails with `serial::kSerialMediaUnavailable`.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_ax25kiss_interface(
    AX25KISSConfig config, transport::TransportMessageSender transport, std::uint64_t interface_id);

}  // namespace ax25kiss

}  // namespace cvn::interface
