// The propagation client's "/get" request and its response: the request sent as one encrypted
// packet or as an encrypted resource, the node's part requests and proof for it, the response as a
// Response packet or a resource of one or more segments, each segment's data accepted only once its
// proof was handed to the transport, and the timeouts of both directions.
#include <algorithm>
#include <cmath>
#include <limits>

#include "cvn/protocol/resource_adv.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/propagation/propagation_client/client.hpp"

namespace epistra::propagation::propagation_client {
namespace {

using cvn::protocol::InboundTransfer;
using cvn::protocol::OutboundTransfer;
using cvn::protocol::TransferAction;
using cvn::wire::PacketContext;
using cvn::wire::PacketType;
using State = PropagationTransferState;

constexpr std::string_view kGetPath = "/get";
// Stands in for the link's round-trip time while the link has none yet. Both the outgoing request
// resource and the incoming response transfers are built with it.
constexpr cvn::platform::Duration kTransferRttWhileUnknown = std::chrono::milliseconds(500);
// A response resource's data size is below this.
constexpr std::uint64_t kMaxResponseDataSize = 134'217'728;

// These contexts are the sending side of a request. ResourceReq and ResourcePrf are left out
// because this client uses them to fetch and prove the response, so discarding by this test leaves
// response traffic in place.
bool is_request_traffic_context(PacketContext c) {
  return c == PacketContext::Resource || c == PacketContext::ResourceAdv || c == PacketContext::ResourceHmu ||
         c == PacketContext::ResourceIcl || c == PacketContext::Request;
}

// The sizes are compared first because std::equal reads as many bytes as the hash has, which would
// run past the end of a shorter span.
bool same_hash(cvn::ByteSpan bytes, const ResourceHash& hash) {
  return bytes.size() == hash.size() && std::equal(hash.begin(), hash.end(), bytes.begin());
}

}  // namespace

// Packs and encrypts one request, records it in transfer_.request, then sends it as a packet or
// starts its resource. Only one request may be outstanding: a second call before finish_request
// has cleared the first fails the download, as does a missing link or link id.
void PropagationClient::send_get_path_request(cvn::Bytes data, GetRequestKind kind, std::uint64_t id_count) {
  if (transfer_.request || !link_.link || !link_.link_id) {
    fail_download();
    return;
  }
  cvn::link::Link& link = *link_.link;
  const auto timeout = std::max<cvn::platform::Duration>(link.default_request_timeout(), kMinRequestTimeout);
  const auto path = cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(kGetPath.data()), kGetPath.size());
  auto prepared = link.prepare_request(path, cvn::ByteSpan(data), timeout);
  // From here on only the packed form is used, so the body is released before the encrypted copy
  // is built.
  data = {};
  if (!prepared) {
    fail_download();
    return;
  }
  auto& [packed, prepared_id] = *prepared;
  const cvn::link::RequestId request_id = prepared_id;
  // A request of exactly kMaxPackedRequest bytes still passes. From here on, each failure path
  // also fails the request that prepare_request left pending on the link, so that it does not wait
  // for a response that cannot come.
  if (packed.size() > get_responses::kMaxPackedRequest) {
    link.fail_pending_request(request_id);
    fail_download();
    return;
  }
  const std::uint64_t sequence = ++transfer_.request_sequence;
  std::optional<OutboundTransfer> resource;
  cvn::Bytes token;
  // The packed size picks the transport: up to and including link.mdu() bytes the request fits one
  // encrypted packet, and one byte more makes it a resource that the node fetches part by part.
  if (packed.size() > link.mdu()) {
    auto keys = link.session_keys();
    auto built = keys ? cvn::protocol::OutboundResource::create(packed, true, cvn::protocol::link_encryptor(*keys))
                      : std::unexpected(cvn::protocol::ResourceError(cvn::protocol::ResourceError::Incomplete{}));
    if (!built) {
      link.fail_pending_request(request_id);
      fail_download();
      return;
    }
    // The resource carries the id given by prepare_request and is flagged as a request. Unlike the
    // single-packet case below, this id stays the request's id until the response arrives.
    built->request_id = cvn::Bytes(request_id.begin(), request_id.end());
    built->flags.is_request = true;
    resource.emplace(OutboundTransfer::from_prebuilt(std::move(*built), link.rtt().value_or(kTransferRttWhileUnknown),
                                                     clock_));
    link.mark_request_resource_sending(request_id);
    link.track_outgoing_resource(resource->resource().resource_hash);
  } else {
    auto encrypted = link.encrypt(packed);
    if (!encrypted) {
      link.fail_pending_request(request_id);
      fail_download();
      return;
    }
    token = std::move(*encrypted);
  }
  // Noted before the resource is moved into the request, so that the branch below does not depend
  // on a moved-from optional.
  const bool as_resource = resource.has_value();
  // The two empty optionals are the send time and the response. With no send time the request
  // timeout is not running yet; it starts when apply_send_success sees RequestSent or, for a
  // resource, when the node's proof arrives.
  transfer_.request = OutboundRequest{kind,     id_count,          std::move(resource), timeout, std::nullopt,
                                      std::nullopt, *link_.link_id, sequence,          request_id, true};
  transfer_.saved_state.reset();
  // The record of sent requests is bounded: once it holds kSentRequestRecords entries the oldest
  // is dropped to make room for the new one.
  if (transfer_.sent.size() >= kSentRequestRecords) transfer_.sent.erase(transfer_.sent.begin());
  transfer_.sent.push_back(SentGetRequest{kind, id_count, request_id});
  // Both report kinds show the same state, so code that must tell them apart has to look at the
  // request's kind and not at the status.
  switch (kind) {
    case GetRequestKind::List: status_.state = State::ListRequested; break;
    case GetRequestKind::Want: status_.state = State::MessagesRequested; break;
    case GetRequestKind::ReportHeld:
    case GetRequestKind::ReportAdmitted: status_.state = State::HavesSent; break;
  }
  if (as_resource) {
    drive_outbound_request();
    return;
  }
  // A single packet's response names the packet that carried the request.
  const cvn::Bytes packet = cvn::wire::pack_link_packet(*link_.link_id, PacketType::Data, PacketContext::Request, token);
  // The packet built above is only hashed, and the same token is then handed to send_link_packet.
  // The id must come from the bytes that are really sent, so the token must not be encrypted anew
  // in between.
  const auto hash = cvn::wire::hash::truncated_packet_hash(packet, cvn::wire::HeaderType::Header1);
  cvn::link::RequestId packet_id{};
  std::copy_n(hash.bytes.begin(), packet_id.size(), packet_id.begin());
  // The new id replaces the prepared one in three places: the link's pending request, the current
  // request and its sent record. handle_response_owned compares the response's id with the current
  // request's, so an id left unchanged would get a valid response refused. All three are updated
  // before the packet is sent.
  link.update_pending_request_id(request_id, packet_id);
  transfer_.request->request_id = packet_id;
  transfer_.sent.back().request_id = packet_id;
  send_link_packet(PacketContext::Request, PacketType::Data, token, EndpointSendSuccess{});
}

