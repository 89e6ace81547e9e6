/*
 * Moves the actor's routing state between memory and disk. Saving gathers the live tables into a
 * RoutingSnapshot and writes it either on a blocking pool or directly in the calling thread; the
 * two ways share a lock, a generation counter and in-flight flags, so an older snapshot does not
 * overwrite a newer one. Loading happens in two stages: load_state parks path and tunnel records
 * as staged entries, and drain_pending_for_interface later turns them into live entries once an
 * interface with the matching name exists. Announces are cached one file per packet, and those
 * files are needed again to rebuild the legacy tables. The packet hashlist has its own file, flag
 * and load step.
 */
#include "cvn/transport/actor/persistence.hpp"

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/persistence/announce_cache.hpp"
#include "cvn/transport/persistence/blackhole.hpp"
#include "cvn/transport/persistence/legacy_tables.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace cvn::transport {

namespace log = platform::log;

// Writes one announce packet to the cache directory and keeps the number of files it tracks within
// max_cached_announces by dropping the oldest. The list announce_cache_written holds hashes in the
// order they were noted here, so its front is the oldest.
void TransportActor::cache_announce_to_disk(const wire::PacketHash& packet_hash, const SharedBytes& raw,
                                            std::uint64_t interface_id) {
  // A shared-instance client leaves the cache alone, as it does the other saves in this file.
  if (shared_instance_client || !storage_path || raw == nullptr) return;
  // The interface may already be gone; the file is then written without a name. load_state later
  // takes the interface name for a staged record from this cached packet, so the name matters
  // beyond logging.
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
  // Reached only after a successful write call, so a failed write never uses up a place in the
  // list.
  announce_cache_written.push_back(packet_hash);
  // With a limit of 2, the third hash makes the size 3, the front is popped and the loop ends at
  // 2. Each turn pops one entry whatever happens to its file, so the loop always finishes.
  while (announce_cache_written.size() > max_cached_announces) {
    const wire::PacketHash oldest = announce_cache_written.front();
    announce_cache_written.pop_front();
    // A path answers path requests from its file; it goes when the path does, by the sweep.
    if (path_table.find_by_packet_hash(oldest) != nullptr) continue;
    // The error_code overload keeps a failed removal from throwing; a file that is already gone is
    // no error either.
    std::error_code ec;
    std::filesystem::remove(persistence::cached_announce_path(persistence::announce_cache_dir(*storage_path), oldest), ec);
    // Interface id 0 stands for the whole node here. Removals 1 to 8 are logged, then the 16th,
    // the 32nd and so on, with the running count in the message.
    if (auto count = peer_warnings.note(0, PeerWarning::AnnounceCacheFull)) {
      frame_event(log::Level::Warn, "announce cache full: oldest cached announce removed",
                  {{"max_cached_announces", max_cached_announces}, {"removed", *count}});
    }
  }
}

// Reads the raw packet back from its cache file. The result has two layers: an error, which is
// traced, and an empty optional inside a successful load, which is not. Callers get nullopt for
// both and cannot tell them apart.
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

// --- saving ---------------------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;

// Checks the level before joining the text, so that a disabled trace level costs no string
// building.
void trace_error(std::string_view head, const persistence::PersistenceError& error) {
  if (log::enabled(log::Level::Trace)) log::trace(persistence::joined(head, error.message()));
}

// Hands the job to the current runtime's blocking pool, or runs it right here when the thread has
// no runtime. In the second case the save is finished when the call returns, so callers must have
// raised their in-flight flag before, not after.
template <class F>
void run_on_blocking_pool(F job) {
  if (platform::Runtime* rt = platform::Runtime::current()) {
    (void)rt->spawn_blocking(std::move(job));
  } else {
    job();
  }
}

}  // namespace

