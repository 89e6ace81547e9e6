// Settings of a KISS terminal node controller interface. Built by the interface spawner from the
// configuration (timings already in the controller's units of 10 ms); the KISS medium consumes it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "cvn/interface/serial.hpp"
#include "cvn/interface/traits.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::interface {

struct KissInterfaceConfig {
  KissInterfaceConfig(std::string name_, std::string port_, std::uint32_t speed_)
      : name(std::move(name_)), port(std::move(port_)), speed(speed_) {}

  std::string name;
  std::string port;
  std::uint32_t speed;  // baud, also the reported bitrate
  DataBits data_bits = DataBits::Eight;
  Parity parity = Parity::None;
  StopBits stop_bits = StopBits::One;
  // The controller's parameters; an absent one is not sent at start.
  std::optional<std::uint8_t> preamble;  // TXDELAY, tens of milliseconds
  std::optional<std::uint8_t> persistence;
  std::optional<std::uint8_t> slottime;  // tens of milliseconds
  std::optional<std::uint8_t> txtail;    // tens of milliseconds
  bool flow_control = false;  // wait for the controller's ready report before each transmission
  std::optional<std::uint64_t> id_interval;  // station identification interval, whole seconds
  std::optional<Bytes> id_callsign;
  InterfaceMode mode = InterfaceMode::Full;
};

namespace kiss_iface {

// The station identification as sent: the callsign, padded with zero bytes to 15 bytes when shorter.
Bytes beacon_frame_payload(ByteSpan callsign);

// The controller's set-up frames in the order TXDELAY, persistence, slot time, TXTAIL (0xC0, the
// command, the escaped value, 0xC0); an absent parameter sends nothing.
Bytes build_kiss_init(const KissInterfaceConfig& config);

// Opens the line ("kiss serial open: <description>"), writes the set-up once and starts the writer
// and the reader (the handle's task). The clock serves the writer's queue waits, its flow-control
// retries, the beacon's timing and the background announce times.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_kiss_interface(
    KissInterfaceConfig config, transport::TransportMessageSender transport, std::uint64_t interface_id,
    const platform::Clock& clock = platform::system_clock());

}  // namespace kiss_iface

}  // namespace cvn::interface
