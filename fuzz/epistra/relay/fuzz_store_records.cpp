// Arbitrary bytes as one of the relay store's records, chosen by the first byte (0 manifest,
// 1 active index, 2 deletion record). A record that reads must write back to bytes that read as
// the same record again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "epistra/relay/propagation_store_v2/records.hpp"

namespace {

using namespace epistra::relay::propagation_store_v2;

template <class Record>
void fuzz_records_round_trip(cvn::ByteSpan body) {
  auto first = Record::decode(body);
  if (!first) {
    if (first.error().message().empty()) std::abort();
    return;
  }
  const cvn::Bytes written = first->encode();
  auto again = Record::decode(written);
  if (!again || again->encode() != written) std::abort();
  if constexpr (std::is_same_v<Record, EntryManifest>) {
    if (first->filename().find('.') != std::string::npos) std::abort();
    (void)first->validate(body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const cvn::ByteSpan body(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: fuzz_records_round_trip<EntryManifest>(body); break;
    case 1: fuzz_records_round_trip<ActiveIndex>(body); break;
    default: fuzz_records_round_trip<DeletionRecord>(body); break;
  }
  return 0;
}
