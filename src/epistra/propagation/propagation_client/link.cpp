// The propagation client's link and endpoint. Minimal so far: the actor outbox is real, the link
// is an id that the caller establishes, and nothing is sent to the routing actor.
#include "epistra/propagation/propagation_client/client.hpp"

#include "cvn/crypto/random.hpp"

namespace epistra::propagation::propagation_client {

bool PropagationClient::open_link() {
  cvn::wire::LinkId id;
  cvn::crypto::fill_random(id.bytes);
  link_.link_id = id;
  link_.state_timer = clock_.now();
  ++link_.opened;
  return true;
}

bool PropagationClient::queue_transport(cvn::transport::TransportMessage message) {
  return staged_.send(std::move(message)) != OutboxAnswer::Refused;
}

void PropagationClient::flush_pending_transport() {
  if (staged_.flush() == OutboxFlush::Closed) fail_download();
}

void PropagationClient::poll_link_request() {}

void PropagationClient::poll_endpoint_control() {}

bool PropagationClient::send_identify() { return true; }

void PropagationClient::run_link_timers() {}

void PropagationClient::cleanup() {
  revoke_admissions();
  transfer_.request.reset();
  if (link_.link_id) ++link_.torn_down;
  link_.link_id.reset();
  clear_response_tables();
  link_.state_timer.reset();
}

}  // namespace epistra::propagation::propagation_client
