// Hostile bytes into the control RPC value decoder: never a crash, never an allocation a declared
// count alone decides; whatever decodes must encode and decode again to the same value, and that
// encoding must be stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cvn/rpc/value.hpp"

using namespace cvn;
using namespace cvn::rpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan input(data, size);
  std::size_t cursor = 0;
  auto value = decode_msgpack_value(input, cursor, 0);
  if (!value) return 0;
  if (cursor == 0 || cursor > size) std::abort();
  Bytes encoded;
  if (!encode_msgpack_value(*value, encoded)) std::abort();
  std::size_t c2 = 0;
  auto again = decode_msgpack_value(encoded, c2, 0);
  if (!again || !(*again == *value) || c2 != encoded.size()) std::abort();
  Bytes twice;
  if (!encode_msgpack_value(*again, twice) || twice != encoded) std::abort();
  (void)to_string(*value);
  return 0;
}
