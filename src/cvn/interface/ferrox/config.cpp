// Ferrox modem settings and their validation texts.
#include "cvn/interface/ferrox/config.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace cvn::interface {

namespace {

// Instantiated once per type, so a float keeps its own shortest form: 0.1f gives "0.1", while the
// same value widened to double would give "0.10000000149011612".
template <class F>
std::string ferrox_shortest(F value) {
  // `std::to_chars` would spell these in lower case, so NaN and the infinities get their texts
  // before it is called.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // In fixed notation the shortest form of a double takes fewer than 350 characters, even near
  // 1e308 or 5e-324, so the buffer holds every float and double.
  std::array<char, 512> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return "?";
  // `std::to_chars` writes no terminating zero; `end` marks where the text stops.
  return std::string(buf.data(), end);
}

std::expected<void, FerroxConfigValidationError> ferrox_in_range(FerroxConfigField field, double value, double min,
                                                          double max) {
  // Both bounds are themselves allowed. A NaN would pass, since it compares false with either
  // bound; `ferrox_airtime` therefore tests for finiteness first, and the radio values arrive as
  // integers.
  if (value < min || value > max) {
    return std::unexpected(FerroxConfigValidationError(FerroxConfigValidationError::OutOfRange{field, value, min, max}));
  }
  return {};
}

std::expected<void, FerroxConfigValidationError> ferrox_airtime(FerroxConfigField field, const std::optional<float>& limit) {
  // An unset limit is valid and skips the range check.
  if (!limit) return {};
  if (!std::isfinite(*limit)) {
    return std::unexpected(FerroxConfigValidationError(FerroxConfigValidationError::NotFinite{field, *limit}));
  }
  return ferrox_in_range(field, static_cast<double>(*limit), 0.0, 100.0);
}

// The radio values' checks, shared by the configuration and the radio settings.
std::expected<void, FerroxConfigValidationError> ferrox_radio_checks(std::uint32_t frequency, std::uint32_t bandwidth,
                                                              std::uint8_t spreading_factor, std::uint8_t coding_rate,
                                                              std::uint8_t tx_power) {
  using F = FerroxConfigField;
  // The integers convert to double exactly, so the comparison loses nothing. The first failing
  // check returns and the later values are not looked at.
  if (auto r = ferrox_in_range(F::Frequency, frequency, 137'000'000, 3'000'000'000); !r) return r;
  if (auto r = ferrox_in_range(F::Bandwidth, bandwidth, 7'800, 1'625'000); !r) return r;
  if (auto r = ferrox_in_range(F::SpreadingFactor, spreading_factor, 5, 12); !r) return r;
  if (auto r = ferrox_in_range(F::CodingRate, coding_rate, 5, 8); !r) return r;
  // The value is unsigned, so just the upper bound can fail: 40 gives "40 is outside 0..=37".
  return ferrox_in_range(F::TxPower, tx_power, 0, 37);
}

}  // namespace

std::string_view to_string(FerroxConfigField field) {
  switch (field) {
    case FerroxConfigField::Frequency: return "frequency";
    case FerroxConfigField::Bandwidth: return "bandwidth";
    case FerroxConfigField::SpreadingFactor: return "spreadingfactor";
    case FerroxConfigField::CodingRate: return "codingrate";
    case FerroxConfigField::TxPower: return "txpower";
    case FerroxConfigField::AirtimeLimitShort: return "airtime_limit_short";
    case FerroxConfigField::AirtimeLimitLong: return "airtime_limit_long";
  }
  // Reached when the value is none of the enumerators, as after a cast from a raw number.
  return "unknown";
}

FerroxConfigField FerroxConfigValidationError::field() const {
  return std::visit([](const auto& e) { return e.field; }, v_);
}

std::string FerroxConfigValidationError::message() const {
  // The value here is a float and selects the float overload of `display_number`; the bounds and
  // value below are doubles.
  if (const auto* e = std::get_if<NotFinite>(&v_)) return "must be finite, got " + ferrox::display_number(e->value);
  const auto& e = std::get<OutOfRange>(v_);
  return ferrox::display_number(e.value) + " is outside " + ferrox::display_number(e.min) +
         "..=" + ferrox::display_number(e.max);
}

std::expected<void, FerroxConfigValidationError> FerroxConfig::validate() const {
  using F = FerroxConfigField;
  if (auto r = ferrox_radio_checks(frequency, bandwidth, spreading_factor, coding_rate, tx_power); !r) return r;
  if (auto r = ferrox_airtime(F::AirtimeLimitShort, airtime_limit_short); !r) return r;
  return ferrox_airtime(F::AirtimeLimitLong, airtime_limit_long);
}

FerroxRadioSettings FerroxRadioSettings::from(const FerroxConfig& config) {
  // Positional initialisation: the order must follow the member order of `FerroxRadioSettings`, or
  // same-typed values swap places without a compile error.
  return {config.frequency, config.bandwidth, config.spreading_factor, config.coding_rate, config.tx_power};
}

std::expected<void, FerroxConfigValidationError> FerroxRadioSettings::validate() const {
  return ferrox_radio_checks(frequency, bandwidth, spreading_factor, coding_rate, tx_power);
}

namespace ferrox {

std::string display_number(double value) { return ferrox_shortest(value); }
std::string display_number(float value) { return ferrox_shortest(value); }

}  // namespace ferrox

}  // namespace cvn::interface
