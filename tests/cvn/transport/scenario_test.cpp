// Three routing actors in one process, A - T - B, joined by fake interface pairs and driven by
// their maintenance ticks on one manual clock; T forwards. Announces, data and path requests cross
// T only through what the ticks release.
#include "announce_node.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

namespace cvn::transport::scenario_test {
namespace {

using namespace std::chrono_literals;
using cvn::test::FakeInterface;
using testing::Announcer;

constexpr std::uint64_t kFast = 10'000'000;

struct Peer {
  TransportActor::Created created;
  std::deque<FakeInterface> fakes;

  Peer(const platform::Clock& clock) : created(TransportActor::create_with_capacity(256, 10'000, clock)) {}
  TransportActor& actor() { return *created.actor; }
  FakeInterface& add(std::uint64_t id, const platform::Clock& clock) {
    FakeInterface& iface = fakes.emplace_back(id, created.sender, FakeInterface::Options{.queue_capacity = 64, .bitrate = kFast});
    actor().handle_message(iface.registration());
    actor().interfaces.at(id).ingress = IngressController::disabled(clock);
    return iface;
  }
};

class ThreeNodes : public ::testing::Test {
 protected:
  platform::ManualClock clock{1'700'000'000.0};
  platform::log::MemorySink sink{platform::log::Level::Debug};
  Peer a{clock}, t{clock}, b{clock};
  FakeInterface& a1 = a.add(1, clock);
  FakeInterface& t1 = t.add(1, clock);
  FakeInterface& t2 = t.add(2, clock);
  FakeInterface& b1 = b.add(1, clock);
  Announcer announcer;
  std::size_t t_to_a = 0;  // packets T handed to A
  std::pair<DestinationEventSender, platform::mpsc::Receiver<DestinationEvent>> a_events =
      platform::mpsc::channel<DestinationEvent>(64).value();

  std::filesystem::path storage =
      std::filesystem::temp_directory_path() / ("cvn-three-nodes-" + std::to_string(::getpid()));

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(storage, ec);
  }

  void SetUp() override {
    // T answers path requests from the announces it stored.
    std::filesystem::create_directories(storage);
    t.actor().storage_path = storage;
    identity::Identity transport_identity = identity::Identity::generate();
    t.actor().set_transport_identity(transport_identity.hash());
    t.actor().set_transport_enabled(true);
    a.actor().handle_message(TransportMessage::RegisterDestination{announcer.name, announcer.dest, a_events.first});
  }

  // Moves what each interface was handed to the interface at the other end, until nothing moves.
  std::size_t pump() {
    std::size_t moved = 0;
    for (bool again = true; again;) {
      again = false;
      auto carry = [&](FakeInterface& from, Peer& to, FakeInterface& at) {
        for (const SharedBytes& p : from.take_sent()) {
          if (&from == &t1) ++t_to_a;
          to.actor().handle_message(at.inbound(*p));
          again = true;
          ++moved;
        }
      };
      carry(a1, t, t1);
      carry(t1, a, a1);
      carry(t2, b, b1);
      carry(b1, t, t2);
    }
    return moved;
  }
  // One 250 ms tick of every node, then the wire.
  void tick() {
    a.actor().on_tick();
    t.actor().on_tick();
    b.actor().on_tick();
    pump();
    clock.advance(250ms);
  }
  void tick_for(platform::Duration d) {
    for (auto end = clock.now() + d; clock.now() < end;) tick();
  }
  void announce_from_a() {
    const Bytes raw = announcer.packet(static_cast<std::uint64_t>(clock.now_f64()));
    a.actor().broadcast_announce_on_interfaces(make_shared_bytes(raw), std::nullopt);
  }
};

TEST_F(ThreeNodes, PathsDataAndPathRequestsCrossTheTransportNode) {
  announce_from_a();
  tick();
  EXPECT_EQ(t.actor().path_table.hops_to(announcer.dest), std::uint8_t{1});
  EXPECT_FALSE(b.actor().path_table.has_path(announcer.dest)) << "T's rebroadcast waits for its retransmission pass";
  tick_for(2s);
  ASSERT_EQ(b.actor().path_table.hops_to(announcer.dest), std::uint8_t{2});
  EXPECT_EQ(b.actor().path_table.get(announcer.dest)->interface_id, 1u);

  // A data packet from B reaches A's destination through T.
  const Bytes data = testing::plain_packet(announcer.dest);
  b.actor().on_outbound(OutboundPacket{make_shared_bytes(data), announcer.dest});
  pump();
  auto event = a_events.second.try_recv();
  ASSERT_TRUE(event.has_value()) << "A's destination received nothing";
  const auto* inbound = std::get_if<DestinationEvent::InboundPacket>(&event->value);
  ASSERT_NE(inbound, nullptr);
  EXPECT_EQ(inbound->interface_id, 1u);

  // B forgets the path and asks again: T answers from what it knows.
  tick_for(10s);  // T's own rebroadcasts are done
  ASSERT_TRUE(b.actor().path_table.expire(announcer.dest));
  ASSERT_FALSE(b.actor().path_table.has_path(announcer.dest));
  const std::size_t a_before = t_to_a;
  b.actor().broadcast_path_request(announcer.dest);
  pump();
  tick_for(2s);
  EXPECT_EQ(b.actor().path_table.hops_to(announcer.dest), std::uint8_t{2});
  EXPECT_EQ(t_to_a, a_before) << "T knew the path, so the request did not travel on to A";
}

}  // namespace
}  // namespace cvn::transport::scenario_test
