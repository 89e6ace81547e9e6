// Arbitrary bytes as a "/get" request body. No list reserves room for more ids than the body could
// hold (34 bytes each), a limit is never negative or infinite, and what was read, written again in
// its shortest form, reads back the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cvn/platform/msgpack.hpp"
#include "epistra/propagation/get_request.hpp"
#include "epistra/propagation/propagation_offer.hpp"

using namespace epistra::propagation;
namespace mp = cvn::platform::msgpack;

namespace {

void write_list(mp::Writer& w, const std::optional<std::vector<TransientId>>& ids) {
  if (!ids) {
    w.nil();
    return;
  }
  w.array_header(static_cast<std::uint32_t>(ids->size()));
  for (const auto& id : *ids) w.bin(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const cvn::ByteSpan body(data, size);
  auto request = parse_get_request::parse(body, 1000);
  if (!request) return 0;
  for (const auto* list : {&request->wanted, &request->had}) {
    if (*list && (*list)->capacity() > size / kOfferIdWireSize) std::abort();
  }
  if (request->limit_bytes && (!(*request->limit_bytes >= 0) || !std::isfinite(*request->limit_bytes))) std::abort();
  if (parse_get_request::parse(body, kGetMinimumBound - 1)) std::abort();
  mp::Writer w;
  w.array_header(2);
  write_list(w, request->wanted);
  write_list(w, request->had);
  auto again = parse_get_request::parse(w.bytes(), 1000);
  if (!again || again->wanted != request->wanted || again->had != request->had || again->limit_bytes) std::abort();
  return 0;
}
