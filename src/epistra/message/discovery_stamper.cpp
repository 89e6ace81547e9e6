// Discovery stamps on the shared stamp construction.
#include "epistra/message/discovery_stamper.hpp"

#include <algorithm>

#include "epistra/message/stamper.hpp"

namespace epistra::message {

// Searches for discovery stamps and checks them: generate sets up one search and draws candidates
// in batches until one meets the cost or the budget is spent, while value and valid derive the
// workblock again on each call.
std::optional<cvn::transport::DiscoveryStamper::Stamp> EpistraDiscoveryStamper::generate(Material material,
                                                                                         std::uint8_t cost) const {
  if (cost == 0) return Stamp{};
  StampSearch search(material, kDiscoveryStampRounds);
  std::uint64_t left = max_attempts_ == 0 ? kDefaultMaxAttempts : max_attempts_;
  while (left > 0) {
    const auto batch = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCandidateBatch));
    if (auto found = search.try_candidates(cost, batch)) return found->stamp;
    // Cannot wrap, since the batch was capped at what was left.
    left -= batch;
  }
  return std::nullopt;
}

std::uint8_t EpistraDiscoveryStamper::value(Material material, cvn::ByteSpan stamp) const {
  if (stamp.size() != 32) return 0;
  const unsigned v = stamp_value(stamp_workblock(material, kDiscoveryStampRounds), stamp);
  // Capped before the cast, because 256 would become 0 in a byte. valid() compares the uncapped
  // value.
  return static_cast<std::uint8_t>(std::min(v, 255u));
}

bool EpistraDiscoveryStamper::valid(Material material, cvn::ByteSpan stamp, std::uint8_t cost) const {
  if (cost == 0) return true;
  if (stamp.size() != 32) return false;
  return stamp_value(stamp_workblock(material, kDiscoveryStampRounds), stamp) >= cost;
}

}  // namespace epistra::message
