// The runtime's shared interface-discovery state: one shared value per runtime that every clone
// of the handle shares. Each member has its own lock, held only for short checks and updates and
// never across an await.
#pragma once

#include "cvn/platform/sync.hpp"

namespace cvn::node {

struct DiscoveryRuntime {
  // Set by the first start of the blackhole subscriber, so a runtime runs at most one.
  platform::AsyncMutex<bool> blackhole_subscriber_started{false};
};

}  // namespace cvn::node