void PropagationClient::send_list_request() {
  send_get_path_request(get_responses::list_body(), GetRequestKind::List, 0);
}

// Encrypts a control message for the link and sends it. A false result means nothing was sent; if
// encryption was the cause, the download has already been failed, so callers with more to send
// stop at once.
bool PropagationClient::send_encrypted_resource_control(PacketContext context, cvn::ByteSpan plain) {
  if (!link_.link) return false;
  auto token = link_.link->encrypt(plain);
  if (!token) {
    fail_download();
    return false;
  }
  return send_link_packet(context, PacketType::Data, *token, EndpointSendSuccess{});
}

// Gives the outgoing resource its turn on the clock. Just two results matter here: an
// advertisement to send, the first or a repeat, and failure. Parts are not sent from here but in
// answer to the node's requests, in handle_outbound_request.
void PropagationClient::drive_outbound_request() {
  if (!transfer_.request || !transfer_.request->transfer || status_.state == State::Failed) return;
  TransferAction action = transfer_.request->transfer->tick();
  if (auto* adv = std::get_if<TransferAction::SendAdvertisement>(&action.v)) {
    send_encrypted_resource_control(PacketContext::ResourceAdv, adv->bytes);
  } else if (action.is<TransferAction::Failed>()) {
    fail_download();
  }
}

