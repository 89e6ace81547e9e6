#include "cvn/transport/persistence/cached_announce.hpp"

#include "cvn/identity/persistence/persistence.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/platform/utf8.hpp"

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <system_error>

namespace cvn::transport::persistence {

namespace {

namespace msgpack = platform::msgpack;

constexpr std::size_t kCachedAnnounceNesting = 1024;

std::string describe_cached_value(const msgpack::Value& v) {
  std::string out(msgpack::to_string(v.type()));
  if (const auto* a = v.as_array()) out.append("(").append(std::to_string(a->size())).append(" items)");
  return out;
}

}  // namespace

std::filesystem::path announce_cache_dir(const std::filesystem::path& storage) {
  return storage / "cache" / "announces";
}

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
  if (!platform::file::lstat(path)) return std::optional<LegacyCachedAnnounce>();
  auto bytes = identity::persistence::read_file_bounded(path, kCachedAnnounceFileLimit);
  if (!bytes) return std::unexpected(PersistenceError(PersistenceError::Io{bytes.error()}));
  if (!*bytes) return std::optional<LegacyCachedAnnounce>();  // removed between the two looks
  auto value = msgpack::decode_prefix(**bytes, msgpack::Limits{(*bytes)->size(), kCachedAnnounceNesting});
  if (!value) return std::unexpected(PersistenceError(PersistenceError::Deserialization{value.error().message()}));
  const msgpack::Value& v = value->value;
  const auto* items = v.as_array();
  if (items == nullptr || items->size() < 2) {
    return std::unexpected(
        PersistenceError(PersistenceError::Deserialization{joined("expected cached announce array, got ", describe_cached_value(v))}));
  }
  auto raw = (*items)[0].as_bin();
  if (!raw) {
    return std::unexpected(PersistenceError(PersistenceError::Deserialization{"cached announce raw packet was not binary"}));
  }
  LegacyCachedAnnounce out{Bytes(raw->begin(), raw->end()), std::nullopt};
  if (auto name = (*items)[1].as_str(); name && platform::utf8::valid(*name)) out.interface_name = std::string(*name);
  return std::optional<LegacyCachedAnnounce>(std::move(out));
}

std::pair<std::size_t, std::size_t> sweep_announce_cache(const std::filesystem::path& storage,
                                                         const PacketHashKeepSet& keep,
                                                         double min_age_secs) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::size_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(announce_cache_dir(storage), ec);
  if (ec) return {0, 0};
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() != 64) continue;
    auto decoded = platform::hex::decode(name);
    if (!decoded || decoded->size() != 32) continue;
    ++total;
    wire::PacketHash hash{};
    std::copy(decoded->begin(), decoded->end(), hash.begin());
    if (keep.contains(hash)) continue;
    std::error_code tec;
    const auto modified = fs::last_write_time(it->path(), tec);
    if (tec) continue;
    const double age = std::chrono::duration<double>(now - modified).count();
    if (!(age >= min_age_secs)) continue;
    if (fs::remove(it->path(), tec) && !tec) ++removed;
  }
  return {removed, total};
}

std::expected<void, PersistenceError> write_legacy_cached_announce_if_absent(
    const std::filesystem::path& directory, const wire::PacketHash& hash, ByteSpan raw,
    const std::optional<std::string>& interface_name) {
  namespace file = platform::file;
  const std::string target = cached_announce_path(directory, hash).string();
  if (file::lstat(target)) return {};
  if (auto made = file::create_dir_all(directory.string(), 0777); !made) {
    return std::unexpected(PersistenceError(PersistenceError::Io{made.error()}));
  }
  const Bytes content = encode_cached_announce(raw, interface_name);
  const std::string temp = joined(target, ".tmp");
  auto io = [](platform::IoError e) { return std::unexpected(PersistenceError(PersistenceError::Io{std::move(e)})); };
  auto fd = file::open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return io(fd.error());
  if (auto w = file::write_all(*fd, content); !w) return io(w.error());
  if (auto c = fd->close(); !c) return io(c.error());
  if (auto r = file::rename(temp, target); !r) return io(r.error());
  return {};
}

}  // namespace cvn::transport::persistence
