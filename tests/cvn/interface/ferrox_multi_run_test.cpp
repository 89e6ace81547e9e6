// The multi-port Ferrox modem against the stand-in modem (tests/tools/fake_modem.py in its
// multi-port form) behind a pseudo-terminal: the blocking start-up, and the interfaces it yields.
// Port calls block on a real device, so these tests run a threaded runtime; the start-up's pauses
// are recorded instead of slept unless a test measures them, and every wait is bounded. Each test
// ends its stand-in, which would otherwise outlive it as a child of the test process.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cvn/interface/ferrox_multi.hpp"
#include "cvn/interface/ferrox_multi/startup.hpp"
#include <fmt/format.h>

#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/serial.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/test/interface.hpp"
#include "fake_modem.hpp"

namespace cvn::interface::ferrox_multi_run_test {
namespace {

using namespace std::chrono_literals;
using fake_modem::FakeModem;
using fake_modem::kWait;
namespace log = platform::log;

// Records the start-up's pauses without sleeping.
struct Pauses {
  // The sleeper runs on a blocking-pool thread while the test coroutine owns the vector, so each
  // append takes the lock. Tests read the vector without it, and only after the start-up has been
  // joined.
  std::mutex mu;
  std::vector<long> ms;
  // The returned callable holds a bare pointer to this object, so the recorder must outlive the
  // start-up that was given the sleeper.
  ferrox_multi::StartupSleeper sleeper() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      ms.push_back(static_cast<long>(d.count()));
    };
  }
};

// Members are destroyed in reverse order after the destructor body, so the directory is deleted
// first, then the runtime goes, then the clock. Keep the clock declared above the runtime.
struct Rig {
  platform::ManualClock clock;  // outlives the runtime's tasks, which wait on it
  platform::Runtime rt{platform::Runtime::Options{.worker_threads = 2}};
  // The process id keeps test processes running side by side apart, and the object's address keeps
  // two live rigs in one process apart. An address may be reused by a later rig, which is fine
  // because the destructor has removed the earlier directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("cvn-ferrox-multi-" + std::to_string(::getpid()) + "-" +
                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  Rig() { std::filesystem::create_directories(dir); }
  // The error_code overload is used because a throw from a destructor would end the test process;
  // a directory that can't be removed is simply left behind.
  ~Rig() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string link() const { return (dir / "modem").string(); }
};

// Ports 3 and 5 match the default interface list of multi_modem, and leave gaps in the port
// numbering, so a mix-up between a port number and a position in the configuration shows up.
FerroxMultiConfig two_radios(std::string port) {
  FerroxMultiConfig c("M", std::move(port));
  c.subinterfaces.emplace_back("A", 3, 868'000'000);
  c.subinterfaces.emplace_back("B", 5, 433'000'000);
  return c;
}

// A multi-port stand-in with A's SX126X on port 3 and B's SX127X on port 5, firmware 1.74.
asio::awaitable<std::optional<FakeModem>> multi_modem(const std::string& link, const char* list = "03100501") {
  auto fake = co_await FakeModem::start(false, link);
  if (!fake) co_return std::nullopt;
  co_await fake->command("MULTI " + std::string(list));
  co_await fake->command(std::string("FIRMWARE 1 74"));
  co_return fake;
}

// Opens the stand-in's port and runs the start-up on the blocking pool: "ok" or its error.
asio::awaitable<std::string> start_up(FerroxMultiConfig config, ferrox_multi::StartupSleeper sleep) {
  // The open happens here on the coroutine, so a failure to open is reported with its own prefix
  // and never looks like a start-up error.
  auto port = platform::SerialPort::open(config.port, platform::SerialSettings{.baud = config.speed});
  if (!port) co_return "open: " + port.error().description();
  auto job = platform::Runtime::current()->spawn_blocking(
      [port = std::make_shared<platform::SerialPort>(std::move(*port)), config, sleep]() mutable {
        // The port is moved out of the shared holder into the start-up, so this callable is good
        // for one run only.
        return ferrox_multi::initialise_ferrox_multi(std::move(*port), config, sleep);
      });
  // The result has three layers, peeled off below in order: the wait timed out, the job itself
  // failed, or the start-up returned its own error. Only the last is passed on without a prefix,
  // so the tests can compare it with the exact text. The rows that expect a start-up timeout need
  // the start-up's own deadline to pass before kWait does.
  auto r = co_await platform::timeout(kWait, job.join());
  if (!r) co_return "start-up did not end";
  if (!*r) co_return "job: " + r->error().message();
  co_return **r ? std::string("ok") : (*r)->error();
}

