// The pure pieces of IPv6 auto-discovery: settings, the group address, beacons, address
// selection, the peer table and its schedules, the data port's sender check. No socket or task;
// the interface itself is in `auto_interface`.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "cvn/interface/traits.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::interface {

enum class DiscoveryScope : std::uint8_t { Link, Admin, Site, Organisation, Global };
enum class McastAddrType : std::uint8_t { Temporary, Permanent };

class AutoSettingError {
 public:
  explicit AutoSettingError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

// Both parsers trim white space and ignore ASCII case.
std::expected<DiscoveryScope, AutoSettingError> discovery_scope_from_str(std::string_view text);
std::expected<McastAddrType, AutoSettingError> mcast_addr_type_from_str(std::string_view text);

struct AutoInterfaceConfig {
  std::string name;
  std::string group_id = "corvane";
  DiscoveryScope discovery_scope = DiscoveryScope::Link;
  std::uint16_t discovery_port = 29716;
  std::uint16_t data_port = 42671;
  McastAddrType multicast_address_type = McastAddrType::Temporary;
  std::optional<std::vector<std::string>> devices;  // when present, only these devices
  std::vector<std::string> ignored_devices;
  std::optional<std::uint64_t> bitrate;
  InterfaceMode mode = InterfaceMode::Full;

  explicit AutoInterfaceConfig(std::string name_) : name(std::move(name_)) {}
  // Wraps in 16 bits: a discovery port of 65535 gives 0.
  std::uint16_t unicast_discovery_port() const { return static_cast<std::uint16_t>(discovery_port + 1); }
};

// One usable link-local address of this node; `scope_id` is the device's index, never 0.
struct LinkLocalEntry {
  std::string ifname;
  platform::IpAddr addr;
  std::uint32_t scope_id = 0;
  friend bool operator==(const LinkLocalEntry&, const LinkLocalEntry&) = default;
};

struct PeerKey {
  platform::IpAddr addr;
  std::uint32_t scope_id = 0;
  friend bool operator==(const PeerKey&, const PeerKey&) = default;
  friend auto operator<=>(const PeerKey&, const PeerKey&) = default;
};

enum class PeerScopeSource : std::uint8_t { Received, LocalCandidate, UnscopedNonLinkLocal };
std::string_view to_string(PeerScopeSource source);

// One way of reaching one remote node.
struct Peer {
  std::string ifname;  // "ifindex:N" when only the index is known
  platform::Instant last_seen{};
  platform::Instant last_reverse_peering{};
  platform::IpAddr addr;
  std::uint32_t scope_id = 0;
  platform::SocketAddr data_addr;
  PeerScopeSource scope_source = PeerScopeSource::Received;
};

using PeerTable = std::map<PeerKey, Peer>;

// Drops a datagram seen on another device moments ago: the bytes' digest within a short window.
class MultiIfDedup {
 public:
  static constexpr std::size_t kCapacity = 48;
  static constexpr std::chrono::milliseconds kWindow{750};

  explicit MultiIfDedup(const platform::Clock& clock) : clock_(&clock) {}
  // True when the same bytes were accepted less than the window ago (the entry keeps its time);
  // otherwise records them and returns false.
  bool is_duplicate(ByteSpan datagram);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::array<std::uint8_t, 32> digest;
    platform::Instant seen_at;
  };
  const platform::Clock* clock_;
  std::vector<Entry> entries_;  // oldest first
};

