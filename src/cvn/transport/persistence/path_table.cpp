/*
 * Saves the path table in the native format, a record of entries and version, and reads it back.
 * Going out, build_path_table copies the paths that have a named interface into plain structs,
 * which are handed to atomic_write; encode gives their byte form. Coming in, decode_path_table
 * lets one NativeReader walk the bytes, with read_path_entry filling one struct per entry, and
 * tests the version last. A field that cannot be read fails the whole table, not just its entry.
 */
#include "cvn/transport/persistence/path_table.hpp"

#include "cvn/crypto/sha.hpp"
#include "cvn/transport/persistence/codec.hpp"
#include "cvn/transport/path_table.hpp"

#include <array>
#include <string_view>

namespace cvn::transport::persistence {

namespace msgpack = platform::msgpack;

namespace {

constexpr std::size_t kSavedBlobs = 32;

// The index of a name is the case number in read_path_entry and the position at which encode
// writes the value, so the three must change together.
constexpr std::array<std::string_view, 10> kPathEntryFields{
    "destination_hash", "timestamp", "next_hop", "hops", "expires", "random_blobs",
    "interface_id", "interface_name", "interface_hash", "packet_hash"};
// The four false flags, at index 2, 7, 8 and 9, belong to the optional fields, which encode writes
// as nil when they are empty.
constexpr std::array<bool, 10> kPathEntryRequiredInMap{true, true, false, true, true, true, true, false, false, false};
constexpr RecordShape kPathEntryShape{"PersistedPathEntry", kPathEntryFields, 7, kPathEntryRequiredInMap,
                                      "a byte string"};

constexpr std::array<std::string_view, 2> kPathTableFields{"entries", "version"};
constexpr std::array<bool, 2> kPathTableRequiredInMap{true, true};
constexpr RecordShape kPathTableShape{"PersistedPathTable", kPathTableFields, 2, kPathTableRequiredInMap,
                                      "a sequence"};

NativeReader::Result<void> read_path_entry(NativeReader& r, std::size_t depth, PersistedPathEntry& e) {
  return r.read_record(depth, kPathEntryShape, [&](std::size_t field, std::size_t d) -> NativeReader::Result<void> {
    // Stores a value that was read, or passes the reader's error on and leaves the slot unchanged.
    auto set = [](auto& slot, auto read) -> NativeReader::Result<void> {
      if (!read) return std::unexpected(std::move(read.error()));
      slot = std::move(*read);
      return {};
    };
    switch (field) {
      case 0: return set(e.destination_hash, r.read_bytes(d));
      case 1: return set(e.timestamp, r.read_f64(d));
      case 2: return set(e.next_hop, r.read_optional_bytes(d));
      case 3: {
        // Handled without the helper so the value can be narrowed explicitly. The limit of 0xFF
        // given to the reader is what keeps the cast from losing bits.
        auto hops = r.read_uint(d, 0xFF, "u8");
        if (!hops) return std::unexpected(std::move(hops.error()));
        e.hops = static_cast<std::uint8_t>(*hops);
        return {};
      }
      case 4: return set(e.expires, r.read_f64(d));
      case 5:
        // Starts from an empty list, so reading this field again would replace the blobs and not
        // append to them.
        e.random_blobs.clear();
        return r.read_sequence(d, "a byte string", [&](std::size_t ed) -> NativeReader::Result<void> {
          auto blob = r.read_bytes(ed);
          if (!blob) return std::unexpected(std::move(blob.error()));
          e.random_blobs.push_back(std::move(*blob));
          return {};
        });
      case 6: return set(e.interface_id, r.read_uint(d, UINT64_MAX, "u64"));
      case 7: return set(e.interface_name, r.read_optional_str(d));
      case 8: return set(e.interface_hash, r.read_optional_bytes(d));
      // Stands for field 9, the last name in kPathEntryFields, and gives the lambda a return for
      // any other number.
      default: return set(e.packet_hash, r.read_optional_bytes(d));
    }
  });
}

}  // namespace

PersistedPathTable build_path_table(const PathTable& table, const InterfaceNames& names) {
  return build_path_table(table.entries(), names);
}

PersistedPathTable build_path_table(const PathEntries& paths, const InterfaceNames& names) {
  PersistedPathTable out;
  if (names.empty()) return out;
  out.entries.reserve(paths.size());
  for (const auto& [destination, entry] : paths) {
    auto name = names.find(entry.interface_id);
    // A path without a named interface is not saved. A missing packet hash does not exclude it, as
    // it does in the legacy table; that field just stays empty.
    if (name == names.end()) continue;
    PersistedPathEntry& p = out.entries.emplace_back();
    p.destination_hash.assign(destination.bytes.begin(), destination.bytes.end());
    p.timestamp = entry.timestamp;
    if (entry.next_hop) p.next_hop = Bytes(entry.next_hop->begin(), entry.next_hop->end());
    p.hops = entry.hops;
    p.expires = entry.expires;
    // Keeps the last 32 blobs: of 50, the first 18 are skipped. Comparing first avoids an unsigned
    // wrap when there are fewer.
    const std::size_t skipped = entry.random_blobs.size() > kSavedBlobs ? entry.random_blobs.size() - kSavedBlobs : 0;
    p.random_blobs.reserve(entry.random_blobs.size() - skipped);
    for (auto it = entry.random_blobs.begin() + static_cast<std::ptrdiff_t>(skipped); it != entry.random_blobs.end(); ++it) {
      p.random_blobs.emplace_back(it->begin(), it->end());
    }
    p.interface_id = entry.interface_id;
    p.interface_name = name->second;
    const auto digest = crypto::full_hash(ByteSpan(reinterpret_cast<const std::uint8_t*>(name->second.data()), name->second.size()));
    p.interface_hash = Bytes(digest.begin(), digest.end());
    if (entry.packet_hash) p.packet_hash = Bytes(entry.packet_hash->begin(), entry.packet_hash->end());
  }
  return out;
}

// At most the encoded size: the buffer is reserved once, since growing a buffer of tens of
// megabytes copies it again and again.
static std::size_t encoded_bound(const PersistedPathTable& table) {
  // Allows 5 bytes for the longest MessagePack array header and 2 per element, because an integer
  // from 128 to 255 takes a marker byte. A 16-byte hash counts as 5 + 2 * 16 = 37.
  auto bytes = [](std::size_t n) { return 5 + 2 * n; };
  auto optional = [&](const std::optional<Bytes>& b) { return b ? bytes(b->size()) : 1; };
  std::size_t total = 16;
  for (const auto& e : table.entries) {
    // The constants follow the field order: 1 for the entry header, 9 for each double and for the
    // interface id, 2 for the hops, 5 for the blob list header and 5 for the name header. A new
    // field needs its share here, or the buffer may have to grow after all.
    total += 1 + bytes(e.destination_hash.size()) + 9 + optional(e.next_hop) + 2 + 9 + 5 + 9 + optional(e.interface_hash) +
             optional(e.packet_hash) + 5 + (e.interface_name ? e.interface_name->size() : 0);
    for (const auto& blob : e.random_blobs) total += bytes(blob.size());
  }
  return total;
}

Bytes encode(const PersistedPathTable& table) {
  Bytes buffer;
  buffer.reserve(encoded_bound(table));
  msgpack::Writer w(std::move(buffer));
  // The 2 counts the entries and the version; the latter is written after the loop to complete
  // this outer array.
  w.array_header(2).array_header(static_cast<std::uint32_t>(table.entries.size()));
  for (const auto& e : table.entries) {
    w.array_header(10);
    write_byte_array(w, e.destination_hash);
    w.f64(e.timestamp);
    write_optional_byte_array(w, e.next_hop);
    w.uint64(e.hops);
    w.f64(e.expires);
    w.array_header(static_cast<std::uint32_t>(e.random_blobs.size()));
    for (const auto& blob : e.random_blobs) write_byte_array(w, blob);
    w.uint64(e.interface_id);
    if (e.interface_name) {
      w.str(*e.interface_name);
    } else {
      w.nil();
    }
    write_optional_byte_array(w, e.interface_hash);
    write_optional_byte_array(w, e.packet_hash);
  }
  w.uint64(table.version);
  return w.take();
}

std::expected<std::vector<PersistedPathEntry>, PersistenceError> decode_path_table(ByteSpan bytes) {
  NativeReader r(bytes);
  PersistedPathTable table;
  // The test below refuses 0, so only a number actually read from the file can pass it.
  table.version = 0;
  auto read = r.read_record(0, kPathTableShape, [&](std::size_t field, std::size_t d) -> NativeReader::Result<void> {
    if (field == 0) {
      table.entries.clear();
      return r.read_sequence(d, "struct PersistedPathEntry", [&](std::size_t ed) {
        // The entry is appended first and filled in place. If that fails, the error is returned in
        // place of the table, so a partly read entry never reaches the caller.
        return read_path_entry(r, ed, table.entries.emplace_back());
      });
    }
    auto version = r.read_uint(d, UINT32_MAX, "u32");
    if (!version) return std::unexpected(std::move(version.error()));
    table.version = static_cast<std::uint32_t>(*version);
    return {};
  });
  if (!read) return std::unexpected(PersistenceError(PersistenceError::Deserialization{std::move(read.error())}));
  // Versions from 1 up to the current one are accepted. The test has to wait for the full read
  // because the version comes after the entries.
  if (table.version == 0 || table.version > kPathTableVersion) {
    return std::unexpected(PersistenceError(PersistenceError::VersionMismatch{kPathTableVersion, table.version}));
  }
  return std::move(table.entries);
}

std::expected<void, PersistenceError> save_path_table(const PathTable& table, const InterfaceNames& names,
                                                      const std::filesystem::path& target) {
  return save_path_table(table.entries(), names, target);
}

std::expected<void, PersistenceError> save_path_table(const PathEntries& paths, const InterfaceNames& names,
                                                      const std::filesystem::path& target) {
  // With no interface names this hands over a table without entries and does not skip the write.
  return atomic_write(target, build_path_table(paths, names));
}

std::expected<std::vector<PersistedPathEntry>, PersistenceError> load_path_table(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_path_table(*bytes);
}

}  // namespace cvn::transport::persistence
