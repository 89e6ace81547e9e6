// The blackhole list on disk: `blackhole_table.msgpack`, every entry but its source, and the
// directory `blackhole/` with one map file per source ("local" for this node's own entries, else the
// source's hash in hex), read back only for the sources still followed.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/transport/blackhole.hpp"
#include "cvn/transport/persistence/error.hpp"
#include "cvn/wire/types.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cvn::transport::persistence {

inline constexpr std::uint32_t kBlackholeTableVersion = 2;
inline constexpr const char* kBlackholeTableFile = "blackhole_table.msgpack";
inline constexpr const char* kBlackholeDir = "blackhole";
inline constexpr const char* kLocalBlackholeFile = "local";

struct PersistedBlackholeEntry {
  Bytes identity_hash{};  // any length as read; the caller keeps only 16-byte ones
  double created = 0.0;
  std::optional<double> ttl{};
  BlackholeReason reason = BlackholeReason::Manual;
  std::optional<std::string> reason_label{};

  friend bool operator==(const PersistedBlackholeEntry&, const PersistedBlackholeEntry&) = default;
};

Bytes encode_blackhole_table(const BlackholeTable& table);
// The entries of a table of version 1 or 2, in file order; the first fault fails the whole file.
std::expected<std::vector<PersistedBlackholeEntry>, PersistenceError> decode_blackhole_table(ByteSpan bytes);
std::expected<void, PersistenceError> save_blackhole_table(const BlackholeTable& table,
                                                           const std::filesystem::path& target);
std::expected<std::vector<PersistedBlackholeEntry>, PersistenceError> load_blackhole_table(
    const std::filesystem::path& path);

// One record of the directory as it is restored: the ttl counts from `created`, the read time.
struct LegacyBlackholeEntry {
  wire::IdentityHash identity_hash{};
  wire::IdentityHash source{};
  std::optional<double> ttl{};
  std::optional<std::string> label{};
  double created = 0.0;
  BlackholeReason reason = BlackholeReason::Manual;

  friend bool operator==(const LegacyBlackholeEntry&, const LegacyBlackholeEntry&) = default;
};

// The unexpired records of one directory file whose entries belong to `source`; malformed records
// are skipped one by one, and a file that is not one map gives nothing.
std::vector<LegacyBlackholeEntry> decode_legacy_blackhole_file(ByteSpan bytes, const wire::IdentityHash& source,
                                                               double now);
// Writes "local" always (0x80 when empty) and one file per source that has entries; files of
// sources without entries are left as they are. The first failing file ends the save.
std::expected<void, PersistenceError> save_legacy_blackhole_files(const BlackholeTable& table,
                                                                  const wire::IdentityHash& local,
                                                                  const std::filesystem::path& directory);
// The entries of the followed sources' files first, then the local ones. A missing directory gives
// nothing; only another listing failure is an error.
std::expected<std::vector<LegacyBlackholeEntry>, PersistenceError> load_legacy_blackhole_dir(
    const std::filesystem::path& directory, const wire::IdentityHash& local,
    std::span<const wire::IdentityHash> sources, double now);

}  // namespace cvn::transport::persistence
