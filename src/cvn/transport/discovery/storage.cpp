// Record files of discovered interfaces: their codec, the write through a temporary file, and the
// listing that rates, sorts and prunes.
#include "cvn/transport/discovery/storage.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/utf8.hpp"

namespace cvn::transport {

namespace msgpack = platform::msgpack;
namespace file = platform::file;
using platform::IoError;

namespace {

using RecordMap = msgpack::Value::Map;

// The value of the last entry whose key is the str `key`.
const msgpack::Value* record_field(const RecordMap& map, std::string_view key) {
  const msgpack::Value* found = nullptr;
  for (const auto& [k, v] : map) {
    // A key of another kind is passed over and does not fail the record.
    const auto s = k.as_str();
    if (s && *s == key) found = &v;
  }
  return found;
}

// A missing value, another kind and a str with invalid UTF-8 all read as empty text, while bin
// bytes are converted lossily.
std::string record_text(const msgpack::Value* v) {
  if (v == nullptr) return {};
  if (auto s = v->as_str()) return platform::utf8::valid(*s) ? std::string(*s) : std::string();
  if (auto b = v->as_bin()) return discovery::from_utf8_lossy(*b);
  return {};
}

// Keeps an absent field apart from an empty one: a str with invalid UTF-8 is present and reads as
// empty text, but a number gives nothing.
std::optional<std::string> record_text_opt(const msgpack::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->as_str() || v->as_bin()) return record_text(v);
  return std::nullopt;
}

// Takes the hash as raw bin, or as hex text in a str or bin. The raw form is tried first, and a
// bin that is no whole hash is then read as hex. Whatever fits neither gives the default hash, so
// a bad id does not fail the record.
wire::IdentityHash record_hex16(const msgpack::Value* v) {
  if (v == nullptr) return {};
  std::string text;
  if (auto b = v->as_bin()) {
    if (auto whole = wire::IdentityHash::from_slice(*b)) return *whole;
    text = discovery::from_utf8_lossy(*b);
  } else if (auto s = v->as_str(); s && platform::utf8::valid(*s)) {
    text = std::string(*s);
  } else {
    return {};
  }
  return wire::IdentityHash::from_hex(text).value_or(wire::IdentityHash{});
}

// Integers are accepted as well, so a latitude stored as 52 reads as 52.0. Those beyond 2^53 may
// be rounded.
std::optional<double> record_f64(const msgpack::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (auto f = v->as_f64()) return *f;
  if (auto u = v->as_u64()) return static_cast<double>(*u);
  if (auto i = v->as_i64()) return static_cast<double>(*i);
  return std::nullopt;
}

// An integer clamped into [0, max]; nothing for a missing value or another kind.
std::optional<std::uint64_t> record_clamped(const msgpack::Value* v, std::uint64_t max) {
  if (v == nullptr) return std::nullopt;
  if (auto u = v->as_u64()) return std::min(*u, max);
  // as_u64 has already failed, so an integer that gets here is negative: -5 becomes 0.
  if (v->as_i64()) return 0;
  return std::nullopt;
}

// An integer clamped to `max`; nothing for a negative one, a missing value or another kind.
std::optional<std::uint64_t> record_unsigned(const msgpack::Value* v, std::uint64_t max) {
  if (v == nullptr) return std::nullopt;
  if (auto u = v->as_u64()) return std::min(*u, max);
  return std::nullopt;
}

// For a negative or NaN time the 0 returned is no real time, and before_epoch says so; list then
// gives each record age 0.
std::uint64_t record_wall_secs(double now, bool& before_epoch) {
  before_epoch = !(now >= 0.0);
  if (before_epoch) return 0;
  if (now >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(now);
}

// Record files are named by bare hex digits, so a dot after the first character marks another
// file, such as upsert's temporary one. A leading dot alone does not count: "abc.tmp" has an
// extension, ".abc" has none.
bool record_has_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot > 0;
}

}  // namespace

// list puts higher ranks first and only compares them, so just their order matters there. kStale
// and kUnrated share 0.
std::uint32_t DiscoveredInterface::status_rank() const {
  if (status == kAvailable) return 1000;
  if (status == kUnknown) return 100;
  return 0;
}

std::string StorageError::message() const {
  switch (kind_) {
    case Kind::Io: return "io: " + (io_ ? io_->message() : text_);
    case Kind::Decode: return "msgpack decode: " + text_;
    case Kind::Encode: return "msgpack encode: " + text_;
    case Kind::Shape: return "unexpected top-level msgpack shape";
  }
  return "storage error";
}