// Writes each table to its own file, one after the other. A failed save is traced and the next one
// still runs, so one bad file does not cost the others. Paths and tunnels are written in two
// formats each, since load_state prefers the legacy file and falls back to the msgpack one.
void persistence::write_routing_snapshot(const std::filesystem::path& storage, const RoutingSnapshot& snapshot) {
  const auto& names = snapshot.interface_names;
  if (auto saved = save_path_table(snapshot.paths, names, storage / "path_table.msgpack"); !saved) {
    trace_error("failed to save path table: ", saved.error());
  } else {
    log::debug("saved path table (" + std::to_string(snapshot.paths.size()) + " entries)");
  }
  if (auto saved = save_legacy_destination_table(snapshot.paths, names, storage / "destination_table"); !saved) {
    trace_error("failed to save legacy destination_table: ", saved.error());
  }
  if (auto saved = save_blackhole_table(snapshot.blackhole, storage / kBlackholeTableFile); !saved) {
    trace_error("failed to save blackhole table: ", saved.error());
  } else {
    log::debug("saved blackhole table (" + std::to_string(snapshot.blackhole.entries().size()) + " entries)");
  }
  // The legacy blackhole files are written under the node's own identity, so they are left out
  // while none is configured; the msgpack table above has no such need.
  if (snapshot.transport_identity) {
    if (auto saved = save_legacy_blackhole_files(snapshot.blackhole, *snapshot.transport_identity, storage / kBlackholeDir);
        !saved) {
      trace_error("failed to save legacy blackhole files: ", saved.error());
    }
  }
  if (auto saved = save_announce_cache(snapshot.recent_announces, storage / "announce_cache.msgpack"); !saved) {
    trace_error("failed to save announce cache: ", saved.error());
  } else {
    log::debug("saved announce cache (" + std::to_string(snapshot.recent_announces.size()) + " entries)");
  }
  if (auto saved = save_tunnel_table(snapshot.tunnels, names, storage / "tunnel_table.msgpack"); !saved) {
    trace_error("failed to save tunnel table: ", saved.error());
  } else {
    log::debug("saved tunnel table (" + std::to_string(snapshot.tunnels.size()) + " entries)");
  }
  if (auto saved = save_legacy_tunnel_table(snapshot.tunnels, names, storage / "tunnels"); !saved) {
    trace_error("failed to save legacy tunnels table: ", saved.error());
  }
  log::debug("flushed routing state", {{"paths", snapshot.paths.size()},
                                       {"announces", snapshot.recent_announces.size()},
                                       {"tunnels", snapshot.tunnels.size()},
                                       {"blackhole", snapshot.blackhole.entries().size()}});
}

// Body of a queued routing save. Holding the guard for the whole function lowers the in-flight
// flag on every way out, including the superseded one; otherwise save_routing_state_async would
// find it raised and keep putting off its saves.
void run_routing_save_job(RoutingSaveJob& job) {
  const InFlightRelease release(job.coordination, &SaveCoordination::routing_save_in_flight);
  SaveCoordination& coordination = *job.coordination;
  std::lock_guard lock(coordination.routing_save_lock);
  // Compared under the lock on purpose. Were it checked before, a synchronous save could bump the
  // generation and write its newer snapshot in between, and this job would then overwrite it. If
  // the job carries 5 and the counter has moved to 6, the snapshot is dropped.
  if (coordination.routing_save_generation.load(std::memory_order_acquire) == job.generation) {
    persistence::write_routing_snapshot(job.storage, job.snapshot);
  } else {
    log::trace("skipping superseded routing-state snapshot", {{"generation", job.generation}});
  }
}

// Gathers all that the writer needs, so that a job on another thread works from the snapshot and
// not from the actor's tables.
RoutingSnapshot TransportActor::routing_snapshot() const {
  RoutingSnapshot snapshot{.recent_announces = {},
                           .paths = path_table.entries(),
                           .path_states = path_table.states(),
                           .tunnels = tunnel_table.entries(),
                           .blackhole = blackhole_table,
                           .interface_names = {},
                           .transport_identity = configured_transport_identity};
  snapshot.recent_announces.reserve(recent_announces.size());
  for (const auto& [destination, record] : recent_announces) snapshot.recent_announces.push_back(record);
  snapshot.interface_names.reserve(interfaces.size());
  // Live entries refer to interfaces by id, but records are matched by name when loaded again, so
  // the writer needs this map to translate.
  for (const auto& [id, entry] : interfaces) snapshot.interface_names.emplace(id, entry.name);
  return snapshot;
}

// Records an attempt, not a success: it is called when a job has been queued and also when saving
// is skipped, so that a node without storage does not count as due on every tick.
void TransportActor::note_routing_save_attempt() {
  routing_state_dirty = false;
  timers.last_routing_save = now();
}

