/*
 * Keeps learnt paths in one hash map and updates three side structures with it: entry counts per
 * interface, an index from packet hash to destination, and a heap of expiry marks. Apart from
 * `clear`, each removal calls `forget` while the entry is still readable, and `insert` calls
 * `remember` once the entry is in place, so counts and index follow the map. The heap is lazy: a
 * mark may name an entry that is gone or refreshed, and the batch cull and eviction settle that
 * when it surfaces. A clock equal to an entry's expiry still counts as live.
 */
#include "cvn/transport/path_table.hpp"

#include "cvn/transport/transport.hpp"

#include <algorithm>
#include <vector>

namespace cvn::transport {

std::string_view to_string(PathState state) {
  switch (state) {
    case PathState::Unknown: return "Unknown";
    case PathState::Unresponsive: return "Unresponsive";
    case PathState::Responsive: return "Responsive";
  }
  return "Unknown";
}

double path_lifetime_secs(InterfaceMode mode) {
  switch (mode) {
    case InterfaceMode::AccessPoint: return constants::kPathLifetimeAccessPointSecs;
    case InterfaceMode::Roaming: return constants::kPathLifetimeRoamingSecs;
    default: return constants::kPathLifetimeSecs;
  }
}

PathEntry PathEntry::create(std::optional<std::array<std::uint8_t, 16>> next_hop, std::uint8_t hops,
                            std::uint64_t interface_id, InterfaceMode mode, const platform::Clock& clock) {
  const double t = now_f64(clock);
  PathEntry e;
  e.timestamp = t;
  e.expires = t + path_lifetime_secs(mode);
  e.interface_id = interface_id;
  e.next_hop = next_hop;
  e.hops = hops;
  return e;
}

bool PathEntry::is_expired(const platform::Clock& clock) const { return now_f64(clock) > expires; }

bool PathEntry::has_random_blob(const RandomBlob& blob) const {
  return std::find(random_blobs.begin(), random_blobs.end(), blob) != random_blobs.end();
}

void PathEntry::touch(const platform::Clock& clock) {
  const double t = now_f64(clock);
  // The span is taken before `timestamp` moves, so repeated touches keep the mode's lifetime:
  // learnt at 1000 and expiring at 22600, an entry touched at 5000 lives until 26600. The heap is
  // not told, which leaves its mark at the earlier expiry.
  const double span = timestamp < expires ? expires - timestamp : constants::kPathLifetimeSecs;
  timestamp = t;
  expires = t + span;
}

double PathTable::now() const { return now_f64(*clock_); }

void PathTable::drop_orphan_states() {
  std::erase_if(states_, [&](const auto& kv) { return !entries_.contains(kv.first); });
}

bool PathTable::expire(const wire::DestHash& destination) {
  auto it = entries_.find(destination);
  if (it == entries_.end()) return false;
  it->second.expires = 0.0;
  cull_expired();
  return true;
}

namespace {
// Orders the heap so that its front is the earliest expiry.
constexpr auto kLaterFirst = [](const auto& a, const auto& b) { return a.expires > b.expires; };
}  // namespace

void PathTable::note_expiry(const wire::DestHash& destination, double expires) {
  // Marks of replaced or removed entries stay until they surface; rebuild before they outnumber
  // the entries, so the heap stays within twice the table.
  if (expiry_marks_.size() >= 2 * entries_.size() + 64) {
    // With 100 entries the rebuild comes at 264 marks and leaves one per entry; the added 64
    // spares small tables from frequent rebuilding.
    expiry_marks_.clear();
    expiry_marks_.reserve(entries_.size() + 1);
    for (const auto& [d, entry] : entries_) expiry_marks_.push_back(ExpiryMark{entry.expires, d});
    std::make_heap(expiry_marks_.begin(), expiry_marks_.end(), kLaterFirst);
    if (entries_.contains(destination)) return;  // noted by the rebuild
  }
  expiry_marks_.push_back(ExpiryMark{expires, destination});
  std::push_heap(expiry_marks_.begin(), expiry_marks_.end(), kLaterFirst);
}

std::size_t PathTable::cull_expired_batch(std::size_t max) {
  const double t = now();
  std::size_t removed = 0;
  // `max` bounds the entries removed, not the marks popped: stale marks and refreshed entries are
  // worked through without counting towards it.
  while (removed < max && !expiry_marks_.empty() && expiry_marks_.front().expires < t) {
    std::pop_heap(expiry_marks_.begin(), expiry_marks_.end(), kLaterFirst);
    const ExpiryMark mark = expiry_marks_.back();
    expiry_marks_.pop_back();
    auto it = entries_.find(mark.destination);
    if (it == entries_.end()) continue;  // removed since it was noted
    if (it->second.expires < t) {
      forget(it->first, it->second);
      entries_.erase(it);
      // `it` is invalid by now, so the state is looked up by the mark's own copy of the key.
      states_.erase(mark.destination);
      ++removed;
    } else {
      // Refreshed since it was noted: note it again at its present expiry (not before now, so
      // this loop cannot meet it again).
      expiry_marks_.push_back(ExpiryMark{it->second.expires, mark.destination});
      std::push_heap(expiry_marks_.begin(), expiry_marks_.end(), kLaterFirst);
    }
  }
  return removed;
}

void PathTable::cull_expired() {
  const double t = now();
  std::erase_if(entries_, [&](const auto& kv) {
    if (!(kv.second.expires < t)) return false;
    forget(kv.first, kv.second);
    return true;
  });
  drop_orphan_states();
}

void PathTable::evict_closest_to_expiry() {
  while (!expiry_marks_.empty()) {
    std::pop_heap(expiry_marks_.begin(), expiry_marks_.end(), kLaterFirst);
    const ExpiryMark mark = expiry_marks_.back();
    expiry_marks_.pop_back();
    auto it = entries_.find(mark.destination);
    if (it == entries_.end()) continue;  // removed since it was noted
    // Marks sit at or before their entries' expiries, so a front mark that still matches names the
    // earliest expiry of all. With marks at 50 and 60, if the first entry was touched to 90, its
    // mark goes back at 90 and the second entry is evicted.
    if (it->second.expires > mark.expires) {
      // Refreshed since it was noted: noted again at its present expiry, which is later.
      expiry_marks_.push_back(ExpiryMark{it->second.expires, mark.destination});
      std::push_heap(expiry_marks_.begin(), expiry_marks_.end(), kLaterFirst);
      continue;
    }
    forget(it->first, it->second);
    states_.erase(mark.destination);
    entries_.erase(it);
    return;
  }
}

bool PathTable::insert(const wire::DestHash& destination, PathEntry entry) {
  bool evicted = false;
  // Replacing a known destination does not grow the table, so nothing is evicted for it even at
  // the limit.
  if (entries_.size() >= max_entries_ && !entries_.contains(destination)) {
    evict_closest_to_expiry();
    evicted = true;
  }
  const double expires = entry.expires;
  auto [it, fresh] = entries_.try_emplace(destination, std::move(entry));
  if (!fresh) {
    // The old entry's interface count and packet hash must go before the overwrite, while they can
    // still be read.
    forget(destination, it->second);
    it->second = std::move(entry);  // try_emplace leaves `entry` untouched when the key is taken
  }
  remember(destination, it->second);
  // The old state belonged to the previous path, so a replaced destination starts again as
  // Unknown.
  states_.erase(destination);
  note_expiry(destination, expires);
  return evicted;
}

const PathEntry* PathTable::get(const wire::DestHash& destination) const {
  auto it = entries_.find(destination);
  return it == entries_.end() ? nullptr : &it->second;
}

const PathEntry* PathTable::get_live(const wire::DestHash& destination) const {
  const PathEntry* e = get(destination);
  return (e != nullptr && now() <= e->expires) ? e : nullptr;
}

PathEntry* PathTable::get_live_mut(const wire::DestHash& destination) {
  auto it = entries_.find(destination);
  if (it == entries_.end() || !(now() <= it->second.expires)) return nullptr;
  return &it->second;
}

std::optional<std::uint8_t> PathTable::hops_to(const wire::DestHash& destination) const {
  const PathEntry* e = get_live(destination);
  if (e == nullptr) return std::nullopt;
  return e->hops;
}

const wire::DestHash* PathTable::find_by_packet_hash(const wire::PacketHash& hash) const {
  // The pointer returned leads into the index and is good only until that index entry is erased.
  auto it = by_packet_hash_.find(hash);
  return it == by_packet_hash_.end() ? nullptr : &it->second;
}

PathState PathTable::get_state(const wire::DestHash& destination) const {
  auto it = states_.find(destination);
  return it == states_.end() ? PathState::Unknown : it->second;
}

std::optional<PathEntry> PathTable::remove(const wire::DestHash& destination) {
  // The state goes first, so it is dropped even when the destination has no entry.
  states_.erase(destination);
  auto it = entries_.find(destination);
  if (it == entries_.end()) return std::nullopt;
  PathEntry e = std::move(it->second);
  forget(destination, e);
  entries_.erase(it);
  return e;
}

std::size_t PathTable::drop_all_via(std::uint64_t interface_id) {
  // An absent count means no entry uses the interface, which saves walking the table.
  if (!per_interface_.contains(interface_id)) return 0;
  return std::erase_if(entries_, [&](const auto& kv) {
    if (kv.second.interface_id != interface_id) return false;
    forget(kv.first, kv.second);
    return true;
  });
}

std::size_t PathTable::drop_all_via_next_hop(const std::array<std::uint8_t, 16>& next_hop) {
  return std::erase_if(entries_, [&](const auto& kv) {
    // An entry without a next hop differs from any given one, so it stays.
    if (kv.second.next_hop != next_hop) return false;
    forget(kv.first, kv.second);
    return true;
  });
}

void PathTable::clear() {
  entries_.clear();
  states_.clear();
  expiry_marks_.clear();
  per_interface_.clear();
  by_packet_hash_.clear();
}

}  // namespace cvn::transport
