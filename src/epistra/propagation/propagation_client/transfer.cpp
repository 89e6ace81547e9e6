// The propagation client's "/get" request and its response. Minimal so far: a request is recorded
// and set as the current one; its response reaches the client through `handle_response_data` and
// `handle_get_response_owned`.
#include "epistra/propagation/propagation_client/client.hpp"

namespace epistra::propagation::propagation_client {

void PropagationClient::send_get_path_request(cvn::Bytes data, GetRequestKind kind, std::uint64_t id_count) {
  if (transfer_.request || !link_.link) {
    fail_download();
    return;
  }
  const std::uint64_t sequence = ++transfer_.request_sequence;
  transfer_.request = OutboundRequest{kind, id_count, sequence, true, std::nullopt};
  if (transfer_.sent.size() >= kSentRequestRecords) transfer_.sent.erase(transfer_.sent.begin());
  transfer_.sent.push_back(SentGetRequest{kind, id_count, std::move(data)});
  switch (kind) {
    case GetRequestKind::List: status_.state = PropagationTransferState::ListRequested; break;
    case GetRequestKind::Want: status_.state = PropagationTransferState::MessagesRequested; break;
    case GetRequestKind::ReportHeld:
    case GetRequestKind::ReportAdmitted: status_.state = PropagationTransferState::HavesSent; break;
  }
}

void PropagationClient::send_list_request() {
  send_get_path_request(get_responses::list_body(), GetRequestKind::List, 0);
}

std::optional<FinishedRequest> PropagationClient::finish_request(cvn::ByteSpan data) {
  (void)data;  // delivered to the link's receipt once requests travel on the link
  if (!transfer_.request) return std::nullopt;
  const FinishedRequest done{transfer_.request->kind, transfer_.request->id_count};
  transfer_.request.reset();
  return done;
}

bool PropagationClient::check_request_timeouts() { return false; }

void PropagationClient::drive_outbound_request() {}

void PropagationClient::drive_inbound_timeouts() {}

void PropagationClient::clear_response_tables() {}

void PropagationClient::apply_send_success(EndpointSendSuccess success) {
  if (success.kind == EndpointSendSuccess::Kind::RequestSent && transfer_.request && !transfer_.request->sent_at) {
    transfer_.request->sent_at = clock_.now();
  }
}

bool PropagationClient::handle_response_owned(cvn::SharedBytes response) {
  (void)response;  // matched to the request once requests travel on the link
  return false;
}

void PropagationClient::handle_resource_packet(cvn::wire::PacketContext context, cvn::ByteSpan payload) {
  (void)context;  // the request and response resources come with the transfer
  (void)payload;
}

}  // namespace epistra::propagation::propagation_client
