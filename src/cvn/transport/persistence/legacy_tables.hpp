// `destination_table` and `tunnels`: the path and tunnel tables in the compatibility format, kept
// beside the native files so a node moved back to the legacy release finds its routes. Positional
// arrays of bin, float 64 and integer items, no field names and no version; the readers skip what
// does not qualify item by item instead of failing the file.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/transport/persistence/error.hpp"
#include "cvn/transport/persistence/path_table.hpp"
#include "cvn/transport/persistence/tunnel_table.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

namespace cvn::transport::persistence {

using LegacyBlob = std::array<std::uint8_t, 10>;
using LegacyHash32 = std::array<std::uint8_t, 32>;
using LegacyHash16 = std::array<std::uint8_t, 16>;

// One `destination_table` entry; also the shape of a path inside a `tunnels` entry.
struct LegacyDestinationEntry {
  LegacyHash16 destination_hash{};
  double timestamp = 0.0;
  LegacyHash16 received_from{};  // the destination hash itself when the path has no next hop
  std::uint8_t hops = 0;
  double expires = 0.0;
  std::vector<LegacyBlob> random_blobs{};
  LegacyHash32 interface_hash{};
  LegacyHash32 packet_hash{};

  // The next hop, or none when `received_from` names the destination itself.
  std::optional<LegacyHash16> next_hop() const;
  friend bool operator==(const LegacyDestinationEntry&, const LegacyDestinationEntry&) = default;
};

struct LegacyTunnelPath {
  LegacyHash16 destination_hash{};
  double timestamp = 0.0;
  LegacyHash16 received_from{};
  std::uint8_t hops = 0;
  double expires = 0.0;
  std::vector<LegacyBlob> random_blobs{};
  std::optional<LegacyHash32> interface_slot{};  // the tunnel's interface hash, repeated
  LegacyHash32 packet_hash{};

  std::optional<LegacyHash16> next_hop() const;
  friend bool operator==(const LegacyTunnelPath&, const LegacyTunnelPath&) = default;
};

struct LegacyTunnelEntry {
  LegacyHash32 tunnel_id{};
  std::optional<LegacyHash32> interface_hash{};
  std::vector<LegacyTunnelPath> paths{};
  double expires = 0.0;

  // The entry's own interface hash, else the slot of its first path (file order) that has not
  // expired at `now` and holds one.
  std::optional<LegacyHash32> interface_hash_at(double now) const;
  friend bool operator==(const LegacyTunnelEntry&, const LegacyTunnelEntry&) = default;
};

// The entries of every path with a packet hash whose interface is named in `names`.
std::vector<LegacyDestinationEntry> build_legacy_destination_table(const PathEntries& paths, const InterfaceNames& names);
std::vector<LegacyDestinationEntry> build_legacy_destination_table(const PathTable& table, const InterfaceNames& names);
// Every tunnel, with its paths that hold a packet hash; an unnamed interface is nil.
std::vector<LegacyTunnelEntry> build_legacy_tunnel_table(const TunnelEntries& tunnels, const InterfaceNames& names);
std::vector<LegacyTunnelEntry> build_legacy_tunnel_table(const TunnelTable& table, const InterfaceNames& names);

Bytes encode_legacy_destination_table(const std::vector<LegacyDestinationEntry>& entries);
Bytes encode_legacy_tunnel_table(const std::vector<LegacyTunnelEntry>& entries);

// The qualifying entries in file order. A `destination_table` entry of fewer than 8 items fails
// the whole file ("short destination_table entry"); a value that is not an array fails with
// "expected destination_table array, got ..." / "expected tunnels array, got ...".
std::expected<std::vector<LegacyDestinationEntry>, PersistenceError> decode_legacy_destination_table(ByteSpan bytes);
std::expected<std::vector<LegacyTunnelEntry>, PersistenceError> decode_legacy_tunnel_table(ByteSpan bytes);

// The writers replace the file whole through the crash-safe writer.
std::expected<void, PersistenceError> write_legacy_destination_table(const std::vector<LegacyDestinationEntry>& entries,
                                                                     const std::filesystem::path& target);
std::expected<void, PersistenceError> write_legacy_tunnel_table(const std::vector<LegacyTunnelEntry>& entries,
                                                                const std::filesystem::path& target);
std::expected<void, PersistenceError> save_legacy_destination_table(const PathEntries& paths, const InterfaceNames& names,
                                                                    const std::filesystem::path& target);
std::expected<void, PersistenceError> save_legacy_tunnel_table(const TunnelEntries& tunnels, const InterfaceNames& names,
                                                               const std::filesystem::path& target);
std::expected<void, PersistenceError> save_legacy_destination_table(const PathTable& table, const InterfaceNames& names,
                                                                    const std::filesystem::path& target);
std::expected<void, PersistenceError> save_legacy_tunnel_table(const TunnelTable& table, const InterfaceNames& names,
                                                               const std::filesystem::path& target);
// The whole file, without a bound: these are the actor's own files.
std::expected<std::vector<LegacyDestinationEntry>, PersistenceError> load_legacy_destination_table(
    const std::filesystem::path& path);
std::expected<std::vector<LegacyTunnelEntry>, PersistenceError> load_legacy_tunnel_table(const std::filesystem::path& path);

}  // namespace cvn::transport::persistence
