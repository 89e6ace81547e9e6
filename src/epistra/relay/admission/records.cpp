// Suppression reasons, the admission error's texts and the epochs' codec.
#include "epistra/relay/admission/records.hpp"

#include <fmt/format.h>

namespace epistra::relay::admission {

namespace mp = cvn::platform::msgpack;
namespace codec = message::record_codec;

namespace {

// Indexed by the enumerator's value, so the order must follow SuppressionReason: TooLarge is 5 and
// its name stands sixth.
constexpr std::string_view kReasonNames[] = {
    "Malformed",  "WrongDestination",   "InvalidSignature", "InvalidStamp",        "DecryptionFailed",
    "TooLarge",   "MissingKey",         "StorageUnavailable", "StorageBusy",       "Quota",
    "WorkerUnavailable", "DispositionLedgerFull", "Cancelled"};
// This catches a missing or extra name, but not two names in the wrong order.
static_assert(std::size(kReasonNames) == kSuppressionReasonCount);

// The pointer arrays in write and read follow this same order; changing one alone would store or
// load a digest under another field's name.
constexpr std::string_view kEpochFields[] = {"policy", "keys", "budget", "storage_health"};

}  // namespace

// The value is used as an index without a range test, so it must be one of the declared
// enumerators.
std::string_view to_string(SuppressionReason r) { return kReasonNames[static_cast<std::size_t>(r)]; }

codec::Result<SuppressionReason> read_suppression_reason(RecordReader& r, std::size_t depth) {
  auto index = r.read_enum(depth, kReasonNames);
  if (!index) return std::unexpected(index.error());
  // The position in kReasonNames is the enumerator's value, so "Quota" at index 9 becomes Quota =
  // 9.
  return static_cast<SuppressionReason>(*index);
}

// The form is handed to both the header and the field name calls, which must agree on it. The
// header's count of 4 has to match the number of fields written below.
void AdmissionEpochs::write(mp::Writer& w, Form form) const {
  codec::write_struct_header(w, form, 4);
  const std::array<const std::array<std::uint8_t, 32>*, 4> fields{&policy, &keys, &budget, &storage_health};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    codec::write_field_name(w, form, kEpochFields[i]);
    codec::write_byte_array(w, *fields[i]);
  }
}

codec::Result<AdmissionEpochs> AdmissionEpochs::read(RecordReader& r, std::size_t depth) {
  static constexpr codec::StructShape shape{"AdmissionEpochs", kEpochFields};
  AdmissionEpochs e;
  const std::array<std::array<std::uint8_t, 32>*, 4> fields{&e.policy, &e.keys, &e.budget, &e.storage_health};
  // The reader passes the index of the field it has met, and the callback fills the digest at that
  // index, one level deeper than the struct itself.
  auto done = r.read_struct(depth, shape, [&](std::size_t i) {
    return r.read_bytes(depth + 1, *fields[i], codec::BinLength::AtLeast);
  });
  if (!done) return std::unexpected(done.error());
  return e;
}

std::expected<AdmissionEpochs, RecordError> AdmissionEpochs::decode(cvn::ByteSpan bytes, std::size_t max_depth) {
  RecordReader r(bytes, max_depth);
  auto e = read(r, 0);
  if (!e) return e;
  // A record that read well is still refused if finish reports an error, so decode is stricter
  // than read, which leaves the reader usable for whatever follows.
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return e;
}

std::string AdmissionError::message() const {
  switch (kind_) {
    case Kind::NotCommitted: return fmt::format("admission was not committed: {}", text_);
    case Kind::CommitUncertain:
      return fmt::format("admission publication is uncertain; reconcile all durability barriers: {}", text_);
    case Kind::DispositionLedgerFull: return "durable disposition ledger is full";
    case Kind::WrongScope: return "admission scope does not match the downloaded ciphertext";
  }
  // Reached only if kind_ holds no declared enumerator; the switch has no default, so compilers
  // can warn when a new kind is not handled.
  return {};
}

std::string AdmissionError::debug() const {
  switch (kind_) {
    // The {:?} format quotes and escapes the text, so a text of disk "a" appears as
    // NotCommitted("disk \"a\"").
    case Kind::NotCommitted: return fmt::format("NotCommitted({:?})", text_);
    case Kind::CommitUncertain: return fmt::format("CommitUncertain({:?})", text_);
    case Kind::DispositionLedgerFull: return "DispositionLedgerFull";
    case Kind::WrongScope: return "WrongScope";
  }
  return {};
}

}  // namespace epistra::relay::admission
