#include "cvn/transport/messages.hpp"

#include <algorithm>
#include <array>

namespace cvn::transport {

namespace {

constexpr std::array<std::string_view, 39> kNames = {
    "InterfaceEvent", "Inbound", "Outbound", "SendLinkRequest", "OutboundAttached", "BindLinkEndpoint",
    "UnbindLinkEndpoint", "SendLinkEndpoint", "SendLinkEndpointExact", "SendLinkEndpointAndUnbind",
    "SendLinkEndpointBestEffort", "SendPacket", "SetReceiptTimeout", "Tick", "Rpc", "RegisterDestination",
    "DeregisterDestination", "RegisterAnnounceHandler", "RegisterAnnounceSubscription", "DeregisterAnnounceHandler",
    "DeregisterAnnounceSubscription", "CacheRequest", "RequestPath", "RequestPathWithOptions", "RegisterInterface",
    "DeregisterInterface", "SetStoragePaths", "SetTransportEnabled", "SetTransportIdentity", "SetBlackholeSources",
    "SharedConnectionLost", "SharedConnectionRestored", "SynthesizeTunnel", "RegisterReceipt",
    "RegisterReceiptWithProof", "RegisterLink", "ActivateLink", "AwaitPath", "Shutdown"};

}  // namespace

std::string_view TransportMessage::name() const { return kNames.at(value.index()); }

std::expected<DestinationRegistration, platform::ChannelError> destination_registration(
    const wire::DestHash& destination, std::string app_name, std::size_t capacity) {
  auto channel = platform::mpsc::channel<DestinationEvent>(capacity);
  if (!channel) return std::unexpected(channel.error());
  return DestinationRegistration{
      TransportMessage::RegisterDestination{std::move(app_name), destination, std::move(channel->first)},
      std::move(channel->second)};
}

std::expected<std::uint32_t, InterfaceCapacityError> InterfaceEntry::effective_clear_mtu() const {
  std::size_t a = 0;
  if (access_code) {
    a = access_code->size;
    if (a < 1 || a > constants::kIfacMaxSize) return std::unexpected<InterfaceCapacityError>(InterfaceCapacityError::IfacSizeOutOfRange{});
  }
  return InterfacePacketCapacity{clear_mtu, wire_mtu, link_mtu_growth}.effective_clear_mtu(a);
}

bool InterfaceEntry::accepts_clear_packet(std::size_t length) const {
  if (!registration_is_current()) return false;
  std::size_t a = 0;
  if (access_code) {
    a = access_code->size;
    if (a < 1 || a > constants::kIfacMaxSize) return false;
  }
  if (clear_mtu == 0 || wire_mtu == 0) return false;
  std::size_t w = wire_mtu;
  if (a > 0) w = std::min<std::size_t>(w, constants::kIfacWireCap);
  if (a >= w) return false;
  return length <= std::min<std::size_t>(w - a, clear_mtu);
}

}  // namespace cvn::transport