void PropagationClient::remove_request_staged_traffic() {
  if (!transfer_.request) return;
  const auto link_id = transfer_.request->link_id;
  // Drops staged packets that belong to this request and are no longer wanted. A message is
  // dropped only if it is a send on the request's link, its header parses, it is addressed to that
  // link and its context is request traffic; anything else stays staged.
  staged_.discard_staged_if([&](const cvn::transport::TransportMessage& m) {
    const auto* send = std::get_if<cvn::transport::TransportMessage::SendLinkEndpoint>(&m.value);
    if (send == nullptr || send->link_id != link_id || !send->packet.raw) return false;
    const auto header = cvn::wire::PacketHeader::unpack(*send->packet.raw);
    return header && header->first.destination_hash == link_id.bytes &&
           is_request_traffic_context(header->first.context);
  });
}

// The caller must make sure that transfer_.request is set. The resource is untracked before the
// reset because its hash is read from the transfer being destroyed.
void PropagationClient::drop_request_transfer() {
  auto& request = *transfer_.request;
  if (!request.transfer) return;
  if (link_.link) link_.link->untrack_resource(request.transfer->resource().resource_hash);
  request.transfer.reset();
}

// Ends the sending side but keeps transfer_.request, whose id, kind and link id are still needed
// to match and interpret the response.
void PropagationClient::retire_request_sender() {
  if (!transfer_.request) return;
  transfer_.request->sending = false;
  drop_request_transfer();
  remove_request_staged_traffic();
}

void PropagationClient::handle_outbound_request(cvn::ByteSpan payload) {
  if (!transfer_.request || !transfer_.request->transfer || !link_.link) return;
  auto plain = link_.link->decrypt(payload);
  if (!plain || plain->empty()) return;
  // The first byte tells where the resource hash starts: offset 5 after 0xFF, offset 1 after 0x00,
  // and any other value is ignored. With a 32-byte hash the frame must therefore hold at least 37
  // or 33 bytes. The hash must name the resource being sent, or the frame is dropped.
  const std::size_t at = (*plain)[0] == 0xFF ? 5 : (*plain)[0] == 0x00 ? 1 : 0;
  const auto& hash = transfer_.request->transfer->resource().resource_hash;
  if (at == 0 || plain->size() < at + hash.size() ||
      !std::equal(hash.begin(), hash.end(), plain->begin() + static_cast<std::ptrdiff_t>(at))) {
    return;
  }
  std::vector<TransferAction> actions = transfer_.request->transfer->handle_request(*plain);
  for (auto& action : actions) {
    // Sending an earlier action can fail the download, so the state is checked again before each
    // one.
    if (status_.state == State::Failed) return;
    if (auto* part = std::get_if<TransferAction::SendPart>(&action.v)) {
      send_link_packet(PacketContext::Resource, PacketType::Data, part->bytes, EndpointSendSuccess{});
    } else if (auto* hmu = std::get_if<TransferAction::SendHmu>(&action.v)) {
      send_encrypted_resource_control(PacketContext::ResourceHmu, hmu->bytes);
    } else if (action.is<TransferAction::Failed>()) {
      fail_download();
      return;
    } else if (auto* cancel = std::get_if<TransferAction::SendCancel>(&action.v)) {
      // The hash is copied and the cancel is sent before the download is failed, so the node is
      // told while the link can still be used.
      const ResourceHash cancelled = cancel->resource_hash;
      send_encrypted_resource_control(PacketContext::ResourceIcl, cancelled);
      fail_download();
      return;
    }
  }
}

