// The Ferrox modem's writer and driver against a stand-in modem (tests/tools/fake_modem.py) behind
// a pseudo-terminal or a loopback TCP listener. Port calls block on real devices, so these tests
// run a threaded runtime; the driver's pauses, deadlines, the writer's tick and the idle probe run
// on the rig's manual clock, and every wait for the modem is bounded.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cvn/interface/ferrox.hpp"
#include "cvn/interface/ferrox/writer.hpp"
#include "cvn/interface/ferrox_protocol.hpp"
#include "cvn/interface/kiss.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/test/interface.hpp"
#include "fake_modem.hpp"

namespace cvn::interface::ferrox_driver_test {
namespace {

using namespace std::chrono_literals;
namespace log = platform::log;
using transport::TransportMessage;

using fake_modem::kWait;

// Product 0x10, model 0x22, nine more identity bytes, then hashlib.md5(identity).digest().
constexpr const char* kModemIdentity = "102201020304050607080918874eb5b7441488e8caf16d18b91c7e";

std::string capability_image(bool tamper) {
  Bytes img = *platform::hex::decode(kModemIdentity);
  img.resize(156, 0x00);
  img[155] = 0x73;
  if (tamper) img[5] ^= 0x01;
  return platform::hex::encode(img);
}

std::string hex_of(const Bytes& b) { return platform::hex::encode(b); }
std::string frame_hex(std::uint8_t command, const Bytes& payload) { return hex_of(kiss::frame_with_command(command, payload)); }

using fake_modem::FakeModem;

struct Received {
  Bytes packet;
  transport::PacketMetrics metrics;
};

Received received_of(const transport::InboundPacket& packet) { return Received{*packet.raw, packet.metrics}; }

// Plays the routing actor: accepts registrations, passes inbound packets and their metrics on.
asio::awaitable<void> modem_actor(platform::mpsc::Receiver<TransportMessage> rx, platform::mpsc::Sender<Received> out) {
  while (auto msg = co_await rx.recv()) {
    if (auto* reg = std::get_if<TransportMessage::RegisterInterface>(&msg->value)) {
      reg->entry->owner.mark_registered();
      continue;
    }
    TransportMessage inner = transport::unwrap_event(std::move(*msg));
    if (auto* in = std::get_if<TransportMessage::Inbound>(&inner.value)) {
      Received got = received_of(in->packet);
      (void)co_await out.send(std::move(got));
    }
  }
}

// Until `pred` holds on the driver's snapshot; the last snapshot seen either way.
asio::awaitable<FerroxRuntimeSnapshot> snapshot_until(const FerroxDriverHandle& driver,
                                                      std::function<bool(const FerroxRuntimeSnapshot&)> pred) {
  FerroxSnapshotReceiver rx = driver.snapshots();
  auto wait = [&]() -> asio::awaitable<void> {
    while (!pred(*rx.borrow_and_update())) {
      if (!co_await rx.changed()) co_return;
    }
  };
  (void)co_await platform::timeout(kWait, wait());
  co_return *rx.borrow();
}

bool in_state(const FerroxRuntimeSnapshot& s, FerroxDriverState state) { return s.state == state; }

// Until the earliest wait on the clock is `d` from now (the driver's pause, the writer's tick).
bool parked_for(const platform::ManualClock& clock, platform::Duration d) {
  return clock.wait_for_deadline_at(clock.now() + d, kWait);
}

// Until `n` records carry the message, woken by the sink as each record arrives.
bool logged(const log::MemorySink& sink, std::string_view message, std::size_t n = 1) {
  return sink.wait_for_count(message, n, kWait);
}

struct Rig {
  platform::ManualClock clock;
  platform::Runtime rt{platform::Runtime::Options{.worker_threads = 2}};
  std::pair<transport::TransportMessageSender, platform::mpsc::Receiver<TransportMessage>> main_channel =
      platform::mpsc::channel<TransportMessage>(64).value();
  std::pair<platform::mpsc::Sender<Received>, platform::mpsc::Receiver<Received>> inbound =
      platform::mpsc::channel<Received>(64).value();
  platform::JoinHandle<void> actor = rt.spawn(modem_actor(std::move(main_channel.second), inbound.first));
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("cvn-ferrox-" + std::to_string(::getpid()) + "-" +
                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));

  Rig() { std::filesystem::create_directories(dir); }
  ~Rig() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string link(const std::string& name) const { return (dir / name).string(); }

