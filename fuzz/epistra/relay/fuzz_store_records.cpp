// Arbitrary bytes as one of the stored records of the relay and download admission stores, chosen
// by the first byte (0 manifest, 1 active index, 2 deletion record, 3 admission scope, 4 admission
// record, 5 admission intent, 6 admission commit, 7 user-deletion tombstone, 8 migration journal,
// 9 trusted recovery manifest). A record that reads must write back to bytes that read as the same
// record again; the recovery manifest, which this program only reads, must keep its entries bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "epistra/relay/admission_store/records.hpp"
#include "epistra/relay/propagation_store_v2/migration.hpp"
#include "epistra/relay/propagation_store_v2/records.hpp"
#include "epistra/relay/propagation_store_v2/recovery.hpp"

namespace {

using namespace epistra::relay::propagation_store_v2;
namespace admission = epistra::relay::admission;
namespace admission_store = epistra::relay::admission_store;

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

template <class Decode>
void fuzz_store_round_trip(cvn::ByteSpan body, Decode decode) {
  auto first = decode(body);
  if (!first) {
    if (first.error().message().empty()) std::abort();
    return;
  }
  auto written = admission_store::encode(*first);
  if constexpr (requires { written.has_value(); }) {
    if (!written) return;  // a path that is not UTF-8 cannot be written
    auto again = decode(*written);
    if (!again || !(*again == *first)) std::abort();
  } else {
    auto again = decode(written);
    if (!again || !(*again == *first)) std::abort();
  }
}

// Paths read as UTF-8, so a journal that reads always writes; its inventory never holds more than
// one entry past the bound.
void fuzz_journal_round_trip(cvn::ByteSpan body) {
  namespace mg = epistra::relay::propagation_store_v2::migration;
  auto first = mg::MigrationJournal::decode(body);
  if (!first) {
    if (first.error().message().empty()) std::abort();
    return;
  }
  if (first->inventory.size() > mg::kMaxInventoryEntries + 1) std::abort();
  auto written = first->encode();
  if (!written) std::abort();
  auto again = mg::MigrationJournal::decode(*written);
  if (!again || !(*again == *first)) std::abort();
}

void fuzz_recovery_manifest(cvn::ByteSpan body) {
  namespace rc = epistra::relay::propagation_store_v2::recovery;
  auto manifest = rc::TrustedRecoveryManifest::decode(body);
  if (!manifest) {
    if (manifest.error().message().empty()) std::abort();
    return;
  }
  if (manifest->entries.size() > rc::kMaxRecoveryEntries + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const cvn::ByteSpan body(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0: fuzz_records_round_trip<EntryManifest>(body); break;
    case 1: fuzz_records_round_trip<ActiveIndex>(body); break;
    case 2: fuzz_records_round_trip<DeletionRecord>(body); break;
    case 3: fuzz_admission_round_trip<admission::AdmissionScope>(body); break;
    case 4: fuzz_admission_round_trip<admission::AdmissionRecord>(body); break;
    case 5: fuzz_store_round_trip(body, admission_store::decode_intent); break;
    case 6: fuzz_store_round_trip(body, admission_store::decode_commit); break;
    case 7: fuzz_store_round_trip(body, admission_store::decode_tombstone); break;
    case 8: fuzz_journal_round_trip(body); break;
    default: fuzz_recovery_manifest(body); break;
  }
  return 0;
}
