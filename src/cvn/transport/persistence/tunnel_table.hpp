// `tunnel_table.msgpack`: the saved tunnels with the paths reachable through each, written from a
// snapshot of the live table and read back as records that wait for their interface.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/transport/persistence/error.hpp"
#include "cvn/transport/persistence/path_table.hpp"
#include "cvn/transport/tunnel.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cvn::transport::persistence {

inline constexpr std::uint32_t kTunnelTableVersion = 3;

// The tunnels of a table (or of a routing-state snapshot) by id.
using TunnelEntries = std::map<TunnelId, TunnelEntry>;

// One destination reachable through a tunnel. Note the order: `expires` before `timestamp`.
struct PersistedTunnelPath {
  Bytes destination_hash{};
  std::optional<Bytes> next_hop{};
  std::uint8_t hops = 0;
  double expires = 0.0;
  double timestamp = 0.0;
  std::vector<Bytes> random_blobs{};
  std::optional<Bytes> packet_hash{};

  friend bool operator==(const PersistedTunnelPath&, const PersistedTunnelPath&) = default;
};

// One tunnel. Note the order: `expires` before `paths`.
struct PersistedTunnelEntry {
  Bytes tunnel_id{};
  std::uint64_t interface_id = 0;
  double expires = 0.0;
  std::vector<PersistedTunnelPath> paths{};
  std::optional<std::string> interface_name{};
  std::optional<Bytes> interface_hash{};

  friend bool operator==(const PersistedTunnelEntry&, const PersistedTunnelEntry&) = default;
};

struct PersistedTunnelTable {
  std::vector<PersistedTunnelEntry> entries{};
  std::uint32_t version = kTunnelTableVersion;
};

// The records of every tunnel whose interface is named in `names`, with all of its paths.
PersistedTunnelTable build_tunnel_table(const TunnelEntries& tunnels, const InterfaceNames& names);
PersistedTunnelTable build_tunnel_table(const TunnelTable& table, const InterfaceNames& names);
Bytes encode(const PersistedTunnelTable& table);

// The entries of an encoded table of version 1 to 3, in file order.
std::expected<std::vector<PersistedTunnelEntry>, PersistenceError> decode_tunnel_table(ByteSpan bytes);

std::expected<void, PersistenceError> save_tunnel_table(const TunnelEntries& tunnels, const InterfaceNames& names,
                                                        const std::filesystem::path& target);
std::expected<void, PersistenceError> save_tunnel_table(const TunnelTable& table, const InterfaceNames& names,
                                                        const std::filesystem::path& target);
std::expected<std::vector<PersistedTunnelEntry>, PersistenceError> load_tunnel_table(const std::filesystem::path& path);

}  // namespace cvn::transport::persistence