  asio::awaitable<std::expected<SpawnedFerroxInterface, FerroxSpawnError>> spawn(FerroxConfig config, std::uint64_t id,
                                                                                 bool strict = false) {
    auto r = co_await ferrox::spawn_ferrox_interface_with_driver_and_options(
        std::move(config), main_channel.first, id, FerroxStartupOptions{.strict = strict}, clock);
    if (r) {
      EXPECT_TRUE(test::register_handle(main_channel.first, r->handle));
    }
    co_return r;
  }

  asio::awaitable<std::optional<Received>> received() {
    auto next = co_await platform::timeout(kWait, inbound.second.recv());
    if (!next || !*next) co_return std::nullopt;
    co_return std::move(**next);
  }
};

FerroxConfig modem_config(std::string port, std::string name = "modem") {
  FerroxConfig c(std::move(name), std::move(port));
  return c;  // 868 MHz, 125 kHz, SF 7, CR 5, 14 dBm
}

// The modem's reports for the default settings, the radio on, and (last) the TX power again.
const std::vector<std::string> kReportsBeforeOn = {
    frame_hex(0x08, {0x46}),
    frame_hex(0x50, {0x01, 0x34}),
    frame_hex(0x01, {0x33, 0xBC, 0xA1, 0x00}),  // 868,000,000
    frame_hex(0x02, {0x00, 0x01, 0xE8, 0x48}),  // 125,000
    frame_hex(0x04, {0x07}),
    frame_hex(0x05, {0x05}),
    frame_hex(0x03, {0x0E}),
};

asio::awaitable<void> stop_driver(SpawnedFerroxInterface& s) {
  s.driver.request_shutdown();
  (void)co_await platform::timeout(kWait, s.handle.task.join());
}

TEST(FerroxDriver, OnAirBitrates) {
  const struct {
    std::uint8_t sf, cr;
    std::uint32_t bw;
    std::uint64_t bps;
  } cases[] = {{7, 5, 125'000, 5468}, {12, 8, 7'800, 11}, {0, 5, 125'000, 0}, {7, 0, 125'000, 0}, {7, 5, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(ferrox::ferrox_on_air_bitrate(c.sf, c.cr, c.bw), c.bps) << int(c.sf) << "/" << int(c.cr) << "/" << c.bw;
  }
}

// Connecting, Connected, Ready; online only after the TX power report that follows radio-on; a
// queued packet goes out as a data frame; a received one carries the strength report before it.
TEST(FerroxDriver, GoesReadyCarriesPacketsBothWaysOverPtyAndTcp) {
  const std::string radio_on = "SEND " + frame_hex(0x06, {0x01});
  const std::string tx_power_again = "SEND " + frame_hex(0x03, {0x0E});
  const Bytes inbound_packet{0xAA, 0xBB};
  const std::string strength_then_packet =
      "SEND " + frame_hex(0x23, {0x64}) + frame_hex(0x24, {0xF8}) + frame_hex(0x00, inbound_packet);
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "pty");
    Rig rig;
    const std::string modem_link = rig.link("modem");
  rig.rt.block_on([&]() -> asio::awaitable<void> {
      auto fake = co_await FakeModem::start(tcp, modem_link);
      if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
      co_await fake->command(std::string("SILENT 1"));  // the reports come from the test, one by one
      auto s = co_await rig.spawn(modem_config(fake->port()), 21);
      if (!s) { ADD_FAILURE() << s.error().message(); co_return; }
      EXPECT_EQ(s->handle.bitrate, 5468u);
      EXPECT_EQ(s->handle.mtu, 508u);
      EXPECT_EQ(s->driver.snapshot().transport, tcp ? 1 : 0);
      auto snap = co_await snapshot_until(s->driver, [](const auto& x) { return in_state(x, FerroxDriverState::Connected); });
      EXPECT_EQ(snap.state, FerroxDriverState::Connected);
      EXPECT_EQ(snap.connection_number, 1u);
      // The plain start-up wrote the detect and init sequences.
      EXPECT_TRUE(co_await fake->until([&] { return fake->count("06 01") == 1 && fake->frames().back() == "03 0e"; }));

      for (const auto& r : kReportsBeforeOn) co_await fake->command("SEND " + r);
      co_await fake->command(radio_on);
      snap = co_await snapshot_until(s->driver, [](const auto& x) { return x.radio_state == 1; });
      EXPECT_EQ(snap.state, FerroxDriverState::Connected);  // the TX power was reported before radio-on
      EXPECT_EQ(snap.settings_check, 1);
      EXPECT_FALSE(s->handle.online->load());
      co_await fake->command(tx_power_again);
      snap = co_await snapshot_until(s->driver, [](const auto& x) { return in_state(x, FerroxDriverState::Ready); });
      EXPECT_EQ(snap.state, FerroxDriverState::Ready);
      EXPECT_TRUE(s->handle.online->load());

      const Bytes packet{0x01, 0xC0, 0x02, 0xDB};
      EXPECT_TRUE(s->handle.outbound_queue.try_send(make_shared_bytes(packet)));
      EXPECT_TRUE(co_await fake->until([&] { return fake->count("00 01c002db") == 1; }));
      EXPECT_NE(fake->wire().find("c00001dbdc02dbddc0"), std::string::npos);

      co_await fake->command(strength_then_packet);
      auto got = co_await rig.received();
      if (!got) { ADD_FAILURE() << "no inbound packet"; co_return; }
      EXPECT_EQ(got->packet, inbound_packet);
      EXPECT_EQ(got->metrics.rssi, std::optional<float>(100.0f - 157.0f));
      EXPECT_EQ(got->metrics.snr, std::optional<float>(-2.0f));
      EXPECT_EQ(s->handle.rx_bytes->load(), 2u);

      co_await stop_driver(*s);
      // Counted when the write returned, which may come after the modem has read the frame: read
      // once the driver and its writer have ended.
      EXPECT_EQ(s->handle.tx_bytes->load(), packet.size());
      co_await fake->quit();
    }());
  }
}

