// When the routing actor loads and saves its state: the cells it shares with its background save
// jobs, the owned copy of the routing state a save writes from, and the jobs' bodies. The file
// formats themselves live in `persistence/`.
#pragma once

#include "cvn/transport/announce.hpp"
#include "cvn/transport/blackhole.hpp"
#include "cvn/transport/persistence/cached_announce.hpp"
#include "cvn/transport/persistence/error.hpp"
#include "cvn/transport/persistence/hashlist.hpp"
#include "cvn/transport/persistence/path_table.hpp"
#include "cvn/transport/persistence/tunnel_table.hpp"
#include "cvn/wire/types.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace cvn::transport {

// Cells shared by the actor and its background save jobs.
struct SaveCoordination {
  // Numbers the routing snapshots: bumped for every snapshot queued for writing and by every
  // synchronous save, so a queued job can tell that a later snapshot overtook it.
  std::atomic<std::uint64_t> routing_save_generation{0};
  // Held around every write of a routing snapshot, background or synchronous.
  std::mutex routing_save_lock;
  std::atomic<bool> hashlist_save_in_flight{false};
  std::atomic<bool> routing_save_in_flight{false};
};

// Clears one in-flight flag of a background save once: when the job that set it has run (also when
// it threw) or, while still armed, when the job is dropped without running (its runtime gone, the
// job aborted before it began). A flag left set would refuse every later save of its kind.
class InFlightRelease {
 public:
  InFlightRelease(std::shared_ptr<SaveCoordination> coordination, std::atomic<bool> SaveCoordination::*flag)
      : coordination_(std::move(coordination)), flag_(flag) {}
  InFlightRelease(InFlightRelease&& o) noexcept : coordination_(std::move(o.coordination_)), flag_(o.flag_) {}
  InFlightRelease& operator=(InFlightRelease&&) = delete;
  InFlightRelease(const InFlightRelease&) = delete;
  InFlightRelease& operator=(const InFlightRelease&) = delete;
  ~InFlightRelease() {
    if (coordination_) ((*coordination_).*flag_).store(false, std::memory_order_release);
  }
  // The job has begun and clears the flag itself from here on.
  void disarm() { coordination_.reset(); }

 private:
  std::shared_ptr<SaveCoordination> coordination_;
  std::atomic<bool> SaveCoordination::*flag_;
};

// Everything the routing files are written from, copied on the actor task so the actor goes on
// changing its tables while a job writes. Staged records are not part of it: saves write live
// state only.
struct RoutingSnapshot {
  std::vector<RecentAnnounce> recent_announces;
  persistence::PathEntries paths;
  std::unordered_map<wire::DestHash, PathState> path_states;
  persistence::TunnelEntries tunnels;
  BlackholeTable blackhole;
  persistence::InterfaceNames interface_names;
  std::optional<wire::IdentityHash> transport_identity;
};

// Restored records whose interface has not registered yet.
using persistence::PersistedPathEntry;
using persistence::PersistedTunnelEntry;

// A background routing save: the storage directory, the snapshot and the generation it was
// queued under.
struct RoutingSaveJob {
  std::filesystem::path storage;
  RoutingSnapshot snapshot;
  std::shared_ptr<SaveCoordination> coordination;
  std::uint64_t generation = 0;
};

// Under `routing_save_lock`: writes the snapshot unless a later one was taken meanwhile ("skipping
// superseded routing-state snapshot"), then clears `routing_save_in_flight` (release), also when the
// write throws. Runs on the
// blocking pool, or inline without a runtime.
void run_routing_save_job(RoutingSaveJob& job);

// The hash list job: writes `hashes` to `<storage>/packet_hashlist.raw`, logs the outcome and
// clears `hashlist_save_in_flight` (release) whatever happened, a throw included. Runs on the
// blocking pool.
void run_hashlist_save_job(const std::filesystem::path& storage, const std::vector<wire::PacketHash>& hashes,
                           const std::shared_ptr<SaveCoordination>& coordination);

namespace persistence {

// Writes every routing file of `storage` from the snapshot, in a fixed order: path_table.msgpack,
// destination_table, blackhole_table.msgpack, the blackhole/ directory (only with a transport
// identity), announce_cache.msgpack, tunnel_table.msgpack, tunnels. A failing file is logged at
// trace and the next one still written; "flushed routing state" ends it. Runs on the calling thread.
void write_routing_snapshot(const std::filesystem::path& storage, const RoutingSnapshot& snapshot);

}  // namespace persistence

}  // namespace cvn::transport