// Queues a snapshot for writing without waiting for the result. At most one such job is in flight;
// a call that finds one running leaves the dirty flag and time untouched.
void TransportActor::save_routing_state_async() {
  if (shared_instance_client) {
    log::trace("skipping routing-state save in shared-instance client mode");
    note_routing_save_attempt();
    return;
  }
  if (!storage_path) {
    note_routing_save_attempt();
    return;
  }
  if (save_coordination_->routing_save_in_flight.load(std::memory_order_acquire)) {
    // The dirty flag and the last save time stay, so the next tick tries again.
    log::trace("routing-state save already in flight; retry next interval");
    return;
  }
  // Raised before the job is handed over, because the job may run and lower it before
  // run_on_blocking_pool returns.
  save_coordination_->routing_save_in_flight.store(true, std::memory_order_release);
  RoutingSaveJob job{.storage = *storage_path,
                     .snapshot = routing_snapshot(),
                     .coordination = save_coordination_,
                     .generation = save_coordination_->routing_save_generation.fetch_add(1, std::memory_order_acq_rel) + 1};
  // The second guard covers a job that is destroyed without ever running, for instance when the
  // pool drops it: the flag is then still lowered. The closure shares ownership of the
  // coordination object, so it can outlive the actor.
  run_on_blocking_pool([job = std::move(job),
                        unrun = InFlightRelease(save_coordination_, &SaveCoordination::routing_save_in_flight)]() mutable {
    // From here on run_routing_save_job's own guard is in charge of the flag, so this one must not
    // lower it a second time, when a newer save could already have raised it again.
    unrun.disarm();
    run_routing_save_job(job);
  });
  note_routing_save_attempt();
}

// Saves in the calling thread and returns when the files have been attempted. It does not look at
// the in-flight flag: a job already writing is waited for through the lock, and one still queued
// finds its generation outdated.
void TransportActor::save_routing_state() {
  if (shared_instance_client) {
    log::trace("skipping routing-state save in shared-instance client mode");
  } else if (storage_path) {
    RoutingSnapshot snapshot = routing_snapshot();
    // Bumped before the lock: a queued job still waiting for it finds its snapshot superseded.
    save_coordination_->routing_save_generation.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard lock(save_coordination_->routing_save_lock);
    persistence::write_routing_snapshot(*storage_path, snapshot);
  }
  note_routing_save_attempt();
}

// The hashlist is saved only by a node with transport enabled, whereas routing state is saved
// without that condition. Callers rely on a true result to dereference storage_path.
bool TransportActor::hashlist_saves_allowed() const {
  return transport_enabled && !shared_instance_client && storage_path.has_value();
}

// Queues the routing save and the hashlist save as separate jobs with separate flags, so a slow
// one does not hold up the other.
void TransportActor::save_state_async() {
  save_routing_state_async();
  if (!hashlist_saves_allowed()) return;
  if (save_coordination_->hashlist_save_in_flight.load(std::memory_order_acquire)) {
    log::trace("hashlist save already in flight; skipping");
    return;
  }
  // The same protocol as for routing saves: flag first, then a guard for a job that never runs,
  // disarmed once run_hashlist_save_job takes over with its own.
  save_coordination_->hashlist_save_in_flight.store(true, std::memory_order_release);
  run_on_blocking_pool([storage = *storage_path, hashes = packet_hashlist.current().list(), coordination = save_coordination_,
                        unrun = InFlightRelease(save_coordination_, &SaveCoordination::hashlist_save_in_flight)]() mutable {
    unrun.disarm();
    run_hashlist_save_job(storage, hashes, coordination);
  });
}

// Polls the flag, sleeping kHashlistWaitStep between looks, and blocks the calling thread
// meanwhile. The flag is read before the clock, so a job that finished in time is noticed even if
// the deadline has passed by then.
bool TransportActor::wait_for_hashlist_save_until(std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    if (!save_coordination_->hashlist_save_in_flight.load(std::memory_order_acquire)) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      log::warn("in-flight hashlist save did not finish before sync save");
      return false;
    }
    std::this_thread::sleep_for(kHashlistWaitStep);
  }
}

