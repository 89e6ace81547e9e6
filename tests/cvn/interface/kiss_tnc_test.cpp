// The KISS and AX.25-over-KISS interfaces against a fake controller on pseudo-terminals
// (tests/tools/fake_serial.py, which also decodes AX.25 frames). The writers' waits, flow-control
// retries and the beacon run on the rig's manual clock; every wait for the line is bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cvn/interface/ax25kiss.hpp"
#include "cvn/interface/kiss.hpp"
#include "cvn/interface/kiss_iface.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "fake_lines.hpp"

namespace cvn::interface::kiss_tnc_test {
namespace {

using namespace std::chrono_literals;
namespace log = platform::log;
using fake_lines::FakeLines;
using fake_lines::Inbound;
using fake_lines::kBound;

// The text must be valid hex, since the decoded result is dereferenced with no check; this helper
// is for literals.
Bytes hex(std::string_view text) { return *platform::hex::decode(text); }

template <class... Parts>
Bytes concat(const Parts&... parts) {
  // The fold over the comma operator appends the parts from left to right, so argument order is
  // kept, and an empty part, such as the set-up of an interface without parameters, adds nothing.
  Bytes out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// Until the sink holds `n` records of `message` (the reader logs on its own thread).
bool logged(const log::MemorySink& sink, std::string_view message, std::size_t n) {
  // `n` is a lower bound, so more records also satisfy the wait. The loop runs on the real clock,
  // because the manual clock stands still until a test advances it.
  for (auto end = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < end;) {
    if (sink.count(message) >= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Until the writer waits `d` on the clock from now: 100 ms for its queue, 1 s for its queue with a
// beacon, 10 ms between looks for a ready report.
bool parked_for(const platform::ManualClock& clock, platform::Duration d) {
  // A deadline at exactly now + d shows that the writer has reached its wait. A test must see this
  // before it advances the clock: a writer that starts to wait after the advance sets its deadline
  // from the new time and does not wake. The earliest deadline is compared, so a shorter wait
  // elsewhere on the clock makes this fail.
  for (auto end = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < end;) {
    if (clock.next_deadline() == clock.now() + d) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

enum class Kind { Kiss, Ax25 };

struct Rig : fake_lines::LineRig {
  asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn(KissInterfaceConfig config, std::uint64_t id) {
    co_return adopt(co_await kiss_iface::spawn_kiss_interface(std::move(config), main_channel.first, id, clock));
  }
  asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn(AX25KISSConfig config, std::uint64_t id) {
    co_return adopt(co_await ax25kiss::spawn_ax25kiss_interface(std::move(config), main_channel.first, id, clock));
  }
  // A controller on `path` with the configuration defaults (TXDELAY 35, persistence 64, slot time
  // 2, TXTAIL 2 for KISS; the record's own defaults for AX.25).
  asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn(Kind kind, const std::string& path,
                                                                       std::uint64_t id, bool flow_control) {
    if (kind == Kind::Kiss) {
      // These values give the set-up c00123c0 c00240c0 c00302c0 c00402c0, 16 bytes, as 35 is 0x23
      // and 64 is 0x40. The flow-control test skips that many bytes, so a change here must be
      // carried over to it.
      KissInterfaceConfig c("tnc", path, 9600);
      c.preamble = 35;
      c.persistence = 64;
      c.slottime = 2;
      c.txtail = 2;
      c.flow_control = flow_control;
      co_return co_await spawn(std::move(c), id);
    }
    AX25KISSConfig c("ax", path, "n0cvn", 3);
    c.flow_control = flow_control;
    co_return co_await spawn(std::move(c), id);
  }
};

// The expected wire form of a packet from an interface set up with callsign n0cvn and SSID 3, as
// the rig does. The call is in upper case here because the interface converts its setting.
Bytes ax25_frame(ByteSpan packet) { return ax25kiss::frame_ax25_kiss(packet, "APZCVN", 0, "N0CVN", 3); }

TEST(KissTnc, SetUpGoesOutFirstThenDataFrames) {
  log::MemorySink sink(log::Level::Info);
  KissInterfaceConfig escaped("tnc", "", 1200);
  // 0xC0 and 0xDB are the KISS frame delimiter and escape byte, so as values they must be escaped:
  // C0 becomes DB DC and DB becomes DB DD, and both commands grow from four to five bytes.
  escaped.preamble = 0xC0;
  escaped.persistence = 0xDB;
  KissInterfaceConfig none("tnc", "", 1200);
  AX25KISSConfig slow("ax", "", "n0cvn", 3);
  // KISS carries times in one byte, in units of 10 ms. 3000 would be 300 and 5000 would be 500, so
  // both are capped at 255 (ff), while 15 is rounded down to 1.
  slow.preamble = 3000;
  slow.txtail = 5000;
  slow.slottime = 15;
  // The serial speed does not show in the bitrate of an AX.25 interface: this row still expects
  // 1200, while the KISS rows expect their configured speed.
  slow.speed = 115200;

  const Bytes packet{0x01, 0xC0, 0x02};
  const struct {
    const char* what;
    // With both configurations empty the row uses the rig's KISS defaults. The port is left empty
    // in the table because the paths are known once the controller has started.
    std::optional<KissInterfaceConfig> kiss;
    std::optional<AX25KISSConfig> ax25;
    Bytes setup;
    std::uint32_t bitrate;
  } cases[] = {
      {"KISS defaults", std::nullopt, std::nullopt, hex("c00123c0c00240c0c00302c0c00402c0"), 9600},
      {"KISS escaped values", escaped, std::nullopt, hex("c001dbdcc0c002dbddc0"), 1200},
      {"KISS without parameters", none, std::nullopt, {}, 1200},
      {"AX.25 defaults", std::nullopt, AX25KISSConfig("ax", "", "n0cvn", 3),
       hex("c00123c0c00402c0c00240c0c00302c0c00f01c0"), 1200},
      {"AX.25 long times", std::nullopt, slow, hex("c001ffc0c004ffc0c00240c0c00301c0c00f01c0"), 1200},
  };
  Rig rig;
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeLines::start(static_cast<int>(std::size(cases)));
    if (!fake) { ADD_FAILURE() << "fake controller did not start"; co_return; }
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
      const auto& c = cases[i];
      std::optional<std::expected<InterfaceHandle, InterfaceError>> spawned;
      if (c.kiss) {
        KissInterfaceConfig config = *c.kiss;
        config.port = fake->path(i);
        spawned.emplace(co_await rig.spawn(std::move(config), 10 + i));
      } else if (c.ax25) {
        AX25KISSConfig config = *c.ax25;
        config.port = fake->path(i);
        spawned.emplace(co_await rig.spawn(std::move(config), 10 + i));
      } else {
        spawned.emplace(co_await rig.spawn(Kind::Kiss, fake->path(i), 10 + i, false));
      }
      auto& h = *spawned;
      if (!h) { ADD_FAILURE() << c.what << ": " << h.error().message(); co_return; }
      EXPECT_EQ(h->bitrate, c.bitrate) << c.what;
      EXPECT_EQ(h->mtu, 564u);
      EXPECT_EQ(h->packet_capacity.clear_mtu, 500u);
      EXPECT_TRUE(h->outbound_queue.try_send(make_shared_bytes(packet)));
      const Bytes data = c.ax25 ? ax25_frame(packet) : kiss::frame(packet);
      const Bytes want = concat(c.setup, data);
      // Waiting for the length alone lets a wrong byte fail in the comparison below, which prints
      // both sides as hex, and not as a bare timeout.
      EXPECT_TRUE(co_await fake->until([&] { return fake->got(i).size() >= want.size(); })) << c.what;
      EXPECT_EQ(platform::hex::encode(fake->got(i)), platform::hex::encode(want)) << c.what;
      EXPECT_EQ(h->tx_bytes->load(), packet.size()) << c.what;  // without header and framing
    }
    co_await fake->quit();
  }());
  const auto opened = sink.find("AX.25 KISS interface opened");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->field("src_call"), "N0CVN");
  EXPECT_EQ(opened->field("src_ssid"), "3");
  // Three of the five rows are KISS. The count goes by the whole message, as the two AX.25 records
  // contain this text too.
  EXPECT_EQ(sink.count("KISS interface opened"), 3u);
}

TEST(KissTnc, OpenAndSettingFailuresCarryTheirTexts) {
  Rig rig;
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeLines::start(1);
    if (!fake) { ADD_FAILURE() << "fake controller did not start"; co_return; }
    auto first = co_await rig.spawn(Kind::Kiss, fake->path(0), 1, false);
    if (!first) { ADD_FAILURE() << first.error().message(); co_return; }
    auto second = co_await rig.spawn(Kind::Ax25, fake->path(0), 2, false);
    auto missing = co_await rig.spawn(Kind::Kiss, "/nonexistent/ttyCVN9", 3, false);
    // The settings are checked before the device is touched.
    auto bad_call = co_await rig.spawn(AX25KISSConfig("ax", fake->path(0), "n0cvnxx", 3), 4);
    // The bad callsign was tried on the path that `first` still holds: had the device been opened
    // before the check, the lock text would have come back instead. A call of seven characters is
    // one over the limit.
    const std::pair<std::expected<InterfaceHandle, InterfaceError>*, const char*> cases[] = {
        {&second, "send failed: ax25kiss serial open: Unable to acquire exclusive lock on serial port"},
        {&missing, "send failed: kiss serial open: No such file or directory"},
        {&bad_call, "invalid configuration: ax25kiss config: Invalid callsign 'N0CVNXX': must be 3-6 characters"},
    };
    for (const auto& [h, text] : cases) EXPECT_EQ(*h ? "spawned" : h->error().message(), text);
    co_await fake->quit();
  }());
}

// Frames the fake sends, what reaches the routing actor (in order) and what is logged.
TEST(KissTnc, ReadersDeliverDataAndActOnControllerCommands) {
  log::MemorySink sink(log::Level::Debug);
  const Bytes header = hex("82a0b48684ac60");  // any header is taken as it comes
  Rig rig;
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeLines::start(2);
    if (!fake) { ADD_FAILURE() << "fake controller did not start"; co_return; }
    auto kiss_h = co_await rig.spawn(Kind::Kiss, fake->path(0), 5, false);
    auto ax_h = co_await rig.spawn(Kind::Ax25, fake->path(1), 6, false);
    if (!kiss_h || !ax_h) { ADD_FAILURE() << "spawn failed"; co_return; }

    // Port 1 data, an ignored command, an empty data frame, an escaped byte.
    const std::string kiss_wire = "c010aac0" "c00605c0" "c000c0" "c000bbdbdcc0";
    // Traced: command byte 10 is port 1 with command 0, so AA is delivered; 06 is not data and is
    // logged; the bare 00 has no payload and delivers nothing; in the last frame DB DC turns back
    // into C0.
    co_await fake->command("SEND 0 " + kiss_wire);
    const std::vector<Inbound> want_kiss = {{5, {0xAA}}, {5, {0xBB, 0xC0}}};
    const auto got = co_await rig.received(2);
    EXPECT_EQ(got, want_kiss);
    // The counter takes in the 17 bytes as they came from the line, with delimiters, escapes and
    // the frames that deliver nothing.
    EXPECT_EQ(kiss_h->rx_bytes->load(), kiss_wire.size() / 2);

    // 17 bytes deliver one; 16 deliver nothing.
    const Bytes sixteen(16, 0x40);
    Bytes seventeen(16, 0x40);
    seventeen.push_back(0x7A);
    // Seven header bytes and nine of fill make 16, the size of two AX.25 addresses, control and
    // PID, so 01 02 is left as the payload.
    Bytes longer = concat(header, Bytes(9, 0x41), Bytes{0x01, 0x02});
    const Bytes wire = concat(kiss::frame(seventeen), kiss::frame(sixteen), kiss::frame(longer));
    co_await fake->command("SEND 1 " + platform::hex::encode(wire));
    const std::vector<Inbound> want_ax25 = {{6, {0x7A}}, {6, {0x01, 0x02}}};
    const auto got_ax25 = co_await rig.received(2);
    EXPECT_EQ(got_ax25, want_ax25);
    co_await fake->quit();
  }());
  const auto ignored = sink.find("ignoring KISS command");
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ(ignored->field("cmd"), "6");
  EXPECT_EQ(ignored->field("id"), "5");
}

