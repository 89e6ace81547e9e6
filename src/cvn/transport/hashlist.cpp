#include "cvn/transport/hashlist.hpp"

#include "cvn/crypto/random.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace cvn::transport {

namespace {

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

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

std::size_t PacketHashHasher::operator()(const wire::PacketHash& h) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, h.data(), 8);
  std::memcpy(&b, h.data() + 8, 8);
  return static_cast<std::size_t>(mix(a ^ process_key()) ^ mix(b + process_key()));
}

bool PacketHashlist::insert(const wire::PacketHash& hash) {
  if (contains(hash)) return false;
  current_.insert(hash);
  // Rotating at half the maximum keeps between half and all of the maximum most recent hashes.
  if (current_.size() >= std::max<std::uint64_t>(maximum_ / 2, 1)) {
    previous_ = std::move(current_);
    current_.clear();
  }
  return true;
}

bool PacketHashlist::contains(const wire::PacketHash& hash) const {
  return current_.contains(hash) || previous_.contains(hash);
}

void PacketHashlist::load_from(std::span<const wire::PacketHash> hashes) {
  current_.clear();
  previous_.clear();
  current_.insert(hashes.begin(), hashes.end());
}

void PacketHashlist::clear() {
  current_.clear();
  previous_.clear();
}

}  // namespace cvn::transport
