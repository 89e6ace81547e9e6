#include "cvn/transport/hashlist.hpp"

#include "cvn/crypto/random.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace cvn::transport {

namespace {

__extension__ using U128 = unsigned __int128;

constexpr wire::PacketHash kEmpty{};

// Packet hashes are SHA-256 output, so their leading bytes are already uniform; the per-process key
// only keeps a sender who grinds hashes from steering many of them onto one probe run.
std::uint64_t process_key() {
  static const std::uint64_t key = [] {
    std::array<std::uint8_t, 8> b{};
    crypto::fill_random(b);
    std::uint64_t k = 0;
    std::memcpy(&k, b.data(), sizeof k);
    return k | 1;
  }();
  return key;
}

std::uint64_t leading_word(const wire::PacketHash& h) {
  std::uint64_t w = 0;
  std::memcpy(&w, h.data(), sizeof w);
  return w;
}

// Zeroed memory straight from the allocator: large tables stay unbacked until first written, so an
// idle node does not pay for a filter it has not filled.
wire::PacketHash* allocate_zeroed(std::size_t slots) {
  void* p = std::calloc(slots, sizeof(wire::PacketHash));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<wire::PacketHash*>(p);
}

}  // namespace

void PacketHashSet::Free::operator()(wire::PacketHash* p) const noexcept { std::free(p); }

PacketHashSet::PacketHashSet(std::size_t entries)
    : slots_(entries + entries / 3 + 1), entries_(entries) {
  table_.reset(allocate_zeroed(slots_));
}

std::size_t PacketHashSet::home(const wire::PacketHash& hash) const {
  const std::uint64_t x = (leading_word(hash) ^ process_key()) * 0x9e3779b97f4a7c15ull;
  // The high half of the product spreads over [0, slots) without a power-of-two table.
  return static_cast<std::size_t>((static_cast<U128>(x ^ (x >> 29)) * slots_) >> 64);
}

void PacketHashSet::prefetch(const wire::PacketHash& hash) const {
  if (slots_ != 0) __builtin_prefetch(&table_.get()[home(hash)]);
}

bool PacketHashSet::contains(const wire::PacketHash& hash) const {
  if (hash == kEmpty) return has_zero_;
  if (slots_ == 0) return false;
  std::size_t i = home(hash);
  for (;;) {
    const wire::PacketHash& slot = table_.get()[i];
    if (slot == hash) return true;
    if (slot == kEmpty) return false;
    if (++i == slots_) i = 0;
  }
}

bool PacketHashSet::insert(const wire::PacketHash& hash) {
  if (hash == kEmpty) {
    if (has_zero_) return false;
    has_zero_ = true;
    ++size_;
    return true;
  }
  std::size_t i = home(hash);
  for (;;) {
    wire::PacketHash& slot = table_.get()[i];
    if (slot == hash) return false;
    if (slot == kEmpty) {
      slot = hash;
      ++size_;
      return true;
    }
    if (++i == slots_) i = 0;
  }
}

void PacketHashSet::clear() {
  if (size_ == 0) return;
  std::memset(static_cast<void*>(table_.get()), 0, slots_ * sizeof(wire::PacketHash));
  size_ = 0;
  has_zero_ = false;
}

PacketHashlist::PacketHashlist(std::uint64_t maximum)
    : current_(generation_entries_for(maximum)), previous_(generation_entries_for(maximum)), maximum_(maximum) {}

std::size_t PacketHashlist::generation_entries_for(std::uint64_t maximum) {
  return static_cast<std::size_t>(std::max<std::uint64_t>(maximum / 2, 1));
}

void PacketHashlist::reset(PacketHashSet& set, std::size_t entries) {
  if (set.entries_capacity() == entries) {
    set.clear();
  } else {
    set = PacketHashSet(entries);
  }
}

bool PacketHashlist::insert(const wire::PacketHash& hash) {
  // Both generations are probed on every packet: start both memory loads before the first compare.
  current_.prefetch(hash);
  previous_.prefetch(hash);
  if (current_.contains(hash) || previous_.contains(hash)) return false;
  if (current_.size() >= maximum_ / 2) {
    std::swap(current_, previous_);
    reset(current_, generation_entries_for(maximum_));
  }
  current_.insert(hash);
  return true;
}

bool PacketHashlist::contains(const wire::PacketHash& hash) const {
  return current_.contains(hash) || previous_.contains(hash);
}

void PacketHashlist::load_from(std::span<const wire::PacketHash> hashes) {
  const std::size_t standard = generation_entries_for(maximum_);
  reset(previous_, standard);
  // A stored list may hold more than one generation (it was saved under a larger maximum); the
  // table grows to keep all of it until the next rotation retires it.
  reset(current_, std::max(standard, hashes.size()));
  for (const auto& h : hashes) current_.insert(h);
}

void PacketHashlist::clear() {
  const std::size_t standard = generation_entries_for(maximum_);
  reset(current_, standard);
  reset(previous_, standard);
}

}  // namespace cvn::transport
