// Settings of a plain serial-line interface and the line parameters every serial medium shares.
// Built by the interface spawner from the configuration; the serial media consume them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cvn/interface/traits.hpp"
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

// What the serial kinds' spawns answer while this build has no serial line support; callers show
// "unavailable: <this>".
inline constexpr std::string_view kSerialMediaUnavailable = "serial media not available in this build";

// Configured numbers and parity text to line parameters; never fails. Data bits other than 5, 6
// and 7 give eight; parity "e"/"even" and "o"/"odd" in any letter case, anything else none; stop
// bits other than 2 give one.
SerialParams serial_params_from(std::uint8_t data_bits, std::string_view parity, std::uint8_t stop_bits);

// **Minimal**: opens no line yet and fails with `kSerialMediaUnavailable`.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_serial_interface(
    SerialConfig config, transport::TransportMessageSender transport, std::uint64_t interface_id);

}  // namespace serial

}  // namespace cvn::interface