// Checks both the timing and the wire order of a successful start-up: five modem-wide frames
// first, then the settings of port 3, then those of port 5.
TEST(FerroxMultiStartup, DetectsThenConfiguresEveryPortInTurn) {
  Rig rig;
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await multi_modem(rig.link());
    if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
    FerroxMultiConfig config = two_radios(fake->port());
    // The limit travels as hundredths of a percent in two bytes: 12.5 becomes 1250, which is 04e2.
    // A keeps no limit, so exactly one such frame is expected.
    config.subinterfaces[1].airtime_limit_short = 12.5F;
    Pauses pauses;
    const std::string outcome = co_await start_up(config, pauses.sleeper());
    EXPECT_EQ(outcome, "ok");
    // One 2000 ms pause belongs to the modem as a whole, and each of the two radios adds 2000 ms
    // and 300 ms.
    EXPECT_EQ(pauses.ms, (std::vector<long>{2000, 2000, 300, 2000, 300}));

    EXPECT_TRUE(co_await fake->until([&] { return fake->count("03 0e") >= 4; }));
    const std::vector<std::string>& f = fake->frames();
    // At least 5 detection frames and 10 per radio, 25 in total. Returning early also keeps the
    // begin() + 5 range below within the vector.
    if (f.size() < 5u + 2 * 10u) { ADD_FAILURE() << "too few frames: " << f.size(); co_return; }
    EXPECT_EQ(std::vector<std::string>(f.begin(), f.begin() + 5),
              (std::vector<std::string>{"08 73", "50 00", "48 00", "49 00", "71 00"}));
    // Gives the index of the first matching frame, or the number of frames if there is none.
    const auto at = [&](const std::string& frame) { return std::find(f.begin(), f.end(), frame) - f.begin(); };
    EXPECT_LT(at("1f 03"), at("1f 05"));
    EXPECT_EQ(fake->count("06 01"), 2u);
    EXPECT_EQ(fake->count("0b 04e2"), 1u);  // only B has a limit
    EXPECT_EQ(f.back(), "03 0e");
    if (fake) co_await fake->quit();
  }());
}

TEST(FerroxMultiStartup, RefusesWhatTheModemAnswers) {
  const struct {
    const char* name;
    std::vector<std::string> knobs;  // stand-in commands before the start-up
    const char* list;
    std::string outcome;
  } cases[] = {
      {"old firmware", {"FIRMWARE 1 73"}, "03100501", "FerroxMulti firmware 1.73 is below required 1.74"},
      {"new firmware", {"FIRMWARE 2 0"}, "03100501", "ok"},
      {"frequency off by 100 Hz", {"FREQ_OFFSET -100"}, "03100501", "ok"},
      {"frequency off by 101 Hz", {"FREQ_OFFSET 101"}, "03100501", "A reported a different frequency"},
      {"sub-GHz setting on a 2.4 GHz radio", {}, "03210501", "frequency 868000000 is outside the SX128X range reported for A"},
      {"a configured port missing from the list", {}, "0310", "FerroxMulti startup validation timed out"},
      {"no interface list", {"MUTE 71"}, "03100501", "FerroxMulti startup validation timed out"},
      {"no TX power report", {"MUTE 03"}, "03100501", "FerroxMulti startup validation timed out"},
      {"unknown radio type", {}, "03100555", "FerroxMulti reported unknown radio type 0x55 on virtual port 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.rt.block_on([&]() -> asio::awaitable<void> {
      auto fake = co_await multi_modem(rig.link(), c.list);
      if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
      // These go after the defaults set by multi_modem, so that FIRMWARE 1 73 replaces the 1 74
      // sent there.
      for (const std::string& k : c.knobs) co_await fake->command(k);
      Pauses pauses;
      const std::string outcome = co_await start_up(two_radios(fake->port()), pauses.sleeper());
      EXPECT_EQ(outcome, c.outcome);
      if (fake) co_await fake->quit();
    }());
  }
}

