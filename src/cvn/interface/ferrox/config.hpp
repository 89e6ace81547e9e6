// The Ferrox modem's settings and their validation. No I/O: the protocol, the fuzz targets and
// the spawn share them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cvn/interface/interface_mode.hpp"

namespace cvn::interface {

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

// The five radio values as the modem reports and checks them.
struct FerroxRadioSettings {
  std::uint32_t frequency = 0;  // Hz
  std::uint32_t bandwidth = 0;  // Hz
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  std::uint8_t tx_power = 0;  // dBm

  static FerroxRadioSettings from(const FerroxConfig& config);
  // The configuration's first five checks, in its order and with its texts.
  std::expected<void, FerroxConfigValidationError> validate() const;
  friend bool operator==(const FerroxRadioSettings&, const FerroxRadioSettings&) = default;
};

namespace ferrox {

// Numbers in validation texts: the shortest decimal that reads back to the same value, no
// exponent and no trailing point; "NaN", "inf" and "-inf" for the others.
std::string display_number(double value);
std::string display_number(float value);

}  // namespace ferrox

}  // namespace cvn::interface
