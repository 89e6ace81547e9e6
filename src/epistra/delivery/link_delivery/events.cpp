// The link events, reverse resources and backchannel steps the manager and its tick call. Here they
// are minimal: they take nothing from the channels, change nothing and count nothing.
#include "epistra/delivery/link_delivery/manager.hpp"

namespace epistra::delivery {

void LinkDeliveryManager::drain_events(const KnownDestinationKeys& known_keys) {
  (void)known_keys;
  poll_link_requests();
  poll_endpoint_control();
}

void LinkDeliveryManager::poll_link_requests() {}

void LinkDeliveryManager::poll_endpoint_control() {}

bool LinkDeliveryManager::handle_link_proof_with_owner(const wire::LinkId&, ByteSpan, const cvn::crypto::Ed25519PublicKey&,
                                                       std::uint64_t, std::optional<transport::InterfaceRegistrationStamp>) {
  return false;
}

bool LinkDeliveryManager::handle_link_packet_proof(const wire::LinkId&, ByteSpan) { return false; }

void LinkDeliveryManager::handle_request(const wire::LinkId&, ByteSpan) {}

void LinkDeliveryManager::handle_hmu(const wire::LinkId&, ByteSpan) {}

bool LinkDeliveryManager::handle_resource_proof(const wire::LinkId&, ByteSpan) { return false; }

bool LinkDeliveryManager::handle_resource_reject(const wire::LinkId&, ByteSpan) { return false; }

void LinkDeliveryManager::handle_link_closed(const wire::LinkId&, std::optional<ByteSpan>) {}

void LinkDeliveryManager::drive_inbound_resource_watchdog(Results&, const wire::LinkId&, PendingDelivery&) {}

std::vector<cvn::protocol::ResourceHash> LinkDeliveryManager::drop_all_inbound_resources(PendingDelivery&) { return {}; }

void LinkDeliveryManager::prune_early_backchannel_settlement() {}

void LinkDeliveryManager::drive_backchannel_starts(Results&) {}

void LinkDeliveryManager::drive_backchannel_deliveries(Results&) {}

std::size_t LinkDeliveryManager::backchannel_pending_count() const { return 0; }

}  // namespace epistra::delivery
