// Fast-flap admission of backbone servers: addresses whose connections keep ending soon after they
// were accepted are refused for a while. One table per process, shared by every backbone server, so
// an address that flaps on one server is refused on all of them; the thresholds are per server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "cvn/interface/connection_caps.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/net.hpp"

namespace cvn::interface {

struct FastFlapSettings {
  // A connection that ends before it has lasted this long is a flap.
  platform::Duration fast_flapping_threshold = std::chrono::seconds(20);
  // How long after its last flap an address stays tracked (and refused while over the grace).
  platform::Duration fast_flapping_block_time = std::chrono::seconds(43'200);
  // Flaps tolerated; an address with more is refused.
  std::uint64_t fast_flapping_grace = 5;
  // Off: nothing is tracked and nothing refused.
  bool block_fast_flapping = true;
};

struct FastFlapEntry {
  std::uint64_t flaps = 0;  // saturates
  platform::Instant last_flap{};
};

// Remote addresses and their flaps, each counted under its address key (`address_key`: IPv4 whole,
// global IPv6 by its /64, so a peer rotating inside its block cannot fill the table, link-local
// IPv6 whole with its scope). Bounded, so a flood of
// addresses cannot grow it; ordered by address, so no peer can aim entries at one bucket.
// Every member takes the table's own lock for one lookup, update or prune and never waits inside.
class FastFlapTable {
 public:
  static constexpr std::size_t kCapacity = 4096;

  // Refusal with the flap count when the address is over the grace; an entry whose last flap lies
  // further back than the block time is removed and the address admitted. An untracked address is
  // always admitted (a full table is pruned first).
  std::optional<std::uint64_t> check(const AddressKey& key, platform::Instant now, const FastFlapSettings& s);
  std::optional<std::uint64_t> check(const platform::IpAddr& ip, platform::Instant now, const FastFlapSettings& s) {
    return check(address_key(ip), now, s);
  }
  // Counts one flap at `now`. False when the address is untracked and the table stays full after
  // a prune: the flap is then not tracked.
  bool record_flap(const AddressKey& key, platform::Instant now, platform::Duration block_time);
  bool record_flap(const platform::IpAddr& ip, platform::Instant now, platform::Duration block_time) {
    return record_flap(address_key(ip), now, block_time);
  }
  // Drops every entry whose last flap lies more than `keep` before `now`.
  void prune_expired(platform::Instant now, platform::Duration keep);
  // Prunes with the block time, then counts the addresses over the grace.
  std::uint64_t count_blocked(platform::Instant now, const FastFlapSettings& s);

  std::size_t size() const;
  std::optional<FastFlapEntry> entry(const AddressKey& key) const;
  std::optional<FastFlapEntry> entry(const platform::IpAddr& ip) const { return entry(address_key(ip)); }

 private:
  void prune_locked(platform::Instant now, platform::Duration keep);

  mutable std::mutex mu_;
  std::map<AddressKey, FastFlapEntry> entries_;
};

class FastFlapConnection;

// Refused: the address's current flap count.
struct FastFlapRefusal {
  std::uint64_t flaps = 0;
};

// A clock and a table; copies share both.
class FastFlapRuntime {
 public:
  FastFlapRuntime(const platform::Clock& clock, std::shared_ptr<FastFlapTable> table)
      : clock_(&clock), table_(std::move(table)) {}
  // The real monotonic clock and the process-wide table (created empty on the first call).
  static FastFlapRuntime production();

  std::expected<FastFlapConnection, FastFlapRefusal> admit(const AddressKey& remote,
                                                          const FastFlapSettings& settings) const;
  std::expected<FastFlapConnection, FastFlapRefusal> admit(const platform::IpAddr& remote,
                                                          const FastFlapSettings& settings) const;
  // With the peer's scope, so link-local peers of different devices are tracked apart.
  std::expected<FastFlapConnection, FastFlapRefusal> admit(const platform::SocketAddr& remote,
                                                          const FastFlapSettings& settings) const;
  // The addresses refused right now under `settings`; 0 when blocking is off.
  std::uint64_t blocked_count(const FastFlapSettings& settings) const;

  const platform::Clock& clock() const { return *clock_; }
  FastFlapTable& table() const { return *table_; }

 private:
  const platform::Clock* clock_;
  std::shared_ptr<FastFlapTable> table_;
};

// The admission record of one accepted connection.
class FastFlapConnection {
 public:
  FastFlapConnection(FastFlapSettings settings, platform::Instant admitted, FastFlapRuntime runtime,
                     AddressKey remote)
      : settings_(settings), admitted_(admitted), runtime_(std::move(runtime)), remote_(remote) {}

  // Called when the connection has ended: a connection shorter than the threshold is one flap.
  // Only the first call counts.
  void record_disconnect();
  const AddressKey& remote() const { return remote_; }

 private:
  FastFlapSettings settings_;
  std::optional<platform::Instant> admitted_;  // empty once the disconnect is recorded
  FastFlapRuntime runtime_;
  AddressKey remote_;
};

}  // namespace cvn::interface