// Synchronous save of everything, used at shutdown.
void TransportActor::save_state() {
  save_routing_state();
  if (!hashlist_saves_allowed()) return;
  // Hashlist jobs carry no generation and take no lock, so waiting is what keeps two writers off
  // the same file. When the wait runs out, this save is given up and the running job's list is the
  // one that stays.
  if (!wait_for_hashlist_save_until(std::chrono::steady_clock::now() + kHashlistWaitLimit)) return;
  const std::vector<wire::PacketHash> hashes = packet_hashlist.current().list();
  if (auto saved = persistence::save_raw_hashes(hashes, *storage_path / persistence::kRawHashlistFile); !saved) {
    trace_error("failed to save hashlist: ", saved.error());
  } else {
    log::info("flushed hashlist", {{"entries", hashes.size()}});
  }
}

// Ends the link endpoints, drops the local addresses and senders, then saves in this thread, so
// that the files are written before shutdown goes on.
void TransportActor::on_shutdown() {
  std::vector<LinkEndpointKey> keys;
  // The keys are copied out first, so that the loop below does not depend on link_endpoints
  // staying unchanged while endpoints are terminated.
  for (const auto& [key, entry] : link_endpoints) keys.push_back(key);
  for (const auto& key : keys) terminate_link_endpoint(key, LinkEndpointTerminalReason::TransportShutdown);
  local.addresses.clear();
  local.senders.clear();
  save_state();
}

// --- loading and staging ----------------------------------------------------------------------

namespace {

template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Turns bytes of unchecked length from a file into a fixed array. Absent bytes and a wrong length
// both give nullopt; nothing is cut or padded, so 15 bytes do not become a 16-byte hop.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> staged_exact(const std::optional<Bytes>& bytes) {
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::vector<Bytes> blobs_of(const std::vector<persistence::LegacyBlob>& blobs) {
  std::vector<Bytes> out;
  out.reserve(blobs.size());
  for (const auto& blob : blobs) out.push_back(bytes_of(blob));
  return out;
}

// The 10-byte blobs of a record, in order; blobs of other lengths are left out.
template <class Container>
Container live_blobs(const std::vector<Bytes>& blobs) {
  // Order is kept: lengths 10, 9, 10 give the first and third blob.
  Container out;
  for (const auto& blob : blobs) {
    if (auto b = staged_exact<10>(std::optional<Bytes>(blob))) out.push_back(*b);
  }
  return out;
}

// A record matches an interface by its name, or by the SHA-256 of the name; never by id.
bool staged_for(const std::optional<std::string>& name, const std::optional<Bytes>& hash, const std::string& interface_name,
                const crypto::Sha256Digest& interface_hash) {
  // The name decides first; the hash is for records that have no name or a different one. The
  // length is compared before the bytes, since the stored hash may be of any size.
  if (name && *name == interface_name) return true;
  return hash && hash->size() == interface_hash.size() && std::equal(hash->begin(), hash->end(), interface_hash.begin());
}

// A routing file can list more records than the live tables ever hold (a file this node did not
// write); what they could never hold is not staged either.
bool staging_full(std::size_t staged, std::size_t bound, std::size_t& over_bound) {
  // Also counts the refusal, so call it once per record and only after the other checks. With a
  // bound of 3, the fourth good record returns true and raises over_bound to 1.
  if (staged < bound) return false;
  ++over_bound;
  return true;
}

}  // namespace

// Makes a recent-announce record from a cached packet unless the destination already has one; the
// result tells whether it did. The packet is taken by value, so a caller that moves it in must
// have read what it needs beforehand, even when false comes back.
bool TransportActor::add_recent_from_cached(const wire::DestHash& destination, std::uint8_t hops,
                                            persistence::LegacyCachedAnnounce cached, double timestamp) {
  if (recent_announces.contains(destination)) return false;
  recent_announces.emplace(destination,
                           persistence::recent_announce_from_cached_packet(destination, hops, std::move(cached), timestamp));
  note_recent_announce(destination, timestamp);
  return true;
}

