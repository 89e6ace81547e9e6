// The transport's memory of forwarded link requests, so link traffic and proofs travel back.
// Owned by the routing actor; link transit fills it, deregistration and the maintenance pass cull it.
#pragma once

#include "cvn/platform/clock.hpp"
#include "cvn/transport/interface_ownership.hpp"
#include "cvn/wire/types.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cvn::transport {

// An interface's registration as it was when a link entry was made.
struct LinkInterfaceOwner {
  std::shared_ptr<RegistrationState> registration{};
  InterfaceOwnerId owner_id = 0;
  std::uint64_t generation = 0;
};

struct LinkEntry {
  wire::DestHash destination{};
  double timestamp = 0.0;
  std::uint64_t next_hop_interface = 0;
  double proof_timeout = 0.0;
  std::uint64_t received_on_interface = 0;
  std::optional<LinkInterfaceOwner> next_hop_owner{};
  std::optional<LinkInterfaceOwner> received_on_owner{};
  std::uint32_t mtu = 0;
  std::uint8_t remaining_hops = 0;
  std::uint8_t hops = 0;
  std::uint8_t mode = 0;
  std::optional<std::array<std::uint8_t, 16>> next_hop{};
  bool local_responder = false;
  bool validated = false;
  bool ends_here = false;  // registered by a local endpoint, not a link passing through
};

// An unvalidated link whose proof deadline passed, removed by the stale cull.
struct ExpiredLink {
  wire::DestHash destination{};
  std::uint64_t next_hop_interface = 0;
  std::uint64_t received_on_interface = 0;
  std::uint8_t remaining_hops = 0;
  std::uint8_t hops = 0;
  std::optional<std::array<std::uint8_t, 16>> next_hop{};
};

// Refused above this many entries: new transit links are turned away rather than old ones evicted.
inline constexpr std::size_t kLinkTableCapacity = 4096;

class LinkTable {
 public:
  explicit LinkTable(const platform::Clock& clock = platform::system_clock()) : clock_(&clock) {}

  void insert(const wire::LinkId& link_id, LinkEntry entry) { entries_.insert_or_assign(link_id, std::move(entry)); }
  LinkEntry* get_mut(const wire::LinkId& link_id);
  const LinkEntry* get(const wire::LinkId& link_id) const;
  bool remove(const wire::LinkId& link_id) { return entries_.erase(link_id) > 0; }
  // Removes every entry whose next-hop or received-on interface is `interface_id`.
  std::size_t remove_interface(std::uint64_t interface_id);
  bool contains(const wire::LinkId& link_id) const { return entries_.contains(link_id); }
  // Removes validated entries without traffic for `age_secs` or more, and unvalidated entries
  // whose proof deadline passed (or is not a number), reporting the latter. The count covers both.
  std::pair<std::size_t, std::vector<ExpiredLink>> cull_stale(double age_secs);
  // Removes every entry whose next-hop or received-on interface `registered` does not hold
  // (anything with `contains(id)`); an empty set empties the table.
  template <class Registered>
  std::size_t cull_dead_interfaces(const Registered& registered) {
    return std::erase_if(entries_, [&](const auto& kv) {
      return !registered.contains(kv.second.next_hop_interface) ||
             !registered.contains(kv.second.received_on_interface);
    });
  }
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }
  const std::unordered_map<wire::LinkId, LinkEntry>& entries() const { return entries_; }

 private:
  const platform::Clock* clock_;
  std::unordered_map<wire::LinkId, LinkEntry> entries_;
};

}  // namespace cvn::transport
