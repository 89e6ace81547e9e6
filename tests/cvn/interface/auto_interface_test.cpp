// The auto-discovery interface in process: settings, group address, beacons, address selection,
// the peer table and its schedules on the manual clock, and the data path over IPv6 loopback on
// the deterministic runtime (no device of the host is ever used: `devices` is empty).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "cvn/crypto/sha.hpp"
#include "cvn/interface/auto_interface.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/interface.hpp"

namespace cvn::interface::auto_interface_test {
namespace {

using namespace std::chrono_literals;
using namespace auto_interface;
using platform::IpAddr;
using platform::SocketAddr;

IpAddr ip(std::string_view text) { return IpAddr::parse(text).value(); }
// The span points into the caller's string without copying it, so the string has to outlive the
// span. String literals and the fixture's stored group id do.
ByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(AutoSettings, ScopeAndAddressTypeWords) {
  struct Case {
    const char* text;
    std::optional<DiscoveryScope> scope;
  };
  // Parsing trims blanks and ignores case, and both spellings of organisation give the same value.
  // An empty scope marks a word that must be refused.
  for (const auto& c : {Case{"link", DiscoveryScope::Link}, Case{"admin", DiscoveryScope::Admin},
                        Case{"Site", DiscoveryScope::Site}, Case{"  ORGANIZATION \t", DiscoveryScope::Organisation},
                        Case{"organisation", DiscoveryScope::Organisation}, Case{"global", DiscoveryScope::Global},
                        Case{" Local ", std::nullopt}}) {
    auto r = discovery_scope_from_str(c.text);
    // This has to be fatal: once both sides agree on having a value, the dereference of `r` below
    // is valid whenever the case names a scope.
    ASSERT_EQ(r.has_value(), c.scope.has_value()) << c.text;
    if (c.scope) {
      EXPECT_EQ(*r, *c.scope) << c.text;
    }
  }
  // The error quotes the word after trimming and lowercasing, so " Local " is reported as "local".
  EXPECT_EQ(discovery_scope_from_str(" Local ").error().message(), "unknown discovery scope: local");
  EXPECT_EQ(mcast_addr_type_from_str("TeMp").value(), McastAddrType::Temporary);
  EXPECT_EQ(mcast_addr_type_from_str("temporary").value(), McastAddrType::Temporary);
  EXPECT_EQ(mcast_addr_type_from_str(" perm").value(), McastAddrType::Permanent);
  EXPECT_EQ(mcast_addr_type_from_str("PERMANENT").value(), McastAddrType::Permanent);
  EXPECT_EQ(mcast_addr_type_from_str("Fixed ").error().message(), "unknown multicast address type: fixed");
  AutoInterfaceConfig wrap("a");
  // The unicast discovery port is the discovery port plus one in 16 bits, so 65535 wraps to 0. The
  // fixture for the running interface avoids that port for this reason.
  wrap.discovery_port = 65535;
  EXPECT_EQ(wrap.unicast_discovery_port(), 0);
}

TEST(AutoGroup, AddressFromGroupIdScopeAndType) {
  struct Case {
    const char* group;
    DiscoveryScope scope;
    McastAddrType type;
    std::uint8_t b1;
  };
  // The second address byte joins two halves: the high digit is 1 for a temporary and 0 for a
  // permanent address, the low digit is the scope. Temporary with link scope 2 gives 0x12, and
  // permanent with site scope 5 gives 0x05.
  for (const auto& c : {Case{"corvane", DiscoveryScope::Link, McastAddrType::Temporary, 0x12},
                        Case{"corvane", DiscoveryScope::Site, McastAddrType::Permanent, 0x05},
                        Case{"lab", DiscoveryScope::Global, McastAddrType::Temporary, 0x1e},
                        Case{"lab", DiscoveryScope::Organisation, McastAddrType::Permanent, 0x08},
                        Case{"", DiscoveryScope::Admin, McastAddrType::Temporary, 0x14}}) {
    const auto digest = crypto::sha256(bytes_of(c.group));
    std::array<std::uint8_t, 16> want{0xff, c.b1, 0, 0};
    // Twelve digest bytes, numbers 2 to 13, fill address bytes 4 to 15. The first two digest bytes
    // are skipped, and address bytes 2 and 3 stay zero.
    std::copy(digest.begin() + 2, digest.begin() + 14, want.begin() + 4);
    EXPECT_EQ(derive_multicast_address(bytes_of(c.group), c.scope, c.type).v6_bytes(), want) << c.group;
  }
}

TEST(AutoBeacon, TextFormAndDigest) {
  struct Case {
    std::array<std::uint16_t, 8> groups;
    const char* text;
  };
  // The text form is part of what a beacon hashes, so two nodes that wrote the same address
  // differently would reject each other's beacons. These cases pin the rules: lowercase, no
  // leading zeros, and the longest run of at least two zero groups shortened.
  for (const auto& c : {
           Case{{0xfe80, 0, 0, 0, 0, 0, 0, 1}, "fe80::1"},
           Case{{0xfe80, 0, 0, 0, 0x2a0, 0xff, 0xfe00, 0x0b}, "fe80::2a0:ff:fe00:b"},
           Case{{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},       // first run on a tie
           Case{{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},    // one zero group stays
           Case{{0xfe80, 0, 0, 0, 0xa, 0, 0, 0}, "fe80::a:0:0:0"},
           Case{{0xfe80, 0xabcd, 0, 0, 0, 0, 0, 0}, "fe80:abcd::"},
           Case{{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
           Case{{0, 0, 1, 0, 0, 0, 0, 0}, "0:0:1::"},
       }) {
    std::array<std::uint8_t, 16> b{};
    for (std::size_t i = 0; i < 8; ++i) {
      // Address bytes are in network order, high byte first: group 0x02a0 is stored as 0x02, 0xa0.
      b[2 * i] = static_cast<std::uint8_t>(c.groups[i] >> 8);
      b[2 * i + 1] = static_cast<std::uint8_t>(c.groups[i]);
    }
    EXPECT_EQ(address_text(IpAddr::v6(b)), c.text);
  }
  const auto beacon = make_beacon(bytes_of("corvane"), ip("fe80::1"));
  // The group id and the sender's address text are hashed back to back, with no separator or
  // length between them.
  EXPECT_EQ(beacon, crypto::sha256(bytes_of("corvanefe80::1")));
  Bytes datagram(beacon.begin(), beacon.end());
  // The digest is 32 bytes long, so eight filler bytes follow it. Verification looks at the first
  // 32 and ignores the rest, while 31 bytes are too few to hold a digest.
  datagram.resize(40, 0xAA);
  EXPECT_TRUE(verify_beacon(datagram, bytes_of("corvane"), ip("fe80::1")));
  EXPECT_FALSE(verify_beacon(ByteSpan(datagram).first(31), bytes_of("corvane"), ip("fe80::1")));
  // The receiver recomputes the digest from the address it saw as the sender, so the same bytes
  // fail for another source address, and likewise for another group id.
  EXPECT_FALSE(verify_beacon(datagram, bytes_of("corvane"), ip("fe80::2")));
  EXPECT_FALSE(verify_beacon(datagram, bytes_of("other"), ip("fe80::1")));
  // The text has 64 characters although the datagram has 40 bytes, which in full would need 80.
  EXPECT_EQ(hex32(datagram, 64).size(), 64u);
  EXPECT_EQ(hex_prefix(Bytes{0x0a, 0xff, 0x01}, 2), "0aff");
  // A limit larger than the data is cut to what is there.
  EXPECT_EQ(hex_prefix(Bytes{0x0a}, 16), "0a");
}

platform::InterfaceAddress dev(std::string name, std::uint32_t index, std::string_view addr) {
  return platform::InterfaceAddress{std::move(name), index, ip(addr), std::nullopt, 0};
}

TEST(AutoLinkLocals, OnlyUsableAddressesOfAllowedDevices) {
  // Each entry tests one rule: lo is dropped by name although its address is link-local, eth0
  // loses its IPv4 and global addresses, febf::9 is still inside fe80::/10 while fec0::9 is
  // outside, and dock0 is on the ignore list passed below.
  const std::vector<platform::InterfaceAddress> host = {
      dev("lo", 1, "fe80::1"),       dev("eth0", 2, "192.168.7.2"), dev("eth0", 2, "2001:db8::2"),
      dev("eth0", 2, "fe80::2"),     dev("wlan0", 0, "fe80::3"),    dev("wlan1", 0, "fe80::4"),
      dev("veth9", 9, "febf::9"),    dev("veth9", 9, "fec0::9"),    dev("dock0", 5, "fe80::5"),
  };
  // The fallback for entries that come with index 0. It resolves wlan1 to 7 and returns 0, meaning
  // not found, for wlan0, which must then be left out with a warning because a link-local address
  // is useless without its device.
  auto index_of = [](const std::string& name) -> std::uint32_t { return name == "wlan1" ? 7 : 0; };
  platform::log::MemorySink sink;
  const auto all = select_link_locals(host, std::nullopt, {"dock0"}, index_of);
  const std::vector<LinkLocalEntry> want = {
      {"eth0", ip("fe80::2"), 2}, {"wlan1", ip("fe80::4"), 7}, {"veth9", ip("febf::9"), 9}};
  EXPECT_EQ(all, want);
  auto warned = sink.find("skipping link-local: could not resolve scope id (would send on wrong NIC)");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(sink.count("skipping link-local: could not resolve scope id (would send on wrong NIC)"), 1u);

  // An empty allow list admits no device, whereas the missing list above admits all that are not
  // ignored. The fixture for the running interface relies on this difference to keep off the
  // host's devices.
  EXPECT_TRUE(select_link_locals(host, std::vector<std::string>{}, {}, index_of).empty());
  // Listing lo explicitly does not bring it back, since loopback is refused regardless of the
  // allow list.
  const auto listed = select_link_locals(host, std::vector<std::string>{"lo", "eth0"}, {}, index_of);
  EXPECT_EQ(listed, (std::vector<LinkLocalEntry>{{"eth0", ip("fe80::2"), 2}}));
}

TEST(AutoPeers, CandidatesPerScope) {
  const auto t0 = platform::Instant{} + 100s;
  // eth0 and eth0b share scope 2, so three local entries amount to two distinct scopes.
  const std::vector<LinkLocalEntry> locals = {
      {"eth0", ip("fe80::10"), 2}, {"eth1", ip("fe80::11"), 3}, {"eth0b", ip("fe80::12"), 2}};

  PeerTable peers;
  // Scope 0 means the arrival device is unknown, so the peer is entered once per distinct local
  // scope, here 2 and 3. The first local entry with a scope gives the name, hence eth0 and not
  // eth0b.
  EXPECT_EQ(upsert_peer_candidates(peers, ip("fe80::99"), 4000, 0, locals, t0, "multicast"), 2u);
  ASSERT_EQ(peers.size(), 2u);
  const Peer& via2 = peers.at(PeerKey{ip("fe80::99"), 2});
  EXPECT_EQ(via2.ifname, "eth0");
  EXPECT_EQ(via2.scope_source, PeerScopeSource::LocalCandidate);
  EXPECT_EQ(via2.data_addr, SocketAddr(ip("fe80::99"), 4000, 2));
  EXPECT_EQ(peers.at(PeerKey{ip("fe80::99"), 3}).ifname, "eth1");

  // Heard with a scope no device has: named by the index.
  EXPECT_EQ(upsert_peer_candidates(peers, ip("fe80::98"), 4000, 7, locals, t0, "multicast"), 1u);
  EXPECT_EQ(peers.at(PeerKey{ip("fe80::98"), 7}).ifname, "ifindex:7");
  EXPECT_EQ(peers.at(PeerKey{ip("fe80::98"), 7}).scope_source, PeerScopeSource::Received);

  // A refresh moves last_seen only and counts nothing.
  const auto t1 = t0 + 9s;
  // The entry for scope 3 already exists, so the return value, which counts insertions, is 0.
  EXPECT_EQ(upsert_peer_candidates(peers, ip("fe80::99"), 4000, 3, locals, t1, "unicast"), 0u);
  const Peer& refreshed = peers.at(PeerKey{ip("fe80::99"), 3});
  EXPECT_EQ(refreshed.last_seen, t1);
  EXPECT_EQ(refreshed.last_reverse_peering, t0);
  // Now that the peer was heard with scope 3 itself, the entry no longer counts as a guess from
  // the local devices.
  EXPECT_EQ(refreshed.scope_source, PeerScopeSource::Received);
  // Entries are keyed by address and scope together, so hearing the peer on scope 3 does not keep
  // its scope 2 entry alive.
  EXPECT_EQ(peers.at(PeerKey{ip("fe80::99"), 2}).last_seen, t0);

  // No local scope to reach a link-local peer through: nothing, with a warning.
  platform::log::MemorySink sink;
  PeerTable none;
  EXPECT_EQ(upsert_peer_candidates(none, ip("fe80::97"), 4000, 0, {}, t0, "multicast"), 0u);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(sink.count("auto: discovered link-local peer but no usable scope candidates are available"), 1u);
}

TEST(AutoPeers, SilentPeersExpireAfter22Seconds) {
  platform::ManualClock clock;
  const std::vector<LinkLocalEntry> locals = {{"eth0", ip("fe80::10"), 2}};
  PeerTable peers;
  upsert_peer_candidates(peers, ip("fe80::1"), 4000, 2, locals, clock.now(), "multicast");
  clock.advance(100ms);
  upsert_peer_candidates(peers, ip("fe80::2"), 4000, 2, locals, clock.now(), "multicast");
  clock.advance(21'800ms);  // fe80::1 heard 21.9 s ago
  EXPECT_EQ(expire_peers(peers, clock.now()), 0u);
  clock.advance(100ms);  // 22.0 s
  // The limit is inclusive: an entry aged exactly 22.0 s goes, while fe80::2, heard 100 ms later
  // and so 21.9 s old, stays until the next step.
  EXPECT_EQ(expire_peers(peers, clock.now()), 1u);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers.begin()->first.addr, ip("fe80::2"));
  clock.advance(100ms);
  EXPECT_EQ(expire_peers(peers, clock.now()), 1u);
}

TEST(AutoBeaconCheck, WhatEachReceiverKeeps) {
  const auto group = bytes_of("corvane");
  const std::vector<LinkLocalEntry> locals = {{"eth0", ip("fe80::10"), 2}};
  auto beacon_from = [&](std::string_view a) {
    auto b = make_beacon(group, ip(a));
    return Bytes(b.begin(), b.end());
  };
  struct Case {
    const char* name;
    Bytes data;
    bool truncated;
    SocketAddr from;
    BeaconVerdict verdict;
  };
  // A valid 32-byte digest followed by eight zero bytes. It serves twice below: accepted when it
  // arrived whole, refused when flagged as truncated.
  Bytes long_beacon = beacon_from("fe80::20");
  long_beacon.resize(40, 0);
  // Several cases break one rule while the digest is right, which shows that a matching digest
  // alone is not enough: the sender must also be link-local and heard on a served device. The
  // own-address case is the reverse, since its garbage payload is still reported as Own and not as
  // a mismatch.
  const std::vector<Case> cases = {
      {"valid", beacon_from("fe80::20"), false, SocketAddr(ip("fe80::20"), 1, 2), BeaconVerdict::Accepted},
      {"valid with trailing bytes", long_beacon, false, SocketAddr(ip("fe80::20"), 1, 2), BeaconVerdict::Accepted},
      {"31 bytes", Bytes(31, 0), false, SocketAddr(ip("fe80::20"), 1, 2), BeaconVerdict::TooShort},
      {"cut to the buffer", long_beacon, true, SocketAddr(ip("fe80::20"), 1, 2), BeaconVerdict::Truncated},
      {"ipv4 sender", beacon_from("fe80::20"), false, SocketAddr(ip("10.0.0.1"), 1), BeaconVerdict::NotV6},
      {"own address, garbage", Bytes(32, 7), false, SocketAddr(ip("fe80::10"), 1, 2), BeaconVerdict::Own},
      {"global sender, its own valid beacon", beacon_from("2001:db8::5"), false, SocketAddr(ip("2001:db8::5"), 1),
       BeaconVerdict::NotLinkLocal},
      {"loopback sender", beacon_from("::1"), false, SocketAddr(ip("::1"), 1), BeaconVerdict::NotLinkLocal},
      {"another sender's beacon", beacon_from("fe80::21"), false, SocketAddr(ip("fe80::20"), 1, 2),
       BeaconVerdict::Mismatch},
      // Heard on device 7, which the interface does not use (an ignored device, say).
      {"valid beacon on another device", beacon_from("fe80::20"), false, SocketAddr(ip("fe80::20"), 1, 7),
       BeaconVerdict::OtherDevice},
      {"valid beacon without a scope", beacon_from("fe80::20"), false, SocketAddr(ip("fe80::20"), 1),
       BeaconVerdict::OtherDevice},
  };
  for (const auto& c : cases) {
    const auto check = classify_beacon(c.data, c.truncated, c.from, group, locals);
    EXPECT_EQ(check.verdict, c.verdict) << c.name;
    // An own beacon coming back also reports which local device holds the sender's address, here
    // eth0 for fe80::10.
    if (c.verdict == BeaconVerdict::Own) {
      EXPECT_EQ(check.own_device, "eth0");
    }
  }
}

TEST(AutoDataPort, TakesOnlyLinkLocalSendersOnItsOwnDevices) {
  const std::vector<LinkLocalEntry> locals = {{"eth0", ip("fe80::10"), 2}, {"eth1", ip("fe80::11"), 3}};
  struct Case {
    const char* name;
    SocketAddr from;
    bool taken;
  };
  // The test is on the top ten address bits plus the scope. febf shares those bits with fe80 and
  // passes, fec0 differs in the tenth bit and fails. A link-local sender also needs a scope equal
  // to that of a local entry, so scopes 0 and 4 are refused.
  const std::vector<Case> cases = {
      {"link-local on a device", SocketAddr(ip("fe80::20"), 9, 2), true},
      {"link-local on the other device", SocketAddr(ip("fe80::20"), 9, 3), true},
      {"top of fe80::/10", SocketAddr(ip("febf:ffff::1"), 9, 2), true},
      {"link-local on a device not served", SocketAddr(ip("fe80::20"), 9, 4), false},
      {"link-local without a scope", SocketAddr(ip("fe80::20"), 9, 0), false},
      {"just past fe80::/10", SocketAddr(ip("fec0::1"), 9, 2), false},
      {"global", SocketAddr(ip("2001:db8::20"), 9), false},
      {"loopback", SocketAddr(ip("::1"), 9), false},
      {"IPv4-mapped", SocketAddr(ip("::ffff:192.0.2.1"), 9), false},
      {"IPv4", SocketAddr(ip("192.0.2.1"), 9), false},
  };
  for (const auto& c : cases) EXPECT_EQ(data_sender_on_link(c.from, locals), c.taken) << c.name;
  EXPECT_FALSE(data_sender_on_link(SocketAddr(ip("fe80::20"), 9, 2), {})) << "no device served";
}

TEST(AutoPeers, TableHoldsAtMost256EntriesAndKeepsRefreshingThem) {
  platform::log::MemorySink sink;
  const auto t0 = platform::Instant{} + 100s;
  const std::vector<LinkLocalEntry> locals = {{"eth0", ip("fe80::10"), 2}};
  PeerTable peers;
  std::uint64_t refused = 0;
  auto source = [](unsigned i) {
    // Spreads the number over the last two address bytes so that each call in this test yields a
    // distinct peer: 300 is 0x012c and becomes fe80::12c.
    std::array<std::uint8_t, 16> b{0xfe, 0x80};
    b[14] = static_cast<std::uint8_t>(i >> 8);
    b[15] = static_cast<std::uint8_t>(i);
    return IpAddr::v6(b);
  };
  std::size_t inserted = 0;
  for (unsigned i = 1; i <= 2000; ++i)
    inserted += upsert_peer_candidates(peers, source(i), 4000, 2, locals, t0, "multicast", &refused);
  // The first 256 sources fill the table, and the other 1,744 are refused and counted through the
  // pointer.
  EXPECT_EQ(inserted, kMaxPeers);
  EXPECT_EQ(peers.size(), kMaxPeers);
  EXPECT_EQ(refused, 2000 - kMaxPeers);
  // Warned for refusals 1-4, then the powers of two up to 1,024.
  EXPECT_EQ(sink.count("auto: peer table full, new peer not added"), 12u);
  // A known peer is still refreshed in a full table, and expiry makes room again.
  const auto t1 = t0 + 10s;
  EXPECT_EQ(upsert_peer_candidates(peers, source(1), 4000, 2, locals, t1, "unicast", &refused), 0u);
  EXPECT_EQ(peers.at(PeerKey{source(1), 2}).last_seen, t1);
  // The size limit applies to new keys, so a refresh in a full table is not counted as refused.
  EXPECT_EQ(refused, 2000 - kMaxPeers);
  // At this moment source 1, refreshed at t0 + 10 s, is 12 s old and survives. The other 255 were
  // last heard at t0 and have just reached the limit.
  EXPECT_EQ(expire_peers(peers, t0 + kPeerExpiry), kMaxPeers - 1);
  EXPECT_EQ(upsert_peer_candidates(peers, source(3000), 4000, 2, locals, t1, "multicast", &refused), 1u);
}

TEST(AutoReversePeering, DueEntriesAndSourceAddresses) {
  platform::ManualClock clock;
  const std::vector<LinkLocalEntry> locals = {
      {"eth0", ip("fe80::10"), 3}, {"eth1", ip("fe80::11"), 4}, {"eth0", ip("fe80::12"), 3}};
  PeerTable peers;
  // Insertion also sets the time of the last reverse peering, so a new peer is not due at once but
  // first after the interval has passed: not yet at 5.1 s, due at 5.2 s.
  upsert_peer_candidates(peers, ip("fe80::1"), 4000, 5, locals, clock.now(), "multicast");
  clock.advance(5'100ms);
  EXPECT_TRUE(due_for_reverse_peering(peers, clock.now()).empty());
  clock.advance(100ms);
  ASSERT_EQ(due_for_reverse_peering(peers, clock.now()).size(), 1u);

  const std::vector<LinkLocalEntry> only3 = {locals[0]};
  EXPECT_EQ(reverse_peering_sources(only3, 5), only3);  // no device on scope 5: through scope 3
  // Both eth0 addresses sit on scope 3, so both are used as sources, in their original order.
  EXPECT_EQ(reverse_peering_sources(locals, 3), (std::vector<LinkLocalEntry>{locals[0], locals[2]}));
  // An unknown scope selects all local entries, because any of the devices might lead to the peer.
  EXPECT_EQ(reverse_peering_sources(locals, 0), locals);
  EXPECT_TRUE(reverse_peering_sources({}, 3).empty());
}

TEST(AutoUpkeep, LinkLocalChangesAndCarrierReports) {
  const LinkLocalEntry a{"eth0", ip("fe80::1"), 2};
  const LinkLocalEntry b{"eth0", ip("fe80::2"), 2};
  const LinkLocalEntry c{"eth1", ip("fe80::3"), 3};
  // The old list comes first and the new one second: a is missing from the new one and so removed,
  // c is new, and b, present in both, is not reported.
  const auto changes = link_local_changes({a, b}, {b, c});
  EXPECT_EQ(changes.added, std::vector<LinkLocalEntry>{c});
  EXPECT_EQ(changes.removed, std::vector<LinkLocalEntry>{a});

  using Change = CarrierTracker::Change;
  CarrierTracker t;
  // A report is made when the state changes and not for repeats. The first echo after a recorded
  // loss is Recovered, whereas a device whose very first update is an echo, like eth1 below, gives
  // FirstEcho.
  const std::vector<std::pair<bool, Change>> steps = {{false, Change::None},   {true, Change::Recovered},
                                                      {true, Change::None},    {false, Change::Lost},
                                                      {false, Change::None},   {true, Change::Recovered}};
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(t.update("eth0", steps[i].first), steps[i].second) << i;
  EXPECT_EQ(t.update("eth1", true), Change::FirstEcho);
  // Forgetting drops the recorded state. Without it the repeated echo would give None, as the
  // third step above does for eth0.
  t.forget("eth1");
  EXPECT_EQ(t.update("eth1", true), Change::FirstEcho);
}

TEST(AutoDedup, WindowAndCapacity) {
  platform::ManualClock clock;
  MultiIfDedup d(clock);
  const Bytes p{1, 2, 3};
  EXPECT_FALSE(d.is_duplicate(p));
  clock.advance(500ms);
  EXPECT_TRUE(d.is_duplicate(p));  // does not refresh the first time
  clock.advance(500ms);            // 1.0 s after the first copy
  // If the duplicate at 500 ms had renewed the entry, this copy would be only 500 ms old and still
  // count as a duplicate. It counts as new and starts a fresh window.
  EXPECT_FALSE(d.is_duplicate(p));
  clock.advance(750ms);  // exactly the window: still a duplicate
  EXPECT_TRUE(d.is_duplicate(p));
  // Now 800 ms after the copy that opened the window, past its 750 ms.
  clock.advance(50ms);
  EXPECT_FALSE(d.is_duplicate(p));

  MultiIfDedup full(clock);
  // The clock stands still from here on, so entries leave by capacity alone and not by age.
  for (std::uint8_t i = 0; i < 48; ++i) EXPECT_FALSE(full.is_duplicate(Bytes{i}));
  // A hit does not move the entry to the back: 0 remains the oldest and is the one that 48 pushes
  // out next.
  EXPECT_TRUE(full.is_duplicate(Bytes{0}));
  EXPECT_FALSE(full.is_duplicate(Bytes{48}));  // pushes out the oldest
  EXPECT_EQ(full.size(), 48u);
  // Seen as new because it was pushed out. Storing it again pushes out 1, while 47 is still held.
  EXPECT_FALSE(full.is_duplicate(Bytes{0}));
  EXPECT_TRUE(full.is_duplicate(Bytes{47}));
}

// ---- the running interface over IPv6 loopback ----

asio::awaitable<std::uint16_t> free_udp6_port() {
  // Port 0 lets the system choose. The socket closes when the coroutine ends, which frees the
  // number for the interface to bind.
  auto s = co_await platform::UdpSocket::bind(SocketAddr(ip("::1"), 0));
  co_return s->local_port();
}

struct Ports {
  std::uint16_t data;
  std::uint16_t discovery;
};

// Tests change `config` first and then call `start()`, which hands it to the interface.
struct AutoFixture : test::InterfaceFixture {
  AutoInterfaceConfig config{"auto"};
  Ports ports{};

  AutoFixture() {
    config.devices = std::vector<std::string>{};  // never the host's devices
    // A discovery port whose successor is free too.
    for (;;) {
      ports.data = in_task(free_udp6_port());
      ports.discovery = in_task(free_udp6_port());
      // Unicast discovery listens on the discovery port plus one. That rules out 65535, which
      // would wrap to 0, and a pair such as discovery 40000 with data 40001, where two sockets of
      // the interface would want the same port.
      if (ports.discovery != 65535 && ports.discovery + 1 != ports.data) break;
    }
    config.data_port = ports.data;
    config.discovery_port = ports.discovery;
  }

  AutoInterfaceRun start() {
    auto run = in_task(start_auto_interface(config, 7, main, rt.clock()));
    EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().message());
    EXPECT_TRUE(test::register_handle(main, run->handle));
    // Lets the spawned tasks reach their first wait, so tests begin with the sockets open and the
    // task count settled.
    rt.run_until_idle();
    return std::move(*run);
  }
};

asio::awaitable<platform::UdpSocket> udp6() {
  co_return std::move(*(co_await platform::UdpSocket::bind(SocketAddr(ip("::1"), 0))));
}

Peer loopback_peer(std::uint32_t key_scope, std::uint16_t port) {
  // The scope goes into the key and not into the destination address, so two peers with different
  // scopes can point at the same loopback socket.
  return Peer{"lo", {}, {}, ip("::1"), key_scope, SocketAddr(ip("::1"), port), PeerScopeSource::Received};
}

TEST(AutoInterfaceRunning, HandleValues) {
  AutoFixture f;
  f.config.bitrate = 64'000;
  f.config.mode = InterfaceMode::Gateway;
  auto run = f.start();
  const InterfaceHandle& h = run.handle;
  EXPECT_EQ(h.name, "auto");
  EXPECT_EQ(h.interface_id, 7u);
  EXPECT_FALSE(h.parent_interface_id.has_value());
  EXPECT_TRUE(h.online->load());
  EXPECT_EQ(h.mtu, 1196u);
  EXPECT_EQ(h.packet_capacity.clear_mtu, 1196u);
  EXPECT_EQ(h.packet_capacity.wire_mtu, 1196u);
  EXPECT_TRUE(h.packet_capacity.link_mtu_growth);
  EXPECT_EQ(h.bitrate, 64'000u);
  EXPECT_EQ(h.mode, InterfaceMode::Gateway);
  EXPECT_TRUE(h.accepts_inbound && h.allows_outbound);
  EXPECT_TRUE(run.state->unicast != nullptr);
  // With no device allowed there is no local address to announce, yet the unicast discovery socket
  // is open all the same.
  EXPECT_TRUE(run.state->link_locals_copy().empty());
  run.handle.task.abort();
  // An abort takes effect when the runtime next runs the task, so `online` is checked after this.
  f.rt.run_until_idle();
  EXPECT_FALSE(run.state->online->load());
}

asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_blocked(AutoInterfaceConfig config,
                                                                              transport::TransportMessageSender main) {
  // A socket on the data port without port reuse keeps the port to itself.
  auto holder = co_await platform::UdpSocket::bind(SocketAddr(IpAddr::v6({}), config.data_port));
  EXPECT_TRUE(holder.has_value());
  // Awaiting inside the return keeps `holder` alive in the coroutine frame until the spawn has
  // finished. Were it closed earlier, the bind could succeed.
  co_return co_await spawn_auto_interface(std::move(config), 8, std::move(main), platform::Runtime::current()->clock());
}

TEST(AutoInterfaceRunning, DataPortInUseFailsTheSpawn) {
  AutoFixture f;
  auto r = f.in_task(spawn_blocked(f.config, f.main));
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<InterfaceError::Io>());
  const auto& e = r.error().get<InterfaceError::Io>()->error;
  // The prefix names the failed step and the port. What follows depends on the system, so it is
  // not compared.
  EXPECT_TRUE(e.message().starts_with("data socket bind (" + std::to_string(f.ports.data) + "): ")) << e.message();
}

asio::awaitable<std::vector<Bytes>> recv_n(platform::UdpSocket* s, std::size_t n) {
  std::vector<Bytes> out;
  std::vector<std::uint8_t> buf(4096);
  while (out.size() < n) {
    auto d = co_await s->recv_from(buf);
    if (!d) break;
    // Copies just the received bytes out, because the next receive overwrites the shared buffer.
    out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d->size));
  }
  co_return out;
}

TEST(AutoInterfaceRunning, OutboundGoesToEveryPeerEntry) {
  AutoFixture f;
  auto run = f.start();
  auto sink = f.in_task(udp6());
  const Bytes packet(300, 0x5A);

  // No peers: dropped, nothing counted.
  ASSERT_TRUE(run.handle.outbound_queue.try_send(make_shared_bytes(packet)));
  f.rt.run_until_idle();
  EXPECT_EQ(run.handle.tx_bytes->load(), 0u);

  // One node reached through two scopes: sent once per entry.
  run.state->insert_peer(loopback_peer(0, sink.local_port()));
  run.state->insert_peer(loopback_peer(1, sink.local_port()));
  ASSERT_TRUE(run.handle.outbound_queue.try_send(make_shared_bytes(packet)));
  auto got = f.in_task(recv_n(&sink, 2));
  EXPECT_EQ(got, (std::vector<Bytes>{packet, packet}));
  // Bytes are counted per copy sent: two entries times 300 bytes.
  EXPECT_EQ(run.handle.tx_bytes->load(), 600u);
  run.handle.task.abort();
}

// The datagrams are taken by value so that they live in the coroutine frame while it is suspended
// in a send.
asio::awaitable<void> send_each(platform::UdpSocket* s, std::vector<Bytes> datagrams, SocketAddr to) {
  for (const auto& d : datagrams) EXPECT_TRUE((co_await s->send_to(d, to)).has_value());
}

// Only a link-local sender on a served device reaches the data port; here no device is served,
// so loopback data never arrives (whole, once and never empty is checked between two namespaces).
TEST(AutoInterfaceRunning, DataFromOffTheLinkIsNotDelivered) {
  AutoFixture f;
  platform::log::MemorySink sink;
  // The test learns of the drops from log lines, so the level is lowered for its duration and set
  // back to Info before the checks.
  platform::log::set_level(platform::log::Level::Debug);
  auto run = f.start();
  run.state->insert_peer(loopback_peer(0, f.ports.data));  // even a known peer's address is off the link
  auto peer = f.in_task(udp6());
  f.in_task(send_each(&peer, {Bytes(100, 0x11), Bytes(20, 0x22)}, SocketAddr(ip("::1"), f.ports.data)));
  const char* dropped = "auto: data datagram from off the link dropped";
  // Nothing is delivered, so the two log lines are the sign that both datagrams were handled. The
  // idle run after it gives a wrongly forwarded packet time to reach the actor before the checks.
  f.rt.run_until([&] { return sink.count(dropped) >= 2; }, 1s);
  f.rt.run_until_idle();
  platform::log::set_level(platform::log::Level::Info);
  EXPECT_EQ(sink.count(dropped), 2u);
  EXPECT_TRUE(f.actor.packets_of(7).empty());
  EXPECT_EQ(run.handle.rx_bytes->load(), 0u);
  run.handle.task.abort();
}

TEST(AutoInterfaceRunning, BeaconsFromOutsideTheLinkLocalRangeMakeNoPeer) {
  AutoFixture f;
  platform::log::MemorySink sink;
  platform::log::set_level(platform::log::Level::Debug);
  auto run = f.start();
  auto peer = f.in_task(udp6());
  // The digest matches the group and the sender, so the address range is the one reason left to
  // ignore the beacon.
  const auto beacon = make_beacon(bytes_of(f.config.group_id), ip("::1"));
  const Bytes valid(beacon.begin(), beacon.end());
  f.in_task(send_each(&peer, {valid}, SocketAddr(ip("::1"), f.ports.discovery)));
  f.in_task(send_each(&peer, {valid}, SocketAddr(ip("::1"), f.config.unicast_discovery_port())));
  const char* dropped = "auto: discovery beacon from a non-link-local sender ignored";
  // One beacon went to each discovery port, so a count of two means both receivers apply the rule.
  f.rt.run_until([&] { return sink.count(dropped) >= 2; }, 1s);
  platform::log::set_level(platform::log::Level::Info);
  EXPECT_EQ(sink.count(dropped), 2u);
  EXPECT_TRUE(run.state->peers_copy().empty());
  run.handle.task.abort();
}

TEST(AutoInterfaceRunning, AbortingTheTaskStopsEveryOtherTask) {
  AutoFixture f;
  // Work left over from the fixture's setup has to finish first, or the baseline count would
  // include it.
  f.rt.run_until_idle();
  const auto before = f.rt.live_tasks();
  auto run = f.start();
  EXPECT_EQ(f.rt.live_tasks(), before + 7);  // beacon, 2 receivers, reverse peering, rescan, data x2
  run.handle.task.abort();
  f.rt.run_until_idle();
  // Only the data sender remains, until its queue closes with the handle.
  EXPECT_EQ(f.rt.live_tasks(), before + 1);
  EXPECT_FALSE(run.handle.online->load());
  f.actor.registered.clear();  // the recorded registration holds a sender of the queue too
  { auto drop = std::move(run.handle); }
  f.rt.run_until_idle();
  // With the last queue sender gone, the data sender ends by itself. `run.state` is still in scope
  // here and does not keep it alive.
  EXPECT_EQ(f.rt.live_tasks(), before);
}

}  // namespace
}  // namespace cvn::interface::auto_interface_test
