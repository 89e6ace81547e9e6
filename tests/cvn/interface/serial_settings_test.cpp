// Settings records of the serial-line and radio-modem media: line parameters, the AX.25 and modem
// checks with their texts, the driver's stop state, and the multi-port modem's spawn checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cvn/interface/ax25kiss.hpp"
#include "cvn/interface/ferrox.hpp"
#include "cvn/interface/ferrox_driver.hpp"
#include "cvn/interface/ferrox_multi.hpp"
#include "cvn/interface/serial.hpp"
#include "cvn/test/interface.hpp"

namespace cvn::interface::serial_settings_test {
namespace {

// Values outside the known ones fall back instead of failing: data bits to eight, parity to none,
// stop bits to one. So 9, "o", 0 becomes eight, odd, one. Parity ignores case but must match as a
// whole, which is why "evens" means none.
TEST(SerialParamsFrom, MapsEveryValueAndDefaultsTheRest) {
  const struct {
    std::uint8_t data_bits;
    const char* parity;
    std::uint8_t stop_bits;
    SerialParams want;
  } cases[] = {
      {8, "N", 1, {DataBits::Eight, Parity::None, StopBits::One}},
      {5, "e", 2, {DataBits::Five, Parity::Even, StopBits::Two}},
      {6, "EVEN", 1, {DataBits::Six, Parity::Even, StopBits::One}},
      {7, "E", 3, {DataBits::Seven, Parity::Even, StopBits::One}},
      {9, "o", 0, {DataBits::Eight, Parity::Odd, StopBits::One}},
      {4, "Odd", 2, {DataBits::Eight, Parity::Odd, StopBits::Two}},
      {0, "", 1, {DataBits::Eight, Parity::None, StopBits::One}},
      {8, "none", 1, {DataBits::Eight, Parity::None, StopBits::One}},
      {8, "mark", 1, {DataBits::Eight, Parity::None, StopBits::One}},
      {8, "evens", 1, {DataBits::Eight, Parity::None, StopBits::One}},
  };
  for (const auto& c : cases) {
    // The casts make the numbers readable in a failure message, as a uint8_t would be streamed as
    // a character.
    EXPECT_EQ(serial::serial_params_from(c.data_bits, c.parity, c.stop_bits), c.want)
        << int(c.data_bits) << " " << c.parity << " " << int(c.stop_bits);
  }
}

// The constructor already upper-cases the callsign, so the error texts quote 'AB' for the input
// "ab". Construction accepts bad values; they are reported by validate().
TEST(AX25KISSConfig, DefaultsUpperCaseCallsignAndChecks) {
  const AX25KISSConfig d("radio", "/dev/ttyUSB0", "n0call", 3);
  EXPECT_EQ(d.callsign, "N0CALL");
  EXPECT_EQ(d.dst_callsign, "APZCVN");
  EXPECT_EQ(d.dst_ssid, 0);
  EXPECT_EQ(d.speed, 9600u);
  EXPECT_EQ(d.parity, "N");
  EXPECT_EQ(d.preamble, 350);
  EXPECT_EQ(d.txtail, 20);
  EXPECT_EQ(d.slottime, 20);
  EXPECT_EQ(d.persistence, 64);
  EXPECT_EQ(d.data_bits, 8);
  EXPECT_EQ(d.stop_bits, 1);
  EXPECT_FALSE(d.flow_control);
  EXPECT_EQ(d.mode, InterfaceMode::Full);

  const struct {
    const char* callsign;
    std::uint8_t ssid;
    const char* outcome;
  } cases[] = {
      {"abc", 0, "ok"},
      {"ab1cde", 15, "ok"},
      {"ab", 0, "Invalid callsign 'AB': must be 3-6 characters"},
      {"abcdefg", 0, "Invalid callsign 'ABCDEFG': must be 3-6 characters"},
      {"", 0, "Invalid callsign '': must be 3-6 characters"},
      {"abcd", 16, "Invalid SSID 16: must be 0-15"},
      {"ab", 16, "Invalid callsign 'AB': must be 3-6 characters"},  // the callsign is checked first
  };
  for (const auto& c : cases) {
    const auto r = AX25KISSConfig("r", "p", c.callsign, c.ssid).validate();
    // error() may be read only when the result holds no value, so success is turned into the text
    // "ok" first.
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.outcome) << c.callsign;
  }
}

// Folds a result into one string, so a table row can check the field and the message together. The
// field's text can differ from the member's name: spreading_factor is reported as
// "spreadingfactor".
std::string validation(const FerroxConfig& c) {
  const auto r = c.validate();
  if (r) return "ok";
  return std::string(to_string(r.error().field())) + ": " + r.error().message();
}

// Both ends of each range are accepted, as the first two rows show. With several bad fields one
// error is returned: a frequency of 3000000001 together with a power of 99 reports the frequency.
TEST(FerroxConfig, BoundsAcceptedAndTheFirstBadFieldReported) {
  const FerroxConfig d("modem", "tcp://host");
  EXPECT_EQ(d.speed, 115200u);
  EXPECT_EQ(d.frequency, 868000000u);
  EXPECT_EQ(d.bandwidth, 125000u);
  EXPECT_EQ(d.spreading_factor, 7);
  EXPECT_EQ(d.coding_rate, 5);
  EXPECT_EQ(d.tx_power, 14);
  EXPECT_FALSE(d.airtime_limit_short || d.airtime_limit_long || d.id_interval || d.id_callsign);
  EXPECT_EQ(validation(d), "ok");

  using Edit = void (*)(FerroxConfig&);
  // The lambdas capture nothing and so convert to plain function pointers. The upper frequency,
  // 3,000,000,000, does not fit a signed 32-bit integer, so the field must stay unsigned or wider.
  // NaN has a row of its own because comparisons with it are false and a plain range test could
  // let it through.
  const struct {
    Edit edit;
    const char* outcome;
  } cases[] = {
      {[](FerroxConfig& c) { c.frequency = 137000000; c.bandwidth = 7800; c.spreading_factor = 5; c.coding_rate = 5;
                             c.tx_power = 0; c.airtime_limit_short = 0.0F; c.airtime_limit_long = 100.0F; },
       "ok"},
      {[](FerroxConfig& c) { c.frequency = 3000000000; c.bandwidth = 1625000; c.spreading_factor = 12;
                             c.coding_rate = 8; c.tx_power = 37; },
       "ok"},
      {[](FerroxConfig& c) { c.frequency = 100; }, "frequency: 100 is outside 137000000..=3000000000"},
      {[](FerroxConfig& c) { c.frequency = 3000000001; c.tx_power = 99; },
       "frequency: 3000000001 is outside 137000000..=3000000000"},
      {[](FerroxConfig& c) { c.bandwidth = 7799; }, "bandwidth: 7799 is outside 7800..=1625000"},
      {[](FerroxConfig& c) { c.spreading_factor = 13; }, "spreadingfactor: 13 is outside 5..=12"},
      {[](FerroxConfig& c) { c.coding_rate = 4; }, "codingrate: 4 is outside 5..=8"},
      {[](FerroxConfig& c) { c.tx_power = 38; }, "txpower: 38 is outside 0..=37"},
      {[](FerroxConfig& c) { c.airtime_limit_short = std::numeric_limits<float>::quiet_NaN(); },
       "airtime_limit_short: must be finite, got NaN"},
      {[](FerroxConfig& c) { c.airtime_limit_short = 100.5F; }, "airtime_limit_short: 100.5 is outside 0..=100"},
      {[](FerroxConfig& c) { c.airtime_limit_long = -std::numeric_limits<float>::infinity(); },
       "airtime_limit_long: must be finite, got -inf"},
      {[](FerroxConfig& c) { c.airtime_limit_long = -0.25F; }, "airtime_limit_long: -0.25 is outside 0..=100"},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh valid configuration, so the edited fields are the sole cause of
    // its outcome.
    FerroxConfig config("modem", "/dev/ttyACM0");
    c.edit(config);
    EXPECT_EQ(validation(config), c.outcome);
    // The radio settings make the same checks but for the airtime limits.
    const auto radio = FerroxRadioSettings::from(config).validate();
    // Built in the same form as validation() makes it, so both results can be held against the one
    // expected text.
    const std::string radio_text = radio ? "ok" : std::string(to_string(radio.error().field())) + ": " + radio.error().message();
    // A row that starts with "airtime" must pass here, while a frequency row must give the
    // identical text. This works as long as an airtime row does not break a radio field as well.
    EXPECT_EQ(radio_text, std::string_view(c.outcome).starts_with("airtime") ? "ok" : c.outcome);
  }
}

// Here an error is a finished sentence naming the sub-interface, not a field with a message. The
// second row breaks power and bandwidth together and expects the power, which fixes the order of
// those two checks.
TEST(SubInterfaceConfig, ChecksInOrderNamingTheSubInterface) {
  using Edit = void (*)(SubInterfaceConfig&);
  const struct {
    Edit edit;
    const char* outcome;
  } cases[] = {
      {[](SubInterfaceConfig&) {}, "ok"},
      {[](SubInterfaceConfig& c) { c.tx_power = 38; c.bandwidth = 1; }, "Invalid TX power 38 for sub-interface High"},
      {[](SubInterfaceConfig& c) { c.bandwidth = 1625001; }, "Invalid bandwidth 1625001 for sub-interface High"},
      {[](SubInterfaceConfig& c) { c.spreading_factor = 4; }, "Invalid spreading factor 4 for sub-interface High"},
      {[](SubInterfaceConfig& c) { c.coding_rate = 9; }, "Invalid coding rate 9 for sub-interface High"},
      {[](SubInterfaceConfig& c) { c.airtime_limit_short = std::nanf(""); },
       "Invalid short-term airtime limit NaN for sub-interface High"},
      {[](SubInterfaceConfig& c) { c.airtime_limit_long = 100.5F; },
       "Invalid long-term airtime limit 100.5 for sub-interface High"},
      {[](SubInterfaceConfig& c) { c.vport = 11; }, "Virtual port 11 is outside 0..10 for sub-interface High"},
  };
  for (const auto& c : cases) {
    // Valid as it stands, which the row with the empty edit confirms, so the other outcomes come
    // from their edits.
    SubInterfaceConfig sub("High", 3, 915000000);
    c.edit(sub);
    const auto r = sub.validate();
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.outcome);
  }
}

