// Blocked identities: the table the actor consults before learning paths from an identity, and the
// snapshot of it that other tasks read. Local entries are added on this node; learned ones come
// from the manifests of followed nodes and carry their source.
#pragma once

#include "cvn/platform/clock.hpp"
#include "cvn/wire/types.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace cvn::transport {

enum class BlackholeReason : std::uint8_t { Manual = 0, Malformed = 1, RateLimit = 2, ProtocolViolation = 3 };

// An operator's or a peer's reason text as a reason, ASCII case ignored: "malformed",
// "rate_limit" / "ratelimit", "protocol_violation" / "protocolviolation"; every other text is
// Manual, so a reason always results.
BlackholeReason parse_blackhole_reason(std::string_view text);
// "manual", "malformed", "rate_limit", "protocol_violation".
std::string_view blackhole_reason_name(BlackholeReason reason);
// The reason in the native file: written as "Manual", "Malformed", "RateLimit" or
// "ProtocolViolation"; read back from that exact name or from its number 0 to 3.
std::string_view blackhole_reason_serial_name(BlackholeReason reason);
std::optional<BlackholeReason> blackhole_reason_from_serial_name(std::string_view name);
std::optional<BlackholeReason> blackhole_reason_from_index(std::uint64_t index);

struct BlackholeEntry {
  std::optional<double> ttl;  // seconds; absent: until removed
  std::optional<std::string> reason_label;
  double created = 0.0;
  std::optional<wire::IdentityHash> source;  // absent for a locally added entry
  BlackholeReason reason = BlackholeReason::Manual;

  bool in_force(double now) const { return !ttl || *ttl > now - created; }
};

class BlackholeTable {
 public:
  explicit BlackholeTable(const platform::Clock& clock = platform::system_clock()) : clock_(&clock) {}

  bool is_blackholed(const wire::IdentityHash& identity) const;
  void add_with_reason_label(const wire::IdentityHash& identity, std::optional<double> ttl, BlackholeReason reason,
                             std::optional<std::string> reason_label);
  bool remove(const wire::IdentityHash& identity) { return entries_.erase(identity) > 0; }
  // Removes every entry whose reason is not Manual; returns how many.
  std::size_t clear_system_entries();
  void insert(const wire::IdentityHash& identity, BlackholeEntry entry) {
    entries_.insert_or_assign(identity, std::move(entry));
  }
  const std::unordered_map<wire::IdentityHash, BlackholeEntry>& entries() const { return entries_; }
  // Removes every entry for which `doomed(identity, entry)` holds; returns how many.
  template <class Pred>
  std::size_t remove_if(Pred doomed) {
    return std::erase_if(entries_, [&](const auto& kv) { return doomed(kv.first, kv.second); });
  }
  // Removes every entry whose time to live has run out; returns how many.
  std::size_t cull_expired();

 private:
  const platform::Clock* clock_;
  std::unordered_map<wire::IdentityHash, BlackholeEntry> entries_;
};

// The identities in force, readable by other tasks; the actor swaps the contents under the lock.
struct BlackholeSnapshot {
  mutable std::shared_mutex mu;
  std::unordered_set<wire::IdentityHash> identities;

  bool contains(const wire::IdentityHash& identity) const {
    std::shared_lock lock(mu);
    return identities.contains(identity);
  }
};

}  // namespace cvn::transport