TEST(KissTnc, Ax25FramesDecodeOnTheController) {
  Rig rig;
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeLines::start(2);
    if (!fake) { ADD_FAILURE() << "fake controller did not start"; co_return; }
    AX25KISSConfig six("six", fake->path(0), "n0cvn1", 15);
    AX25KISSConfig four("four", fake->path(1), "ab1c", 7);
    auto a = co_await rig.spawn(std::move(six), 7);
    auto b = co_await rig.spawn(std::move(four), 8);
    if (!a || !b) { ADD_FAILURE() << "spawn failed"; co_return; }
    // 500 bytes is the clear MTU, and a C0 takes two bytes once escaped, so this payload doubles
    // to 1000 bytes on the wire.
    const Bytes big(500, 0xC0);
    EXPECT_TRUE(a->outbound_queue.try_send(make_shared_bytes(Bytes{0x01, 0x02})));
    EXPECT_TRUE(a->outbound_queue.try_send(make_shared_bytes(big)));
    EXPECT_TRUE(b->outbound_queue.try_send(make_shared_bytes(Bytes{0xDB})));
    // Set-up (20 bytes), then the frames.
    const std::size_t wire_a = 20 + ax25kiss::frame_ax25_kiss(Bytes{0x01, 0x02}, "APZCVN", 0, "N0CVN1", 15).size() +
                               ax25kiss::frame_ax25_kiss(big, "APZCVN", 0, "N0CVN1", 15).size();
    // Set-up 20, small frame 21 (delimiter, command, 16 of header, 2 of payload, delimiter) and
    // big frame 1019 make 1060 bytes. The controller is asked to decode after they have arrived;
    // asked sooner, it could report fewer frames.
    EXPECT_TRUE(co_await fake->until([&] { return fake->got(0).size() >= wire_a; }));
    EXPECT_TRUE(co_await fake->until([&] { return fake->got(1).size() >= 20 + 21; }));
    co_await fake->command("AX25 0");
    co_await fake->command("AX25 1");
    // The byte after a call holds its SSID, shifted left by one: 0x60 + 2 * 15 + 1 gives 7f, and
    // SSID 7 gives 6f below. The low bit marks the last address, which is why the destination
    // shows 60.
    EXPECT_EQ(co_await fake->reply("AX25 0 "),
              "AX25 0 APZCVN,60,N0CVN1,7f,03,f0,0102;APZCVN,60,N0CVN1,7f,03,f0," + platform::hex::encode(big));
    EXPECT_EQ(co_await fake->reply("AX25 1 "), "AX25 1 APZCVN,60,AB1C,6f,03,f0,db");
    EXPECT_EQ(a->tx_bytes->load(), 502u);
    co_await fake->quit();
  }());
}

