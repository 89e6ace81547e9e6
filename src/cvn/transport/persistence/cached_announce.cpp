/*
 * Keeps raw announce packets on disk, one file per packet named by its hash, and rebuilds announce
 * records from them. A file is a msgpack array of the packet and the name of the interface, or
 * nil. Writing goes through a temporary file and a rename, so the final name appears only once the
 * content is written. Reading may first ask an in-memory index, then looks at the disk and
 * decodes, and gives an empty optional for an absent file but an error for a damaged one. The
 * sweep deletes old files whose hashes are not in the caller's keep set.
 */
#include "cvn/transport/persistence/cached_announce.hpp"

#include "cvn/identity/announce.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/persistence/persistence.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/platform/utf8.hpp"
#include "cvn/wire/context.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace cvn::transport::persistence {

namespace {

namespace msgpack = platform::msgpack;

constexpr std::size_t kCachedAnnounceNesting = 1024;

// Adds the item count for arrays, since an array that is too short fails the same test as a value
// of another type and the message should tell them apart.
std::string describe_cached_value(const msgpack::Value& v) {
  std::string out(msgpack::to_string(v.type()));
  if (const auto* a = v.as_array()) out.append("(").append(std::to_string(a->size())).append(" items)");
  return out;
}

}  // namespace

std::filesystem::path announce_cache_dir(const std::filesystem::path& storage) {
  return storage / "cache" / "announces";
}

// The index lookup compares this hex text with lower-cased file names, so the encoding has to be
// lower case.
std::filesystem::path cached_announce_path(const std::filesystem::path& directory, const wire::PacketHash& hash) {
  return directory / platform::hex::encode(hash);
}

Bytes encode_cached_announce(ByteSpan raw, const std::optional<std::string>& interface_name) {
  msgpack::Writer w;
  w.array_header(2).bin(raw);
  if (interface_name) {
    w.str(*interface_name);
  } else {
    w.nil();
  }
  return w.take();
}

