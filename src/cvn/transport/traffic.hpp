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
  std::uint64_t rx_bytes_at_update = 0;
  std::uint64_t tx_bytes_at_update = 0;
  double rx_rate = 0.0;  // bytes since the update before the last one (not per second)
  double tx_rate = 0.0;
};

class TrafficCounter {
 public:
  void record_rx(std::uint64_t interface_id, std::size_t bytes) { counters_[interface_id].rx_bytes += bytes; }
  void record_tx(std::uint64_t interface_id, std::size_t bytes) { counters_[interface_id].tx_bytes += bytes; }
  const InterfaceTraffic* get(std::uint64_t interface_id) const {
    auto it = counters_.find(interface_id);
    return it == counters_.end() ? nullptr : &it->second;
  }

  // Rates become the bytes counted since the previous update.
  void update_rates() {
    for (auto& [id, c] : counters_) {
      c.rx_rate = static_cast<double>(c.rx_bytes - c.rx_bytes_at_update);
      c.tx_rate = static_cast<double>(c.tx_bytes - c.tx_bytes_at_update);
      c.rx_bytes_at_update = c.rx_bytes;
      c.tx_bytes_at_update = c.tx_bytes;
    }
  }

 private:
  std::unordered_map<std::uint64_t, InterfaceTraffic> counters_;
};

}  // namespace cvn::transport
