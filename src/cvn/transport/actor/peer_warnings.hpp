// Warnings a remote peer can cause at will: every occurrence counts, the log sees only the first
// few and then those at powers of two, per interface and kind, so a flood cannot fill the disk.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace cvn::transport {

// Whether the `count`-th occurrence of something is written to the log: the first `first`, then
// those at powers of two. The one thinning rule of every warning a peer can repeat at will.
inline bool worth_reporting(std::uint64_t count, std::uint64_t first = 8) {
  return count <= first || std::has_single_bit(count);
}

enum class PeerWarning : std::uint8_t {
  HeaderUnparsable,
  AnnounceUnpackable,
  AnnounceInvalid,
  ProofInvalid,
  PathRequestNotAdmitted,
  TunnelSynthesisReplayed,
  LinkPacketOffPath,
  // A local destination's channel refused a packet meant for it (full or closed).
  LocalDeliveryDropped,
  // Table bounds reached: counted for the whole node, under interface id 0.
  ReverseTableFull,
  PathTableFull,
  AnnounceCacheFull,
  TunnelTableFull,
  TunnelPathsFull,
  RecentAnnouncesFull,
};
inline constexpr std::size_t kPeerWarningKinds = static_cast<std::size_t>(PeerWarning::RecentAnnouncesFull) + 1;

class PeerWarnings {
 public:
  // Counts one more occurrence; its count when it is to be written, nothing otherwise.
  std::optional<std::uint64_t> note(std::uint64_t interface_id, PeerWarning kind) {
    const std::uint64_t count = ++counts_[interface_id][static_cast<std::size_t>(kind)];
    return worth_reporting(count) ? std::optional(count) : std::nullopt;
  }
  std::uint64_t count(std::uint64_t interface_id, PeerWarning kind) const {
    auto it = counts_.find(interface_id);
    return it == counts_.end() ? 0 : it->second[static_cast<std::size_t>(kind)];
  }
  // A deregistered interface's counts go with it; a new registration starts afresh.
  void forget_interface(std::uint64_t interface_id) { counts_.erase(interface_id); }

 private:
  std::unordered_map<std::uint64_t, std::array<std::uint64_t, kPeerWarningKinds>> counts_;
};

}  // namespace cvn::transport