// A reset notice, a hardware error report or a bad selection in the middle of a phase ends the
// start-up at once, not at the phase's deadline.
TEST(FerroxMultiStartup, AlarmsEndItMidPhase) {
  // Each row mutes one answer so that the start-up hangs in a known phase, then injects an alarm.
  // Had the alarm been ignored, the outcome would be the validation timeout text instead, so the
  // exact message also proves that the start-up did not run to its deadline. The alarm is raw
  // bytes in hex between c0 delimiters: c01f0bc0 selects port 0b, which is 11, one past the
  // highest port of 10.
  const struct {
    const char* mute;     // the answer held back, so the phase is waiting
    const char* waiting;  // the host frame after which the alarm is sent
    std::size_t times;
    const char* alarm;
    std::string outcome;
  } cases[] = {
      {"MUTE 71", "71 00", 1, "c055f8c0", "FerroxMulti reset during startup"},
      {"MUTE 03", "03 0e", 2, "c09001c0", "FerroxMulti reported a radio initialisation error"},
      {"MUTE 03", "03 0e", 2, "c09002c0", "FerroxMulti reported a radio transmission error"},
      {"MUTE 03", "03 0e", 2, "c01f0bc0", "FerroxMulti returned an invalid virtual-port selection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    Rig rig;
    rig.rt.block_on([&]() -> asio::awaitable<void> {
      auto fake = co_await multi_modem(rig.link());
      if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
      co_await fake->command(std::string(c.mute));
      Pauses pauses;
      // Spawned instead of awaited, so that this coroutine is free to send the alarm while the
      // start-up is waiting.
      auto run = platform::Runtime::current()->spawn(start_up(two_radios(fake->port()), pauses.sleeper()));
      // Sending earlier would let the alarm arrive in another phase, or before the start-up reads
      // at all.
      EXPECT_TRUE(co_await fake->until([&] { return fake->count(c.waiting) >= c.times; }));
      co_await fake->command("SEND " + std::string(c.alarm));
      auto r = co_await run.join();
      EXPECT_EQ(r ? *r : "not joined", c.outcome);
      if (fake) co_await fake->quit();
    }());
  }
}

using Ids = std::vector<std::uint64_t>;

// Owns a copy of the packet bytes, so a test can inspect them after the actor has dropped the
// message they came in.
struct Inbound {
  std::uint64_t id;
  Bytes packet;
  transport::PacketMetrics metrics;
};

// Plays the routing actor: accepts registrations and passes inbound packets on with their id.
asio::awaitable<void> multi_actor(platform::mpsc::Receiver<transport::TransportMessage> rx, platform::mpsc::Sender<Inbound> out) {
  // Runs until the channel closes and recv yields nothing.
  while (auto msg = co_await rx.recv()) {
    if (auto* reg = std::get_if<transport::TransportMessage::RegisterInterface>(&msg->value)) {
      reg->entry->owner.mark_registered();
      continue;
    }
    // Inbound packets may come wrapped in an event, so the wrapper is taken off before the type is
    // checked.
    transport::TransportMessage inner = transport::unwrap_event(std::move(*msg));
    if (auto* in = std::get_if<transport::TransportMessage::Inbound>(&inner.value)) {
      Inbound got{in->packet.interface_id, *in->packet.raw, in->packet.metrics};  // named: see the reader
      (void)co_await out.send(std::move(got));
    }
  }
}

// A spawned modem behind the stand-in, with the routing actor played by the rig.
struct RunRig : Rig {
  // Capacity 64, which the flood test deliberately exceeds. Both channels must stay declared above
  // the actor, whose initialiser takes the receiving end of this one and a sender of the other.
  // The rig keeps its own sender to register handles through.
  std::pair<transport::TransportMessageSender, platform::mpsc::Receiver<transport::TransportMessage>> main_channel =
      platform::mpsc::channel<transport::TransportMessage>(64).value();
  std::pair<platform::mpsc::Sender<Inbound>, platform::mpsc::Receiver<Inbound>> inbound =
      platform::mpsc::channel<Inbound>(64).value();
  platform::JoinHandle<void> actor = rt.spawn(multi_actor(std::move(main_channel.second), inbound.first));
  Pauses pauses;

  // Brings the modem up on the rig's manual clock, then registers the returned handles with the
  // actor over the same channel the interfaces use. Without a sleeper argument the pauses are
  // recorded, so the start-up doesn't wait them out.
  asio::awaitable<std::expected<std::vector<InterfaceHandle>, InterfaceError>> spawn(
      FerroxMultiConfig config, std::vector<std::uint64_t> ids, std::optional<ferrox_multi::StartupSleeper> sleep = {}) {
    auto r = co_await ferrox_multi::spawn_ferrox_multi_interface(std::move(config), std::move(ids), main_channel.first,
                                                                 sleep.value_or(pauses.sleeper()), clock);
    if (r) {
      for (const InterfaceHandle& h : *r) EXPECT_TRUE(test::register_handle(main_channel.first, h));
    }
    co_return r;
  }

  // A timeout and a closed channel both come back as nullopt, so a caller can't tell them apart.
  asio::awaitable<std::optional<Inbound>> received() {
    auto next = co_await platform::timeout(kWait, inbound.second.recv());
    if (!next || !*next) co_return std::nullopt;
    co_return std::move(**next);
  }
};

// Once the modem's alarm line is logged, woken by the sink as it arrives: the reader trips every
// radio before it logs the line.
bool all_offline_after(const log::MemorySink& sink, std::string_view alarm, const std::vector<InterfaceHandle>& handles) {
  if (!sink.wait_for_count(alarm, 1, kWait)) return false;
  return std::ranges::none_of(handles, [](const InterfaceHandle& h) { return h.online->load(); });
}

// The data frames the stand-in read, in order, as "<vport> <packet hex>" from the selection before each.
std::vector<std::string> data_frames(const FakeModem& fake) {
  // The question mark stays if data comes before any selection, which makes the comparison in the
  // test fail visibly.
  std::vector<std::string> out;
  std::string vport = "?";
  for (const std::string& f : fake.frames()) {
    // A selection holds until the next one, so it is remembered across frames. The frames "1f 03"
    // and "00 c001" give "03 c001".
    if (f.rfind("1f ", 0) == 0) vport = f.substr(3);
    if (f.rfind("00 ", 0) == 0) out.push_back(vport + " " + f.substr(3));
  }
  return out;
}

// True means that the queue took the packet, not that the modem has seen it, so callers then wait
// on data_frames. The hex must be valid, since the decode result is dereferenced unchecked. Both
// parameters are views or references, so await the call at once.
asio::awaitable<bool> send_packet(const InterfaceHandle& h, std::string_view hex_packet) {
  transport::InterfaceOutboundSender queue = h.outbound_queue;
  auto sent = co_await queue.send(make_shared_bytes(*platform::hex::decode(hex_packet)));
  co_return sent.has_value();
}

TEST(FerroxMultiInterfaces, TwoRadiosAreTwoInterfacesWithTheirOwnTraffic) {
  RunRig rig;
  log::MemorySink sink(log::Level::Debug);
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await multi_modem(rig.link());
    if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
    FerroxMultiConfig config = two_radios(fake->port());
    // Clears only the flag that the handle reports; the interface's queue still carries what is
    // put into it, as the send to B below shows.
    config.subinterfaces[1].outgoing = false;
    config.subinterfaces[1].spreading_factor = 9;
    const auto began = std::chrono::steady_clock::now();
    Ids ids{40, 41};
    // Passes the real sleeper so that the elapsed time can be measured; the other tests record the
    // pauses.
    auto r = co_await rig.spawn(config, ids, ferrox_multi::StartupSleeper(ferrox_multi::sleep_for_real));
    if (!r) { ADD_FAILURE() << r.error().message(); co_return; }
    EXPECT_GE(std::chrono::steady_clock::now() - began, 6600ms);  // 2 s, then 2.3 s per radio
    std::vector<InterfaceHandle>& h = *r;
    if (h.size() != 2u) { ADD_FAILURE() << h.size() << " handles"; co_return; }
    EXPECT_EQ(h[0].name, "M[A]");
    EXPECT_EQ(h[1].name, "M[B]");
    EXPECT_EQ(h[0].interface_id, 40u);
    EXPECT_EQ(h[1].interface_id, 41u);
    // Both figures fit the usual LoRa rate, SF * 4/5 * bandwidth / 2^SF, cut to a whole number. At
    // 125 kHz, 7 * 0.8 * 125000 / 128 is 5468.75, and a spreading factor of 9 gives 9 * 0.8 *
    // 125000 / 512, about 1757.8.
    EXPECT_EQ(h[0].bitrate, 5468u);
    EXPECT_EQ(h[1].bitrate, 1757u);
    EXPECT_EQ(h[0].mtu, 508u);
    EXPECT_TRUE(h[0].allows_outbound);
    EXPECT_FALSE(h[1].allows_outbound);
    EXPECT_TRUE(h[1].accepts_inbound);

    // Four frames: select port 5, a signal strength report of 64, then packets aa01 and aa02. The
    // report byte is 100 in decimal, and less an offset of 157 it gives the -57 expected below.
    co_await fake->command(std::string("SEND c01f05c0c02364c0c000aa01c0c000aa02c0"));
    auto first = co_await rig.received();
    auto second = co_await rig.received();
    if (!first || !second) { ADD_FAILURE() << "no inbound packets"; co_return; }
    EXPECT_EQ(first->id, 41u);
    EXPECT_EQ(first->packet, (Bytes{0xAA, 0x01}));
    EXPECT_EQ(first->metrics.rssi, -57.0F);
    EXPECT_EQ(second->id, 41u);
    EXPECT_FALSE(second->metrics.rssi);  // a report serves one packet
    // Two packets of two bytes; neither the selection nor the signal report is counted.
    EXPECT_EQ(h[1].rx_bytes->load(), 4u);

    // Selects port 7, which isn't configured, and sends bb; then selects port 3, reports 50 as
    // signal quality and sends cc. The quality byte counts quarters of a dB: 80 / 4 is 20. Had bb
    // been passed on, it would arrive first and fail the id check.
    co_await fake->command(std::string("SEND c01f07c0c000bbc0c01f03c0c02450c0c000ccc0"));
    auto third = co_await rig.received();
    if (!third) { ADD_FAILURE() << "no inbound packet"; co_return; }
    EXPECT_EQ(third->id, 40u);  // the packet for port 7 was dropped
    EXPECT_EQ(third->packet, (Bytes{0xCC}));
    EXPECT_EQ(third->metrics.snr, 20.0F);
    // The drop came earlier in the stream than the packet just received, so its log line must
    // already be there.
    const auto dropped = sink.find("data for unconfigured sub-interface, dropping");
    EXPECT_TRUE(dropped && dropped->field("vport") == "7" && dropped->field("parent") == "M");

    // The packet contains c0, the frame delimiter, so it arrives intact only if it is escaped on
    // the way out.
    EXPECT_TRUE(co_await send_packet(h[0], "c001"));
    EXPECT_TRUE(co_await send_packet(h[1], "0203"));
    EXPECT_TRUE(co_await fake->until([&] { return data_frames(*fake).size() >= 2; }));
    EXPECT_EQ(data_frames(*fake), (std::vector<std::string>{"03 c001", "05 0203"}));
    // Counts the two packet bytes, not the extra byte that escaping adds on the wire.
    EXPECT_EQ(h[0].tx_bytes->load(), 2u);
    if (fake) co_await fake->quit();
  }());
}

