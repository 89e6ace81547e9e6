#include "cvn/transport/actor/persistence.hpp"

#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/actor.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace cvn::transport {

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

// Saving and restoring routing state. The announce cache and the duplicate filter touch the disk
// so far: routing saves record that a snapshot was handed over, and staged entries still rebind
// to their interface.

void TransportActor::load_state() { publish_blackhole_snapshot(); }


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

namespace {

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> exact_bytes(const std::optional<Bytes>& bytes, bool& bad) {
  if (!bytes) return std::nullopt;
  if (bytes->size() != N) {
    bad = true;
    return std::nullopt;
  }
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The live form of a restored record; nullopt when a hash or blob has a length no live entry
// can hold.
std::optional<std::deque<RandomBlob>> live_blobs(const std::vector<Bytes>& blobs) {
  std::deque<RandomBlob> out;
  for (const auto& blob : blobs) {
    if (blob.size() != RandomBlob{}.size()) return std::nullopt;
    RandomBlob b{};
    std::copy(blob.begin(), blob.end(), b.begin());
    out.push_back(b);
  }
  return out;
}

std::optional<PathEntry> live_path(const PersistedPathEntry& staged, std::uint64_t interface_id) {
  bool bad = false;
  PathEntry entry;
  entry.next_hop = exact_bytes<16>(staged.next_hop, bad);
  entry.packet_hash = exact_bytes<32>(staged.packet_hash, bad);
  auto blobs = live_blobs(staged.random_blobs);
  if (bad || !blobs) return std::nullopt;
  entry.random_blobs = std::move(*blobs);
  entry.timestamp = staged.timestamp;
  entry.expires = staged.expires;
  entry.hops = staged.hops;
  entry.interface_id = interface_id;
  return entry;
}

std::optional<TunnelEntry> live_tunnel(const PersistedTunnelEntry& staged, std::uint64_t interface_id) {
  bool bad = false;
  auto id = exact_bytes<32>(std::optional<Bytes>(staged.tunnel_id), bad);
  if (bad || !id) return std::nullopt;
  TunnelEntry entry;
  entry.tunnel_id = *id;
  entry.interface_id = interface_id;
  entry.expires = staged.expires;
  for (const auto& p : staged.paths) {
    auto destination = wire::DestHash::from_slice(p.destination_hash);
    auto blobs = live_blobs(p.random_blobs);
    TunnelPath path;
    path.next_hop = exact_bytes<16>(p.next_hop, bad);
    path.packet_hash = exact_bytes<32>(p.packet_hash, bad);
    if (bad || !destination || !blobs) return std::nullopt;
    path.random_blobs = std::move(*blobs);
    path.hops = p.hops;
    path.expires = p.expires;
    path.timestamp = p.timestamp;
    entry.paths.emplace(*destination, std::move(path));
  }
  return entry;
}

}  // namespace

void TransportActor::drain_pending_for_interface(std::uint64_t interface_id, const std::string& interface_name) {
  std::erase_if(staged_paths, [&](const PersistedPathEntry& staged) {
    if (staged.interface_name != interface_name) return false;
    auto destination = wire::DestHash::from_slice(staged.destination_hash);
    auto entry = live_path(staged, interface_id);
    if (destination && entry) path_table.insert(*destination, std::move(*entry));
    return true;
  });
  std::size_t rebound = std::erase_if(staged_tunnels, [&](const PersistedTunnelEntry& staged) {
    if (staged.interface_name != interface_name) return false;
    if (auto entry = live_tunnel(staged, interface_id)) tunnel_table.insert(std::move(*entry));
    return true;
  });
  if (rebound > 0) {
    log::debug("rebound persisted tunnel entries to live interface",
               {{"interface_id", interface_id}, {"count", rebound}});
  }
}

void TransportActor::maybe_load_hashlist() {
  if (hashlist_loaded || !transport_enabled || shared_instance_client || !storage_path) return;
  hashlist_loaded = true;
  const std::filesystem::path raw_path = *storage_path / persistence::kRawHashlistFile;
  if (platform::file::stat(raw_path.string())) {
    auto loaded = persistence::load_hashlist_raw(raw_path);
    if (!loaded) {
      log::warn("failed to load canonical packet hashlist",
                {{"path", raw_path.string()}, {"error", loaded.error().message()}});
      return;
    }
    if (loaded->ignored_bytes != 0) {
      log::warn("ignored partial packet hash at end of canonical hashlist",
                {{"path", raw_path.string()}, {"ignored_bytes", loaded->ignored_bytes}});
    }
    if (loaded->duplicates != 0) {
      log::debug("deduplicated canonical packet hashlist", {{"duplicates", loaded->duplicates}});
    }
    packet_hashlist.load_from(loaded->hashes);
    log::debug("loaded canonical packet hashlist from disk", {{"count", loaded->hashes.size()}});
    return;
  }
  for (const char* name : {persistence::kLegacyHashlistFile, persistence::kOlderHashlistFile}) {
    const std::filesystem::path source = *storage_path / name;
    if (!platform::file::stat(source.string())) continue;
    auto hashes = persistence::load_hashlist_legacy(source);
    if (!hashes) {
      log::warn("failed to load legacy packet hashlist", {{"path", source.string()}, {"error", hashes.error().message()}});
      continue;
    }
    packet_hashlist.load_from(*hashes);
    if (auto saved = persistence::save_raw_hashes(*hashes, raw_path); saved) {
      log::info("migrated legacy packet hashlist",
                {{"source", source.string()}, {"destination", raw_path.string()}, {"count", hashes->size()}});
    } else {
      log::warn("loaded legacy packet hashlist but failed canonical migration",
                {{"source", source.string()}, {"destination", raw_path.string()}, {"error", saved.error().message()}});
    }
    return;
  }
}

void run_hashlist_save_job(const std::filesystem::path& storage, const std::vector<wire::PacketHash>& hashes,
                           const std::shared_ptr<SaveCoordination>& coordination) {
  auto saved = persistence::save_raw_hashes(hashes, storage / persistence::kRawHashlistFile);
  if (!saved) {
    if (log::enabled(log::Level::Trace)) log::trace(persistence::joined("failed to save hashlist: ", saved.error().message()));
  } else {
    log::info("flushed hashlist", {{"entries", hashes.size()}});
  }
  coordination->hashlist_save_in_flight.store(false, std::memory_order_release);
}

void TransportActor::load_legacy_blackhole_if_ready() {
  if (storage_path && configured_transport_identity) publish_blackhole_snapshot();
}

}  // namespace cvn::transport
