// The duplicate filter: packet hashes seen recently, in two generations so that the oldest half can
// be forgotten at once. Owned by the routing actor; every inbound and sent packet passes it.
#pragma once

#include "cvn/wire/types.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace cvn::transport {

// Zeroed memory for a generation's arrays. Hashes land on random slots, so a page backs a slot
// only once it is written, at the system's small page size: resident memory grows with the hashes
// held, not by whole huge pages per hash.
class LazyZeroedRegion {
 public:
  LazyZeroedRegion() = default;
  // `bytes` of zeroed memory; throws std::bad_alloc when the system has none to give.
  explicit LazyZeroedRegion(std::size_t bytes);
  ~LazyZeroedRegion();
  LazyZeroedRegion(LazyZeroedRegion&& other) noexcept;
  LazyZeroedRegion& operator=(LazyZeroedRegion&& other) noexcept;
  LazyZeroedRegion(const LazyZeroedRegion&) = delete;
  LazyZeroedRegion& operator=(const LazyZeroedRegion&) = delete;

  void* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Gives every backed page back; the region reads as zeros again.
  void release_pages();
  // The bytes of the region's pages now in memory.
  std::size_t resident_bytes() const;

 private:
  void release() noexcept;

  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// One generation: a flat open-addressing table of whole 32-byte hashes with linear probing, and
// beside it one tag byte per slot (0 = empty, else 7 bits of the hash's mix) so that a probe run
// reads the small tag array and touches a stored hash only when its tag matches.
class PacketHashSet {
 public:
  PacketHashSet() = default;
  // Room for `entries` hashes at a load of at most 3/4.
  explicit PacketHashSet(std::size_t entries);

  bool contains(const wire::PacketHash& hash) const;
  // False when the hash was already present.
  bool insert(const wire::PacketHash& hash);
  void clear();
  std::size_t size() const { return size_; }
  std::size_t entries_capacity() const { return entries_; }
  std::size_t resident_bytes() const { return tags_.resident_bytes() + hashes_.resident_bytes(); }
  void prefetch(const wire::PacketHash& hash) const;
  // Every hash held, in slot order.
  std::vector<wire::PacketHash> list() const;

 private:
  struct Probe {
    std::size_t home;
    std::uint8_t tag;
  };
  Probe probe_start(const wire::PacketHash& hash) const;
  // The slot holding `hash`, or the empty slot where its probe run ends.
  std::size_t find_slot(const wire::PacketHash& hash, Probe p, bool& found) const;
  std::uint8_t* tags() const { return static_cast<std::uint8_t*>(tags_.data()); }
  wire::PacketHash* hashes() const { return static_cast<wire::PacketHash*>(hashes_.data()); }

  LazyZeroedRegion tags_;
  LazyZeroedRegion hashes_;
  std::size_t slots_ = 0;
  std::size_t entries_ = 0;
  std::size_t size_ = 0;
};

class PacketHashlist {
 public:
  explicit PacketHashlist(std::uint64_t maximum);

  // True when the hash was not seen (it is now recorded); false for a duplicate.
  bool insert(const wire::PacketHash& hash);
  bool contains(const wire::PacketHash& hash) const;
  // Takes in hashes from storage. An empty filter (start-up) gets exactly `hashes` as its current
  // generation; a filter already holding hashes adds them to its current generation and keeps
  // both, so packets seen before a late load stay duplicates.
  void load_from(std::span<const wire::PacketHash> hashes);
  void clear();
  // The current generation becomes the previous one (the old previous one is forgotten) and an
  // empty current generation starts.
  void rotate();

  std::uint64_t maximum() const { return maximum_; }
  std::size_t size() const { return current_.size() + previous_.size(); }
  std::size_t current_size() const { return current_.size(); }
  std::size_t previous_size() const { return previous_.size(); }
  const PacketHashSet& current() const { return current_; }
  // The bytes of both generations' tables now in memory.
  std::size_t resident_bytes() const { return current_.resident_bytes() + previous_.resident_bytes(); }

 private:
  // The most hashes one generation holds between rotations.
  static std::size_t generation_entries_for(std::uint64_t maximum);
  static void reset(PacketHashSet& set, std::size_t entries);

  PacketHashSet current_;
  PacketHashSet previous_;
  std::uint64_t maximum_;
};

}  // namespace cvn::transport
