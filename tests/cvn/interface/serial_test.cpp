// The serial interface on pseudo-terminals held by a fake line (tests/tools/fake_serial.py). Port
// calls block on real devices, so these tests run a threaded runtime; the writer's queue waits run
// on a manual clock, and every wait for the line is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cvn/interface/hdlc.hpp"
#include "cvn/interface/serial.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/test/interface.hpp"
#include "cvn/transport/background_egress.hpp"
#include "fake_lines.hpp"

namespace cvn::interface::serial_test {
namespace {

using namespace std::chrono_literals;
namespace log = platform::log;
using fake_lines::Inbound;

using fake_lines::FakeLines;
using fake_lines::kBound;

// Spawns through the real entry point on the rig's own main channel and clock, and passes the
// outcome, handle or error, to adopt. The config is moved into the call, so every test builds a
// fresh one for each spawn.
struct Rig : fake_lines::LineRig {
  asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn(SerialConfig config, std::uint64_t id) {
    co_return adopt(co_await serial::spawn_serial_interface(std::move(config), main_channel.first, id, clock));
  }
};

// Tests that do not care about line settings share this config. The "baud" field expected in the
// open log below is the speed set here.
SerialConfig line_config(const std::string& path, std::string name = "line") {
  SerialConfig c(std::move(name), path);
  c.speed = 115200;
  return c;
}

// The wall time at which the writer started an offered announce (-1 when it did not).
asio::awaitable<double> started_at(transport::BackgroundOffer& offer) {
  // The result has two layers: the outer one is empty when kBound runs out, the inner one when the
  // channel gives no value. Both become -1.0, which no expected clock reading in these tests
  // equals, so either shows as a failed comparison and not as a hang.
  auto r = co_await platform::timeout(kBound, offer.started.recv());
  co_return r && *r ? **r : -1.0;
}

// Each packet gets its own opening and closing flag, so neighbouring frames meet as two flags in a
// row. Comparing against this pins the exact byte stream, order included, and not just the decoded
// packets.
Bytes framed(const std::vector<Bytes>& packets) {
  Bytes out;
  for (const auto& p : packets) {
    const Bytes f = hdlc::frame(p);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

TEST(SerialInterface, CarriesHdlcFramesBothWaysAndCountsBytes) {
  Rig rig;
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeLines::start(1);
    // The ASSERT macros expand to a plain return, which a coroutine may not contain. Inside these
    // coroutines a fatal check is therefore ADD_FAILURE followed by co_return; ASSERT is used only
    // after block_on has returned.
    if (!fake) { ADD_FAILURE() << "fake line did not start"; co_return; }
    auto h = co_await rig.spawn(line_config(fake->path(0)), 7);
    if (!h) { ADD_FAILURE() << h.error().message(); co_return; }

    // An escaped flag; a frame split over two writes, an empty frame and two frames in one write.
    const std::vector<std::string> sent = {"7e017d5e027e", "7e017e0203", "047e7e057e", "7e0a7e0b7e"};
    std::size_t wire = 0;
    for (const auto& s : sent) {
      co_await fake->command("SEND 0 " + s);
      // Two hex digits make one byte, so the four writes come to 6 + 5 + 5 + 5 = 21 bytes.
      wire += s.size() / 2;
    }
    // The empty frame delivers nothing, so six packets are due. The last one, 0x0B, is closed by
    // the very last byte sent, so once all six are here the reader has taken in the whole 21 bytes
    // and the counter below is final.
    const auto got = co_await rig.received(6);
    // One flag may close a frame and open the next: in 7e 01 7e 02 03 the middle flag ends {01}
    // and starts the packet that the following write completes with 04.
    const std::vector<Inbound> want = {{7, {0x01, 0x7E, 0x02}}, {7, {0x01}}, {7, {0x02, 0x03, 0x04}},
                                       {7, {0x05}}, {7, {0x0A}}, {7, {0x0B}}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(h->rx_bytes->load(), wire);  // flags and escapes included

    // The second packet needs three escapes, so its four bytes take nine on the wire: two flags,
    // three escaped pairs and the plain 0x00.
    const std::vector<Bytes> out = {{0x10, 0x20}, {0x7E, 0x7D, 0x00, 0x7E}, Bytes(500, 0x5A)};
    for (const auto& p : out) EXPECT_TRUE(h->outbound_queue.try_send(make_shared_bytes(p)));
    const Bytes want_wire = framed(out);
    // Waiting for at least the expected size, not exactly that size, lets surplus bytes end the
    // wait and then fail the comparison below.
    EXPECT_TRUE(co_await fake->until([&] { return fake->got(0).size() >= want_wire.size(); }));
    EXPECT_EQ(fake->got(0), want_wire);
    // The two counters differ in kind: this one gives 506 although 4 + 9 + 502 = 515 bytes crossed
    // the line, while rx_bytes above counts raw line bytes.
    EXPECT_EQ(h->tx_bytes->load(), 2u + 4u + 500u);  // packet bytes, before framing
    EXPECT_TRUE(h->online->load());
    co_await fake->quit();
  }());
}

TEST(SerialInterface, OpensTheLineWithItsSettings) {
  // Speeds, data bits, parity and stop bits vary together, so three cases reach both senses of
  // cstopb and parodd. 250000 has no standard termios rate constant, unlike 9600 and 1200, so it
  // also covers an arbitrary speed.
  const struct {
    std::uint32_t speed;
    SerialParams params;
    std::vector<std::string> stty;
  } cases[] = {
      // A pseudo-terminal keeps 8 bits without parity whatever is set (the platform's tests check
      // those flags), so stty shows the stop bits, the parity sense and the rest.
      {250000, {DataBits::Seven, Parity::Even, StopBits::Two},
       {"cstopb", "-parodd", "-crtscts", "-ixon", "-ixoff", "clocal", "cread", "-icanon", "-echo", "-opost"}},
      {9600, {DataBits::Eight, Parity::None, StopBits::One}, {"cs8", "-parenb", "-parodd", "-cstopb", "-crtscts", "-ixon"}},
      {1200, {DataBits::Five, Parity::Odd, StopBits::One}, {"parodd", "-cstopb", "-crtscts"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    // A new rig and a new fake line for each case keep settings of one case from showing up in the
    // next.
    Rig rig;
    rig.rt.block_on([&]() -> asio::awaitable<void> {
      auto fake = co_await FakeLines::start(1);
      if (!fake) { ADD_FAILURE() << "fake line did not start"; co_return; }
      SerialConfig config(std::string("radio"), fake->path(0));
      config.speed = c.speed;
      config.data_bits = c.params.data_bits;
      config.parity = c.params.parity;
      config.stop_bits = c.params.stop_bits;
      config.mode = InterfaceMode::Roaming;
      auto h = co_await rig.spawn(std::move(config), 3);
      if (!h) { ADD_FAILURE() << h.error().message(); co_return; }
      EXPECT_EQ(h->bitrate, c.speed);
      // The interface reports the wire size as its MTU, 64 bytes above the clear one: 500 + 64 =
      // 564.
      EXPECT_EQ(h->mtu, 564u);
      EXPECT_EQ(h->packet_capacity.clear_mtu, 500u);
      EXPECT_EQ(h->packet_capacity.wire_mtu, 564u);
      EXPECT_FALSE(h->packet_capacity.link_mtu_growth);
      EXPECT_EQ(h->mode, InterfaceMode::Roaming);
      EXPECT_EQ(h->name, "radio");

      co_await fake->command("SPEED 0");
      // The reply repeats the speed, as in "SPEED 0 9600 9600", and both values must match.
      EXPECT_EQ(co_await fake->reply("SPEED 0 "), "SPEED 0 " + std::to_string(c.speed) + " " + std::to_string(c.speed));
      co_await fake->command("STTY 0");
      // The spaces at both ends make each search a whole-word match. Without them "parodd" would
      // also be found inside "-parodd", and a flag that is off would pass as on.
      const std::string stty = " " + co_await fake->reply("STTY 0 ") + " ";
      for (const auto& flag : c.stty) EXPECT_NE(stty.find(" " + flag + " "), std::string::npos) << flag << " in" << stty;
      co_await fake->quit();
    }());
  }
}

TEST(SerialInterface, ASecondInterfaceOnTheLineOrAMissingDeviceFailsToSpawn) {
  // Declared before the rig, the sink is destroyed after it and so can still take what the rig
  // logs while it is torn down.
  log::MemorySink sink(log::Level::Info);
  Rig rig;
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeLines::start(1);
    if (!fake) { ADD_FAILURE() << "fake line did not start"; co_return; }
    auto first = co_await rig.spawn(line_config(fake->path(0)), 1);
    if (!first) { ADD_FAILURE() << first.error().message(); co_return; }
    // The first handle is still in scope here, so the line is in use when the second spawn tries
    // to open it.
    auto second = co_await rig.spawn(line_config(fake->path(0)), 2);
    // An unexpected success turns into the text "spawned", so the comparison fails with a readable
    // message and error() is not called on a value.
    EXPECT_EQ(second ? "spawned" : second.error().message(),
              "send failed: serial open: Unable to acquire exclusive lock on serial port");
    auto missing = co_await rig.spawn(line_config("/nonexistent/ttyCVN9"), 3);
    EXPECT_EQ(missing ? "spawned" : missing.error().message(), "send failed: serial open: No such file or directory");
    // Three spawns were tried and one opened a device: the failed ones must not log an open.
    EXPECT_EQ(sink.count("serial interface opened"), 1u);
    co_await fake->quit();
  }());
  const auto opened = sink.find("serial interface opened");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->field("baud"), "115200");
  EXPECT_EQ(opened->field("name"), "line");
}

TEST(SerialInterface, BackgroundAnnounceWaitsBehindQueuedPacketsAndGoesOutWithinTheQueueWait) {
  Rig rig;
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeLines::start(1);
    if (!fake) { ADD_FAILURE() << "fake line did not start"; co_return; }
    auto h = co_await rig.spawn(line_config(fake->path(0)), 4);
    if (!h) { ADD_FAILURE() << h.error().message(); co_return; }
    // The slot is found through the outbound queue itself, so the test reaches the same slot that
    // belongs to this interface's writer.
    auto slot = transport::background_egress::lookup(h->outbound_queue);
    if (!slot) { ADD_FAILURE() << "no background slot for the queue"; co_return; }
    // The registration has to be current before the actor may offer.
    EXPECT_TRUE(co_await h->owner.wait_registered());

    // A packet queued before the offer goes first, whatever the writer was doing.
    const Bytes packet{0x01, 0x02}, announce{0xA1, 0x7E}, later{0xA2};
    EXPECT_TRUE(h->outbound_queue.try_send(make_shared_bytes(packet)));
    // Both time arguments come from the rig's manual clock, the one the start times are compared
    // with below. Wall-clock values would not match it.
    auto offer = slot->try_offer_owned(make_shared_bytes(announce), h->owner, rig.clock.now_f64() + 60, rig.clock.now_f64());
    if (!offer) { ADD_FAILURE() << "offer refused"; co_return; }
    const Bytes first_two = framed({packet, announce});
    EXPECT_TRUE(co_await fake->until([&] { return fake->got(0).size() >= first_two.size(); }));
    EXPECT_EQ(fake->got(0), first_two);
    // Nothing has advanced the manual clock since the offer, so the start time must equal the
    // current reading exactly.
    EXPECT_EQ(co_await started_at(*offer), rig.clock.now_f64());

    // With the queue empty, an offer made while the writer waits starts when that wait ends.
    EXPECT_TRUE(rig.writers_waiting());
    const double offered_at = rig.clock.now_f64();
    auto next = slot->try_offer_owned(make_shared_bytes(later), h->owner, offered_at + 60, offered_at);
    if (!next) { ADD_FAILURE() << "second offer refused"; co_return; }
    rig.clock.advance(serial::kLineTimeout);
    // The start is stamped at the end of the wait, one kLineTimeout of 0.1 s after the offer, and
    // not at the time of the offer.
    EXPECT_DOUBLE_EQ(co_await started_at(*next), offered_at + 0.1);
    const Bytes all = framed({packet, announce, later});
    EXPECT_TRUE(co_await fake->until([&] { return fake->got(0).size() >= all.size(); }));
    EXPECT_EQ(fake->got(0), all);
    // Announces count like queued packets, again before framing: 2 + 2 + 1 = 5.
    EXPECT_EQ(h->tx_bytes->load(), 5u);
    co_await fake->quit();
  }());
}

