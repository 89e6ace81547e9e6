/*
 * Decides which nodes on the local links are peers and how each is reached, working mostly on
 * values the caller passes in. The host's addresses are first reduced to scoped link-local
 * entries, and those entries then drive the rest: they tell a node's own echo from a neighbour's
 * beacon, supply scopes for peers heard without one, and give the sources for reverse peering. A
 * beacon is a hash over the group id and the sender's address as text, so sender and receiver must
 * write that address identically. The peer table and the current time come from the caller, while
 * duplicate detection and carrier tracking keep their own state between calls. No lock is taken
 * here, so calls that share a table or tracker must not overlap.
 */
#include "cvn/interface/auto_discovery.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "cvn/crypto/sha.hpp"
#include "cvn/interface/connection_caps.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"

namespace cvn::interface {

namespace log = platform::log;
using platform::Instant;
using platform::IpAddr;
using platform::SocketAddr;

namespace {

std::string trimmed_lower(std::string_view text) {
  // std::isspace is undefined for negative values, which a plain char above 0x7F can be, hence the
  // unsigned char.
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The four-bit scope field of an IPv6 multicast address. A value outside the enumerators falls
// back to link scope, the narrowest one used here.
std::uint8_t scope_nibble(DiscoveryScope scope) {
  switch (scope) {
    case DiscoveryScope::Link: return 0x2;
    case DiscoveryScope::Admin: return 0x4;
    case DiscoveryScope::Site: return 0x5;
    case DiscoveryScope::Organisation: return 0x8;
    case DiscoveryScope::Global: return 0xE;
  }
  return 0x2;
}

// A view, not a copy: the text must outlive the returned span.
ByteSpan text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Elapsed time clamped at zero, so a stamp later than `now` counts as fresh instead of giving a
// negative age.
std::chrono::duration<double> age(Instant now, Instant then) {
  if (now <= then) return std::chrono::duration<double>(0);
  return std::chrono::duration<double>(now - then);
}

}  // namespace

std::expected<DiscoveryScope, AutoSettingError> discovery_scope_from_str(std::string_view text) {
  const std::string w = trimmed_lower(text);
  if (w == "link") return DiscoveryScope::Link;
  if (w == "admin") return DiscoveryScope::Admin;
  if (w == "site") return DiscoveryScope::Site;
  if (w == "organisation" || w == "organization") return DiscoveryScope::Organisation;
  if (w == "global") return DiscoveryScope::Global;
  // The message carries the trimmed, lower-cased word, not the text as the user typed it. Blank
  // text also ends here; there is no default.
  return std::unexpected(AutoSettingError(fmt::format("unknown discovery scope: {}", w)));
}

std::expected<McastAddrType, AutoSettingError> mcast_addr_type_from_str(std::string_view text) {
  const std::string w = trimmed_lower(text);
  if (w == "temp" || w == "temporary") return McastAddrType::Temporary;
  if (w == "perm" || w == "permanent") return McastAddrType::Permanent;
  return std::unexpected(AutoSettingError(fmt::format("unknown multicast address type: {}", w)));
}

std::string_view to_string(PeerScopeSource source) {
  switch (source) {
    case PeerScopeSource::Received: return "Received";
    case PeerScopeSource::LocalCandidate: return "LocalCandidate";
    case PeerScopeSource::UnscopedNonLinkLocal: return "UnscopedNonLinkLocal";
  }
  return "Received";
}

// Entries are appended in time order, so the stale ones sit at the front and the scan stops at the
// first fresh one. A hit does not renew its entry: after a first copy at 0 ms, one at 700 ms is
// dropped, but one at 800 ms passes and is recorded anew.
bool MultiIfDedup::is_duplicate(ByteSpan datagram) {
  const auto digest = crypto::sha256(datagram);
  const Instant now = clock_->now();
  std::size_t stale = 0;
  while (stale < entries_.size() && age(now, entries_[stale].seen_at) > kWindow) ++stale;
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(stale));
  for (const auto& e : entries_)
    if (e.digest == digest) return true;
  // When full, the oldest entry goes even if it is still inside the window, so a late copy of that
  // datagram would be accepted.
  if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
  entries_.push_back(Entry{digest, now});
  return false;
}

namespace auto_interface {

// Each node computes the group address on its own, so any change to the bytes chosen here puts it
// in a different group from its peers.
IpAddr derive_multicast_address(ByteSpan group_id, DiscoveryScope scope, McastAddrType type) {
  const auto digest = crypto::sha256(group_id);
  std::array<std::uint8_t, 16> b{};
  b[0] = 0xFF;
  const std::uint8_t flag = type == McastAddrType::Temporary ? 1 : 0;
  // Flags go in the high nibble and scope in the low one: temporary and link give 0x12, so the
  // address starts ff12; permanent and global give 0x0E, so ff0e.
  b[1] = static_cast<std::uint8_t>((flag << 4) | scope_nibble(scope));
  // Digest bytes 2 to 13 fill address bytes 4 to 15; address bytes 2 and 3 stay zero.
  for (std::size_t i = 0; i < 12; ++i) b[4 + i] = digest[2 + i];
  return IpAddr::v6(b);
}

// This text is hashed into beacons, so its exact spelling matters: another valid form of the same
// address would give a different beacon.
std::string address_text(const IpAddr& addr) {
  const auto& b = addr.v6_bytes();
  std::array<std::uint16_t, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  int best = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[static_cast<std::size_t>(j)] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0", not shortened.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // For fe80::1 the run starts at group 1 and is 6 long: "::" is added, i moves to 6 and the
      // loop steps it to 7, where "1" follows without another colon.
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[static_cast<std::size_t>(i)]);
  }
  return out;
}

