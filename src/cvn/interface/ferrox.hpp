// Settings of the Ferrox radio modem with their validation, the errors its spawn reports, and the
// spawn itself. Built by the interface factory and the spawner; the modem's driver consumes them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "cvn/interface/ferrox_driver.hpp"
#include "cvn/interface/traits.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::interface {

// Two flags the program gives at start-up; only the modem's spawn gives them meaning.
struct FerroxStartupOptions {
  bool strict = false;
  bool second = false;
};

// The setting a validation error names; shown as its configuration key.
enum class FerroxConfigField : std::uint8_t {
  Frequency = 0,
  Bandwidth = 1,
  SpreadingFactor = 2,
  CodingRate = 3,
  TxPower = 4,
  AirtimeLimitShort = 5,
  AirtimeLimitLong = 6,
};
std::string_view to_string(FerroxConfigField field);

class FerroxConfigValidationError {
 public:
  struct OutOfRange {
    FerroxConfigField field;
    double value;
    double min;
    double max;
  };
  struct NotFinite {
    FerroxConfigField field;
    float value;
  };
  using Variant = std::variant<OutOfRange, NotFinite>;

  FerroxConfigValidationError(Variant v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  FerroxConfigField field() const;
  // "<value> is outside <min>..=<max>" or "must be finite, got <value>"; the field is not part of it.
  std::string message() const;

 private:
  Variant v_;
};

struct FerroxConfig {
  FerroxConfig(std::string name_, std::string port_) : name(std::move(name_)), port(std::move(port_)) {}

  std::string name;
  std::string port;  // a serial device path, or "tcp://" with host and optional port
  std::uint32_t speed = 115'200;
  std::uint32_t frequency = 868'000'000;  // Hz
  std::uint32_t bandwidth = 125'000;      // Hz
  std::uint8_t spreading_factor = 7;
  std::uint8_t coding_rate = 5;
  std::uint8_t tx_power = 14;  // dBm
  std::optional<float> airtime_limit_short;  // percent
  std::optional<float> airtime_limit_long;   // percent
  bool flow_control = false;
  InterfaceMode mode = InterfaceMode::Full;
  std::optional<std::uint64_t> id_interval;  // seconds
  std::optional<std::string> id_callsign;

  // The first bad value in the order frequency, bandwidth, spreading factor, coding rate, TX
  // power, then each airtime limit that is set.
  std::expected<void, FerroxConfigValidationError> validate() const;
};

// What the modem's spawn can fail with. The modem's capability refusals join this when the
// modem's start-up exchange exists; today only the interface error shape occurs.
class FerroxSpawnError {
 public:
  FerroxSpawnError(InterfaceError error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  const InterfaceError& interface_error() const { return error_; }
  std::string message() const { return error_.message(); }

 private:
  InterfaceError error_;
};

struct SpawnedFerroxInterface {
  InterfaceHandle handle;
  FerroxDriverHandle driver;
};

namespace ferrox {

// A modem may be reached over TCP too, so its spawns say "radio modem" rather than "serial".
inline constexpr std::string_view kRadioModemUnavailable = "radio modem media not available in this build";

// Numbers in validation texts: the shortest decimal that reads back to the same value, no
// exponent and no trailing point; "NaN", "inf" and "-inf" for the others.
std::string display_number(double value);
std::string display_number(float value);

// **Minimal**: opens no port and starts no driver yet; fails with `kRadioModemUnavailable`.
asio::awaitable<std::expected<SpawnedFerroxInterface, FerroxSpawnError>> spawn_ferrox_interface_with_driver_and_options(
    FerroxConfig config, transport::TransportMessageSender transport, std::uint64_t interface_id,
    FerroxStartupOptions ferrox_startup_options);

}  // namespace ferrox

}  // namespace cvn::interface
