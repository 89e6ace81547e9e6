// A routing actor with transport on, driven through its message handler on a manual clock: three
// interfaces (one access-coded), two local destinations, paths learnt from announces of three
// remote destinations. The input is a script of at most 64 steps; each step is one of
//   0: raw bytes received on an interface (ids 1-6, registered or not);
//   1: a packet built from fields, addressed to a destination or link the actor knows;
//   2: a clock step (forward, or the wall clock set back) followed by a maintenance pass;
//   3: an interface deregistered, or registered (again) with other settings;
//   4: a stored valid announce received on an interface with a hop count from the input;
//   5: what the actor sent on one interface received again on another;
//   6: a local send or path request;
//   7: a raw inbound packet queued through an interface's stamped sender.
// After every step: each table within its bound, no path onto an unregistered interface, every
// link and reverse entry naming registered interfaces only, tunnels on a registered interface or
// detached, and the memory held since the actor was made within a bound.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "../input.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/header.hpp"

namespace {

using cvn::fuzz::check;
using cvn::test::FakeInterface;
namespace transport = cvn::transport;
namespace wire = cvn::wire;

constexpr std::size_t kMaxSteps = 64;
constexpr std::size_t kInterfaceIds = 6;
constexpr std::size_t kHeldBound = std::size_t{64} << 20;
constexpr double kStart = 1'700'000'000.0;

cvn::identity::Identity fixed_identity(std::uint8_t seed) {
  std::array<std::uint8_t, 64> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  auto id = cvn::identity::Identity::from_private_key(key);
  check(id.has_value());
  return std::move(*id);
}

// Destinations and their announces, made once with the project's own writers.
struct Fixtures {
  std::vector<wire::DestHash> local;   // registered with the actor
  std::vector<wire::DestHash> remote;  // learnt as paths
  std::vector<cvn::Bytes> announces;   // one per remote destination, and one per local one
  wire::IdentityHash transport_identity;
};

const Fixtures& fixtures() {
  static const Fixtures f = [] {
    Fixtures out;
    out.transport_identity = fixed_identity(0x70).hash();
    for (std::uint8_t i = 0; i < 5; ++i) {
      auto id = fixed_identity(static_cast<std::uint8_t>(0x10 * (i + 1)));
      auto dest = cvn::identity::Destination::create(id.clone(), cvn::identity::Direction::Inbound,
                                                     cvn::identity::DestinationType::Single, "fuzz.node");
      check(dest.has_value());
      auto announce = dest->announce_packet(id, cvn::Bytes{0x61, static_cast<std::uint8_t>('0' + i)}, std::nullopt,
                                            kStart - 10.0, false, std::nullopt);
      check(announce.has_value());
      (i < 3 ? out.remote : out.local).push_back(dest->hash());
      out.announces.push_back(std::move(*announce));
    }
    return out;
  }();
  return f;
}

struct Node {
  cvn::platform::ManualClock clock{kStart};
  // A small duplicate filter rotates its generations within one script.
  transport::TransportActor::Created created = transport::TransportActor::create_with_capacity(16, 64, clock);
  transport::TransportActor& actor = *created.actor;
  std::array<std::unique_ptr<FakeInterface>, kInterfaceIds + 1> ifaces{};
  std::vector<cvn::platform::mpsc::Receiver<transport::DestinationEvent>> events;
  std::deque<cvn::SharedBytes> sent;  // the latest packets the actor sent, for step 5

