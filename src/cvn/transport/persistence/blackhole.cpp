/*
 * Stores the blackhole table in two msgpack layouts and reads both back: one versioned table file,
 * and a directory of map files, one per source. Saving walks the live table, while loading gives
 * plain entry lists that the caller has to apply. The table file goes through a field-by-field
 * reader that stops at the first fault; the directory goes through generic decoded values, where a
 * bad record or unreadable file is passed over. The table file keeps creation time and ttl,
 * whereas a directory record keeps one absolute expiry, from which a fresh ttl is worked out at
 * load time.
 */
#include "cvn/transport/persistence/blackhole.hpp"

#include "cvn/platform/file.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/platform/utf8.hpp"
#include "cvn/transport/persistence/codec.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <system_error>

namespace cvn::transport::persistence {

namespace msgpack = platform::msgpack;

namespace {

constexpr std::size_t kBlackholeDirNestingLimit = 1024;

// A field's position here is the number read_blackhole_entry switches on and the place
// encode_blackhole_table writes it at, so the three change together.
constexpr std::array<std::string_view, 5> kBlackholeEntryFields{"identity_hash", "created", "ttl", "reason",
                                                                "reason_label"};
constexpr std::array<bool, 5> kBlackholeEntryRequiredInMap{true, true, false, false, false};
constexpr RecordShape kBlackholeEntryShape{"PersistedBlackholeEntry", kBlackholeEntryFields, 3,
                                           kBlackholeEntryRequiredInMap, "a byte string"};
constexpr std::array<std::string_view, 2> kBlackholeTableFields{"entries", "version"};
constexpr std::array<bool, 2> kBlackholeTableRequiredInMap{true, true};
constexpr RecordShape kBlackholeTableShape{"PersistedBlackholeTable", kBlackholeTableFields, 2,
                                           kBlackholeTableRequiredInMap, "a sequence"};

// The view borrows the item's bytes, so it must not outlive them.
std::string_view blackhole_item_text(const msgpack::PullReader::Item& item) {
  return {reinterpret_cast<const char*>(item.bytes.data()), item.bytes.size()};
}

// Matches the serial spelling that encode_blackhole_table writes; directory files take their text
// from blackhole_reason_name and are read by parse_blackhole_reason instead.
NativeReader::Result<BlackholeReason> blackhole_reason_by_name(std::string_view name) {
  if (auto reason = blackhole_reason_from_serial_name(name)) return *reason;
  // The names in this message are fixed text, so a new reason has to be added here by hand.
  return std::unexpected(joined(joined("unknown variant `", name),
                                "`, expected one of `Manual`, `Malformed`, `RateLimit`, `ProtocolViolation`"));
}

// The name, its number, or a map of one name to nil.
NativeReader::Result<BlackholeReason> read_blackhole_reason(NativeReader& r, std::size_t depth) {
  auto item = r.next(depth);
  if (!item) return std::unexpected(std::move(item.error()));
  switch (item->type) {
    case msgpack::Value::Type::Str:
    case msgpack::Value::Type::Bin:
      return blackhole_reason_by_name(blackhole_item_text(*item));
    case msgpack::Value::Type::Int: {
      auto index = item->scalar.as_u64();
      // An integer with no unsigned 64-bit form leaves the index empty and ends in the same error
      // as an index past the last reason.
      auto reason = index ? blackhole_reason_from_index(*index) : std::nullopt;
      if (!reason) return std::unexpected(std::string("invalid value: integer, expected variant index 0 <= i < 4"));
      return *reason;
    }
    case msgpack::Value::Type::Map: {
      if (item->count != 1) return std::unexpected(std::string("invalid length: expected map with a single key"));
      auto key = r.next(depth + 1);
      if (!key) return std::unexpected(std::move(key.error()));
      if (key->type != msgpack::Value::Type::Str && key->type != msgpack::Value::Type::Bin) {
        return std::unexpected(std::string("invalid type: expected variant name"));
      }
      auto reason = blackhole_reason_by_name(blackhole_item_text(*key));
      if (!reason) return reason;
      // The nil carries no information but has to be consumed, or the next field would be read
      // from the middle of this map.
      auto unit = r.next(depth + 1);
      if (!unit) return std::unexpected(std::move(unit.error()));
      if (unit->type != msgpack::Value::Type::Nil) return std::unexpected(std::string("invalid type: expected unit"));
      return *reason;
    }
    default:
      return std::unexpected(std::string("invalid type: expected enum BlackholeReason"));
  }
}

// Moves a read value into its slot, or passes the error on and leaves the slot untouched. This
// lets each field of a record be one line, whatever its type.
template <class Slot, class Read>
NativeReader::Result<void> blackhole_store(Slot& slot, Read read) {
  if (!read) return std::unexpected(std::move(read.error()));
  slot = std::move(*read);
  return {};
}

NativeReader::Result<void> read_blackhole_entry(NativeReader& r, std::size_t depth, PersistedBlackholeEntry& e) {
  return r.read_record(depth, kBlackholeEntryShape, [&](std::size_t field, std::size_t d) -> NativeReader::Result<void> {
    switch (field) {
      case 0: return blackhole_store(e.identity_hash, r.read_bytes(d));
      case 1: return blackhole_store(e.created, r.read_f64(d));
      case 2: return blackhole_store(e.ttl, r.read_optional_f64(d));
      case 3: return blackhole_store(e.reason, read_blackhole_reason(r, d));
      default: return blackhole_store(e.reason_label, r.read_optional_str(d));
    }
  });
}

// The per-identity value of a directory file and of a manifest.
msgpack::Value blackhole_record_value(const wire::IdentityHash& source, const BlackholeEntry& entry) {
  msgpack::Value::Map fields;
  fields.reserve(3);
  fields.emplace_back(msgpack::Value("source"), msgpack::Value::bin(source.span()));
  // The expiry is absolute: created 900 with ttl 160 is written as 1060. An entry without a ttl
  // gets nil, which decode_legacy_blackhole_file reads as permanent.
  fields.emplace_back(msgpack::Value("until"), entry.ttl ? msgpack::Value(entry.created + *entry.ttl) : msgpack::Value());
  // A label takes precedence over the reason's name. Reading back stores whatever text is found as
  // the label, so an entry saved without one returns with its reason's name as label.
  fields.emplace_back(msgpack::Value("reason"),
                      msgpack::Value(entry.reason_label ? std::string_view(*entry.reason_label)
                                                        : blackhole_reason_name(entry.reason)));
  return msgpack::Value(std::move(fields));
}

}  // namespace

Bytes encode_blackhole_table(const BlackholeTable& table) {
  msgpack::Writer w;
  // The outer array is the entries and then the version; an empty table still writes both, with an
  // entries array of length zero.
  w.array_header(2).array_header(static_cast<std::uint32_t>(table.entries().size()));
  for (const auto& [identity, entry] : table.entries()) {
    w.array_header(5);
    write_byte_array(w, identity.span());
    w.f64(entry.created);
    if (entry.ttl) {
      w.f64(*entry.ttl);
    } else {
      // An absent ttl or label is written as nil, not left out, because the header above has
      // promised five values.
      w.nil();
    }
    w.str(blackhole_reason_serial_name(entry.reason));
    if (entry.reason_label) {
      w.str(*entry.reason_label);
    } else {
      w.nil();
    }
  }
  w.uint64(kBlackholeTableVersion);
  return w.take();
}

std::expected<std::vector<PersistedBlackholeEntry>, PersistenceError> decode_blackhole_table(ByteSpan bytes) {
  NativeReader r(bytes);
  std::vector<PersistedBlackholeEntry> entries;
  std::uint64_t version = 0;
  // The version follows the entries in the file, so it can only be tested once they are decoded. A
  // file whose entries do not fit the shape therefore fails as Deserialization, whatever its
  // version.
  auto read = r.read_record(0, kBlackholeTableShape, [&](std::size_t field, std::size_t d) -> NativeReader::Result<void> {
    if (field == 0) {
      entries.clear();
      return r.read_sequence(d, "struct PersistedBlackholeEntry", [&](std::size_t ed) {
        // The entry is appended before it is filled. A failed read can leave it half set, but then
        // the whole list is discarded.
        return read_blackhole_entry(r, ed, entries.emplace_back());
      });
    }
    // Bounding the value to 32 bits here makes the narrowing cast in the mismatch error below
    // lossless.
    return blackhole_store(version, r.read_uint(d, UINT32_MAX, "u32"));
  });
  if (!read) return std::unexpected(PersistenceError(PersistenceError::Deserialization{std::move(read.error())}));
  // Both versions share one entry shape. Version 3, for example, is refused with 2 expected and 3
  // found.
  if (version != 1 && version != kBlackholeTableVersion) {
    return std::unexpected(
        PersistenceError(PersistenceError::VersionMismatch{kBlackholeTableVersion, static_cast<std::uint32_t>(version)}));
  }
  return entries;
}

std::expected<void, PersistenceError> save_blackhole_table(const BlackholeTable& table,
                                                           const std::filesystem::path& target) {
  return write_encoded(target, encode_blackhole_table(table));
}

std::expected<std::vector<PersistedBlackholeEntry>, PersistenceError> load_blackhole_table(
    const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_blackhole_table(*bytes);
}

std::vector<LegacyBlackholeEntry> decode_legacy_blackhole_file(ByteSpan bytes, const wire::IdentityHash& source,
                                                               double now) {
  std::vector<LegacyBlackholeEntry> out;
  auto decoded = msgpack::decode_prefix(bytes, msgpack::Limits{bytes.size(), kBlackholeDirNestingLimit});
  if (!decoded) return out;
  const msgpack::Value::Map* root = decoded->value.as_map();
  if (root == nullptr) return out;
  for (const auto& [key, value] : *root) {
    auto key_bytes = key.as_bin();
    auto identity = key_bytes ? wire::IdentityHash::from_slice(*key_bytes) : std::nullopt;
    // A key that makes no identity hash, or a value that is not a map, costs only this record.
    if (!identity || !value.is_map()) continue;
    std::optional<double> until;
    if (const msgpack::Value* u = value.find("until")) {
      // The expiry may be stored as an integer or a float, so the integer form is tried first and
      // widened.
      if (auto i = u->as_i64()) {
        until = static_cast<double>(*i);
      } else {
        until = u->as_f64();  // any other type: permanent
      }
    }
    std::optional<double> ttl;
    if (until) {
      // An expiry equal to now already counts as past, and the negated comparison also drops NaN,
      // which a plain "until <= now" would let through.
      if (!(*until > now)) continue;
      ttl = *until - now;
    }
    LegacyBlackholeEntry& e = out.emplace_back();
    e.identity_hash = *identity;
    // The source is the one the caller derived from the file's name; the record's own "source"
    // field is not consulted.
    e.source = source;
    e.ttl = ttl;
    // Creation time and ttl are both rebased to the read time, which preserves the expiry: until
    // 1060 read at 1000 gives created 1000 and ttl 60, and saving that writes 1060 again, up to
    // rounding.
    e.created = now;
    if (const msgpack::Value* reason = value.find("reason")) {
      // A missing, non-text or invalid UTF-8 reason does not drop the record; it stays Manual with
      // no label.
      if (auto text = reason->as_str(); text && platform::utf8::valid(*text)) {
        e.reason = parse_blackhole_reason(*text);
        e.label = std::string(*text);
      }
    }
  }
  return out;
}

std::expected<void, PersistenceError> save_legacy_blackhole_files(const BlackholeTable& table,
                                                                  const wire::IdentityHash& local,
                                                                  const std::filesystem::path& directory) {
  if (auto made = platform::file::create_dir_all(directory.string(), 0777); !made) {
    return std::unexpected(PersistenceError(PersistenceError::Io{made.error()}));
  }
  msgpack::Value::Map local_records;
  std::map<wire::IdentityHash, msgpack::Value::Map> learned;
  for (const auto& [identity, entry] : table.entries()) {
    // An entry with no source counts as this node's own and is grouped with those that name the
    // local identity explicitly.
    const wire::IdentityHash source = entry.source.value_or(local);
    auto& records = source == local ? local_records : learned[source];
    records.emplace_back(msgpack::Value::bin(identity.span()), blackhole_record_value(source, entry));
  }
  // Writing the file even when there are no local records replaces an older one, whose entries
  // would otherwise return at the next load.
  if (auto w = write_value_file(directory / kLocalBlackholeFile, msgpack::Value(std::move(local_records))); !w) return w;
  for (auto& [source, records] : learned) {
    // The file name is the only link to the source on loading, so it has to stay in a form that
    // IdentityHash::from_hex accepts.
    if (auto w = write_value_file(directory / source.to_hex(), msgpack::Value(std::move(records))); !w) return w;
  }
  return {};
}

std::expected<std::vector<LegacyBlackholeEntry>, PersistenceError> load_legacy_blackhole_dir(
    const std::filesystem::path& directory, const wire::IdentityHash& local,
    std::span<const wire::IdentityHash> sources, double now) {
  namespace fs = std::filesystem;
  // Directory listing order is unspecified, so the two groups are collected apart and joined at
  // the end to keep local entries last.
  std::vector<LegacyBlackholeEntry> from_sources;
  std::vector<LegacyBlackholeEntry> from_local;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return from_sources;
    return std::unexpected(PersistenceError(PersistenceError::Io{platform::IoError::from_errno(ec.value())}));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing error partway ends the loop but keeps the records gathered so far.
    if (ec) break;
    std::error_code fec;
    // This test follows symbolic links, so a link to a regular file is read too.
    if (!it->is_regular_file(fec) || fec) continue;
    const std::string name = it->path().filename().string();
    if (!platform::utf8::valid(name)) continue;
    std::optional<wire::IdentityHash> source;
    if (name == kLocalBlackholeFile) {
      source = local;
    } else if (auto hash = wire::IdentityHash::from_hex(name);
               hash && std::find(sources.begin(), sources.end(), *hash) != sources.end()) {
      source = *hash;
    }
    if (!source) continue;
    // Through the regular-file open, as every routing file: the type seen in the listing can change
    // before the open, and a FIFO swapped in must not hold the routing actor.
    auto bytes = read_whole_file(it->path());
    if (!bytes) continue;
    auto records = decode_legacy_blackhole_file(*bytes, *source, now);
    // Grouping goes by source and not by file name, so a file named by the local hash, if that
    // hash is followed, joins the local group.
    auto& group = *source == local ? from_local : from_sources;
    group.insert(group.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  }
  from_sources.insert(from_sources.end(), std::make_move_iterator(from_local.begin()),
                      std::make_move_iterator(from_local.end()));
  return from_sources;
}

}  // namespace cvn::transport::persistence