std::expected<std::optional<LegacyCachedAnnounce>, PersistenceError> load_legacy_cached_announce(
    const std::filesystem::path& directory, const wire::PacketHash& hash) {
  const std::string path = cached_announce_path(directory, hash).string();
  // Whatever makes lstat give nothing counts as absent, not as an error.
  if (!platform::file::lstat(path)) return std::optional<LegacyCachedAnnounce>();
  auto bytes = identity::persistence::read_file_bounded(path, kCachedAnnounceFileLimit);
  if (!bytes) return std::unexpected(PersistenceError(PersistenceError::Io{bytes.error()}));
  if (!*bytes) return std::optional<LegacyCachedAnnounce>();  // removed between the two looks
  auto decoded = decode_legacy_cached_announce(**bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional<LegacyCachedAnnounce>(std::move(*decoded));
}

std::expected<LegacyCachedAnnounce, PersistenceError> decode_legacy_cached_announce(ByteSpan bytes) {
  auto value = msgpack::decode_prefix(bytes, msgpack::Limits{bytes.size(), kCachedAnnounceNesting});
  if (!value) return std::unexpected(PersistenceError(PersistenceError::Deserialization{value.error().message()}));
  const msgpack::Value& v = value->value;
  const auto* items = v.as_array();
  // Items past the second are tolerated and ignored.
  if (items == nullptr || items->size() < 2) {
    return std::unexpected(
        PersistenceError(PersistenceError::Deserialization{joined("expected cached announce array, got ", describe_cached_value(v))}));
  }
  auto raw = (*items)[0].as_bin();
  if (!raw) {
    return std::unexpected(PersistenceError(PersistenceError::Deserialization{"cached announce raw packet was not binary"}));
  }
  LegacyCachedAnnounce out{Bytes(raw->begin(), raw->end()), std::nullopt};
  // The interface name is optional: nil, another type or invalid UTF-8 only leaves it empty, while
  // a bad packet item fails the file.
  if (auto name = (*items)[1].as_str(); name && platform::utf8::valid(*name)) out.interface_name = std::string(*name);
  return out;
}

namespace {

// The packet hash a cached announce file's name gives: 64 hexadecimal digits of either case.
std::optional<wire::PacketHash> hash_of_cached_name(const std::string& name) {
  wire::PacketHash hash{};
  // The length test comes first because the loop below indexes two characters per hash byte
  // without checking.
  if (name.size() != 2 * hash.size()) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hash.size(); ++i) {
    const int hi = digit(name[2 * i]);
    const int lo = digit(name[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit of a pair is the high half: "1f" gives 1 * 16 + 15 = 31.
    hash[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return hash;
}

}  // namespace

// Returns the files removed over all passes and the largest number of regular files seen in a
// single pass. A missing or unlistable directory ends the sweep with what was counted so far, at
// first two zeros.
std::pair<std::size_t, std::size_t> sweep_announce_cache(const std::filesystem::path& storage,
                                                         const PacketHashKeepSet& keep,
                                                         double min_age_secs) {
  namespace fs = std::filesystem;
  const fs::path directory = announce_cache_dir(storage);
  // Taken once for all passes, so a file written while the sweep runs is not older than this and
  // stays, even with a minimum age of zero.
  const auto started = fs::file_time_type::clock::now();
  std::size_t removed = 0;
  std::size_t total = 0;
  for (;;) {
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) break;
    std::size_t files = 0;
    std::size_t removed_now = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      // The status of the entry itself is asked, so symbolic links are neither counted nor
      // removed.
      const auto status = it->symlink_status(sec);
      if (sec || !fs::is_regular_file(status)) continue;
      ++files;
      // A name that is not a packet hash cannot be in the keep set, so leftovers such as temporary
      // files are judged by age alone.
      if (auto hash = hash_of_cached_name(it->path().filename().string()); hash && keep.contains(*hash)) continue;
      const auto modified = fs::last_write_time(it->path(), sec);
      if (sec || !(modified < started)) continue;
      // With a minimum age of 60, a file 59 seconds old stays and one exactly 60 seconds old goes.
      if (std::chrono::duration<double>(started - modified).count() < min_age_secs) continue;
      if (fs::remove(it->path(), sec) && !sec) ++removed_now;
    }
    removed += removed_now;
    // Later passes see fewer files, so the maximum is kept and not the sum. With five files, three
    // of them stale, a first pass that removes all three is followed by one that removes none, and
    // the result is 3 and 5.
    total = std::max(total, files);
    // Removing entries while listing may hide others from the same listing: look again.
    if (removed_now == 0) break;
  }
  return {removed, total};
}

std::expected<void, PersistenceError> write_legacy_cached_announce_if_absent(
    const std::filesystem::path& directory, const wire::PacketHash& hash, ByteSpan raw,
    const std::optional<std::string>& interface_name) {
  namespace file = platform::file;
  const std::string target = cached_announce_path(directory, hash).string();
  // The name is the packet's hash, so an existing file is left as it is, including the interface
  // name it was first saved with.
  if (file::lstat(target)) return {};
  if (auto made = file::create_dir_all(directory.string(), 0777); !made) {
    return std::unexpected(PersistenceError(PersistenceError::Io{made.error()}));
  }
  const Bytes content = encode_cached_announce(raw, interface_name);
  // The temporary file sits beside the target so that the rename stays within one filesystem. Its
  // name is 68 characters long, so neither the index nor hash_of_cached_name takes it for a cached
  // announce.
  const std::string temp = joined(target, ".tmp");
  auto io = [](platform::IoError e) { return std::unexpected(PersistenceError(PersistenceError::Io{std::move(e)})); };
  auto fd = file::open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return io(fd.error());
  if (auto w = file::write_all(*fd, content); !w) return io(w.error());
  // The content has to reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  if (auto f = file::fsync(*fd); !f) return io(f.error());
  if (auto c = fd->close(); !c) return io(c.error());
  if (auto r = file::rename(temp, target); !r) return io(r.error());
  return {};
}

std::optional<CachedAnnounceIndex> legacy_announce_cache_index(const std::filesystem::path& directory) {
  namespace fs = std::filesystem;
  CachedAnnounceIndex index;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) {
    // A missing directory is a known empty cache, whereas an empty optional means the listing
    // failed and nothing can be said about which files exist.
    if (ec == std::errc::no_such_file_or_directory) return index;
    return std::nullopt;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() != 64 || !platform::utf8::valid(ByteSpan(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()))) {
      continue;
    }
    bool hex = true;
    for (char& c : name) {
      // Lower-casing here lets a name match the text that cached_announce_path produces. File type
      // is not checked, so a hit is only a hint.
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    if (hex) index.insert(std::move(name));
  }
  return index;
}

std::expected<std::optional<LegacyCachedAnnounce>, PersistenceError> load_indexed_legacy_cached_announce(
    const std::filesystem::path& directory, const CachedAnnounceIndex* index, const wire::PacketHash& hash) {
  // A null index means none is available and the disk is asked directly. A hit still goes through
  // the full load, so a file removed since indexing gives nothing.
  if (index != nullptr && !index->contains(platform::hex::encode(hash))) return std::optional<LegacyCachedAnnounce>();
  return load_legacy_cached_announce(directory, hash);
}

// Fills the record in stages and returns what it has at the first failed check. Destination, hops
// and time are set in every case, the packet hash once the header is an announce for this
// destination, and the keys and app data only at the end.
RecentAnnounce recent_announce_from_cached_packet(const wire::DestHash& destination, std::uint8_t hops,
                                                  LegacyCachedAnnounce cached, double timestamp) {
  RecentAnnounce out;
  out.destination = destination;
  out.hops = hops;
  out.received = timestamp;
  const Bytes raw = std::move(cached.raw);
  auto parsed = wire::PacketHeader::unpack(raw);
  if (!parsed) return out;
  const auto& [header, header_len] = *parsed;
  if (header.packet_type != wire::PacketType::Announce || header.dest_hash() != destination) return out;
  // The hash is computed from the packet itself, and it stays in the record even if the announce
  // data below fails its checks.
  out.packet_hash = wire::hash::packet_hash(raw, header.header_type());
  out.is_path_response = header.context == wire::PacketContext::PathResponse;
  auto data = identity::AnnounceData::unpack(ByteSpan(raw).subspan(header_len), header.context_flag);
  if (!data) return out;
  // A stored file is not trusted further than a received packet: a key that does not sign the
  // announce, or does not make the destination, must not reach identity recall or encryption.
  auto announcer = data->verify_signature(destination);
  // The order matters: the binding check needs the announcer that the signature check yields.
  if (!announcer || !data->validate_destination_binding(destination, *announcer)) return out;
  out.public_key = data->public_key;
  out.name_hash = data->name_hash;
  out.ratchet = data->ratchet;
  out.app_data = std::move(data->app_data);
  return out;
}

}  // namespace cvn::transport::persistence
