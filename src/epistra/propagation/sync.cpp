// Reading "/offer" replies without building a tree, and preparing offers.
#include "epistra/propagation/sync.hpp"

#include "cvn/platform/msgpack.hpp"

namespace epistra::propagation {

namespace mp = cvn::platform::msgpack;
using Type = mp::Value::Type;
using Kind = OfferResponse::Kind;

namespace {

// Only the low eight bits of a non-negative integer count.
Kind sync_integer_kind(const mp::Value& scalar) {
  // A value as_u64 cannot give, such as a negative one, is Unknown. Masking means 0x1f0 (496)
  // reads as 0xf0, NoIdentity, while 0xf2 has no case and falls to Unknown.
  auto u = scalar.as_u64();
  if (!u) return Kind::Unknown;
  switch (*u & 0xff) {
    case 0xf0: return Kind::NoIdentity;
    case 0xf1: return Kind::Refused;
    case 0xf3: return Kind::InvalidPeeringKey;
    case 0xf4: return Kind::InvalidData;
    case 0xf5: return Kind::CodeF5;
    case 0xf6: return Kind::BusyOrThrottled;
    default: return Kind::Unknown;
  }
}

OfferResponse sync_from_ids(std::vector<cvn::Bytes> ids) {
  // Also reached when an array held elements but no byte string among them: [1, nil] gives
  // NoneWanted, just as [] does.
  if (ids.empty()) return OfferResponse(Kind::NoneWanted);
  return OfferResponse::wanted_ids(std::move(ids));
}

}  // namespace

OfferResponse OfferResponse::from_msgpack(cvn::ByteSpan bytes) {
  mp::PullReader reader(bytes, mp::Limits{bytes.size(), kOfferResponseDepth});
  auto top = reader.next(0);
  if (!top) return OfferResponse(Kind::Unknown);
  switch (top->type) {
    case Type::Bool: return OfferResponse(*top->scalar.as_bool() ? Kind::AllWanted : Kind::NoneWanted);
    case Type::Int: return OfferResponse(sync_integer_kind(top->scalar));
    case Type::Array: break;
    default: return OfferResponse(Kind::Unknown);
  }
  std::vector<cvn::Bytes> ids;
  for (std::uint64_t i = 0; i < top->count; ++i) {
    auto element = reader.next(1);
    // An array that breaks off early is Unknown as a whole; ids already collected are dropped, not
    // returned as a partial answer.
    if (!element) return OfferResponse(Kind::Unknown);
    if (element->type == Type::Bin || element->type == Type::Str) {
      ids.emplace_back(element->bytes.begin(), element->bytes.end());
    } else if (element->type == Type::Array || element->type == Type::Map) {
      // A map's count is in pairs, so its keys and values make twice as many items to pass over.
      const std::uint64_t inner = element->type == Type::Map ? 2 * element->count : element->count;
      // The nested items must be consumed here, or the next turn would take them for elements of
      // the reply: in [["a"], "b"] it would collect "a" and never reach "b".
      if (!reader.skip(2, inner)) return OfferResponse(Kind::Unknown);
    }
  }
  return sync_from_ids(std::move(ids));
}

OfferResponse OfferResponse::from_value(const mp::Value& value) {
  switch (value.type()) {
    case Type::Bool: return OfferResponse(*value.as_bool() ? Kind::AllWanted : Kind::NoneWanted);
    case Type::Int: return OfferResponse(sync_integer_kind(value));
    case Type::Array: {
      std::vector<cvn::Bytes> ids;
      for (const auto& element : *value.as_array()) {
        // Binary and text elements both count as ids and others are passed over, matching
        // from_msgpack.
        if (auto b = element.as_bin()) {
          ids.emplace_back(b->begin(), b->end());
        } else if (auto s = element.as_str()) {
          ids.emplace_back(s->begin(), s->end());
        }
      }
      return sync_from_ids(std::move(ids));
    }
    default: return OfferResponse(Kind::Unknown);
  }
}

SyncOffer SyncSession::prepare_offer(std::span<const TransientId> offered, cvn::ByteSpan peering_key) {
  offered_ids.assign(offered.begin(), offered.end());
  state = SyncSessionState::OfferPrepared;
  // The offer gets its own copy of the ids, so a later prepare_offer on this session does not
  // alter an offer already returned.
  return SyncOffer{cvn::Bytes(peering_key.begin(), peering_key.end()), offered_ids};
}

}  // namespace epistra::propagation
