/*
 * Tests the function that turns one interface configuration into running handles, and the
 * functions that turn serial and radio configurations into device settings. The fixture runs each
 * spawn as a task and gets back either a list of handles or one line of error text. The caller
 * supplies the first id; in these cases only the multi-radio kind draws more from the shared
 * counter, and they stay drawn after a failure. The settings tests need no runtime and compare the
 * converted records field by field.
 */
#include "cvn/node/spawner.hpp"

#include "cvn/interface/traits.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/node/interface_registry.hpp"
#include "cvn/test/interface.hpp"
#include "cvn/test/support.hpp"

#include <gtest/gtest.h>

namespace cvn::node::spawner_test {
namespace {

namespace log = platform::log;

class Spawner : public testing::Test {
 public:
  // Declared first, so it is built before the members below and destroyed after them.
  log::MemorySink sink{log::Level::Debug};
  cvn::test::InterfaceFixture f;
  // Reads 1 until an id is drawn; the tests below count draws from that value.
  interface::SharedCounter ids = interface::make_interface_id_counter();
  std::pair<interface::AcceptedSender, interface::AcceptedReceiver> accepted = interface::make_accepted_channel();
  cvn::test::TempDir dir;

  // Waits for the spawn's result. The given id goes to the first interface, while the shared
  // counter serves any further ones the configuration needs.
  SpawnResult spawn(InterfaceConfig config, std::uint64_t id) {
    return f.in_task(spawn_interface_with_ferrox_startup_options(std::move(config), id, f.main, ids, accepted.first,
                                                                 nullptr, dir.path(), {}, f.rt.clock()));
  }
};

TEST_F(Spawner, FailuresComeBackAsOneLineNamingTheKind) {
  InterfaceConfig::I2P lonely;
  lonely.name = "garlic";
  auto i2p = spawn(InterfaceConfig{lonely}, 4);
  ASSERT_FALSE(i2p);
  EXPECT_EQ(i2p.error(), "I2PInterface 'garlic': requires 'connectable' or 'peers'");

  // A port already taken by the test.
  auto taken = f.in_task(platform::TcpListener::bind("127.0.0.1:0"));
  // The listener stays in scope until the spawn is over; closing it earlier would free the port
  // and let the server bind.
  ASSERT_TRUE(taken);
  const std::uint16_t port = taken->local_addr().value().port();
  auto server = spawn(InterfaceConfig{InterfaceConfig::TcpServer{interface::TcpServerConfig("gw", "127.0.0.1", port)}}, 5);
  ASSERT_FALSE(server);
  EXPECT_TRUE(server.error().starts_with("TCP server: I/O error: ")) << server.error();

  InterfaceConfig::Local home;
  home.name = "Home";
  home.port = 1;
  EXPECT_EQ(local_socket_path(dir.path(), "Home"), (dir.path() / "corvanix_Home.sock").string());
  auto local = spawn(InterfaceConfig{home}, 6);
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().starts_with("Local: I/O error: ")) << local.error();
}

TEST_F(Spawner, EachKindGivesOneHandleWithoutDriverCarryingTheGivenId) {
  InterfaceConfig::I2P both;
  both.name = "garlic";
  both.connectable = true;
  // A connectable side and two peers still count as one interface, so a single handle is expected.
  both.peers = {"peer-a", "peer-b"};
  both.i2p_sam_port = 1;
  InterfaceConfig::Backbone listener;
  listener.name = "bb";
  listener.port = 0;
  const std::vector<std::pair<const char*, InterfaceConfig>> cases{
      {"tcp server", InterfaceConfig{InterfaceConfig::TcpServer{interface::TcpServerConfig("gw", "127.0.0.1", 0)}}},
      {"i2p server", InterfaceConfig{both}},
      {"backbone server", InterfaceConfig{listener}},
  };
  // The ids run 40, 41, 42, well away from the counter's 1, so a handle carrying a drawn id would
  // be noticed.
  std::uint64_t id = 40;
  for (const auto& [what, config] : cases) {
    SCOPED_TRACE(what);
    auto r = spawn(config, id);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].handle.interface_id, id);
    EXPECT_FALSE((*r)[0].driver);
    (*r)[0].handle.task.abort();
    ++id;
  }
  // The backbone server without a listen address takes every IPv4 address.
  bool any = false;
  // Searches the values of all fields, so the check does not depend on which record or key holds
  // the address.
  for (const auto& rec : sink.records()) {
    for (const auto& [k, v] : rec.fields) {
      if (v.starts_with("0.0.0.0:")) any = true;
    }
  }
  EXPECT_TRUE(any);
  EXPECT_EQ(*ids, 1u);  // the spawner itself draws no ids
}


