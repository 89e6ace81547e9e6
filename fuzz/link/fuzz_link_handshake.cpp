// Hostile bytes into the link's parsers: link-request and link-proof payloads, request plaintexts
// and response plaintexts. Never a crash; accepted inputs keep their invariants, and data packed
// into a response reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cvn/crypto/sha.hpp"
#include "cvn/link/handshake.hpp"
#include "cvn/link/link.hpp"
#include "cvn/platform/msgpack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn;
  const ByteSpan input(data, size);

  if (auto request = link::LinkRequestData::unpack(input)) {
    if (size != 64 && size != 67) std::abort();
  }
  if (auto proof = link::LinkProofData::unpack(input)) {
    if (size != 96 && size != 99) std::abort();
    const auto packed = link::LinkProofData::pack(*proof);
    if (!std::equal(packed.begin(), packed.begin() + 96, input.begin())) std::abort();
  }

  if (auto parsed = link::Link::parse_request(input)) {
    if (parsed->request_id != crypto::truncated_hash(input)) std::abort();
  }
  (void)link::Link::parse_response_plaintext(input);

  // Any bytes packed as a response come back unchanged, except a lone str or bin value, which
  // arrives as its contents.
  link::RequestId id{};
  auto packed = link::Link::pack_response(id, input);
  if (!packed) std::abort();
  auto back = link::Link::parse_response_plaintext(*packed);
  if (!back) std::abort();
  auto single = platform::msgpack::decode(input, {size, 1024});
  const bool container = single && (single->is_str() || single->is_bin());
  if (!container && back->data != Bytes(input.begin(), input.end())) std::abort();
  return 0;
}