TEST(FerroxMultiInterfaces, ElevenRadiosComeUpAndDataBeforeASelectionIsPortZeros) {
  RunRig rig;
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    std::string list;
    // Builds 00100110 and so on up to 0a10: ports 0 to 10, each with radio type 10.
    for (int p = 0; p <= 10; ++p) list += fmt::format("{:02x}10", p);
    auto fake = co_await multi_modem(rig.link(), list.c_str());
    if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
    FerroxMultiConfig config("M", fake->port());
    std::vector<std::uint64_t> ids;
    // The counter is unsigned, so a test for p >= 0 would never end the loop; it breaks at zero
    // before the decrement can wrap to 255. Each id is 50 plus the port, so an id tells which port
    // it belongs to.
    for (std::uint8_t p = 10;; --p) {  // configuration order, not port order
      config.subinterfaces.emplace_back("r" + std::to_string(p), p, 868'000'000);
      ids.push_back(50 + p);
      if (p == 0) break;
    }
    auto r = co_await rig.spawn(config, ids);
    if (!r) { ADD_FAILURE() << r.error().message(); co_return; }
    if (r->size() != 11u) { ADD_FAILURE() << r->size() << " handles"; co_return; }
    // Handles follow the configuration order, so port 0, configured last, is at index 10.
    EXPECT_EQ((*r)[10].name, "M[r0]");
    // A lone data frame with no selection before it; id 50 shows that it went to port 0.
    co_await fake->command(std::string("SEND c000eec0"));
    auto got = co_await rig.received();
    if (!got) { ADD_FAILURE() << "no inbound packet"; co_return; }
    EXPECT_EQ(got->id, 50u);
    if (fake) co_await fake->quit();
  }());
}