namespace discovery {

// Hashes the id's hex text, not its raw bytes, followed by the name. The digest names the record
// file, so another input here would leave stored records under names that upsert no longer looks
// for. Announces with the same id and name share one file, whichever source they came from.
crypto::Sha256Digest discovery_hash(const wire::IdentityHash& transport_id, std::string_view name) {
  const std::string hex = transport_id.to_hex();
  return crypto::sha256_concat({ByteSpan(reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size()),
                                ByteSpan(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())});
}

std::expected<Bytes, StorageError> encode_record(const DiscoveredInterface& r) {
  const DiscoveryInfo& i = r.info;
  // A msgpack map states its entry count up front, so this sum must match the optional writes
  // below. A new optional field needs a term here as well as its write.
  const std::uint32_t optional_count = (i.reachable_on ? 1 : 0) + (i.port ? 1 : 0) + (i.ifac_netname ? 1 : 0) +
                                       (i.ifac_netkey ? 1 : 0) + (i.frequency ? 1 : 0) + (i.bandwidth ? 1 : 0) +
                                       (i.sf ? 1 : 0) + (i.cr ? 1 : 0) + (i.modulation ? 1 : 0) + (i.channel ? 1 : 0);
  msgpack::Writer w;
  // The fixed 14 are eight fields before the coordinates, the three coordinates and three after
  // the optional ones. A record with only port and channel set has 16.
  w.map_header(14 + optional_count);
  w.str("type").str(i.interface_type);
  w.str("transport").boolean(i.transport);
  w.str("name").str(i.name);
  w.str("transport_id").str(i.transport_id.to_hex());
  w.str("network_id").str(r.network_id.to_hex());
  w.str("hops").uint64(r.hops);
  w.str("value").uint64(r.value);
  w.str("stamp").bin(r.stamp);
  for (const auto& [key, v] : {std::pair{"latitude", &i.latitude}, {"longitude", &i.longitude}, {"height", &i.height}}) {
    w.str(key);
    // An unset coordinate keeps its key with a nil value, which is why coordinates belong to the
    // fixed count.
    if (*v) w.f64(**v);
    else w.nil();
  }
  if (i.reachable_on) w.str("reachable_on").str(*i.reachable_on);
  if (i.port) w.str("port").uint64(*i.port);
  if (i.ifac_netname) w.str("ifac_netname").str(*i.ifac_netname);
  if (i.ifac_netkey) w.str("ifac_netkey").str(*i.ifac_netkey);
  if (i.frequency) w.str("frequency").uint64(*i.frequency);
  if (i.bandwidth) w.str("bandwidth").uint64(*i.bandwidth);
  if (i.sf) w.str("sf").uint64(*i.sf);
  if (i.cr) w.str("cr").uint64(*i.cr);
  if (i.modulation) w.str("modulation").str(*i.modulation);
  if (i.channel) w.str("channel").uint64(*i.channel);
  // The status is not written, since list works it out from last_heard at each read.
  w.str("discovered").uint64(r.discovered);
  w.str("last_heard").uint64(r.last_heard);
  w.str("heard_count").uint64(r.heard_count);
  return w.take();
}

// Only bytes that do not decode, or a top level that is no map, are errors. A missing or mistyped
// field falls back to a default or stays unset. list deletes files on these errors, so a stricter
// check here would also delete more records.
std::expected<DiscoveredInterface, StorageError> decode_record(ByteSpan bytes) {
  auto decoded = msgpack::decode_prefix(bytes, msgpack::Limits{bytes.size(), 1024});
  if (!decoded) return std::unexpected(StorageError::decode(decoded.error().message()));
  const RecordMap* map = decoded->value.as_map();
  if (map == nullptr) return std::unexpected(StorageError::shape());
  const auto f = [&](std::string_view key) { return record_field(*map, key); };
  DiscoveredInterface r;
  DiscoveryInfo& i = r.info;
  i.interface_type = record_text(f("type"));
  if (const auto* t = f("transport")) i.transport = t->as_bool().value_or(false);
  i.name = record_text(f("name"));
  i.transport_id = record_hex16(f("transport_id"));
  r.network_id = record_hex16(f("network_id"));
  // Clamped before the narrowing cast: 300 reads as 255, where the cast alone would give 44.
  r.hops = static_cast<std::uint8_t>(record_clamped(f("hops"), 255).value_or(0));
  r.value = static_cast<std::uint8_t>(record_clamped(f("value"), 255).value_or(0));
  if (const auto* s = f("stamp"); s != nullptr && s->as_bin()) {
    const ByteSpan b = *s->as_bin();
    r.stamp.assign(b.begin(), b.end());
  } else {
    // Only a missing or non-bin stamp gets this 32-byte filler; a bin stamp keeps the length it
    // has.
    r.stamp.assign(32, 0);
  }
  i.latitude = record_f64(f("latitude"));
  i.longitude = record_f64(f("longitude"));
  i.height = record_f64(f("height"));
  i.reachable_on = record_text_opt(f("reachable_on"));
  // A negative port stays unset instead of turning into 0, and 70000 is held at 65535.
  if (auto v = record_unsigned(f("port"), 65535)) i.port = static_cast<std::uint16_t>(*v);
  i.ifac_netname = record_text_opt(f("ifac_netname"));
  i.ifac_netkey = record_text_opt(f("ifac_netkey"));
  i.frequency = record_unsigned(f("frequency"), std::numeric_limits<std::uint64_t>::max());
  i.bandwidth = record_unsigned(f("bandwidth"), std::numeric_limits<std::uint64_t>::max());
  if (auto v = record_unsigned(f("sf"), 255)) i.sf = static_cast<std::uint8_t>(*v);
  if (auto v = record_unsigned(f("cr"), 255)) i.cr = static_cast<std::uint8_t>(*v);
  i.modulation = record_text_opt(f("modulation"));
  if (auto v = record_unsigned(f("channel"), 65535)) i.channel = static_cast<std::uint16_t>(*v);
  constexpr auto kAll = std::numeric_limits<std::uint64_t>::max();
  r.discovered = record_clamped(f("discovered"), kAll).value_or(0);
  r.last_heard = record_clamped(f("last_heard"), kAll).value_or(0);
  r.heard_count = record_clamped(f("heard_count"), kAll).value_or(0);
  return r;
}

}  // namespace discovery

