// The download admission store's files: intent and commit records, user-deletion tombstones, the
// bootstrap record and the receipt pruning journal, with the admission id that names them. Owned
// by epistra_relay; Asio-free (the fuzz build reads these records).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cvn/identity/persistence/strict.hpp"
#include "epistra/relay/admission/records.hpp"

namespace epistra::relay::admission_store {

using admission::AdmissionError;
using admission::AdmissionRecord;
using admission::AdmissionScope;
using Id16 = std::array<std::uint8_t, 16>;
using Id32 = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t kStoreVersion = 1;
inline constexpr std::uint64_t kRecordBound = 16'384;     // ".intent", ".commit"
inline constexpr std::uint64_t kTombstoneBound = 2'048;   // ".deleted"
inline constexpr std::uint64_t kArchiveBound = 134'217'727;  // ".epm"
// How long a receipt (an admission without archive) is kept after its commit time.
inline constexpr std::uint64_t kReceiptLifetime = 7'776'000;

// A message the propagation client need not download again: its transient id, and when that
// stops holding (whole seconds; none: never).
struct DurableHave {
  Id32 transient_id{};
  std::optional<std::uint64_t> expires_at;
  friend bool operator==(const DurableHave&, const DurableHave&) = default;
};

// Written before an admission's archive.
struct AdmissionIntent {
  std::uint8_t version = kStoreVersion;
  Id32 admission_id{};
  AdmissionRecord record;
  std::optional<std::string> body_path;  // the archive; none for a receipt
  std::optional<Id32> hook_event;        // the inbound hook run owed, if any

  friend bool operator==(const AdmissionIntent&, const AdmissionIntent&) = default;
};

// The proof that an admission is complete.
struct AdmissionCommit {
  AdmissionIntent intent;
  bool hook_completed = false;

  friend bool operator==(const AdmissionCommit&, const AdmissionCommit&) = default;
};

// A user-deletion tombstone; read only (this program writes none).
struct UserDeletedMessage {
  std::uint8_t version = kStoreVersion;
  Id16 identity{};
  Id32 message_id{};
  std::uint64_t deleted_at = 0;

  friend bool operator==(const UserDeletedMessage&, const UserDeletedMessage&) = default;
};

// SHA-256 of the scope's map form.
Id32 admission_id(const AdmissionScope& scope);

// Maps keyed by field name in field order; a path that is not UTF-8 is refused.
std::expected<cvn::Bytes, AdmissionError> encode(const AdmissionIntent& intent);
std::expected<cvn::Bytes, AdmissionError> encode(const AdmissionCommit& commit);
cvn::Bytes encode(const UserDeletedMessage& tombstone);
// [1, storage directory, inbox directory]
std::expected<cvn::Bytes, AdmissionError> encode_bootstrap(const std::string& storage, const std::string& inbox);
// [1, [[scope as a map, admission id], ...]]
cvn::Bytes encode_pruning_journal(const std::vector<std::pair<AdmissionScope, Id32>>& entries);

// Maps (by name or position) or arrays of exactly the field count, nesting 1024; NotCommitted
// with the reader's text.
std::expected<AdmissionIntent, AdmissionError> decode_intent(cvn::ByteSpan bytes);
std::expected<AdmissionCommit, AdmissionError> decode_commit(cvn::ByteSpan bytes);
std::expected<UserDeletedMessage, AdmissionError> decode_tombstone(cvn::ByteSpan bytes);

// A failed durable operation: CommitUncertain when the change may be in place, else NotCommitted.
AdmissionError error(const cvn::identity::persistence::strict::DurableWriteError& e);
// Any other failure, by its display text.
AdmissionError other(std::string text);

}  // namespace epistra::relay::admission_store
