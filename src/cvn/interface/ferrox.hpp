// The Ferrox radio modem's spawn and the errors it reports; the settings are in ferrox/config.
// Built by the interface factory and the spawner; the modem's driver consumes them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <chrono>
#include <cstddef>

#include <asio/awaitable.hpp>

#include "cvn/interface/ferrox/config.hpp"
#include "cvn/interface/ferrox_capability_preflight.hpp"
#include "cvn/interface/ferrox_driver.hpp"
#include "cvn/interface/traits.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/serial.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::interface {

// Two flags the program gives at start-up; only the modem's spawn gives them meaning.
struct FerroxStartupOptions {
  bool strict = false;
  bool second = false;
};

// What the modem's spawn can fail with: an interface error, or the capability preflight's refusal.
class FerroxSpawnError {
 public:
  FerroxSpawnError(InterfaceError error);                   // NOLINT(google-explicit-constructor)
  FerroxSpawnError(FerroxCapabilityAdmissionError error);  // NOLINT(google-explicit-constructor)
  FerroxSpawnError(const FerroxSpawnError& other);
  FerroxSpawnError(FerroxSpawnError&& other) noexcept;
  FerroxSpawnError& operator=(const FerroxSpawnError& other);
  FerroxSpawnError& operator=(FerroxSpawnError&& other) noexcept;
  ~FerroxSpawnError();

  // The shape it holds; null for the other.
  const InterfaceError* interface_error() const { return std::get_if<InterfaceError>(&error_); }
  const FerroxCapabilityAdmissionError* capability_error() const {
    return std::get_if<FerroxCapabilityAdmissionError>(&error_);
  }
  // The display of whichever it holds.
  std::string message() const;

 private:
  std::variant<InterfaceError, FerroxCapabilityAdmissionError> error_;
};

struct SpawnedFerroxInterface {
  InterfaceHandle handle;
  FerroxDriverHandle driver;
};

namespace ferrox {

inline constexpr std::size_t kFerroxOutboundQueue = 256;
inline constexpr std::size_t kFerroxCallsignMax = 32;
inline constexpr auto kFerroxReconnectPause = std::chrono::seconds(5);
inline constexpr auto kFerroxCapabilityDeadline = std::chrono::seconds(5);
inline constexpr std::uint32_t kFerroxPacketMtu = 500;
inline constexpr std::uint32_t kFerroxHardwareMtu = 508;

// Checks the settings, opens the port, starts the modem (with the capability check when `strict`)
// and starts the driver, which reconnects every 5 s until it is stopped. An unopenable port or a
// modem that does not answer still gives an interface whose driver retries. Timers, deadlines and
// the idle probe run on `clock`.
asio::awaitable<std::expected<SpawnedFerroxInterface, FerroxSpawnError>> spawn_ferrox_interface_with_driver_and_options(
    FerroxConfig config, transport::TransportMessageSender transport, std::uint64_t interface_id,
    FerroxStartupOptions ferrox_startup_options, const platform::Clock& clock = platform::system_clock());

// The on-air bitrate in bits per second; 0 when any of the three is 0.
std::uint64_t ferrox_on_air_bitrate(std::uint8_t spreading_factor, std::uint8_t coding_rate, std::uint32_t bandwidth);

// The class of a serial open failure.
FerroxPortFailure serial_port_failure(const platform::SerialError& error);

// The code of an admission error in the driver's snapshot (0 response time-out ... 10 radio
// settings rejected).
std::uint8_t ferrox_admission_code(const FerroxCapabilityAdmissionError& error);

}  // namespace ferrox

}  // namespace cvn::interface