// A dropped connection ends the generation with a read error; the next attempt comes 5 s later and
// a packet queued meanwhile goes out through the next generation.
TEST(FerroxDriver, ReconnectsFiveSecondsAfterALostConnection) {
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "pty");
    log::MemorySink sink(log::Level::Info);
    Rig rig;
    const std::string modem_link = rig.link("modem");
  rig.rt.block_on([&]() -> asio::awaitable<void> {
      auto fake = co_await FakeModem::start(tcp, modem_link);
      if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
      auto s = co_await rig.spawn(modem_config(fake->port()), 22);
      if (!s) { ADD_FAILURE() << s.error().message(); co_return; }
      auto snap = co_await snapshot_until(s->driver, [](const auto& x) { return in_state(x, FerroxDriverState::Ready); });
      EXPECT_EQ(snap.state, FerroxDriverState::Ready);

      co_await fake->command(std::string("DROP"));
      snap = co_await snapshot_until(s->driver, [](const auto& x) { return in_state(x, FerroxDriverState::Disconnected); });
      EXPECT_EQ(snap.reason, FerroxStopReason::ConnectionLost);
      EXPECT_EQ(snap.connection_losses, 1u);
      EXPECT_TRUE(logged(sink, "Ferrox read error"));
      EXPECT_FALSE(s->handle.online->load());
      const Bytes packet{0x42, 0x43};
      EXPECT_TRUE(s->handle.outbound_queue.try_send(make_shared_bytes(packet)));

      EXPECT_TRUE(parked_for(rig.clock, ferrox::kFerroxReconnectPause));
      rig.clock.advance(ferrox::kFerroxReconnectPause - 1ms);
      EXPECT_TRUE(parked_for(rig.clock, 1ms));
      EXPECT_EQ(s->driver.snapshot().total_reconnect_attempts, 0u);
      rig.clock.advance(1ms);
      snap = co_await snapshot_until(s->driver, [](const auto& x) { return in_state(x, FerroxDriverState::Ready); });
      EXPECT_EQ(snap.state, FerroxDriverState::Ready);
      EXPECT_EQ(snap.connection_number, 2u);
      EXPECT_EQ(snap.total_reconnect_attempts, 1u);
      // The packet waited in the writer for readiness; the writer looks again on its next tick.
      EXPECT_TRUE(parked_for(rig.clock, ferrox::kFerroxWriterTick));
      rig.clock.advance(ferrox::kFerroxWriterTick);
      EXPECT_TRUE(co_await fake->until([&] { return fake->count("00 4243") == 1; }));

      co_await stop_driver(*s);
      co_await fake->quit();
    }());
  }
}

