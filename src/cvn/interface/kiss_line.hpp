// The running part shared by the two media that talk to a KISS terminal node controller (the KISS
// interface and AX.25 over KISS): the controller's set-up write, the writer with KISS flow control
// and background announces, the reader, and the handle. Each medium opens its line, then starts here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "cvn/interface/traits.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/serial.hpp"

namespace cvn::interface::kiss_line {

enum class Flavour : std::uint8_t {
  Kiss,  // packets as they are; a ready report is its first byte; the writer outlives the online flag
  Ax25,  // packets behind a 16-byte AX.25 header; any ready report means ready; no beacon
};

struct Beacon {
  std::chrono::seconds interval;
  SharedBytes payload;  // already padded
};

struct Ax25Addresses {
  std::string dst_callsign;
  std::uint8_t dst_ssid = 0;
  std::string src_callsign;
  std::uint8_t src_ssid = 0;
};

struct LineSetup {
  Flavour flavour = Flavour::Kiss;
  std::string name;
  std::uint32_t bitrate = 0;
  InterfaceMode mode = InterfaceMode::Full;
  Bytes init;  // written once to the controller before the tasks start; may be empty
  bool flow_control = false;
  std::optional<Beacon> beacon;  // KISS only
  Ax25Addresses addresses;       // AX.25 only
};

// Takes the open line: registers the background slot, clones the line for the writer and for the
// set-up, writes the set-up (its errors ignored), starts the writer (detached) and the reader (the
// handle's task). Failures are the text-carrying error ("<kiss|ax25kiss> clone: ...", ...).
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> start(platform::SerialPort port, LineSetup setup,
                                                                      transport::InterfaceTransportSender sender,
                                                                      const platform::Clock& clock);

}  // namespace cvn::interface::kiss_line
