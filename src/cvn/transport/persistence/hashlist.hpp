// The duplicate filter on disk: `packet_hashlist.raw`, the bare 32-byte hashes back to back, and
// the two older MessagePack files (`packet_hashlist`, `hashlist.msgpack`) that are read once and
// converted into it.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/transport/persistence/error.hpp"
#include "cvn/wire/types.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

namespace cvn::transport::persistence {

inline constexpr const char* kRawHashlistFile = "packet_hashlist.raw";
inline constexpr const char* kLegacyHashlistFile = "packet_hashlist";
inline constexpr const char* kOlderHashlistFile = "hashlist.msgpack";

struct RawHashlistLoad {
  std::vector<wire::PacketHash> hashes;  // distinct, in order of first appearance
  std::uint64_t duplicates = 0;          // pieces equal to an earlier one
  std::uint64_t ignored_bytes = 0;       // a trailing partial piece (1 to 31), else 0
};

// Writes the hashes back to back through the crash-safe writer (an empty list, an empty file).
std::expected<void, PersistenceError> save_raw_hashes(std::span<const wire::PacketHash> hashes,
                                                      const std::filesystem::path& target);
// The raw file's bytes, read through a 64 KiB buffer.
std::expected<RawHashlistLoad, PersistenceError> load_hashlist_raw(const std::filesystem::path& path);
// The same split of bytes already in memory.
RawHashlistLoad decode_hashlist_raw(ByteSpan bytes);

// An older file: an array of byte strings, or else the record [hashes, version] in either form.
// Items that are not 32 bytes are skipped; each hash counts once, at its first position.
std::expected<std::vector<wire::PacketHash>, PersistenceError> decode_hashlist_legacy(ByteSpan bytes);
std::expected<std::vector<wire::PacketHash>, PersistenceError> load_hashlist_legacy(const std::filesystem::path& path);

}  // namespace cvn::transport::persistence
