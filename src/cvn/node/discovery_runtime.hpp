// The runtime's shared interface-discovery state, as far as the application handle needs it: one
// shared value per runtime that every clone of the handle shares.
// Stand-in: discovery is not built yet, so it holds nothing; the discovery work fills it in here.
#pragma once

namespace cvn::node {

struct DiscoveryRuntime {};

}  // namespace cvn::node