// Copies of a handle share one state: a request through either is seen by both, and the second
// request adds no message to the channel.
TEST(FerroxDriverHandle, OneStopMessageHoweverOftenAskedAndReleasingStopsNothing) {
  auto [handle, stop_rx] = FerroxDriverHandle::create();
  const FerroxDriverHandle copy = handle;
  EXPECT_FALSE(copy.shutdown_requested());
  handle.request_shutdown();
  copy.request_shutdown();
  EXPECT_TRUE(handle.shutdown_requested());
  EXPECT_TRUE(copy.same_driver(handle));
  EXPECT_TRUE(stop_rx.try_recv().has_value());
  // The first read took the single stop message, so two requests must leave nothing more to read.
  EXPECT_FALSE(stop_rx.try_recv().has_value());

  // Releasing a handle posts no stop.
  auto [other, other_rx] = FerroxDriverHandle::create();
  // Each create() makes a driver of its own, so handles from different calls do not compare as the
  // same.
  EXPECT_FALSE(other.same_driver(handle));
  { const FerroxDriverHandle gone = std::move(other); }
  // The handle was moved into the inner block and destroyed there, yet the receiver finds no
  // message: a stop has to be requested explicitly.
  EXPECT_FALSE(other_rx.try_recv().has_value());
}

class MultiSpawn : public testing::Test {
 public:
  cvn::test::InterfaceFixture f;

