// The offline migration's journal, inventory, run and the node's store open.
#include "epistra/relay/propagation_store_v2/migration.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/platform/utf8.hpp"
#include "epistra/relay/propagation_store_v2/layout.hpp"
#include "epistra/relay/propagation_store_v2/operations.hpp"
#include "epistra/relay/store_path.hpp"

namespace epistra::relay::propagation_store_v2::migration {

namespace file = cvn::platform::file;
namespace mp = cvn::platform::msgpack;
namespace codec = message::record_codec;
using cvn::platform::FileType;
using codec::Result;

namespace {

// Moves a legacy store tree aside, publishes a new store beside it and keeps a journal of its
// progress, so that a later run can take up one that stopped. Both entry points pass a journal to
// run, which archives the tree, puts a guard file at the old root and then builds the v2
// directory. Each save yields a commit that directory renames and directory creation take as their
// witness, so a save has to come first. The archive is compared with the journal's inventory
// around its moves, and opening accepts only a journal at the last phase with no pending renewal.
template <class T>
using MigrationResult = std::expected<T, IoError>;

// The position of each name is the index that the switch in decode receives, and encode writes the
// keys in this same order. A change to one needs the same change in the others.
constexpr std::string_view kJournalFields[] = {"version",    "legacy", "archive", "v2",
                                               "inventory",  "had_legacy", "phase", "renewal",
                                               "renewal_sequence"};
constexpr std::string_view kInventoryFields[] = {"path", "bytes", "hash"};
// Bit 7 is the index of renewal, and bit 2 in the next mask is the index of hash, the two fields
// that encode may write as nil. Moving a name within its table means moving its bit.
constexpr std::uint64_t kJournalRenewalBit = std::uint64_t{1} << 7;
constexpr std::uint64_t kInventoryHashBit = std::uint64_t{1} << 2;

cvn::ByteSpan migration_text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty path gives one empty part. That
// is how valid_inventory_path notices doubled, leading or trailing slashes. The views point into
// the caller's text, which has to outlive them.
std::vector<std::string_view> migration_split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::string migration_join(std::string_view dir, std::string_view relative) {
  // The inventory walk uses an empty relative path for the top directory itself.
  if (relative.empty()) return std::string(dir);
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

// Any stat failure counts as absent, and a dangling link does too, since stat follows it. The
// lstat form below sees such a link as present, which suits checks that a name is still free.
bool migration_exists_following(const std::string& path) { return file::stat(path).has_value(); }
bool migration_exists_itself(const std::string& path) { return file::lstat(path).has_value(); }
bool migration_is_directory(const std::string& path) {
  auto st = file::stat(path);
  return st && st->type == FileType::Directory;
}

IoError migration_durable_error(const strict::DurableWriteError& e) { return err(e); }

// The commit is dropped on success, so a step that needs a witness has to get it from save
// instead.
MigrationResult<void> migration_write(const std::string& path, std::string_view text, const strict::DurableOps& ops) {
  auto r = strict::durable_write(path, migration_text_bytes(text), ops);
  if (!r) return std::unexpected(migration_durable_error(r.error()));
  return {};
}

MigrationResult<void> migration_reconcile(const std::string& path, std::string_view text,
                                          const strict::DurableOps& ops) {
  auto r = strict::durable_reconcile(path, migration_text_bytes(text), ops);
  if (!r) return std::unexpected(migration_durable_error(r.error()));
  return {};
}

MigrationResult<void> migration_rename(const std::string& from, const std::string& to,
                                       const strict::DurableCommit& witness, const strict::DurableOps& ops) {
  auto r = strict::durable_rename_directory(from, to, witness, ops);
  if (!r) return std::unexpected(migration_durable_error(r.error()));
  return {};
}

// The bounded contents of `path` equal `text`; a read error is returned as it is.
MigrationResult<bool> migration_holds(const std::string& path, std::string_view text) {
  // The guard and the FORMAT file are both read under this bound, so it has to cover the longer of
  // the two texts. A file above it gives an error, not false.
  auto bytes = read_bounded(path, kGuardBound);
  if (!bytes) return std::unexpected(bytes.error());
  return std::ranges::equal(*bytes, migration_text_bytes(text));
}

// Hashes one regular file in chunks and proves it did not change while it was read.
MigrationResult<InventoryEntry> migration_hash_file(const std::string& full, std::string relative) {
  auto before = file::lstat(full);
  if (!before) return std::unexpected(before.error());
  if (before->type != FileType::Regular) return std::unexpected(store_error(kNonregular));
  // O_NOFOLLOW and O_NONBLOCK: a link or pipe swapped in after the look-up is refused or never waited on.
  auto fd = file::open(full, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  cvn::crypto::Sha256Stream sha;
  std::array<std::uint8_t, kHashChunk> chunk{};
  std::uint64_t count = 0;
  for (;;) {
    auto n = file::read_some(*fd, chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // Tested before the addition, because an unsigned sum would wrap silently and could then match
    // a size by chance.
    if (count > std::numeric_limits<std::uint64_t>::max() - *n) return std::unexpected(store_error(kSizeOverflow));
    count += *n;
    sha.update(cvn::ByteSpan(chunk).first(*n));
  }
  auto after = file::fstat(*fd);
  if (!after) return std::unexpected(after.error());
  // The count is held against the size seen by path before the open and the size of the open file
  // afterwards. A file of 100 bytes that grows to 120 during the read gives 120 against 100 and
  // fails, while the modification time covers a rewrite that keeps the length.
  if (count != before->size || count != after->size || before->modified != after->modified) {
    return std::unexpected(store_error(kChangedDuringInventory));
  }
  return InventoryEntry{std::move(relative), count, sha.finish()};
}

Result<std::uint8_t> migration_u8(codec::RecordReader& r, std::size_t depth) {
  // The reader is given 255 as its limit, so the cast below loses nothing.
  auto v = r.read_uint(depth, 255, "u8");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint8_t>(*v);
}

template <class T>
Result<void> migration_assign(Result<T> value, T& out) {
  // On an error the target keeps its old value and the error goes back to read_struct's callback.
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

Result<void> migration_read_entry(codec::RecordReader& r, std::size_t depth, InventoryEntry& entry) {
  static constexpr codec::StructShape shape{"InventoryEntry", kInventoryFields};
  return r.read_struct(depth, shape, kInventoryHashBit, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return migration_assign(r.read_text(depth + 1), entry.path);
      case 1: return migration_assign(r.read_uint(depth + 1, UINT64_MAX, "u64"), entry.bytes);
      default: {
        Id32 hash{};
        auto present = r.read_optional_bytes(depth + 1, hash);
        if (!present) return std::unexpected(present.error());
        // A nil hash becomes nullopt, the form inventory gives to directories. Decoded entries can
        // then be compared directly with freshly taken ones.
        entry.hash = *present ? std::optional<Id32>(hash) : std::nullopt;
        return {};
      }
    }
  });
}

// At most kMaxInventoryEntries + 1 entries are kept. The extra one is what lets the size check in
// read_journal see that the list was too long.
Result<void> migration_read_inventory(codec::RecordReader& r, std::size_t depth, std::vector<InventoryEntry>& out) {
  auto count = r.read_array_len(depth);
  if (!count) return std::unexpected(count.error());
  out.clear();
  InventoryEntry scratch;
  for (std::uint64_t i = 0; i < *count; ++i) {
    // Past the bound entries are still read, so a damaged record fails as such, but never kept: a
    // journal of the full file bound would otherwise hold millions of them in memory.
    InventoryEntry& entry = out.size() <= kMaxInventoryEntries ? out.emplace_back() : scratch;
    // The scratch entry is reused, so the values of the one before it are cleared first.
    entry = {};
    if (auto e = migration_read_entry(r, depth + 1, entry); !e) return e;
  }
  return {};
}

// A ".." part would lead out of the tree once joined to its directory. A slash needs no test,
// because the split has already removed it.
bool migration_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos;
}

MigrationReport migration_report(const MigrationJournal& journal) {
  MigrationReport report{journal.v2, std::string(kReportNote), 0, 0};
  for (const auto& e : journal.inventory) {
    // Only files carry a hash, so directories are left out of the count, and their size of 0 adds
    // nothing to the bytes.
    if (e.hash) ++report.preserved_files;
    // The sum stops at the largest 64-bit value instead of wrapping: if only 10 bytes of room are
    // left, an entry of 11 sets it to the maximum.
    report.preserved_bytes = e.bytes > std::numeric_limits<std::uint64_t>::max() - report.preserved_bytes
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : report.preserved_bytes + e.bytes;
  }
  return report;
}

MigrationJournal migration_new_journal(const std::string& root, const MigrationPaths& p,
                                       std::vector<InventoryEntry> entries, bool had_legacy) {
  MigrationJournal j;
  j.legacy = root;
  j.archive = p.archive;
  j.v2 = p.v2;
  j.inventory = std::move(entries);
  j.had_legacy = had_legacy;
  return j;
}

std::string migration_renewal_path(const std::string& archive, std::uint64_t sequence) {
  return archive + std::string(kRenewalInfix) + std::to_string(sequence);
}

// Stage 1 where the legacy tree is still at R: the tree re-checked and flushed, then moved whole.
MigrationResult<void> migration_archive_tree(MigrationJournal& j, const strict::DurableOps& ops) {
  // A directory at R is taken as the legacy tree only while nothing shows an earlier move. A later
  // phase, an existing archive or a pending renewal would leave two candidates, so the run stops.
  if (j.phase != 0 || migration_exists_following(j.archive) || j.renewal) {
    return std::unexpected(store_error(kAmbiguousLegacy));
  }
  // The journal may come from an earlier run, so the tree is compared again before it is moved.
  if (auto r = verify_inventory(j.legacy, j.inventory); !r) return r;
  for (const auto& e : j.inventory) {
    if (!e.hash) continue;
    auto flushed = strict::durable_reconcile_hash(migration_join(j.legacy, e.path), *e.hash, e.bytes, ops);
    if (!flushed) return std::unexpected(migration_durable_error(flushed.error()));
  }
  // The inventory has to be durable before the tree moves. If the run stops after the rename, the
  // next one finds no directory at R and goes to migration_renew_archive with this journal.
  auto w = save(j, ops);
  if (!w) return std::unexpected(w.error());
  if (auto r = migration_rename(j.legacy, j.archive, *w, ops); !r) return r;
  return verify_inventory(j.archive, j.inventory);
}

// Stage 1 where the tree was archived earlier: a pending renewal settled, then the archive renewed.
MigrationResult<void> migration_renew_archive(MigrationJournal& j, const strict::DurableOps& ops) {
  // A recorded renewal means an earlier run stopped around its two renames. Only the pending name
  // present means it stopped between them, so the tree is moved back. Only the archive present
  // means it stopped before the first or after the second, so the mark is just cleared. Both or
  // neither cannot be told apart and is refused.
  if (j.renewal) {
    const std::string pending = *j.renewal;
    const bool archive_there = migration_exists_following(j.archive);
    const bool pending_there = migration_exists_following(pending);
    if (pending_there && !archive_there) {
      if (auto r = verify_inventory(pending, j.inventory); !r) return r;
      auto w = save(j, ops);
      if (!w) return std::unexpected(w.error());
      if (auto r = migration_rename(pending, j.archive, *w, ops); !r) return r;
      // Cleared only after the tree is back under the archive name. Until the save below succeeds,
      // the journal on disk still names the pending path, and a later run can settle it again.
      j.renewal.reset();
      if (auto s = save(j, ops); !s) return std::unexpected(s.error());
      return verify_inventory(j.archive, j.inventory);
    }
    if (pending_there || !archive_there) return std::unexpected(store_error(kAmbiguousRenewal));
    // This is not saved on its own; the next save already carries the new renewal. If the run
    // stops before that, the old journal leads back to this same branch.
    j.renewal.reset();
  }
  if (auto r = verify_inventory(j.archive, j.inventory); !r) return r;
  // The sequence is part of the pending name, so a wrap to 0 would bring back names already used.
  if (j.renewal_sequence == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(store_error(kRenewalExhausted));
  }
  ++j.renewal_sequence;
  const std::string next = migration_renewal_path(j.archive, j.renewal_sequence);
  if (migration_exists_itself(next)) return std::unexpected(store_error(kRenewalTaken));
  // The pending name is saved before the archive moves to it. Without that, a stop after the first
  // rename would leave the tree under a name no journal mentions.
  j.renewal = next;
  auto w1 = save(j, ops);
  if (!w1) return std::unexpected(w1.error());
  if (auto r = migration_rename(j.archive, next, *w1, ops); !r) return r;
  // Nothing in the journal has changed since the last save; this one supplies the witness for the
  // rename back.
  auto w2 = save(j, ops);
  if (!w2) return std::unexpected(w2.error());
  if (auto r = migration_rename(next, j.archive, *w2, ops); !r) return r;
  j.renewal.reset();
  if (auto s = save(j, ops); !s) return std::unexpected(s.error());
  return verify_inventory(j.archive, j.inventory);
}

MigrationResult<void> migration_save_phase(MigrationJournal& j, std::uint8_t phase, const strict::DurableOps& ops) {
  j.phase = phase;
  auto s = save(j, ops);
  if (!s) return std::unexpected(s.error());
  return {};
}

}  // namespace

// Comparing by parts differs from comparing the text: "a-b" sorts before "a/b" as text, since '-'
// is below '/', but by parts "a" comes before "a-b", so "a/b" is first. A directory is thus
// followed directly by its contents.
bool inventory_path_less(std::string_view a, std::string_view b) {
  // char_traits<char> compares as unsigned bytes, so component vectors order as required.
  return std::ranges::lexicographical_compare(migration_split(a), migration_split(b));
}

bool valid_inventory_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxInventoryPathBytes) return false;
  const auto parts = migration_split(path);
  return parts.size() <= kMaxInventoryComponents && std::ranges::all_of(parts, migration_plain_component);
}