  FakeInterface::Options options_for(std::uint8_t settings) const {
    FakeInterface::Options o;
    o.queue_capacity = 64;
    static constexpr std::array<transport::InterfaceMode, 4> kModes{
        transport::InterfaceMode::Full, transport::InterfaceMode::AccessPoint, transport::InterfaceMode::Roaming,
        transport::InterfaceMode::Gateway};
    o.mode = kModes[settings % kModes.size()];
    if ((settings & 4) != 0) o.ifac_size = 8;
    if ((settings & 8) != 0) o.role = transport::InterfaceRole::local_client;
    if ((settings & 16) != 0) o.clear_mtu = o.wire_mtu = 1064;
    return o;
  }
  void register_iface(std::uint64_t id, std::uint8_t settings) {
    ifaces[id] = std::make_unique<FakeInterface>(id, created.sender, options_for(settings));
    actor.handle_message(ifaces[id]->registration());
  }
  void deregister_iface(std::uint64_t id) {
    if (!ifaces[id]) return;
    actor.handle_message(ifaces[id]->sender().event(transport::TransportMessage::DeregisterInterface{id}));
  }
  void receive(std::uint64_t id, cvn::ByteSpan raw) {
    if (ifaces[id]) {
      actor.handle_message(ifaces[id]->inbound(raw));
    } else {
      actor.on_inbound(transport::InboundPacket{{}, cvn::make_shared_bytes(raw), id});
    }
  }
  void drain() {
    for (auto& iface : ifaces) {
      if (!iface) continue;
      for (auto& packet : iface->take_sent()) {
        sent.push_back(std::move(packet));
        if (sent.size() > 16) sent.pop_front();
      }
    }
    for (auto& rx : events) {
      while (rx.try_recv()) {
      }
    }
  }
};

bool registered(const transport::TransportActor& actor, std::uint64_t id) { return actor.interfaces.contains(id); }

void check_invariants(const Node& node, std::size_t held_before) {
  const auto& a = node.actor;
  check(a.path_table.size() <= a.path_table.max_entries());
  for (const auto& [dest, entry] : a.path_table.entries()) check(registered(a, entry.interface_id));
  for (const auto& [id, entry] : a.link_table.entries()) {
    check(registered(a, entry.next_hop_interface) && registered(a, entry.received_on_interface));
  }
  check(a.reverse_table.size() <= a.reverse_table.max_entries());
  a.reverse_table.for_each_interface([&](std::uint64_t id) { check(registered(a, id)); });
  check(a.tunnel_table.size() <= transport::kMaxTunnels);
  for (const auto& [id, tunnel] : a.tunnel_table.entries()) {
    check(tunnel.interface_id == 0 || registered(a, tunnel.interface_id));
  }
  check(a.packet_hashlist.size() <= a.packet_hashlist.maximum() + 1);
  check(a.pending_announces.size() <= transport::kMaxPendingAnnounces);
  check(a.pending_admissions.size() <= transport::kMaxPendingAdmissions);
  check(a.pending_discovery_path_requests.size() <= transport::kMaxPendingDiscoveryPathRequests);
  check(a.recursive_discoveries.size() <= transport::kMaxDiscoveries);
  check(a.failed_route_attempts.size() <= transport::kMaxRouteAttempts);
  check(a.announce_cache_written.size() <= a.max_cached_announces);
  for (const auto& [id, entry] : a.interfaces) check(entry.announce_queue.size() <= transport::kMaxQueuedAnnounces);
  check(__sanitizer_get_current_allocated_bytes() - held_before <= kHeldBound);
}

wire::PacketHeader header_from(cvn::fuzz::Input& in, const Node& node) {
  const auto& f = fixtures();
  wire::PacketHeader h;
  const std::uint8_t flags = in.u8();
  h.packet_type = static_cast<wire::PacketType>(flags & 3);
  h.destination_type = (flags >> 2) & 3;
  h.context_flag = (flags & 0x10) != 0;
  h.transport_type = (flags >> 5) & 1;
  if ((flags & 0x40) != 0) {
    h.transport_id = (flags & 0x80) != 0 ? node.actor.effective_transport_id.value_or(wire::IdentityHash{}).bytes
                                         : std::array<std::uint8_t, 16>{0x77};
  }
  h.context = static_cast<wire::PacketContext>(in.u8());
  h.hops = in.u8() % 130;
  const std::uint8_t target = in.u8();
  switch (target % 5) {
    case 0:
      h.destination_hash = f.local[target / 5 % f.local.size()].bytes;
      break;
    case 1:
      h.destination_hash = f.remote[target / 5 % f.remote.size()].bytes;
      break;
    case 2: {
      // A link the actor carries, when it has any.
      const auto& links = node.actor.link_table.entries();
      if (!links.empty()) {
        auto it = links.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(target / 5 % links.size()));
        h.destination_hash = it->first.bytes;
      }
      break;
    }
    default: {
      const auto bytes = in.bytes(16);
      std::copy(bytes.begin(), bytes.end(), h.destination_hash.begin());
      break;
    }
  }
  return h;
}

