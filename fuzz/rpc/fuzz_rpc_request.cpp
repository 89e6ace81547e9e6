// Hostile request and response payloads: requests that decode must encode and decode back to
// themselves; answers are read for a request kind picked by the first byte, and whatever reads
// must encode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cvn/rpc/records.hpp"

using namespace cvn;
using namespace cvn::rpc;
using R = RpcRequest;

namespace {

const std::vector<RpcRequest>& request_kinds() {
  static const Bytes h{1, 2, 3};
  static const std::vector<RpcRequest> kinds = {
      R::GetPathTable{}, R::GetInterfaceStats{}, R::GetRateTable{}, R::GetNextHopIfName{h}, R::GetNextHop{h},
      R::RequestPath{h, {}}, R::GetFirstHopTimeout{h}, R::GetLinkCount{}, R::GetPacketRssi{h}, R::GetPacketSnr{h},
      R::GetPacketQ{h}, R::GetBlackholedIdentities{}, R::IsBlackholed{h}, R::DropPath{h}, R::DropAllVia{h},
      R::DropPathTable{}, R::DropRecentAnnounces{}, R::DropAnnounceQueues{}, R::BlackholeIdentity{h, {}, {}},
      R::UnblackholeIdentity{h}, R::DestinationDataUsed{h}, R::DestinationDataRetain{h}, R::IdentityDataRetain{h},
      R::DestinationDataUnretain{h}};
  return kinds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan input(data, size);
  if (auto request = decode_request(input)) {
    auto encoded = encode_request(*request);
    if (!encoded) std::abort();
    // Compared by their encodings: a NaN timeout or expiry is kept as sent and equals nothing.
    auto back = decode_request(*encoded);
    if (!back) std::abort();
    auto again = encode_request(*back);
    if (!again || *again != *encoded) std::abort();
    (void)to_string(*request);
  }
  if (size == 0) return 0;
  const auto& kinds = request_kinds();
  const RpcRequest& sent = kinds[data[0] % kinds.size()];
  if (auto response = decode_response_for_request(input.subspan(1), sent)) {
    if (!encode_response(*response)) std::abort();
    (void)to_string(*response);
  }
  return 0;
}