std::expected<cvn::Bytes, IoError> MigrationJournal::encode() const {
  auto text_ok = [](std::string_view s) { return cvn::platform::utf8::valid(s); };
  // File names on disk may hold arbitrary bytes, so the texts are checked before anything is
  // written. One path that is not UTF-8 refuses the whole journal.
  bool ok = text_ok(legacy) && text_ok(archive) && text_ok(v2) && (!renewal || text_ok(*renewal));
  for (const auto& e : inventory) ok = ok && text_ok(e.path);
  if (!ok) return std::unexpected(IoError(IoError::Kind::Other, std::string(kNotUtf8)));
  mp::Writer w;
  // The header count has to equal the number of key and value pairs written below, and the same
  // holds for the 3 in each entry.
  w.map_header(9);
  w.str("version").uint64(version);
  w.str("legacy").str(legacy);
  w.str("archive").str(archive);
  w.str("v2").str(v2);
  // The count is narrowed to 32 bits here, so kMaxInventoryEntries has to stay within that range.
  w.str("inventory").array_header(static_cast<std::uint32_t>(inventory.size()));
  for (const auto& e : inventory) {
    w.map_header(3);
    w.str("path").str(e.path);
    w.str("bytes").uint64(e.bytes);
    w.str("hash");
    if (e.hash) {
      codec::write_byte_array(w, *e.hash);
    } else {
      w.nil();
    }
  }
  w.str("had_legacy").boolean(had_legacy);
  w.str("phase").uint64(phase);
  w.str("renewal");
  if (renewal) {
    w.str(*renewal);
  } else {
    w.nil();
  }
  w.str("renewal_sequence").uint64(renewal_sequence);
  return w.take();
}

