// A routing actor driven directly on a manual clock, with signed announces made by real
// identities: the fixture of the announce, outbound and local-registration tests.
#pragma once

#include "cvn/identity/announce.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace cvn::transport::testing {

// One announcing destination: a fresh identity and a name.
struct Announcer {
  identity::Identity id = identity::Identity::generate();
  std::string name = "fixture.app";
  wire::DestHash dest = identity::Destination::hash_from_name_and_identity(name, id.hash());

  // A signed announce emitted at `wire_time`, as it arrives: `hops` on the wire, a transport id
  // when it was relayed, the given context.
  Bytes packet(std::uint64_t wire_time, std::uint8_t hops = 0,
               std::optional<std::array<std::uint8_t, 16>> transport_id = std::nullopt,
               wire::PacketContext context = wire::PacketContext::None,
               std::optional<Bytes> app_data = std::nullopt) const {
    auto data = identity::AnnounceData::create_at(id, name, std::move(app_data), std::nullopt, wire_time).value();
    wire::PacketHeader h;
    h.packet_type = wire::PacketType::Announce;
    h.hops = hops;
    h.transport_id = transport_id;
    h.transport_type = transport_id ? 1 : 0;
    h.context = context;
    h.destination_hash = dest.bytes;
    Bytes raw = h.pack();
    const Bytes payload = data.pack();
    raw.insert(raw.end(), payload.begin(), payload.end());
    return raw;
  }
};

// A Header1 packet of `type` to `dest` with `payload` bytes of 0xAB.
inline Bytes plain_packet(const wire::DestHash& dest, wire::PacketType type = wire::PacketType::Data,
                          std::uint8_t destination_type = 0, std::uint8_t hops = 0, std::size_t payload = 16) {
  wire::PacketHeader h;
  h.packet_type = type;
  h.destination_type = destination_type;
  h.hops = hops;
  h.destination_hash = dest.bytes;
  Bytes raw = h.pack();
  raw.resize(raw.size() + payload, 0xAB);
  return raw;
}

struct Node {
  platform::ManualClock clock{1'700'000'000.0};
  TransportActor::Created created = TransportActor::create_with_capacity(64, 1000, clock);
  TransportActor& actor = *created.actor;
  platform::log::MemorySink sink{platform::log::Level::Trace};
  std::deque<cvn::test::FakeInterface> fakes;

  // Seconds of wall time since the node was made, as announce emission times.
  std::uint64_t wall() const { return static_cast<std::uint64_t>(clock.now_f64()); }

  // The node keeps the fake, so its queue stays open for the node's lifetime.
  cvn::test::FakeInterface& add(std::uint64_t id, cvn::test::FakeInterface::Options options = {}) {
    cvn::test::FakeInterface& iface = fakes.emplace_back(id, created.sender, std::move(options));
    actor.handle_message(iface.registration());
    // Burst control is tested on its own; here it would read the real clock.
    if (auto it = actor.interfaces.find(id); it != actor.interfaces.end()) {
      it->second.ingress = IngressController::disabled(clock);
    }
    return iface;
  }
  // The entry as registered, to set fields the fake does not carry.
  InterfaceEntry& entry(std::uint64_t id) { return actor.interfaces.at(id); }
  void receive(std::uint64_t id, const Bytes& raw) {
    actor.on_inbound(InboundPacket{PacketMetrics{}, make_shared_bytes(raw), id});
  }
  bool send(const wire::DestHash& dest, const Bytes& raw) {
    return actor.on_outbound_with_receipt_policy(OutboundPacket{make_shared_bytes(raw), dest}, true);
  }
};

}  // namespace cvn::transport::testing
