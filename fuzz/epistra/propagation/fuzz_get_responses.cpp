// Arbitrary bytes as a node's response to the propagation client's list, report or want request,
// as a whole link response or as a hash-map update frame (the first byte picks which; for a want,
// the second says how many of the value's own bins the request carried). No list reserves room for more ids than its bytes could hold (34 each), a list
// read back after writing its ids again is the same, a report is only an empty array, and every
// accepted want element hashes to a requested id, lies within the value and comes once; a link
// response's id and a hash-map update's fields lie where they were read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "cvn/crypto/sha.hpp"
#include "epistra/propagation/propagation_client/get_responses.hpp"

using namespace epistra::propagation;
namespace gr = propagation_client::get_responses;

namespace {

// The SHA-256 of every bin 8 at the top level of an array of bins, as far as they read.
std::vector<TransientId> scan_bins(cvn::ByteSpan value) {
  std::vector<TransientId> out;
  if (value.empty()) return out;
  std::size_t i = (value[0] & 0xF0) == 0x90 ? 1 : value[0] == 0xdc ? 3 : value[0] == 0xdd ? 5 : value.size();
  while (i + 2 <= value.size() && value[i] == 0xc4 && i + 2 + value[i + 1] <= value.size()) {
    out.push_back(cvn::crypto::sha256(value.subspan(i + 2, value[i + 1])));
    i += 2 + value[i + 1];
  }
  return out;
}

void check_list(cvn::ByteSpan value) {
  auto got = gr::parse_available_message_ids(value);
  if (!got) return;
  if (got->reserved > value.size() / gr::kMinIdElement) std::abort();
  if (got->ids.size() > value.size() / gr::kMinIdElement) std::abort();
  cvn::Bytes again = gr::report_body(got->ids);  // [nil, ids]: the ids' array after two bytes
  auto back = gr::parse_available_message_ids(cvn::ByteSpan(again).subspan(2));
  if (!back || back->ids != got->ids) std::abort();
}

void check_report(cvn::ByteSpan value) {
  if (!gr::check_report_response(value)) return;
  if (value.empty() || (value.size() != 1 && value.size() != 3 && value.size() != 5)) std::abort();
  if (std::any_of(value.begin() + 1, value.end(), [](std::uint8_t b) { return b != 0; })) std::abort();
}

void check_want(cvn::ByteSpan value, std::size_t carried) {
  auto requested = scan_bins(value);
  requested.resize(std::min(requested.size(), carried));
  auto got = gr::check_want_response(value, requested);
  if (!got) return;
  if (got->size() > requested.size() || got->size() > gr::kMaxChunkIds) std::abort();
  std::set<TransientId> seen;
  for (const auto& m : *got) {
    if (m.offset > value.size() || m.length > value.size() - m.offset) std::abort();
    if (cvn::crypto::sha256(value.subspan(m.offset, m.length)) != m.id) std::abort();
    if (std::find(requested.begin(), requested.end(), m.id) == requested.end()) std::abort();
    if (!seen.insert(m.id).second) std::abort();
  }
}

// A link response's id lies within the input and its value starts right after it.
void check_link_response(cvn::ByteSpan response) {
  auto got = gr::parse_link_response(response);
  if (!got) return;
  if (got->value_offset < 18 || got->value_offset > response.size()) std::abort();
  if (!std::equal(got->request_id.begin(), got->request_id.end(), response.begin() + (got->value_offset - 16))) {
    std::abort();
  }
}

// An update's map hashes are a view into the frame after its 32-byte hash.
void check_hashmap_update(cvn::ByteSpan frame) {
  auto got = gr::parse_hashmap_update_frame(frame);
  if (!got) return;
  if (frame.size() < 32 || !std::equal(got->resource_hash.begin(), got->resource_hash.end(), frame.begin())) {
    std::abort();
  }
  if (got->map_hashes.data() < frame.data() + 32 || got->map_hashes.data() + got->map_hashes.size() > frame.data() + frame.size()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const cvn::ByteSpan value(data + 2, size - 2);
  switch (data[0] % 5) {
    case 0: check_list(value); break;
    case 1: check_report(value); break;
    case 2: check_want(value, data[1]); break;
    case 3: check_link_response(value); break;
    default: check_hashmap_update(value); break;
  }
  return 0;
}
