/*
 * Keeps tunnels by id, with a reverse index from interface to tunnels, a running count of stored
 * paths and a bounded memory of synthesis requests. The index and the count duplicate what the
 * entries hold, so each step that adds, replaces or drops a tunnel updates them together with the
 * entry. A payload is cut into fields, its tunnel id is derived by hashing, and handle_tunnel then
 * either reattaches the known tunnel or inserts a new one.
 */
#include "cvn/transport/tunnel.hpp"

#include "cvn/crypto/sha.hpp"

#include <algorithm>

namespace cvn::transport {

bool TunnelTable::insert(TunnelEntry entry) {
  if (auto it = entries_.find(entry.tunnel_id); it != entries_.end()) {
    // The old entry must leave the index and the path count before it is overwritten, as both
    // steps read its interface id and paths.
    unindex(it->second);
    forget_paths(it->second);
    it->second = std::move(entry);
    index(it->second);
    path_count_ += it->second.paths.size();
    return false;
  }
  // Taken before the eviction, which lowers the size again: at 4096 tunnels one goes, the new one
  // restores 4096, and the result is true.
  const bool full = entries_.size() >= kMaxTunnels;
  if (full) evict_closest_to_expiry();
  auto [it, fresh] = entries_.emplace(entry.tunnel_id, std::move(entry));
  index(it->second);
  path_count_ += it->second.paths.size();
  return full;
}

// The tunnel must be an entry of this table, since its paths are part of the shared count.
// Replacing a known destination adds nothing, so it succeeds even at the bounds.
TunnelPathStore TunnelTable::store_path(TunnelEntry& tunnel, const wire::DestHash& destination, TunnelPath path) {
  if (auto it = tunnel.paths.find(destination); it != tunnel.paths.end()) {
    it->second = std::move(path);
    return TunnelPathStore::Stored;
  }
  const bool tunnel_full = tunnel.paths.size() >= max_paths_per_tunnel_;
  const bool all_full = path_count_ >= max_paths_total_;
  if (!tunnel_full && !all_full) {
    tunnel.paths.emplace(destination, std::move(path));
    ++path_count_;
    return TunnelPathStore::Stored;
  }
  // Reached when other tunnels use up the total: a tunnel gives up only its own paths, and the
  // search below needs at least one.
  if (tunnel.paths.empty()) return TunnelPathStore::Refused;
  // One walk of a tunnel that is at most `max_paths_per_tunnel_` long.
  auto oldest = tunnel.paths.begin();
  for (auto it = tunnel.paths.begin(); it != tunnel.paths.end(); ++it) {
    if (it->second.timestamp < oldest->second.timestamp) oldest = it;
  }
  // One path out and one in, so the shared count stays as it is.
  tunnel.paths.erase(oldest);
  tunnel.paths.emplace(destination, std::move(path));
  return TunnelPathStore::Evicted;
}

void TunnelTable::erase_path(TunnelEntry& tunnel, const wire::DestHash& destination) {
  if (tunnel.paths.erase(destination) != 0 && path_count_ > 0) --path_count_;
}

bool TunnelEntry::has_seen(const TunnelRandomHash& random_hash) const {
  return std::find(random_hashes.begin(), random_hashes.end(), random_hash) != random_hashes.end();
}

void TunnelEntry::note_random_hash(const TunnelRandomHash& random_hash) {
  // A repeated hash keeps its place, so it neither fills a second slot nor pushes out another.
  if (has_seen(random_hash)) return;
  while (random_hashes.size() >= kMaxTunnelRandomHashes) random_hashes.pop_front();
  random_hashes.push_back(random_hash);
}

namespace {

// Bytes 0-31 hold the tunnel id and 32-47 the random hash, so the same random hash under two
// tunnels gives two keys.
std::array<std::uint8_t, 48> synthesis_key(const TunnelId& id, const TunnelRandomHash& random_hash) {
  std::array<std::uint8_t, 48> key{};
  std::copy(id.begin(), id.end(), key.begin());
  std::copy(random_hash.begin(), random_hash.end(), key.begin() + 32);
  return key;
}

}  // namespace

bool TunnelTable::seen_synthesis(const TunnelId& id, const TunnelRandomHash& random_hash) const {
  if (auto it = entries_.find(id); it != entries_.end() && it->second.has_seen(random_hash)) return true;
  return remembered_.contains(synthesis_key(id, random_hash));
}

void TunnelTable::note_synthesis(const TunnelId& id, const TunnelRandomHash& random_hash) {
  // A request that creates a tunnel has to be noted after the insert, or only the table-wide
  // memory receives it.
  if (TunnelEntry* tunnel = get_mut(id)) tunnel->note_random_hash(random_hash);
  const SynthesisKey key = synthesis_key(id, random_hash);
  // The set and the queue hold the same keys; queueing a duplicate would let its older copy erase
  // the key from the set too early.
  if (!remembered_.insert(key).second) return;
  remembered_order_.push_back(key);
  while (remembered_order_.size() > kMaxRememberedSyntheses) {
    remembered_.erase(remembered_order_.front());
    remembered_order_.pop_front();
  }
}

void TunnelTable::evict_closest_to_expiry() {
  // Only a table at its bound gets here, so one walk of the bounded table per admitted tunnel.
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // The strict comparison leaves the first tunnel in table order as the choice when expiries are
    // equal.
    if (oldest == entries_.end() || it->second.expires < oldest->second.expires) oldest = it;
  }
  if (oldest == entries_.end()) return;
  unindex(oldest->second);
  forget_paths(oldest->second);
  entries_.erase(oldest);
}

