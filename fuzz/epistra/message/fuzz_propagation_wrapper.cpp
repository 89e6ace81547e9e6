// Arbitrary bytes as a relay transfer wrapper. Entries that come back are at least a minimal
// message long, and entries given as bin are slices of the input itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "epistra/message/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = cvn::make_shared_bytes(cvn::ByteSpan(data, size));
  auto w = epistra::message::unpack_propagation_wrapper_owned(input, 1 << 20);
  if (!w) return 0;
  for (const auto& entry : w->entries) {
    if (entry.size() < 145) std::abort();
    if (entry.owner() == input) {
      if (entry.bytes().data() < input->data() || entry.bytes().data() + entry.size() > input->data() + size)
        std::abort();
    }
  }
  return 0;
}