// A valid proof means the node has the whole request. The sender is taken down and the send time
// is set now, so the timeout measures the wait for the response and not the time the upload took.
void PropagationClient::handle_outbound_proof(cvn::ByteSpan payload) {
  if (!transfer_.request || !transfer_.request->transfer) return;
  if (!transfer_.request->transfer->handle_proof(payload)) return;
  transfer_.request->sending = false;
  drop_request_transfer();
  remove_request_staged_traffic();
  transfer_.request->sent_at = clock_.now();
  if (link_.link) link_.link->mark_request_resource_sent(transfer_.request->request_id);
}

// Closes the current request and returns its kind and id count, or nothing if there is none. The
// sender is retired first because that step reads transfer_.request, which is emptied right after.
std::optional<FinishedRequest> PropagationClient::finish_request() {
  if (!transfer_.request) return std::nullopt;
  retire_request_sender();
  const auto request = std::move(*transfer_.request);
  transfer_.request.reset();
  if (link_.link) {
    // No callback waits on the receipt: it is closed without a copy of the response.
    link_.link->deliver_response_data(request.request_id, cvn::Bytes{});
  }
  clear_response_tables();
  return FinishedRequest{request.kind, request.id_count};
}

// Forgets the response state held outside the request itself. The incoming hashes are untracked on
// the link before the map that lists them is cleared.
void PropagationClient::clear_response_tables() {
  if (link_.link) {
    for (const auto& [hash, transfer] : transfer_.inbound_transfers) link_.link->untrack_resource(hash);
  }
  transfer_.inbound_transfers.clear();
  transfer_.reassemblies.clear();
  transfer_.segment_routes.clear();
  transfer_.saved_state.reset();
}

// Two waits can expire: from the send time until a response is advertised, and from the last
// activity while no segment is being received. During a segment, drive_inbound_timeouts does the
// watching instead. Both comparisons are strict, so a wait of exactly the timeout has not expired.
bool PropagationClient::check_request_timeouts() {
  if (!transfer_.request) return false;
  const auto& request = *transfer_.request;
  const auto now = clock_.now();
  if (request.sent_at && now - *request.sent_at > request.timeout) return true;
  return request.response && transfer_.inbound_transfers.empty() &&
         now - request.response->last_activity > request.timeout;
}

void PropagationClient::drive_inbound_timeouts() {
  // The requests are gathered first and sent after the loop, because a send can fail the download
  // and must not do so while the transfers are being iterated.
  std::vector<cvn::Bytes> requests;
  for (auto& [hash, transfer] : transfer_.inbound_transfers) {
    TransferAction action = transfer.check_timeout();
    if (auto* r = std::get_if<TransferAction::SendRequest>(&action.v)) {
      requests.push_back(std::move(r->bytes));
    } else if (action.is<TransferAction::Failed>()) {
      fail_download();
      return;
    }
  }
  for (const auto& r : requests) {
    if (!send_encrypted_resource_control(PacketContext::ResourceReq, r)) return;
  }
}

// ResourceReq, ResourcePrf and ResourceRcl concern the request this client sends; ResourceAdv,
// Resource, ResourceHmu and ResourceIcl concern the response it receives.
void PropagationClient::handle_resource_packet(PacketContext context, cvn::ByteSpan payload) {
  switch (context) {
    case PacketContext::ResourceAdv: handle_resource_advertisement(payload); break;
    case PacketContext::Resource: handle_resource_part(payload); break;
    case PacketContext::ResourceReq: handle_outbound_request(payload); break;
    case PacketContext::ResourceHmu: handle_resource_hmu(payload); break;
    case PacketContext::ResourcePrf: handle_outbound_proof(payload); break;
    case PacketContext::ResourceIcl:
    case PacketContext::ResourceRcl: handle_resource_cancel(context, payload); break;
    default: break;
  }
}

