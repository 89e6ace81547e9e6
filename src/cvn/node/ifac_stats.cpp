#include "cvn/node/ifac_stats.hpp"

#include "cvn/identity/ifac.hpp"

namespace cvn::node {

InterfaceIfacStats InterfaceIfacStats::lookup(const InterfaceControls& controls, std::uint64_t id) {
  InterfaceIfacStats stats;
  // `get` copies the record under the map's lock; the key itself is shared and never changes.
  auto metadata = controls.get(id);
  if (!metadata || !metadata->ifac_key) return stats;
  stats.ifac_size = metadata->ifac_size;
  stats.ifac_netname = metadata->network_name;
  stats.ifac_signature = identity::ifac::ifac_signature(metadata->ifac_key->span());
  return stats;
}

}  // namespace cvn::node