// Checks the form and number ranges only. Whether the version, phase and paths fit the store is
// decided in read_journal.
std::expected<MigrationJournal, RecordError> MigrationJournal::decode(cvn::ByteSpan bytes) {
  static constexpr codec::StructShape shape{"MigrationJournal", kJournalFields};
  codec::RecordReader r(bytes, kRecordDepth);
  MigrationJournal j;
  auto done = r.read_struct(0, shape, kJournalRenewalBit, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return migration_assign(migration_u8(r, 1), j.version);
      case 1: return migration_assign(r.read_text(1), j.legacy);
      case 2: return migration_assign(r.read_text(1), j.archive);
      case 3: return migration_assign(r.read_text(1), j.v2);
      case 4: return migration_read_inventory(r, 1, j.inventory);
      case 5: return migration_assign(r.read_bool(1), j.had_legacy);
      case 6: return migration_assign(migration_u8(r, 1), j.phase);
      case 7: return migration_assign(r.read_optional_text(1), j.renewal);
      default: return migration_assign(r.read_uint(1, UINT64_MAX, "u64"), j.renewal_sequence);
    }
  });
  if (!done) return std::unexpected(done.error());
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return j;
}

// For a root /a/store this gives /a/store.migration, /a/store.legacy-quarantine and /a/store.v2,
// all in the root's own directory.
std::expected<MigrationPaths, IoError> paths(std::string_view root) {
  auto journal = sibling(root, kMigrationSuffix);
  if (!journal) return std::unexpected(journal.error());
  auto archive = sibling(root, kQuarantineSuffix);
  if (!archive) return std::unexpected(archive.error());
  auto v2 = sibling(root, kV2Suffix);
  if (!v2) return std::unexpected(v2.error());
  return MigrationPaths{std::move(*journal), std::move(*archive), std::move(*v2)};
}

