// AX.25 over KISS: settings, the UI header, the controller's set-up and the spawn.
#include "cvn/interface/ax25kiss.hpp"

#include <algorithm>
#include <utility>

#include "cvn/interface/kiss.hpp"
#include "cvn/interface/kiss_line.hpp"
#include "cvn/interface/serial.hpp"
#include "cvn/platform/log.hpp"

namespace cvn::interface {

AX25KISSConfig::AX25KISSConfig(std::string name_, std::string port_, std::string callsign_, std::uint8_t ssid_)
    : name(std::move(name_)), port(std::move(port_)), callsign(std::move(callsign_)), ssid(ssid_) {
  // The ASCII ranges are tested by hand, so the locale plays no part, and digits and other bytes
  // pass unchanged: "n0call" becomes "N0CALL". The length is left to validate, which reads this
  // upper-case form.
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

namespace {

// Bits per second reported for the interface. It is kept apart from config.speed, which sets the
// serial port and nothing else here.
constexpr std::uint32_t kAx25Bitrate = 1200;

// Appends one 7-byte AX.25 address. A short callsign is padded with spaces to six characters and a
// longer one is cut. The shift clears bit 0 of each character, because AX.25 uses that bit to mark
// the end of the address field: 'A' (0x41) becomes 0x82 and the padding space 0x40.
void put_address(Bytes& out, std::string_view callsign, std::uint8_t ssid_byte) {
  for (std::size_t i = 0; i < 6; ++i) {
    const auto c = static_cast<std::uint8_t>(i < callsign.size() ? callsign[i] : ' ');
    out.push_back(static_cast<std::uint8_t>(c << 1));
  }
  out.push_back(ssid_byte);
}

// The division drops the remainder and the cap comes before the narrowing, so large values cannot
// wrap: 350 gives 35, 9 gives 0 and 65535 gives 255.
std::uint8_t tens_capped(std::uint16_t ms) { return static_cast<std::uint8_t>(std::min(ms / 10, 255)); }

}  // namespace

Bytes frame_ax25_kiss(ByteSpan packet, std::string_view dst_callsign, std::uint8_t dst_ssid,
                      std::string_view src_callsign, std::uint8_t src_ssid) {
  Bytes body;
  body.reserve(kHeaderSize + packet.size());
  // The SSID sits in bits 1 to 4. The source byte also sets bit 0, which tells a receiver that no
  // further address follows: destination SSID 0 gives 0x60, source SSID 7 gives 0x6F.
  put_address(body, dst_callsign, static_cast<std::uint8_t>(0x60 | (dst_ssid << 1)));
  put_address(body, src_callsign, static_cast<std::uint8_t>(0x61 | (src_ssid << 1)));
  body.push_back(0x03);  // UI frame
  body.push_back(0xF0);  // no layer 3
  body.insert(body.end(), packet.begin(), packet.end());
  return kiss::frame(body);
}

std::optional<Bytes> strip_ax25_header(ByteSpan payload) {
  if (payload.size() <= kHeaderSize) return std::nullopt;
  return Bytes(payload.begin() + kHeaderSize, payload.end());
}

Bytes build_ax25_kiss_init(const AX25KISSConfig& config) {
  Bytes out;
  // Each setting becomes a KISS frame of its own, appended to one buffer in this order. The
  // default timings and persistence give the values 35, 2, 64 and 2.
  const std::pair<std::uint8_t, std::uint8_t> frames[] = {{0x01, tens_capped(config.preamble)},
                                                          {0x04, tens_capped(config.txtail)},
                                                          {0x02, config.persistence},
                                                          {0x03, tens_capped(config.slottime)},
                                                          {0x0F, 0x01}};
  for (const auto& [command, value] : frames) kiss::frame_with_command_into(command, ByteSpan(&value, 1), out);
  return out;
}

asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_ax25kiss_interface(
    AX25KISSConfig config, transport::TransportMessageSender transport, std::uint64_t interface_id,
    const platform::Clock& clock) {
  transport::InterfaceTransportSender sender(interface_id, std::move(transport));
  if (auto ok = config.validate(); !ok) {
    co_return std::unexpected(InterfaceError(InterfaceError::Config{"ax25kiss config: " + ok.error()}));
  }
  const SerialParams params = serial::serial_params_from(config.data_bits, config.parity, config.stop_bits);
  auto port = platform::SerialPort::open(config.port, serial::port_settings(config.speed, params));
  if (!port) {
    co_return std::unexpected(
        InterfaceError(InterfaceError::SendFailed{"ax25kiss serial open: " + port.error().description()}));
  }
  platform::log::info("AX.25 KISS interface opened",
                      {{"name", config.name},
                       {"port", config.port},
                       {"baud", std::to_string(config.speed)},
                       {"src_call", config.callsign},
                       {"src_ssid", std::to_string(config.ssid)}});
  kiss_line::LineSetup setup;
  setup.flavour = kiss_line::Flavour::Ax25;
  setup.init = build_ax25_kiss_init(config);
  setup.bitrate = kAx25Bitrate;
  setup.mode = config.mode;
  setup.flow_control = config.flow_control;
  setup.addresses = kiss_line::Ax25Addresses{config.dst_callsign, config.dst_ssid, config.callsign, config.ssid};
  // The name is moved out last, after the log entry and the other settings have read config.
  setup.name = std::move(config.name);
  co_return co_await kiss_line::start(std::move(*port), std::move(setup), std::move(sender), clock);
}

}  // namespace ax25kiss

}  // namespace cvn::interface
