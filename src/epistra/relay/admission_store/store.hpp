// The download admission store: per admission an intent, the archived message in the inbox (none
// for receipts) and a commit, recovered at open; durable haves, owed inbound hooks and the pruning
// of expired receipts. Owned by epistra_relay; the daemon opens it once and shares the handle.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cvn/identity/persistence/strict.hpp"
#include "epistra/relay/admission_store/records.hpp"

namespace epistra::relay::admission_store {

namespace strict = cvn::identity::persistence::strict;

inline constexpr std::string_view kStateDirectory = "download-admission-v1";
inline constexpr std::string_view kPruningJournal = "receipt-pruning-v1";

// The state behind one store's mutex.
struct Inner {
  std::string directory;  // the state directory
  std::string inbox;
  std::unordered_map<AdmissionScope, AdmissionCommit, message::admission::AdmissionScopeHash> admissions;
  std::map<std::pair<Id16, Id32>, UserDeletedMessage> tombstones;  // fixed after open
  strict::DurableOps ops;  // every write, reconcile, removal and directory creation

  std::string intent_path(const Id32& admission_id) const;
  std::string commit_path(const Id32& admission_id) const;
  std::string archive_path(const Id32& message_id) const;
  // Whether an intent and its archive may be trusted.
  std::expected<void, AdmissionError> validate_body(const AdmissionIntent& intent) const;
};

// At most `limit` bytes; NotCommitted "admission artifact exceeds limit" or the system's text.
std::expected<cvn::Bytes, AdmissionError> read_bounded(const std::string& path, std::uint64_t limit);

class FileAdmissionCommit;

// A shared handle: copies reach the same state. Every operation holds the store's mutex for its
// whole run, file work included, and takes it before the process-wide durable write lock.
class FileAdmissionStore {
 public:
  static std::expected<FileAdmissionStore, AdmissionError> open(const std::string& storage_directory,
                                                                const std::string& inbox_directory,
                                                                const strict::DurableOps& ops = strict::DurableOps::system());

  // Hashes the wire image into the record's received digest; no lock, no file, no failure.
  FileAdmissionCommit prepare(AdmissionRecord record, cvn::SharedBytes wire, bool hook) const;

  std::vector<DurableHave> durable_haves(const Id16& identity, const Id16& node, std::uint64_t now) const;
  // (hook event, archive path) of every admission whose hook is owed and has an archive.
  std::vector<std::pair<Id32, std::string>> pending_hooks() const;
  std::expected<void, AdmissionError> complete_hook(const Id32& event);
  // Prunes receipts at least 90 days old; the number pruned.
  std::expected<std::size_t, AdmissionError> maintain(std::uint64_t now);

  // The visible admission of a scope (a copy), if any; and how many there are.
  std::optional<AdmissionCommit> admission(const AdmissionScope& scope) const;
  std::size_t admission_count() const;

  // For the commit of one admission: the guarded state.
  template <class F>
  auto with_inner(F&& f) const {
    std::lock_guard lock(shared_->mu);
    return f(shared_->inner);
  }

 private:
  struct Shared {
    std::mutex mu;
    Inner inner;
  };
  explicit FileAdmissionStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// One downloaded message on its way to being admitted exactly once. `commit` runs whole under the
// store's mutex: parse, checks against the store, then intent, archive and commit written durably in
// that order, and only then the admission becomes visible. On failure the visible state is unchanged
// and whatever was written stays for the next open to settle.
class FileAdmissionCommit final : public admission::DurableAdmissionBackend {
 public:
  std::expected<admission::DurableAdmissionReceipt, AdmissionError> commit() && override;
  const AdmissionRecord& record() const { return record_; }

 private:
  friend class FileAdmissionStore;
  FileAdmissionCommit(cvn::SharedBytes wire, FileAdmissionStore store, AdmissionRecord record, bool hook)
      : wire_(std::move(wire)), store_(std::move(store)), record_(std::move(record)), hook_(hook) {}

  cvn::SharedBytes wire_;
  FileAdmissionStore store_;
  AdmissionRecord record_;
  bool hook_;
};

}  // namespace epistra::relay::admission_store
