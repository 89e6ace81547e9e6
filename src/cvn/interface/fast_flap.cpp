#include "cvn/interface/fast_flap.hpp"

#include <limits>
#include <utility>

#include "cvn/interface/connection_caps.hpp"
#include "cvn/platform/log.hpp"

namespace cvn::interface {

namespace log = platform::log;

void FastFlapTable::prune_locked(platform::Instant now, platform::Duration keep) {
  std::erase_if(entries_, [&](const auto& kv) { return platform::saturating_since(now, kv.second.last_flap) > keep; });
}

void FastFlapTable::prune_expired(platform::Instant now, platform::Duration keep) {
  std::lock_guard lock(mu_);
  prune_locked(now, keep);
}

std::optional<std::uint64_t> FastFlapTable::check(const AddressKey& key, platform::Instant now,
                                                  const FastFlapSettings& s) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= kCapacity) prune_locked(now, s.fast_flapping_block_time);
    return std::nullopt;
  }
  if (platform::saturating_since(now, it->second.last_flap) > s.fast_flapping_block_time) {
    entries_.erase(it);
    return std::nullopt;
  }
  if (it->second.flaps > s.fast_flapping_grace) return it->second.flaps;
  return std::nullopt;
}

bool FastFlapTable::record_flap(const AddressKey& key, platform::Instant now, platform::Duration block_time) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.last_flap = now;
    if (it->second.flaps < std::numeric_limits<std::uint64_t>::max()) ++it->second.flaps;
    return true;
  }
  if (entries_.size() >= kCapacity) prune_locked(now, block_time);
  if (entries_.size() >= kCapacity) return false;
  entries_.emplace(key, FastFlapEntry{1, now});
  return true;
}

std::uint64_t FastFlapTable::count_blocked(platform::Instant now, const FastFlapSettings& s) {
  std::lock_guard lock(mu_);
  prune_locked(now, s.fast_flapping_block_time);
  std::uint64_t n = 0;
  for (const auto& [key, e] : entries_) {
    if (e.flaps > s.fast_flapping_grace) ++n;
  }
  return n;
}

std::size_t FastFlapTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::optional<FastFlapEntry> FastFlapTable::entry(const AddressKey& key) const {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  return std::nullopt;
}

FastFlapRuntime FastFlapRuntime::production() {
  static const auto table = std::make_shared<FastFlapTable>();
  return FastFlapRuntime(platform::system_clock(), table);
}

std::expected<FastFlapConnection, FastFlapRefusal> FastFlapRuntime::admit(const AddressKey& remote,
                                                                         const FastFlapSettings& settings) const {
  const platform::Instant now = clock_->now();
  if (settings.block_fast_flapping) {
    if (auto flaps = table_->check(remote, now, settings)) return std::unexpected(FastFlapRefusal{*flaps});
  }
  return FastFlapConnection(settings, now, *this, remote);
}

std::expected<FastFlapConnection, FastFlapRefusal> FastFlapRuntime::admit(const platform::IpAddr& remote,
                                                                         const FastFlapSettings& settings) const {
  return admit(address_key(remote), settings);
}

std::expected<FastFlapConnection, FastFlapRefusal> FastFlapRuntime::admit(const platform::SocketAddr& remote,
                                                                         const FastFlapSettings& settings) const {
  return admit(address_key(remote), settings);
}

std::uint64_t FastFlapRuntime::blocked_count(const FastFlapSettings& settings) const {
  if (!settings.block_fast_flapping) return 0;
  return table_->count_blocked(clock_->now(), settings);
}

void FastFlapConnection::record_disconnect() {
  const auto admitted = std::exchange(admitted_, std::nullopt);
  if (!admitted || !settings_.block_fast_flapping) return;
  const platform::Instant now = runtime_.clock().now();
  if (platform::saturating_since(now, *admitted) >= settings_.fast_flapping_threshold) return;
  if (!runtime_.table().record_flap(remote_, now, settings_.fast_flapping_block_time)) {
    log::debug("backbone fast-flap table is full; declining to track new IP",
               {{"remote_ip", remote_.to_string()}, {"capacity", FastFlapTable::kCapacity}});
  }
}

}  // namespace cvn::interface