// A reset notice or a hardware error report takes every radio of the modem down; the watch tasks
// notice within their 500 ms period. A radio reported offline is only logged.
TEST(FerroxMultiInterfaces, AlarmsTripTheWholeModem) {
  constexpr std::string_view kReset = "FerroxMulti device reset detected";
  constexpr std::string_view kHardware = "FerroxMulti hardware error";
  // The last row selects port 3 and reports its radio as off, which must leave both interfaces
  // running.
  const struct {
    const char* send;
    bool trips;
    std::string_view alarm;
  } cases[] = {{"c055f8c0", true, kReset}, {"c09002c0", true, kHardware}, {"c090ffc0", true, kHardware},
               {"c01f03c0c00600c0", false, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.send);
    log::MemorySink sink(log::Level::Info);
    RunRig rig;
    rig.rt.block_on([&]() -> asio::awaitable<void> {
      auto fake = co_await multi_modem(rig.link());
      if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
      Ids ids{60, 61};
      auto r = co_await rig.spawn(two_radios(fake->port()), ids);
      if (!r) { ADD_FAILURE() << r.error().message(); co_return; }
      // The extra packet dd acts as a marker: frames are handled in order, so once it arrives the
      // report before it has been dealt with.
      co_await fake->command("SEND " + std::string(c.send) + "c000ddc0");
      if (c.trips) {
        EXPECT_TRUE(all_offline_after(sink, c.alarm, *r));
      } else {
        auto got = co_await rig.received();  // the frame after the report was handled, so was the report
        EXPECT_TRUE(got && got->id == 60);
      }
      // The watch tasks wait on the manual clock, so they notice nothing until a whole period has
      // been stepped over here.
      rig.clock.advance(500ms);
      for (InterfaceHandle& h : *r) {
        // For an alarm the task has to end within the full wait. For the harmless report, 50 ms of
        // real time without an end is taken as proof that the task is still running.
        auto ended = co_await platform::timeout(c.trips ? kWait : 50ms, h.task.join());
        EXPECT_EQ(ended.has_value(), c.trips);
        EXPECT_EQ(h.online->load(), !c.trips);
      }
      if (fake) co_await fake->quit();
    }());
  }
}