TEST(SerialInterface, ClosedFarEndTakesTheInterfaceOfflineForGood) {
  log::MemorySink sink(log::Level::Info);
  Rig rig;
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeLines::start(1);
    if (!fake) { ADD_FAILURE() << "fake line did not start"; co_return; }
    auto h = co_await rig.spawn(line_config(fake->path(0)), 5);
    if (!h) { ADD_FAILURE() << h.error().message(); co_return; }
    // Taken after the spawn, so this interface's own slot is included and the count must drop by
    // exactly one once the writer ends.
    const std::size_t slots = transport::background_egress::registered_count();
    co_await fake->command("CLOSE 0");

    // The reader blocks on the device and not on the manual clock, so it sees the hang-up without
    // an advance. kBound turns a stuck reader into a failure.
    auto reader = co_await platform::timeout(kBound, h->task.join());
    EXPECT_TRUE(reader.has_value()) << "the reader did not end";
    EXPECT_FALSE(h->online->load());
    // The writer notices at the end of its queue wait, then releases the queue and its slot.
    EXPECT_TRUE(rig.writers_waiting());
    rig.clock.advance(serial::kLineTimeout);
    auto writer = co_await platform::timeout(kBound, h->outbound_queue.closed());
    EXPECT_TRUE(writer.has_value()) << "the writer did not end";
    EXPECT_EQ(transport::background_egress::registered_count(), slots - 1);

    // A further second is ten line timeouts. The counts below show that in that time nothing
    // reopened the line or logged the error again.
    rig.clock.advance(1s);
    EXPECT_EQ(sink.count("serial read error"), 1u);
    // The reader alone reports the loss; the writer ends without an error of its own.
    EXPECT_EQ(sink.count("serial write error"), 0u);
    EXPECT_EQ(sink.count("serial interface opened"), 1u);
    EXPECT_FALSE(h->online->load());
    co_await fake->quit();
  }());
  const auto failed = sink.find("serial read error");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->field("error"), "device hung up");
}

