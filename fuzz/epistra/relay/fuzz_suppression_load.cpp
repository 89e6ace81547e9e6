// Arbitrary bytes as the retry suppression file: the shape check, the decode into records and the
// ledger's checks. A ledger that loads must write back to bytes that load as the same ledger.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "epistra/relay/persist/suppression.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ledger = epistra::relay::persist::decode_suppression(cvn::ByteSpan(data, size));
  if (!ledger) {
    if (ledger.error().message().empty()) std::abort();
    return 0;
  }
  auto again = epistra::relay::persist::decode_suppression(ledger->encode());
  if (!again || again->records != ledger->records) std::abort();
  return 0;
}
