// Multi-port modem settings, their checks and the modem's spawn.
#include "cvn/interface/ferrox_multi.hpp"

#include <array>

#include "cvn/interface/ferrox.hpp"
#include "cvn/interface/serial.hpp"

namespace cvn::interface {

namespace {

InterfaceError failed(std::string text) { return InterfaceError(InterfaceError::Config{std::move(text)}); }

}  // namespace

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
