// Steps of the link manager whose full behaviour comes with later stages of the engine (requests
// and deferred responses, resources, channels, per-link timers). Each keeps its final signature
// and does the least that keeps the manager sound until then.
#include "cvn/runtime/link_manager.hpp"

namespace cvn::runtime {

void LinkManager::handle_parsed_request(const wire::LinkId&, const link::RequestId&, link::ParsedRequest) {
  // No request handler runs yet: the request stays unanswered.
}

void LinkManager::handle_resource_packet(const wire::LinkId&, wire::PacketContext, ByteSpan, ByteSpan) {
  // Resource traffic is counted by the dispatch and otherwise dropped until resources land.
}

void LinkManager::ensure_link_channel(const wire::LinkId&) {
  // No message types can be registered yet, so no channel is opened on demand.
}

bool LinkManager::poll_deferred_requests() { return false; }

void LinkManager::tick() {
  poll_link_endpoints();
  flush_pending_link_control();
  flush_pending_destination_announces();
  flush_pending_legacy_terminal_notifications();
}

}  // namespace cvn::runtime
