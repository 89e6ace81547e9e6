#include "cvn/interface/auto_interface.hpp"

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
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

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

ByteSpan text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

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

bool MultiIfDedup::is_duplicate(ByteSpan datagram) {
  const auto digest = crypto::sha256(datagram);
  const Instant now = clock_->now();
  std::size_t stale = 0;
  while (stale < entries_.size() && age(now, entries_[stale].seen_at) > kWindow) ++stale;
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(stale));
  for (const auto& e : entries_)
    if (e.digest == digest) return true;
  if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
  entries_.push_back(Entry{digest, now});
  return false;
}

namespace auto_interface {

IpAddr derive_multicast_address(ByteSpan group_id, DiscoveryScope scope, McastAddrType type) {
  const auto digest = crypto::sha256(group_id);
  std::array<std::uint8_t, 16> b{};
  b[0] = 0xFF;
  const std::uint8_t flag = type == McastAddrType::Temporary ? 1 : 0;
  b[1] = static_cast<std::uint8_t>((flag << 4) | scope_nibble(scope));
  for (std::size_t i = 0; i < 12; ++i) b[4 + i] = digest[2 + i];
  return IpAddr::v6(b);
}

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
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[static_cast<std::size_t>(i)]);
  }
  return out;
}

Beacon make_beacon(ByteSpan group_id, const IpAddr& sender) {
  const std::string text = address_text(sender);
  return crypto::sha256_concat({group_id, text_bytes(text)});
}

bool verify_beacon(ByteSpan received, ByteSpan group_id, const IpAddr& sender) {
  if (received.size() < kBeaconSize) return false;
  const Beacon expected = make_beacon(group_id, sender);
  return std::equal(expected.begin(), expected.end(), received.begin());
}

bool is_link_local(const IpAddr& addr) {
  if (!addr.is_v6()) return false;
  const auto& b = addr.v6_bytes();
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

std::string hex32(ByteSpan bytes, std::size_t n) {
  return platform::hex::encode(bytes.first(std::min({n, std::size_t{32}, bytes.size()})));
}

std::string hex_prefix(ByteSpan bytes, std::size_t n) {
  return platform::hex::encode(bytes.first(std::min(n, bytes.size())));
}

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
    return {};
  }
  log::debug("auto: enumerated network addresses", {{"count", list->size()}});
  return select_link_locals(*list, devices, ignored_devices,
                            [](const std::string& name) { return platform::interface_index(name); });
}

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
    if (auto it = peers.find(key); it != peers.end()) {
      it->second.ifname = std::move(c.ifname);
      it->second.scope_id = c.scope_id;
      it->second.scope_source = c.source;
      it->second.data_addr = data_addr;
      it->second.last_seen = now;
    } else if (peers.size() >= kMaxPeers) {
      std::uint64_t local_count = 0;
      std::uint64_t& n = refused != nullptr ? *refused : local_count;
      if (worth_warning(++n)) {
        log::warn("auto: peer table full, new peer not added",
                  {{"peer", peer.to_string()}, {"scope_id", c.scope_id}, {"limit", kMaxPeers}, {"refused", n}});
      }
    } else {
      peers.emplace(key, Peer{std::move(c.ifname), now, now, peer, c.scope_id, data_addr, c.source});
      ++inserted;
    }
  }
  return inserted;
}

bool data_sender_on_link(const SocketAddr& from, const std::vector<LinkLocalEntry>& link_locals) {
  if (!from.is_v6() || !is_link_local(from.ip()) || from.scope_id() == 0) return false;
  return std::any_of(link_locals.begin(), link_locals.end(),
                     [&](const LinkLocalEntry& e) { return e.scope_id == from.scope_id(); });
}

std::size_t expire_peers(PeerTable& peers, Instant now) {
  return std::erase_if(peers, [&](const auto& kv) { return age(now, kv.second.last_seen) >= kPeerExpiry; });
}

