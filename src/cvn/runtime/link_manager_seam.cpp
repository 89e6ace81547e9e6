// Steps of the link manager whose full behaviour comes with later stages of the engine (inbound
// link packets and their receipts, deferred requests, per-link timers). Each keeps its final
// signature and does the least that keeps the manager sound until then.
#include "cvn/runtime/link_manager.hpp"

namespace cvn::runtime {

void LinkManager::handle_inbound_packet_with_metrics(SharedBytes, std::uint64_t,
                                                     std::optional<transport::InterfaceRegistrationStamp>,
                                                     const transport::PacketMetrics&) {
  // Inbound link traffic (RTT packets, keepalives, data, requests, resources, channels) is dropped
  // until inbound dispatch lands.
}

bool LinkManager::poll_deferred_requests() { return false; }

bool LinkManager::poll_inbound_packet_receipts() { return false; }

platform::Instant LinkManager::inbound_packet_deadline() const {
  return platform::saturating_add(clock_->now(), link_manager_limits::kIdleWakeup);
}

void LinkManager::flush_pending_legacy_terminal_notifications() {}

void LinkManager::tick() {
  poll_link_endpoints();
  flush_pending_link_control();
  flush_pending_destination_announces();
  flush_pending_legacy_terminal_notifications();
}

}  // namespace cvn::runtime