// A stop request writes the detach sequence and ends the driver well within the owner's grace.
TEST(FerroxDriver, StopRequestDetachesAndEnds) {
  log::MemorySink sink(log::Level::Debug);
  Rig rig;
  const std::string modem_link = rig.link("modem");
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeModem::start(false, modem_link);
    if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
    auto s = co_await rig.spawn(modem_config(fake->port()), 23);
    if (!s) { ADD_FAILURE() << s.error().message(); co_return; }
    (void)co_await snapshot_until(s->driver, [](const auto& x) { return in_state(x, FerroxDriverState::Ready); });
    EXPECT_EQ(ferrox_stop_registry_len(), 1u);
    s->driver.request_shutdown();
    const auto started = std::chrono::steady_clock::now();
    auto joined = co_await platform::timeout(kWait, s->handle.task.join());
    EXPECT_TRUE(joined.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(co_await fake->until([&] { return fake->wire().ends_with("c00600c0c00affc0"); })) << fake->wire() << [&] {
      std::string out;
      for (const auto& r : sink.records()) out += "\n" + std::string(r.message);
      return out;
    }();
    const FerroxRuntimeSnapshot snap = s->driver.snapshot();
    EXPECT_EQ(snap.state, FerroxDriverState::Stopped);
    EXPECT_EQ(snap.reason, FerroxStopReason::StopRequested);
    EXPECT_EQ(ferrox_stop_registry_len(), 0u);
    co_await fake->quit();
  }());
}