namespace auto_interface {

using Beacon = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kBeaconSize = 32;
inline constexpr std::size_t kDiscoveryBuffer = 256;
inline constexpr std::size_t kDataBuffer = 2048;
inline constexpr std::size_t kOutboundQueue = 256;
inline constexpr std::uint32_t kMtu = 1196;
inline constexpr std::uint32_t kMaxConsecutiveRecvErrors = 50;
inline constexpr std::chrono::milliseconds kRecvErrorPause{100};
inline constexpr std::chrono::milliseconds kBeaconInterval{1600};
inline constexpr std::chrono::seconds kRescanInterval{4};
inline constexpr std::chrono::milliseconds kReversePeeringInterval{5200};
inline constexpr std::chrono::seconds kPeerExpiry{22};
inline constexpr std::chrono::milliseconds kEchoTimeout{6500};
// Entries of one interface's peer table: every beacon source that verifies becomes an entry, and
// anyone on the link can forge sources, so the table is bounded.
inline constexpr std::size_t kMaxPeers = 256;

platform::IpAddr derive_multicast_address(ByteSpan group_id, DiscoveryScope scope, McastAddrType type);
// Lower-case groups without leading zeros, the first longest run of two or more zero groups as
// "::", no zone.
std::string address_text(const platform::IpAddr& addr);
Beacon make_beacon(ByteSpan group_id, const platform::IpAddr& sender);
// At least 32 bytes whose first 32 are the sender's beacon.
bool verify_beacon(ByteSpan received, ByteSpan group_id, const platform::IpAddr& sender);
// fe80::/10.
bool is_link_local(const platform::IpAddr& addr);
// Whether the data port takes a datagram from `from`: only a link-local sender (fe80::/10) on one
// of the interface's own devices, the link the interface serves. Anything else (a global or
// loopback source, another device) is a host beyond the link injecting packets.
bool data_sender_on_link(const platform::SocketAddr& from, const std::vector<LinkLocalEntry>& link_locals);
std::string hex32(ByteSpan bytes, std::size_t n);
std::string hex_prefix(ByteSpan bytes, std::size_t n);

// The usable addresses among `addresses`: IPv6 link-local, not on "lo", not ignored, on a listed
// device when `devices` is present; each with a non-zero scope id (`index_of` resolves names
// the list gives no index for).
std::vector<LinkLocalEntry> select_link_locals(const std::vector<platform::InterfaceAddress>& addresses,
                                               const std::optional<std::vector<std::string>>& devices,
                                               const std::vector<std::string>& ignored_devices,
                                               const std::function<std::uint32_t(const std::string&)>& index_of);
// The same over the host's devices; an enumeration failure gives an empty list.
std::vector<LinkLocalEntry> get_link_local_addrs(const std::optional<std::vector<std::string>>& devices,
                                                 const std::vector<std::string>& ignored_devices);

// Records a heard peer under every candidate scope; returns the number of new entries. A table
// holding kMaxPeers entries takes no new one (known entries are still refreshed): each entry not
// added counts in `refused` (when given), and the first few, then every power of two, warn.
std::size_t upsert_peer_candidates(PeerTable& peers, const platform::IpAddr& peer, std::uint16_t data_port,
                                   std::uint32_t received_scope, const std::vector<LinkLocalEntry>& link_locals,
                                   platform::Instant now, std::string_view source,
                                   std::uint64_t* refused = nullptr);
// Removes entries silent for the expiry time or longer; returns how many went.
std::size_t expire_peers(PeerTable& peers, platform::Instant now);

// What a discovery receiver makes of one datagram.
enum class BeaconVerdict : std::uint8_t {
  TooShort,      // fewer than 32 bytes
  Truncated,     // longer than the receive buffer
  NotV6,         // sender is not IPv6
  Own,           // sent from one of this node's addresses (the multicast echo)
  NotLinkLocal,  // sender outside fe80::/10: never a peer
  OtherDevice,   // link-local, but heard on a device the interface does not use (excluded, unlisted)
  Mismatch,      // not this group's beacon for the sender
  Accepted,
};
struct BeaconCheck {
  BeaconVerdict verdict;
  std::string own_device;  // for Own: the device of the matching address
};
BeaconCheck classify_beacon(ByteSpan received, bool truncated, const platform::SocketAddr& from, ByteSpan group_id,
                            const std::vector<LinkLocalEntry>& link_locals);

// The entries due for a reverse-peering beacon (last one 5.2 s or more ago).
std::vector<std::pair<PeerKey, Peer>> due_for_reverse_peering(const PeerTable& peers, platform::Instant now);
// The local addresses a reverse-peering beacon to a peer goes out from: those on the peer's
// scope, or every one when the peer has no scope or none matches.
std::vector<LinkLocalEntry> reverse_peering_sources(const std::vector<LinkLocalEntry>& link_locals,
                                                    std::uint32_t peer_scope);

// Added and removed entries between two address lists, compared by address.
struct LinkLocalChanges {
  std::vector<LinkLocalEntry> added;
  std::vector<LinkLocalEntry> removed;
};
LinkLocalChanges link_local_changes(const std::vector<LinkLocalEntry>& current,
                                    const std::vector<LinkLocalEntry>& next);

// The last multicast-echo verdict per device and what a new one reports.
class CarrierTracker {
 public:
  enum class Change : std::uint8_t { None, FirstEcho, Recovered, Lost };
  Change update(const std::string& device, bool heard);
  void forget(const std::string& device) { state_.erase(device); }

 private:
  std::map<std::string, bool> state_;
};

}  // namespace auto_interface

}  // namespace cvn::interface