std::expected<DiscoveryStore, StorageError> DiscoveryStore::open(const std::string& storage_dir,
                                                                 const platform::Clock& clock, RecordReader reader) {
  std::string dir = storage_dir;
  // "/a" and "/a/" both lead to "/a/discovery/interfaces"; an empty storage_dir gives a relative
  // path.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += "discovery/interfaces";
  if (auto made = file::create_dir_all(dir, 0777); !made) return std::unexpected(StorageError::io(made.error()));
  // The default reader is limited to kRecordFileBound; a reader passed in replaces it for every
  // record read.
  if (!reader) {
    reader = [](const std::string& path) { return file::read_regular_file(path, discovery::kRecordFileBound); };
  }
  return DiscoveryStore(std::move(dir), clock, std::move(reader));
}

// Hex digits hold neither dot nor slash, so whatever name was announced, the file lies directly in
// dir_ and list takes it for a record.
std::string DiscoveryStore::record_path(const DiscoveredInterface& record) const {
  return dir_ + "/" + platform::hex::encode(discovery::discovery_hash(record.info.transport_id, record.info.name));
}

// A failed read gives an Io error, bytes that are no record give Decode or Shape. upsert and list
// both act on that difference.
std::expected<DiscoveredInterface, StorageError> DiscoveryStore::load_raw(const std::string& path) const {
  auto bytes = reader_(path);
  if (!bytes) return std::unexpected(StorageError::io(bytes.error()));
  return discovery::decode_record(*bytes);
}