BeaconCheck classify_beacon(ByteSpan received, bool truncated, const SocketAddr& from, ByteSpan group_id,
                            const std::vector<LinkLocalEntry>& link_locals) {
  if (received.size() < kBeaconSize) return {BeaconVerdict::TooShort, {}};
  if (truncated) return {BeaconVerdict::Truncated, {}};
  if (!from.is_v6()) return {BeaconVerdict::NotV6, {}};
  auto own = std::find_if(link_locals.begin(), link_locals.end(),
                          [&](const LinkLocalEntry& e) { return e.addr == from.ip(); });
  if (own != link_locals.end()) return {BeaconVerdict::Own, own->ifname};
  // Every node beacons from a link-local address; a sender elsewhere could otherwise make itself
  // (or a victim it names) the target of every outbound packet.
  if (!is_link_local(from.ip())) return {BeaconVerdict::NotLinkLocal, {}};
  if (!verify_beacon(received, group_id, from.ip())) return {BeaconVerdict::Mismatch, {}};
  return {BeaconVerdict::Accepted, {}};
}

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
  if (out.empty()) return link_locals;
  return out;
}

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

std::vector<LinkLocalEntry> auto_interface::AutoInterfaceState::link_locals_copy() const {
  std::lock_guard lock(mu);
  return link_locals;
}

std::vector<Peer> auto_interface::AutoInterfaceState::peers_copy() const {
  std::lock_guard lock(mu);
  std::vector<Peer> out;
  out.reserve(peers.size());
  for (const auto& [key, peer] : peers) out.push_back(peer);
  return out;
}

bool auto_interface::AutoInterfaceState::data_sender_on_link(const SocketAddr& from) const {
  std::lock_guard lock(mu);
  return auto_interface::data_sender_on_link(from, link_locals);
}

void auto_interface::AutoInterfaceState::insert_peer(Peer peer) {
  std::lock_guard lock(mu);
  PeerKey key{peer.addr, peer.scope_id};
  peers.insert_or_assign(key, std::move(peer));
}

}  // namespace cvn::interface

// ---- The interface's tasks ----

