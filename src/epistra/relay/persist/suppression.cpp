// The suppression file: read within its bound, checked, decoded into records, written durably.
#include "epistra/relay/persist/suppression.hpp"

#include <unordered_set>

#include "cvn/identity/persistence/persistence.hpp"
#include "cvn/identity/persistence/strict.hpp"
#include "cvn/platform/file.hpp"
#include "epistra/message/field.hpp"

namespace epistra::relay::persist {

namespace codec = message::record_codec;
using admission::SuppressionLedger;
using admission::SuppressionRecord;
using cvn::platform::IoError;

namespace {

constexpr std::string_view kWireFields[] = {"records"};

IoError suppression_invalid(std::string text) { return IoError(IoError::Kind::InvalidData, std::move(text)); }

// An empty directory gives the bare file name, relative to the working directory. Both "state" and
// "state/" give "state/propagation_suppression_v1".
std::string suppression_path(const std::string& directory) {
  if (directory.empty()) return std::string(kSuppressionFile);
  return directory.back() == '/' ? directory + std::string(kSuppressionFile)
                                 : directory + "/" + std::string(kSuppressionFile);
}

}  // namespace

codec::Result<std::vector<SuppressionRecord>> suppression_records::Records::read(codec::RecordReader& r,
                                                                                   std::size_t depth) {
  auto count = r.read_map_len(depth, kExpecting);
  if (!count) return std::unexpected(count.error());
  const auto refused = [] {
    return codec::RecordError(codec::RecordError::Kind::InvalidValue, "invalid suppression scope or capacity");
  };
  // The count comes from the file, so no space is reserved for it; the vector grows only with
  // entries that were really decoded.
  std::vector<SuppressionRecord> out;
  std::unordered_set<admission::AdmissionScope, message::admission::AdmissionScopeHash> seen;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = admission::AdmissionScope::read(r, depth + 1);
    if (!key) return std::unexpected(key.error());
    auto rec = SuppressionRecord::read(r, depth + 1);
    if (!rec) return std::unexpected(rec.error());
    // Three refusals share one text: a record filed under another scope, an entry beyond
    // MAX_RECORDS, and a repeated scope. The size is tested before the push, so exactly
    // MAX_RECORDS entries still pass.
    if (rec->scope != *key || out.size() >= SuppressionLedger::MAX_RECORDS || !seen.insert(*key).second) {
      return std::unexpected(refused());
    }
    out.push_back(std::move(*rec));
  }
  return out;
}

std::expected<SuppressionLedger, IoError> decode_suppression(cvn::ByteSpan bytes) {
  // Checks the shape of the whole input before any record is built; the result is dropped and the
  // reader below starts again from the same bytes.
  if (auto shape = message::EncodedFieldValue::create(bytes); !shape) {
    return std::unexpected(suppression_invalid(shape.error().message()));
  }
  codec::RecordReader r(bytes, admission::kAdmissionDepth);
  static constexpr codec::StructShape wire{"Wire", kWireFields};
  std::vector<SuppressionRecord> records;
  // The field index can be ignored because the struct has one field. The map is read at depth 1,
  // inside the struct at 0, and its keys and records at depth 2.
  auto done = r.read_struct(0, wire, [&](std::size_t) -> codec::Result<void> {
    auto read = suppression_records::Records::read(r, 1);
    if (!read) return std::unexpected(read.error());
    records = std::move(*read);
    return {};
  });
  if (!done) return std::unexpected(suppression_invalid(done.error().message()));
  // Has to follow the struct read, as only then is leftover input known to be trailing.
  if (auto end = r.finish(); !end) return std::unexpected(suppression_invalid(end.error().message()));
  auto ledger = SuppressionLedger::from_records(std::move(records));
  if (!ledger) return std::unexpected(suppression_invalid(ledger.error().message()));
  return std::move(*ledger);
}

std::expected<SuppressionLedger, IoError> load_suppression(const std::string& directory) {
  auto bytes = cvn::identity::persistence::read_file_bounded(suppression_path(directory), kSuppressionFileBound);
  if (!bytes) {
    // The bounded reader's one data refusal is a file longer than the bound.
    if (bytes.error().kind() == IoError::Kind::InvalidData) {
      return std::unexpected(suppression_invalid("router state exceeds bounded capacity"));
    }
    // Other read errors keep their kind, so a caller can tell a failing disk from a file with bad
    // contents.
    return std::unexpected(bytes.error());
  }
  // No file means nothing was saved yet, unlike an existing but empty file, which goes to the
  // decoder.
  if (!*bytes) return SuppressionLedger{};
  return decode_suppression(**bytes);
}

std::expected<void, IoError> save_suppression(const std::string& directory, const SuppressionLedger& ledger) {
  const cvn::Bytes bytes = ledger.encode();
  // With an empty directory the file goes into the working directory, so there is nothing to
  // create.
  if (!directory.empty()) {
    if (auto made = cvn::platform::file::create_dir_all(directory, 0777); !made) return std::unexpected(made.error());
  }
  auto written = cvn::identity::persistence::strict::durable_write(suppression_path(directory), bytes);
  // The kind becomes Other and only the text survives, so callers cannot tell by kind whether the
  // new contents may already be in place.
  if (!written) return std::unexpected(IoError(IoError::Kind::Other, written.error().message()));
  return {};
}

}  // namespace epistra::relay::persist