// Reads the files in a fixed order: paths, blackhole, tunnels, then recent announces. Each file is
// optional, and one that fails to load is traced and passed over. Paths and tunnels are only
// staged, because the interfaces they belong to are matched later by drain_pending_for_interface.
void TransportActor::load_state() {
  if (!storage_path) return;
  const fs::path& storage = *storage_path;
  const double t = now();
  const auto present = [](const fs::path& p) { return platform::file::stat(p.string()).has_value(); };
  const fs::path cache_dir = persistence::announce_cache_dir(storage);
  std::unordered_set<wire::DestHash> rebuilt_recent;  // records made from cached packets by this load

  std::size_t staged_paths_now = 0;
  if (const fs::path file = storage / "destination_table"; present(file)) {
    if (auto entries = persistence::load_legacy_destination_table(file); !entries) {
      trace_error("failed to load legacy destination_table: ", entries.error());
    } else {
      // Built once for the whole table and passed to each lookup; a null pointer is passed when
      // there is no index.
      const auto index = persistence::legacy_announce_cache_index(cache_dir);
      std::size_t expired = 0;
      std::size_t missing_cache = 0;
      std::size_t over_bound = 0;
      for (const auto& e : *entries) {
        // The bound is inclusive: a record expiring exactly at t is already expired.
        if (e.expires <= t) {
          ++expired;
          continue;
        }
        // Comes before the cache lookup, so that records beyond the bound cost no file reads.
        if (staging_full(staged_paths.size(), constants::kMaxPaths, over_bound)) continue;
        auto cached = persistence::load_indexed_legacy_cached_announce(cache_dir, index ? &*index : nullptr, e.packet_hash);
        // Without its cached announce a path is not staged: the packet supplies the interface name
        // and the recent-announce record.
        if (!cached || !*cached) {
          ++missing_cache;
          continue;
        }
        PersistedPathEntry staged;
        staged.destination_hash = bytes_of(e.destination_hash);
        staged.timestamp = e.timestamp;
        if (auto hop = e.next_hop()) staged.next_hop = bytes_of(*hop);
        staged.hops = e.hops;
        staged.expires = e.expires;
        staged.random_blobs = blobs_of(e.random_blobs);
        staged.interface_name = (*cached)->interface_name;
        staged.interface_hash = bytes_of(e.interface_hash);
        staged.packet_hash = bytes_of(e.packet_hash);
        staged_paths.push_back(std::move(staged));
        ++staged_paths_now;
        // Must come after interface_name was copied above, since the cached packet is moved away
        // here.
        if (add_recent_from_cached(wire::DestHash(e.destination_hash), e.hops, std::move(**cached), e.timestamp)) {
          rebuilt_recent.insert(wire::DestHash(e.destination_hash));
        }
      }
      log::debug("staged legacy destination_table entries", {{"total", entries->size()},
                                                             {"pending", staged_paths_now},
                                                             {"expired", expired},
                                                             {"missing_cache", missing_cache},
                                                             {"over_bound", over_bound}});
    }
  }
  // Used only when the legacy table gave no staged path at all, be it missing, unreadable, expired
  // or without cached packets. The two sources are therefore never mixed in one load.
  if (const fs::path file = storage / "path_table.msgpack"; staged_paths_now == 0 && present(file)) {
    if (auto entries = persistence::load_path_table(file); !entries) {
      trace_error("failed to load path table: ", entries.error());
    } else {
      std::size_t pending = 0;
      std::size_t expired = 0;
      std::size_t legacy = 0;
      std::size_t over_bound = 0;
      for (auto& e : *entries) {
        // Records with a malformed hash are passed over without a counter, so the counts logged
        // below can add up to less than the total.
        if (e.destination_hash.size() != wire::DestHash{}.bytes.size()) continue;
        if (e.expires <= t) {
          ++expired;
        } else if (!e.interface_name && !e.interface_hash) {
          ++legacy;  // nothing to match an interface by
        } else if (!staging_full(staged_paths.size(), constants::kMaxPaths, over_bound)) {
          staged_paths.push_back(std::move(e));
          ++pending;
        }
      }
      log::debug("staged path entries from disk", {{"total", entries->size()},
                                                   {"pending", pending},
                                                   {"expired", expired},
                                                   {"legacy", legacy},
                                                   {"over_bound", over_bound}});
    }
  }
  if (const fs::path file = storage / persistence::kBlackholeTableFile; present(file)) {
    if (auto entries = persistence::load_blackhole_table(file); !entries) {
      trace_error("failed to load blackhole table: ", entries.error());
    } else {
      for (auto& e : *entries) {
        auto identity = wire::IdentityHash::from_slice(e.identity_hash);
        // An identity of the wrong length cannot be turned into a key, so that record is skipped.
        if (!identity) continue;
        blackhole_table.insert(*identity, BlackholeEntry{.ttl = e.ttl,
                                                         .reason_label = std::move(e.reason_label),
                                                         .created = e.created,
                                                         .source = std::nullopt,
                                                         .reason = e.reason});
      }
      // Published once after the loop instead of once per entry.
      publish_blackhole_snapshot();
      log::debug("loaded " + std::to_string(entries->size()) + " blackhole entries from disk");
    }
  }
  if (present(storage / persistence::kBlackholeDir)) load_legacy_blackhole_if_ready();

  std::size_t staged_tunnels_now = 0;
  if (const fs::path file = storage / "tunnels"; present(file)) {
    if (auto entries = persistence::load_legacy_tunnel_table(file); !entries) {
      trace_error("failed to load legacy tunnels table: ", entries.error());
    } else {
      const auto index = persistence::legacy_announce_cache_index(cache_dir);
      std::size_t expired = 0;
      std::size_t missing_cache = 0;
      std::size_t legacy = 0;
      std::size_t over_bound = 0;
      for (const auto& tunnel : *entries) {
        if (tunnel.expires <= t) {
          ++expired;
          continue;
        }
        if (staging_full(staged_tunnels.size(), kMaxTunnels, over_bound)) continue;
        PersistedTunnelEntry staged;
        staged.tunnel_id = bytes_of(tunnel.tunnel_id);
        staged.expires = tunnel.expires;
        // Paths are filtered one by one: an expired path or one without its cached announce is
        // left out, while the tunnel goes on with the rest. The expired and missing_cache counters
        // thus mix tunnels and paths.
        for (const auto& path : tunnel.paths) {
          if (path.expires <= t) {
            ++expired;
            continue;
          }
          auto cached =
              persistence::load_indexed_legacy_cached_announce(cache_dir, index ? &*index : nullptr, path.packet_hash);
          if (!cached || !*cached) {
            ++missing_cache;
            continue;
          }
          persistence::PersistedTunnelPath& p = staged.paths.emplace_back();
          p.destination_hash = bytes_of(path.destination_hash);
          if (auto hop = path.next_hop()) p.next_hop = bytes_of(*hop);
          p.hops = path.hops;
          p.expires = path.expires;
          p.timestamp = path.timestamp;
          p.random_blobs = blobs_of(path.random_blobs);
          p.packet_hash = bytes_of(path.packet_hash);
          // The first usable path that knows a name gives it to the tunnel. Read before the packet
          // is moved in the next statement.
          if (!staged.interface_name) staged.interface_name = (*cached)->interface_name;
          if (add_recent_from_cached(wire::DestHash(path.destination_hash), path.hops, std::move(**cached), path.timestamp)) {
            rebuilt_recent.insert(wire::DestHash(path.destination_hash));
          }
        }
        if (auto hash = tunnel.interface_hash_at(t)) staged.interface_hash = bytes_of(*hash);
        // A tunnel whose paths were all left out is dropped, without a counter of its own.
        if (staged.paths.empty()) continue;
        // With neither name nor hash, staged_for could never match this tunnel to an interface,
        // and it would stay staged for good.
        if (!staged.interface_name && !staged.interface_hash) {
          ++legacy;
          continue;
        }
        staged_tunnels.push_back(std::move(staged));
        ++staged_tunnels_now;
      }
      log::debug("staged legacy tunnel entries", {{"total", entries->size()},
                                                  {"pending", staged_tunnels_now},
                                                  {"expired", expired},
                                                  {"missing_cache", missing_cache},
                                                  {"legacy", legacy},
                                                  {"over_bound", over_bound}});
    }
  }
  // As with paths, the msgpack table is read only when the legacy one staged nothing.
  if (const fs::path file = storage / "tunnel_table.msgpack"; staged_tunnels_now == 0 && present(file)) {
    if (auto entries = persistence::load_tunnel_table(file); !entries) {
      trace_error("failed to load tunnel table: ", entries.error());
    } else {
      std::size_t pending = 0;
      std::size_t expired = 0;
      std::size_t legacy = 0;
      std::size_t over_bound = 0;
      for (auto& e : *entries) {
        if (e.tunnel_id.size() != TunnelId{}.size()) continue;
        if (e.expires <= t) {
          ++expired;
        } else if (!e.interface_name && !e.interface_hash) {
          ++legacy;
        } else if (!staging_full(staged_tunnels.size(), kMaxTunnels, over_bound)) {
          staged_tunnels.push_back(std::move(e));
          ++pending;
        }
      }
      log::debug("staged tunnel entries from disk", {{"total", entries->size()},
                                                     {"pending", pending},
                                                     {"expired", expired},
                                                     {"legacy", legacy},
                                                     {"over_bound", over_bound}});
    }
  }
  // Last, so that records rebuilt from cached announces above win over the file's.
  if (auto restored = persistence::restore_announce_cache(storage, t, recent_announces, &rebuilt_recent)) {
    // Restored records still have to be noted one by one, as add_recent_from_cached does for those
    // it makes. The lookup guards against a listed destination that is not in the map.
    for (const auto& destination : restored->restored) {
      if (auto it = recent_announces.find(destination); it != recent_announces.end()) {
        note_recent_announce(destination, it->second.received);
      }
    }
  }
}

