/*
 * Converts tunnels to saved records and bytes, and back. On saving, the tunnels whose interface
 * has a name are copied into plain records, and `encode` lays these out as nested msgpack arrays.
 * On loading, the whole file is read, `decode_tunnel_table` walks it with one `NativeReader`, and
 * the version is checked before the entries are handed out. The field order is stated three times,
 * in the name arrays, in the `switch` of the matching read function and in `encode`, and the three
 * must agree.
 */
#include "cvn/transport/persistence/tunnel_table.hpp"

#include "cvn/crypto/sha.hpp"
#include "cvn/transport/persistence/codec.hpp"
#include "cvn/transport/tunnel.hpp"

#include <array>
#include <string_view>

namespace cvn::transport::persistence {

namespace msgpack = platform::msgpack;

namespace {

// Limit on the blobs saved per path, applied while building the records; reading sets no such
// limit.
constexpr std::size_t kSavedTunnelBlobs = 32;

// A name's position here is the `field` number that `read_tunnel_path` switches on and the place
// `encode` writes the value in, so a reordering must be made in all three.
constexpr std::array<std::string_view, 7> kTunnelPathFields{"destination_hash", "next_hop", "hops", "expires",
                                                            "timestamp", "random_blobs", "packet_hash"};
// Runs parallel to the names above: `next_hop`, `random_blobs` and `packet_hash` are the fields
// not required.
constexpr std::array<bool, 7> kTunnelPathRequiredInMap{true, false, true, true, true, false, false};
constexpr RecordShape kTunnelPathShape{"PersistedTunnelPath", kTunnelPathFields, 5, kTunnelPathRequiredInMap,
                                       "a byte string"};

// The same positional rule holds here, between these names, `read_tunnel_entry` and the six values
// `encode` writes per tunnel.
constexpr std::array<std::string_view, 6> kTunnelEntryFields{"tunnel_id", "interface_id", "expires", "paths",
                                                             "interface_name", "interface_hash"};
constexpr std::array<bool, 6> kTunnelEntryRequiredInMap{true, true, true, true, false, false};
constexpr RecordShape kTunnelEntryShape{"PersistedTunnelEntry", kTunnelEntryFields, 4, kTunnelEntryRequiredInMap,
                                        "a byte string"};

constexpr std::array<std::string_view, 2> kTunnelTableFields{"entries", "version"};
constexpr std::array<bool, 2> kTunnelTableRequiredInMap{true, true};
constexpr RecordShape kTunnelTableShape{"PersistedTunnelTable", kTunnelTableFields, 2, kTunnelTableRequiredInMap,
                                        "a sequence"};

// Moves a successful read into `slot`; on failure it passes the error on and leaves `slot` as it
// was.
template <class Slot, class Read>
NativeReader::Result<void> store(Slot& slot, Read read) {
  if (!read) return std::unexpected(std::move(read.error()));
  slot = std::move(*read);
  return {};
}

// Clears the list first, so that reading the field again would replace the blobs instead of adding
// to them. After an error the blobs read so far remain, which does no harm because
// `decode_tunnel_table` then drops the whole table.
NativeReader::Result<void> read_blobs(NativeReader& r, std::size_t depth, std::vector<Bytes>& blobs) {
  blobs.clear();
  return r.read_sequence(depth, "a byte string", [&](std::size_t d) -> NativeReader::Result<void> {
    auto blob = r.read_bytes(d);
    if (!blob) return std::unexpected(std::move(blob.error()));
    blobs.push_back(std::move(*blob));
    return {};
  });
}

NativeReader::Result<void> read_tunnel_path(NativeReader& r, std::size_t depth, PersistedTunnelPath& p) {
  return r.read_record(depth, kTunnelPathShape, [&](std::size_t field, std::size_t d) -> NativeReader::Result<void> {
    switch (field) {
      case 0: return store(p.destination_hash, r.read_bytes(d));
      case 1: return store(p.next_hop, r.read_optional_bytes(d));
      case 2: {
        // The limit is the largest value `hops` can hold, so the cast below loses nothing.
        auto hops = r.read_uint(d, 0xFF, "u8");
        if (!hops) return std::unexpected(std::move(hops.error()));
        p.hops = static_cast<std::uint8_t>(*hops);
        return {};
      }
      case 3: return store(p.expires, r.read_f64(d));
      case 4: return store(p.timestamp, r.read_f64(d));
      case 5: return read_blobs(r, d, p.random_blobs);
      // Stands for index 6, the last name in the shape. A field added to the shape needs its own
      // case, or it would be read into `packet_hash`.
      default: return store(p.packet_hash, r.read_optional_bytes(d));
    }
  });
}

NativeReader::Result<void> read_tunnel_entry(NativeReader& r, std::size_t depth, PersistedTunnelEntry& e) {
  return r.read_record(depth, kTunnelEntryShape, [&](std::size_t field, std::size_t d) -> NativeReader::Result<void> {
    switch (field) {
      case 0: return store(e.tunnel_id, r.read_bytes(d));
      case 1: return store(e.interface_id, r.read_uint(d, UINT64_MAX, "u64"));
      case 2: return store(e.expires, r.read_f64(d));
      case 3:
        e.paths.clear();
        return r.read_sequence(d, "struct PersistedTunnelPath", [&](std::size_t pd) {
          // The element is added first and filled in place. A failed read leaves it half filled,
          // but the error ends the decoding and no entry is returned.
          return read_tunnel_path(r, pd, e.paths.emplace_back());
        });
      case 4: return store(e.interface_name, r.read_optional_str(d));
      default: return store(e.interface_hash, r.read_optional_bytes(d));
    }
  });
}

void write_blobs(msgpack::Writer& w, const std::vector<Bytes>& blobs) {
  // The count goes out before the elements, so exactly that many byte strings must follow.
  w.array_header(static_cast<std::uint32_t>(blobs.size()));
  for (const auto& blob : blobs) write_byte_array(w, blob);
}

}  // namespace

PersistedTunnelTable build_tunnel_table(const TunnelTable& table, const InterfaceNames& names) {
  return build_tunnel_table(table.entries(), names);
}

// Copies the tunnels into records that own their bytes and no longer depend on the live table. The
// version is left at its default, the current one.
PersistedTunnelTable build_tunnel_table(const TunnelEntries& tunnels, const InterfaceNames& names) {
  PersistedTunnelTable out;
  if (names.empty()) return out;
  for (const auto& [id, tunnel] : tunnels) {
    auto name = names.find(tunnel.interface_id);
    // A tunnel on an interface without a name is left out together with all of its paths.
    if (name == names.end()) continue;
    PersistedTunnelEntry& e = out.entries.emplace_back();
    e.tunnel_id.assign(tunnel.tunnel_id.begin(), tunnel.tunnel_id.end());
    e.interface_id = tunnel.interface_id;
    e.expires = tunnel.expires;
    e.interface_name = name->second;
    // The hash covers just the characters of the name, without a terminating zero.
    const auto digest = crypto::full_hash(ByteSpan(reinterpret_cast<const std::uint8_t*>(name->second.data()), name->second.size()));
    e.interface_hash = Bytes(digest.begin(), digest.end());
    e.paths.reserve(tunnel.paths.size());
    for (const auto& [destination, path] : tunnel.paths) {
      PersistedTunnelPath& p = e.paths.emplace_back();
      p.destination_hash.assign(destination.bytes.begin(), destination.bytes.end());
      if (path.next_hop) p.next_hop = Bytes(path.next_hop->begin(), path.next_hop->end());
      p.hops = path.hops;
      p.expires = path.expires;
      p.timestamp = path.timestamp;
      // The newest end of the list is kept: with 40 blobs, 8 are skipped and the last 32 saved;
      // with 32 or fewer, none is skipped. The size is compared first because the unsigned
      // subtraction would wrap on a shorter list.
      const std::size_t skipped =
          path.random_blobs.size() > kSavedTunnelBlobs ? path.random_blobs.size() - kSavedTunnelBlobs : 0;
      for (auto it = path.random_blobs.begin() + static_cast<std::ptrdiff_t>(skipped); it != path.random_blobs.end(); ++it) {
        p.random_blobs.emplace_back(it->begin(), it->end());
      }
      if (path.packet_hash) p.packet_hash = Bytes(path.packet_hash->begin(), path.packet_hash->end());
    }
  }
  return out;
}

// Estimates the encoded size from above, so that `encode` can reserve its buffer once instead of
// growing it repeatedly.
static std::size_t tunnel_encoded_bound(const PersistedTunnelTable& table) {
  // A msgpack array header takes at most 5 bytes and an integer from 128 to 255 takes 2, so a
  // 16-byte hash is counted as 5 + 32 = 37. An absent optional is a single nil byte.
  auto bytes = [](std::size_t n) { return 5 + 2 * n; };
  auto optional = [&](const std::optional<Bytes>& b) { return b ? bytes(b->size()) : 1; };
  // Covers the outer header (1), the entry count (up to 5) and the version (up to 9), 15 bytes at
  // most.
  std::size_t total = 16;
  for (const auto& e : table.entries) {
    // In order: the record header, the id, `interface_id` and `expires` at up to 9 each, then the
    // headers of the path list and of the name. The 5 for the name also covers the nil written
    // when there is none.
    total += 1 + bytes(e.tunnel_id.size()) + 9 + 9 + 5 + 5 + (e.interface_name ? e.interface_name->size() : 0) +
             optional(e.interface_hash);
    for (const auto& p : e.paths) {
      // Here the 2 is for `hops`, the two 9s for the doubles and the 5 for the header of the blob
      // list.
      total += 1 + bytes(p.destination_hash.size()) + optional(p.next_hop) + 2 + 9 + 9 + 5 + optional(p.packet_hash);
      for (const auto& blob : p.random_blobs) total += bytes(blob.size());
    }
  }
  return total;
}

Bytes encode(const PersistedTunnelTable& table) {
  Bytes buffer;
  buffer.reserve(tunnel_encoded_bound(table));
  msgpack::Writer w(std::move(buffer));
  w.array_header(2).array_header(static_cast<std::uint32_t>(table.entries.size()));
  for (const auto& e : table.entries) {
    // Must equal the number of values written for each tunnel, whether or not its optional ones
    // are present.
    w.array_header(6);
    write_byte_array(w, e.tunnel_id);
    w.uint64(e.interface_id).f64(e.expires);
    w.array_header(static_cast<std::uint32_t>(e.paths.size()));
    for (const auto& p : e.paths) {
      w.array_header(7);
      write_byte_array(w, p.destination_hash);
      write_optional_byte_array(w, p.next_hop);
      // Both times are doubles, so swapping them would still decode without an error but exchange
      // their meaning. `PersistedPathEntry` has them the other way round.
      w.uint64(p.hops).f64(p.expires).f64(p.timestamp);
      write_blobs(w, p.random_blobs);
      write_optional_byte_array(w, p.packet_hash);
    }
    if (e.interface_name) {
      w.str(*e.interface_name);
    } else {
      // The nil holds the fifth place, so that `interface_hash` stays sixth.
      w.nil();
    }
    write_optional_byte_array(w, e.interface_hash);
  }
  // The version follows the entries, so a reader going through the array in order has decoded
  // every entry before it learns the version.
  w.uint64(table.version);
  return w.take();
}

std::expected<std::vector<PersistedTunnelEntry>, PersistenceError> decode_tunnel_table(ByteSpan bytes) {
  NativeReader r(bytes);
  PersistedTunnelTable table;
  // Replaces the default, which is the current version, with a value the check below refuses; only
  // a version read from the bytes can pass.
  table.version = 0;
  auto read = r.read_record(0, kTunnelTableShape, [&](std::size_t field, std::size_t d) -> NativeReader::Result<void> {
    if (field == 0) {
      table.entries.clear();
      return r.read_sequence(d, "struct PersistedTunnelEntry", [&](std::size_t ed) {
        return read_tunnel_entry(r, ed, table.entries.emplace_back());
      });
    }
    auto version = r.read_uint(d, UINT32_MAX, "u32");
    if (!version) return std::unexpected(std::move(version.error()));
    table.version = static_cast<std::uint32_t>(*version);
    return {};
  });
  if (!read) return std::unexpected(PersistenceError(PersistenceError::Deserialization{std::move(read.error())}));
  // Versions 1 to 3 pass, all read with the same shapes; 0 and 4 are refused, and the error
  // carries both the supported version and the one found.
  if (table.version == 0 || table.version > kTunnelTableVersion) {
    return std::unexpected(PersistenceError(PersistenceError::VersionMismatch{kTunnelTableVersion, table.version}));
  }
  // A member of a local is not moved implicitly; without `std::move` the entries would be copied.
  return std::move(table.entries);
}

std::expected<void, PersistenceError> save_tunnel_table(const TunnelTable& table, const InterfaceNames& names,
                                                        const std::filesystem::path& target) {
  return save_tunnel_table(table.entries(), names, target);
}

std::expected<void, PersistenceError> save_tunnel_table(const TunnelEntries& tunnels, const InterfaceNames& names,
                                                        const std::filesystem::path& target) {
  return atomic_write(target, build_tunnel_table(tunnels, names));
}

// A read error is returned unchanged, so the caller can tell it from a decoding or version error.
std::expected<std::vector<PersistedTunnelEntry>, PersistenceError> load_tunnel_table(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_tunnel_table(*bytes);
}

}  // namespace cvn::transport::persistence
