// Arbitrary bytes as an "/offer" request body, decoded and evaluated at peering cost 0 with a node
// that holds nothing. No decode reserves room for more ids than the body could hold (34 bytes
// each), and the evaluation agrees with the decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "epistra/propagation/propagation_offer.hpp"

using namespace epistra::propagation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kMaxLen = 1 << 20;
  const cvn::ByteSpan body(data, size);
  auto offer = propagation_offer::decode(body, kMaxLen);
  if (offer && offer->transient_ids.capacity() > size / kOfferIdWireSize) std::abort();
  const std::array<std::uint8_t, 16> node{}, peer{};
  auto result = propagation_offer::evaluate(body, node, peer, 0, kMaxLen, [](const TransientId&) { return true; });
  if (!offer) {
    if (result || result.error().kind() != PnOfferError::Kind::InvalidData) std::abort();
    return 0;
  }
  if (offer->peering_key == DecodedOffer::PeeringKey::Malformed) {
    if (result || result.error().kind() != PnOfferError::Kind::InvalidPeeringKey) std::abort();
    return 0;
  }
  if (!result) std::abort();
  const auto expected = offer->transient_ids.empty() ? PnOfferEvaluation::Kind::NoneWanted
                                                     : PnOfferEvaluation::Kind::AllWanted;
  if (result->kind() != expected) std::abort();
  return 0;
}
