/*
 * Turns recent announce records into a MessagePack file and back, accepting an older layout as
 * well. Saving copies records into plain entries and encodes them as nested arrays; loading
 * decodes them through shape tables, checks the version and merges the result into a live table.
 * Older entries, which carry whole packets, are converted first: a packet goes to its own file and
 * the entry keeps its hash. Restoring then weighs the content again by age, field lengths and
 * whether the key fits the destination. Field order in the tables, the read switches and the
 * encoder must agree.
 */
#include "cvn/transport/persistence/announce_cache.hpp"

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/transport/persistence/cached_announce.hpp"
#include "cvn/transport/persistence/codec.hpp"
#include "cvn/wire/context.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace cvn::transport::persistence {

namespace msgpack = platform::msgpack;
namespace log = platform::log;

namespace {

// A name's index is also its case in `read_announce_entry` and its place in the array `encode`
// writes, so reordering one means reordering all three. The flags below run along the same
// indexes: `retained` is 7 in both.
constexpr std::array<std::string_view, 11> kAnnounceEntryFields{
    "destination_hash", "hops",      "app_data", "timestamp",        "public_key", "ratchet",
    "packet_hash",      "retained",  "name_hash", "is_path_response", "last_used"};
constexpr std::array<bool, 11> kAnnounceEntryRequiredInMap{true,  true, false, true,  false, false,
                                                           false, true, true,  false, false};
constexpr RecordShape kAnnounceEntryShape{"PersistedAnnounceEntry", kAnnounceEntryFields, 9,
                                          kAnnounceEntryRequiredInMap, "a byte string"};

// Index 6 is where the layouts part: here it is the required raw packet, in the newer one an
// optional hash. The newer layout also adds two fields after `name_hash`.
constexpr std::array<std::string_view, 9> kAnnounceEntryV5Fields{
    "destination_hash", "hops", "app_data", "timestamp", "public_key", "ratchet", "raw_packet", "retained", "name_hash"};
constexpr std::array<bool, 9> kAnnounceEntryV5RequiredInMap{true, true, false, true, false, false, true, true, true};
constexpr RecordShape kAnnounceEntryV5Shape{"LegacyPersistedAnnounceEntryV5", kAnnounceEntryV5Fields, 9,
                                            kAnnounceEntryV5RequiredInMap, "a byte string"};

// In array form the entries precede the version, so a file of the other layout can fail on an
// entry before its version is ever compared.
constexpr std::array<std::string_view, 2> kAnnounceCacheFields{"entries", "version"};
constexpr std::array<bool, 2> kAnnounceCacheRequiredInMap{true, true};
constexpr RecordShape kAnnounceCacheShape{"PersistedAnnounceCache", kAnnounceCacheFields, 2,
                                          kAnnounceCacheRequiredInMap, "a sequence"};
constexpr RecordShape kAnnounceCacheV5Shape{"LegacyPersistedAnnounceCacheV5", kAnnounceCacheFields, 2,
                                            kAnnounceCacheRequiredInMap, "a sequence"};

template <class Slot, class Read>
NativeReader::Result<void> set_announce_field(Slot& slot, Read read) {
  if (!read) return std::unexpected(std::move(read.error()));
  slot = std::move(*read);
  return {};
}

NativeReader::Result<void> read_announce_hops(NativeReader& r, std::size_t d, std::uint8_t& hops) {
  // The limit of 255 goes into the read, so the narrowing below loses nothing: 255 passes and 256
  // is an error.
  auto read = r.read_uint(d, 0xFF, "u8");
  if (!read) return std::unexpected(std::move(read.error()));
  hops = static_cast<std::uint8_t>(*read);
  return {};
}

NativeReader::Result<void> read_announce_entry(NativeReader& r, std::size_t depth, PersistedAnnounceEntry& e) {
  // The callback gets the field's index, not its name, so map and array forms share one switch.
  // The default case takes index 10, `last_used`.
  auto read = r.read_record(depth, kAnnounceEntryShape, [&](std::size_t field, std::size_t d) -> NativeReader::Result<void> {
    switch (field) {
      case 0: return set_announce_field(e.destination_hash, r.read_bytes(d));
      case 1: return read_announce_hops(r, d, e.hops);
      case 2: return set_announce_field(e.app_data, r.read_optional_bytes(d));
      case 3: return set_announce_field(e.timestamp, r.read_f64(d));
      case 4: return set_announce_field(e.public_key, r.read_optional_bytes(d));
      case 5: return set_announce_field(e.ratchet, r.read_optional_bytes(d));
      case 6: return set_announce_field(e.packet_hash, r.read_optional_bytes(d));
      case 7: return set_announce_field(e.retained, r.read_bool(d));
      case 8: return set_announce_field(e.name_hash, r.read_bytes(d));
      case 9: return set_announce_field(e.is_path_response, r.read_bool(d));
      default: return set_announce_field(e.last_used, r.read_optional_f64(d));
    }
  });
  // An array of six names `retained` as the first field it misses: `packet_hash` is an optional
  // the reader of the older release let go missing at the end of a short array.
  if (!read && read.error() == "invalid length 6, expected struct PersistedAnnounceEntry with 11 elements") {
    return std::unexpected(std::string("invalid length 7, expected struct PersistedAnnounceEntry with 11 elements"));
  }
  return read;
}

NativeReader::Result<void> read_announce_entry_v5(NativeReader& r, std::size_t depth, LegacyPersistedAnnounceEntryV5& e) {
  return r.read_record(depth, kAnnounceEntryV5Shape, [&](std::size_t field, std::size_t d) -> NativeReader::Result<void> {
    switch (field) {
      case 0: return set_announce_field(e.destination_hash, r.read_bytes(d));
      case 1: return read_announce_hops(r, d, e.hops);
      case 2: return set_announce_field(e.app_data, r.read_optional_bytes(d));
      case 3: return set_announce_field(e.timestamp, r.read_f64(d));
      case 4: return set_announce_field(e.public_key, r.read_optional_bytes(d));
      case 5: return set_announce_field(e.ratchet, r.read_optional_bytes(d));
      case 6: return set_announce_field(e.raw_packet, r.read_bytes(d));
      case 7: return set_announce_field(e.retained, r.read_bool(d));
      default: return set_announce_field(e.name_hash, r.read_bytes(d));
    }
  });
}

template <class Entry, class ReadEntry>
std::expected<std::vector<Entry>, PersistenceError> decode_announce_file(ByteSpan bytes, const RecordShape& shape,
                                                                         std::string_view entry_name,
                                                                         std::uint32_t expected_version,
                                                                         ReadEntry read_entry) {
  NativeReader r(bytes);
  std::vector<Entry> entries;
  std::uint32_t version = 0;
  auto read = r.read_record(0, shape, [&](std::size_t field, std::size_t d) -> NativeReader::Result<void> {
    if (field == 0) {
      // Clearing makes a second `entries` field, if one is delivered, replace the first instead of
      // adding to it.
      entries.clear();
      // Each element is filled in place at the back of the vector; a failed read leaves a
      // half-filled one, but the error return below discards the whole list.
      return r.read_sequence(d, entry_name, [&](std::size_t ed) { return read_entry(r, ed, entries.emplace_back()); });
    }
    auto v = r.read_uint(d, UINT32_MAX, "u32");
    if (!v) return std::unexpected(std::move(v.error()));
    version = static_cast<std::uint32_t>(*v);
    return {};
  });
  if (!read) return std::unexpected(PersistenceError(PersistenceError::Deserialization{std::move(read.error())}));
  // The version is compared only after a full decode, so bytes that fit the shape but carry
  // another number yield VersionMismatch with both numbers rather than a Deserialization error.
  if (version != expected_version) {
    return std::unexpected(PersistenceError(PersistenceError::VersionMismatch{expected_version, version}));
  }
  return entries;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> announce_bytes_of(const std::optional<Bytes>& b) {
  // A wrong length counts as absent: a 31-byte hash asked for as 32 gives nullopt, neither cut nor
  // padded.
  if (!b || b->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

// The entry's key is the destination's own: SHA-256(name hash ‖ identity hash of the key) begins
// with the destination hash.
bool announce_key_binds(const RecentAnnounce& record, const std::array<std::uint8_t, 64>& key) {
  // The identity comes from the key itself, so a key with one changed byte gives another
  // destination hash and is refused.
  const wire::IdentityHash identity(crypto::truncated_hash(key));
  return identity::Destination::hash_from_name_hash(record.name_hash, identity) == record.destination;
}

}  // namespace

PersistedAnnounceCache build_announce_cache(std::span<const RecentAnnounce> records) {
  PersistedAnnounceCache out;
  out.entries.reserve(records.size());
  auto copy = [](const auto& maybe) -> std::optional<Bytes> {
    if (!maybe) return std::nullopt;
    return Bytes(maybe->begin(), maybe->end());
  };
  for (const RecentAnnounce& r : records) {
    PersistedAnnounceEntry& e = out.entries.emplace_back();
    e.destination_hash.assign(r.destination.bytes.begin(), r.destination.bytes.end());
    e.hops = r.hops;
    e.app_data = r.app_data;
    e.timestamp = r.received;
    e.public_key = copy(r.public_key);
    e.ratchet = copy(r.ratchet);
    e.packet_hash = copy(r.packet_hash);
    e.retained = r.retained;
    e.name_hash.assign(r.name_hash.begin(), r.name_hash.end());
    e.is_path_response = r.is_path_response;
    e.last_used = r.last_used;
  }
  return out;
}

Bytes encode(const PersistedAnnounceCache& cache) {
  msgpack::Writer w;
  w.array_header(2).array_header(static_cast<std::uint32_t>(cache.entries.size()));
  for (const auto& e : cache.entries) {
    // The header promises eleven values, so each step below has to write exactly one. That is why
    // an absent `last_used` becomes nil instead of being left out: with only ten values, a reader
    // would take the next entry's header as the eleventh.
    w.array_header(11);
    write_byte_array(w, e.destination_hash);
    w.uint64(e.hops);
    write_optional_byte_array(w, e.app_data);
    w.f64(e.timestamp);
    write_optional_byte_array(w, e.public_key);
    write_optional_byte_array(w, e.ratchet);
    write_optional_byte_array(w, e.packet_hash);
    w.boolean(e.retained);
    write_byte_array(w, e.name_hash);
    w.boolean(e.is_path_response);
    if (e.last_used) {
      w.f64(*e.last_used);
    } else {
      w.nil();
    }
  }
  w.uint64(cache.version);
  return w.take();
}

std::expected<std::vector<PersistedAnnounceEntry>, PersistenceError> decode_announce_cache(ByteSpan bytes) {
  return decode_announce_file<PersistedAnnounceEntry>(bytes, kAnnounceCacheShape, "struct PersistedAnnounceEntry",
                                                      kAnnounceCacheVersion, read_announce_entry);
}

std::expected<std::vector<LegacyPersistedAnnounceEntryV5>, PersistenceError> decode_announce_cache_legacy_v5(
    ByteSpan bytes) {
  return decode_announce_file<LegacyPersistedAnnounceEntryV5>(bytes, kAnnounceCacheV5Shape,
                                                              "struct LegacyPersistedAnnounceEntryV5",
                                                              kAnnounceCacheLegacyVersion, read_announce_entry_v5);
}

std::expected<void, PersistenceError> save_announce_cache(std::span<const RecentAnnounce> records,
                                                          const std::filesystem::path& target) {
  return atomic_write(target, build_announce_cache(records));
}

std::expected<std::vector<PersistedAnnounceEntry>, PersistenceError> load_announce_cache(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_announce_cache(*bytes);
}

std::expected<std::vector<LegacyPersistedAnnounceEntryV5>, PersistenceError> load_announce_cache_legacy_v5(
    const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_announce_cache_legacy_v5(*bytes);
}

std::vector<PersistedAnnounceEntry> migrate_legacy_announce_entries(std::vector<LegacyPersistedAnnounceEntryV5> entries,
                                                                    const std::filesystem::path& directory) {
  // Every old entry gives one new entry, in the same order, even when its packet is empty,
  // unparsable or cannot be written; such an entry merely lacks a packet hash.
  std::vector<PersistedAnnounceEntry> out;
  out.reserve(entries.size());
  for (auto& old : entries) {
    PersistedAnnounceEntry& e = out.emplace_back();
    if (!old.raw_packet.empty()) {
      if (auto parsed = wire::PacketHeader::unpack(old.raw_packet)) {
        const wire::PacketHash hash = wire::hash::packet_hash(old.raw_packet, parsed->first.header_type());
        // The old layout has no such field, so it is recovered from the packet's context.
        e.is_path_response = parsed->first.context == wire::PacketContext::PathResponse;
        // The hash is recorded only after the write reports success, so that a failed write leaves
        // no reference to a packet that was not stored.
        if (write_legacy_cached_announce_if_absent(directory, hash, old.raw_packet, std::nullopt)) {
          e.packet_hash = Bytes(hash.begin(), hash.end());
        }
      }
    }
    e.destination_hash = std::move(old.destination_hash);
    e.hops = old.hops;
    e.app_data = std::move(old.app_data);
    e.timestamp = old.timestamp;
    e.public_key = std::move(old.public_key);
    e.ratchet = std::move(old.ratchet);
    e.retained = old.retained;
    e.name_hash = std::move(old.name_hash);
    // The swap releases the buffer at once, where `clear` would keep its capacity, so memory falls
    // as packets are moved to disk instead of staying until the loop ends.
    Bytes().swap(old.raw_packet);
  }
  return out;
}

std::optional<AnnounceCacheRestore> restore_announce_cache(const std::filesystem::path& storage, double now,
                                                           std::unordered_map<wire::DestHash, RecentAnnounce>& table,
                                                           const std::unordered_set<wire::DestHash>* rebuilt) {
  const std::filesystem::path file = storage / "announce_cache.msgpack";
  if (!platform::file::stat(file.string())) return std::nullopt;
  std::vector<PersistedAnnounceEntry> entries;
  // The current layout is tried first and the older one only if that fails. `current` stays in
  // scope through the last branch, so when both fail the logged error is that of the current
  // layout.
  if (auto current = load_announce_cache(file)) {
    entries = std::move(*current);
  } else if (auto older = load_announce_cache_legacy_v5(file)) {
    entries = migrate_legacy_announce_entries(std::move(*older), announce_cache_dir(storage));
    log::debug("migrated legacy announce cache to disk-backed v6", {{"count", entries.size()}});
  } else {
    log::trace(joined("failed to load announce cache: ", current.error().message()));
    return std::nullopt;
  }

  AnnounceCacheRestore out;
  // Counts what the file held, before any filtering: of 10 well-formed entries with 2 expired and
  // 3 already known, 5 are restored.
  out.count = entries.size();
  for (auto& e : entries) {
    auto destination = wire::DestHash::from_slice(e.destination_hash);
    if (!destination) continue;
    const bool known = table.contains(*destination);
    // Age matters only for entries neither retained nor already in the table. An age equal to the
    // limit passes, and so does a timestamp ahead of `now`, whose age is negative.
    if (!e.retained && !known && now - e.timestamp > kAnnounceCacheMaxAgeSecs) {
      ++out.expired;
      continue;
    }
    // A record already in the table beats the file. One listed in `rebuilt` still takes two
    // fields: `retained` can be switched on but not off, and a missing `last_used` leaves the
    // present one. A destination repeated in the file lands here on its second turn, so its first
    // entry provides the record.
    if (known) {
      if (rebuilt != nullptr && rebuilt->contains(*destination)) {
        RecentAnnounce& record = table.at(*destination);
        record.retained = record.retained || e.retained;
        if (e.last_used) record.last_used = e.last_used;
      }
      continue;
    }
    RecentAnnounce record;
    record.destination = *destination;
    record.hops = e.hops;
    record.app_data = std::move(e.app_data);
    record.received = e.timestamp;
    record.retained = e.retained;
    record.is_path_response = e.is_path_response;
    record.last_used = e.last_used;
    // A name hash of another length is not copied. This has to come before the key check, which
    // computes with `record.name_hash` and compares with `record.destination`.
    if (e.name_hash.size() == record.name_hash.size()) std::copy(e.name_hash.begin(), e.name_hash.end(), record.name_hash.begin());
    record.packet_hash = announce_bytes_of<32>(e.packet_hash);
    // A key from disk reaches identity recall and encryption: it counts only when it makes the
    // destination, and the ratchet goes with it.
    if (auto key = announce_bytes_of<64>(e.public_key); key && announce_key_binds(record, *key)) {
      record.public_key = key;
      // Reached only with a key that fits; a ratchet of the wrong length is dropped while the key
      // stays.
      record.ratchet = announce_bytes_of<32>(e.ratchet);
    }
    table.emplace(*destination, std::move(record));
    // Lists only destinations added here; those merged into existing records are left out.
    out.restored.push_back(*destination);
  }
  log::debug("loaded announce cache entries from disk", {{"count", out.count}, {"expired", out.expired}});
  return out;
}

}  // namespace cvn::transport::persistence
