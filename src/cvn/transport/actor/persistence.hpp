// When the routing actor loads and saves its state: the cells it shares with its background save
// jobs and the jobs' bodies. The file formats themselves live in `persistence/`.
#pragma once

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
#include <vector>

namespace cvn::transport {

// Cells shared by the actor and its background save jobs.
struct SaveCoordination {
  // Bumped for every routing-state snapshot the actor hands to a save.
  std::atomic<std::uint64_t> latest_routing_generation{0};
  std::atomic<bool> hashlist_save_in_flight{false};
  std::atomic<bool> routing_save_in_flight{false};
};

// Restored records whose interface has not registered yet.
using persistence::PersistedPathEntry;
using persistence::PersistedTunnelEntry;

// The hash list job: writes `hashes` to `<storage>/packet_hashlist.raw`, logs the outcome and
// clears `hashlist_save_in_flight` (release) whatever happened. Runs on the blocking pool.
void run_hashlist_save_job(const std::filesystem::path& storage, const std::vector<wire::PacketHash>& hashes,
                           const std::shared_ptr<SaveCoordination>& coordination);

}  // namespace cvn::transport
