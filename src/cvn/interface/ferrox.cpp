// The Ferrox modem's spawn.
#include "cvn/interface/ferrox.hpp"

namespace cvn::interface {

FerroxSpawnError::FerroxSpawnError(InterfaceError error) : error_(std::move(error)) {}
FerroxSpawnError::FerroxSpawnError(FerroxCapabilityAdmissionError error) : error_(std::move(error)) {}
FerroxSpawnError::FerroxSpawnError(const FerroxSpawnError& other) = default;
FerroxSpawnError::FerroxSpawnError(FerroxSpawnError&& other) noexcept = default;
FerroxSpawnError& FerroxSpawnError::operator=(const FerroxSpawnError& other) = default;
FerroxSpawnError& FerroxSpawnError::operator=(FerroxSpawnError&& other) noexcept = default;
FerroxSpawnError::~FerroxSpawnError() = default;

std::string FerroxSpawnError::message() const {
  return std::visit([](const auto& e) { return e.message(); }, error_);
}

namespace ferrox {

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
