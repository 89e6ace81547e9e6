#include "cvn/transport/rate_limit.hpp"

namespace cvn::transport {

RateEntry* RateTable::get_mut(const wire::DestHash& destination) {
  auto it = entries_.find(destination);
  return it == entries_.end() ? nullptr : &it->second;
}

const RateEntry* RateTable::get(const wire::DestHash& destination) const {
  auto it = entries_.find(destination);
  return it == entries_.end() ? nullptr : &it->second;
}

std::size_t RateTable::cull(double cutoff) {
  return std::erase_if(entries_, [&](const auto& kv) { return !(kv.second.last > cutoff); });
}

}  // namespace cvn::transport