// Strict start-up: a tampered image fails the spawn; a silent modem gives a driver that retries; a
// frequency report 101 Hz off stops the driver with the rejection after a detach.
TEST(FerroxDriver, StrictStartUp) {
  const std::string good = capability_image(false);
  const std::string tampered = capability_image(true);
  enum class Want { SpawnFails, Retries, Rejected };
  const struct {
    const char* what;
    std::string setup;
    Want want;
  } cases[] = {
      {"tampered image", "CAPS " + tampered, Want::SpawnFails},
      {"silent modem", "SILENT 1", Want::Retries},
      {"frequency 101 Hz off", "FREQ_OFFSET 101", Want::Rejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::MemorySink sink(log::Level::Info);
    Rig rig;
    const std::string modem_link = rig.link("modem");
    const std::string caps = "CAPS " + good;
    rig.rt.block_on([&]() -> asio::awaitable<void> {
      auto fake = co_await FakeModem::start(false, modem_link);
      if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
      co_await fake->command(caps);
      co_await fake->command(c.setup);
      auto spawn = platform::Runtime::current()->spawn(rig.spawn(modem_config(fake->port()), 24, true));
      if (c.want == Want::Retries) {
        // The check's 5 s run on the rig's clock, which the test moves once the request is out. The
        // clock stays put from the failure on: the driver's reconnect pause starts from the instant
        // it parks, and a step taken after that (before the spawn is seen to end) would move it.
        EXPECT_TRUE(co_await fake->until([&] { return fake->count("51 00") == 1; }));
        const auto failed = [&] { return sink.count("Ferrox startup failed, retrying periodically") > 0; };
        for (int i = 0; i < 100 && !spawn.is_finished() && !failed(); ++i) {
          rig.clock.advance(100ms);
          co_await platform::sleep(5ms);
        }
      }
      auto joined = co_await platform::timeout(kWait, spawn.join());
      if (!joined || !*joined) { ADD_FAILURE() << "spawn did not end"; co_return; }
      auto& s = **joined;
      if (c.want == Want::SpawnFails) {
        EXPECT_FALSE(s.has_value());
        if (!s) {
          EXPECT_EQ(s.error().message(), "invalid Ferrox EEPROM capability image: Ferrox identity checksum is invalid");
        }
      } else if (c.want == Want::Retries) {
        if (!s) { ADD_FAILURE() << s.error().message(); co_return; }
        EXPECT_TRUE(logged(sink, "Ferrox startup failed, retrying periodically"));
        auto snap = s->driver.snapshot();
        EXPECT_EQ(snap.state, FerroxDriverState::Disconnected);
        EXPECT_EQ(snap.reason, FerroxStopReason::ConnectFailed);
        EXPECT_TRUE(parked_for(rig.clock, ferrox::kFerroxReconnectPause));
        rig.clock.advance(ferrox::kFerroxReconnectPause);
        snap = co_await snapshot_until(s->driver, [](const auto& x) { return x.total_reconnect_attempts == 1; });
        EXPECT_EQ(snap.total_reconnect_attempts, 1u);
        EXPECT_TRUE(co_await fake->until([&] { return fake->count("51 00") == 2; }));
        EXPECT_FALSE(s->handle.task.is_finished());
        co_await stop_driver(*s);
        EXPECT_EQ(s->driver.snapshot().state, FerroxDriverState::Stopped);
      } else {
        if (!s) { ADD_FAILURE() << s.error().message(); co_return; }
        auto snap = co_await snapshot_until(s->driver, [](const auto& x) { return in_state(x, FerroxDriverState::Stopped); });
        EXPECT_EQ(snap.reason, FerroxStopReason::ConfigurationRejected);
        EXPECT_EQ(snap.configuration_rejection, std::optional<std::uint8_t>(2));  // the frequency
        EXPECT_TRUE(co_await fake->until([&] { return fake->wire().ends_with("c00600c0c00affc0"); }));
        EXPECT_TRUE(logged(sink, "Ferrox rejected the configured settings"));
        auto ended = co_await platform::timeout(kWait, s->handle.task.join());
        EXPECT_TRUE(ended.has_value());
      }
      co_await fake->quit();
    }());
  }
}

// A port that cannot be opened still gives an interface, whose driver tries again 5 s later; an
// overlong callsign disables the beacon with an error.
TEST(FerroxDriver, UnopenablePortRetriesAndLongCallsignsAreRefused) {
  log::MemorySink sink(log::Level::Info);
  Rig rig;
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    FerroxConfig c = modem_config(rig.link("absent"));
    c.id_interval = 600;
    c.id_callsign = std::string(33, 'N');
    auto s = co_await rig.spawn(c, 25);
    if (!s) { ADD_FAILURE() << s.error().message(); co_return; }
    EXPECT_TRUE(logged(sink, "Ferrox port unavailable, retrying periodically"));
    EXPECT_EQ(sink.count("id_callsign exceeds 32 bytes, beaconing disabled"), 1u);
    auto snap = s->driver.snapshot();
    EXPECT_EQ(snap.state, FerroxDriverState::Disconnected);
    EXPECT_EQ(snap.reason, FerroxStopReason::ConnectFailed);
    EXPECT_EQ(snap.port_failure, FerroxPortFailure::NotFound);
    EXPECT_EQ(snap.connection_number, 0u);
    EXPECT_EQ(snap.total_reconnect_attempts, 0u);
    EXPECT_FALSE(s->handle.online->load());
    EXPECT_TRUE(parked_for(rig.clock, ferrox::kFerroxReconnectPause));
    rig.clock.advance(ferrox::kFerroxReconnectPause);
    EXPECT_TRUE(logged(sink, "Ferrox reconnect failed"));
    EXPECT_EQ(s->driver.snapshot().total_reconnect_attempts, 1u);
    EXPECT_TRUE(parked_for(rig.clock, ferrox::kFerroxReconnectPause));
    co_await stop_driver(*s);  // during the pause: it ends without the clock moving
    EXPECT_TRUE(s->handle.task.is_finished());
    EXPECT_EQ(sink.count("Ferrox stop requested during reconnect backoff"), 1u);
    EXPECT_EQ(s->driver.snapshot().state, FerroxDriverState::Stopped);
    EXPECT_EQ(s->driver.snapshot().reason, FerroxStopReason::StopRequested);

    FerroxConfig fits = modem_config(rig.link("absent"), "fits");
    fits.id_interval = 600;
    fits.id_callsign = std::string(32, 'N');
    auto f = co_await rig.spawn(fits, 26);
    if (!f) { ADD_FAILURE() << f.error().message(); co_return; }
    EXPECT_EQ(sink.count("id_callsign exceeds 32 bytes, beaconing disabled"), 1u);
    co_await stop_driver(*f);
  }());
}

