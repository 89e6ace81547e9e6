/*
 * Converts path and tunnel tables to and from positional MessagePack arrays. On the way out the
 * build step copies the live entries into plain structs, the encode step turns those into bytes
 * and the write step puts them on disk; the save functions chain the three. On the way in the load
 * functions read the file and the decoders pick items by index. A path has the same eight items in
 * both tables, so its shared part is written and read by common templates, while item 6, the
 * interface hash, is left to each table because only a tunnel path may lack it.
 */
#include "cvn/transport/persistence/legacy_tables.hpp"

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/transport/path_table.hpp"
#include "cvn/transport/persistence/codec.hpp"
#include "cvn/transport/tunnel.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace cvn::transport::persistence {

namespace {

namespace msgpack = platform::msgpack;
using LegacyValue = msgpack::Value;

constexpr std::size_t kLegacyTableNesting = 1024;
constexpr std::size_t kLegacySavedBlobs = 32;

// --- writing ---------------------------------------------------------------------------------------

LegacyHash32 legacy_name_hash(const std::string& name) {
  const auto digest = crypto::full_hash(ByteSpan(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  LegacyHash32 out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

// Keeps the tail of the list: of 40 blobs it skips 40 - 32 = 8 and copies those at index 8 to 39.
// The size is compared first because the unsigned subtraction would wrap for a shorter list.
template <class Blobs>
std::vector<LegacyBlob> legacy_last_blobs(const Blobs& blobs) {
  const std::size_t skipped = blobs.size() > kLegacySavedBlobs ? blobs.size() - kLegacySavedBlobs : 0;
  return std::vector<LegacyBlob>(blobs.begin() + static_cast<std::ptrdiff_t>(skipped), blobs.end());
}

// Items 0 to 5, which a destination entry and a tunnel path share.
template <class Entry>
void write_legacy_path_head(msgpack::Writer& w, const Entry& e) {
  // The header announces 8 items but only six follow here. The caller must add the interface hash
  // and the packet hash right after, or whatever is written next would be taken for items of this
  // path.
  w.array_header(8).bin(e.destination_hash).f64(e.timestamp).bin(e.received_from).uint64(e.hops).f64(e.expires);
  w.array_header(static_cast<std::uint32_t>(e.random_blobs.size()));
  for (const auto& blob : e.random_blobs) w.bin(blob);
}

// --- reading ---------------------------------------------------------------------------------------

std::string render_legacy_value(const LegacyValue& v) {
  // Gives the type name plus a size or a scalar, so an array of three items ends in "(3 items)".
  // The content of strings and byte strings is left out, which keeps the error text short. A value
  // that answers none of these views yields the bare type name.
  std::string out(msgpack::to_string(v.type()));
  if (const auto* a = v.as_array()) return out.append("(").append(std::to_string(a->size())).append(" items)");
  if (const auto* m = v.as_map()) return out.append("(").append(std::to_string(m->size())).append(" pairs)");
  if (auto b = v.as_bin()) return out.append("(").append(std::to_string(b->size())).append(" bytes)");
  if (auto s = v.as_str()) return out.append("(").append(std::to_string(s->size())).append(" bytes)");
  if (auto u = v.as_u64()) return out.append("(").append(std::to_string(*u)).append(")");
  if (auto i = v.as_i64()) return out.append("(").append(std::to_string(*i)).append(")");
  if (auto d = v.as_f64()) return out.append("(").append(std::to_string(*d)).append(")");
  if (auto t = v.as_bool()) return out.append(*t ? "(true)" : "(false)");
  return out;
}

PersistenceError legacy_deserialization(std::string text) {
  return PersistenceError(PersistenceError::Deserialization{std::move(text)});
}

// Accepts a bin item of exactly N bytes. A longer one is not cut and a shorter one is not padded,
// so a fixed-size field never holds part of a hash.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> legacy_bin_of(const LegacyValue& v) {
  auto b = v.as_bin();
  if (!b || b->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

double legacy_float_item(const LegacyValue& v) {
  if (auto d = v.as_f64()) return *d;
  if (v.is_int()) {
    if (auto i = v.as_i64()) return static_cast<double>(*i);
  }
  return 0.0;  // a positive integer past i64, or not a number at all
}

// Refuses a large number instead of narrowing it: 300 cast to eight bits would become 44, a
// believable but wrong hop count.
std::optional<std::uint8_t> legacy_hops_item(const LegacyValue& v) {
  auto u = v.as_u64();
  if (!u || *u > 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(*u);
}

// A value that is no array gives an empty list, and an item that is not a 10-byte bin is left out,
// so bad blobs alone do not disqualify a path.
std::vector<LegacyBlob> legacy_blob_list(const LegacyValue& v) {
  std::vector<LegacyBlob> out;
  if (const auto* items = v.as_array()) {
    for (const auto& item : *items) {
      if (auto blob = legacy_bin_of<10>(item)) out.push_back(*blob);
    }
  }
  return out;
}

// Items 0 to 5 and 7 of a path array (at least 8 items); none when a required one does not qualify.
template <class Entry>
bool read_legacy_path(const LegacyValue::Array& items, Entry& e) {
  // The four required items are parsed before the first assignment, so a false return leaves the
  // entry as it was. The times and blobs have fallbacks and cannot fail. The indexing is
  // unchecked, which is why callers must test the item count first.
  auto destination = legacy_bin_of<16>(items[0]);
  auto received_from = legacy_bin_of<16>(items[2]);
  auto hops = legacy_hops_item(items[3]);
  auto packet_hash = legacy_bin_of<32>(items[7]);
  if (!destination || !received_from || !hops || !packet_hash) return false;
  e.destination_hash = *destination;
  e.timestamp = legacy_float_item(items[1]);
  e.received_from = *received_from;
  e.hops = *hops;
  e.expires = legacy_float_item(items[4]);
  e.random_blobs = legacy_blob_list(items[5]);
  e.packet_hash = *packet_hash;
  return true;
}

std::expected<LegacyValue, PersistenceError> decode_legacy_top(ByteSpan bytes, std::string_view what) {
  auto decoded = msgpack::decode_prefix(bytes, msgpack::Limits{bytes.size(), kLegacyTableNesting});
  if (!decoded) return std::unexpected(legacy_deserialization(decoded.error().message()));
  // Success guarantees an array at the top, which lets both decoders dereference as_array()
  // without a null test.
  if (!decoded->value.is_array()) {
    return std::unexpected(legacy_deserialization(
        std::string("expected ").append(what).append(" array, got ").append(render_legacy_value(decoded->value))));
  }
  return std::move(decoded->value);
}

// Reverses what the build functions do: they store the destination as received_from when a path
// has no next hop. As a result, a next hop equal to the destination also reads back as none.
std::optional<LegacyHash16> legacy_next_hop(const LegacyHash16& destination, const LegacyHash16& received_from) {
  if (received_from == destination) return std::nullopt;
  return received_from;
}

}  // namespace

std::optional<LegacyHash16> LegacyDestinationEntry::next_hop() const {
  return legacy_next_hop(destination_hash, received_from);
}

std::optional<LegacyHash16> LegacyTunnelPath::next_hop() const { return legacy_next_hop(destination_hash, received_from); }

std::optional<LegacyHash32> LegacyTunnelEntry::interface_hash_at(double now) const {
  if (interface_hash) return interface_hash;
  for (const auto& path : paths) {
    // A path that expires exactly at now still counts: with now at 100, an expiry of 100 is used
    // and one of 99 is passed over. Written as a negation, the test also accepts a NaN expiry, for
    // which now <= expires would be false.
    if (path.interface_slot && !(now > path.expires)) return path.interface_slot;
  }
  return std::nullopt;
}

std::vector<LegacyDestinationEntry> build_legacy_destination_table(const PathTable& table, const InterfaceNames& names) {
  return build_legacy_destination_table(table.entries(), names);
}

std::vector<LegacyDestinationEntry> build_legacy_destination_table(const PathEntries& paths, const InterfaceNames& names) {
  std::vector<LegacyDestinationEntry> out;
  if (names.empty()) return out;
  for (const auto& [destination, entry] : paths) {
    // Both this skip and the one for an unnamed interface come before emplace_back, so no
    // half-filled entry stays in the result. The decoder requires both hashes and would drop an
    // entry without them.
    if (!entry.packet_hash) continue;
    auto name = names.find(entry.interface_id);
    if (name == names.end()) continue;
    LegacyDestinationEntry& e = out.emplace_back();
    e.destination_hash = destination.bytes;
    e.timestamp = entry.timestamp;
    e.received_from = entry.next_hop.value_or(destination.bytes);
    e.hops = entry.hops;
    e.expires = entry.expires;
    e.random_blobs = legacy_last_blobs(entry.random_blobs);
    e.interface_hash = legacy_name_hash(name->second);
    e.packet_hash = *entry.packet_hash;
  }
  return out;
}

std::vector<LegacyTunnelEntry> build_legacy_tunnel_table(const TunnelTable& table, const InterfaceNames& names) {
  return build_legacy_tunnel_table(table.entries(), names);
}

std::vector<LegacyTunnelEntry> build_legacy_tunnel_table(const TunnelEntries& tunnels, const InterfaceNames& names) {
  std::vector<LegacyTunnelEntry> out;
  out.reserve(tunnels.size());
  for (const auto& [id, tunnel] : tunnels) {
    // The reference stays valid through the path loop, where only the paths vector of this entry
    // grows and the outer one does not.
    LegacyTunnelEntry& e = out.emplace_back();
    e.tunnel_id = id;
    // Must come before the path loop, which copies this value into every interface_slot. With no
    // name found it stays empty and the tunnel is kept, whereas the destination table leaves such
    // a path out.
    if (auto name = names.find(tunnel.interface_id); name != names.end()) e.interface_hash = legacy_name_hash(name->second);
    e.expires = tunnel.expires;
    for (const auto& [destination, path] : tunnel.paths) {
      if (!path.packet_hash) continue;
      LegacyTunnelPath& p = e.paths.emplace_back();
      p.destination_hash = destination.bytes;
      p.timestamp = path.timestamp;
      p.received_from = path.next_hop.value_or(destination.bytes);
      p.hops = path.hops;
      p.expires = path.expires;
      p.random_blobs = legacy_last_blobs(path.random_blobs);
      p.interface_slot = e.interface_hash;
      p.packet_hash = *path.packet_hash;
    }
  }
  return out;
}

Bytes encode_legacy_destination_table(const std::vector<LegacyDestinationEntry>& entries) {
  msgpack::Writer w;
  // The count is written ahead of the entries, so the loop may not skip one. Filtering belongs in
  // the build step.
  w.array_header(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    write_legacy_path_head(w, e);
    w.bin(e.interface_hash).bin(e.packet_hash);
  }
  return w.take();
}

Bytes encode_legacy_tunnel_table(const std::vector<LegacyTunnelEntry>& entries) {
  msgpack::Writer w;
  // Nil holds the position: leaving an empty hash out would move the items behind it one index
  // down, and the decoder would look for the packet hash in the wrong place.
  auto optional_hash = [&w](const std::optional<LegacyHash32>& h) {
    if (h) {
      w.bin(*h);
    } else {
      w.nil();
    }
  };
  w.array_header(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    // A tunnel is the array [tunnel id, interface hash or nil, paths, expiry]. The expiry is
    // written after the paths, so it is item 3 for the decoder.
    w.array_header(4).bin(e.tunnel_id);
    optional_hash(e.interface_hash);
    w.array_header(static_cast<std::uint32_t>(e.paths.size()));
    for (const auto& p : e.paths) {
      write_legacy_path_head(w, p);
      optional_hash(p.interface_slot);
      w.bin(p.packet_hash);
    }
    w.f64(e.expires);
  }
  return w.take();
}

std::expected<std::vector<LegacyDestinationEntry>, PersistenceError> decode_legacy_destination_table(ByteSpan bytes) {
  auto top = decode_legacy_top(bytes, "destination_table");
  if (!top) return std::unexpected(std::move(top.error()));
  std::vector<LegacyDestinationEntry> out;
  // The item pointers below refer to values owned by top, which therefore has to stay alive for
  // the whole loop.
  for (const auto& element : *top->as_array()) {
    const auto* items = element.as_array();
    if (items == nullptr) continue;
    // This check must precede read_legacy_path, which reads up to index 7. An element that is no
    // array is merely skipped, but a short one ends the decoding and discards the entries gathered
    // so far.
    if (items->size() < 8) return std::unexpected(legacy_deserialization("short destination_table entry"));
    LegacyDestinationEntry e;
    if (!read_legacy_path(*items, e)) continue;
    // Required here, so an entry with nil in item 6 is dropped, while the tunnel decoder keeps
    // such a path with an empty slot.
    auto interface_hash = legacy_bin_of<32>((*items)[6]);
    if (!interface_hash) continue;
    e.interface_hash = *interface_hash;
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<std::vector<LegacyTunnelEntry>, PersistenceError> decode_legacy_tunnel_table(ByteSpan bytes) {
  auto top = decode_legacy_top(bytes, "tunnels");
  if (!top) return std::unexpected(std::move(top.error()));
  std::vector<LegacyTunnelEntry> out;
  for (const auto& element : *top->as_array()) {
    const auto* items = element.as_array();
    // A short tunnel is passed over without an error, unlike a short destination_table entry, and
    // its neighbours are still read.
    if (items == nullptr || items->size() < 4) continue;
    auto id = legacy_bin_of<32>((*items)[0]);
    if (!id) continue;
    LegacyTunnelEntry e;
    e.tunnel_id = *id;
    // Nil and any value that is not a 32-byte bin both give an empty hash. The tunnel is kept, and
    // interface_hash_at can then fall back to the slot of one of its paths.
    e.interface_hash = legacy_bin_of<32>((*items)[1]);
    e.expires = legacy_float_item((*items)[3]);
    // If this item is no array, the tunnel is still returned, with no paths. A path that does not
    // qualify is left out on its own and does not affect the tunnel.
    if (const auto* paths = (*items)[2].as_array()) {
      for (const auto& path_value : *paths) {
        const auto* path_items = path_value.as_array();
        if (path_items == nullptr || path_items->size() < 8) continue;
        LegacyTunnelPath p;
        if (!read_legacy_path(*path_items, p)) continue;
        p.interface_slot = legacy_bin_of<32>((*path_items)[6]);
        e.paths.push_back(std::move(p));
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<void, PersistenceError> write_legacy_destination_table(const std::vector<LegacyDestinationEntry>& entries,
                                                                     const std::filesystem::path& target) {
  return write_encoded(target, encode_legacy_destination_table(entries));
}

std::expected<void, PersistenceError> write_legacy_tunnel_table(const std::vector<LegacyTunnelEntry>& entries,
                                                                const std::filesystem::path& target) {
  return write_encoded(target, encode_legacy_tunnel_table(entries));
}

std::expected<void, PersistenceError> save_legacy_destination_table(const PathTable& table, const InterfaceNames& names,
                                                                    const std::filesystem::path& target) {
  return save_legacy_destination_table(table.entries(), names, target);
}

std::expected<void, PersistenceError> save_legacy_tunnel_table(const TunnelTable& table, const InterfaceNames& names,
                                                               const std::filesystem::path& target) {
  return save_legacy_tunnel_table(table.entries(), names, target);
}

std::expected<void, PersistenceError> save_legacy_destination_table(const PathEntries& paths, const InterfaceNames& names,
                                                                    const std::filesystem::path& target) {
  // An empty name map does not skip the write: the target then receives an encoded array of no
  // entries.
  return write_legacy_destination_table(build_legacy_destination_table(paths, names), target);
}

std::expected<void, PersistenceError> save_legacy_tunnel_table(const TunnelEntries& tunnels, const InterfaceNames& names,
                                                               const std::filesystem::path& target) {
  return write_legacy_tunnel_table(build_legacy_tunnel_table(tunnels, names), target);
}

std::expected<std::vector<LegacyDestinationEntry>, PersistenceError> load_legacy_destination_table(
    const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_legacy_destination_table(*bytes);
}

std::expected<std::vector<LegacyTunnelEntry>, PersistenceError> load_legacy_tunnel_table(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_legacy_tunnel_table(*bytes);
}

}  // namespace cvn::transport::persistence
