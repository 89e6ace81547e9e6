// The inbound pipeline's own state: the metrics of recently received packets, kept for the
// per-packet signal queries. A field of the routing actor, touched only on its task.
#pragma once

#include "cvn/transport/link_messages.hpp"
#include "cvn/wire/types.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace cvn::transport {

// Packet hashes are SHA-256 output: their leading word is already a good bucket hash.
struct PacketHashLeadingWord {
  std::size_t operator()(const wire::PacketHash& h) const noexcept {
    std::size_t w = 0;
    std::memcpy(&w, h.data(), sizeof w);
    return w;
  }
};

// Packet hash -> the radio metrics it arrived with, for the newest 512 packets that carried any.
class PacketMetricsMap {
 public:
  static constexpr std::size_t kCapacity = 512;

  // A new hash joins the end of the eviction order; a known one is overwritten in place.
  void record(const wire::PacketHash& hash, const PacketMetrics& metrics) {
    auto [it, added] = map_.insert_or_assign(hash, metrics);
    if (!added) return;
    order_.push_back(hash);
    while (order_.size() > kCapacity) {
      map_.erase(order_.front());
      order_.pop_front();
    }
  }
  const PacketMetrics* get(const wire::PacketHash& hash) const {
    auto it = map_.find(hash);
    return it == map_.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::unordered_map<wire::PacketHash, PacketMetrics, PacketHashLeadingWord> map_;
  std::deque<wire::PacketHash> order_;
};

inline bool has_any_metric(const PacketMetrics& m) { return m.rssi || m.snr || m.quality; }

}  // namespace cvn::transport
