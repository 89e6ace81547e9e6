// The two contents the crash-safety runner alternates between, shared by the runner and the test
// that kills it: a path table, a tunnel table and a duplicate filter list, and the compatibility
// `destination_table` and `tunnels`, each in two versions.
#pragma once

#include "cvn/transport/persistence/hashlist.hpp"
#include "cvn/transport/persistence/legacy_tables.hpp"
#include "cvn/transport/persistence/path_table.hpp"
#include "cvn/transport/persistence/tunnel_table.hpp"

#include <cstdint>
#include <vector>

namespace cvn::transport::routing_files_contents {

// Builds fixed table contents in memory from an index and a version number, with no clock or
// random source, so a process that calls these functions again gets equal values to compare with
// what it reads back. The byte fields are ramps from `filled`, or from `filled_array` for
// fixed-size fields, and wrap at 256: sixteen bytes from 250 run 250 to 255, then 0 to 9. List
// lengths and optional fields vary with the index, so one table covers empty, short and longer
// records.
inline Bytes filled(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// `which` is 0 or 1; the two differ in every entry.
inline persistence::PersistedPathTable path_content(int which) {
  persistence::PersistedPathTable t;
  // The two counts differ, so the number of entries alone tells which version a file holds.
  const std::size_t count = which == 0 ? 24 : 16;
  for (std::size_t i = 0; i < count; ++i) {
    persistence::PersistedPathEntry e;
    // The starts lie 7 apart and the largest is 23 * 7 = 161, below 256, so no two destinations in
    // one table are equal.
    e.destination_hash = filled(16, static_cast<std::uint8_t>(i * 7 + which));
    e.timestamp = 1.7e9 + static_cast<double>(i);
    // Entries 0, 3, 6 and so on have no next hop, so both states of the optional field are
    // written.
    if (i % 3 != 0) e.next_hop = filled(16, static_cast<std::uint8_t>(0x80 + i));
    e.hops = static_cast<std::uint8_t>(i % 200);
    e.expires = 1.8e9 + static_cast<double>(which);
    // Entry 5 gets five blobs and entry 6 none; the ramps start at `b + i`, so neighbouring
    // entries hold different lists.
    for (std::size_t b = 0; b < i % 6; ++b) e.random_blobs.push_back(filled(10, static_cast<std::uint8_t>(b + i)));
    e.interface_id = 7 + static_cast<std::uint64_t>(which);
    e.interface_name = which == 0 ? "uplink" : "radio";
    e.interface_hash = filled(32, static_cast<std::uint8_t>(which));
    if (i % 2 == 0) e.packet_hash = filled(32, static_cast<std::uint8_t>(0xE0 + i));
    t.entries.push_back(std::move(e));
  }
  return t;
}

inline persistence::PersistedTunnelTable tunnel_content(int which) {
  persistence::PersistedTunnelTable t;
  for (std::size_t i = 0; i < (which == 0 ? 5u : 7u); ++i) {
    persistence::PersistedTunnelEntry e;
    // The id starts are 0 to 4 in version 0 and 3 to 9 in version 1, so some ids occur in both;
    // `expires` tells the versions apart.
    e.tunnel_id = filled(32, static_cast<std::uint8_t>(i + 3 * which));
    e.interface_id = i;
    e.expires = 1.9e9 + static_cast<double>(which);
    // Tunnels 0 and 5 have no paths at all, and tunnel 4 has the most, four.
    for (std::size_t p = 0; p < i % 5; ++p) {
      persistence::PersistedTunnelPath path;
      path.destination_hash = filled(16, static_cast<std::uint8_t>(p * 11 + which));
      path.hops = static_cast<std::uint8_t>(p);
      path.expires = 1.9e9;
      path.timestamp = 1.7e9 + static_cast<double>(p);
      path.random_blobs.push_back(filled(10, static_cast<std::uint8_t>(p)));
      e.paths.push_back(std::move(path));
    }
    e.interface_name = "tunnel-if";
    e.interface_hash = filled(32, 9);
    t.entries.push_back(std::move(e));
  }
  return t;
}

inline std::vector<wire::PacketHash> hash_content(int which) {
  std::vector<wire::PacketHash> out;
  for (std::size_t i = 0; i < (which == 0 ? 120u : 90u); ++i) {
    wire::PacketHash h{};
    for (std::size_t b = 0; b < h.size(); ++b) h[b] = static_cast<std::uint8_t>(i * 31 + b + which * 101);
    // The first three bytes replace the ramp with the index and the version, which makes each hash
    // unique within its list and across the two lists.
    h[0] = static_cast<std::uint8_t>(i);
    h[1] = static_cast<std::uint8_t>(i >> 8);
    h[2] = static_cast<std::uint8_t>(which);
    out.push_back(h);
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> filled_array(std::uint8_t first) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(first + i);
  return a;
}

inline std::vector<persistence::LegacyDestinationEntry> legacy_destination_content(int which) {
  std::vector<persistence::LegacyDestinationEntry> out;
  for (std::size_t i = 0; i < (which == 0 ? 30u : 18u); ++i) {
    persistence::LegacyDestinationEntry& e = out.emplace_back();
    e.destination_hash = filled_array<16>(static_cast<std::uint8_t>(i * 5 + which));
    e.timestamp = 1.7e9 + static_cast<double>(i);
    e.received_from = filled_array<16>(static_cast<std::uint8_t>(0x40 + i));
    // The product wraps in a byte: entry 28 gets 252 and entry 29 gets 261 - 256 = 5.
    e.hops = static_cast<std::uint8_t>(i * 9);
    e.expires = 1.8e9 + static_cast<double>(which);
    for (std::size_t b = 0; b < i % 7; ++b) e.random_blobs.push_back(filled_array<10>(static_cast<std::uint8_t>(b)));
    e.interface_hash = filled_array<32>(static_cast<std::uint8_t>(which));
    e.packet_hash = filled_array<32>(static_cast<std::uint8_t>(0xA0 + i));
  }
  return out;
}

inline std::vector<persistence::LegacyTunnelEntry> legacy_tunnel_content(int which) {
  std::vector<persistence::LegacyTunnelEntry> out;
  for (std::size_t i = 0; i < (which == 0 ? 4u : 6u); ++i) {
    persistence::LegacyTunnelEntry& e = out.emplace_back();
    e.tunnel_id = filled_array<32>(static_cast<std::uint8_t>(i + 7 * which));
    // Odd tunnels keep the default interface hash, and their paths copy it into `interface_slot`
    // below.
    if (i % 2 == 0) e.interface_hash = filled_array<32>(9);
    e.expires = 1.9e9 + static_cast<double>(which);
    for (std::size_t p = 0; p < i % 4; ++p) {
      persistence::LegacyTunnelPath& path = e.paths.emplace_back();
      path.destination_hash = filled_array<16>(static_cast<std::uint8_t>(p * 13 + which));
      path.received_from = path.destination_hash;
      path.hops = static_cast<std::uint8_t>(p);
      path.expires = 1.9e9;
      path.timestamp = 1.7e9 + static_cast<double>(p);
      path.random_blobs.push_back(filled_array<10>(static_cast<std::uint8_t>(p)));
      path.interface_slot = e.interface_hash;
      path.packet_hash = filled_array<32>(static_cast<std::uint8_t>(p + 1));
    }
  }
  return out;
}

}  // namespace cvn::transport::routing_files_contents
