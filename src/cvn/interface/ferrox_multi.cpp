// Multi-port modem settings, their checks and the modem's spawn.
#include "cvn/interface/ferrox_multi.hpp"

#include <array>
#include <cmath>

#include "cvn/interface/ferrox.hpp"
#include "cvn/interface/serial.hpp"

namespace cvn::interface {

namespace {

bool valid_airtime(const std::optional<float>& limit) {
  return !limit || (!std::isnan(*limit) && *limit >= 0.0F && *limit <= 100.0F);
}

InterfaceError failed(std::string text) { return InterfaceError(InterfaceError::Config{std::move(text)}); }

}  // namespace

std::expected<void, std::string> SubInterfaceConfig::validate() const {
  const std::string of = " for sub-interface " + name;
  if (tx_power > 37) return std::unexpected("Invalid TX power " + std::to_string(tx_power) + of);
  if (bandwidth < 7'800 || bandwidth > 1'625'000) {
    return std::unexpected("Invalid bandwidth " + std::to_string(bandwidth) + of);
  }
  if (spreading_factor < 5 || spreading_factor > 12) {
    return std::unexpected("Invalid spreading factor " + std::to_string(spreading_factor) + of);
  }
  if (coding_rate < 5 || coding_rate > 8) return std::unexpected("Invalid coding rate " + std::to_string(coding_rate) + of);
  if (!valid_airtime(airtime_limit_short)) {
    return std::unexpected("Invalid short-term airtime limit " + ferrox::display_number(*airtime_limit_short) + of);
  }
  if (!valid_airtime(airtime_limit_long)) {
    return std::unexpected("Invalid long-term airtime limit " + ferrox::display_number(*airtime_limit_long) + of);
  }
  if (vport > ferrox_multi::kMaxVirtualPort) {
    return std::unexpected("Virtual port " + std::to_string(vport) + " is outside 0.." +
                           std::to_string(ferrox_multi::kMaxVirtualPort) + of);
  }
  return {};
}

namespace ferrox_multi {

asio::awaitable<std::expected<std::vector<InterfaceHandle>, InterfaceError>> spawn_ferrox_multi_interface(
    FerroxMultiConfig config, std::vector<std::uint64_t> interface_ids, transport::TransportMessageSender transport) {
  (void)transport;
  const std::size_t count = config.subinterfaces.size();
  if (count == 0) co_return std::unexpected(failed("FerroxMulti: no sub-interfaces configured"));
  if (interface_ids.size() != count) {
    co_return std::unexpected(failed("FerroxMulti: " + std::to_string(interface_ids.size()) + " IDs provided but " +
                                     std::to_string(count) + " sub-interfaces configured"));
  }
  if (count > kMaxSubInterfaces) {
    co_return std::unexpected(failed("FerroxMulti: " + std::to_string(count) + " sub-interfaces exceeds max " +
                                     std::to_string(kMaxSubInterfaces)));
  }
  std::array<bool, kMaxVirtualPort + 1> used{};
  for (const SubInterfaceConfig& sub : config.subinterfaces) {
    if (auto ok = sub.validate(); !ok) co_return std::unexpected(failed("FerroxMulti config: " + ok.error()));
    if (used[sub.vport]) {
      co_return std::unexpected(failed("FerroxMulti config: virtual port " + std::to_string(sub.vport) +
                                       " is configured more than once"));
    }
    used[sub.vport] = true;
  }
  co_return std::unexpected(InterfaceError(InterfaceError::Unavailable{std::string(serial::kSerialMediaUnavailable)}));
}

}  // namespace ferrox_multi

}  // namespace cvn::interface