// With flow control on, the first packet goes out and the second stays back until the modem
// reports ready (0f 01). Neither the passing of a little time nor a not-ready report (0f 00) may
// release it.
TEST(FerroxMultiInterfaces, FlowControlWaitsForTheModemsReadySignal) {
  RunRig rig;
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await multi_modem(rig.link());
    if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
    FerroxMultiConfig config = two_radios(fake->port());
    config.subinterfaces[0].flow_control = true;
    Ids ids{70, 71};
    auto r = co_await rig.spawn(config, ids);
    if (!r) { ADD_FAILURE() << r.error().message(); co_return; }
    EXPECT_TRUE(co_await send_packet((*r)[0], "01"));
    EXPECT_TRUE(co_await send_packet((*r)[0], "02"));
    EXPECT_TRUE(co_await fake->until([&] { return data_frames(*fake).size() >= 1; }));
    for (int i = 0; i < 5; ++i) rig.clock.advance(10ms);
    // Receiving the d0 packet proves that the not-ready report ahead of it was handled, so the
    // clock steps that follow really test the held-back state.
    co_await fake->command(std::string("SEND c00f00c0c01f03c0c000d0c0"));  // not ready, then a round trip
    (void)co_await rig.received();
    for (int i = 0; i < 5; ++i) rig.clock.advance(10ms);
    co_await fake->command(std::string("SEND c0c0"));
    EXPECT_EQ(data_frames(*fake), (std::vector<std::string>{"03 01"}));
    co_await fake->command(std::string("SEND c00f01c0"));
    // The interface waits on the manual clock while the serial traffic takes real time, so the
    // loop steps the one and bounds itself by the other.
    for (auto end = std::chrono::steady_clock::now() + kWait;
         data_frames(*fake).size() < 2 && std::chrono::steady_clock::now() < end;) {
      rig.clock.advance(10ms);
      co_await fake->command(std::string("SEND c0c0"));  // a round trip reads what the stand-in saw
    }
    EXPECT_EQ(data_frames(*fake), (std::vector<std::string>{"03 01", "03 02"}));
    if (fake) co_await fake->quit();
  }());
}

