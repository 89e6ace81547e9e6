// The announce cache on disk: one file per accepted announce under `cache/announces`, named by the
// announce's packet hash, holding the raw packet and the name of the interface it arrived on. The
// routing actor writes and reads these files on its own task.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/transport/announce.hpp"
#include "cvn/transport/persistence/error.hpp"
#include "cvn/wire/types.hpp"

#include <cstddef>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

namespace cvn::transport::persistence {

// A stored announce: the raw packet as received and the receiving interface's name, if known.
struct LegacyCachedAnnounce {
  Bytes raw;
  std::optional<std::string> interface_name;
};

// A cached announce file is a raw packet (at most a bin 16) and an interface name; anything larger
// is not one of ours and is refused before it is read whole.
inline constexpr std::size_t kCachedAnnounceFileLimit = 256 * 1024;

// `<storage>/cache/announces`.
std::filesystem::path announce_cache_dir(const std::filesystem::path& storage);
// The file of one packet hash in `directory`: its 64 lower-case hexadecimal digits.
std::filesystem::path cached_announce_path(const std::filesystem::path& directory, const wire::PacketHash& hash);

// The file's content: [raw packet as bin, interface name as str or nil].
Bytes encode_cached_announce(ByteSpan raw, const std::optional<std::string>& interface_name);

// The content of one file: [raw packet as bin, interface name as str or nil, ...]; decoded with
// nesting 1024 and bytes after the value not looked at.
std::expected<LegacyCachedAnnounce, PersistenceError> decode_legacy_cached_announce(ByteSpan bytes);

// Nothing when no file exists for the hash. A file that is not a two-item array with a binary
// first item is a Deserialization error; a second item that is not valid UTF-8 text gives no name.
std::expected<std::optional<LegacyCachedAnnounce>, PersistenceError> load_legacy_cached_announce(
    const std::filesystem::path& directory, const wire::PacketHash& hash);

// Packet hashes are SHA-256 output: their leading word is already a good bucket hash.
struct KeepSetHash {
  std::size_t operator()(const wire::PacketHash& h) const noexcept {
    std::size_t w = 0;
    std::memcpy(&w, h.data(), sizeof w);
    return w;
  }
};
using PacketHashKeepSet = std::unordered_set<wire::PacketHash, KeepSetHash>;

// Removes from `<storage>/cache/announces` every regular file that is not named by the 64
// hexadecimal digits (either case) of a hash in `keep` and whose modification time lies
// `min_age_secs` or more before the sweep's start (a time in the future or unreadable keeps it).
// Passes over the directory repeat until one removes nothing. Returns (removed over all passes,
// the most regular files one pass saw); a directory that cannot be listed ends the sweep.
std::pair<std::size_t, std::size_t> sweep_announce_cache(const std::filesystem::path& storage,
                                                         const PacketHashKeepSet& keep,
                                                         double min_age_secs);

// Writes the file once: when anything already exists under the name it is left as it is. The
// directory is made with its missing parents. The bytes go to "<name>.tmp", which is flushed to
// disk and then renamed over the name: a file that is never replaced must not be left empty by a
// power loss, or the path naming it could never answer a request. No read-back and no process-wide
// write lock (the actor would wait on other saves). A failure leaves the temporary file, which the
// next write of the same hash replaces.
std::expected<void, PersistenceError> write_legacy_cached_announce_if_absent(
    const std::filesystem::path& directory, const wire::PacketHash& hash, ByteSpan raw,
    const std::optional<std::string>& interface_name);

// The names of the cached announce files in a directory, in lower case: every file name of 64
// hexadecimal digits of either case (temporary files and other names left out). Empty for a
// missing directory, none when it cannot be listed.
using CachedAnnounceIndex = std::unordered_set<std::string>;
std::optional<CachedAnnounceIndex> legacy_announce_cache_index(const std::filesystem::path& directory);

// With an index, a hash it does not list is none without a look at the disk; otherwise as
// `load_legacy_cached_announce`.
std::expected<std::optional<LegacyCachedAnnounce>, PersistenceError> load_indexed_legacy_cached_announce(
    const std::filesystem::path& directory, const CachedAnnounceIndex* index, const wire::PacketHash& hash);

// The recent-announce record a stored path's cached packet gives: the packet hash and path-response
// flag when the packet is an announce for `destination`, and the key, name hash, ratchet and app
// data only when its signature verifies and the destination follows from its key and name hash;
// an announce failing either counts as one whose payload does not parse (no key, zero name hash).
// Never retained, no last use; the interface name is not used.
RecentAnnounce recent_announce_from_cached_packet(const wire::DestHash& destination, std::uint8_t hops,
                                                  LegacyCachedAnnounce cached, double timestamp);

}  // namespace cvn::transport::persistence