// With flow control, a transmission after the first waits for a ready report; a report of 0 is
// "not ready" for KISS and "ready" for AX.25. Removing the interface ends a writer that waits.
TEST(KissTnc, FlowControlWaitsForTheControllersReadyReport) {
  for (const Kind kind : {Kind::Kiss, Kind::Ax25}) {
    SCOPED_TRACE(kind == Kind::Kiss ? "KISS" : "AX.25");
    log::MemorySink sink(log::Level::Debug);
    const char* report = kind == Kind::Kiss ? "KISS flow control" : "AX.25 KISS flow control: ready";
    auto data = [&](std::uint8_t b) { return kind == Kind::Kiss ? kiss::frame(Bytes{b}) : ax25_frame(Bytes{b}); };
    Rig rig;
    rig.rt.block_on([&]() -> asio::awaitable<void> {
      auto fake = co_await FakeLines::start(1);
      if (!fake) { ADD_FAILURE() << "fake controller did not start"; co_return; }
      auto h = co_await rig.spawn(kind, fake->path(0), 9, true);
      if (!h) { ADD_FAILURE() << h.error().message(); co_return; }
      // Set-up is four commands of 4 bytes for KISS and five for AX.25; turning flow control on
      // does not change the length.
      const std::size_t setup = kind == Kind::Kiss ? 16 : 20;
      // Compares what follows the set-up with the given frames, exactly. The set-up must have
      // arrived by then, or the start iterator would lie past the end.
      auto sent = [&](const auto&... frames) {
        const Bytes all = concat(frames...);
        return Bytes(fake->got(0).begin() + static_cast<std::ptrdiff_t>(setup), fake->got(0).end()) == all;
      };

      EXPECT_TRUE(h->outbound_queue.try_send(make_shared_bytes(Bytes{0x01})));
      EXPECT_TRUE(h->outbound_queue.try_send(make_shared_bytes(Bytes{0x02})));
      EXPECT_TRUE(co_await fake->until([&] { return fake->got(0).size() >= setup + data(1).size(); }));
      EXPECT_TRUE(parked_for(rig.clock, 10ms));  // the second packet waits for a report
      co_await fake->command("SEND 0 c00f00c0");
      // The reader handles the report on its own thread, so the clock may move once the record is
      // seen. Advancing earlier could let the writer look too soon and park again, with no further
      // advance to wake it.
      EXPECT_TRUE(logged(sink, report, 1));
      rig.clock.advance(10ms);
      // AX.25 is released by the 00 report and skips this round; KISS has looked once, found
      // itself not ready and needs the 01 report.
      if (kind == Kind::Kiss) {
        EXPECT_TRUE(parked_for(rig.clock, 10ms));  // still not ready
        EXPECT_TRUE(sent(data(1)));
        co_await fake->command("SEND 0 c00f01c0");
        EXPECT_TRUE(logged(sink, report, 2));
        rig.clock.advance(10ms);
      }
      EXPECT_TRUE(co_await fake->until([&] { return sent(data(1), data(2)); }));

      // No report after the second: the third waits until the interface is removed.
      EXPECT_TRUE(h->outbound_queue.try_send(make_shared_bytes(Bytes{0x03})));
      EXPECT_TRUE(parked_for(rig.clock, 10ms));
      // `task` is the reader, while the writer sits in its wait on the clock. After the flag is
      // cleared and the task aborted, one more 10 ms step lets the writer look again and end.
      h->online->store(false);
      h->task.abort();
      rig.clock.advance(10ms);
      // The handle has no task for the writer; its end shows by the queue closing, which happens
      // when the receiving side goes.
      auto writer = co_await platform::timeout(kBound, h->outbound_queue.closed());
      EXPECT_TRUE(writer.has_value()) << "the writer did not end";
      EXPECT_TRUE(sent(data(1), data(2)));
      EXPECT_EQ(h->tx_bytes->load(), 3u);  // counted before the wait
      co_await fake->quit();
    }());
    if (kind == Kind::Kiss) {
      const auto first = sink.find(report);
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(first->field("ready"), "false");
    }
  }
}

