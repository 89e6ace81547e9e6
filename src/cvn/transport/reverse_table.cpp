/*
 * Keeps forwarded packets in a hash map beside a queue of their insertion order. Each insertion
 * takes a new sequence number, stored in both; a queue record is live only while its number
 * matches the map's entry, so removals and replacements can leave stale records behind for later
 * passes to skip. The interface counts are adjusted wherever an entry comes or goes. Clock
 * readings are noted on insertion and on culling, and backward steps are worked into the stamps
 * before anything expires.
 */
#include "cvn/transport/reverse_table.hpp"

#include "cvn/crypto/random.hpp"
#include "cvn/transport/transport.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace cvn::transport {

namespace {

// Drawn once, on first use, and then fixed: a key that changed would make the entries already in
// the map impossible to find.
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
  // The multiplication carries differences upwards and the shift folds the high bits back into the
  // low ones.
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

bool ReverseTable::insert_with_outbound(const wire::TruncatedHash& hash, std::uint64_t received_on,
                                        std::uint64_t outbound) {
  const double t = now_f64(*clock_);
  // Comes before the sequence number is taken: a step noted here gets this entry's number as its
  // `first_sequence`, so the entry counts as made after the step.
  note_reading(t);
  const std::uint64_t sequence = next_sequence_++;
  const ReverseEntry entry{outbound, t, received_on};
  // Counting the new entry before forgetting a replaced one keeps an unchanged interface from
  // dropping to zero and being erased in between.
  remember_interfaces_of(entry);
  auto [it, fresh] = entries_.try_emplace(hash, Slot{entry, sequence});
  order_.push_back(Order{hash, sequence});
  if (!fresh) {
    // The replaced entry's order record stays behind; a replayed packet must not pile them up.
    forget_interfaces_of(it->second.entry);
    it->second = Slot{entry, sequence};
    compact_if_sparse();
    return false;
  }
  // Only a fresh key makes the table larger, so one eviction is enough to return to the limit.
  if (entries_.size() <= max_entries_) return false;
  evict_oldest();
  return true;
}

void ReverseTable::evict_oldest() {
  while (!order_.empty()) {
    const Order front = order_.front();
    order_.pop_front();
    auto it = entries_.find(front.hash);
    // A missing hash or a different number marks a stale record; it is dropped and the search goes
    // on to the next oldest.
    if (it == entries_.end() || it->second.sequence != front.sequence) continue;
    forget_interfaces_of(it->second.entry);
    entries_.erase(it);
    return;
  }
}

const ReverseEntry* ReverseTable::get(const wire::TruncatedHash& hash) const {
  auto it = entries_.find(hash);
  return it == entries_.end() ? nullptr : &it->second.entry;
}

// The order record stays in the queue until a cull, an eviction or a compaction meets it.
std::optional<ReverseEntry> ReverseTable::remove(const wire::TruncatedHash& hash) {
  auto it = entries_.find(hash);
  if (it == entries_.end()) return std::nullopt;
  ReverseEntry e = it->second.entry;
  forget_interfaces_of(e);
  entries_.erase(it);
  compact_if_sparse();
  return e;
}

std::size_t ReverseTable::cull_expired_batch(std::size_t batch) { return cull_front(batch); }

std::size_t ReverseTable::cull_expired() { return cull_front(std::numeric_limits<std::size_t>::max()); }

void ReverseTable::note_reading(double t) {
  if (t < last_reading_ - kClockStepSecs) {
    steps_.push_back(Step{next_sequence_, last_reading_ - t});
    last_reading_ = t;
    // Steps are applied at the next cull; a clock that keeps stepping is brought in line at once.
    if (steps_.size() >= 64) realign_after_steps();
    return;
  }
  // Keeps the highest reading since the last step, so small backward moves are measured against it
  // together and count as a step once they exceed the limit.
  if (!(t <= last_reading_)) last_reading_ = t;
}

void ReverseTable::realign_after_steps() {
  if (steps_.empty()) return;
  // Each entry goes back by the sum of the steps taken after it was made.
  std::vector<double> later(steps_.size() + 1, 0.0);
  // Sums from the back: steps of 5 s and then 3 s give 8, 3, 0 for entries made before both,
  // between them and after both.
  for (std::size_t i = steps_.size(); i-- > 0;) later[i] = later[i + 1] + steps_[i].back;
  struct Stamped {
    double timestamp;
    std::uint64_t sequence;
    wire::TruncatedHash hash;
  };
  std::vector<Stamped> stamped;
  stamped.reserve(entries_.size());
  for (auto& [hash, slot] : entries_) {
    // Finds the first step taken after the entry was made. An entry whose number equals
    // `first_sequence` is already on the new time and is not moved by that step.
    const auto first_after = std::upper_bound(steps_.begin(), steps_.end(), slot.sequence,
                                              [](std::uint64_t s, const Step& step) { return s < step.first_sequence; });
    slot.entry.timestamp -= later[static_cast<std::size_t>(first_after - steps_.begin())];
    stamped.push_back(Stamped{slot.entry.timestamp, slot.sequence, hash});
  }
  steps_.clear();
  // Stamps that are not numbers go last, where they stop no cull.
  std::sort(stamped.begin(), stamped.end(), [](const Stamped& a, const Stamped& b) {
    const bool a_nan = std::isnan(a.timestamp);
    const bool b_nan = std::isnan(b.timestamp);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
    return a.sequence < b.sequence;
  });
  // The rebuilt queue has one record per entry, which also clears out the stale ones.
  order_.clear();
  for (const Stamped& s : stamped) order_.push_back(Order{s.hash, s.sequence});
}

std::size_t ReverseTable::cull_front(std::size_t batch) {
  const double t = now_f64(*clock_);
  note_reading(t);
  // Must precede the expiry loop, which stops at the first live entry and so relies on the queue
  // being in stamp order.
  realign_after_steps();
  // At time 1000 the cutoff is 520, and an entry stamped exactly 520 goes.
  const double cutoff = t - kLifetimeSecs;
  std::size_t removed = 0;
  while (removed < batch && !order_.empty()) {
    const Order& front = order_.front();
    auto it = entries_.find(front.hash);
    if (it == entries_.end() || it->second.sequence != front.sequence) {
      // Stale records do not count towards `batch`.
      order_.pop_front();  // left behind by a removal or a replacement
      continue;
    }
    // A timestamp that is not a number compares false and is kept, like a live one.
    if (!(it->second.entry.timestamp <= cutoff)) break;
    forget_interfaces_of(it->second.entry);
    entries_.erase(it);
    order_.pop_front();
    ++removed;
  }
  return removed;
}

void ReverseTable::compact_if_sparse() {
  // With 10 entries the queue may hold 1044 records before it is rebuilt. The slack spreads the
  // cost of walking the whole queue over many insertions and removals.
  if (order_.size() <= 2 * entries_.size() + 1024) return;
  std::deque<Order> live;
  for (const Order& o : order_) {
    auto it = entries_.find(o.hash);
    if (it != entries_.end() && it->second.sequence == o.sequence) live.push_back(o);
  }
  order_.swap(live);
}

// The sequence counter and the last clock reading carry on, so numbers are not reused and a later
// step is still noticed. Pending steps can go, as no entry is left to adjust.
void ReverseTable::clear() {
  entries_.clear();
  order_.clear();
  per_interface_.clear();
  steps_.clear();
}

}  // namespace cvn::transport