namespace cvn::interface::auto_interface {

namespace {

using StatePtr = std::shared_ptr<AutoInterfaceState>;
using GroupSet = std::set<std::pair<std::string, std::uint32_t>>;

ByteSpan group_bytes(const AutoInterfaceState& s) { return text_bytes(s.config.group_id); }

std::string raw_os_text(const platform::IoError& e) {
  return e.raw_os_error() ? std::to_string(*e.raw_os_error()) : std::string("none");
}

asio::awaitable<void> beacon_task(StatePtr s) {
  platform::Interval tick(kBeaconInterval, platform::MissedTickBehavior::Delay, *s->clock);
  for (;;) {
    (void)co_await tick.tick();
    if (!s->online->load()) co_return;
    const auto locals = s->link_locals_copy();
    for (const auto& e : locals) {
      const Beacon beacon = make_beacon(group_bytes(*s), e.addr);
      if (auto r = s->discovery->set_multicast_if_v6(e.scope_id); !r) {
        log::warn("auto: failed to select multicast outbound interface",
                  {{"iface", e.ifname},
                   {"ll", e.addr.to_string()},
                   {"scope_id", e.scope_id},
                   {"error", r.error().message()},
                   {"raw_os_error", raw_os_text(r.error())}});
      }
      const SocketAddr dst(s->group, s->config.discovery_port, e.scope_id);
      auto sent = co_await s->discovery->send_to(beacon, dst);
      if (!sent) {
        log::warn("auto: beacon TX failed", {{"iface", e.ifname},
                                             {"ll", e.addr.to_string()},
                                             {"scope_id", e.scope_id},
                                             {"dst", dst.to_string()},
                                             {"hash", hex32(beacon, 32)},
                                             {"error", sent.error().message()},
                                             {"raw_os_error", raw_os_text(sent.error())}});
      } else if (log::enabled(log::Level::Debug)) {
        log::debug("auto-instr beacon TX", {{"iface", e.ifname},
                                            {"ll", e.addr.to_string()},
                                            {"scope_id", e.scope_id},
                                            {"dst", dst.to_string()},
                                            {"hash", hex32(beacon, 32)},
                                            {"sent_bytes", *sent}});
      }
    }
  }
}

// Counts consecutive receive failures; true when the receiver has to give up.
struct FailureCount {
  std::uint32_t count = 0;
  bool failed() { return ++count >= kMaxConsecutiveRecvErrors; }
};

void log_dropped_beacon(const BeaconCheck& check, const platform::UdpSocket::Datagram& got, bool multicast) {
  if (!log::enabled(log::Level::Debug)) return;
  switch (check.verdict) {
    case BeaconVerdict::TooShort:
      if (multicast) log::debug("auto-instr mcast RX too short", {{"src", got.from.to_string()}, {"n", got.size}});
      break;
    case BeaconVerdict::NotV6:
      if (multicast) log::debug("auto-instr mcast RX non-v6 source", {{"src", got.from.to_string()}});
      break;
    case BeaconVerdict::Truncated:
      log::debug("auto: truncated discovery datagram dropped", {{"src", got.from.to_string()}});
      break;
    case BeaconVerdict::NotLinkLocal:
      log::debug("auto: discovery beacon from a non-link-local sender ignored", {{"src", got.from.to_string()}});
      break;
    default: break;
  }
}

asio::awaitable<void> multicast_receiver(StatePtr s) {
  std::vector<std::uint8_t> buf(kDiscoveryBuffer);
  FailureCount failures;
  while (s->online->load()) {
    auto got = co_await s->discovery->recv_from(buf);
    if (!got) {
      const bool give_up = failures.failed();
      log::warn("auto discovery recv error", {{"error", got.error().message()}, {"consecutive_errors", failures.count}});
      if (give_up) co_return;
      co_await platform::sleep(kRecvErrorPause, *s->clock);
      continue;
    }
    failures.count = 0;
    const ByteSpan bytes(buf.data(), got->size);
    const auto locals = s->link_locals_copy();
    const BeaconCheck check = classify_beacon(bytes, got->truncated, got->from, group_bytes(*s), locals);
    const bool is_self = check.verdict == BeaconVerdict::Own;
    if (log::enabled(log::Level::Debug) && (is_self || check.verdict == BeaconVerdict::Accepted ||
                                            check.verdict == BeaconVerdict::Mismatch)) {
      log::debug("auto-instr mcast RX", {{"src", got->from.to_string()},
                                         {"scope_id", got->from.scope_id()},
                                         {"n", got->size},
                                         {"is_self", is_self},
                                         {"recv_hash", hex32(bytes, 32)},
                                         {"expected_hash", hex32(make_beacon(group_bytes(*s), got->from.ip()), 32)},
                                         {"match_ok", verify_beacon(bytes, group_bytes(*s), got->from.ip())}});
    }
    if (is_self) {
      std::lock_guard lock(s->mu);
      s->echo_seen[check.own_device] = s->clock->now();
      continue;
    }
    if (check.verdict != BeaconVerdict::Accepted) {
      log_dropped_beacon(check, *got, true);
      continue;
    }
    std::size_t inserted = 0;
    std::size_t records = 0;
    {
      std::lock_guard lock(s->mu);
      inserted = upsert_peer_candidates(s->peers, got->from.ip(), s->config.data_port, got->from.scope_id(), locals,
                                        s->clock->now(), "multicast", &s->peers_refused);
      records = s->peers.size();
    }
    log::debug("auto: peer discovered/refreshed", {{"peer", got->from.ip().to_string()},
                                                   {"received_scope", got->from.scope_id()},
                                                   {"inserted", inserted},
                                                   {"peer_records", records}});
  }
}

asio::awaitable<void> unicast_receiver(StatePtr s) {
  std::vector<std::uint8_t> buf(kDiscoveryBuffer);
  FailureCount failures;
  while (s->online->load()) {
    auto got = co_await s->unicast->recv_from(buf);
    if (!got) {
      const bool give_up = failures.failed();
      log::debug("auto unicast discovery recv error",
                 {{"error", got.error().message()}, {"consecutive_errors", failures.count}});
      if (give_up) co_return;
      co_await platform::sleep(kRecvErrorPause, *s->clock);
      continue;
    }
    failures.count = 0;
    const ByteSpan bytes(buf.data(), got->size);
    const auto locals = s->link_locals_copy();
    const BeaconCheck check = classify_beacon(bytes, got->truncated, got->from, group_bytes(*s), locals);
    if (check.verdict != BeaconVerdict::Accepted) {
      if (check.verdict == BeaconVerdict::Truncated || check.verdict == BeaconVerdict::NotLinkLocal)
        log_dropped_beacon(check, *got, false);
      continue;
    }
    std::size_t inserted = 0;
    std::size_t records = 0;
    {
      std::lock_guard lock(s->mu);
      inserted = upsert_peer_candidates(s->peers, got->from.ip(), s->config.data_port, got->from.scope_id(), locals,
                                        s->clock->now(), "unicast", &s->peers_refused);
      records = s->peers.size();
    }
    log::debug("auto: unicast peer discovered", {{"peer", got->from.ip().to_string()},
                                                 {"received_scope", got->from.scope_id()},
                                                 {"inserted", inserted},
                                                 {"peer_records", records}});
  }
}

asio::awaitable<void> reverse_peering_task(StatePtr s) {
  platform::Interval tick(kReversePeeringInterval, platform::MissedTickBehavior::Delay, *s->clock);
  const std::uint16_t port = s->config.unicast_discovery_port();
  for (;;) {
    (void)co_await tick.tick();
    if (!s->online->load()) co_return;
    const auto locals = s->link_locals_copy();
    const Instant now = s->clock->now();
    std::vector<std::pair<PeerKey, Peer>> due;
    {
      std::lock_guard lock(s->mu);
      due = due_for_reverse_peering(s->peers, now);
    }
    for (const auto& [key, peer] : due) {
      for (const auto& local : reverse_peering_sources(locals, peer.scope_id)) {
        const Beacon beacon = make_beacon(group_bytes(*s), local.addr);
        const SocketAddr dst(peer.addr, port, local.scope_id);
        auto sent = co_await s->unicast->send_to(beacon, dst);
        if (!sent) {
          log::debug("auto: reverse peering TX failed", {{"peer", peer.addr.to_string()},
                                                         {"peer_ifname", peer.ifname},
                                                         {"peer_scope_id", peer.scope_id},
                                                         {"local_iface", local.ifname},
                                                         {"local_scope_id", local.scope_id},
                                                         {"dst", dst.to_string()},
                                                         {"error", sent.error().message()},
                                                         {"raw_os_error", raw_os_text(sent.error())}});
        }
      }
    }
    if (!due.empty()) {
      std::lock_guard lock(s->mu);
      for (const auto& [key, peer] : due) {
        if (auto it = s->peers.find(key); it != s->peers.end()) it->second.last_reverse_peering = now;
      }
    }
  }
}

void join_new_devices(AutoInterfaceState& s, const std::vector<LinkLocalEntry>& next, GroupSet& joined,
                      GroupSet& failures) {
  for (const auto& e : next) {
    const auto pair = std::make_pair(e.ifname, e.scope_id);
    if (joined.contains(pair)) continue;
    if (auto r = s.discovery->set_multicast_if_v6(e.scope_id); !r) {
      log::warn("AutoInterface failed to set multicast interface for new NIC",
                {{"iface", s.config.name},
                 {"nic", e.ifname},
                 {"addr", e.addr.to_string()},
                 {"scope_id", e.scope_id},
                 {"error", r.error().message()},
                 {"raw_os_error", raw_os_text(r.error())}});
    }
    if (auto r = s.discovery->join_multicast_v6(s.group, e.scope_id); r) {
      joined.insert(pair);
      failures.erase(pair);
      log::info("AutoInterface joined multicast on NIC",
                {{"iface", s.config.name}, {"nic", e.ifname}, {"addr", e.addr.to_string()}, {"scope_id", e.scope_id}});
    } else if (failures.insert(pair).second) {
      log::warn("AutoInterface multicast join failed; will retry",
                {{"iface", s.config.name}, {"nic", e.ifname}, {"error", r.error().message()}});
    } else {
      log::debug("AutoInterface multicast join retry failed",
                 {{"iface", s.config.name}, {"nic", e.ifname}, {"error", r.error().message()}});
    }
  }
}

void report_carrier(const AutoInterfaceState& s, const std::string& nic, CarrierTracker::Change change) {
  switch (change) {
    case CarrierTracker::Change::FirstEcho:
      log::info(fmt::format("AutoInterface carrier ok on {}: {}", nic, "first multicast echo received"),
                {{"iface", s.config.name}, {"nic", nic}});
      break;
    case CarrierTracker::Change::Recovered:
      log::info(fmt::format("AutoInterface carrier ok on {}: {}", nic, "multicast echo recovered"),
                {{"iface", s.config.name}, {"nic", nic}});
      break;
    case CarrierTracker::Change::Lost:
      log::warn(fmt::format("AutoInterface carrier lost on {}: {}", nic,
                            fmt::format("no multicast echo for >{:.1f}s (firewall? bridge? AP reboot?)",
                                        std::chrono::duration<double>(kEchoTimeout).count())),
                {{"iface", s.config.name}, {"nic", nic}});
      break;
    case CarrierTracker::Change::None: break;
  }
}

asio::awaitable<void> rescan_task(StatePtr s, GroupSet joined, GroupSet failures) {
  CarrierTracker carrier;
  platform::Interval tick(platform::saturating_add(s->clock->now(), kRescanInterval), kRescanInterval,
                          platform::MissedTickBehavior::Delay, *s->clock);
  for (;;) {
    (void)co_await tick.tick();
    if (!s->online->load()) co_return;
    const Instant now = s->clock->now();
    std::size_t expired = 0;
    {
      std::lock_guard lock(s->mu);
      expired = expire_peers(s->peers, now);
    }
    if (expired > 0) log::debug("auto: silent peers expired", {{"iface", s->config.name}, {"count", expired}});
    const auto next = get_link_local_addrs(s->config.devices, s->config.ignored_devices);
    const auto changes = link_local_changes(s->link_locals_copy(), next);
    if (!changes.added.empty() || !changes.removed.empty()) {
      log::info("AutoInterface link-local set changed", {{"iface", s->config.name},
                                                         {"added_count", changes.added.size()},
                                                         {"removed_count", changes.removed.size()}});
    }
    join_new_devices(*s, next, joined, failures);
    for (const auto& e : changes.removed) {
      const auto pair = std::make_pair(e.ifname, e.scope_id);
      if (joined.erase(pair) > 0) (void)s->discovery->leave_multicast_v6(s->group, e.scope_id);
      failures.erase(pair);
      {
        std::lock_guard lock(s->mu);
        s->echo_seen.erase(e.ifname);
      }
      carrier.forget(e.ifname);
    }
    std::map<std::string, Instant> echoes;
    {
      std::lock_guard lock(s->mu);
      s->link_locals = next;
      echoes = s->echo_seen;
    }
    const Instant checked = s->clock->now();
    for (const auto& e : next) {
      auto it = echoes.find(e.ifname);
      const bool heard = it != echoes.end() && age(checked, it->second) <= kEchoTimeout;
      report_carrier(*s, e.ifname, carrier.update(e.ifname, heard));
    }
  }
}

asio::awaitable<void> data_sender(StatePtr s, OutboundReceiver queue, SharedCounter tx) {
  for (;;) {
    auto packet = co_await queue.recv();
    if (!packet) co_return;
    const Bytes& raw = **packet;
    const bool debug = log::enabled(log::Level::Debug);
    const std::string prefix = debug ? hex_prefix(raw, 16) : std::string();
    const auto peers = s->peers_copy();
    if (peers.empty()) {
      if (debug) log::debug("auto-instr data TX skipped: no discovered peers", {{"len", raw.size()}, {"prefix", prefix}});
      continue;
    }
    for (const auto& p : peers) {
      auto sent = co_await s->data->send_to(raw, p.data_addr);
      if (!sent) {
        log::warn("auto: data TX failed", {{"peer", p.addr.to_string()},
                                           {"ifname", p.ifname},
                                           {"scope_id", p.scope_id},
                                           {"scope_source", to_string(p.scope_source)},
                                           {"dst", p.data_addr.to_string()},
                                           {"len", raw.size()},
                                           {"prefix", hex_prefix(raw, 16)},
                                           {"peer_count", peers.size()},
                                           {"error", sent.error().message()},
                                           {"raw_os_error", raw_os_text(sent.error())}});
        continue;
      }
      if (debug) {
        log::debug("auto-instr data TX", {{"peer", p.addr.to_string()},
                                          {"ifname", p.ifname},
                                          {"scope_id", p.scope_id},
                                          {"scope_source", to_string(p.scope_source)},
                                          {"dst", p.data_addr.to_string()},
                                          {"len", raw.size()},
                                          {"sent_bytes", *sent},
                                          {"prefix", prefix},
                                          {"peer_count", peers.size()}});
      }
      tx->fetch_add(raw.size(), std::memory_order_relaxed);
    }
  }
}

// When the data receiver ends, for whatever reason, the interface is down: the flag clears and
// the other tasks stop, the receivers too, which would otherwise wait for a datagram forever.
struct StopInterface {
  SharedFlag online;
  std::vector<platform::JoinHandle<void>> others;
  StopInterface(SharedFlag o, std::vector<platform::JoinHandle<void>> t) : online(std::move(o)), others(std::move(t)) {}
  StopInterface(const StopInterface&) = delete;
  StopInterface& operator=(const StopInterface&) = delete;
  ~StopInterface() {
    online->exchange(false);
    for (auto& h : others) h.abort();
  }
};

asio::awaitable<void> data_receiver(StatePtr s, transport::InterfaceTransportSender sender, SharedCounter rx,
                                    std::vector<platform::JoinHandle<void>> others) {
  StopInterface stop(s->online, std::move(others));
  MultiIfDedup dedup(*s->clock);
  std::vector<std::uint8_t> buf(kDataBuffer);
  FailureCount failures;
  for (;;) {
    auto got = co_await s->data->recv_from(buf);
    if (!got) {
      const bool give_up = failures.failed();
      log::warn("auto data recv error", {{"error", got.error().message()}, {"consecutive_errors", failures.count}});
      if (give_up) co_return;
      co_await platform::sleep(kRecvErrorPause, *s->clock);
      continue;
    }
    failures.count = 0;
    if (got->size == 0) continue;
    const ByteSpan bytes(buf.data(), got->size);
    if (got->truncated) {
      // A cut packet is a corrupted packet: it never reaches the routing core.
      log::debug("auto: truncated data datagram dropped", {{"src", got->from.to_string()}, {"n", got->size}});
      continue;
    }
    if (!s->data_sender_on_link(got->from)) {
      log::debug("auto: data datagram from off the link dropped", {{"src", got->from.to_string()}, {"n", got->size}});
      continue;
    }
    if (log::enabled(log::Level::Debug)) {
      log::debug("auto-instr data RX",
                 {{"src", got->from.to_string()}, {"n", got->size}, {"prefix", hex_prefix(bytes, 16)}});
    }
    if (dedup.is_duplicate(bytes)) {
      log::trace("auto: dropping duplicate packet", {{"id", s->interface_id}});
      continue;
    }
    rx->fetch_add(got->size, std::memory_order_relaxed);
    SharedBytes packet = make_shared_bytes(bytes);
    const bool delivered = co_await deliver_inbound(sender, std::move(packet));
    if (!delivered) {
      log::warn("transport channel closed", {{"id", s->interface_id}});
      co_return;
    }
  }
}

platform::IoError with_context(const platform::IoError& e, std::string text) {
  return platform::IoError(e.kind(), std::move(text));
}

}  // namespace

asio::awaitable<std::expected<platform::UdpSocket, platform::IoError>> bind_reusable_udp_v6(std::uint16_t port) {
  auto s = co_await platform::UdpSocket::open(platform::UdpSocket::Family::V6);
  if (!s) co_return std::unexpected(s.error());
  if (auto r = s->set_reuse_address(true); !r)
    log::warn("SO_REUSEADDR failed", {{"port", port}, {"error", r.error().message()}});
  if (auto r = s->set_reuse_port(true); !r)
    log::warn("SO_REUSEPORT failed", {{"port", port}, {"error", r.error().message()}});
  if (auto r = s->set_only_v6(true); !r) log::warn("IPV6_V6ONLY failed", {{"port", port}, {"error", r.error().message()}});
  if (auto r = s->bind_to(SocketAddr(IpAddr::v6({}), port)); !r) co_return std::unexpected(r.error());
  co_return std::move(*s);
}

asio::awaitable<std::expected<AutoInterfaceRun, InterfaceError>> start_auto_interface(
    AutoInterfaceConfig config, std::uint64_t interface_id, transport::TransportMessageSender transport,
    const platform::Clock& clock) {
  transport::InterfaceTransportSender sender(interface_id, std::move(transport));
  auto s = std::make_shared<AutoInterfaceState>(std::move(config));
  s->interface_id = interface_id;
  s->clock = &clock;
  s->group = derive_multicast_address(group_bytes(*s), s->config.discovery_scope, s->config.multicast_address_type);
  const auto list = get_link_local_addrs(s->config.devices, s->config.ignored_devices);
  if (list.empty()) log::warn("no link-local IPv6 addresses found", {{"name", s->config.name}});
  s->link_locals = list;

  auto data = co_await bind_reusable_udp_v6(s->config.data_port);
  if (!data) {
    co_return std::unexpected<InterfaceError>(InterfaceError::Io{with_context(
        data.error(), fmt::format("data socket bind ({}): {}", s->config.data_port, data.error().message()))});
  }
  auto local = data->local_addr();
  if (!local) co_return std::unexpected<InterfaceError>(InterfaceError::Io{local.error()});
  log::info("auto data socket bound", {{"name", s->config.name}, {"addr", local->to_string()}});
  auto discovery = co_await bind_reusable_udp_v6(s->config.discovery_port);
  if (!discovery) {
    co_return std::unexpected<InterfaceError>(InterfaceError::Io{
        with_context(discovery.error(), fmt::format("discovery socket bind ({}): {}", s->config.discovery_port,
                                                    discovery.error().message()))});
  }
  log::info("auto discovery socket bound", {{"name", s->config.name}, {"port", s->config.discovery_port}});
  s->data = std::make_shared<platform::UdpSocket>(std::move(*data));
  s->discovery = std::make_shared<platform::UdpSocket>(std::move(*discovery));

  GroupSet joined;
  GroupSet failures;
  for (const auto& e : list) {
    if (auto r = s->discovery->set_multicast_if_v6(e.scope_id); !r) {
      log::warn("failed to set IPv6 multicast outbound interface", {{"iface", e.ifname},
                                                                    {"scope_id", e.scope_id},
                                                                    {"error", r.error().message()},
                                                                    {"raw_os_error", raw_os_text(r.error())}});
    }
    auto joined_now = s->discovery->join_multicast_v6(s->group, e.scope_id);
    if (joined_now) {
      joined.emplace(e.ifname, e.scope_id);
    } else if (joined_now.error().kind() == platform::IoError::Kind::PermissionDenied) {
      failures.emplace(e.ifname, e.scope_id);
      log::warn("multicast join denied by OS — permission, entitlement, firewall, or capability missing",
                {{"iface", e.ifname}, {"error", joined_now.error().message()}});
    } else {
      log::debug("failed to join multicast group", {{"iface", e.ifname}, {"error", joined_now.error().message()}});
    }
  }

  s->online = std::make_shared<std::atomic<bool>>(true);
  auto queue = platform::mpsc::channel<SharedBytes>(kOutboundQueue);
  auto [queue_tx, queue_rx] = std::move(*queue);
  auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);

