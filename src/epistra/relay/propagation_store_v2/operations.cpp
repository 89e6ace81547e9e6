// Publication, retirement, reconciliation, load checks and verified reads of the relay store.
#include "epistra/relay/propagation_store_v2/operations.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/utf8.hpp"
#include "epistra/relay/propagation_store_v2/layout.hpp"
#include "epistra/relay/store_path.hpp"

namespace epistra::relay::propagation_store_v2 {

namespace file = cvn::platform::file;
namespace log = cvn::platform::log;

namespace {

// Keeps each relay object as files in one directory: the object, its entry manifest and an index
// naming the active admission of a message. Publication writes them in that order, and the index
// commits. Retirement first writes a deletion record, then removes index, object, manifest and
// finally the record, so an interrupted run can be finished by reconcile_deletions. Readers accept
// an object only when name, manifest, index and content agree and no deletion record is present.
// Publishing, retiring and verifying are serialised by store_mutation_lock; plain reads take no
// lock and repeat their checks after reading instead.
template <class T>
using StoreResult = std::expected<T, IoError>;

// Every caller hands an object path from a listing or a join with a name; anything else is a bug.
[[noreturn]] void operations_no_file_name(std::string_view path) {
  // The path is logged before the abort, since nothing can be reported afterwards.
  log::error("relay object path has no file name", {{"path", path}});
  std::abort();
}

std::string operations_object_name(const std::string& object) {
  auto name = store_path::file_name(object);
  if (!name) operations_no_file_name(object);
  return *name;
}

std::string operations_sibling(const std::string& object, std::string_view suffix) {
  auto path = sibling(object, suffix);
  if (!path) operations_no_file_name(object);
  return *path;
}

// A single plain file name: no directory part, not "." or "..", and nothing a C path would cut.
bool operations_single_component(std::string_view name) {
  // Names taken from index and deletion records pass through here, which keeps a path joined from
  // them inside its own directory.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A link counts as present even when its target is gone, because lstat does not follow it.
bool operations_exists(const std::string& path) { return file::lstat(path).has_value(); }

StoreResult<strict::DurableCommit> operations_reconcile(const std::string& path, cvn::ByteSpan bytes,
                                                         const strict::DurableOps& ops) {
  auto commit = strict::durable_reconcile(path, bytes, ops);
  if (!commit) return std::unexpected(err(commit.error()));
  return std::move(*commit);
}

StoreResult<strict::DurableCommit> operations_write(const std::string& path, cvn::ByteSpan bytes,
                                                     const strict::DurableOps& ops) {
  auto commit = strict::durable_write(path, bytes, ops);
  if (!commit) return std::unexpected(err(commit.error()));
  return std::move(*commit);
}

// A removal needs the commit of another durable file as its witness: the deletion record's for
// index, object and manifest, FORMAT's for the deletion record itself.
StoreResult<void> operations_remove(const std::string& path, const strict::DurableCommit& witness,
                                    const strict::DurableOps& ops) {
  auto removed = strict::durable_remove(path, witness, ops);
  if (!removed) return std::unexpected(err(removed.error()));
  return {};
}

// Re-flushes a committed copy's three files, each proven to hold the bytes read.
StoreResult<void> operations_reflush_committed(const std::string& object, const ManifestRead& read,
                                               cvn::ByteSpan object_bytes, const std::string& index,
                                               const strict::DurableOps& ops) {
  if (auto r = operations_reconcile(object, object_bytes, ops); !r) return std::unexpected(r.error());
  if (auto r = operations_reconcile(operations_sibling(object, kEntrySuffix), read.entry_bytes, ops); !r) {
    return std::unexpected(r.error());
  }
  // ManifestRead carries the entry's bytes but not the index's, so these are read here to be
  // flushed again.
  auto index_bytes = read_bounded(index, kRecordFileBound);
  if (!index_bytes) return std::unexpected(index_bytes.error());
  if (auto r = operations_reconcile(index, *index_bytes, ops); !r) return std::unexpected(r.error());
  return {};
}

// Steps after the deletion record is durable; the first failure ends them.
StoreResult<void> operations_cleanup(const std::string& object, const DeletionRecord& record,
                                     const std::string& deletion, const strict::DurableCommit& witness,
                                     const strict::DurableOps& ops) {
  // Only the transient id is filled in, because it is what names the index. It comes from the
  // deletion record, as the manifest may already be gone when an interrupted retirement is
  // resumed.
  EntryManifest keyed;
  keyed.transient_id = record.transient_id;
  auto index = index_path(object, keyed);
  if (!index) return std::unexpected(index.error());
  // Only a valid index naming exactly this admission is cleared; one naming a newer admission of
  // the same message stays, and an invalid one fails its own checks once the manifest is gone.
  if (auto named = indexed_object(*index); named && store_path::same(*named, object)) {
    // The index goes first, while the manifest still exists: indexed_object has to read that
    // manifest, and without it the index could no longer be recognised as this object's.
    if (auto r = operations_remove(*index, witness, ops); !r) return r;
  }
  if (auto r = operations_remove(object, witness, ops); !r) return r;
  if (auto r = operations_remove(operations_sibling(object, kEntrySuffix), witness, ops); !r) return r;

  // The object lies at <v2>/objects/<name>, so two steps up lead to the directory that holds
  // FORMAT. A relative path can leave that directory empty, which then becomes ".".
  auto objects_dir = store_path::parent(object);
  auto v2_dir = objects_dir ? store_path::parent(*objects_dir) : std::nullopt;
  if (!v2_dir) return std::unexpected(store_error("object outside v2 objects directory"));
  const std::string format = store_path::join(v2_dir->empty() ? "." : *v2_dir, kFormatName);
  const auto* text = reinterpret_cast<const std::uint8_t*>(kFormatText.data());
  // A failure here leaves the deletion record in place, so the next reconciliation finds it and
  // runs the cleanup again.
  auto format_commit = operations_reconcile(format, cvn::ByteSpan(text, kFormatText.size()), ops);
  if (!format_commit) return std::unexpected(format_commit.error());
  // A file cannot witness its own removal; FORMAT, just proven, witnesses the record's.
  return operations_remove(deletion, *format_commit, ops);
}

}  // namespace

// One mutex serves every store in the process. It is not recursive, and publish_object,
// retire_object and verify_committed_object lock it themselves, so none of them, nor
// reconcile_deletions, may be called while it is held.
std::mutex& store_mutation_lock() {
  static std::mutex lock;
  return lock;
}

// Both conversions give the kind Other, so a durable write or decoding failure can never be taken
// for the NotFound that publish_object and retire_object test for.
IoError err(const strict::DurableWriteError& e) { return IoError(IoError::Kind::Other, e.message()); }
IoError err(const RecordError& e) { return IoError(IoError::Kind::Other, e.message()); }

// Loads the entry file beside the object and accepts it only if the file name its record yields
// equals the object's actual name. The object's content is not read here.
std::expected<ManifestRead, IoError> read_manifest(const std::string& object) {
  auto bytes = read_bounded(operations_sibling(object, kEntrySuffix), kRecordFileBound);
  if (!bytes) return std::unexpected(bytes.error());
  auto manifest = EntryManifest::decode(*bytes);
  if (!manifest) return std::unexpected(err(manifest.error()));
  // The name binds transient id, time, stamp value and admission id to the record.
  const std::string name = operations_object_name(object);
  if (!cvn::platform::utf8::valid(name) || name != manifest->filename()) {
    return std::unexpected(store_error("relay object filename does not match its provenance record"));
  }
  // The bytes as stored are returned with the decoded manifest because check_index hashes them and
  // a re-flush compares them with the file; an encoding made anew need not be identical.
  return ManifestRead{std::move(*manifest), std::move(*bytes)};
}

std::expected<void, IoError> check_index(const std::string& object, const EntryManifest& manifest,
                                         cvn::ByteSpan entry_bytes) {
  auto index = index_path(object, manifest);
  if (!index) return std::unexpected(index.error());
  auto bytes = read_bounded(*index, kRecordFileBound);
  if (!bytes) return std::unexpected(bytes.error());
  auto record = ActiveIndex::decode(*bytes);
  if (!record) return std::unexpected(err(record.error()));
  // The name ties the index to one admission, and the hash ties it to the exact bytes of that
  // admission's entry file. An entry rewritten under the same name therefore no longer counts as
  // committed.
  if (record->version != kRecordVersion || record->object != manifest.filename() ||
      record->manifest_hash != cvn::crypto::sha256(entry_bytes)) {
    return std::unexpected(store_error("object is not the active committed relay admission"));
  }
  return {};
}

// Follows an index to its object and then checks the way back: the object's manifest must lead to
// this same index path, and the index must hold that manifest's hash. The object's own bytes are
// not read.
std::expected<std::string, IoError> indexed_object(const std::string& index) {
  auto bytes = read_bounded(index, kRecordFileBound);
  if (!bytes) return std::unexpected(bytes.error());
  auto record = ActiveIndex::decode(*bytes);
  if (!record) return std::unexpected(err(record.error()));
  // This must come before the join below, or a record naming "../x" would lead out of the index's
  // directory.
  if (record->version != kRecordVersion || !operations_single_component(record->object)) {
    return std::unexpected(store_error("invalid relay active index"));
  }
  auto dir = store_path::parent(index);
  if (!dir) return std::unexpected(store_error("active index has no parent"));
  std::string object = store_path::join(*dir, record->object);
  auto read = read_manifest(object);
  if (!read) return std::unexpected(read.error());
  auto expected = index_path(object, read->manifest);
  if (!expected) return std::unexpected(expected.error());
  // An index is valid only under the name of its own transient id.
  if (!store_path::same(*expected, index)) return std::unexpected(store_error("relay index TID mismatch"));
  if (auto r = check_index(object, read->manifest, read->entry_bytes); !r) return std::unexpected(r.error());
  return object;
}

std::expected<PublishedObject, IoError> publish_object(const std::string& object, const EntryManifest& manifest,
                                                       cvn::ByteSpan bytes, const strict::DurableOps& ops) {
  // Held from the look at the index to its writing, so two publications of the same message in
  // this process cannot both find it missing.
  std::lock_guard guard(store_mutation_lock());
  auto index = index_path(object, manifest);
  if (!index) return std::unexpected(index.error());

  // Anything at the index path leads into this branch, even a damaged index or a link. It then
  // fails its checks and is not overwritten by a new publication.
  if (auto present = file::lstat(*index); present) {
    // Already committed, possibly as another admission: prove that copy and hand it back.
    auto committed = indexed_object(*index);
    if (!committed) return std::unexpected(committed.error());
    auto read = read_manifest(*committed);
    if (!read) return std::unexpected(read.error());
    // This read refuses a copy whose deletion record exists, so a message cannot be published
    // again while its retirement is pending.
    auto stored = read_validated_file_bounded(*committed, kMaxObjectBytes);
    if (!stored) return std::unexpected(stored.error());
    if (auto r = operations_reflush_committed(*committed, *read, *stored, *index, ops); !r) {
      return std::unexpected(r.error());
    }
    // The manifest and path returned are those of the stored copy and may differ from the
    // arguments, so a caller must go on with the returned ones.
    return PublishedObject{std::move(read->manifest), std::move(*committed)};
  } else if (present.error().kind() != IoError::Kind::NotFound) {
    return std::unexpected(present.error());
  }

  const std::string name = operations_object_name(object);
  // All checks on the arguments come before the first write, so a refused publication leaves no
  // files behind.
  if (!manifest.validate(bytes) || !cvn::platform::utf8::valid(name) || name != manifest.filename()) {
    return std::unexpected(store_error("invalid relay publication"));
  }
  const cvn::Bytes entry = manifest.encode();
  // Object and entry are durable before the index names them. If a later write fails or the
  // process stops, what remains has no index, and check_index refuses it.
  if (auto r = operations_write(object, bytes, ops); !r) return std::unexpected(r.error());
  if (auto r = operations_write(operations_sibling(object, kEntrySuffix), entry, ops); !r) {
    return std::unexpected(r.error());
  }
  // The hash is taken over the same `entry` buffer that was just written, which is what
  // check_index recomputes from the file.
  const ActiveIndex active{kRecordVersion, manifest.filename(), cvn::crypto::sha256(entry)};
  // The commit point.
  if (auto r = operations_write(*index, active.encode(), ops); !r) return std::unexpected(r.error());
  return PublishedObject{manifest, object};
}

std::expected<void, IoError> retire_object(const std::string& object, const strict::DurableOps& ops) {
  std::lock_guard guard(store_mutation_lock());
  const std::string deletion = operations_sibling(object, kDeleteSuffix);
  const std::string name = operations_object_name(object);

  // A record left by an earlier attempt is used again, so a retirement can be resumed even after
  // its manifest has been removed.
  auto record_bytes = read_bounded(deletion, kRecordFileBound);
  if (!record_bytes) {
    // Only a missing record may start a new retirement; one that exists but cannot be read is
    // reported and left alone.
    if (record_bytes.error().kind() != IoError::Kind::NotFound) return std::unexpected(record_bytes.error());
    auto read = read_manifest(object);
    if (!read) return std::unexpected(read.error());
    if (!cvn::platform::utf8::valid(name)) return std::unexpected(store_error("invalid object name"));
    const DeletionRecord fresh{kRecordVersion, name, read->manifest.content_hash, read->manifest.transient_id};
    record_bytes = fresh.encode();
  }
  auto record = DeletionRecord::decode(*record_bytes);
  if (!record) return std::unexpected(err(record.error()));
  // The record must name the object it lies beside. A record for "a" found as "b.delete" is
  // refused before anything is written or removed.
  if (record->version != kRecordVersion || !operations_single_component(record->object) || record->object != name) {
    return std::unexpected(store_error("deletion record path mismatch"));
  }
  // From here the retirement is durable intent: readers refuse the object, a later reconciliation
  // finishes the job.
  auto witness = operations_write(deletion, *record_bytes, ops);
  if (!witness) return std::unexpected(witness.error());

  // The retirement already counts once its record is durable, so a failed cleanup is logged and
  // success returned. The remaining record keeps the object unreadable and lets
  // reconcile_deletions try again.
  if (auto cleanup = operations_cleanup(object, *record, deletion, *witness, ops); !cleanup) {
    log::warn("committed relay deletion retains pending cleanup evidence", {{"error", cleanup.error().message()}});
  }
  return {};
}

std::expected<void, IoError> reconcile_deletions(const std::string& v2_directory, const strict::DurableOps& ops) {
  const std::string objects = store_path::join(v2_directory, kObjectsDir);
  auto names = file::list_dir(objects);
  if (!names) return std::unexpected(names.error());
  for (const auto& entry : *names) {
    const std::string path = store_path::join(objects, entry);
    auto ext = store_path::extension(path);
    if (!ext || *ext != "delete") continue;
    // A stray "..delete" names the objects directory itself ("."): no object's record, and
    // retiring it would fail every reconciliation while it stays.
    if (!operations_single_component(std::string_view(entry).substr(0, entry.size() - kDeleteSuffix.size()))) continue;
    // Cutting the suffix gives the object the record belongs to, "objects/a.delete" becoming
    // "objects/a". The object itself need not exist any more.
    const std::string object = path.substr(0, path.size() - kDeleteSuffix.size());
    // An error here means a record was unreadable, mismatched or not made durable, and it ends the
    // pass with later records untouched. Failed cleanups do not stop it, as retire_object only
    // logs them.
    if (auto r = retire_object(object, ops); !r) return r;
  }
  return {};
}

// A cheap check for loading: file type, size and the first 16 bytes, without hashing. Damage
// further into the object is left for read_validated_file_bounded to find.
std::expected<void, IoError> check_committed_on_load(const std::string& object, const EntryManifest& manifest) {
  auto status = file::lstat(object);
  if (!status) return std::unexpected(status.error());
  if (status->type != cvn::platform::FileType::Regular || status->size != manifest.size) {
    return std::unexpected(store_error("relay object does not match its committed size"));
  }
  // The path may have changed since the lstat. O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the
  // open from hanging on a named pipe.
  auto fd = file::open(object, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  std::array<std::uint8_t, 16> head{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, say 10 and then 6, so the loop goes on until all
  // 16 are there; 0 means the file ended early.
  while (got < head.size()) {
    auto n = file::read_some(*fd, std::span<std::uint8_t>(head).subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError(IoError::Kind::UnexpectedEof, "relay object ended before 16 bytes"));
    got += *n;
  }
  if (head != manifest.destination) {
    return std::unexpected(store_error("relay object does not match its committed destination"));
  }
  return {};
}

std::expected<void, IoError> verify_committed_object(const std::string& object, const strict::DurableOps& ops) {
  std::lock_guard guard(store_mutation_lock());
  auto read = read_manifest(object);
  if (!read) return std::unexpected(read.error());
  // This read takes no lock, which is why it can be called with the mutation lock held here and in
  // publish_object.
  auto bytes = read_validated_file_bounded(object, kMaxObjectBytes);
  if (!bytes) return std::unexpected(bytes.error());
  auto index = index_path(object, read->manifest);
  if (!index) return std::unexpected(index.error());
  if (auto r = operations_reflush_committed(object, *read, *bytes, *index, ops); !r) return r;
  // The index was read from disk again for the flush, so it is compared once more with the
  // manifest before the object is reported as verified.
  return check_index(object, read->manifest, read->entry_bytes);
}

std::expected<cvn::Bytes, IoError> read_validated_file_bounded(const std::string& object, std::uint64_t bound) {
  const std::string deletion = operations_sibling(object, kDeleteSuffix);
  // The deletion record is looked for first, since during a retirement the index and manifest may
  // still be present and valid.
  if (operations_exists(deletion)) return std::unexpected(store_error("relay object has a pending durable deletion"));
  auto read = read_manifest(object);
  if (!read) return std::unexpected(read.error());
  if (auto r = check_index(object, read->manifest, read->entry_bytes); !r) return std::unexpected(r.error());
  // The committed size is tested against the smaller of the two bounds before the object is read,
  // so an object too large for the caller costs only its small records.
  if (read->manifest.size > std::min(bound, kMaxObjectBytes)) {
    return std::unexpected(store_error("relay object exceeds Resource capacity"));
  }
  auto bytes = read_bounded(object, static_cast<std::size_t>(read->manifest.size));
  if (!bytes) return std::unexpected(bytes.error());
  if (!read->manifest.validate(*bytes)) {
    return std::unexpected(store_error("relay object changed after validated admission"));
  }
  // A retirement that began during the read has written its record before removing anything.
  if (operations_exists(deletion)) return std::unexpected(store_error("relay object retired while being read"));
  // A retirement that ran to its end during the read has removed its deletion record as well, so
  // the test above finds nothing. The index it cleared is missing then, and this check refuses the
  // bytes.
  if (auto r = check_index(object, read->manifest, read->entry_bytes); !r) return std::unexpected(r.error());
  return std::move(*bytes);
}

}  // namespace epistra::relay::propagation_store_v2
