// Settings of an AX.25-over-KISS interface. Built by the interface spawner from the
// configuration (timings in milliseconds; the medium converts them for the controller).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cvn/interface/traits.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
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

inline constexpr std::size_t kHeaderSize = 16;

// The whole KISS data frame of one packet: the 16-byte UI header (destination, source with the
// last-address bit, control 0x03, protocol 0xF0), then the packet, KISS-framed.
Bytes frame_ax25_kiss(ByteSpan packet, std::string_view dst_callsign, std::uint8_t dst_ssid,
                      std::string_view src_callsign, std::uint8_t src_ssid);

// A received payload without its header (which is not examined); nothing for 16 bytes or fewer.
std::optional<Bytes> strip_ax25_header(ByteSpan payload);

// The controller's set-up: TXDELAY, TXTAIL (milliseconds / 10, at most 255), persistence, slot
// time (milliseconds / 10, at most 255), then 0x0F 0x01.
Bytes build_ax25_kiss_init(const AX25KISSConfig& config);

// Checks the settings ("ax25kiss config: <why>") before the line is opened ("ax25kiss serial open:
// <description>"), then writes the set-up once and starts the writer and the reader (the handle's
// task). The bitrate is 1,200 whatever the line's speed. The clock serves the writer's queue waits,
// its flow-control retries and the background announce times.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_ax25kiss_interface(
    AX25KISSConfig config, transport::TransportMessageSender transport, std::uint64_t interface_id,
    const platform::Clock& clock = platform::system_clock());

}  // namespace ax25kiss

}  // namespace cvn::interface
