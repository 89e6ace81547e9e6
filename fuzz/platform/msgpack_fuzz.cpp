// Arbitrary bytes into the bounded MessagePack reader; whatever decodes must re-encode and decode
// again to the same value, and the pull reader must skip exactly what the tree reader decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cvn/platform/msgpack.hpp"

using namespace cvn::platform::msgpack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Limits limits{1 << 20, 1024};
  const cvn::ByteSpan input(data, size);

  auto prefix = decode_prefix(input, limits);
  auto whole = decode(input, limits);
  PullReader pull(input, limits);
  auto skipped = pull.skip(0);
  if (skipped.has_value() != prefix.has_value()) std::abort();
  if (skipped && pull.pos() != prefix->consumed) std::abort();
  if (!skipped && skipped.error().kind() != prefix.error().kind()) std::abort();
  if (whole && (!prefix || prefix->consumed != size)) std::abort();
  if (!prefix) return 0;
  if (prefix->consumed == 0 || prefix->consumed > size) std::abort();

  const cvn::Bytes encoded = encode(prefix->value);
  auto again = decode(encoded, {encoded.size(), 1024});
  if (!again || !(*again == prefix->value)) std::abort();
  if (encode(*again) != encoded) std::abort();
  return 0;
}
