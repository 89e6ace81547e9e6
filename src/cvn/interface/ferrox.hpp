// The Ferrox radio modem's spawn and the errors it reports; the settings are in ferrox/config.
// Built by the interface factory and the spawner; the modem's driver consumes them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "cvn/interface/ferrox/config.hpp"
#include "cvn/interface/ferrox_capability_preflight.hpp"
#include "cvn/interface/ferrox_driver.hpp"
#include "cvn/interface/traits.hpp"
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

// A modem may be reached over TCP too, so its spawns say "radio modem" rather than "serial".
inline constexpr std::string_view kRadioModemUnavailable = "radio modem media not available in this build";

// **Minimal**: opens no port and starts no driver yet; fails with `kRadioModemUnavailable`.
asio::awaitable<std::expected<SpawnedFerroxInterface, FerroxSpawnError>> spawn_ferrox_interface_with_driver_and_options(
    FerroxConfig config, transport::TransportMessageSender transport, std::uint64_t interface_id,
    FerroxStartupOptions ferrox_startup_options);

}  // namespace ferrox

}  // namespace cvn::interface