// --- serial-line and radio-modem kinds --------------------------------------------------------

TEST(SerialSettings, KissTimingsBecomeTensOfMillisecondsCappedAt255) {
  // The first three columns are the configured milliseconds, the last three the bytes expected.
  // Division drops the remainder, so 15 becomes 1 and 2549 becomes 254. The cap must come before
  // the narrowing to eight bits: 5000 gives 500, which would otherwise wrap to 244 instead of
  // stopping at 255.
  const struct {
    std::uint32_t preamble, txtail, slottime;
    std::uint8_t txdelay, tail, slot;
  } cases[] = {
      {350, 20, 20, 35, 2, 2},  // the defaults
      {5000, 20, 20, 255, 2, 2},
      {3000, 5000, 2550, 255, 255, 255},
      {15, 9, 2559, 1, 0, 255},
      {5, 0, 10, 0, 0, 1},
      {4294967295u, 2560, 2549, 255, 255, 254},
  };
  for (const auto& c : cases) {
    InterfaceConfig::Kiss k;
    k.name = "tnc";
    k.port = "/dev/ttyUSB1";
    k.preamble = c.preamble;
    k.txtail = c.txtail;
    k.slottime = c.slottime;
    const auto s = kiss_settings(k);
    EXPECT_EQ(s.preamble, c.txdelay) << c.preamble;
    EXPECT_EQ(s.txtail, c.tail) << c.txtail;
    EXPECT_EQ(s.slottime, c.slot) << c.slottime;
    EXPECT_EQ(s.persistence, 64);
  }
}

