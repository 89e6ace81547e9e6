// Arbitrary bytes as one of the stored records of the relay store and of download admission, chosen
// by the first byte (0 manifest, 1 active index, 2 deletion record, 3 admission scope, 4 admission
// record). A record that reads
// must write back to bytes that read as the same record again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "epistra/relay/admission/records.hpp"
#include "epistra/relay/propagation_store_v2/records.hpp"

namespace {

using namespace epistra::relay::propagation_store_v2;
namespace admission = epistra::relay::admission;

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

// Scopes and admission records, in both forms.
template <class Record>
void fuzz_admission_round_trip(cvn::ByteSpan body) {
  auto first = Record::decode(body, admission::kAdmissionDepth);
  if (!first) {
    if (first.error().message().empty()) std::abort();
    return;
  }
  for (auto form : {admission::Form::Map, admission::Form::Array}) {
    auto again = Record::decode(first->encode(form), admission::kAdmissionDepth);
    if (!again || !(*again == *first)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const cvn::ByteSpan body(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: fuzz_records_round_trip<EntryManifest>(body); break;
    case 1: fuzz_records_round_trip<ActiveIndex>(body); break;
    case 2: fuzz_records_round_trip<DeletionRecord>(body); break;
    case 3: fuzz_admission_round_trip<admission::AdmissionScope>(body); break;
    default: fuzz_admission_round_trip<admission::AdmissionRecord>(body); break;
  }
  return 0;
}