TEST(FerroxMultiInterfaces, StationIdGoesOnceToEveryPortAfterTraffic) {
  // The limit is 32 bytes inclusive: 32 still gives a beacon on each of the two ports, while 33
  // disables them but leaves the interfaces working.
  const struct {
    std::size_t callsign_len;
    std::size_t beacons;
  } cases[] = {{6, 2}, {32, 2}, {33, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.callsign_len);
    RunRig rig;
    log::MemorySink sink(log::Level::Error);
    rig.rt.block_on([&]() -> asio::awaitable<void> {
      auto fake = co_await multi_modem(rig.link());
      if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
      FerroxMultiConfig config = two_radios(fake->port());
      config.id_interval = 600;
      config.id_callsign = Bytes(c.callsign_len, 'N');
      const std::string call = platform::hex::encode(*config.id_callsign);
      Ids ids{80, 81};
      auto r = co_await rig.spawn(config, ids);
      if (!r) { ADD_FAILURE() << r.error().message(); co_return; }
      if (c.callsign_len > 32) {
        const auto err = sink.find("id_callsign exceeds 32 bytes, beaconing disabled");
        EXPECT_TRUE(err && err->field("len") == "33");
      }
      // 700 s is past the 600 s interval, so a beacon driven by time alone would show up in the
      // final list.
      rig.clock.advance(700s);  // no traffic yet: no beacon
      // Traffic on B alone starts the interval, yet the beacon is expected on A's port too.
      EXPECT_TRUE(co_await send_packet((*r)[1], "99"));
      EXPECT_TRUE(co_await fake->until([&] { return data_frames(*fake).size() >= 1; }));
      rig.clock.advance(599s);
      rig.clock.advance(1s);
      const std::size_t want = 1 + c.beacons;
      // Nudges the clock until the beacons are read, for at most 2 s of real time. With the
      // 33-byte callsign only the data frame is wanted, which is already there, so the loop ends
      // at once.
      for (auto end = std::chrono::steady_clock::now() + 2s;
           data_frames(*fake).size() < want && std::chrono::steady_clock::now() < end;) {
        co_await fake->command(std::string("SEND c0c0"));
        rig.clock.advance(1s);
      }
      // Two further intervals without new traffic must bring no second beacon.
      rig.clock.advance(1200s);
      co_await fake->command(std::string("SEND c0c0"));
      std::vector<std::string> expected{"05 99"};
      // The packet comes first, then the callsign on port 3 and on port 5, in configuration order.
      if (c.beacons > 0) expected.insert(expected.end(), {"03 " + call, "05 " + call});
      EXPECT_EQ(data_frames(*fake), expected);
      if (fake) co_await fake->quit();
    }());
  }
}

