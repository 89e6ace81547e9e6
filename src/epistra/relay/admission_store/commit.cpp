// The exactly-once commit of one downloaded message into the download admission store.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/io_error.hpp"
#include "epistra/message/message.hpp"
#include "epistra/relay/admission_store/store.hpp"

namespace epistra::relay::admission_store {

using admission::DurableAdmissionReceipt;
using admission::DurableDisposition;

namespace {

// The wire image and any archive are parsed within these.
constexpr std::size_t kCommitWireBound = 134'217'727;
constexpr std::size_t kCommitFieldBound = 4'096;
// Live receipts the store takes in all, and for one identity.
constexpr std::size_t kCommitReceiptBound = 65'535;
constexpr std::size_t kCommitIdentityReceiptBound = 16'384;

// Rests on the order of the enum: PolicyDiscard and the values after it are receipts, which
// commit_locked stores without an archive.
bool commit_is_receipt(DurableDisposition d) { return d >= DurableDisposition::PolicyDiscard; }

// Whether one more receipt at `now` stays within both bounds.
bool commit_receipt_room(const Inner& in, const Id16& identity, std::uint64_t now) {
  std::size_t total = 0, mine = 0;
  for (const auto& [scope, c] : in.admissions) {
    const AdmissionRecord& rec = c.intent.record;
    if (!commit_is_receipt(rec.disposition)) continue;
    // A record dated after `now` counts as age 0 and so as live; a plain subtraction would wrap to
    // a huge age and leave it out of the count.
    const std::uint64_t age = now > rec.committed_at ? now - rec.committed_at : 0;
    if (age >= kReceiptLifetime) continue;
    ++total;
    if (scope.identity == identity) ++mine;
  }
  // The current counts are tested, without the new receipt: 65,535 in all still leave room for one
  // more, while an identity must be below 16,384.
  return total <= kCommitReceiptBound && mine < kCommitIdentityReceiptBound;
}

// Writes nothing before the intent, and touches in.admissions only after the last write succeeded,
// so a failure on the way leaves the visible admissions as they were.
std::expected<DurableAdmissionReceipt, AdmissionError> commit_locked(Inner& in, const cvn::SharedBytes& wire,
                                                                     const AdmissionRecord& record, bool hook) {
  // 1-2: the image must be this message. A copy is parsed so the caller's view is not held past here.
  auto parsed = message::EpMessage::unpack_owned(cvn::make_shared_bytes(cvn::ByteSpan(*wire)), kCommitWireBound,
                                                 kCommitFieldBound);
  if (!parsed) return std::unexpected(other(parsed.error().message()));
  // The archive path is derived from the record's message ID, so without this test an image could
  // be filed under another message's name.
  if (!std::ranges::equal(parsed->message_id(), record.message_id)) {
    return std::unexpected(other("admission message identity mismatch"));
  }
  // Keyed by identity and message, without the node, so a deletion also covers the same message
  // arriving through another node.
  const bool tombstoned = in.tombstones.contains({record.scope.identity, record.message_id});

  // 3: an admission of this scope already visible.
  if (auto it = in.admissions.find(record.scope); it != in.admissions.end()) {
    const AdmissionRecord& held = it->second.intent.record;
    if (held.received_wire_hash != record.received_wire_hash) {
      return std::unexpected(other("ciphertext TID receipt wire mismatch"));
    }
    // A repeat ends here only when there is no tombstone, the held record is not a receipt and
    // Committed is asked for. Otherwise the new record takes the held one's place: a held
    // PolicyDiscard followed by Committed goes on to write its archive.
    const bool replace = tombstoned || commit_is_receipt(held.disposition) ||
                         record.disposition != DurableDisposition::Committed;
    if (!replace) {
      // The stored body is validated before the repeat is answered, so a failing check is returned
      // as an error instead of Duplicate.
      if (auto v = in.validate_body(it->second.intent); !v) return std::unexpected(v.error());
      AdmissionRecord repeat = held;
      repeat.disposition = DurableDisposition::Duplicate;
      return DurableAdmissionReceipt{std::move(repeat)};
    }
  }

  // 4-6: the final disposition, and the archive's fate.
  AdmissionRecord work = record;
  if (tombstoned) work.disposition = DurableDisposition::UserDeleted;
  std::optional<std::string> body_path;
  std::optional<cvn::Bytes> existing;  // the archive already in the inbox
  if (commit_is_receipt(work.disposition)) {
    if (!commit_receipt_room(in, work.scope.identity, work.committed_at)) {
      return std::unexpected(AdmissionError::disposition_ledger_full());
    }
  } else {
    body_path = in.archive_path(work.message_id);
    struct stat st{};
    const int found = ::stat(body_path->c_str(), &st);
    // Saved at once, as later calls may overwrite errno.
    const int err = found == 0 ? 0 : errno;
    if (found == 0) {
      auto bytes = read_bounded(*body_path, kArchiveBound);
      if (!bytes) return std::unexpected(bytes.error());
      auto held = message::EpMessage::unpack(*bytes);
      if (!held) return std::unexpected(other(held.error().message()));
      if (!std::ranges::equal(held->message_id(), work.message_id)) {
        return std::unexpected(other("existing archive has a different message ID"));
      }
      // The archive can be there although this scope has no admission, for instance when the
      // message came under another scope. The hash is then taken from the file, whose bytes may
      // differ from the wire received now.
      work.disposition = DurableDisposition::Duplicate;
      work.stored_message_wire_hash = cvn::crypto::sha256(*bytes);
      existing = std::move(*bytes);
    } else if (err == ENOENT) {
      work.stored_message_wire_hash = work.received_wire_hash;
    } else {
      return std::unexpected(other(cvn::platform::IoError::from_errno(err).message()));
    }
  }

  // 7-11: intent, archive, commit; each durable before the next begins.
  AdmissionIntent intent;
  intent.admission_id = admission_id(work.scope);
  intent.record = work;
  intent.body_path = body_path;
  // Only a newly written archive gets a hook event; receipts and duplicates carry none.
  if (hook && body_path && !existing) intent.hook_event = intent.admission_id;
  auto intent_bytes = encode(intent);
  if (!intent_bytes) return std::unexpected(intent_bytes.error());
  // Goes first, so a run that stops before the commit has already put the record and the archive
  // path on disk.
  if (auto w = strict::durable_write(in.intent_path(intent.admission_id), *intent_bytes, in.ops); !w) {
    return std::unexpected(error(w.error()));
  }
  if (body_path) {
    // An archive already present is reconciled with its own bytes, read above, and not replaced by
    // the incoming wire.
    auto w = existing ? strict::durable_reconcile(*body_path, *existing, in.ops)
                      : strict::durable_write(*body_path, cvn::ByteSpan(*wire), in.ops);
    if (!w) return std::unexpected(error(w.error()));
  }
  AdmissionCommit done{std::move(intent), false};
  auto commit_bytes = encode(done);
  if (!commit_bytes) return std::unexpected(commit_bytes.error());
  if (auto w = strict::durable_write(in.commit_path(done.intent.admission_id), *commit_bytes, in.ops); !w) {
    return std::unexpected(error(w.error()));
  }

  // 12: visible only now.
  in.admissions.insert_or_assign(work.scope, std::move(done));
  return DurableAdmissionReceipt{std::move(work)};
}

}  // namespace

FileAdmissionCommit FileAdmissionStore::prepare(AdmissionRecord record, cvn::SharedBytes wire, bool hook) const {
  // Overwrites whatever hash the record came with, so the comparison with a held record in
  // commit_locked rests on the bytes actually passed in.
  record.received_wire_hash = cvn::crypto::sha256(cvn::ByteSpan(*wire));
  return FileAdmissionCommit(std::move(wire), *this, std::move(record), hook);
}

// Callable only on an rvalue, which marks the prepared commit as spent by the call.
std::expected<DurableAdmissionReceipt, AdmissionError> FileAdmissionCommit::commit() && {
  return store_.with_inner([&](Inner& in) { return commit_locked(in, wire_, record_, hook_); });
}

}  // namespace epistra::relay::admission_store