// The hash covers the group id directly followed by the address text, with no separator.
Beacon make_beacon(ByteSpan group_id, const IpAddr& sender) {
  const std::string text = address_text(sender);
  return crypto::sha256_concat({group_id, text_bytes(text)});
}

bool verify_beacon(ByteSpan received, ByteSpan group_id, const IpAddr& sender) {
  // std::equal below reads 32 bytes from `received`, so a shorter one must be turned away first.
  // Bytes past the first 32 are ignored.
  if (received.size() < kBeaconSize) return false;
  const Beacon expected = make_beacon(group_id, sender);
  return std::equal(expected.begin(), expected.end(), received.begin());
}

bool is_link_local(const IpAddr& addr) {
  if (!addr.is_v6()) return false;
  const auto& b = addr.v6_bytes();
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

std::string hex32(ByteSpan bytes, std::size_t n) {
  // Taking the smallest of the three keeps first() within the span and the result at 64 digits or
  // fewer.
  return platform::hex::encode(bytes.first(std::min({n, std::size_t{32}, bytes.size()})));
}

std::string hex_prefix(ByteSpan bytes, std::size_t n) {
  return platform::hex::encode(bytes.first(std::min(n, bytes.size())));
}

// Entries keep the order of `addresses`, and a device with two link-local addresses gives two
// entries with the same scope. An ignored device stays out even when `devices` lists it, and a
// present but empty `devices` selects nothing.
std::vector<LinkLocalEntry> select_link_locals(const std::vector<platform::InterfaceAddress>& addresses,
                                               const std::optional<std::vector<std::string>>& devices,
                                               const std::vector<std::string>& ignored_devices,
                                               const std::function<std::uint32_t(const std::string&)>& index_of) {
  auto listed = [](const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  std::vector<LinkLocalEntry> out;
  for (const auto& a : addresses) {
    if (log::enabled(log::Level::Debug)) {
      log::debug("auto: enumerated address", {{"name", a.name}, {"addr", a.addr.to_string()}});
    }
    if (a.name == "lo" || listed(ignored_devices, a.name)) continue;
    if (devices && !listed(*devices, a.name)) continue;
    if (!is_link_local(a.addr)) continue;
    // The lookup by name runs only when the list gave no index. Zero after that means the device
    // is unknown, and the address is left out because its packets could leave by the wrong device.
    const std::uint32_t scope = a.index != 0 ? a.index : index_of(a.name);
    if (scope == 0) {
      log::warn("skipping link-local: could not resolve scope id (would send on wrong NIC)",
                {{"iface", a.name}, {"addr", a.addr.to_string()}});
      continue;
    }
    out.push_back(LinkLocalEntry{a.name, a.addr, scope});
  }
  return out;
}

std::vector<LinkLocalEntry> get_link_local_addrs(const std::optional<std::vector<std::string>>& devices,
                                                 const std::vector<std::string>& ignored_devices) {
  auto list = platform::list_interface_addresses();
  if (!list) {
    log::warn("auto: network device enumeration failed", {{"error", list.error().message()}});
    // To link_local_changes an empty list after a failure looks like every address having been
    // removed.
    return {};
  }
  log::debug("auto: enumerated network addresses", {{"count", list->size()}});
  return select_link_locals(*list, devices, ignored_devices,
                            [](const std::string& name) { return platform::interface_index(name); });
}

// The scope is settled in three ways: a received scope is taken as it is, a link-local peer
// without one is tried on each local scope, and any other address gets a single entry with scope
// 0. One peer can therefore hold several table entries, which age separately.
std::size_t upsert_peer_candidates(PeerTable& peers, const IpAddr& peer, std::uint16_t data_port,
                                   std::uint32_t received_scope, const std::vector<LinkLocalEntry>& link_locals,
                                   Instant now, std::string_view source, std::uint64_t* refused) {
  struct Candidate {
    std::string ifname;
    std::uint32_t scope_id;
    PeerScopeSource source;
  };
  std::vector<Candidate> candidates;
  if (received_scope != 0) {
    auto it = std::find_if(link_locals.begin(), link_locals.end(),
                           [&](const LinkLocalEntry& e) { return e.scope_id == received_scope; });
    candidates.push_back(Candidate{it != link_locals.end() ? it->ifname : fmt::format("ifindex:{}", received_scope),
                                   received_scope, PeerScopeSource::Received});
  } else if (is_link_local(peer)) {
    for (const auto& e : link_locals) {
      if (e.scope_id == 0) continue;
      // Two local addresses on one device share a scope and would give the same key twice: scopes
      // 2, 2 and 3 yield candidates 2 and 3.
      const bool seen = std::any_of(candidates.begin(), candidates.end(),
                                    [&](const Candidate& c) { return c.scope_id == e.scope_id; });
      if (!seen) candidates.push_back(Candidate{e.ifname, e.scope_id, PeerScopeSource::LocalCandidate});
    }
    if (candidates.empty()) {
      log::warn("auto: discovered link-local peer but no usable scope candidates are available",
                {{"peer", peer.to_string()},
                 {"received_scope", received_scope},
                 {"local_candidates", link_locals.size()},
                 {"source", source}});
      return 0;
    }
  } else {
    candidates.push_back(Candidate{"", 0, PeerScopeSource::UnscopedNonLinkLocal});
  }
  std::size_t inserted = 0;
  for (auto& c : candidates) {
    const PeerKey key{peer, c.scope_id};
    const SocketAddr data_addr(peer, data_port, c.scope_id);
    // A refresh leaves last_reverse_peering alone; resetting it on each beacon heard would keep
    // putting off the reverse beacon.
    if (auto it = peers.find(key); it != peers.end()) {
      it->second.ifname = std::move(c.ifname);
      it->second.scope_id = c.scope_id;
      it->second.scope_source = c.source;
      it->second.data_addr = data_addr;
      it->second.last_seen = now;
    } else if (peers.size() >= kMaxPeers) {
      // Without a caller's counter the count starts from zero for each refused entry, so `n` is 1
      // every time.
      std::uint64_t local_count = 0;
      std::uint64_t& n = refused != nullptr ? *refused : local_count;
      if (worth_warning(++n)) {
        log::warn("auto: peer table full, new peer not added",
                  {{"peer", peer.to_string()}, {"scope_id", c.scope_id}, {"limit", kMaxPeers}, {"refused", n}});
      }
    } else {
      // Both stamps start at `now`, so a new peer's first reverse beacon falls due one full
      // interval later, not at once.
      peers.emplace(key, Peer{std::move(c.ifname), now, now, peer, c.scope_id, data_addr, c.source});
      ++inserted;
    }
  }
  return inserted;
}

// Only the scope is compared with the local entries, since the sender's address is its own and is
// not expected among them.
bool data_sender_on_link(const SocketAddr& from, const std::vector<LinkLocalEntry>& link_locals) {
  if (!from.is_v6() || !is_link_local(from.ip()) || from.scope_id() == 0) return false;
  return std::any_of(link_locals.begin(), link_locals.end(),
                     [&](const LinkLocalEntry& e) { return e.scope_id == from.scope_id(); });
}

std::size_t expire_peers(PeerTable& peers, Instant now) {
  // Silence of exactly 22 seconds already removes an entry, while a last_seen later than `now` has
  // age zero and stays.
  return std::erase_if(peers, [&](const auto& kv) { return age(now, kv.second.last_seen) >= kPeerExpiry; });
}

// The first failed check decides the verdict. The hash comes last, so it is computed only for a
// link-local sender on a served device.
BeaconCheck classify_beacon(ByteSpan received, bool truncated, const SocketAddr& from, ByteSpan group_id,
                            const std::vector<LinkLocalEntry>& link_locals) {
  if (received.size() < kBeaconSize) return {BeaconVerdict::TooShort, {}};
  // verify_beacon looks at the first 32 bytes alone and would accept a cut-off datagram that
  // starts with a valid beacon.
  if (truncated) return {BeaconVerdict::Truncated, {}};
  if (!from.is_v6()) return {BeaconVerdict::NotV6, {}};
  // Matched by address without regard to scope, and before the device check, so an echo that
  // arrives with another scope still counts as this node's own.
  auto own = std::find_if(link_locals.begin(), link_locals.end(),
                          [&](const LinkLocalEntry& e) { return e.addr == from.ip(); });
  if (own != link_locals.end()) return {BeaconVerdict::Own, own->ifname};
  // Every node beacons from a link-local address; a sender elsewhere could otherwise make itself
  // (or a victim it names) the target of every outbound packet.
  if (!is_link_local(from.ip())) return {BeaconVerdict::NotLinkLocal, {}};
  // The sockets listen on every device; a peer is heard only on the devices the interface serves.
  if (!data_sender_on_link(from, link_locals)) return {BeaconVerdict::OtherDevice, {}};
  if (!verify_beacon(received, group_id, from.ip())) return {BeaconVerdict::Mismatch, {}};
  return {BeaconVerdict::Accepted, {}};
}

// Returns copies, so the caller may change the table while working through them. Nothing is
// stamped here: until the caller updates last_reverse_peering in the table, an entry stays due on
// every call.
std::vector<std::pair<PeerKey, Peer>> due_for_reverse_peering(const PeerTable& peers, Instant now) {
  std::vector<std::pair<PeerKey, Peer>> out;
  for (const auto& [key, peer] : peers) {
    if (now >= peer.last_reverse_peering && now - peer.last_reverse_peering >= kReversePeeringInterval)
      out.emplace_back(key, peer);
  }
  return out;
}

std::vector<LinkLocalEntry> reverse_peering_sources(const std::vector<LinkLocalEntry>& link_locals,
                                                    std::uint32_t peer_scope) {
  if (peer_scope == 0) return link_locals;
  std::vector<LinkLocalEntry> out;
  for (const auto& e : link_locals)
    if (e.scope_id == peer_scope) out.push_back(e);
  // With local scopes 2 and 3, a peer on 3 gets one source, while a peer on 9 matches none and
  // gets both, so a beacon can still go out.
  if (out.empty()) return link_locals;
  return out;
}

// An address that stays but moves to another device or scope id appears in neither list, because
// only addresses are compared.
LinkLocalChanges link_local_changes(const std::vector<LinkLocalEntry>& current,
                                    const std::vector<LinkLocalEntry>& next) {
  auto has = [](const std::vector<LinkLocalEntry>& list, const IpAddr& a) {
    return std::any_of(list.begin(), list.end(), [&](const LinkLocalEntry& e) { return e.addr == a; });
  };
  LinkLocalChanges c;
  for (const auto& e : next)
    if (!has(current, e.addr)) c.added.push_back(e);
  for (const auto& e : current)
    if (!has(next, e.addr)) c.removed.push_back(e);
  return c;
}

// A device first reported as silent is remembered without a change, so its first echo later counts
// as Recovered, not FirstEcho. The verdicts false, true, true, false give None, Recovered, None,
// Lost. After forget() the device starts over as unknown.
CarrierTracker::Change CarrierTracker::update(const std::string& device, bool heard) {
  auto it = state_.find(device);
  if (it == state_.end()) {
    state_.emplace(device, heard);
    return heard ? Change::FirstEcho : Change::None;
  }
  const bool before = std::exchange(it->second, heard);
  if (before == heard) return Change::None;
  return heard ? Change::Recovered : Change::Lost;
}

}  // namespace auto_interface

}  // namespace cvn::interface