std::expected<std::vector<InventoryEntry>, IoError> inventory(const std::string& directory) {
  auto top = file::lstat(directory);
  if (!top) return std::unexpected(top.error());
  if (top->type != FileType::Directory) return std::unexpected(store_error(kNotRealDirectory));
  std::vector<InventoryEntry> out;
  // A work list replaces recursion, and the empty string stands for the top directory, which gets
  // no entry of its own. The order of the walk does not matter because the result is sorted.
  std::vector<std::string> work{std::string()};
  while (!work.empty()) {
    const std::string dir = std::move(work.back());
    work.pop_back();
    auto names = file::list_dir(migration_join(directory, dir));
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      std::string relative = dir.empty() ? name : dir + "/" + name;
      // Tested before the entry is examined or added, so an oversized tree stops the walk early.
      if (!valid_inventory_path(relative) || out.size() >= kMaxInventoryEntries) {
        return std::unexpected(store_error(kInventoryBound));
      }
      const std::string full = migration_join(directory, relative);
      auto st = file::lstat(full);
      if (!st) return std::unexpected(st.error());
      switch (st->type) {
        case FileType::Directory:
          // Directories are recorded as well, so that an empty one that appears or vanishes still
          // changes the inventory. The path is copied here because the next line moves it away.
          out.push_back({relative, 0, std::nullopt});
          work.push_back(std::move(relative));
          break;
        case FileType::Symlink: return std::unexpected(store_error(kSymlinkInside));
        case FileType::Regular: {
          auto entry = migration_hash_file(full, std::move(relative));
          if (!entry) return std::unexpected(entry.error());
          out.push_back(std::move(*entry));
          break;
        }
        default: return std::unexpected(store_error(kSpecialInside));
      }
    }
  }
  // The fixed order lets verify_inventory compare two lists position by position, whatever order
  // the directory listing had.
  std::ranges::sort(out, [](const InventoryEntry& a, const InventoryEntry& b) {
    return inventory_path_less(a.path, b.path);
  });
  return out;
}

