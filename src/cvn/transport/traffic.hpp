// Byte counters of the routing actor by interface id; locally originated and in-process traffic
// is counted under the pseudo id 0. Owned by the routing actor, read by status queries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace cvn::transport {

struct InterfaceTraffic {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

class TrafficCounter {
 public:
  void record_rx(std::uint64_t interface_id, std::size_t bytes) { counters_[interface_id].rx_bytes += bytes; }
  void record_tx(std::uint64_t interface_id, std::size_t bytes) { counters_[interface_id].tx_bytes += bytes; }
  const InterfaceTraffic* get(std::uint64_t interface_id) const {
    auto it = counters_.find(interface_id);
    return it == counters_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::uint64_t, InterfaceTraffic> counters_;
};

}  // namespace cvn::transport