  // One strand for every task: they share the sockets, and only one of them runs at a time.
  platform::Runtime* rt = platform::Runtime::current();
  const platform::Strand strand = rt->make_strand();
  std::vector<platform::JoinHandle<void>> others;
  others.push_back(rt->spawn_on(strand, beacon_task(s)));
  others.push_back(rt->spawn_on(strand, multicast_receiver(s)));
  const std::uint16_t unicast_port = s->config.unicast_discovery_port();
  auto unicast = co_await bind_reusable_udp_v6(unicast_port);
  if (!unicast) {
    log::debug("auto: could not bind unicast discovery port", {{"port", unicast_port},
                                                               {"error", unicast.error().message()},
                                                               {"raw_os_error", raw_os_text(unicast.error())}});
  } else {
    s->unicast = std::make_shared<platform::UdpSocket>(std::move(*unicast));
    others.push_back(rt->spawn_on(strand, unicast_receiver(s)));
    others.push_back(rt->spawn_on(strand, reverse_peering_task(s)));
  }
  others.push_back(rt->spawn_on(strand, rescan_task(s, std::move(joined), std::move(failures))));
  rt->spawn_on(strand, data_sender(s, std::move(queue_rx), tx)).detach();
  auto task = rt->spawn_on(strand, data_receiver(s, sender, rx, std::move(others)));

  InterfaceHandle handle{
      .parent_interface_id = std::nullopt,
      .name = s->config.name,
      .owner = sender.owner(),
      .online = s->online,
      .outbound_queue = std::move(queue_tx),
      .task = std::move(task),
      .interface_id = interface_id,
      .bitrate = s->config.bitrate.value_or(kIpBitrate),
      .rx_bytes = std::move(rx),
      .tx_bytes = std::move(tx),
      .inspection = {},
      .accepts_inbound = true,
      .allows_outbound = true,
      .packet_capacity = transport::InterfacePacketCapacity{kMtu, kMtu, true},
      .mtu = kMtu,
      .mode = s->config.mode,
  };
  co_return AutoInterfaceRun{std::move(handle), std::move(s)};
}

asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_auto_interface(
    AutoInterfaceConfig config, std::uint64_t interface_id, transport::TransportMessageSender transport,
    const platform::Clock& clock) {
  auto run = co_await start_auto_interface(std::move(config), interface_id, std::move(transport), clock);
  if (!run) co_return std::unexpected(run.error());
  co_return std::move(run->handle);
}

}  // namespace cvn::interface::auto_interface
