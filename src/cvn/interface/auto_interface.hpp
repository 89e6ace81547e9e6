// The IPv6 auto-discovery interface: nodes on one link find each other by multicast beacons sent
// from their link-local addresses and exchange packets as UDP datagrams. Owned by cvn_interface;
// the pure discovery pieces are in `auto_discovery`.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "cvn/interface/auto_discovery.hpp"
#include "cvn/interface/traits.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::interface {

namespace auto_interface {

// The state the tasks of one auto interface share. The tables are guarded by `mu`, held only to
// copy or update, never across a send, a receive or a sleep.
struct AutoInterfaceState {
  AutoInterfaceConfig config;
  std::uint64_t interface_id = 0;
  platform::IpAddr group;
  const platform::Clock* clock = nullptr;
  SharedFlag online;

  mutable std::mutex mu;
  std::vector<LinkLocalEntry> link_locals;
  PeerTable peers;
  std::uint64_t peers_refused = 0;  // new entries refused by a full table
  std::map<std::string, platform::Instant> echo_seen;

  std::shared_ptr<platform::UdpSocket> discovery;
  std::shared_ptr<platform::UdpSocket> unicast;  // null when its port could not be bound
  std::shared_ptr<platform::UdpSocket> data;

  explicit AutoInterfaceState(AutoInterfaceConfig c) : config(std::move(c)) {}

  std::vector<LinkLocalEntry> link_locals_copy() const;
  std::vector<Peer> peers_copy() const;
  // data_sender_on_link over the current devices.
  bool data_sender_on_link(const platform::SocketAddr& from) const;
  // Seeds the peer table (tests and tools driving the data path without discovery).
  void insert_peer(Peer peer);
};

struct AutoInterfaceRun {
  InterfaceHandle handle;
  std::shared_ptr<AutoInterfaceState> state;
};

// Binds and starts every task before returning. Ending the handle's task (abort) stops every
// task of the interface but the data sender, which ends when the outbound queue closes.
asio::awaitable<std::expected<AutoInterfaceRun, InterfaceError>> start_auto_interface(
    AutoInterfaceConfig config, std::uint64_t interface_id, transport::TransportMessageSender transport,
    const platform::Clock& clock = platform::system_clock());

asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_auto_interface(
    AutoInterfaceConfig config, std::uint64_t interface_id, transport::TransportMessageSender transport,
    const platform::Clock& clock = platform::system_clock());

// Address reuse, port reuse and IPv6 only (failures are warnings), then bound to [::]:port.
asio::awaitable<std::expected<platform::UdpSocket, platform::IoError>> bind_reusable_udp_v6(std::uint16_t port);

}  // namespace auto_interface

}  // namespace cvn::interface