TEST(FerroxMultiInterfaces, SpawnFailuresPastTheChecks) {
  // The messages nest: the interface error's prefix, then the step that failed (open or startup),
  // then the text of the start-up itself.
  const struct {
    const char* knob;  // stand-in command, or nullptr for a port nobody serves
    std::string outcome;
  } cases[] = {
      {nullptr, "send failed: FerroxMulti open: No such file or directory"},
      {"FIRMWARE 1 73", "send failed: FerroxMulti startup: FerroxMulti firmware 1.73 is below required 1.74"},
      {"MUTE 08", "send failed: FerroxMulti startup: FerroxMulti startup validation timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    RunRig rig;
    rig.rt.block_on([&]() -> asio::awaitable<void> {
      std::optional<FakeModem> fake;
      // A name inside the rig's own directory that nothing creates, so the open fails with a
      // predictable error.
      std::string port = rig.link() + ".absent";
      if (c.knob) {
        fake = co_await multi_modem(rig.link());
        if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
        co_await fake->command(std::string(c.knob));
        port = fake->port();
      }
      Ids ids{90, 91};
      auto r = co_await rig.spawn(two_radios(port), ids);
      EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.outcome);
      if (fake) co_await fake->quit();
    }());
  }
}

// A burst of received packets waits for the routing actor instead of being dropped, an endless
// frame is cut by the deframer's bound, and a flood of bad selections leaves a thinned trace.
TEST(FerroxMultiInterfaces, FloodsAreHeldBackCutOrThinned) {
  RunRig rig;
  log::MemorySink sink(log::Level::Warn);
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await multi_modem(rig.link());
    if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
    Ids ids{95, 96};
    auto r = co_await rig.spawn(two_radios(fake->port()), ids);
    if (!r) { ADD_FAILURE() << r.error().message(); co_return; }
    constexpr int kPackets = 300;  // well past both channels' 64
    // A single selection of port 5 covers the whole burst.
    std::string burst = "SEND c01f05c0";
    // Encodes the index in two bytes, so 299 becomes 0363. The first byte runs from 01 to 03 and
    // the second from 00 to 63, well clear of the delimiter.
    const auto body = [](int i) { return fmt::format("{:02x}{:02x}", i / 100 + 1, i % 100); };  // no byte to escape
    for (int i = 0; i < kPackets; ++i) burst += "c000" + body(i) + "c0";
    co_await fake->command(burst);
    // Nothing is read until the whole burst has been sent, so the reader has to hold packets back.
    // The exact body for each index catches loss, repeats and reordering alike.
    for (int i = 0; i < kPackets; ++i) {
      auto got = co_await rig.received();
      if (!got) { ADD_FAILURE() << "packet " << i << " missing"; co_return; }
      EXPECT_EQ(got->id, 96u);
      EXPECT_EQ(platform::hex::encode(got->packet), body(i));
    }
    std::string selections = "SEND ";
    // Port 0b is 11, out of range. During start-up a single one of these is fatal; on a running
    // modem it is only logged.
    for (int i = 0; i < 200; ++i) selections += "c01f0bc0";
    co_await fake->command(selections);
    // 600 KiB of 11 bytes with no closing delimiter.
    co_await fake->command("SEND c000" + std::string(2 * (600 * 1024), '1'));
    // The leading c0 ends the endless frame. Port 3 has to be selected anew, so that the packet is
    // credited to A.
    co_await fake->command(std::string("SEND c01f03c0c00077c0"));
    auto got = co_await rig.received();
    if (!got) { ADD_FAILURE() << "the packet after the endless frame did not arrive"; co_return; }
    EXPECT_EQ(got->id, 95u);
    EXPECT_EQ(got->packet, (Bytes{0x77}));
    // The packet just received came after the 200 bad selections, so they have been handled by
    // now. At least one warning must remain, but no more than 16.
    const std::size_t warned = sink.count("FerroxMulti selected an invalid virtual port");
    EXPECT_GE(warned, 1u);
    EXPECT_LE(warned, 16u);
    EXPECT_TRUE((*r)[0].online->load());
    if (fake) co_await fake->quit();
  }());
}

}  // namespace
}  // namespace cvn::interface::ferrox_multi_run_test