// Starts receiving one segment of the response. Advertisements that do not decrypt or parse, or
// that do not answer the current request, are ignored. One that carries the request's id but
// breaks the rules below fails the download.
void PropagationClient::handle_resource_advertisement(cvn::ByteSpan payload) {
  if (!link_.link) return;
  auto plain = link_.link->decrypt(payload);
  if (!plain) return;
  auto adv = cvn::protocol::ResourceAdvertisement::unpack(*plain);
  if (!adv) return;
  if (!transfer_.request || !adv->flags.is_response || !adv->request_id) return;
  auto& request = *transfer_.request;
  if (!std::equal(request.request_id.begin(), request.request_id.end(), adv->request_id->begin(),
                  adv->request_id->end())) {
    return;
  }
  const auto& f = adv->flags;
  // The declared size is bounded before anything is allocated for it. Segment numbers run from 1
  // to total_segments, and a response of several segments must be marked as split. Metadata is
  // refused.
  const bool sound = adv->data_size < kMaxResponseDataSize && adv->total_segments >= 1 &&
                     adv->total_segments <= cvn::protocol::kMaxSegments && adv->segment_index >= 1 &&
                     adv->segment_index <= adv->total_segments && f.encrypted && !f.is_request && !f.has_metadata &&
                     (adv->total_segments == 1 || f.split) && adv->random_hash.size() == cvn::protocol::kRandomHashLen;
  if (!sound) {
    fail_download();
    return;
  }
  // The segments of a split response share the original hash while each has its own resource hash,
  // so the original hash is what ties later advertisements to the first.
  const ResourceHash key = f.split ? adv->original_hash : adv->resource_hash;
  if (!request.response) {
    if (adv->segment_index != 1) {
      fail_download();
      return;
    }
  } else {
    const auto& response = *request.response;
    if (response.key != key || response.total_segments != adv->total_segments ||
        response.total_size != adv->data_size) {
      fail_download();
      return;
    }
    // Segments are taken strictly in order. With next_segment at 2 and nothing in progress, a
    // repeat of segment 1 is ignored, segment 2 is accepted and segment 3 fails the download.
    // While a segment is in progress, only a repeat of its own advertisement is tolerated.
    if (adv->segment_index < response.next_segment) return;
    if (response.segment_in_progress) {
      if (response.segment_hash == adv->resource_hash) return;
      fail_download();
      return;
    }
    if (adv->segment_index != response.next_segment) {
      fail_download();
      return;
    }
  }
  // The first segment saves the state it interrupts; later ones find the client already receiving
  // and need that saved state to exist. In other states the advertisement is dropped without
  // failing.
  switch (status_.state) {
    case State::ListRequested:
    case State::MessagesRequested:
    case State::HavesSent: transfer_.saved_state = static_cast<std::uint8_t>(status_.state); break;
    case State::ReceivingResponse:
      if (!transfer_.saved_state) {
        fail_download();
        return;
      }
      break;
    default: return;
  }
  status_.state = State::ReceivingResponse;
  status_.response_size = std::max(status_.response_size.value_or(0), adv->data_size);
  if (adv->total_segments > 1) {
    auto it = transfer_.reassemblies.find(adv->original_hash);
    if (it == transfer_.reassemblies.end()) {
      auto created = cvn::protocol::MultiSegmentInbound::create(adv->total_segments, adv->original_hash);
      if (!created) {
        fail_download();
        return;
      }
      it = transfer_.reassemblies.emplace(adv->original_hash, std::move(*created)).first;
    } else if (it->second.total_segments() != adv->total_segments) {
      fail_download();
      return;
    }
    // The route lets complete_resource recognise the finished resource as a segment and know its
    // position. A single-segment response gets no route and is completed as a whole.
    transfer_.segment_routes.insert_or_assign(adv->resource_hash, SegmentRoute{adv->original_hash, adv->segment_index});
  }
  auto inbound = InboundTransfer::from_advertisement(adv->part_count, adv->transfer_size, adv->data_size,
                                                     adv->random_hash, adv->resource_hash, adv->flags,
                                                     adv->get_map_hashes(),
                                                     link_.link->rtt().value_or(kTransferRttWhileUnknown), clock_);
  if (!inbound) {
    fail_download();
    return;
  }
  // A response shows that the node has the request even if its proof never came, so the sender is
  // retired. Clearing the send time stops the first timeout; last_activity takes over.
  retire_request_sender();
  request.sent_at.reset();
  const auto now = clock_.now();
  if (!request.response) {
    // The response starts with segment 1 expected and no bytes received. data_size is the size of
    // the whole response, not of this segment, and later advertisements must repeat it.
    request.response = ResponseResource{now, key, adv->total_segments, 1, adv->data_size, 0, false, {}};
  }
  request.response->segment_in_progress = true;
  request.response->segment_hash = adv->resource_hash;
  request.response->last_activity = now;
  TransferAction first = inbound->request_next();
  if (auto* r = std::get_if<TransferAction::SendRequest>(&first.v)) {
    if (!send_encrypted_resource_control(PacketContext::ResourceReq, r->bytes)) return;
  }
  link_.link->track_incoming_resource(adv->resource_hash);
  transfer_.inbound_transfers.insert_or_assign(adv->resource_hash, std::move(*inbound));
}

