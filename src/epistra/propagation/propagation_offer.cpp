// Decoding "/offer" bodies over the bounded pull reader and evaluating them.
#include "epistra/propagation/propagation_offer.hpp"

#include <algorithm>

#include "cvn/platform/msgpack.hpp"
#include "epistra/message/stamper.hpp"

namespace epistra::propagation {

namespace mp = cvn::platform::msgpack;
using Type = mp::Value::Type;

// The switch leaves early for the two answers that need no ids, so the copy below runs for
// `Wanted` alone, turning each fixed 32-byte id into a byte string and keeping the offer's order.
OfferResponse PnOfferEvaluation::into_wire_response() && {
  switch (kind_) {
    case Kind::NoneWanted: return OfferResponse(OfferResponse::Kind::NoneWanted);
    case Kind::AllWanted: return OfferResponse(OfferResponse::Kind::AllWanted);
    case Kind::Wanted: break;
  }
  std::vector<cvn::Bytes> ids;
  ids.reserve(wanted_.size());
  for (const auto& id : wanted_) ids.emplace_back(id.begin(), id.end());
  return OfferResponse::wanted_ids(std::move(ids));
}

std::string_view PnOfferError::message() const {
  return kind_ == Kind::InvalidData ? "invalid offer request data" : "invalid peering key";
}

namespace propagation_offer {

// Reads front to back in one pass: outer array, key, id array, ids. A key of the wrong length does
// not fail the decode but is recorded as `Malformed`, so a body that is also broken further on is
// reported by `evaluate` as invalid data, not as a bad key.
std::optional<DecodedOffer> decode(cvn::ByteSpan body, std::size_t max_len) {
  if (body.empty() || body.size() > max_len) return std::nullopt;
  // The outer array and the id array: two levels, nothing deeper is accepted anyway.
  mp::PullReader reader(body, mp::Limits{body.size(), 2});
  auto outer = reader.next(0);
  if (!outer || outer->type != Type::Array || outer->count != 2) return std::nullopt;
  auto key = reader.next(1);
  if (!key || key->type != Type::Bin) return std::nullopt;
  DecodedOffer offer;
  if (key->bytes.empty()) {
    offer.peering_key = DecodedOffer::PeeringKey::Absent;
  } else if (key->bytes.size() == offer.key.size()) {
    offer.peering_key = DecodedOffer::PeeringKey::Present;
    std::copy(key->bytes.begin(), key->bytes.end(), offer.key.begin());
  } else {
    offer.peering_key = DecodedOffer::PeeringKey::Malformed;
  }
  auto ids = reader.next(1);
  if (!ids || ids->type != Type::Array) return std::nullopt;
  // The count must fit the bytes that follow, before any room is reserved.
  const std::size_t rest = body.size() - reader.pos();
  // Dividing what is left, rather than multiplying the sender's count, cannot overflow. With 100
  // bytes left, 100 / 34 = 2, so a claimed count of 3 is refused.
  if (ids->count > rest / kOfferIdWireSize) return std::nullopt;
  offer.transient_ids.reserve(static_cast<std::size_t>(ids->count));
  for (std::uint64_t i = 0; i < ids->count; ++i) {
    auto id = reader.next(2);
    if (!id || id->type != Type::Bin || id->bytes.size() != 32) return std::nullopt;
    TransientId t{};
    std::copy(id->bytes.begin(), id->bytes.end(), t.begin());
    offer.transient_ids.push_back(t);
  }
  // Bytes after the last id refuse the whole body. An id array with count 0 skips the loop and
  // still decodes, provided nothing follows it.
  if (reader.pos() != body.size()) return std::nullopt;
  return offer;
}

std::expected<PnOfferEvaluation, PnOfferError> evaluate(cvn::ByteSpan body,
                                                        const std::array<std::uint8_t, 16>& node_hash,
                                                        const std::array<std::uint8_t, 16>& peer_hash,
                                                        std::uint8_t peering_cost, std::size_t max_len,
                                                        const std::function<bool(const TransientId&)>& wants) {
  auto offer = decode(body, max_len);
  if (!offer) return std::unexpected(PnOfferError(PnOfferError::Kind::InvalidData));
  const PnOfferError bad_key(PnOfferError::Kind::InvalidPeeringKey);
  switch (offer->peering_key) {
    case DecodedOffer::PeeringKey::Absent:
      // An empty key passes only at cost 0. A key that is present is validated even then, and a
      // malformed one is refused whatever the cost.
      if (peering_cost != 0) return std::unexpected(bad_key);
      break;
    case DecodedOffer::PeeringKey::Present: {
      std::array<std::uint8_t, 32> material{};
      // The order matters: the first 16 bytes are the node's hash, the last 16 the peer's.
      std::copy(node_hash.begin(), node_hash.end(), material.begin());
      std::copy(peer_hash.begin(), peer_hash.end(), material.begin() + 16);
      if (!message::validate_peering_key(material, offer->key, peering_cost)) return std::unexpected(bad_key);
      break;
    }
    case DecodedOffer::PeeringKey::Malformed: return std::unexpected(bad_key);
  }
  std::vector<TransientId> wanted;
  for (const auto& id : offer->transient_ids) {
    if (wants(id)) wanted.push_back(id);
  }
  // Tested before the size comparison, because an offer without ids would otherwise compare 0 with
  // 0 and be answered as all wanted.
  if (wanted.empty()) return PnOfferEvaluation(PnOfferEvaluation::Kind::NoneWanted);
  // `wanted` is filtered from the offer with duplicates kept, so equal sizes mean nothing was
  // dropped: 3 of 3 is all wanted, 2 of 3 sends the two ids.
  if (wanted.size() == offer->transient_ids.size()) return PnOfferEvaluation(PnOfferEvaluation::Kind::AllWanted);
  return PnOfferEvaluation(PnOfferEvaluation::Kind::Wanted, std::move(wanted));
}

}  // namespace propagation_offer

}  // namespace epistra::propagation
