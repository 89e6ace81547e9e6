/*
 * Finds and removes forwarded-link entries held in a hash map keyed by link id. Lookups return
 * pointers into the map, which stay valid until that entry is erased.
 */
#include "cvn/transport/link_table.hpp"

#include "cvn/transport/transport.hpp"

#include <cmath>

namespace cvn::transport {

LinkEntry* LinkTable::get_mut(const wire::LinkId& link_id) {
  auto it = entries_.find(link_id);
  return it == entries_.end() ? nullptr : &it->second;
}

const LinkEntry* LinkTable::get(const wire::LinkId& link_id) const {
  auto it = entries_.find(link_id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::size_t LinkTable::remove_interface(std::uint64_t interface_id) {
  return std::erase_if(entries_, [&](const auto& kv) {
    return kv.second.next_hop_interface == interface_id || kv.second.received_on_interface == interface_id;
  });
}

std::pair<std::size_t, std::vector<ExpiredLink>> LinkTable::cull_stale(double age_secs) {
  const double now = now_f64(*clock_);
  std::size_t removed = 0;
  std::vector<ExpiredLink> expired;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const LinkEntry& e = it->second;
    bool remove = false;
    if (e.validated) {
      // With now at 1000 and an age of 300, a timestamp of 700 is removed and 701 stays. NaN needs
      // its own test because it compares false.
      remove = std::isnan(e.timestamp) || e.timestamp <= now - age_secs;
    } else if (!(std::isfinite(e.proof_timeout) && now < e.proof_timeout)) {
      remove = true;
      expired.push_back(ExpiredLink{e.destination, e.next_hop_interface, e.received_on_interface, e.remaining_hops,
                                    e.hops, e.next_hop});
    }
    if (remove) {
      it = entries_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return {removed, std::move(expired)};
}

}  // namespace cvn::transport