// On idle TCP a detect sequence goes out 3.5 s after the last write, never on a serial port.
TEST(FerroxDriver, IdleTcpProbesEveryThreeAndAHalfSeconds) {
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "pty");
    Rig rig;
    const std::string modem_link = rig.link("modem");
    rig.rt.block_on([&]() -> asio::awaitable<void> {
      auto fake = co_await FakeModem::start(tcp, modem_link);
      if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
      auto s = co_await rig.spawn(modem_config(fake->port()), 27);
      if (!s) { ADD_FAILURE() << s.error().message(); co_return; }
      (void)co_await snapshot_until(s->driver, [](const auto& x) { return in_state(x, FerroxDriverState::Ready); });
      const std::string detect = "08 73";
      EXPECT_TRUE(co_await fake->until([&] { return fake->count(detect) == 1; }));
      for (int round = 1; round <= 2; ++round) {
        EXPECT_TRUE(parked_for(rig.clock, ferrox::kFerroxWriterTick));
        if (tcp) {
          rig.clock.advance(ferrox::kFerroxProbeInterval - 1ms);
          EXPECT_TRUE(parked_for(rig.clock, 1ms));  // the probe is 1 ms away
          rig.clock.advance(1ms);
          EXPECT_TRUE(co_await fake->until([&] { return fake->count(detect) == 1u + round; }));
        } else {
          rig.clock.advance(ferrox::kFerroxProbeInterval);
        }
      }
      // A packet written after the waits shows that nothing else went out before it.
      EXPECT_TRUE(parked_for(rig.clock, ferrox::kFerroxWriterTick));
      EXPECT_TRUE(s->handle.outbound_queue.try_send(make_shared_bytes(Bytes{0x05})));
      EXPECT_TRUE(co_await fake->until([&] { return fake->count("00 05") == 1; }));
      EXPECT_EQ(fake->count(detect), tcp ? 3u : 1u);
      co_await stop_driver(*s);
      co_await fake->quit();
    }());
  }
}

// With flow control the first packet goes at once and the next waits for a ready report.
TEST(FerroxDriver, FlowControlWaitsForReadyReports) {
  const std::string ready_report = "SEND " + frame_hex(0x0F, {0x01});
  Rig rig;
  const std::string modem_link = rig.link("modem");
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeModem::start(false, modem_link);
    if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
    FerroxConfig c = modem_config(fake->port());
    c.flow_control = true;
    auto s = co_await rig.spawn(c, 28);
    if (!s) { ADD_FAILURE() << s.error().message(); co_return; }
    (void)co_await snapshot_until(s->driver, [](const auto& x) { return in_state(x, FerroxDriverState::Ready); });
    EXPECT_TRUE(s->handle.outbound_queue.try_send(make_shared_bytes(Bytes{0x01})));
    EXPECT_TRUE(s->handle.outbound_queue.try_send(make_shared_bytes(Bytes{0x02})));
    EXPECT_TRUE(co_await fake->until([&] { return fake->count("00 01") == 1; }));
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(parked_for(rig.clock, ferrox::kFerroxWriterTick));
      rig.clock.advance(ferrox::kFerroxWriterTick);
    }
    EXPECT_TRUE(parked_for(rig.clock, ferrox::kFerroxWriterTick));
    EXPECT_EQ(fake->count("00 02"), 0u);
    co_await fake->command(ready_report);
    (void)co_await snapshot_until(s->driver, [](const auto& x) { return x.ready == 1; });
    rig.clock.advance(ferrox::kFerroxWriterTick);
    EXPECT_TRUE(co_await fake->until([&] { return fake->count("00 02") == 1; }));
    co_await stop_driver(*s);
    co_await fake->quit();
  }());
}

// The writer on its own: a control request overtakes a packet queued before it, and finishing a
// writer whose modem has stopped reading returns well within the cleanup bound. (A drain on a
// pseudo-terminal returns at once, so the writer is held up by writes the modem no longer takes.)
TEST(FerroxWriter, ControlGoesFirstAndAStuckWriterFinishesQuickly) {
  Rig rig;
  const std::string modem_link = rig.link("modem");
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeModem::start(false, modem_link);
    if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
    co_await fake->command(std::string("SILENT 1"));
    auto stream = ferrox::FerroxStream::open_serial(fake->port(), 115200);
    if (!stream) { ADD_FAILURE() << stream.error().message(); co_return; }
    ferrox::FerroxWriterContext ctx;
    ctx.interface_id = 29;
    ctx.tx_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    ctx.port_usable = std::make_shared<std::atomic<bool>>(true);
    ctx.online = std::make_shared<std::atomic<bool>>(false);
    auto writer = ferrox::spawn_ferrox_generation_writer(*stream, ctx, rig.clock);
    if (!writer) { ADD_FAILURE() << writer.error().message(); co_return; }
    EXPECT_TRUE(writer->packets->try_send(make_shared_bytes(Bytes{0x07})));
    EXPECT_TRUE(parked_for(rig.clock, ferrox::kFerroxWriterTick));  // the packet waits for readiness
    auto r = co_await ferrox::request_ferrox_startup_write(*writer->control, ferrox::build_detect_sequence(),
                                                           ferrox::FerroxWritePhase::Detect, rig.clock);
    EXPECT_TRUE(r.has_value());
    ctx.online->store(true);
    rig.clock.advance(ferrox::kFerroxWriterTick);
    EXPECT_TRUE(co_await fake->until([&] { return fake->count("00 07") == 1; }));
    EXPECT_EQ(fake->frames().front(), std::string("08 73"));

    co_await fake->command(std::string("PAUSE"));
    const Bytes big(4096, 0x11);
    std::uint64_t before = ctx.tx_bytes->load();
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(writer->packets->try_send(make_shared_bytes(big)));
    for (auto end = std::chrono::steady_clock::now() + kWait;
         ctx.tx_bytes->load() == before && std::chrono::steady_clock::now() < end;) {
      co_await platform::sleep(1ms);
    }
    EXPECT_GT(ctx.tx_bytes->load(), before);  // writing has begun; the modem takes nothing more
    const auto started = std::chrono::steady_clock::now();
    const bool abnormal = co_await ferrox::finish_ferrox_writer(std::move(*writer), rig.clock);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 600ms);
    EXPECT_FALSE(abnormal);
    co_await fake->quit();
  }());
}

