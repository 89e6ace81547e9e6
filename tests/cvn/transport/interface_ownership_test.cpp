/*
 * Works through the capacity an interface leaves for clear packets once its access code is paid
 * for, and through how an owner's registration gates what a sender may put on the transport
 * channel. The capacity checks are plain value tests. The sender tests spawn a coroutine on a
 * deterministic runtime and then change a shared state: the registration, the free slots or the
 * receiving end. A parked send moves on when the runtime is driven again, so a test calls
 * `run_until_idle` between a change and the check of its effect.
 */
#include "cvn/transport/interface_ownership.hpp"

#include "cvn/platform/runtime.hpp"
#include "cvn/transport/messages.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace cvn::transport::interface_ownership_test {
namespace {

using namespace std::chrono_literals;

// A row is read by `expected`: when it holds a value the call must succeed and `error` is not
// looked at.
struct ClearCase {
  std::uint32_t clear;
  std::uint32_t wire;
  std::size_t ifac;
  std::optional<std::uint32_t> expected;
  std::string error;  // the error's text when `expected` is absent
};

TEST(InterfacePacketCapacity, EffectiveClearMtu) {
  // The result is the smaller of the clear limit and the wire limit less the code: 500 - 16 = 484,
  // and 8160 - 64 = 8096, which is below 9000. The last row has both a zero capacity and a 65-byte
  // code and expects the capacity error, so zero has to be tested before the code's range.
  const ClearCase cases[] = {
      {500, 500, 16, 484, ""},
      {9000, 10000, 64, 8096, ""},  // the wire capacity is capped at 8160 once a code is present
      {9000, 10000, 0, 9000, ""},   // without a code the wire capacity is not capped
      {500, 500, 0, 500, ""},
      {500, 500, 65, std::nullopt, "active IFAC size must be 1..=64 bytes"},
      {500, 20, 32, std::nullopt, "IFAC size 32 exceeds wire packet capacity 20"},
      {500, 20, 20, std::nullopt, "interface packet capacity must be nonzero"},
      {0, 500, 16, std::nullopt, "interface packet capacity must be nonzero"},
      {500, 0, 0, std::nullopt, "interface packet capacity must be nonzero"},
      {0, 0, 65, std::nullopt, "interface packet capacity must be nonzero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.clear << "/" << c.wire << "/" << c.ifac);
    auto r = InterfacePacketCapacity{c.clear, c.wire, false}.effective_clear_mtu(c.ifac);
    if (c.expected) {
      // The assertion guards the dereference below; when it fails it ends the test, so later rows
      // do not run.
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(InterfacePacketCapacity, IfacExceedingTheCappedWireReportsTheConfiguredWire) {
  // 9000 bytes of wire are capped at 8160 for the check, but the error names what was configured.
  auto r = InterfacePacketCapacity{9000, 9000, false}.effective_clear_mtu(64);
  ASSERT_TRUE(r.has_value());
  // 41 is a valid code size but one byte more than the wire holds, so the error is about capacity
  // and not about the range of the code.
  auto e = InterfacePacketCapacity{100, 40, false}.effective_clear_mtu(41);
  ASSERT_FALSE(e.has_value());
  ASSERT_TRUE(e.error().is<InterfaceCapacityError::IfacExceedsCapacity>());
  EXPECT_EQ(std::get<InterfaceCapacityError::IfacExceedsCapacity>(e.error().variant()).wire_mtu, 40u);
}

TEST(InterfacePacketCapacity, LinkCeiling) {
  // 500 bytes less a 16-byte code leave 484, which is under the 500 that Links require, so the
  // call fails instead of returning a lower ceiling.
  auto small = InterfacePacketCapacity{500, 500, true}.link_ceiling(7, 16);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().message(), "interface 7 has 484 clear bytes, Links require 500");

  // With the flag false the ceiling stays at 500 even though 8096 clear bytes are there; with it
  // true the ceiling follows the capacity, up to 2,097,151.
  EXPECT_EQ((InterfacePacketCapacity{9000, 10000, false}.link_ceiling(1, 64).value()), 500u);
  EXPECT_EQ((InterfacePacketCapacity{9000, 10000, true}.link_ceiling(1, 64).value()), 8096u);
  EXPECT_EQ((InterfacePacketCapacity{3'000'000, 3'000'000, true}.link_ceiling(1, 0).value()), 2'097'151u);
  EXPECT_EQ((InterfacePacketCapacity{500, 500, false}.link_ceiling(1, 0).value()), 500u);
  // A capacity error comes through as it is and is not turned into the one about Links.
  EXPECT_TRUE((InterfacePacketCapacity{0, 500, true}.link_ceiling(1, 0).error().is<InterfaceCapacityError::ZeroCapacity>()));
}

InterfaceEntry entry_with(std::uint32_t clear, std::uint32_t wire, std::optional<std::size_t> ifac) {
  // The receiver is destroyed when this function returns, so the entry suits capacity checks,
  // which do not need a live channel, but not sending.
  auto [tx, rx] = platform::mpsc::channel<SharedBytes>(1).value();
  InterfaceEntry e(1, tx, InterfaceOwner());
  e.clear_mtu = clear;
  e.wire_mtu = wire;
  // An `ifac` of 0 still attaches a code, which lets the tests tell a present code of invalid size
  // from no code.
  if (ifac) e.access_code = InterfaceAccessCode{*ifac, nullptr};
  return e;
}

TEST(InterfaceEntry, CapacityAndClearPacketChecks) {
  EXPECT_EQ(entry_with(500, 500, std::nullopt).effective_clear_mtu().value(), 500u);
  EXPECT_EQ(entry_with(500, 500, 16).effective_clear_mtu().value(), 484u);
  // A present access code must have a size of 1 to 64; 0 is not "no code".
  EXPECT_TRUE(entry_with(500, 500, 0).effective_clear_mtu().error().is<InterfaceCapacityError::IfacSizeOutOfRange>());
  EXPECT_TRUE(entry_with(500, 500, 65).effective_clear_mtu().error().is<InterfaceCapacityError::IfacSizeOutOfRange>());

  auto e = entry_with(500, 500, 16);
  // The limit is inclusive: 500 - 16 = 484 passes and one byte more is refused.
  EXPECT_TRUE(e.accepts_clear_packet(484));
  EXPECT_FALSE(e.accepts_clear_packet(485));
  EXPECT_FALSE(entry_with(500, 16, 16).accepts_clear_packet(1));  // the code fills the wire
  EXPECT_FALSE(entry_with(0, 500, std::nullopt).accepts_clear_packet(1));
  // The entry sees the closing through the registration it shares with its owner. Ten bytes would
  // fit, so the refusal below can come only from the registration.
  e.owner.registration()->close();
  EXPECT_FALSE(e.accepts_clear_packet(10));  // a closed registration carries nothing
}

TEST(InterfaceOwner, RegistrationLifecycle) {
  InterfaceOwner a;
  InterfaceOwner b;
  EXPECT_NE(a.owner_id(), b.owner_id());
  EXPECT_EQ(a.generation(), 0u);
  // Being current and being registered are separate: a new owner is current from the start and
  // becomes registered through `mark_registered`, while closing ends both.
  EXPECT_TRUE(a.is_current());
  EXPECT_FALSE(a.is_registered());
  EXPECT_TRUE(a.mark_registered());
  EXPECT_TRUE(a.is_registered());
  EXPECT_TRUE(a.mark_registered());  // again: already at that generation
  a.registration()->close();
  EXPECT_FALSE(a.is_current());
  EXPECT_FALSE(a.is_registered());
  EXPECT_FALSE(a.mark_registered());  // a closed registration never comes back
}

TEST(InterfaceOwnerDeathTest, RunningOutOfOwnerIdsIsFatal) {
  // A death test runs its statement in a child process, so the changed id counter does not leak
  // into the other tests.
  EXPECT_DEATH(
      {
        set_next_owner_id_for_testing(std::numeric_limits<InterfaceOwnerId>::max());
        InterfaceOwner o;
      },
      "");
}

class InterfaceSenderTest : public testing::Test {
 protected:
  // The test holds the receiving end of `main` and so stands in for the actor. The four slots
  // matter to the test that fills the channel.
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 7}};
  std::pair<TransportMessageSender, platform::mpsc::Receiver<TransportMessage>> main =
      platform::mpsc::channel<TransportMessage>(4).value();

  static TransportMessage inbound(std::uint64_t id) {
    return TransportMessage::Inbound{InboundPacket{{}, make_shared_bytes(Bytes{1, 2, 3}), id}};
  }
};

TEST_F(InterfaceSenderTest, SendWaitsForRegistrationThenStampsTheMessage) {
  InterfaceTransportSender sender(5, main.first);
  bool done = false;
  // The lambda is a temporary that is gone before the coroutine ends, so captures would dangle.
  // Its parameters live in the coroutine frame and refer to locals that outlast the run.
  auto h = rt.spawn([](const InterfaceTransportSender& s, bool& d) -> asio::awaitable<void> {
    auto r = co_await s.send(inbound(5));
    EXPECT_TRUE(r.has_value());
    d = true;
  }(sender, done));
  // Runs the send up to its wait for registration; the empty queue shows that it has not sent
  // early.
  rt.run_until_idle();
  EXPECT_FALSE(done);
  EXPECT_EQ(main.second.len(), 0u);

  sender.owner().mark_registered();
  rt.run_until_idle();
  EXPECT_TRUE(done);
  auto got = main.second.try_recv();
  ASSERT_TRUE(got.has_value());
  auto* ev = std::get_if<TransportMessage::InterfaceEvent>(&got->value);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->interface_id, 5u);
  EXPECT_EQ(ev->owner_id, sender.owner().owner_id());
  EXPECT_EQ(ev->generation, 0u);
  EXPECT_EQ(ev->registration, sender.owner().registration());
  EXPECT_TRUE(ev->inner->is<TransportMessage::Inbound>());
}

TEST_F(InterfaceSenderTest, ClosedRegistrationStillSendsAndTheActorDecides) {
  InterfaceTransportSender sender(5, main.first);
  sender.owner().registration()->close();
  // A closed registration makes `ready` answer at once where an unregistered one would wait, and
  // `send` then goes ahead all the same.
  EXPECT_EQ(rt.block_on(sender.ready()), InterfaceTransportSender::Readiness::NotCurrent);
  auto r = rt.block_on(sender.send(inbound(5)));
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(main.second.len(), 1u);
}

TEST_F(InterfaceSenderTest, GoneActorGivesTheMessageBack) {
  InterfaceTransportSender sender(5, main.first);
  bool back = false;
  auto h = rt.spawn([](const InterfaceTransportSender& s, bool& b) -> asio::awaitable<void> {
    auto r = co_await s.send(inbound(5));
    // The caller gets its own message, not the stamped wrapper.
    b = !r.has_value() && r.error().is<TransportMessage::Inbound>();
  }(sender, back));
  rt.run_until_idle();  // parked: not registered yet
  { auto gone = std::move(main.second); }
  // Losing the receiver must wake a send that still waits for registration, otherwise `back` would
  // stay false.
  rt.run_until_idle();
  EXPECT_TRUE(back);
  EXPECT_TRUE(sender.is_closed());
  EXPECT_EQ(rt.block_on(sender.ready()), InterfaceTransportSender::Readiness::ChannelClosed);
}

TEST_F(InterfaceSenderTest, SendWaitingForASlotGetsTheMessageBackWhenTheActorGoes) {
  InterfaceTransportSender sender(5, main.first);
  sender.owner().mark_registered();
  // Nobody receives, so four sends fill the four slots and the fifth has to wait although the
  // owner is registered.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rt.block_on(sender.send(inbound(5))).has_value());
  bool back = false;
  auto h = rt.spawn([](const InterfaceTransportSender& s, bool& b) -> asio::awaitable<void> {
    auto r = co_await s.send(inbound(5));
    b = !r.has_value() && r.error().is<TransportMessage::Inbound>();
  }(sender, back));
  rt.run_until_idle();
  EXPECT_FALSE(back);  // waiting for a free slot
  { auto gone = std::move(main.second); }
  rt.run_until_idle();
  EXPECT_TRUE(back);
}

TEST(UnwrapEvent, ReturnsTheInnerMessageOrTheMessageItself) {
  auto [tx, rx] = platform::mpsc::channel<TransportMessage>(1).value();
  InterfaceTransportSender sender(3, tx);
  // `event` builds the wrapper without sending and without a registered owner; the channel is here
  // just to construct the sender.
  auto wrapped = sender.event(TransportMessage::DeregisterInterface{3});
  auto inner = unwrap_event(std::move(wrapped));
  ASSERT_TRUE(inner.is<TransportMessage::DeregisterInterface>());
  EXPECT_EQ(std::get<TransportMessage::DeregisterInterface>(inner.value).interface_id, 3u);
  EXPECT_TRUE(unwrap_event(TransportMessage::Tick{}).is<TransportMessage::Tick>());
}

}  // namespace
}  // namespace cvn::transport::interface_ownership_test