// A part does not say which resource it belongs to, so it is offered to the transfers in turn
// until one reacts with a control message or completes. Parts are passed on as received;
// decryption happens once, in complete_resource.
void PropagationClient::handle_resource_part(cvn::ByteSpan part) {
  if (transfer_.inbound_transfers.empty() || !link_.link) return;
  struct Control {
    PacketContext context;
    cvn::Bytes bytes;
  };
  std::vector<Control> controls;
  InboundTransfer* last_tried = nullptr;
  ResourceHash last_hash{};
  bool completed = false;
  for (auto& [hash, transfer] : transfer_.inbound_transfers) {
    last_tried = &transfer;
    last_hash = hash;
    TransferAction action = transfer.receive_part(part);
    bool took = false;
    if (auto* hmu = std::get_if<TransferAction::SendHmu>(&action.v)) {
      controls.push_back({PacketContext::ResourceHmu, std::move(hmu->bytes)});
      took = true;
    } else if (auto* r = std::get_if<TransferAction::SendRequest>(&action.v)) {
      controls.push_back({PacketContext::ResourceReq, std::move(r->bytes)});
      took = true;
    } else if (action.is<TransferAction::Failed>()) {
      fail_download();
      return;
    }
    const auto& res = transfer.resource();
    // The count is checked as well as the action, so a transfer that holds all its parts is
    // completed whatever action the last part produced.
    if (action.is<TransferAction::Complete>() || res.received_count() == res.part_count) {
      completed = true;
      took = true;
    }
    if (took) break;
  }
  // Control messages go out only after the loop, since a send can fail the download while the map
  // is being walked.
  for (const auto& c : controls) {
    if (!send_encrypted_resource_control(c.context, c.bytes)) return;
  }
  if (last_tried == nullptr) return;
  double progress = last_tried->progress();
  if (const auto route = transfer_.segment_routes.find(last_hash); route != transfer_.segment_routes.end()) {
    const auto assembly = transfer_.reassemblies.find(route->second.original_hash);
    const double assembled = assembly == transfer_.reassemblies.end() ? 0.0 : static_cast<double>(assembly->second.assembled_count());
    const double total = transfer_.request && transfer_.request->response
                             ? static_cast<double>(std::max<std::uint64_t>(transfer_.request->response->total_segments, 1))
                             : 1.0;
    // Scales a segment's progress to the whole response. With 4 segments, 2 of them assembled and
    // the current one half received, this gives (0.5 + 2) / 4 = 0.625.
    progress = (progress + assembled) / total;
  }
  // The reported progress is only ever raised here, so a part that yields a lower figure does not
  // move it back.
  if (!std::isnan(progress)) status_.progress = std::max(status_.progress, std::clamp(progress, 0.0, 1.0));
  status_.state = State::ReceivingResponse;
  if (completed) complete_resource(last_hash);
}

