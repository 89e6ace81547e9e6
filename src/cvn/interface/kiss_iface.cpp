// The KISS interface's spawn.
#include "cvn/interface/kiss_iface.hpp"

namespace cvn::interface::kiss_iface {

asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_kiss_interface(
    KissInterfaceConfig config, transport::TransportMessageSender transport, std::uint64_t interface_id) {
  (void)config;
  (void)transport;
  (void)interface_id;
  co_return std::unexpected(InterfaceError(InterfaceError::Unavailable{std::string(serial::kSerialMediaUnavailable)}));
}

}  // namespace cvn::interface::kiss_iface