std::expected<void, IoError> verify_inventory(const std::string& directory,
                                              const std::vector<InventoryEntry>& expected) {
  auto now = inventory(directory);
  if (!now) return std::unexpected(now.error());
  // Covers added, missing, renamed, resized and rewritten items, since each alters a path, a size
  // or a hash.
  if (*now != expected) return std::unexpected(store_error(kInventoryChanged));
  return {};
}

std::expected<strict::DurableCommit, IoError> save(const MigrationJournal& journal, const strict::DurableOps& ops) {
  // The target is worked out from the journal's own legacy path, so that field has to hold the
  // canonical root.
  auto p = paths(journal.legacy);
  if (!p) return std::unexpected(p.error());
  auto bytes = journal.encode();
  if (!bytes) return std::unexpected(bytes.error());
  // This is the same bound read_journal uses, so a journal too large to be read back is never
  // written.
  if (bytes->size() > kJournalBound) return std::unexpected(store_error(kJournalTooLarge));
  auto commit = strict::durable_write(p->journal, *bytes, ops);
  if (!commit) return std::unexpected(migration_durable_error(commit.error()));
  return std::move(*commit);
}

std::expected<MigrationJournal, IoError> read_journal(const std::string& canonical_root) {
  auto p = paths(canonical_root);
  if (!p) return std::unexpected(p.error());
  auto bytes = read_bounded(p->journal, kJournalBound);
  if (!bytes) return std::unexpected(bytes.error());
  auto j = MigrationJournal::decode(*bytes);
  if (!j) return std::unexpected(err(j.error()));
  // The stored paths have to match those derived from the root. A journal copied from another
  // store would otherwise direct the renames and writes at that store's files.
  if (j->version != kJournalVersion || j->phase > kLastPhase || !store_path::same(j->legacy, canonical_root) ||
      !store_path::same(j->archive, p->archive) || !store_path::same(j->v2, p->v2) ||
      j->inventory.size() > kMaxInventoryEntries) {
    return std::unexpected(store_error(kJournalMismatch));
  }
  // A list of views is sorted instead of the inventory itself, whose recorded order
  // verify_inventory depends on. The views refer to strings in j, which has to stay in place until
  // they are no longer used.
  std::vector<std::string_view> seen;
  seen.reserve(j->inventory.size());
  for (const auto& e : j->inventory) {
    if (!valid_inventory_path(e.path)) return std::unexpected(store_error(kInvalidInventoryPath));
    seen.push_back(e.path);
  }
  // Valid paths are plain names joined by single separators, so equal components mean equal text.
  std::ranges::sort(seen);
  if (std::ranges::adjacent_find(seen) != seen.end()) return std::unexpected(store_error(kInvalidInventoryPath));
  // The pending path is rebuilt from the sequence and compared, because migration_renew_archive
  // renames whatever path the journal holds.
  if (j->renewal && !store_path::same(*j->renewal, migration_renewal_path(p->archive, j->renewal_sequence))) {
    return std::unexpected(store_error(kRenewalMismatch));
  }
  return std::move(*j);
}

