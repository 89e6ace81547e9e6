// Ferrox modem settings, their validation texts and the modem's spawn.
#include "cvn/interface/ferrox.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace cvn::interface {

namespace {

template <class F>
std::string shortest(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 512> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return "?";
  return std::string(buf.data(), end);
}

std::expected<void, FerroxConfigValidationError> in_range(FerroxConfigField field, double value, double min,
                                                          double max) {
  if (value < min || value > max) {
    return std::unexpected(FerroxConfigValidationError(FerroxConfigValidationError::OutOfRange{field, value, min, max}));
  }
  return {};
}

std::expected<void, FerroxConfigValidationError> airtime(FerroxConfigField field, const std::optional<float>& limit) {
  if (!limit) return {};
  if (!std::isfinite(*limit)) {
    return std::unexpected(FerroxConfigValidationError(FerroxConfigValidationError::NotFinite{field, *limit}));
  }
  return in_range(field, static_cast<double>(*limit), 0.0, 100.0);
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
  return "unknown";
}

FerroxConfigField FerroxConfigValidationError::field() const {
  return std::visit([](const auto& e) { return e.field; }, v_);
}

std::string FerroxConfigValidationError::message() const {
  if (const auto* e = std::get_if<NotFinite>(&v_)) return "must be finite, got " + ferrox::display_number(e->value);
  const auto& e = std::get<OutOfRange>(v_);
  return ferrox::display_number(e.value) + " is outside " + ferrox::display_number(e.min) +
         "..=" + ferrox::display_number(e.max);
}

std::expected<void, FerroxConfigValidationError> FerroxConfig::validate() const {
  using F = FerroxConfigField;
  if (auto r = in_range(F::Frequency, frequency, 137'000'000, 3'000'000'000); !r) return r;
  if (auto r = in_range(F::Bandwidth, bandwidth, 7'800, 1'625'000); !r) return r;
  if (auto r = in_range(F::SpreadingFactor, spreading_factor, 5, 12); !r) return r;
  if (auto r = in_range(F::CodingRate, coding_rate, 5, 8); !r) return r;
  if (auto r = in_range(F::TxPower, tx_power, 0, 37); !r) return r;
  if (auto r = airtime(F::AirtimeLimitShort, airtime_limit_short); !r) return r;
  return airtime(F::AirtimeLimitLong, airtime_limit_long);
}

namespace ferrox {

std::string display_number(double value) { return shortest(value); }
std::string display_number(float value) { return shortest(value); }

asio::awaitable<std::expected<SpawnedFerroxInterface, FerroxSpawnError>> spawn_ferrox_interface_with_driver_and_options(
    FerroxConfig config, transport::TransportMessageSender transport, std::uint64_t interface_id,
    FerroxStartupOptions ferrox_startup_options) {
  (void)config;
  (void)transport;
  (void)interface_id;
  (void)ferrox_startup_options;
  co_return std::unexpected(
      FerroxSpawnError(InterfaceError(InterfaceError::Unavailable{std::string(kRadioModemUnavailable)})));
}

}  // namespace ferrox

}  // namespace cvn::interface