TEST(SerialSettings, EachKindCopiesItsRecord) {
  InterfaceConfig::Serial serial;
  serial.name = "line";
  serial.port = "/dev/ttyS0";
  serial.speed = 19200;
  serial.parity = "E";
  // Neither 9 data bits nor 3 stop bits is taken as given; the conversion falls back to eight and
  // one instead of failing.
  serial.data_bits = 9;
  serial.stop_bits = 3;
  serial.mode = interface::InterfaceMode::Roaming;
  const auto line = serial_settings(serial);
  EXPECT_EQ(line.name, "line");
  EXPECT_EQ(line.port, "/dev/ttyS0");
  EXPECT_EQ(line.speed, 19200u);
  EXPECT_EQ(line.parity, interface::Parity::Even);
  EXPECT_EQ(line.data_bits, interface::DataBits::Eight);
  EXPECT_EQ(line.stop_bits, interface::StopBits::One);
  EXPECT_EQ(line.mode, interface::InterfaceMode::Roaming);

  InterfaceConfig::Kiss kiss;
  kiss.name = "tnc";
  kiss.port = "/nonexistent/ttyCVN1";
  kiss.port = "p";
  kiss.speed = 1200;
  kiss.parity = "odd";
  kiss.data_bits = 7;
  kiss.stop_bits = 2;
  kiss.persistence = 200;
  kiss.flow_control = true;
  kiss.id_interval = 600;
  kiss.id_callsign = "N0CALL";
  const auto tnc = kiss_settings(kiss);
  EXPECT_EQ(tnc.speed, 1200u);
  EXPECT_EQ(tnc.parity, interface::Parity::Odd);
  EXPECT_EQ(tnc.data_bits, interface::DataBits::Seven);
  EXPECT_EQ(tnc.stop_bits, interface::StopBits::Two);
  EXPECT_EQ(tnc.persistence, 200);
  EXPECT_TRUE(tnc.flow_control);
  EXPECT_EQ(tnc.id_interval, 600u);
  EXPECT_EQ(tnc.id_callsign, Bytes({'N', '0', 'C', 'A', 'L', 'L'}));

  // AX.25 keeps milliseconds; the medium converts them itself.
  InterfaceConfig::Ax25Kiss ax;
  ax.name = "ax";
  ax.port = "p";
  ax.callsign = "n0call";
  ax.port = "/nonexistent/ttyCVN2";
  ax.ssid = 7;
  ax.parity = "e";
  ax.data_bits = 7;
  // Unlike the two kinds above, this one keeps parity and data bits as the text and number given.
  // The timings were left unset, so the defaults of 350 and 20 arrive undivided, while the
  // callsign is put in upper case.
  const auto packet = ax25kiss_settings(ax);
  EXPECT_EQ(packet.callsign, "N0CALL");
  EXPECT_EQ(packet.ssid, 7);
  EXPECT_EQ(packet.preamble, 350);
  EXPECT_EQ(packet.txtail, 20);
  EXPECT_EQ(packet.slottime, 20);
  EXPECT_EQ(packet.persistence, 64);
  EXPECT_EQ(packet.parity, "e");
  EXPECT_EQ(packet.data_bits, 7);

  InterfaceConfig::FerroxMulti multi;
  multi.name = "multi";
  multi.port = "/dev/ttyACM0";
  multi.speed = 57600;
  multi.id_callsign = "N0CALL";
  FerroxSubInterfaceConfig high;
  high.name = "High";
  high.vport = 4;
  // Larger than 2147483647, so it would not survive a signed 32-bit field on the way.
  high.frequency = 2400000000;
  high.bandwidth = 812500;
  high.spreading_factor = 10;
  high.coding_rate = 7;
  high.txpower = 10;
  high.airtime_limit_short = 5.0F;
  high.outgoing = false;
  high.flow_control = true;
  high.mode = interface::InterfaceMode::Gateway;
  // A copy of high with a smaller vport, placed second, so sorting by vport would swap the two and
  // be caught.
  FerroxSubInterfaceConfig low = high;
  low.name = "Low";
  low.vport = 1;
  multi.subinterfaces = {high, low};
  const auto modem = ferrox_multi_settings(multi);
  EXPECT_EQ(modem.speed, 57600u);
  EXPECT_EQ(modem.id_callsign, Bytes({'N', '0', 'C', 'A', 'L', 'L'}));
  ASSERT_EQ(modem.subinterfaces.size(), 2u);
  EXPECT_EQ(modem.subinterfaces[0].name, "High");  // the list keeps its order
  EXPECT_EQ(modem.subinterfaces[1].vport, 1);
  const auto& radio = modem.subinterfaces[0];
  EXPECT_EQ(radio.vport, 4);
  EXPECT_EQ(radio.frequency, 2400000000u);
  EXPECT_EQ(radio.bandwidth, 812500u);
  EXPECT_EQ(radio.spreading_factor, 10);
  EXPECT_EQ(radio.coding_rate, 7);
  EXPECT_EQ(radio.tx_power, 10);
  EXPECT_EQ(radio.airtime_limit_short, 5.0F);
  // Left unset above, so it must arrive as absent and not as a limit of zero.
  EXPECT_FALSE(radio.airtime_limit_long);
  EXPECT_FALSE(radio.outgoing);
  EXPECT_TRUE(radio.flow_control);
  EXPECT_EQ(radio.mode, interface::InterfaceMode::Gateway);
}

// Builds a radio with plausible settings, so that the tests using it fail for the cause they want:
// the port that does not open, or the number of radios.
FerroxSubInterfaceConfig radio(std::string name, std::uint8_t vport) {
  FerroxSubInterfaceConfig c;
  c.name = std::move(name);
  c.vport = vport;
  c.frequency = 868000000;
  c.bandwidth = 125000;
  c.spreading_factor = 7;
  c.coding_rate = 5;
  c.txpower = 14;
  return c;
}

