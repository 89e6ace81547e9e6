// The plain serial-line interface (HDLC frames over a serial device), its settings and the line
// parameters every serial medium shares. Built by the interface spawner from the configuration.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cvn/interface/traits.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/serial.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::interface {

enum class DataBits : std::uint8_t { Five = 5, Six = 6, Seven = 7, Eight = 8 };
enum class Parity : std::uint8_t { None = 0, Odd = 1, Even = 2 };
enum class StopBits : std::uint8_t { One = 1, Two = 2 };

struct SerialConfig {
  SerialConfig(std::string name_, std::string port_) : name(std::move(name_)), port(std::move(port_)) {}

  std::string name;
  std::string port;  // device path
  std::uint32_t speed = 9600;  // baud, also the reported bitrate
  DataBits data_bits = DataBits::Eight;
  Parity parity = Parity::None;
  StopBits stop_bits = StopBits::One;
  InterfaceMode mode = InterfaceMode::Full;
};

struct SerialParams {
  DataBits data_bits = DataBits::Eight;
  Parity parity = Parity::None;
  StopBits stop_bits = StopBits::One;
  friend bool operator==(const SerialParams&, const SerialParams&) = default;
};

namespace serial {

// Configured numbers and parity text to line parameters; never fails. Data bits other than 5, 6
// and 7 give eight; parity "e"/"even" and "o"/"odd" in any letter case, anything else none; stop
// bits other than 2 give one.
SerialParams serial_params_from(std::uint8_t data_bits, std::string_view parity, std::uint8_t stop_bits);

inline constexpr std::size_t kOutboundQueue = 256;
inline constexpr std::uint32_t kPacketMtu = 500;
inline constexpr std::uint32_t kHardwareMtu = 564;
// Every read, write and drain of a serial line, and the writer's wait for its queue.
inline constexpr std::chrono::milliseconds kLineTimeout{100};

// The device settings every serial medium opens its line with.
platform::SerialSettings port_settings(std::uint32_t speed, SerialParams params);

// Opens the line (on failure the text "serial open: <description>"), then starts the writer and
// the reader; the handle's task is the reader. The clock serves the writer's queue waits and the
// background announce times.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_serial_interface(
    SerialConfig config, transport::TransportMessageSender transport, std::uint64_t interface_id,
    const platform::Clock& clock = platform::system_clock());

}  // namespace serial

}  // namespace cvn::interface
