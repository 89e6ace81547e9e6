#include "cvn/transport/tunnel.hpp"

namespace cvn::transport {

TunnelEntry* TunnelTable::get_mut(const TunnelId& id) {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

TunnelEntry* TunnelTable::get_mut_by_interface(std::uint64_t interface_id) {
  for (auto& [id, e] : entries_) {
    if (e.interface_id == interface_id) return &e;
  }
  return nullptr;
}

std::vector<TunnelId> TunnelTable::tunnels_via(std::uint64_t interface_id) const {
  std::vector<TunnelId> out;
  for (const auto& [id, e] : entries_) {
    if (e.interface_id == interface_id) out.push_back(id);
  }
  return out;
}

void TunnelTable::void_interface(const TunnelId& id) {
  if (auto* e = get_mut(id)) e->interface_id = 0;
}

}  // namespace cvn::transport