// A stop whose interrupt runs after the writer looked at its cancel flag, but before its blocking
// write began (the flag is left unset here, as the writer had already passed it): the write must
// not begin, since nothing could cut it short any more; the writer ends as cancelled instead.
TEST(FerroxWriter, NoWriteBeginsOnceTheInterruptHasRun) {
  Rig rig;
  const std::string modem_link = rig.link("modem");
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeModem::start(false, modem_link);
    if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
    auto stream = ferrox::FerroxStream::open_serial(fake->port(), 115200);
    if (!stream) { ADD_FAILURE() << stream.error().message(); co_return; }
    ferrox::FerroxWriterContext ctx;
    ctx.interface_id = 31;
    ctx.tx_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    ctx.port_usable = std::make_shared<std::atomic<bool>>(true);
    ctx.online = std::make_shared<std::atomic<bool>>(true);
    auto writer = ferrox::spawn_ferrox_generation_writer(*stream, ctx, rig.clock);
    if (!writer) { ADD_FAILURE() << writer.error().message(); co_return; }
    EXPECT_TRUE(parked_for(rig.clock, ferrox::kFerroxWriterTick));
    writer->interrupt.interrupt();
    EXPECT_TRUE(writer->packets->try_send(make_shared_bytes(Bytes{0x07})));
    auto joined = co_await platform::timeout(kWait, writer->task.join());
    EXPECT_TRUE(joined && *joined && **joined && ***joined == ferrox::FerroxWriterExit::Cancelled);
    EXPECT_EQ(ctx.tx_bytes->load(), 0u);
    if (!joined) {
      writer->cancel();
      writer->task.abort();
    }
    co_await fake->quit();
  }());
}

// The station-ID beacon goes out only once a packet has gone out and the interval has passed since.
TEST(FerroxWriter, BeaconFollowsTheFirstPacketAfterTheInterval) {
  Rig rig;
  const std::string modem_link = rig.link("modem");
  const std::string beacon = "00 " + hex_of(Bytes{'N', '0', 'C', 'V', 'N'});
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeModem::start(false, modem_link);
    if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
    auto stream = ferrox::FerroxStream::open_serial(fake->port(), 115200);
    if (!stream) { ADD_FAILURE() << stream.error().message(); co_return; }
    ferrox::FerroxWriterContext ctx;
    ctx.interface_id = 30;
    ctx.beacon = ferrox::FerroxBeacon{std::chrono::seconds(600), make_shared_bytes(Bytes{'N', '0', 'C', 'V', 'N'})};
    ctx.tx_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    ctx.port_usable = std::make_shared<std::atomic<bool>>(true);
    ctx.online = std::make_shared<std::atomic<bool>>(true);
    auto writer = ferrox::spawn_ferrox_generation_writer(*stream, ctx, rig.clock);
    if (!writer) { ADD_FAILURE() << writer.error().message(); co_return; }
    auto send_and_see = [&](std::uint8_t b) -> asio::awaitable<bool> {
      EXPECT_TRUE(writer->packets->try_send(make_shared_bytes(Bytes{b})));
      co_return co_await fake->until([&] { return fake->count("00 0" + std::to_string(b)) == 1; });
    };
    EXPECT_TRUE(parked_for(rig.clock, ferrox::kFerroxWriterTick));
    rig.clock.advance(std::chrono::seconds(601));  // nothing has gone out yet: no beacon
    EXPECT_TRUE(co_await send_and_see(1));
    EXPECT_EQ(fake->count(beacon), 0u);
    EXPECT_TRUE(parked_for(rig.clock, ferrox::kFerroxWriterTick));
    rig.clock.advance(std::chrono::seconds(600));
    EXPECT_TRUE(co_await fake->until([&] { return fake->count(beacon) == 1; }));
    EXPECT_TRUE(parked_for(rig.clock, ferrox::kFerroxWriterTick));
    rig.clock.advance(std::chrono::seconds(600));  // the beacon cleared the first transmission
    EXPECT_TRUE(co_await send_and_see(2));
    EXPECT_EQ(fake->count(beacon), 1u);
    EXPECT_EQ(ctx.tx_bytes->load(), 2u + 5u);
    (void)co_await ferrox::finish_ferrox_writer(std::move(*writer), rig.clock);
    co_await fake->quit();
  }());
}