// The beacon is due 600 s after the first transmission since the last beacon, and goes out once
// the queue has been idle for a whole second; it pads a 6-byte callsign to 15 bytes.
TEST(KissTnc, StationIdBeaconFollowsTrafficOnce) {
  log::MemorySink sink(log::Level::Debug);
  Rig rig;
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeLines::start(1);
    if (!fake) { ADD_FAILURE() << "fake controller did not start"; co_return; }
    // No controller parameters are set, so nothing precedes the first packet and `got` can be
    // compared from its first byte.
    KissInterfaceConfig c("tnc", fake->path(0), 9600);
    c.id_interval = 600;
    c.id_callsign = Bytes{'N', '0', 'C', 'V', 'N', '1'};
    auto h = co_await rig.spawn(std::move(c), 11);
    if (!h) { ADD_FAILURE() << h.error().message(); co_return; }
    const Bytes beacon = kiss::frame(concat(Bytes{'N', '0', 'C', 'V', 'N', '1'}, Bytes(9, 0x00)));
    const Bytes p = kiss::frame(Bytes{0x01}), q = kiss::frame(Bytes{0x02});

    // Nothing has been sent: no beacon is due however long the line is quiet.
    EXPECT_TRUE(parked_for(rig.clock, 1s));
    // The jump exceeds the 600 s interval, so an interval measured from the spawn instead of the
    // first transmission would show here as a beacon.
    rig.clock.advance(700s);
    EXPECT_TRUE(parked_for(rig.clock, 1s));
    EXPECT_TRUE(fake->got(0).empty());

    EXPECT_TRUE(h->outbound_queue.try_send(make_shared_bytes(Bytes{0x01})));
    EXPECT_TRUE(co_await fake->until([&] { return fake->got(0) == p; }));
    EXPECT_TRUE(parked_for(rig.clock, 1s));
    // The interval started at the packet above. This step wakes the writer one second short and it
    // parks again; the 1 s step after that reaches 600 s exactly, which is enough.
    rig.clock.advance(599s);
    EXPECT_TRUE(parked_for(rig.clock, 1s));
    EXPECT_EQ(fake->got(0), p);
    rig.clock.advance(1s);
    EXPECT_TRUE(co_await fake->until([&] { return fake->got(0).size() >= p.size() + beacon.size(); }));
    EXPECT_EQ(fake->got(0), concat(p, beacon));

    // After the beacon nothing is due until something else has gone out.
    for (int i = 0; i < 3; ++i) {
      // The three rounds pass 2100 s, more than three intervals. Seeing the writer park again
      // shows that it woke and found no beacon due.
      EXPECT_TRUE(parked_for(rig.clock, 1s));
      rig.clock.advance(700s);
    }
    EXPECT_TRUE(parked_for(rig.clock, 1s));
    EXPECT_EQ(fake->got(0), concat(p, beacon));
    EXPECT_TRUE(h->outbound_queue.try_send(make_shared_bytes(Bytes{0x02})));
    EXPECT_TRUE(co_await fake->until([&] { return fake->got(0).size() >= p.size() + beacon.size() + q.size(); }));
    EXPECT_TRUE(parked_for(rig.clock, 1s));
    // One jump is enough here: the writer wakes at its one-second deadline, finds an idle queue
    // and 600 s gone, and sends.
    rig.clock.advance(600s);
    EXPECT_TRUE(co_await fake->until([&] { return fake->got(0).size() >= p.size() + 2 * beacon.size() + q.size(); }));
    EXPECT_EQ(fake->got(0), concat(p, beacon, q, beacon));
    // A beacon counts with its 15 padded bytes, without framing, so the total is 32.
    EXPECT_EQ(h->tx_bytes->load(), 1u + 15u + 1u + 15u);
    co_await fake->quit();
  }());
  EXPECT_EQ(sink.count("KISS transmitting station-ID beacon"), 2u);
}