// Decrypts a fully received resource, sends its proof and parks the data in that send's pending
// entry. The data is not used until the send is confirmed and apply_send_success receives it.
void PropagationClient::complete_resource(const ResourceHash& hash) {
  auto it = transfer_.inbound_transfers.find(hash);
  if (it == transfer_.inbound_transfers.end() || !link_.link) return;
  auto keys = link_.link->session_keys();
  if (!keys) {
    fail_download();
    return;
  }
  auto done = it->second.complete(cvn::protocol::link_decryptor(*keys));
  if (!done) {
    fail_download();
    return;
  }
  // Copied out now because the transfer is erased below.
  std::optional<cvn::Bytes> metadata = it->second.resource().metadata;
  if (!send_link_packet(PacketContext::ResourcePrf, PacketType::Proof, done->proof, EndpointSendSuccess{})) return;
  EndpointSendSuccess success;
  if (auto route = transfer_.segment_routes.extract(hash)) {
    success.kind = EndpointSendSuccess::Kind::CompleteSegment;
    success.original_hash = route.mapped().original_hash;
    success.segment_index = route.mapped().segment_index;
  } else {
    success.kind = EndpointSendSuccess::Kind::CompleteResponse;
  }
  success.data = std::move(done->data);
  success.metadata = std::move(metadata);
  link_.link->untrack_resource(hash);
  transfer_.inbound_transfers.erase(it);
  if (transfer_.request && transfer_.request->response) transfer_.request->response->last_activity = clock_.now();
  // The proof's send was the last one queued: its confirmation carries the data.
  link_.pending_sends.back().on_success = std::move(success);
}

void PropagationClient::handle_resource_hmu(cvn::ByteSpan payload) {
  if (!link_.link) return;
  auto plain = link_.link->decrypt(payload);
  if (!plain) return;
  auto update = get_responses::parse_hashmap_update_frame(*plain);
  if (!update) return;
  auto it = transfer_.inbound_transfers.find(update->resource_hash);
  if (it == transfer_.inbound_transfers.end()) return;
  // Applying the update can let the transfer ask for further parts, in which case that request is
  // sent at once. Updates for a resource not being received are ignored above.
  TransferAction action = it->second.hashmap_update(update->segment, update->map_hashes);
  if (action.is<TransferAction::Failed>()) {
    fail_download();
  } else if (auto* r = std::get_if<TransferAction::SendRequest>(&action.v)) {
    send_encrypted_resource_control(PacketContext::ResourceReq, r->bytes);
  }
}

void PropagationClient::handle_resource_cancel(PacketContext context, cvn::ByteSpan payload) {
  if (!link_.link || !transfer_.request) return;
  auto plain = link_.link->decrypt(payload);
  if (!plain || plain->size() != 32) return;
  const auto& request = *transfer_.request;
  // The context must fit the direction: ResourceRcl can only end the request being sent,
  // ResourceIcl only the response segment in progress. Either must name the exact resource, so a
  // late cancel for an earlier one has no effect.
  const bool request_cancelled = context == PacketContext::ResourceRcl && request.transfer &&
                                 same_hash(*plain, request.transfer->resource().resource_hash);
  const bool response_cancelled = context == PacketContext::ResourceIcl && request.response &&
                                  request.response->segment_in_progress &&
                                  same_hash(*plain, request.response->segment_hash);
  if (!request_cancelled && !response_cancelled) return;
  ResourceHash hash{};
  std::copy_n(plain->begin(), hash.size(), hash.begin());
  transfer_.inbound_transfers.erase(hash);
  // Losing one segment makes the whole response useless, so the segments already assembled under
  // its original hash are dropped too.
  if (auto route = transfer_.segment_routes.extract(hash)) transfer_.reassemblies.erase(route.mapped().original_hash);
  link_.link->untrack_resource(hash);
  fail_download();
}

