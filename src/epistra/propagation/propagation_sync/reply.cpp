// The offer's reply when the peer wants more ids than one response packet holds: it comes as a
// response resource under the offer's request id. The task takes it in, proves it and hands its
// value to the same reply handling as a packet's. Its size is bounded by what was offered.
#include "cvn/platform/log.hpp"
#include "cvn/protocol/resource_adv.hpp"
#include "cvn/protocol/resource_control.hpp"
#include "epistra/propagation/propagation_sync/internal.hpp"

#include <algorithm>
#include <chrono>

namespace epistra::propagation::propagation_sync {

namespace log = cvn::platform::log;
using cvn::protocol::TransferAction;
using wire::PacketContext;
using wire::PacketType;

namespace {

constexpr platform::Duration kReplyRttWhileUnknown = std::chrono::milliseconds(500);
// [bin request id, reply] around an array header: the response's bytes besides its ids.
constexpr std::uint64_t kReplyEnvelopeBytes = 32;
// The longest form of one wanted id (a bin 32 header and its 32 bytes).
constexpr std::uint64_t kReplyBytesPerId = 37;
// What encryption and the random hash add to a stream on its way.
constexpr std::uint64_t kReplyCipherOverhead = 128;

bool reply_request_matches(const std::optional<Bytes>& carried, const cvn::link::RequestId& expected) {
  return carried && carried->size() == expected.size() && std::equal(expected.begin(), expected.end(), carried->begin());
}

}  // namespace

std::uint64_t PropagationSyncTask::State::reply_size_limit() const {
  const std::uint64_t ids = std::min<std::uint64_t>(offered_count, cvn::protocol::kMaxEfficientSize / kReplyBytesPerId);
  return kReplyEnvelopeBytes + ids * kReplyBytesPerId;
}

void PropagationSyncTask::State::handle_reply_advertisement(ByteSpan payload) {
  if (state != SyncState::OfferSent || !link || !offer_request_id) return;
  auto plain = link->decrypt(payload);
  if (!plain) return;
  auto adv = cvn::protocol::ResourceAdvertisement::unpack(*plain);
  if (!adv || !adv->flags.is_response || !reply_request_matches(adv->request_id, *offer_request_id)) return;
  if (reply_transfer) {
    // The same advertisement again is a retry; a second reply to one offer is not.
    if (reply_transfer->resource().resource_hash != adv->resource_hash) abandon_transfer();
    return;
  }
  const std::uint64_t limit = reply_size_limit();
  const auto& f = adv->flags;
  const bool sound = adv->total_segments == 1 && adv->segment_index == 1 && !f.split && f.encrypted &&
                     !f.is_request && !f.has_metadata && adv->data_size <= limit &&
                     adv->transfer_size <= limit + kReplyCipherOverhead &&
                     adv->random_hash.size() == cvn::protocol::kRandomHashLen;
  if (!sound) {
    log::debug("propagation sync reply resource refused",
               {log::Field::hex("link_id", link_id->span()), log::Field("data_size", adv->data_size),
                log::Field("transfer_size", adv->transfer_size), log::Field("limit", limit),
                log::Field("segments", adv->total_segments)});
    abandon_transfer();
    return;
  }
  auto inbound = cvn::protocol::InboundTransfer::from_advertisement(
      *adv, link->rtt().value_or(kReplyRttWhileUnknown), *clock);
  if (!inbound) {
    abandon_transfer();
    return;
  }
  // The reply means the offer was taken, whether or not its own resource's proof came first.
  active_transfer.reset();
  part_request_seen = false;
  TransferAction first = inbound->request_next();
  reply_transfer.emplace(std::move(*inbound));
  if (!send_reply_action(first)) abandon_transfer();
}

void PropagationSyncTask::State::handle_reply_part(ByteSpan part) {
  if (state != SyncState::OfferSent || !reply_transfer || !link) return;
  TransferAction action = reply_transfer->receive_part(part);
  const auto& resource = reply_transfer->resource();
  if (action.is<TransferAction::Complete>() || resource.received_count() == resource.part_count) {
    complete_reply_transfer();
    return;
  }
  if (!send_reply_action(action)) abandon_transfer();
}

void PropagationSyncTask::State::handle_reply_control(PacketContext context, ByteSpan payload) {
  if (state != SyncState::OfferSent || !reply_transfer || !link) return;
  const auto& hash = reply_transfer->resource().resource_hash;
  switch (context) {
    case PacketContext::ResourceHmu: {
      auto plain = link->decrypt(payload);
      if (!plain) return;
      auto update = cvn::protocol::parse_hashmap_update(*plain);
      if (!update || update->resource_hash != hash) return;
      if (!send_reply_action(reply_transfer->hashmap_update(update->segment, update->map_hashes))) abandon_transfer();
      return;
    }
    case PacketContext::ResourceIcl:
    case PacketContext::ResourceRcl: {
      if (cancels(payload, hash)) abandon_transfer();
      return;
    }
    default: return;
  }
}

void PropagationSyncTask::State::drive_reply_transfer() {
  if (!reply_transfer) return;
  if (!send_reply_action(reply_transfer->check_timeout())) abandon_transfer();
}

bool PropagationSyncTask::State::send_reply_action(const TransferAction& action) {
  if (const auto* request = std::get_if<TransferAction::SendRequest>(&action.v)) {
    return send_resource_packet(PacketContext::ResourceReq, request->bytes);
  }
  if (const auto* cancel = std::get_if<TransferAction::SendCancel>(&action.v)) {
    (void)send_resource_packet(cvn::protocol::cancel_context(cancel->type), cancel->resource_hash);
    return false;
  }
  return !action.is<TransferAction::Failed>();
}

void PropagationSyncTask::State::complete_reply_transfer() {
  auto keys = link ? link->session_keys() : std::nullopt;
  if (!keys || !offer_request_id) {
    abandon_transfer();
    return;
  }
  auto done = reply_transfer->complete(cvn::protocol::link_decryptor(*keys));
  reply_transfer.reset();
  if (!done || !send_link_packet(PacketType::Proof, PacketContext::ResourcePrf, done->proof)) {
    abandon_transfer();
    return;
  }
  // A compressed stream can unfold beyond the size it was advertised with.
  if (done->data.size() > reply_size_limit()) {
    abandon_transfer();
    return;
  }
  auto response = link->handle_response_plaintext(done->data);
  if (!response || response->request_id != *offer_request_id) {
    abandon_transfer();
    return;
  }
  handle_offer_reply(OfferResponse::from_msgpack(response->data));
}

}  // namespace epistra::propagation::propagation_sync
