// The duplicate filter: packet hashes seen recently, in two generations so that the oldest half can
// be forgotten at once. Owned by the routing actor; every inbound and sent packet passes it.
#pragma once

#include "cvn/wire/types.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>

namespace cvn::transport {

// Packet hashes come from peers' content: buckets are chosen through a per-process random key.
struct PacketHashHasher {
  std::size_t operator()(const wire::PacketHash& h) const noexcept;
};

class PacketHashlist {
 public:
  explicit PacketHashlist(std::uint64_t maximum) : maximum_(maximum) {}

  // True when the hash was not seen (it is now recorded); false for a duplicate.
  bool insert(const wire::PacketHash& hash);
  bool contains(const wire::PacketHash& hash) const;
  // Replaces the content from storage: the current set becomes exactly `hashes`.
  void load_from(std::span<const wire::PacketHash> hashes);
  void clear();

  std::uint64_t maximum() const { return maximum_; }
  std::size_t size() const { return current_.size() + previous_.size(); }
  bool is_loaded() const { return loaded_; }
  void set_loaded() { loaded_ = true; }

 private:
  std::unordered_set<wire::PacketHash, PacketHashHasher> current_;
  std::unordered_set<wire::PacketHash, PacketHashHasher> previous_;
  std::uint64_t maximum_;
  bool loaded_ = false;
};

}  // namespace cvn::transport