// Binds staged records to an interface that is now live. Records for other interfaces stay staged
// for a later call. load_state must have run before, or there is nothing to promote.
void TransportActor::drain_pending_for_interface(std::uint64_t interface_id, const std::string& interface_name) {
  if (staged_paths.empty() && staged_tunnels.empty()) return;
  const crypto::Sha256Digest name_hash = crypto::full_hash(
      ByteSpan(reinterpret_cast<const std::uint8_t*>(interface_name.data()), interface_name.size()));
  std::size_t promoted = 0;
  // The predicate does the work: true removes the record from the staging list, whether it was
  // promoted or discarded, and false keeps it for another interface.
  std::erase_if(staged_paths, [&](const PersistedPathEntry& staged) {
    if (!staged_for(staged.interface_name, staged.interface_hash, interface_name, name_hash)) return false;
    auto destination = wire::DestHash::from_slice(staged.destination_hash);
    // A path learned since the load wins over the stored one, which is thrown away.
    if (!destination || path_table.has_path(*destination)) return true;
    PathEntry entry;
    entry.next_hop = staged_exact<16>(staged.next_hop);
    entry.hops = staged.hops;
    entry.timestamp = staged.timestamp;
    entry.expires = staged.expires;
    entry.random_blobs = live_blobs<std::deque<RandomBlob>>(staged.random_blobs);
    // A missing or odd-sized packet hash leaves the field empty; the path is still promoted.
    entry.packet_hash = staged_exact<32>(staged.packet_hash);
    // The id comes from this run's interface, never from the file.
    entry.interface_id = interface_id;
    path_table.insert(*destination, std::move(entry));
    ++promoted;
    return true;
  });
  if (promoted > 0) {
    log::debug("rebound persisted path entries to live interface",
               {{"interface_id", interface_id}, {"name", interface_name}, {"promoted", promoted}});
  }
  promoted = 0;
  std::erase_if(staged_tunnels, [&](const PersistedTunnelEntry& staged) {
    if (!staged_for(staged.interface_name, staged.interface_hash, interface_name, name_hash)) return false;
    auto id = staged_exact<32>(std::optional<Bytes>(staged.tunnel_id));
    // An id that is not 32 bytes can never become a live tunnel, so the record is removed, not
    // kept.
    if (!id) return true;
    TunnelEntry entry;
    entry.tunnel_id = *id;
    entry.interface_id = interface_id;
    entry.expires = staged.expires;
    for (const auto& p : staged.paths) {
      auto destination = wire::DestHash::from_slice(p.destination_hash);
      // One malformed path does not cost the tunnel its others.
      if (!destination) continue;
      TunnelPath path;
      path.next_hop = staged_exact<16>(p.next_hop);
      path.hops = p.hops;
      path.timestamp = p.timestamp;
      path.expires = p.expires;
      path.random_blobs = live_blobs<decltype(path.random_blobs)>(p.random_blobs);
      path.packet_hash = staged_exact<32>(p.packet_hash);
      entry.paths.insert_or_assign(*destination, std::move(path));
    }
    tunnel_table.insert(std::move(entry));
    ++promoted;
    return true;
  });
  if (promoted > 0) {
    log::debug("rebound persisted tunnel entries to live interface",
               {{"interface_id", interface_id}, {"name", interface_name}, {"promoted", promoted}});
  }
  // Promoted paths can satisfy requests that are already waiting. The destinations are collected
  // first, so that firing waiters does not disturb the loop over path_waiters.
  std::vector<wire::DestHash> answered;
  for (const auto& [destination, waiters] : local.path_waiters) {
    if (path_table.has_path(destination)) answered.push_back(destination);
  }
  for (const auto& destination : answered) fire_path_waiters(destination);
}

