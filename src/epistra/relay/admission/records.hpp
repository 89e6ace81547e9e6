// Admission values shared by the download client, the daemon's download stages, the admission store
// and the retry suppression ledger: failure reasons, the admission error, outcomes and their
// reports, and the epochs a suppression is tied to. Owned by epistra_relay; Asio-free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "epistra/message/admission_records.hpp"

namespace epistra::relay::admission {

using message::admission::AdmissionRecord;
using message::admission::AdmissionScope;
using message::admission::DurableDisposition;
using message::admission::Form;
using message::record_codec::RecordError;
using message::record_codec::RecordReader;

// Nesting bound of every read of the admission files.
inline constexpr std::size_t kAdmissionDepth = 1024;

// Why a downloaded message was not admitted.
enum class SuppressionReason : std::uint8_t {
  Malformed = 0,
  WrongDestination = 1,
  InvalidSignature = 2,
  InvalidStamp = 3,
  DecryptionFailed = 4,
  TooLarge = 5,
  MissingKey = 6,
  StorageUnavailable = 7,
  StorageBusy = 8,
  Quota = 9,
  WorkerUnavailable = 10,
  DispositionLedgerFull = 11,
  Cancelled = 12,
};
inline constexpr std::size_t kSuppressionReasonCount = 13;

std::string_view to_string(SuppressionReason r);
// Read by name, tag, or a one-entry map from either to nil.
message::record_codec::Result<SuppressionReason> read_suppression_reason(RecordReader& r, std::size_t depth);

// Four digests of the inputs behind one class of failure each; compared only for equality.
struct AdmissionEpochs {
  std::array<std::uint8_t, 32> policy{};
  std::array<std::uint8_t, 32> keys{};
  std::array<std::uint8_t, 32> budget{};
  std::array<std::uint8_t, 32> storage_health{};

  void write(cvn::platform::msgpack::Writer& w, Form form) const;
  static message::record_codec::Result<AdmissionEpochs> read(RecordReader& r, std::size_t depth);
  static std::expected<AdmissionEpochs, RecordError> decode(cvn::ByteSpan bytes, std::size_t max_depth);

  friend bool operator==(const AdmissionEpochs&, const AdmissionEpochs&) = default;
};

class AdmissionError {
 public:
  enum class Kind : std::uint8_t { NotCommitted = 0, CommitUncertain = 1, DispositionLedgerFull = 2, WrongScope = 3 };

  static AdmissionError not_committed(std::string text) { return AdmissionError(Kind::NotCommitted, std::move(text)); }
  static AdmissionError commit_uncertain(std::string text) {
    return AdmissionError(Kind::CommitUncertain, std::move(text));
  }
  static AdmissionError disposition_ledger_full() { return AdmissionError(Kind::DispositionLedgerFull, {}); }
  static AdmissionError wrong_scope() { return AdmissionError(Kind::WrongScope, {}); }

  Kind kind() const { return kind_; }
  // The variant's own text (NotCommitted, CommitUncertain); empty for the others.
  const std::string& text() const { return text_; }
  std::string message() const;
  std::string debug() const;

  friend bool operator==(const AdmissionError&, const AdmissionError&) = default;

 private:
  AdmissionError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// What became of one downloaded message: admitted with its durable record, or failed.
struct AdmissionOutcome {
  struct Admitted {
    AdmissionRecord record;
    friend bool operator==(const Admitted&, const Admitted&) = default;
  };
  struct Failed {
    SuppressionReason reason;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Admitted, Failed> value;

  static AdmissionOutcome admitted(const AdmissionRecord& record) { return {Admitted{record}}; }
  static AdmissionOutcome failed(SuppressionReason reason) { return {Failed{reason}}; }

  friend bool operator==(const AdmissionOutcome&, const AdmissionOutcome&) = default;
};

// One token's report to its consumer.
struct AdmissionResolution {
  AdmissionScope scope;
  std::uint64_t generation = 0;  // the generation the token was issued in
  AdmissionOutcome outcome;
};

// A commit's success: the record that is now durable.
struct DurableAdmissionReceipt {
  AdmissionRecord record;
};

// A prepared admission that can be committed once; committing blocks on file I/O.
class DurableAdmissionBackend {
 public:
  virtual ~DurableAdmissionBackend() = default;
  virtual std::expected<DurableAdmissionReceipt, AdmissionError> commit() && = 0;
};

}  // namespace epistra::relay::admission