void PropagationClient::apply_send_success(EndpointSendSuccess success) {
  using Kind = EndpointSendSuccess::Kind;
  if (success.kind == Kind::RequestSent) {
    // Only the first confirmation sets the send time; later ones must not extend the wait.
    if (transfer_.request && !transfer_.request->sent_at) transfer_.request->sent_at = clock_.now();
    return;
  }
  if (success.kind != Kind::CompleteResponse && success.kind != Kind::CompleteSegment) return;
  if (!transfer_.request || !transfer_.request->response) {
    fail_download();
    return;
  }
  auto& response = *transfer_.request->response;
  const std::uint64_t len = success.data.size();
  // The first test rules out wrap-around, so the two sums after it are exact. The running total
  // may reach both kRetainLimit and the advertised size but exceed neither.
  if (len > std::numeric_limits<std::uint64_t>::max() - response.received_bytes ||
      response.received_bytes + len > kRetainLimit || response.received_bytes + len > response.total_size) {
    fail_download();
    return;
  }
  response.received_bytes += len;
  // Cleared only now, not when the parts were complete: until the proof's send is confirmed, the
  // segment still counts as in progress.
  response.segment_in_progress = false;
  ++response.next_segment;
  response.last_activity = clock_.now();
  // True once the last segment is in: with 3 segments, accepting the third moves next_segment to
  // 4. The bytes received must then match the advertised size exactly, since a shorter response
  // would be incomplete.
  if (response.total_segments < response.next_segment && response.received_bytes != response.total_size) {
    fail_download();
    return;
  }
  if (success.kind == Kind::CompleteResponse) {
    if (!handle_response_owned(cvn::make_shared_bytes(std::move(success.data)))) fail_download();
    return;
  }
  auto it = transfer_.reassemblies.find(success.original_hash);
  if (it == transfer_.reassemblies.end()) return;
  if (!it->second.set_segment_data(success.segment_index, std::move(success.data))) {
    fail_download();
    return;
  }
  if (success.metadata) it->second.set_metadata(std::move(*success.metadata));
  if (!it->second.is_complete()) return;
  auto whole = it->second.reassemble();
  transfer_.reassemblies.erase(it);
  if (!whole) {
    fail_download();
    return;
  }
  if (!handle_response_owned(cvn::make_shared_bytes(std::move(*whole)))) fail_download();
}

// Checks that the response carries the current request's id and that the link is still the one it
// was sent on, then hands over the value. False means it was refused, and apply_send_success then
// fails the download.
bool PropagationClient::handle_response_owned(cvn::SharedBytes response) {
  if (!response) return false;
  const auto parsed = get_responses::parse_link_response(*response);
  if (!parsed || !transfer_.request || parsed->request_id != transfer_.request->request_id || !link_.link_id ||
      *link_.link_id != transfer_.request->link_id) {
    return false;
  }
  const std::size_t offset = parsed->value_offset;
  if (transfer_.request->kind == GetRequestKind::Want) {
    // The length is taken before the response is moved into the slice. The other kinds get a plain
    // span instead, which is valid only during the call.
    const std::size_t len = response->size() - offset;
    handle_get_response_owned(message::SharedSlice(std::move(response), offset, len));
  } else {
    handle_response_data(cvn::ByteSpan(*response).subspan(offset));
  }
  return true;
}

}  // namespace epistra::propagation::propagation_client
