#include "cvn/transport/tunnel.hpp"

#include "cvn/crypto/sha.hpp"

#include <algorithm>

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

std::optional<TunnelSynthesisData> TunnelSynthesisData::from_bytes(ByteSpan payload) {
  if (payload.size() < kSize) return std::nullopt;
  TunnelSynthesisData d;
  std::copy_n(payload.begin(), d.public_key.size(), d.public_key.begin());
  std::copy_n(payload.begin() + 64, d.interface_hash.size(), d.interface_hash.begin());
  std::copy_n(payload.begin() + 96, d.random_hash.size(), d.random_hash.begin());
  std::copy_n(payload.begin() + 112, d.signature.size(), d.signature.begin());
  return d;
}

TunnelId TunnelSynthesisData::tunnel_id() const {
  return crypto::sha256_concat({ByteSpan(public_key), ByteSpan(interface_hash)});
}

void handle_tunnel(TunnelTable& table, const TunnelId& tunnel_id, std::uint64_t interface_id, double lifetime,
                   double now) {
  if (TunnelEntry* tunnel = table.get_mut(tunnel_id)) {
    tunnel->interface_id = interface_id;
    tunnel->expires = now + lifetime;
    return;
  }
  table.insert(TunnelEntry{{}, tunnel_id, interface_id, now + lifetime});
}

}  // namespace cvn::transport
