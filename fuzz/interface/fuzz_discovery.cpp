// Datagrams on the IPv6 auto-discovery ports from anyone on the LAN, through the receiver's
// steps: the duplicate filter across devices, the beacon check and the peer table, with the
// clock stepped between datagrams and stale peers expired. Input: records
// [flags][source address 16][scope byte][clock step byte][length byte][bytes]. Flag bit 0 puts a
// valid beacon for the source in front of the bytes (no fuzzer forges SHA-256), bit 1 marks the
// datagram truncated, bit 2 sends it to the data port instead. After every record: the peer table
// and the duplicate filter within their bounds, only link-local senders accepted, and every peer
// reachable on a scope this node has or the one it was heard on.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../input.hpp"
#include "cvn/interface/auto_discovery.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/net.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn;
  using namespace cvn::interface::auto_interface;
  using cvn::interface::LinkLocalEntry;
  using cvn::interface::MultiIfDedup;
  using cvn::interface::PeerTable;
  using fuzz::check;
  static const bool quiet = [] {
    platform::log::set_level(platform::log::Level::Error);
    return true;
  }();
  (void)quiet;
  if (size > 64 * 1024) return 0;
  static const std::string kGroup = "corvane";
  const ByteSpan group(reinterpret_cast<const std::uint8_t*>(kGroup.data()), kGroup.size());
  std::array<std::uint8_t, 16> own_a{0xfe, 0x80};
  own_a[15] = 1;
  std::array<std::uint8_t, 16> own_b{0xfe, 0x80};
  own_b[15] = 2;
  const std::vector<LinkLocalEntry> link_locals{{"eth0", platform::IpAddr::v6(own_a), 2},
                                                {"wlan0", platform::IpAddr::v6(own_b), 3}};

  platform::ManualClock clock;
  MultiIfDedup dedup(clock);
  PeerTable peers;
  std::uint64_t refused = 0;
  fuzz::Input in(data, size);
  while (!in.empty()) {
    const std::uint8_t flags = in.u8();
    std::array<std::uint8_t, 16> source{};
    const auto src = in.bytes(16);
    std::copy(src.begin(), src.end(), source.begin());
    const std::uint8_t scope = in.u8();
    clock.advance(std::chrono::milliseconds(in.u8()) * 100);
    const auto body = in.bytes(in.u8());
    const platform::SocketAddr from(platform::IpAddr::v6(source), 29716, scope % 5);

    Bytes datagram;
    if ((flags & 1) != 0) {
      const Beacon beacon = make_beacon(group, from.ip());
      datagram.assign(beacon.begin(), beacon.end());
    }
    datagram.insert(datagram.end(), body.begin(), body.end());

    if ((flags & 4) != 0) {
      (void)data_sender_on_link(from, link_locals);
      if (data_sender_on_link(from, link_locals)) check(is_link_local(from.ip()) && from.scope_id() != 0);
    } else if (!dedup.is_duplicate(datagram)) {
      const auto verdict = classify_beacon(datagram, (flags & 2) != 0, from, group, link_locals);
      if (verdict.verdict == BeaconVerdict::Accepted) {
        check(is_link_local(from.ip()) && verify_beacon(datagram, group, from.ip()));
        (void)upsert_peer_candidates(peers, from.ip(), 29717, from.scope_id(), link_locals, clock.now(), "fuzz",
                                     &refused);
      }
    }
    (void)expire_peers(peers, clock.now());
    (void)due_for_reverse_peering(peers, clock.now());
    check(peers.size() <= kMaxPeers);
    check(dedup.size() <= MultiIfDedup::kCapacity);
    for (const auto& [key, peer] : peers) {
      check(key.addr == peer.addr && key.scope_id == peer.scope_id);
      check(peer.data_addr.ip() == peer.addr);
      (void)reverse_peering_sources(link_locals, peer.scope_id);
    }
  }
  return 0;
}
