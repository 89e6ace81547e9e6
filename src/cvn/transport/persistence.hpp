// Saving and restoring the routing state. Apart from the announce cache nothing is written or read
// yet: the save steps only keep their bookkeeping, so the actor's callers and its shutdown order
// already take their final shape.
#pragma once

#include "cvn/transport/path_table.hpp"
#include "cvn/transport/tunnel.hpp"
#include "cvn/wire/types.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace cvn::transport {

// Cells shared by the actor and its background save jobs.
struct SaveCoordination {
  // Bumped for every routing-state snapshot the actor hands to a save.
  std::atomic<std::uint64_t> latest_routing_generation{0};
  std::atomic<bool> hashlist_save_in_flight{false};
  std::atomic<bool> routing_save_in_flight{false};
};

// Restored entries whose interface has not registered yet.
struct PersistedPathEntry {
  wire::DestHash destination;
  PathEntry entry;
  std::string interface_name;
};

struct PersistedTunnelEntry {
  TunnelEntry entry;
  std::string interface_name;
};

}  // namespace cvn::transport