// A modem that floods the host: received packets wait for the routing actor instead of piling up,
// none is lost, and a frame that never ends is cut at the deframer's bound without ending the
// connection.
Bytes two_bytes(int i) { return Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}; }

TEST(FerroxDriver, FloodsWaitForTheActorAndAnEndlessFrameIsCut) {
  constexpr int kPackets = 300;
  std::string burst = "SEND ";
  for (int i = 0; i < kPackets; ++i) {
    burst += frame_hex(0x00, two_bytes(i));
  }
  const std::string endless = "SEND c000" + std::string(2 * (600 * 1024), '1');
  const Bytes last{0x77};
  const std::string after = "SEND " + frame_hex(0x00, last);
  Rig rig;
  const std::string modem_link = rig.link("modem");
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeModem::start(false, modem_link);
    if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
    auto s = co_await rig.spawn(modem_config(fake->port()), 32);
    if (!s) { ADD_FAILURE() << s.error().message(); co_return; }
    (void)co_await snapshot_until(s->driver, [](const auto& x) { return in_state(x, FerroxDriverState::Ready); });
    co_await fake->command(burst);  // more than the actor's and the relay's channels hold
    for (int i = 0; i < kPackets; ++i) {
      auto got = co_await rig.received();
      if (!got) { ADD_FAILURE() << "packet " << i << " did not arrive"; co_return; }
      const Bytes want = two_bytes(i);
      EXPECT_EQ(got->packet, want);
    }
    co_await fake->command(endless);
    co_await fake->command(after);
    auto got = co_await rig.received();
    if (!got) { ADD_FAILURE() << "the packet after the endless frame did not arrive"; co_return; }
    EXPECT_EQ(got->packet, last);
    EXPECT_EQ(s->driver.snapshot().state, FerroxDriverState::Ready);
    EXPECT_EQ(s->driver.snapshot().connection_losses, 0u);
    co_await stop_driver(*s);
    co_await fake->quit();
  }());
}

// With the routing actor gone the driver ends at the next received packet, for good.
TEST(FerroxDriver, ClosedActorChannelEndsTheDriver) {
  const std::string packet = "SEND " + frame_hex(0x00, Bytes{0x01, 0x02});
  log::MemorySink sink(log::Level::Info);
  Rig rig;
  const std::string modem_link = rig.link("modem");
  rig.rt.block_on([&]() -> asio::awaitable<void> {
    auto fake = co_await FakeModem::start(false, modem_link);
    if (!fake) { ADD_FAILURE() << "fake modem did not start"; co_return; }
    auto s = co_await rig.spawn(modem_config(fake->port()), 33);
    if (!s) { ADD_FAILURE() << s.error().message(); co_return; }
    (void)co_await snapshot_until(s->driver, [](const auto& x) { return in_state(x, FerroxDriverState::Ready); });
    rig.actor.abort();
    (void)co_await rig.actor.join();
    co_await fake->command(packet);
    auto snap = co_await snapshot_until(s->driver, [](const auto& x) { return in_state(x, FerroxDriverState::Stopped); });
    EXPECT_EQ(snap.reason, FerroxStopReason::TransportClosed);
    EXPECT_TRUE(logged(sink, "transport channel closed"));
    EXPECT_FALSE(s->handle.online->load());
    auto ended = co_await platform::timeout(kWait, s->handle.task.join());
    EXPECT_TRUE(ended.has_value());
    co_await fake->quit();
  }());
}

}  // namespace
}  // namespace cvn::interface::ferrox_driver_test