TEST_F(Spawner, SerialAndRadioKindsFailWithTheirKindsTextAndReserveNothing) {
  InterfaceRegistry registry(f.rt.clock());
  InterfaceConfig::Serial serial;
  serial.name = "line";
  serial.port = "/nonexistent/ttyCVN0";
  InterfaceConfig::Kiss kiss;
  kiss.name = "tnc";
  kiss.port = "/nonexistent/ttyCVN1";
  InterfaceConfig::Ax25Kiss ax;
  ax.name = "ax";
  ax.callsign = "n0call";
  ax.port = "/nonexistent/ttyCVN2";
  // The expected message shows 'AB' because the callsign is put in upper case before its length is
  // checked.
  InterfaceConfig::Ax25Kiss short_call = ax;
  short_call.callsign = "ab";
  FerroxInterfaceConfig modem;
  modem.name = "modem";
  // This record is not spawned itself; it is the base for the two copies below, each broken in one
  // field.
  modem.port = "tcp://127.0.0.1";
  modem.frequency = 868000000;
  modem.bandwidth = 125000;
  modem.spreading_factor = 7;
  modem.coding_rate = 5;
  modem.txpower = 14;
  FerroxInterfaceConfig no_host = modem;
  no_host.port = "tcp://";
  FerroxInterfaceConfig off_band = modem;
  off_band.frequency = 100;
  InterfaceConfig::FerroxMulti multi;
  multi.name = "multi";
  multi.subinterfaces = {radio("A", 0), radio("B", 1), radio("C", 2)};
  InterfaceConfig::FerroxMulti empty;
  empty.name = "quiet";

  const struct {
    InterfaceConfig config;
    const char* text;
    // The first radio takes the caller's id and each further one draws its own, so three radios
    // draw two. A configuration without radios is refused before any draw.
    std::uint64_t ids_drawn;
  } cases[] = {
      {{serial}, "Serial: send failed: serial open: No such file or directory", 0},
      {{kiss}, "KISS: send failed: kiss serial open: No such file or directory", 0},
      {{ax}, "AX25KISS: send failed: ax25kiss serial open: No such file or directory", 0},
      {{short_call}, "AX25KISS: invalid configuration: ax25kiss config: Invalid callsign 'AB': must be 3-6 characters", 0},
      {{InterfaceConfig::Ferrox{no_host}}, "Ferrox: send failed: ferrox port parse: missing TCP host", 0},
      {{InterfaceConfig::Ferrox{off_band}},
       "Ferrox: invalid value for 'modem.frequency': 100 is outside 137000000..=3000000000", 0},
      {{multi}, "FerroxMulti: send failed: FerroxMulti open: No such file or directory", 2},
      {{empty}, "FerroxMultiInterface 'quiet': no sub-interfaces configured", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto permit = registry.acquire_spawn_permit();  // held across the spawn as start-up holds it
    ASSERT_TRUE(permit.has_value());
    const std::uint64_t before = *ids;
    auto r = spawn(c.config, 7);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(*ids - before, c.ids_drawn);  // drawn ids are not given back
    EXPECT_EQ(registry.record_count(), 0u);
  }
  // Each permit is a local of the loop body, so all eight have been released by now.
  EXPECT_EQ(registry.spawn_permit_count(), 0u);
  EXPECT_TRUE(registry.is_open());
}

// The ids are drawn before the number of radios is checked: eleven draws on top of the starting
// value 1 leave the counter at 12, though the spawn fails.
TEST_F(Spawner, TwelveRadiosDrawElevenIdsThenFailInsideTheModemsSpawn) {
  InterfaceConfig::FerroxMulti multi;
  multi.name = "multi";
  // The twelfth radio wraps round to vport 0 (11 % 11) and repeats the first one's, yet the error
  // reported is the count.
  for (std::uint8_t i = 0; i < 12; ++i) multi.subinterfaces.push_back(radio("r" + std::to_string(i), i % 11));
  auto r = spawn(InterfaceConfig{multi}, 40);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "FerroxMulti: invalid configuration: FerroxMulti: 12 sub-interfaces exceeds max 11");
  EXPECT_EQ(*ids, 12u);
}

}  // namespace
}  // namespace cvn::node::spawner_test