TEST(SerialInterface, ClosedActorChannelEndsTheReaderAtTheNextFrame) {
  log::MemorySink sink(log::Level::Info);
  Rig rig;
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeLines::start(1);
    if (!fake) { ADD_FAILURE() << "fake line did not start"; co_return; }
    auto h = co_await rig.spawn(line_config(fake->path(0)), 6);
    if (!h) { ADD_FAILURE() << h.error().message(); co_return; }
    EXPECT_TRUE(co_await h->owner.wait_registered());
    rig.actor.abort();  // the routing actor goes, and its channel with it
    (void)co_await rig.actor.join();
    // The reader is blocked on the device and learns of the closed channel only when it has a
    // packet to deliver, so one frame is sent to make it try.
    co_await fake->command("SEND 0 7e017e");
    auto reader = co_await platform::timeout(kBound, h->task.join());
    EXPECT_TRUE(reader.has_value()) << "the reader did not end";
    EXPECT_FALSE(h->online->load());
    co_await fake->quit();
  }());
  const auto closed = sink.find("transport channel closed");
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->field("id"), "6");
  // Losing the actor is a different ending from losing the device, and it must not be logged as a
  // read error.
  EXPECT_EQ(sink.count("serial read error"), 0u);
}

TEST(SerialInterface, TwentyLinesCarryTrafficAtTheSameTime) {
  constexpr int kLines = 20;
  Rig rig;
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeLines::start(kLines);
    if (!fake) { ADD_FAILURE() << "fake lines did not start"; co_return; }
    std::vector<InterfaceHandle> handles;
    for (int i = 0; i < kLines; ++i) {
      SerialConfig config = line_config(fake->path(i), "line" + std::to_string(i));
      // Ids 100 to 119 tell which line a received packet came from.
      auto h = co_await rig.spawn(std::move(config), 100 + i);
      if (!h) { ADD_FAILURE() << h.error().message(); co_return; }
      // The handles are kept for the whole test, since the sends below go through their queues.
      handles.push_back(std::move(*h));
    }
    // Every line both ways at once: each reader holds a blocking job while its writer needs one.
    for (int i = 0; i < kLines; ++i) {
      // The index goes up to 19 (0x13), which is neither flag nor escape, so every frame is
      // exactly four bytes long.
      const auto b = static_cast<std::uint8_t>(i);
      const std::string send = "SEND " + std::to_string(i) + " 7e" + platform::hex::encode(Bytes{0xC0, b}) + "7e";
      co_await fake->command(send);
      EXPECT_TRUE(handles[i].outbound_queue.try_send(make_shared_bytes(Bytes{0xD0, b})));
    }
    auto got = co_await rig.received(kLines);
    // Packets from different lines arrive in no fixed order. Sorting by id first gives the order
    // in which the expected list is built.
    std::sort(got.begin(), got.end());
    std::vector<Inbound> want;
    for (int i = 0; i < kLines; ++i) want.emplace_back(100 + i, Bytes{0xC0, static_cast<std::uint8_t>(i)});
    EXPECT_EQ(got, want);
    // Four bytes are one whole frame, 7e d0 b 7e, so the wait ends only when each line has sent at
    // least its full packet.
    EXPECT_TRUE(co_await fake->until([&] {
      for (int i = 0; i < kLines; ++i)
        if (fake->got(i).size() < 4) return false;
      return true;
    }));
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(fake->got(i), framed({Bytes{0xD0, static_cast<std::uint8_t>(i)}})) << i;
    co_await fake->quit();
  }());
}

}  // namespace
}  // namespace cvn::interface::serial_test