// Merges the record with the file already at its path, then writes a temporary file and renames it
// over the old one. Nothing here locks the read and the write together, so callers must keep
// upserts apart, as accept_material does with store_lock.
std::expected<void, StorageError> DiscoveryStore::upsert(DiscoveredInterface record) const {
  const std::string path = record_path(record);
  if (auto stored = load_raw(path)) {
    record.discovered = stored->discovered;
    record.heard_count = stored->heard_count == std::numeric_limits<std::uint64_t>::max() ? stored->heard_count
                                                                                           : stored->heard_count + 1;
  } else {
    // A stored record that cannot be read or decoded is started over with count 1, but it is not
    // new for the bound, since its file already takes a place.
    record.heard_count = 1;
    // Anyone who pays the stamp can announce names without end; a new record must find room.
    const bool is_new = stored.error().io_error() && stored.error().io_error()->kind() == IoError::Kind::NotFound;
    // The room left is counted again only when the last count's is used up, so a store far from
    // its bound is listed once in a while, not at every new record.
    if (is_new && room_->load() <= 0) {
      auto names = file::list_dir(dir_);
      if (!names) return std::unexpected(StorageError::io(names.error()));
      const auto records = std::ranges::count_if(*names, [](const std::string& n) { return !record_has_extension(n); });
      // Signed because the directory may hold more than the bound: two records too many give -2,
      // and the new one is refused.
      room_->store(static_cast<std::int64_t>(discovery::kMaxStoredRecords) - static_cast<std::int64_t>(records));
      if (room_->load() <= 0) {
        return std::unexpected(StorageError::io(IoError(IoError::Kind::Other, "discovered-interface store is full")));
      }
    }
    // Taken before the write, so a failed write leaves the count too low, and files removed by
    // list do not raise it. The recount at zero corrects both.
    if (is_new) room_->fetch_sub(1);
  }
  auto bytes = discovery::encode_record(record);
  if (!bytes) return std::unexpected(bytes.error());
  // The record holds the access-code passphrase: a leftover temporary file (or a link there) must
  // lend it neither its mode nor its target, so it goes first and the new one is made exclusively.
  const std::string tmp = path + ".tmp";
  // No leftover file is the normal case; another failure ends the call with the old record
  // untouched.
  if (auto gone = file::unlink(tmp); !gone && gone.error().kind() != IoError::Kind::NotFound) {
    return std::unexpected(StorageError::io(gone.error()));
  }
  auto fd = file::create_new(tmp, 0600);
  if (!fd) return std::unexpected(StorageError::io(fd.error()));
  auto written = file::write_all(*fd, *bytes);
  // A close error counts as a failed write, because the system may report a delayed one only then.
  // If write_all fails, closed holds success and the error is taken from written.
  auto closed = written ? fd->close() : std::expected<void, IoError>();
  if (!written || !closed) {
    (void)file::unlink(tmp);
    return std::unexpected(StorageError::io(!written ? written.error() : closed.error()));
  }
  // Until this step the old record is still in place, so a failure before it loses nothing already
  // stored.
  if (auto moved = file::rename(tmp, path); !moved) {
    (void)file::unlink(tmp);
    return std::unexpected(StorageError::io(moved.error()));
  }
  return {};
}

// Changes the directory although it is const: files that are no record, come from a source outside
// the list or are too old are deleted on the way. Calling it with a narrower source list therefore
// removes the other sources' records.
std::expected<std::vector<DiscoveredInterface>, StorageError> DiscoveryStore::list(
    const std::optional<std::vector<wire::IdentityHash>>& sources) const {
  bool before_epoch = false;
  const std::uint64_t now = record_wall_secs(clock_->now_f64(), before_epoch);
  auto names = file::list_dir(dir_);
  if (!names) {
    // A directory that does not exist holds no records, so this is an empty list and not an error.
    if (names.error().kind() == IoError::Kind::NotFound) return std::vector<DiscoveredInterface>();
    return std::unexpected(StorageError::io(names.error()));
  }
  std::vector<DiscoveredInterface> kept;
  for (const std::string& name : *names) {
    if (record_has_extension(name)) continue;
    const std::string path = dir_ + "/" + name;
    // lstat does not follow links, so a symbolic link is skipped even if it points to a regular
    // file.
    auto st = file::lstat(path);
    if (!st || st->type != platform::FileType::Regular) continue;
    auto record = load_raw(path);
    if (!record) {
      // A passing read failure (EIO, EMFILE) says nothing about the record: only bytes that were
      // read and are not a record are removed.
      if (record.error().kind() != StorageError::Kind::Io) (void)file::unlink(path);
      continue;
    }
    if (sources && std::find(sources->begin(), sources->end(), record->network_id) == sources->end()) {
      (void)file::unlink(path);
      continue;
    }
    // The subtraction is unsigned: last_heard 100 with now at 90 would wrap to a huge age and the
    // record would be deleted, so a time ahead of the clock counts as age 0.
    const std::uint64_t age = before_epoch || record->last_heard > now ? 0 : now - record->last_heard;
    if (age > discovery::kForgetAfterSecs) {
      (void)file::unlink(path);
      continue;
    }
    // Tested from the freshest bound on, each inclusive: an age of exactly kAvailableWithinSecs is
    // still available.
    record->status = age <= discovery::kAvailableWithinSecs ? DiscoveredInterface::kAvailable
                     : age <= discovery::kUnknownWithinSecs ? DiscoveredInterface::kUnknown
                                                            : DiscoveredInterface::kStale;
    kept.push_back(std::move(*record));
  }
  // An available record of value 16 comes before an unknown one of value 20, as value only decides
  // within a rank. Full ties keep the order of the directory listing.
  std::stable_sort(kept.begin(), kept.end(), [](const DiscoveredInterface& a, const DiscoveredInterface& b) {
    if (a.status_rank() != b.status_rank()) return a.status_rank() > b.status_rank();
    if (a.value != b.value) return a.value > b.value;
    return a.last_heard > b.last_heard;
  });
  return kept;
}

}  // namespace cvn::transport
