// Loading both known-destinations layouts and saving the compatibility layout.
#include "cvn/identity/known_destinations.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/persistence/persistence.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/platform/utf8.hpp"

namespace cvn::identity {

namespace {

namespace mp = platform::msgpack;
using platform::IoError;

// Reads a known-destinations file into a table keyed by destination hash and writes the table
// back. from_bytes chooses a parser by the first four bytes, and a malformed entry fails the load
// instead of yielding a partial table. Content that parses but cannot be kept, such as a duplicate
// or trailing bytes, clears the `whole` flag, which from_bytes records in the table. Saving
// produces MessagePack, so a native file comes back in the other layout. Marking entries as
// retained changes only the table in memory until save writes it out.
constexpr std::uint8_t kMagic[4] = {'C', 'v', 'n', 0x03};
// 16 + 8 + 32 + 64 + 1 + 4 bytes. App data of variable length and one retained byte follow, so the
// smallest entry takes 126.
constexpr std::size_t kEntryFixed = 125;  // hash, time, packet hash, key, flag, length
constexpr std::size_t kKnownDestinationsNestingBound = 1024;

std::unexpected<IoError> malformed(const std::string& why) {
  return std::unexpected(IoError(IoError::Kind::InvalidData, "known-destinations file is malformed: " + why));
}

std::uint32_t u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

double f64_le(const std::uint8_t* p) {
  std::uint64_t bits = 0;
  // Starts at the highest byte so that p[0] ends up lowest, whatever the host's byte order.
  for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
  return std::bit_cast<double>(bits);
}

// bin, or str that is valid UTF-8.
std::optional<ByteSpan> byte_string(const mp::PullReader::Item& item) {
  if (item.type == mp::Value::Type::Bin) return item.bytes;
  if (item.type == mp::Value::Type::Str &&
      platform::utf8::valid(std::string_view(reinterpret_cast<const char*>(item.bytes.data()), item.bytes.size()))) {
    return item.bytes;
  }
  return std::nullopt;
}

std::optional<double> number(const mp::PullReader::Item& item) {
  const mp::Value& v = item.scalar;
  if (auto d = v.as_f64()) return d;
  if (auto u = v.as_u64()) return static_cast<double>(*u);
  if (auto i = v.as_i64()) return static_cast<double>(*i);
  return std::nullopt;
}

std::expected<KnownDestinations, IoError> parse_native(ByteSpan content, bool& whole) {
  KnownDestinations table;
  if (content.size() < 8) return malformed("native header is truncated");
  const std::uint32_t count = u32_le(content.data() + 4);
  std::size_t at = 8;
  for (std::uint32_t i = 0; i < count; ++i) {
    // `at` never passes the end, because each entry's full length is checked before it is added,
    // so this subtraction cannot wrap.
    const std::size_t left = content.size() - at;
    const auto truncated = [&] {
      return malformed("native entry " + std::to_string(i + 1) + " of " + std::to_string(count) + " is truncated");
    };
    if (left < kEntryFixed) return truncated();
    const std::uint8_t* e = content.data() + at;
    const bool has_app_data = e[120] == 1;
    // Held in 64 bits so that adding 1 to the largest stored length does not wrap to 0 and slip
    // past the bounds check. The length field is ignored unless the flag is exactly 1.
    const std::uint64_t app_len = has_app_data ? u32_le(e + 121) : 0;
    // The extra 1 is the retained byte after the app data: 10 bytes of app data need 11 here, and
    // the next entry starts 136 bytes on.
    if (left - kEntryFixed < app_len + 1) return truncated();

    KnownDestination d;
    d.timestamp = f64_le(e + 16);
    std::memcpy(d.packet_hash.data(), e + 24, d.packet_hash.size());
    std::memcpy(d.public_key.data(), e + 56, d.public_key.size());
    if (has_app_data) d.app_data = Bytes(e + kEntryFixed, e + kEntryFixed + app_len);
    d.retained = e[kEntryFixed + app_len] != 0;
    // A repeated hash keeps the later entry and the earlier one is lost, so the table no longer
    // covers the whole content.
    if (!table.entries().insert_or_assign(*wire::DestHash::from_slice(ByteSpan(e, 16)), std::move(d)).second) {
      whole = false;
    }
    at += kEntryFixed + static_cast<std::size_t>(app_len) + 1;
  }
  if (at != content.size()) whole = false;
  return table;
}

// Entry by entry over the pull reader: no tree of the whole file is built (a tree of one-byte
// elements takes some fifty times the file's size), and elements past the fifth are skipped
// without being decoded into values.
std::expected<KnownDestinations, IoError> parse_compat(ByteSpan content, bool& whole) {
  const mp::Limits limits{content.size(), kKnownDestinationsNestingBound};
  // Checked whole first, so undecodable content is reported as such wherever it lies.
  if (auto checked = mp::PullReader(content, limits).skip(0); !checked) {
    return malformed("not MessagePack (" + checked.error().message() + ")");
  }
  mp::PullReader r(content, limits);
  // The value decodes, so reading it again only fails on a broken invariant.
  const auto lost = [] {
    platform::log::error("known-destinations reader lost its place in a checked file", {});
    std::abort();
  };
  // Depth is 0 for the root map, 1 for its keys and values, 2 for the elements of an entry.
  const auto next = [&](std::size_t depth) {
    auto item = r.next(depth);
    if (!item) lost();
    return std::move(*item);
  };
  const auto skip = [&](std::size_t depth, std::uint64_t count) {
    if (!r.skip(depth, count)) lost();
  };

  const auto root = next(0);
  if (root.type != mp::Value::Type::Map) return malformed("the top level is not a map");
  KnownDestinations table;
  for (std::uint64_t pair = 0; pair < root.count; ++pair) {
    const auto key = next(1);
    auto key_bytes = byte_string(key);
    if (!key_bytes) return malformed("a key is neither bin nor UTF-8 str");
    // Keys of another length are skipped with their values, whatever those hold.
    if (key_bytes->size() != 16) {
      whole = false;
      // Steps over the value too; without it the next loop turn would read that value as a key.
      skip(1, 1);
      continue;
    }
    const auto hash = *wire::DestHash::from_slice(*key_bytes);
    const auto bad = [&](const char* why) { return malformed("entry " + hash.to_hex() + ": " + why); };

    const auto fields = next(1);
    // Four elements suffice: an entry without the retained marker still loads, with `retained`
    // left at its default.
    if (fields.type != mp::Value::Type::Array || fields.count < 4) return bad("not an array of at least 4 elements");
    KnownDestination d;
    auto time = number(next(2));
    if (!time) return bad("time is not a number");
    d.timestamp = *time;
    auto packet_hash = byte_string(next(2));
    if (!packet_hash || packet_hash->size() != d.packet_hash.size()) return bad("packet hash is not 32 bytes of bin or UTF-8 str");
    std::copy(packet_hash->begin(), packet_hash->end(), d.packet_hash.begin());
    auto public_key = byte_string(next(2));
    if (!public_key || public_key->size() != d.public_key.size()) return bad("public key is not 64 bytes of bin or UTF-8 str");
    std::copy(public_key->begin(), public_key->end(), d.public_key.begin());
    const auto app_item = next(2);
    if (app_item.type != mp::Value::Type::Nil) {
      auto app_data = byte_string(app_item);
      if (!app_data) return bad("app data is neither nil, bin nor UTF-8 str");
      d.app_data = Bytes(app_data->begin(), app_data->end());
    }
    if (fields.count > 4) {
      auto marker = number(next(2));
      if (!marker) return bad("retained marker is not a number");
      // to_bytes writes -1 for retained and 0 otherwise; on reading, any negative number counts.
      d.retained = *marker < 0;
      if (fields.count > 5) whole = false;
      // Moves the reader past the surplus so the next key is read from the right place: 7 elements
      // skip 2, and 5 skip none.
      skip(2, fields.count - 5);
    }
    if (!table.entries().insert_or_assign(hash, std::move(d)).second) whole = false;
  }
  if (r.pos() != content.size()) whole = false;
  return table;
}

}  // namespace

std::expected<KnownDestinations, IoError> KnownDestinations::from_bytes(ByteSpan content) {
  if (content.empty()) return KnownDestinations();
  // The layouts cannot be confused: 'C' is 0x43, a small integer in MessagePack, while the
  // compatibility layout has to start with a map.
  if (content.size() >= 4 && std::equal(std::begin(kMagic), std::end(kMagic), content.begin())) {
    bool whole = true;
    auto table = parse_native(content, whole);
    if (table) table->holds_whole_content_ = whole;
    return table;
  }
  bool whole = true;
  auto table = parse_compat(content, whole);
  if (table) table->holds_whole_content_ = whole;
  return table;
}

std::expected<KnownDestinations, IoError> KnownDestinations::load(const std::string& path) {
  auto content = persistence::read_file_bounded(path, kKnownDestinationsFileLimit);
  if (!content) return std::unexpected(content.error());
  // An absent file loads as an empty table, as empty content does.
  if (!*content) return KnownDestinations();
  return from_bytes(**content);
}

Bytes KnownDestinations::to_bytes() const {
  mp::Writer w;
  w.map_header(static_cast<std::uint32_t>(entries_.size()));
  for (const auto& [hash, d] : entries_) {
    // The header promises five elements, so five values must follow on either path; absent app
    // data holds its place as nil.
    w.bin(hash.span()).array_header(5).f64(d.timestamp).bin(d.packet_hash).bin(d.public_key);
    if (d.app_data) {
      w.bin(*d.app_data);
    } else {
      w.nil();
    }
    w.int64(d.retained ? -1 : 0);
  }
  return w.take();
}

std::expected<void, IoError> KnownDestinations::save(const std::string& path) const {
  return persistence::atomic_write(path, to_bytes());
}

std::size_t KnownDestinations::retain_identity(const wire::IdentityHash& identity_hash) {
  std::size_t marked = 0;
  for (auto& [hash, d] : entries_) {
    // The same hash over the 64 key bytes that names an Identity. Entries already retained are
    // counted as well, and no mark is cleared here.
    if (crypto::truncated_hash(d.public_key) == identity_hash.bytes) {
      d.retained = true;
      ++marked;
    }
  }
  return marked;
}

std::expected<std::size_t, IoError> KnownDestinations::retain_identity_in_file(const std::string& path,
                                                                               const wire::IdentityHash& identity_hash) {
  auto table = load(path);
  if (!table) return std::unexpected(table.error());
  const std::size_t marked = table->retain_identity(identity_hash);
  // Saves even when nothing was marked, so an absent file is created holding an empty map.
  if (auto saved = table->save(path); !saved) return std::unexpected(saved.error());
  return marked;
}

}  // namespace cvn::identity