std::expected<void, IoError> verify_published(const MigrationJournal& journal, const strict::DurableOps& ops) {
  const std::string format = store_path::join(journal.v2, kFormatName);
  auto guard = migration_holds(journal.legacy, kGuardText);
  if (!guard) return std::unexpected(guard.error());
  if (!*guard) return std::unexpected(store_error(kPublishedMismatch));
  auto held = migration_holds(format, kFormatText);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::unexpected(store_error(kPublishedMismatch));
  auto objects = file::lstat(store_path::join(journal.v2, kObjectsDir));
  if (!objects) return std::unexpected(objects.error());
  if (objects->type != FileType::Directory) return std::unexpected(store_error(kObjectsInvalid));
  // Both texts and the objects directory have passed by now, so nothing is reconciled in a store
  // that fails a check.
  if (auto r = migration_reconcile(journal.legacy, kGuardText, ops); !r) return r;
  return migration_reconcile(format, kFormatText, ops);
}

// Works for a new journal and for one read back at any phase: the phase tests keep a recorded
// phase from going backwards, while the writes are repeated each time.
std::expected<MigrationReport, IoError> run(MigrationJournal j, const strict::DurableOps& ops) {
  // Stage 1: where the legacy tree is.
  if (!j.had_legacy) {
    if (migration_exists_following(j.archive) || j.renewal) return std::unexpected(store_error(kUnexpectedArchive));
  } else if (migration_is_directory(j.legacy)) {
    if (auto r = migration_archive_tree(j, ops); !r) return std::unexpected(r.error());
  } else {
    if (auto r = migration_renew_archive(j, ops); !r) return std::unexpected(r.error());
  }

  // Stage 2: the guard at R and the new store.
  if (j.phase == 0) {
    if (auto r = migration_save_phase(j, 1, ops); !r) return std::unexpected(r.error());
  }
  // R is missing right after the tree was moved, and that is fine. If something is there, it has
  // to hold exactly the guard text, so the write below never replaces other content.
  if (auto st = file::lstat(j.legacy); st) {
    auto guard = migration_holds(j.legacy, kGuardText);
    if (!guard) return std::unexpected(guard.error());
    if (!*guard) return std::unexpected(store_error(kUnknownGuard));
  } else if (st.error().kind() != IoError::Kind::NotFound) {
    return std::unexpected(st.error());
  }
  if (auto r = migration_write(j.legacy, kGuardText, ops); !r) return std::unexpected(r.error());
  if (j.phase < 2) {
    if (auto r = migration_save_phase(j, 2, ops); !r) return std::unexpected(r.error());
  }
  // migration_save_phase drops its commit, so one more save provides the witness for creating the
  // directories.
  auto w = save(j, ops);
  if (!w) return std::unexpected(w.error());
  for (const std::string& dir : {j.v2, store_path::join(j.v2, kObjectsDir)}) {
    auto made = strict::durable_create_dir_all(dir, *w, ops);
    if (!made) return std::unexpected(migration_durable_error(made.error()));
  }
  if (auto r = migration_write(store_path::join(j.v2, kFormatName), kFormatText, ops); !r) {
    return std::unexpected(r.error());
  }
  // The phase is at least 2 by this point, so this moves 2 to 3 and leaves a finished journal
  // alone.
  if (j.phase <= 2) {
    if (auto r = migration_save_phase(j, 3, ops); !r) return std::unexpected(r.error());
  }
  // Has to pass before the last phase is saved, because open_locked_store and verified_archive
  // take that phase as proof of a published store.
  if (auto r = verify_published(j, ops); !r) return std::unexpected(r.error());
  if (auto r = migration_save_phase(j, kLastPhase, ops); !r) return std::unexpected(r.error());
  return migration_report(j);
}

