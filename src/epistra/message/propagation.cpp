// The relay message index's insertion, culling and cache clean-up.
#include "epistra/message/propagation.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "epistra/message/message.hpp"

namespace epistra::message {

// Keeps the relay index and its byte total in step: insertion adds an entry's size, and both culls
// take it off again through `remove_entry`. The size is added even when the assignment replaces an
// entry, so a held id must not be inserted again. Each cull first collects ids and erases
// afterwards.
bool PropagationStore::insert_admitted(const PropagationEntry& entry) {
  total_bytes += entry.size;
  entries.insert_or_assign(entry.transient_id, entry);
  return true;
}

void PropagationStore::remove_entry(const TransientId& id) {
  auto it = entries.find(id);
  if (it == entries.end()) return;
  total_bytes = total_bytes > it->second.size ? total_bytes - it->second.size : 0;
  entries.erase(it);
}

// Up to four days old the factor stays 1. 1000 bytes held for 8 days weigh 8 x 0.25 x 1000 = 2000,
// or 200 when prioritised.
double PropagationStore::culling_weight(const PropagationEntry& entry, double now) const {
  const double age_days = (now - entry.received) / 86400.0;
  // An age that is no number (a stored time that is none) counts as young.
  double factor = age_days * 0.25;
  // The negated test also catches NaN, which `factor < 1.0` would let through.
  if (!(factor >= 1.0)) factor = 1.0;
  if (prioritised_destinations.contains(entry.destination_hash)) factor *= 0.1;
  const double weight = factor * static_cast<double>(entry.size);
  // An endless age times an empty entry: it frees nothing, so it sorts last.
  return std::isnan(weight) ? 0.0 : weight;
}

void PropagationStore::cull_expired(std::uint64_t max_age_secs, const cvn::platform::Clock& clock) {
  const double cutoff = now_f64(clock) - static_cast<double>(max_age_secs);
  std::vector<TransientId> expired;
  for (const auto& [id, entry] : entries) {
    // A NaN received time compares false, so such an entry does not expire here.
    if (entry.received < cutoff) expired.push_back(id);
  }
  // Erasing inside the loop above would invalidate its iterator.
  for (const auto& id : expired) remove_entry(id);
}

void PropagationStore::cull_by_weight(std::uint64_t limit, const cvn::platform::Clock& clock) {
  if (total_bytes <= limit) return;
  const double now = now_f64(clock);
  std::vector<std::pair<TransientId, double>> weighted;
  weighted.reserve(entries.size());
  for (const auto& [id, entry] : entries) weighted.emplace_back(id, culling_weight(entry, now));
  std::stable_sort(weighted.begin(), weighted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // With total 1000, limit 700 and sizes of 200, two entries go and 600 bytes remain.
  const std::uint64_t excess = total_bytes - limit;
  std::uint64_t removed = 0;
  std::vector<TransientId> marked;
  for (const auto& [id, weight] : weighted) {
    if (removed >= excess) break;
    const std::uint64_t size = entries.at(id).size;
    removed = removed > UINT64_MAX - size ? UINT64_MAX : removed + size;
    marked.push_back(id);
  }
  for (const auto& id : marked) remove_entry(id);
}

void PropagationStore::clean_transient_caches(double now) {
  auto stale = [now](const auto& item) { return now > item.second + kTransientCacheAge; };
  std::erase_if(local_deliveries, stale);
  std::erase_if(locally_processed, stale);
}

}  // namespace epistra::message
