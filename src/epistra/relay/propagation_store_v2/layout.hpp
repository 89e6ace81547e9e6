// Where the relay store keeps things: the directory and file names beside the store root, the
// sibling and index paths of an object, bounded reads of record and object files, the canonical
// store root, and the refusal of an unmigrated root. Owned by epistra_relay.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/io_error.hpp"
#include "epistra/relay/propagation_store_v2/records.hpp"

namespace epistra::relay::propagation_store_v2 {

using cvn::platform::IoError;

// Beside the store root R (R's file name with the suffix, in R's parent directory).
inline constexpr std::string_view kV2Suffix = ".v2";
inline constexpr std::string_view kMigrationSuffix = ".migration";
inline constexpr std::string_view kQuarantineSuffix = ".legacy-quarantine";
inline constexpr std::string_view kStoreLockSuffix = ".store-lock";
// Inside R.v2.
inline constexpr std::string_view kFormatName = "FORMAT";
inline constexpr std::string_view kObjectsDir = "objects";
inline constexpr std::string_view kFormatText = "EPISTRA opaque relay store v2; objects and per-entry provenance\n";
// Appended to an object's name, or to a transient id's hex digits.
inline constexpr std::string_view kEntrySuffix = ".entry";
inline constexpr std::string_view kDeleteSuffix = ".delete";
inline constexpr std::string_view kActiveSuffix = ".active";

// Read bounds.
inline constexpr std::size_t kRecordFileBound = 4096;
inline constexpr std::size_t kFormatFileBound = 256;

// A store check failure: kind InvalidData with the check's fixed text.
IoError store_error(std::string_view text);

// The refusal to open a root still in the older layout. It travels as an IoError of kind Other
// carrying its display text.
struct MigrationRequired {
  static constexpr std::string_view kText =
      "MigrationRequired: stop all legacy relay writers and run explicit offline store migration";
  std::string message() const { return std::string(kText); }
  std::string debug() const { return "MigrationRequired"; }
  IoError to_io_error() const { return IoError(IoError::Kind::Other, std::string(kText)); }
};
bool is_migration_required(const IoError& e);

// The path whose file name is `path`'s with `suffix` appended, in the same directory.
std::expected<std::string, IoError> sibling(std::string_view path, std::string_view suffix);
std::expected<std::string, IoError> manifest_path(std::string_view object_path);
std::expected<std::string, IoError> deletion_path(std::string_view object_path);
// "<transient id hex>.active" in the object's directory.
std::expected<std::string, IoError> index_path(std::string_view object_path, const EntryManifest& record);

// A whole record or object file of at most `bound` bytes; the path itself must be a regular file
// (a symbolic link is refused, not followed).
std::expected<cvn::Bytes, IoError> read_bounded(const std::string& path, std::size_t bound);

// The store root with its parent resolved to a canonical absolute directory and its own name kept;
// a root that is a symbolic link is refused.
std::expected<std::string, IoError> canonical_legacy(std::string_view root);

}  // namespace epistra::relay::propagation_store_v2
