#include "cvn/transport/actor/persistence.hpp"

#include "cvn/identity/persistence/persistence.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/platform/utf8.hpp"
#include "cvn/transport/actor/actor.hpp"

#include <filesystem>
#include <system_error>
#include <fcntl.h>

namespace cvn::transport {

namespace persistence {

namespace {

namespace msgpack = platform::msgpack;

constexpr std::size_t kNestingLimit = 1024;

// Texts are built by appending: g++ 12 at -O3 misreads `"literal" + std::string` (-Wrestrict).
std::string joined(std::string_view head, std::string_view tail) {
  std::string out;
  out.reserve(head.size() + tail.size());
  out.append(head).append(tail);
  return out;
}

std::string describe(const msgpack::Value& v) {
  std::string out(msgpack::to_string(v.type()));
  if (const auto* a = v.as_array()) out.append("(").append(std::to_string(a->size())).append(" items)");
  return out;
}

}  // namespace

std::string PersistenceError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Io>) {
          return joined("I/O error: ", e.error.message());
        } else if constexpr (std::is_same_v<E, Serialization>) {
          return joined("serialization error: ", e.text);
        } else {
          return joined("deserialization error: ", e.text);
        }
      },
      v_);
}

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
  auto value = msgpack::decode_prefix(**bytes, msgpack::Limits{(*bytes)->size(), kNestingLimit});
  if (!value) return std::unexpected(PersistenceError(PersistenceError::Deserialization{value.error().message()}));
  const msgpack::Value& v = value->value;
  const auto* items = v.as_array();
  if (items == nullptr || items->size() < 2) {
    return std::unexpected(
        PersistenceError(PersistenceError::Deserialization{joined("expected cached announce array, got ", describe(v))}));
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

}  // namespace persistence

namespace log = platform::log;

void TransportActor::cache_announce_to_disk(const wire::PacketHash& packet_hash, const SharedBytes& raw,
                                            std::uint64_t interface_id) {
  if (shared_instance_client || !storage_path || raw == nullptr) return;
  std::optional<std::string> name;
  if (auto it = interfaces.find(interface_id); it != interfaces.end()) name = it->second.name;
  auto written = persistence::write_legacy_cached_announce_if_absent(persistence::announce_cache_dir(*storage_path),
                                                                     packet_hash, *raw, name);
  if (!written) {
    if (log::enabled(log::Level::Trace)) {
      frame_event(log::Level::Trace, persistence::joined("failed to write announce cache file: ", written.error().message()));
    }
    return;
  }
  announce_cache_written.push_back(packet_hash);
  while (announce_cache_written.size() > max_cached_announces) {
    const wire::PacketHash oldest = announce_cache_written.front();
    announce_cache_written.pop_front();
    // A path answers path requests from its file; it goes when the path does, by the sweep.
    if (path_table.find_by_packet_hash(oldest) != nullptr) continue;
    std::error_code ec;
    std::filesystem::remove(persistence::cached_announce_path(persistence::announce_cache_dir(*storage_path), oldest), ec);
    if (auto count = peer_warnings.note(0, PeerWarning::AnnounceCacheFull)) {
      frame_event(log::Level::Warn, "announce cache full: oldest cached announce removed",
                  {{"max_cached_announces", max_cached_announces}, {"removed", *count}});
    }
  }
}

std::optional<Bytes> TransportActor::cached_announce_raw(const wire::PacketHash& packet_hash) const {
  if (!storage_path) return std::nullopt;
  auto loaded = persistence::load_legacy_cached_announce(persistence::announce_cache_dir(*storage_path), packet_hash);
  if (!loaded) {
    if (log::enabled(log::Level::Trace)) {
      frame_event(log::Level::Trace, persistence::joined("failed to load cached announce: ", loaded.error().message()));
    }
    return std::nullopt;
  }
  if (!*loaded) return std::nullopt;
  return std::move((*loaded)->raw);
}

// Saving and restoring routing state. Only the announce cache touches the disk so far: saves
// record that a snapshot was handed over, loads find nothing, and staged entries still rebind to
// their interface.

void TransportActor::load_state() { publish_blackhole_snapshot(); }

void TransportActor::maybe_load_hashlist() {}

void TransportActor::save_state_async() {
  if (!shared_instance_client) save_routing_state_async();
}

void TransportActor::save_routing_state_async() {
  if (shared_instance_client) {
    log::debug("skipping routing-state save in shared-instance client mode");
    return;
  }
  if (save_coordination_->routing_save_in_flight.load(std::memory_order_acquire)) {
    log::debug("routing-state save already in flight; retry next interval");
    timers.last_routing_save = now();
    routing_state_dirty = false;
    return;
  }
  save_coordination_->latest_routing_generation.fetch_add(1, std::memory_order_acq_rel);
  timers.last_routing_save = now();
  routing_state_dirty = false;
}

void TransportActor::save_routing_state() {
  save_coordination_->latest_routing_generation.fetch_add(1, std::memory_order_acq_rel);
  routing_state_dirty = false;
}

void TransportActor::on_shutdown() {
  std::vector<LinkEndpointKey> keys;
  for (const auto& [key, entry] : link_endpoints) keys.push_back(key);
  for (const auto& key : keys) terminate_link_endpoint(key, LinkEndpointTerminalReason::TransportShutdown);
  local.addresses.clear();
  local.senders.clear();
  save_routing_state();
}

void TransportActor::drain_pending_for_interface(std::uint64_t interface_id, const std::string& interface_name) {
  std::erase_if(staged_paths, [&](PersistedPathEntry& staged) {
    if (staged.interface_name != interface_name) return false;
    staged.entry.interface_id = interface_id;
    path_table.insert(staged.destination, std::move(staged.entry));
    return true;
  });
  std::size_t rebound = std::erase_if(staged_tunnels, [&](PersistedTunnelEntry& staged) {
    if (staged.interface_name != interface_name) return false;
    staged.entry.interface_id = interface_id;
    tunnel_table.insert(std::move(staged.entry));
    return true;
  });
  if (rebound > 0) {
    log::debug("rebound persisted tunnel entries to live interface",
               {{"interface_id", interface_id}, {"count", rebound}});
  }
}

void TransportActor::load_legacy_blackhole_if_ready() {
  if (storage_path && configured_transport_identity) publish_blackhole_snapshot();
}

}  // namespace cvn::transport