  std::string spawn(std::vector<SubInterfaceConfig> subs, std::vector<std::uint64_t> ids) {
    // The device path does not exist, so a list that passes the checks still ends in an error, the
    // one from opening the line. That tells refused lists from accepted ones without hardware.
    FerroxMultiConfig config("multi", "/nonexistent/ttyACM0");
    config.subinterfaces = std::move(subs);
    auto r = f.in_task(ferrox_multi::spawn_ferrox_multi_interface(std::move(config), std::move(ids), f.main));
    return r ? "ok" : r.error().message();
  }
};

TEST_F(MultiSpawn, ChecksTheListBeforeTouchingTheLine) {
  // Gives n valid entries named r0, r1 and so on, with virtual ports 0 to n - 1, so a fault comes
  // from what a case changes or from the length itself.
  const auto subs = [](std::size_t n) {
    std::vector<SubInterfaceConfig> out;
    for (std::size_t i = 0; i < n; ++i) out.emplace_back("r" + std::to_string(i), static_cast<std::uint8_t>(i), 868000000);
    return out;
  };
  // The ids are all equal. Eleven of them still get as far as opening the line below, so these
  // checks look at their number and not at their values.
  const auto ids = [](std::size_t n) { return std::vector<std::uint64_t>(n, 5); };
  EXPECT_EQ(spawn({}, {}), "invalid configuration: FerroxMulti: no sub-interfaces configured");
  EXPECT_EQ(spawn(subs(2), ids(3)), "invalid configuration: FerroxMulti: 3 IDs provided but 2 sub-interfaces configured");
  // The twelfth entry also has port 11, outside 0..10, but the length is reported, so it is
  // checked before the single entries.
  EXPECT_EQ(spawn(subs(12), ids(12)), "invalid configuration: FerroxMulti: 12 sub-interfaces exceeds max 11");
  auto bad = subs(2);
  bad[1].coding_rate = 9;
  EXPECT_EQ(spawn(bad, ids(2)), "invalid configuration: FerroxMulti config: Invalid coding rate 9 for sub-interface r1");
  auto twice = subs(3);
  // The third entry moves from port 2 to port 1, which r1 already has. Each entry is valid alone,
  // so this fault shows up only when the list is looked at as a whole.
  twice[2].vport = 1;
  EXPECT_EQ(spawn(twice, ids(3)), "invalid configuration: FerroxMulti config: virtual port 1 is configured more than once");
  // Eleven entries, on ports 0 to 10, are the most allowed. They pass the checks, and the error
  // now comes from the attempt to open the device.
  EXPECT_EQ(spawn(subs(11), ids(11)), "send failed: FerroxMulti open: No such file or directory");
}

}  // namespace
}  // namespace cvn::interface::serial_settings_test
