// The download admission store: open and recovery, durable haves, hooks and receipt pruning.
#include "epistra/relay/admission_store/store.hpp"

#include <algorithm>

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/persistence/persistence.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "epistra/relay/store_path.hpp"

namespace epistra::relay::admission_store {

namespace hex = cvn::platform::hex;
namespace log = cvn::platform::log;
using admission::DurableDisposition;

namespace {

// Goes by enumerator order: PolicyDiscard and every value after it count as receipts. Where a new
// disposition is placed therefore decides whether it may lack an archive and whether maintain may
// prune it.
bool store_is_receipt(DurableDisposition d) { return d >= DurableDisposition::PolicyDiscard; }

// A commit time in the future gives age 0 instead of wrapping. With now 100 and committed_at 160,
// plain unsigned subtraction would give a value near 2^64, and maintain would prune a fresh
// receipt at once.
std::uint64_t store_age(std::uint64_t now, std::uint64_t committed_at) {
  return now > committed_at ? now - committed_at : 0;
}

// The first of S and its ancestors that is a proper prefix of I and itself has a parent.
std::optional<std::string> store_anchor(const std::string& storage, const std::string& inbox) {
  // Walks up from the storage directory. For storage /srv/relay/state and inbox /srv/relay/inbox,
  // the first candidate is no prefix of the inbox, but its parent /srv/relay is, and that has a
  // parent of its own, so it is the anchor.
  const auto target = store_path::components(inbox);
  std::optional<std::string> candidate = storage;
  while (candidate) {
    const auto parts = store_path::components(*candidate);
    // The size test has to come first: std::equal reads as many components from target as parts
    // has. Being strict, it also rules out the inbox itself as the anchor.
    const bool prefix = parts.size() < target.size() && std::equal(parts.begin(), parts.end(), target.begin());
    auto up = store_path::parent(*candidate);
    // A common ancestor without a parent is passed over, and the loop then ends because up is
    // empty. Paths that share nothing below the root get no anchor.
    if (prefix && up) return candidate;
    candidate = std::move(up);
  }
  return std::nullopt;
}

void store_warn(std::string_view text, const std::string& path, const AdmissionError& e) {
  log::warn(text, {log::Field("path", path), log::Field("error", e.message())});
}

// The entries of D with this extension, in directory order.
std::expected<std::vector<std::string>, AdmissionError> store_entries(const std::string& directory,
                                                                      std::string_view ext) {
  auto names = cvn::platform::file::list_dir(directory);
  if (!names) return std::unexpected(other(names.error().message()));
  std::vector<std::string> out;
  for (const auto& name : *names) {
    if (store_path::extension(name) == ext) out.push_back(store_path::join(directory, name));
  }
  return out;
}

}  // namespace

std::expected<cvn::Bytes, AdmissionError> read_bounded(const std::string& path, std::uint64_t limit) {
  auto bytes = cvn::identity::persistence::read_file_bounded(path, limit);
  if (!bytes) {
    // The bounded reader's one data refusal is a file longer than the bound.
    if (bytes.error().kind() == cvn::platform::IoError::Kind::InvalidData) {
      return std::unexpected(other("admission artifact exceeds limit"));
    }
    return std::unexpected(other(bytes.error().message()));
  }
  // An empty optional means the file does not exist. Here that is an error with the system's
  // ENOENT text, so a record or archive that is gone fails its caller instead of reading as empty.
  if (!*bytes) return std::unexpected(other(cvn::platform::IoError::from_errno(ENOENT).message()));
  return std::move(**bytes);
}

std::string Inner::intent_path(const Id32& id) const { return store_path::join(directory, hex::encode(id) + ".intent"); }
std::string Inner::commit_path(const Id32& id) const { return store_path::join(directory, hex::encode(id) + ".commit"); }
// Named by message id, while intents and commits are named by admission id, so admissions of the
// same message in different scopes point to one archive file.
std::string Inner::archive_path(const Id32& message_id) const {
  return store_path::join(inbox, hex::encode(message_id) + ".epm");
}

std::expected<void, AdmissionError> Inner::validate_body(const AdmissionIntent& intent) const {
  const AdmissionRecord& rec = intent.record;
  // The id is computed again from the scope, so a record whose scope and stored id disagree is
  // refused before any path in it is used.
  if (intent.version != kStoreVersion || admission_id(rec.scope) != intent.admission_id) {
    return std::unexpected(other("unknown admission journal version or identity"));
  }
  // A tombstone overrides the record: only a UserDeleted disposition is accepted, and without an
  // archive there is nothing further to check. One that still names an archive goes through the
  // same archive checks as the rest.
  if (tombstones.contains({rec.scope.identity, rec.message_id})) {
    if (rec.disposition != DurableDisposition::UserDeleted) return std::unexpected(other("message was explicitly deleted"));
    if (!intent.body_path) return {};
  } else if (!intent.body_path) {
    if (store_is_receipt(rec.disposition)) return {};
    return std::unexpected(other("visible admission is missing its archive"));
  }
  const std::string& body = *intent.body_path;
  const auto parent = store_path::parent(body);
  // The stored path must be exactly the file archive_path would name: directly in the inbox,
  // called after the message id. This runs before the read, so no file elsewhere is opened on a
  // record's word.
  if (!parent || !store_path::same(*parent, inbox) ||
      store_path::file_name(body) != hex::encode(rec.message_id) + ".epm") {
    return std::unexpected(other("admission archive path escapes configured inbox"));
  }
  auto bytes = read_bounded(body, kArchiveBound);
  if (!bytes) return std::unexpected(bytes.error());
  // A record that names an archive but carries no wire hash is refused too, since there is nothing
  // to compare the bytes with.
  if (!rec.stored_message_wire_hash || cvn::crypto::sha256(*bytes) != *rec.stored_message_wire_hash) {
    return std::unexpected(other("admission archive content mismatch"));
  }
  if (auto r = strict::durable_reconcile(body, *bytes, ops); !r) return std::unexpected(error(r.error()));
  return {};
}

// Recovers in three passes whose order matters: tombstones, then commits, then intents, each
// relying on what the earlier ones loaded. A bad tombstone fails the whole open, while a bad
// commit or intent is logged, left on disk and skipped. No lock is taken, as the state is not yet
// shared with any handle.
std::expected<FileAdmissionStore, AdmissionError> FileAdmissionStore::open(const std::string& storage,
                                                                           const std::string& inbox,
                                                                           const strict::DurableOps& ops) {
  auto shared = std::make_shared<Shared>();
  Inner& in = shared->inner;
  in.directory = store_path::join(storage, kStateDirectory);
  in.inbox = inbox;
  in.ops = ops;

  const auto anchor = store_anchor(storage, inbox);
  if (!anchor) return std::unexpected(other("admission state and bodies need a private common ancestor"));
  auto bootstrap = encode_bootstrap(storage, inbox);
  if (!bootstrap) return std::unexpected(bootstrap.error());
  // The name holds the hash of the contents, so each pair of storage and inbox paths has its own
  // bootstrap file, and opening the same pair again writes the same one.
  const std::string bootstrap_path = store_path::join(
      *anchor, "download-admission-" + hex::encode(cvn::crypto::sha256(*bootstrap)) + ".bootstrap");
  auto witness = strict::durable_write(bootstrap_path, *bootstrap, ops);
  if (!witness) return std::unexpected(error(witness.error()));
  // Directory creation takes the result of the bootstrap write, so that record is in place before
  // either directory is made.
  for (const std::string& dir : {in.directory, in.inbox}) {
    if (auto made = strict::durable_create_dir_all(dir, *witness, ops); !made) return std::unexpected(error(made.error()));
  }

  // Tombstones first: the later passes check admissions against every one of them.
  auto tombstones = store_entries(in.directory, "deleted");
  if (!tombstones) return std::unexpected(tombstones.error());
  for (const auto& path : *tombstones) {
    auto bytes = read_bounded(path, kTombstoneBound);
    if (!bytes) return std::unexpected(bytes.error());
    auto t = decode_tombstone(*bytes);
    if (!t) return std::unexpected(t.error());
    if (t->version != kStoreVersion ||
        store_path::file_name(path) != hex::encode(t->identity) + "-" + hex::encode(t->message_id) + ".deleted") {
      return std::unexpected(other("invalid user deletion tombstone"));
    }
    // Reconciling comes before the removal, which takes its result: the archive is deleted only
    // once the tombstone that orders it is settled.
    auto kept = strict::durable_reconcile(path, *bytes, ops);
    if (!kept) return std::unexpected(error(kept.error()));
    if (auto gone = strict::durable_remove(in.archive_path(t->message_id), *kept, ops); !gone) {
      return std::unexpected(error(gone.error()));
    }
    in.tombstones[{t->identity, t->message_id}] = *t;
  }

  auto commits = store_entries(in.directory, "commit");
  if (!commits) return std::unexpected(commits.error());
  for (const auto& path : *commits) {
    // Wrapped in a lambda so that every failure for one file ends in the single warning below and
    // the loop goes on with the next file.
    auto loaded = [&]() -> std::expected<AdmissionCommit, AdmissionError> {
      auto bytes = read_bounded(path, kRecordBound);
      if (!bytes) return std::unexpected(bytes.error());
      auto c = decode_commit(*bytes);
      if (!c) return c;
      if (!store_path::same(path, in.commit_path(c->intent.admission_id))) {
        return std::unexpected(other("commit filename mismatch"));
      }
      if (auto v = in.validate_body(c->intent); !v) return std::unexpected(v.error());
      if (auto r = strict::durable_reconcile(path, *bytes, in.ops); !r) return std::unexpected(error(r.error()));
      return c;
    }();
    // A skipped commit is absent from the map, so durable_haves does not report it and maintain
    // cannot prune it. If its intent is still valid, the next pass writes the commit anew.
    if (!loaded) {
      store_warn("unavailable admission preserved without purge authority", path, loaded.error());
      continue;
    }
    // Copied out first, because a key referring into the commit would point into the object being
    // moved from.
    const AdmissionScope scope = loaded->intent.record.scope;
    in.admissions.insert_or_assign(scope, std::move(*loaded));
  }

  auto intents = store_entries(in.directory, "intent");
  if (!intents) return std::unexpected(intents.error());
  for (const auto& path : *intents) {
    auto rolled = [&]() -> std::expected<std::optional<AdmissionCommit>, AdmissionError> {
      auto bytes = read_bounded(path, kRecordBound);
      if (!bytes) return std::unexpected(bytes.error());
      auto intent = decode_intent(*bytes);
      if (!intent) return std::unexpected(intent.error());
      if (!store_path::same(path, in.intent_path(intent->admission_id))) {
        return std::unexpected(other("intent filename mismatch"));
      }
      auto it = in.admissions.find(intent->record.scope);
      // An intent stays on disk after its commit, so this is the usual case and needs no work.
      // Rolling it forward again would replace the commit and reset hook_completed to false.
      if (it != in.admissions.end() && it->second.intent.record == intent->record) return std::nullopt;
      if (auto v = in.validate_body(*intent); !v) return std::unexpected(v.error());
      if (auto r = strict::durable_reconcile(path, *bytes, in.ops); !r) return std::unexpected(error(r.error()));
      // An intent does not tell whether its hook ran, so a hook event it carries counts as still
      // owed and shows up in pending_hooks.
      AdmissionCommit commit{std::move(*intent), false};
      auto encoded = encode(commit);
      if (!encoded) return std::unexpected(encoded.error());
      // The commit is written before the admission enters the map; if the write fails, the
      // admission stays invisible and its intent is there for the next open.
      auto written = strict::durable_write(in.commit_path(commit.intent.admission_id), *encoded, in.ops);
      if (!written) return std::unexpected(error(written.error()));
      return commit;
    }();
    if (!rolled) {
      store_warn("uncommitted admission preserved without purge authority", path, rolled.error());
      continue;
    }
    if (*rolled) {
      const AdmissionScope scope = (*rolled)->intent.record.scope;
      in.admissions.insert_or_assign(scope, std::move(**rolled));
    }
  }
  return FileAdmissionStore(std::move(shared));
}

std::vector<DurableHave> FileAdmissionStore::durable_haves(const Id16& identity, const Id16& node,
                                                           std::uint64_t now) const {
  std::lock_guard lock(shared_->mu);
  std::vector<DurableHave> out;
  for (const auto& [scope, commit] : shared_->inner.admissions) {
    if (scope.identity != identity || scope.node != node) continue;
    const AdmissionRecord& rec = commit.intent.record;
    if (!store_is_receipt(rec.disposition)) {
      out.push_back(DurableHave{scope.transient_id, std::nullopt});
    } else if (store_age(now, rec.committed_at) < kReceiptLifetime) {
      std::uint64_t expiry = 0;
      // A commit time close to the 64-bit limit gets the largest expiry instead of a wrapped,
      // small one.
      if (__builtin_add_overflow(rec.committed_at, kReceiptLifetime, &expiry)) expiry = UINT64_MAX;
      out.push_back(DurableHave{scope.transient_id, expiry});
    }
  }
  return out;
}

std::vector<std::pair<Id32, std::string>> FileAdmissionStore::pending_hooks() const {
  std::lock_guard lock(shared_->mu);
  std::vector<std::pair<Id32, std::string>> out;
  for (const auto& [scope, commit] : shared_->inner.admissions) {
    if (!commit.hook_completed && commit.intent.hook_event && commit.intent.body_path) {
      out.emplace_back(*commit.intent.hook_event, *commit.intent.body_path);
    }
  }
  return out;
}

std::expected<void, AdmissionError> FileAdmissionStore::complete_hook(const Id32& event) {
  std::lock_guard lock(shared_->mu);
  Inner& in = shared_->inner;
  auto it = std::find_if(in.admissions.begin(), in.admissions.end(),
                         [&](const auto& e) { return e.second.intent.hook_event == event; });
  // An event that no admission carries counts as success, so completing a hook whose admission is
  // gone does no harm.
  if (it == in.admissions.end()) return {};
  // Works on a copy that replaces the entry only after the durable write. If encoding or writing
  // fails, the hook stays owed in memory.
  AdmissionCommit done = it->second;
  done.hook_completed = true;
  auto encoded = encode(done);
  if (!encoded) return std::unexpected(encoded.error());
  if (auto w = strict::durable_write(in.commit_path(done.intent.admission_id), *encoded, in.ops); !w) {
    return std::unexpected(error(w.error()));
  }
  it->second = std::move(done);
  return {};
}

std::expected<std::size_t, AdmissionError> FileAdmissionStore::maintain(std::uint64_t now) {
  std::lock_guard lock(shared_->mu);
  Inner& in = shared_->inner;
  // Collected first, since erasing from the map while the range loop runs over it would invalidate
  // the iterator. The list is also what the journal records.
  std::vector<std::pair<AdmissionScope, Id32>> expired;
  for (const auto& [scope, commit] : in.admissions) {
    const AdmissionRecord& rec = commit.intent.record;
    if (store_is_receipt(rec.disposition) && store_age(now, rec.committed_at) >= kReceiptLifetime) {
      expired.emplace_back(scope, commit.intent.admission_id);
    }
  }
  if (expired.empty()) return 0;
  // The journal names every receipt about to go and is written before the first removal, which
  // needs its result. A failure here leaves all files and entries as they were.
  auto journal = strict::durable_write(store_path::join(in.directory, kPruningJournal),
                                       encode_pruning_journal(expired), in.ops);
  if (!journal) return std::unexpected(error(journal.error()));
  for (const auto& [scope, id] : expired) {
    // The intent goes before the commit. Stopping in between leaves a commit, which the next open
    // loads and a later run prunes; the reverse order would leave a lone intent, which open would
    // roll forward into a new commit.
    for (const std::string& path : {in.intent_path(id), in.commit_path(id)}) {
      if (auto gone = strict::durable_remove(path, *journal, in.ops); !gone) return std::unexpected(error(gone.error()));
    }
    // Erased only when both files are gone. If a removal fails, receipts handled earlier stay
    // pruned, and this one and the rest remain for the next call.
    in.admissions.erase(scope);
  }
  return expired.size();
}

std::optional<AdmissionCommit> FileAdmissionStore::admission(const AdmissionScope& scope) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->inner.admissions.find(scope);
  if (it == shared_->inner.admissions.end()) return std::nullopt;
  return it->second;
}

std::size_t FileAdmissionStore::admission_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->inner.admissions.size();
}

}  // namespace epistra::relay::admission_store