void step(Node& node, cvn::fuzz::Input& in) {
  const auto& f = fixtures();
  const std::uint8_t op = in.u8();
  const std::uint64_t id = 1 + in.u8() % kInterfaceIds;
  switch (op % 8) {
    case 0:
      node.receive(id, in.bytes(in.u16() % 1200));
      break;
    case 1: {
      cvn::Bytes raw = header_from(in, node).pack();
      const auto payload = in.bytes(in.u16() % 1100);
      raw.insert(raw.end(), payload.begin(), payload.end());
      node.receive(id, raw);
      break;
    }
    case 2: {
      const std::uint16_t amount = in.u16();
      if ((op & 0x80) != 0) {
        node.clock.set_wall(node.clock.now_f64() - static_cast<double>(amount % 600));
      } else {
        node.clock.advance(std::chrono::milliseconds(amount) * ((op & 0x40) != 0 ? 1000 : 10));
      }
      node.actor.handle_message(transport::TransportMessage::Tick{});
      break;
    }
    case 3:
      if ((op & 0x80) != 0 || !node.ifaces[id]) {
        node.register_iface(id, in.u8());
      } else {
        node.deregister_iface(id);
      }
      break;
    case 4: {
      cvn::Bytes raw = f.announces[in.u8() % f.announces.size()];
      raw[1] = in.u8() % 130;  // the hop count is not signed
      node.receive(id, raw);
      break;
    }
    case 5: {
      if (node.sent.empty()) break;
      const auto packet = node.sent[in.u8() % node.sent.size()];
      node.receive(id, *packet);
      break;
    }
    case 6: {
      const std::uint8_t which = in.u8();
      const auto& dest = (which & 1) != 0 ? f.remote[which / 2 % f.remote.size()] : f.local[which / 2 % f.local.size()];
      if ((which & 0x80) != 0) {
        node.actor.handle_message(transport::TransportMessage::RequestPath{dest});
      } else {
        wire::PacketHeader h;
        h.destination_hash = dest.bytes;
        cvn::Bytes raw = h.pack();
        const auto payload = in.bytes(in.u8());
        raw.insert(raw.end(), payload.begin(), payload.end());
        node.actor.handle_message(
            transport::TransportMessage::Outbound{transport::OutboundPacket{cvn::make_shared_bytes(raw), dest}});
      }
      break;
    }
    default:
      if (node.ifaces[id]) {
        const auto raw = in.bytes(in.u16() % 600);
        node.actor.handle_message(node.ifaces[id]->bare_inbound(raw));
      }
      break;
  }
  node.drain();
}

}  // namespace

// Every input builds and drops a whole actor: with the default quarantine each one lands on fresh
// pages, and recording deep allocation stacks costs more than the actor's own work. Reports keep
// four frames of an allocation's stack.
extern "C" const char* __asan_default_options() {  // NOLINT(readability-identifier-naming)
  return "quarantine_size_mb=16:malloc_context_size=4:max_malloc_fill_size=0";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    cvn::platform::log::set_level(cvn::platform::log::Level::Error);
    (void)fixtures();
    return true;
  }();
  (void)quiet;
  if (size > 16 * 1024) return 0;
  const std::size_t held_before = __sanitizer_get_current_allocated_bytes();
  {
    Node node;
    node.actor.handle_message(transport::TransportMessage::SetTransportIdentity{fixtures().transport_identity});
    node.actor.handle_message(transport::TransportMessage::SetTransportEnabled{true});
    node.register_iface(1, 0);
    node.register_iface(2, 0);
    node.register_iface(3, 4);  // access-coded
    for (const auto& dest : fixtures().local) {
      auto registration = transport::destination_registration(dest, "fuzz.node", 16);
      check(registration.has_value());
      node.actor.handle_message(std::move(registration->message));
      node.events.push_back(std::move(registration->events));
    }
    // Paths to the remote destinations, one per interface.
    for (std::size_t i = 0; i < fixtures().remote.size(); ++i) {
      const std::uint64_t via = 1 + i % 2;
      node.actor.path_table.insert(
          fixtures().remote[i],
          transport::PathEntry::create(std::array<std::uint8_t, 16>{static_cast<std::uint8_t>(0x40 + i)},
                                       static_cast<std::uint8_t>(1 + i), via, transport::InterfaceMode::Full,
                                       node.clock));
    }
    node.drain();
    check_invariants(node, held_before);

    cvn::fuzz::Input in(data, size);
    for (std::size_t n = 0; n < kMaxSteps && !in.empty(); ++n) {
      step(node, in);
      check_invariants(node, held_before);
    }
  }
  return 0;
}
