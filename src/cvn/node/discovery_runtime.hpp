// The runtime's shared interface-discovery state: one shared value per runtime that every clone
// of the handle shares. Each member has its own lock, held only for short checks and updates and
// never across an await.
#pragma once

#include "cvn/interface/traits.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/transport/discovery/interface_config.hpp"
#include "cvn/transport/discovery/stamper.hpp"
#include "cvn/transport/discovery/storage.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace cvn::node {

// A configured interface that announces itself, as registered.
struct LocalDiscoveryInterface {
  transport::discovery::DiscoveryInterfaceConfig config;
  std::uint64_t interface_id = 0;
  interface::SharedFlag online;  // null: counts as always up
};

struct DiscoveryRuntime {
  platform::AsyncMutex<std::vector<LocalDiscoveryInterface>> local_interfaces;  // in start-up order
  // Empty when the store did not open.
  platform::AsyncMutex<std::shared_ptr<transport::DiscoveryStore>> store;
  // Empty until the message service enables discovery.
  platform::AsyncMutex<std::shared_ptr<const transport::DiscoveryStamper>> stamper;
  // Start-once flags, so a runtime runs at most one of each.
  platform::AsyncMutex<bool> receiver_started{false};
  platform::AsyncMutex<bool> publisher_started{false};
  platform::AsyncMutex<bool> blackhole_subscriber_started{false};
  // Discovery hash to the id of the interface connected for it.
  platform::AsyncMutex<std::map<std::array<std::uint8_t, 32>, std::uint64_t>> autoconnected;
  // The ids of configured interfaces marked bootstrap-only.
  platform::AsyncMutex<std::vector<std::uint64_t>> bootstrap_interfaces;
};

}  // namespace cvn::node