void TunnelTable::index(const TunnelEntry& tunnel) {
  // Id 0 means detached and is not indexed, so a look-up by interface 0 finds no tunnel.
  if (tunnel.interface_id != 0) by_interface_[tunnel.interface_id].insert(tunnel.tunnel_id);
}

void TunnelTable::unindex(const TunnelEntry& tunnel) {
  auto it = by_interface_.find(tunnel.interface_id);
  if (it == by_interface_.end()) return;
  it->second.erase(tunnel.tunnel_id);
  if (it->second.empty()) by_interface_.erase(it);
}

// The pointer stays good while other tunnels come and go, as map nodes do not move, but ends with
// the tunnel's own removal.
TunnelEntry* TunnelTable::get_mut(const TunnelId& id) {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

TunnelEntry* TunnelTable::get_mut_by_interface(std::uint64_t interface_id) {
  auto it = by_interface_.find(interface_id);
  if (it == by_interface_.end() || it->second.empty()) return nullptr;
  return get_mut(*it->second.begin());
}

// The ids are copied, so a caller can attach or void these tunnels while walking the result.
std::vector<TunnelId> TunnelTable::tunnels_via(std::uint64_t interface_id) const {
  auto it = by_interface_.find(interface_id);
  if (it == by_interface_.end()) return {};
  return std::vector<TunnelId>(it->second.begin(), it->second.end());
}

void TunnelTable::attach(TunnelEntry& tunnel, std::uint64_t interface_id, double expires) {
  // Must run before the id changes, because the index is searched by the old interface id.
  unindex(tunnel);
  tunnel.interface_id = interface_id;
  tunnel.expires = expires;
  index(tunnel);
}

void TunnelTable::void_interface(const TunnelId& id) {
  if (auto* e = get_mut(id)) attach(*e, 0, e->expires);
}

std::size_t TunnelTable::cull_expired_batch(std::size_t max, double now) {
  std::size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end() && removed < max;) {
    // Only removals count towards the limit; unexpired tunnels are stepped over, so a call may
    // walk the whole table.
    if (now >= it->second.expires) {
      unindex(it->second);
      forget_paths(it->second);
      it = entries_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

// The fields start at 0, 64, 96 and 112 and end at 176; bytes after that are ignored.
std::optional<TunnelSynthesisData> TunnelSynthesisData::from_bytes(ByteSpan payload) {
  if (payload.size() < kSize) return std::nullopt;
  TunnelSynthesisData d;
  std::copy_n(payload.begin(), d.public_key.size(), d.public_key.begin());
  std::copy_n(payload.begin() + 64, d.interface_hash.size(), d.interface_hash.begin());
  std::copy_n(payload.begin() + 96, d.random_hash.size(), d.random_hash.begin());
  std::copy_n(payload.begin() + 112, d.signature.size(), d.signature.begin());
  return d;
}

// The random hash and signature stay out of the digest, so a fresh request still leads to the
// existing tunnel.
TunnelId TunnelSynthesisData::tunnel_id() const {
  return crypto::sha256_concat({ByteSpan(public_key), ByteSpan(interface_hash)});
}

bool handle_tunnel(TunnelTable& table, const TunnelId& tunnel_id, std::uint64_t interface_id, double lifetime,
                   double now) {
  // A known tunnel keeps its paths and noted hashes; only interface and expiry change. With now
  // 1000 and lifetime 28800 it expires at 29800.
  if (TunnelEntry* tunnel = table.get_mut(tunnel_id)) {
    table.attach(*tunnel, interface_id, now + lifetime);
    return false;
  }
  return table.insert(TunnelEntry{{}, tunnel_id, interface_id, now + lifetime});
}

}  // namespace cvn::transport
