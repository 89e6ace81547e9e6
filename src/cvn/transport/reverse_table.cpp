#include "cvn/transport/reverse_table.hpp"

#include "cvn/crypto/random.hpp"
#include "cvn/transport/transport.hpp"

#include <array>
#include <cstring>
#include <limits>

namespace cvn::transport {

namespace {

std::uint64_t process_key() {
  static const std::uint64_t key = [] {
    std::array<std::uint8_t, 8> b{};
    crypto::fill_random(b);
    std::uint64_t k = 0;
    std::memcpy(&k, b.data(), sizeof k);
    return k;
  }();
  return key;
}

}  // namespace

std::size_t ReverseTable::KeyHash::operator()(const wire::TruncatedHash& hash) const noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, hash.bytes.data(), sizeof word);
  const std::uint64_t x = (word ^ process_key()) * 0x9e3779b97f4a7c15ull;
  return static_cast<std::size_t>(x ^ (x >> 29));
}

bool ReverseTable::KeyEqual::operator()(const wire::TruncatedHash& a, const wire::TruncatedHash& b) const noexcept {
  std::uint64_t wa[2];
  std::uint64_t wb[2];
  std::memcpy(wa, a.bytes.data(), sizeof wa);
  std::memcpy(wb, b.bytes.data(), sizeof wb);
  return ((wa[0] ^ wb[0]) | (wa[1] ^ wb[1])) == 0;
}

void ReverseTable::insert_with_outbound(const wire::TruncatedHash& hash, std::uint64_t received_on,
                                        std::uint64_t outbound) {
  const std::uint64_t sequence = next_sequence_++;
  entries_.insert_or_assign(hash, Slot{ReverseEntry{outbound, now_f64(*clock_), received_on}, sequence});
  order_.push_back(Order{hash, sequence});
}

const ReverseEntry* ReverseTable::get(const wire::TruncatedHash& hash) const {
  auto it = entries_.find(hash);
  return it == entries_.end() ? nullptr : &it->second.entry;
}

std::optional<ReverseEntry> ReverseTable::remove(const wire::TruncatedHash& hash) {
  auto it = entries_.find(hash);
  if (it == entries_.end()) return std::nullopt;
  ReverseEntry e = it->second.entry;
  entries_.erase(it);
  compact_if_sparse();
  return e;
}

std::size_t ReverseTable::cull_expired_batch(std::size_t batch) { return cull_front(batch); }

std::size_t ReverseTable::cull_expired() { return cull_front(std::numeric_limits<std::size_t>::max()); }

std::size_t ReverseTable::cull_front(std::size_t batch) {
  const double cutoff = now_f64(*clock_) - kLifetimeSecs;
  std::size_t removed = 0;
  while (removed < batch && !order_.empty()) {
    const Order& front = order_.front();
    auto it = entries_.find(front.hash);
    if (it == entries_.end() || it->second.sequence != front.sequence) {
      order_.pop_front();  // left behind by a removal or a replacement
      continue;
    }
    // A timestamp that is not a number compares false and is kept, like a live one.
    if (!(it->second.entry.timestamp <= cutoff)) break;
    entries_.erase(it);
    order_.pop_front();
    ++removed;
  }
  return removed;
}

void ReverseTable::compact_if_sparse() {
  if (order_.size() <= 2 * entries_.size() + 1024) return;
  std::deque<Order> live;
  for (const Order& o : order_) {
    auto it = entries_.find(o.hash);
    if (it != entries_.end() && it->second.sequence == o.sequence) live.push_back(o);
  }
  order_.swap(live);
}

void ReverseTable::clear() {
  entries_.clear();
  order_.clear();
}

}  // namespace cvn::transport