std::expected<OpenedStore, IoError> open_locked_store(std::string_view root, const strict::DurableOps& ops) {
  auto canonical = canonical_legacy(root);
  if (!canonical) return std::unexpected(canonical.error());
  // The lock is taken before the journal is looked up, so the checks and a first creation both
  // happen while it is held.
  auto lock = offline::lock_store(*canonical);
  if (!lock) return std::unexpected(lock.error());
  // Every failure from here drops `lock`, closing the file.
  auto p = paths(*canonical);
  if (!p) return std::unexpected(p.error());
  if (!migration_exists_following(p->journal)) {
    // Without a journal, anything at these three names, even a dangling link, means this is not a
    // first start. It is refused instead of being overwritten.
    if (migration_exists_itself(*canonical) || migration_exists_itself(p->archive) || migration_exists_itself(p->v2)) {
      return std::unexpected(MigrationRequired{}.to_io_error());
    }
    auto fresh = migration_new_journal(*canonical, *p, {}, false);
    // If creation stops after this save, the next open finds an unfinished phase and asks for
    // migration, and migrate_store_offline can then resume from the journal.
    if (auto s = save(fresh, ops); !s) return std::unexpected(s.error());
    auto report = run(std::move(fresh), ops);
    if (!report) return std::unexpected(report.error());
    return OpenedStore{p->v2, std::move(*lock)};
  }
  auto j = read_journal(*canonical);
  if (!j) return std::unexpected(j.error());
  // The phase alone is not enough: a repeated run on a finished store keeps the last phase while
  // the archive may still be under its pending name.
  if (j->phase != kLastPhase || j->renewal) return std::unexpected(MigrationRequired{}.to_io_error());
  if (auto r = verify_published(*j, ops); !r) return std::unexpected(r.error());
  // Runs before the store is handed out, so a failure here also refuses the open. The branch for a
  // new store has no earlier deletions to deal with.
  if (auto r = reconcile_deletions(p->v2, ops); !r) return std::unexpected(r.error());
  return OpenedStore{p->v2, std::move(*lock)};
}

