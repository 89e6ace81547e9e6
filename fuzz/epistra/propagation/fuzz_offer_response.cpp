// Arbitrary bytes as a reply to "/offer". Reading them without a tree must give what classifying
// the decoded value gives, and a list of wanted ids is never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cvn/platform/msgpack.hpp"
#include "epistra/propagation/sync.hpp"

namespace mp = cvn::platform::msgpack;
using epistra::propagation::OfferResponse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const cvn::ByteSpan reply(data, size);
  const OfferResponse response = OfferResponse::from_msgpack(reply);
  if ((response.kind() == OfferResponse::Kind::WantedIds) == response.ids().empty()) std::abort();
  auto value = mp::decode_prefix(reply, mp::Limits{size, epistra::propagation::kOfferResponseDepth});
  if (value ? OfferResponse::from_value(value->value) != response : response.kind() != OfferResponse::Kind::Unknown) {
    std::abort();
  }
  return 0;
}
