// `path_table.msgpack`: the saved path table, written from a snapshot of the live table and read
// back as records that wait for their interface to register again.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/transport/path_table.hpp"
#include "cvn/transport/persistence/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace cvn::transport::persistence {

// Interface ids of a snapshot and their names; only paths and tunnels on these are saved.
using InterfaceNames = std::unordered_map<std::uint64_t, std::string>;
// The paths of a table (or of a routing-state snapshot) by destination.
using PathEntries = std::unordered_map<wire::DestHash, PathEntry>;

inline constexpr std::uint32_t kPathTableVersion = 4;

// One saved path. Byte strings keep the length they were read with; the loader's caller judges it.
struct PersistedPathEntry {
  Bytes destination_hash{};
  double timestamp = 0.0;
  std::optional<Bytes> next_hop{};
  std::uint8_t hops = 0;
  double expires = 0.0;
  std::vector<Bytes> random_blobs{};  // at most the last 32, in list order
  std::uint64_t interface_id = 0;
  std::optional<std::string> interface_name{};
  std::optional<Bytes> interface_hash{};  // SHA-256 of the name's UTF-8 bytes
  std::optional<Bytes> packet_hash{};     // names the announce's cached file

  friend bool operator==(const PersistedPathEntry&, const PersistedPathEntry&) = default;
};

struct PersistedPathTable {
  std::vector<PersistedPathEntry> entries{};
  std::uint32_t version = kPathTableVersion;
};

// The records of every path whose interface is named in `names` (none when it is empty).
PersistedPathTable build_path_table(const PathEntries& paths, const InterfaceNames& names);
PersistedPathTable build_path_table(const PathTable& table, const InterfaceNames& names);
// [entries, version], records as arrays, byte strings as arrays of integers.
Bytes encode(const PersistedPathTable& table);

// The entries of an encoded table of version 1 to 4; bytes after the record are ignored.
std::expected<std::vector<PersistedPathEntry>, PersistenceError> decode_path_table(ByteSpan bytes);

std::expected<void, PersistenceError> save_path_table(const PathEntries& paths, const InterfaceNames& names,
                                                      const std::filesystem::path& target);
std::expected<void, PersistenceError> save_path_table(const PathTable& table, const InterfaceNames& names,
                                                      const std::filesystem::path& target);
std::expected<std::vector<PersistedPathEntry>, PersistenceError> load_path_table(const std::filesystem::path& path);

}  // namespace cvn::transport::persistence