std::expected<MigrationReport, IoError> migrate_store_offline(const OfflineMigrationGuard& guard,
                                                              const strict::DurableOps& ops) {
  auto canonical = canonical_legacy(guard.root());
  if (!canonical) return std::unexpected(canonical.error());
  auto p = paths(*canonical);
  if (!p) return std::unexpected(p.error());
  // An existing journal is resumed, and even a finished one goes through run again, which renews
  // the archive if there was a legacy tree.
  if (migration_exists_following(p->journal)) {
    auto j = read_journal(*canonical);
    if (!j) return std::unexpected(j.error());
    return run(std::move(*j), ops);
  }
  // An archive or v2 directory without a journal cannot be tied to a run of this migration, so
  // neither is touched.
  if (migration_exists_following(p->archive) || migration_exists_following(p->v2)) {
    return std::unexpected(store_error(kUnowned));
  }
  std::vector<InventoryEntry> entries;
  // lstat also reports a plain file at R as present; inventory then refuses it because it is not a
  // directory.
  const bool had_legacy = migration_exists_itself(*canonical);
  if (had_legacy) {
    auto taken = inventory(*canonical);
    if (!taken) return std::unexpected(taken.error());
    entries = std::move(*taken);
  }
  auto j = migration_new_journal(*canonical, *p, std::move(entries), had_legacy);
  // The inventory is on disk before run moves anything, so a later run can prove that the archive
  // is complete.
  if (auto s = save(j, ops); !s) return std::unexpected(s.error());
  return run(std::move(j), ops);
}

// The root has to be canonical already, as it is compared with the journal's path. Unlike
// open_locked_store, this hashes the whole archive again, so its cost grows with the size of the
// preserved tree.
std::expected<VerifiedArchive, IoError> verified_archive(const std::string& canonical_root,
                                                         const strict::DurableOps& ops) {
  auto j = read_journal(canonical_root);
  if (!j) return std::unexpected(j.error());
  if (j->phase != kLastPhase || j->renewal) return std::unexpected(MigrationRequired{}.to_io_error());
  if (auto r = verify_published(*j, ops); !r) return std::unexpected(r.error());
  if (auto r = verify_inventory(j->archive, j->inventory); !r) return std::unexpected(r.error());
  return VerifiedArchive{std::move(j->archive), std::move(j->v2), std::move(j->inventory)};
}

}  // namespace epistra::relay::propagation_store_v2::migration
