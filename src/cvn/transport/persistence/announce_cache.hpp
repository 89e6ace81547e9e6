// `announce_cache.msgpack`: the recent announces the actor has heard, in the disk-backed layout
// (version 6: every field of the record but the raw packet, which lives in its own file under
// `cache/announces` named by the packet hash), the older layout that carried the raw packets
// (version 5, read and converted only), and the step of the routing-state load that restores them.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/transport/announce.hpp"
#include "cvn/transport/persistence/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace cvn::transport::persistence {

inline constexpr std::uint32_t kAnnounceCacheVersion = 6;
inline constexpr std::uint32_t kAnnounceCacheLegacyVersion = 5;
// A record not retained and older than this is not restored (exactly this old still is).
inline constexpr double kAnnounceCacheMaxAgeSecs = 604'800.0;

// One saved recent announce. Byte strings keep the length they were read with; the restore judges it.
struct PersistedAnnounceEntry {
  Bytes destination_hash{};
  std::uint8_t hops = 0;
  std::optional<Bytes> app_data{};
  double timestamp = 0.0;
  std::optional<Bytes> public_key{};
  std::optional<Bytes> ratchet{};
  std::optional<Bytes> packet_hash{};  // names the raw file in `cache/announces`
  bool retained = false;
  Bytes name_hash{};
  bool is_path_response = false;
  std::optional<double> last_used{};

  friend bool operator==(const PersistedAnnounceEntry&, const PersistedAnnounceEntry&) = default;
};

struct PersistedAnnounceCache {
  std::vector<PersistedAnnounceEntry> entries{};
  std::uint32_t version = kAnnounceCacheVersion;
};

// A version-5 entry: the raw announce packet inside the entry.
struct LegacyPersistedAnnounceEntryV5 {
  Bytes destination_hash{};
  std::uint8_t hops = 0;
  std::optional<Bytes> app_data{};
  double timestamp = 0.0;
  std::optional<Bytes> public_key{};
  std::optional<Bytes> ratchet{};
  Bytes raw_packet{};
  bool retained = false;
  Bytes name_hash{};

  friend bool operator==(const LegacyPersistedAnnounceEntryV5&, const LegacyPersistedAnnounceEntryV5&) = default;
};

// Every record, in sequence order, no field tested.
PersistedAnnounceCache build_announce_cache(std::span<const RecentAnnounce> records);
// [entries, 6], each entry an array of 11.
Bytes encode(const PersistedAnnounceCache& cache);

// The entries of a version-6 file (any other version is VersionMismatch with 6 expected).
std::expected<std::vector<PersistedAnnounceEntry>, PersistenceError> decode_announce_cache(ByteSpan bytes);
// The entries of a version-5 file (any other version is VersionMismatch with 5 expected).
std::expected<std::vector<LegacyPersistedAnnounceEntryV5>, PersistenceError> decode_announce_cache_legacy_v5(
    ByteSpan bytes);

std::expected<void, PersistenceError> save_announce_cache(std::span<const RecentAnnounce> records,
                                                          const std::filesystem::path& target);
std::expected<std::vector<PersistedAnnounceEntry>, PersistenceError> load_announce_cache(const std::filesystem::path& path);
std::expected<std::vector<LegacyPersistedAnnounceEntryV5>, PersistenceError> load_announce_cache_legacy_v5(
    const std::filesystem::path& path);

// One version-6 entry per version-5 entry, in order: each parsable raw packet is written once to
// `directory` under its packet hash (no interface name) and named by the new entry; an empty or
// unparsable packet, or one whose file cannot be written, leaves the entry without a packet hash.
std::vector<PersistedAnnounceEntry> migrate_legacy_announce_entries(std::vector<LegacyPersistedAnnounceEntryV5> entries,
                                                                    const std::filesystem::path& directory);

// What the announce-cache step of a routing-state load did: entries read, entries dropped for
// their age, and the destinations added to the table, in file order.
struct AnnounceCacheRestore {
  std::size_t count = 0;
  std::size_t expired = 0;
  std::vector<wire::DestHash> restored{};
};

// The announce-cache step of the routing-state load, its last step: reads
// `<storage>/announce_cache.msgpack` (version 6, else version 5 converted, raw files written to
// `<storage>/cache/announces`) and adds each entry whose destination has no record in `table` yet.
// A record not retained and older than seven days at `now` is dropped; a public key and ratchet
// are kept only when the key and the name hash make the destination hash. Nothing when the file is
// absent or unreadable (logged at trace). Never writes `announce_cache.msgpack`. A destination in
// `rebuilt` (a record this load made from a cached announce packet, which knows nothing of the
// operator's marks) keeps its record but takes the file's retained mark and last use.
std::optional<AnnounceCacheRestore> restore_announce_cache(const std::filesystem::path& storage, double now,
                                                           std::unordered_map<wire::DestHash, RecentAnnounce>& table,
                                                           const std::unordered_set<wire::DestHash>* rebuilt = nullptr);

}  // namespace cvn::transport::persistence