// Closing the controller's end ends the reader with the read-error text. The AX.25 writer follows
// at its next look at the online flag; the KISS writer keeps going until a write fails.
TEST(KissTnc, ClosedControllerEndsBothTasks) {
  for (const Kind kind : {Kind::Kiss, Kind::Ax25}) {
    SCOPED_TRACE(kind == Kind::Kiss ? "KISS" : "AX.25");
    log::MemorySink sink(log::Level::Info);
    Rig rig;
    rig.rt.block_on([&]() -> asio::awaitable<void> {
      auto fake = co_await FakeLines::start(1);
      if (!fake) { ADD_FAILURE() << "fake controller did not start"; co_return; }
      auto h = co_await rig.spawn(kind, fake->path(0), 12, false);
      if (!h) { ADD_FAILURE() << h.error().message(); co_return; }
      co_await fake->command("CLOSE 0");
      auto reader = co_await platform::timeout(kBound, h->task.join());
      EXPECT_TRUE(reader.has_value()) << "the reader did not end";
      EXPECT_FALSE(h->online->load());
      EXPECT_TRUE(parked_for(rig.clock, 100ms));
      if (kind == Kind::Kiss) {
        // Parking again after a full 100 ms shows that the KISS writer did not act on the cleared
        // flag. The packet then gives it something to write, and the write fails. AX.25 needs no
        // packet, as one wake-up ends it.
        rig.clock.advance(100ms);
        EXPECT_TRUE(parked_for(rig.clock, 100ms));  // still serving its queue
        EXPECT_TRUE(h->outbound_queue.try_send(make_shared_bytes(Bytes{0x01})));
      } else {
        rig.clock.advance(100ms);
      }
      auto writer = co_await platform::timeout(kBound, h->outbound_queue.closed());
      EXPECT_TRUE(writer.has_value()) << "the writer did not end";
      co_await fake->quit();
    }());
    const char* read_error = kind == Kind::Kiss ? "KISS read error" : "AX.25 KISS read error";
    const auto failed = sink.find(read_error);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->field("error"), "device hung up");
    // AX.25 has no write error because its writer stops at the flag before it tries to write.
    EXPECT_EQ(sink.count("KISS write error"), kind == Kind::Kiss ? 1u : 0u);
    EXPECT_EQ(sink.count("AX.25 KISS write error"), 0u);
  }
}

}  // namespace
}  // namespace cvn::interface::kiss_tnc_test