// Loads the packet hashlist at most once. The conditions are tested before the flag is set, so a
// call made too early, say with transport still disabled, leaves the load open for a later one.
void TransportActor::maybe_load_hashlist() {
  if (hashlist_loaded || !transport_enabled || shared_instance_client || !storage_path) return;
  // Set before reading, so a failed load is not tried again.
  hashlist_loaded = true;
  const std::filesystem::path raw_path = *storage_path / persistence::kRawHashlistFile;
  if (platform::file::stat(raw_path.string())) {
    auto loaded = persistence::load_hashlist_raw(raw_path);
    if (!loaded) {
      log::warn("failed to load canonical packet hashlist",
                {{"path", raw_path.string()}, {"error", loaded.error().message()}});
      // A canonical file that exists but cannot be read ends the attempt; the older formats are
      // consulted only when it is absent.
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
  // Tried in this order, and the first one that loads wins. An unreadable file moves on to the
  // next name.
  for (const char* name : {persistence::kLegacyHashlistFile, persistence::kOlderHashlistFile}) {
    const std::filesystem::path source = *storage_path / name;
    if (!platform::file::stat(source.string())) continue;
    auto hashes = persistence::load_hashlist_legacy(source);
    if (!hashes) {
      log::warn("failed to load legacy packet hashlist", {{"path", source.string()}, {"error", hashes.error().message()}});
      continue;
    }
    packet_hashlist.load_from(*hashes);
    // Writing the canonical file makes the next start take the branch above. If that write fails,
    // the hashes are still in use for this run and the old file is read again next time.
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

// Body of the queued hashlist save. The guard lowers the flag when the function ends, failed or
// not, which is what wait_for_hashlist_save_until polls for.
void run_hashlist_save_job(const std::filesystem::path& storage, const std::vector<wire::PacketHash>& hashes,
                           const std::shared_ptr<SaveCoordination>& coordination) {
  const InFlightRelease release(coordination, &SaveCoordination::hashlist_save_in_flight);
  auto saved = persistence::save_raw_hashes(hashes, storage / persistence::kRawHashlistFile);
  if (!saved) {
    if (log::enabled(log::Level::Trace)) log::trace(persistence::joined("failed to save hashlist: ", saved.error().message()));
  } else {
    log::info("flushed hashlist", {{"entries", hashes.size()}});
  }
}

// Reads the legacy blackhole directory into the live table. It needs the node's own identity to
// tell its own entries from those of other sources, and does nothing until one is configured.
void TransportActor::load_legacy_blackhole_if_ready() {
  if (!storage_path || !configured_transport_identity) return;
  auto entries = persistence::load_legacy_blackhole_dir(*storage_path / persistence::kBlackholeDir,
                                                        *configured_transport_identity, blackhole_sources, now());
  if (!entries) {
    trace_error("failed to load legacy blackhole files: ", entries.error());
    return;
  }
  for (auto& e : *entries) {
    std::optional<wire::IdentityHash> source;
    // An entry of the node's own keeps an empty source, the same form load_state gives to entries
    // from the msgpack table; only foreign ones name their source.
    if (e.source != *configured_transport_identity) source = e.source;
    blackhole_table.insert(e.identity_hash, BlackholeEntry{.ttl = e.ttl,
                                                           .reason_label = std::move(e.label),
                                                           .created = e.created,
                                                           .source = source,
                                                           .reason = e.reason});
  }
  if (!entries->empty()) {
    publish_blackhole_snapshot();
    log::debug("loaded legacy blackhole files", {{"count", entries->size()}});
  }
}

}  // namespace cvn::transport
