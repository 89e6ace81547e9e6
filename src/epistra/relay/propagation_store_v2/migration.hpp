// The offline move of a legacy relay tree into its quarantine archive and the creation of the v2
// store beside it, under a journal saved before each step; the node's store open, which creates a
// fresh store or opens a finished one and refuses anything else. Owned by epistra_relay; the
// daemon's migration mode, the relay node and the recovery import call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/identity/persistence/strict.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/io_error.hpp"
#include "epistra/relay/propagation_store_v2/offline.hpp"
#include "epistra/relay/propagation_store_v2/records.hpp"

namespace epistra::relay::propagation_store_v2::migration {

using cvn::platform::IoError;
namespace strict = cvn::identity::persistence::strict;

inline constexpr std::uint8_t kJournalVersion = 2;
inline constexpr std::uint8_t kLastPhase = 4;
inline constexpr std::size_t kJournalBound = 33'554'432;
inline constexpr std::size_t kMaxInventoryEntries = 65'536;
inline constexpr std::size_t kMaxInventoryPathBytes = 4096;
inline constexpr std::size_t kMaxInventoryComponents = 32;
inline constexpr std::size_t kHashChunk = 8192;
inline constexpr std::size_t kGuardBound = 256;
inline constexpr std::string_view kRenewalInfix = ".renewal-";

// What R holds once its legacy tree has moved.
inline constexpr std::string_view kGuardText =
    "EPISTRA relay store moved to v2; legacy hosting and sync must remain disabled.\n";
inline constexpr std::string_view kReportNote =
    "Preserved legacy files have no trusted per-entry opaque-ingress provenance";

inline constexpr std::string_view kNotRealDirectory = "legacy root is not a real directory";
inline constexpr std::string_view kInventoryBound = "legacy inventory exceeds safe path/count bound";
inline constexpr std::string_view kSymlinkInside = "legacy symbolic links require explicit operator recovery";
inline constexpr std::string_view kSpecialInside = "legacy special files require explicit operator recovery";
inline constexpr std::string_view kNonregular = "legacy inventory contains a nonregular file";
inline constexpr std::string_view kSizeOverflow = "legacy size overflow";
inline constexpr std::string_view kChangedDuringInventory = "legacy file changed during inventory";
inline constexpr std::string_view kInventoryChanged =
    "legacy inventory changed; preserve original and investigate before recovery";
inline constexpr std::string_view kJournalTooLarge = "migration inventory exceeds journal bound";
inline constexpr std::string_view kNotUtf8 = "path contains invalid UTF-8 characters";
inline constexpr std::string_view kJournalMismatch = "migration journal path/version/phase mismatch";
inline constexpr std::string_view kInvalidInventoryPath = "invalid inventory path";
inline constexpr std::string_view kRenewalMismatch = "directory renewal path mismatch";
inline constexpr std::string_view kUnexpectedArchive = "unexpected archive for a fresh store";
inline constexpr std::string_view kAmbiguousLegacy = "ambiguous legacy archive state";
inline constexpr std::string_view kAmbiguousRenewal = "ambiguous archive renewal state; originals preserved";
inline constexpr std::string_view kRenewalExhausted = "renewal generation exhausted";
inline constexpr std::string_view kRenewalTaken = "recovery target already exists";
inline constexpr std::string_view kUnknownGuard = "unknown old-path guard";
inline constexpr std::string_view kObjectsInvalid = "v2 objects directory invalid";
inline constexpr std::string_view kPublishedMismatch = "v2 format or old-path guard mismatch";
inline constexpr std::string_view kUnowned = "unowned archive/v2 path already exists; refusing overwrite";

// One directory (bytes 0, no hash) or regular file of a legacy tree; `path` is relative to the
// inventoried directory, its components joined with '/'.
struct InventoryEntry {
  std::string path;
  std::uint64_t bytes = 0;
  std::optional<Id32> hash;

  friend bool operator==(const InventoryEntry&, const InventoryEntry&) = default;
};

struct MigrationJournal {
  std::uint8_t version = kJournalVersion;
  std::string legacy;   // the canonical store root R
  std::string archive;  // R.legacy-quarantine
  std::string v2;       // R.v2
  std::vector<InventoryEntry> inventory;
  bool had_legacy = false;
  std::uint8_t phase = 0;
  std::optional<std::string> renewal;
  std::uint64_t renewal_sequence = 0;

  // A map of the nine fields by name; a path that is not UTF-8 cannot be written.
  std::expected<cvn::Bytes, IoError> encode() const;
  // Maps (names or positions) or arrays of exactly the field count. More inventory entries than
  // the journal may hold are read but not kept beyond the first one too many.
  static std::expected<MigrationJournal, RecordError> decode(cvn::ByteSpan bytes);

  friend bool operator==(const MigrationJournal&, const MigrationJournal&) = default;
};

struct MigrationPaths {
  std::string journal;
  std::string archive;
  std::string v2;
};

struct MigrationReport {
  std::string v2;
  std::string note;
  std::uint64_t preserved_files = 0;
  std::uint64_t preserved_bytes = 0;  // saturating

  friend bool operator==(const MigrationReport&, const MigrationReport&) = default;
};

// The store directory of an opened store and the lock the node keeps for its whole life.
struct OpenedStore {
  std::string v2;
  cvn::platform::FileLock lock;
};

// What the recovery import reads from a finished migration.
struct VerifiedArchive {
  std::string archive;
  std::string v2;
  std::vector<InventoryEntry> inventory;
};

std::expected<MigrationPaths, IoError> paths(std::string_view root);

// The tree under `directory` (itself not followed when a link), sorted component by component.
std::expected<std::vector<InventoryEntry>, IoError> inventory(const std::string& directory);
std::expected<void, IoError> verify_inventory(const std::string& directory, const std::vector<InventoryEntry>& expected);

// The witness of the journal as written.
std::expected<strict::DurableCommit, IoError> save(const MigrationJournal& journal,
                                                   const strict::DurableOps& ops = strict::DurableOps::system());
std::expected<MigrationJournal, IoError> read_journal(const std::string& canonical_root);
// Guard at R, FORMAT and objects as a finished migration leaves them, both files flushed again.
std::expected<void, IoError> verify_published(const MigrationJournal& journal,
                                              const strict::DurableOps& ops = strict::DurableOps::system());

// Carries the migration from the journal's phase to its end. Every save, rename, directory creation
// and reconcile goes through `ops`.
std::expected<MigrationReport, IoError> run(MigrationJournal journal,
                                            const strict::DurableOps& ops = strict::DurableOps::system());

// The node's open: a fresh store where nothing exists, a finished migration's store, else
// MigrationRequired. Never resumes a migration or touches a legacy tree.
std::expected<OpenedStore, IoError> open_locked_store(std::string_view root,
                                                      const strict::DurableOps& ops = strict::DurableOps::system());

// The offline migration under the guard: starts, resumes or re-verifies.
std::expected<MigrationReport, IoError> migrate_store_offline(
    const OfflineMigrationGuard& guard, const strict::DurableOps& ops = strict::DurableOps::system());

std::expected<VerifiedArchive, IoError> verified_archive(const std::string& canonical_root,
                                                         const strict::DurableOps& ops = strict::DurableOps::system());

// Whether `path` is a relative path of 1 to 4,096 bytes and at most 32 plain names joined by '/'.
bool valid_inventory_path(std::string_view path);
// The order of inventories: component by component, bytes unsigned, a shorter run of equal
// components first.
bool inventory_path_less(std::string_view a, std::string_view b);

}  // namespace epistra::relay::propagation_store_v2::migration
