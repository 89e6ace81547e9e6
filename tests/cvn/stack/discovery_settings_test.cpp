// The discovery settings start-up derives from an interface's subsection, and the mode a
// discoverable interface is switched to.
#include "cvn/stack/discovery_settings.hpp"

#include "cvn/node/configured_interfaces.hpp"
#include "cvn/platform/log.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace cvn::stack::discovery_settings_test {
namespace {

namespace log = platform::log;
using transport::discovery::DiscoveryInterfaceConfig;

// A working server to append keys to. Its listen address is the wildcard, so reachable_on stays
// empty unless a row sets it, and the closing newline lets a row add its own lines.
const char* const kTcpServer = "type = TCPServerInterface\nlisten_ip = 0.0.0.0\nlisten_port = 4242\n";
// The radio counterpart, whose own frequency and spreading factor some rows override with
// discovery keys.
const char* const kModem =
    "type = FerroxInterface\nport = /dev/ttyACM0\nfrequency = 868000000\nbandwidth = 125000\nspreadingfactor = 7\n"
    "codingrate = 5\ntxpower = 14\n";

// The discovery settings of the single interface `body` describes (enabled, named "If").
std::optional<DiscoveryInterfaceConfig> settings_of(const std::string& body, bool transport = false) {
  // The body lands under the [[If]] heading, so it must consist of key lines only.
  auto cfg = config::Config::parse("[interfaces]\n[[If]]\nenabled = yes\n" + body);
  // An EXPECT with an explicit return, because ASSERT works only in functions that return void.
  // The failure has to be recorded here, since an empty result is also the right answer for an
  // interface that is not announced.
  EXPECT_TRUE(cfg.has_value());
  if (!cfg) return std::nullopt;
  auto ifaces = node::synthesize_interfaces(*cfg, true);
  EXPECT_TRUE(ifaces.has_value());
  // The error test comes first, so the size is not read from a failed result; front() below relies
  // on there being one interface.
  if (!ifaces || ifaces->size() != 1) {
    ADD_FAILURE() << "not one interface";
    return std::nullopt;
  }
  auto post_init = node::get_post_init_for_config(*cfg, ifaces->front());
  EXPECT_TRUE(post_init.has_value());
  if (!post_init) return std::nullopt;
  return discovery_config_for_interface(*cfg, ifaces->front(), *post_init, transport);
}

TEST(DiscoverySettings, KeysAndKindFallbacks) {
  struct Row {
    const char* what;
    std::string body;
    // Receives the whole optional, so a row can also require that there are no settings.
    std::function<void(const std::optional<DiscoveryInterfaceConfig>&)> check;
  };
  // The plain interval keys are in minutes and the result is in seconds: 30 gives 1800, while
  // 0.001 is 0.06 s and is raised to 1. A value of 1e300 does not fit and becomes the largest
  // 64-bit number.
  const std::vector<Row> rows = {
      {"wildcard listen address", std::string(kTcpServer) + "discoverable = yes\n",
       [](const auto& d) {
         // A failed ASSERT leaves only this lambda, so the remaining rows still run.
         ASSERT_TRUE(d);
         EXPECT_EQ(d->interface_type, "TCPServerInterface");
         EXPECT_EQ(d->name, "If");
         EXPECT_EQ(d->reachable_on, std::nullopt);
         EXPECT_EQ(d->port, 4242);
         // Six hours (6 × 3600 s), used when no interval key is present.
         EXPECT_EQ(d->announce_interval, 21600u);
         // The default, which the row with an unparsable value falls back to as well.
         EXPECT_EQ(d->stamp_value, 16u);
         EXPECT_FALSE(d->encrypt);
         EXPECT_FALSE(d->ifac_netname);
       }},
      {"reachable_on trimmed", std::string(kTcpServer) + "discoverable = yes\nreachable_on = \"  node.example  \"\n",
       [](const auto& d) {
         ASSERT_TRUE(d);
         EXPECT_EQ(d->reachable_on, "node.example");
       }},
      {"blank discovery_reachable_on does not fall back",
       std::string(kTcpServer) + "discoverable = yes\ndiscovery_reachable_on = \"   \"\nreachable_on = 10.1.2.3\n",
       [](const auto& d) {
         ASSERT_TRUE(d);
         EXPECT_EQ(d->reachable_on, std::nullopt);
       }},
      {"usable listen address", "type = TCPServerInterface\nlisten_ip = 10.0.0.7\nlisten_port = 1\ndiscoverable = yes\n",
       [](const auto& d) {
         ASSERT_TRUE(d);
         // With no reachable key set, a listen address that is not a wildcard serves as the
         // address to announce.
         EXPECT_EQ(d->reachable_on, "10.0.0.7");
       }},
      {"not discoverable", kTcpServer, [](const auto& d) { EXPECT_FALSE(d); }},
      {"TCP client without KISS framing",
       "type = TCPClientInterface\ntarget_host = peer.example\ntarget_port = 4242\ndiscoverable = yes\n",
       [](const auto& d) { EXPECT_FALSE(d); }},
      {"TCP client with KISS framing",
       "type = TCPClientInterface\ntarget_host = peer.example\ntarget_port = 4343\nkiss_framing = yes\ndiscoverable = yes\n",
       [](const auto& d) {
         ASSERT_TRUE(d);
         EXPECT_EQ(d->interface_type, "TCPClientInterface");
         // A client is announced by its target host and port, because it has no listen address of
         // its own.
         EXPECT_EQ(d->reachable_on, "peer.example");
         EXPECT_EQ(d->port, 4343);
       }},
      {"UDP is never announced", "type = UDPInterface\ndiscoverable = yes\n", [](const auto& d) { EXPECT_FALSE(d); }},
      {"interval in minutes", std::string(kTcpServer) + "discoverable = yes\ndiscovery_announce_interval = 30\n",
       [](const auto& d) { EXPECT_EQ(d->announce_interval, 1800u); }},
      {"tiny interval raised to 1 s", std::string(kTcpServer) + "discoverable = yes\nannounce_interval = 0.001\n",
       [](const auto& d) { EXPECT_EQ(d->announce_interval, 1u); }},
      {"seconds key wins and 0 becomes 1",
       std::string(kTcpServer) +
           "discoverable = yes\ndiscovery_announce_interval_secs = 0\ndiscovery_announce_interval = 30\nannounce_interval = 9\n",
       [](const auto& d) { EXPECT_EQ(d->announce_interval, 1u); }},
      {"huge interval saturates", std::string(kTcpServer) + "discoverable = yes\nannounce_interval = 1e300\n",
       [](const auto& d) { EXPECT_EQ(d->announce_interval, std::numeric_limits<std::uint64_t>::max()); }},
      {"stamp value capped", std::string(kTcpServer) + "discoverable = yes\ndiscovery_stamp_value = 300\n",
       [](const auto& d) { EXPECT_EQ(d->stamp_value, 255u); }},
      {"unparsable stamp value", std::string(kTcpServer) + "discoverable = yes\ndiscovery_stamp_value = lots\n",
       [](const auto& d) { EXPECT_EQ(d->stamp_value, 16u); }},
      {"publish_ifac without a network", std::string(kTcpServer) + "discoverable = yes\npublish_ifac = yes\n",
       [](const auto& d) {
         // Asking to publish is not enough: without a network name and passphrase, both fields
         // stay empty.
         EXPECT_FALSE(d->ifac_netname);
         EXPECT_FALSE(d->ifac_netkey);
       }},
      {"publish_ifac with a network",
       std::string(kTcpServer) + "discoverable = yes\npublish_ifac = yes\nnetwork_name = mesh\npassphrase = open\n",
       [](const auto& d) {
         EXPECT_EQ(d->ifac_netname, "mesh");
         EXPECT_EQ(d->ifac_netkey, "open");
       }},
      {"radio modem with a discovery frequency", std::string(kModem) + "discoverable = yes\ndiscovery_frequency = 869525000\n",
       [](const auto& d) {
         ASSERT_TRUE(d);
         EXPECT_EQ(d->interface_type, "FerroxInterface");
         // The discovery key wins over the modem's own 868000000.
         EXPECT_EQ(d->frequency, 869525000u);
         // No discovery key is given for the bandwidth, spreading factor or coding rate, so these
         // come from the modem's settings.
         EXPECT_EQ(d->bandwidth, 125000u);
         EXPECT_EQ(d->sf, 7);
         EXPECT_EQ(d->cr, 5);
       }},
      {"position, channel and caps",
       std::string(kModem) +
           "discoverable = yes\ndiscovery_latitude = 51.5\nlatitude = 10\nlongitude = -0.12\nheight = 35\n"
           "discovery_channel = 70000\ndiscovery_spreading_factor = 999\ndiscovery_modulation = LoRa\ndiscovery_encrypt = yes\n",
       [](const auto& d) {
         ASSERT_TRUE(d);
         // discovery_latitude wins over the plain latitude of 10.
         EXPECT_EQ(d->latitude, 51.5);
         // Longitude and height have only the plain key here, which is used when the discovery key
         // is absent.
         EXPECT_EQ(d->longitude, -0.12);
         EXPECT_EQ(d->height, 35.0);
         // 70000 is cut to 65535, the largest 16-bit value.
         EXPECT_EQ(d->channel, 65535);
         // 999 replaces the modem's 7 and is then cut to 255, the largest 8-bit value.
         EXPECT_EQ(d->sf, 255);
         EXPECT_EQ(d->modulation, "LoRa");
         EXPECT_TRUE(d->encrypt);
       }},
      {"discovery_name", std::string(kTcpServer) + "discoverable = yes\ndiscovery_name = Hilltop\n",
       [](const auto& d) { EXPECT_EQ(d->name, "Hilltop"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.check(settings_of(row.body));
  }
  // The rows above leave the transport argument false; this call shows that the flag comes from
  // the caller and not from the interface's keys.
  EXPECT_TRUE(settings_of(std::string(kTcpServer) + "discoverable = yes\n", true)->transport);
}

TEST(DiscoverySettings, ListenAddressesAndReachableKeys) {
  EXPECT_EQ(usable_listen_addr(" 0.0.0.0 "), std::nullopt);
  EXPECT_EQ(usable_listen_addr("::"), std::nullopt);
  EXPECT_EQ(usable_listen_addr("   "), std::nullopt);
  EXPECT_EQ(usable_listen_addr(" fd00::1 "), "fd00::1");
  // The comma turns the first value into a list, which is passed over in favour of the next key. A
  // blank string behaves differently and ends the search, as the row above shows.
  auto cfg = config::Config::parse("[a]\ndiscovery_reachable_on = x, y\nreachable_on = z\n");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(configured_reachable_on(cfg->sections.at("a")), "z") << "a list is skipped";
}

TEST(DiscoverySettings, ModeCorrection) {
  struct Row {
    const char* what;
    std::string body;
    interface::InterfaceMode expected;
    // True in just the rows where the mode is changed, so a kept mode must also stay silent.
    bool warns;
  };
  // A discoverable interface in full or roaming mode is switched, the UDP one to gateway and the
  // radio modem to access point. Gateway and internal modes are kept, and ignore_config_warnings
  // keeps whatever was configured.
  const std::vector<Row> rows = {
      {"UDP in full mode", "type = UDPInterface\ndiscoverable = yes\n", interface::InterfaceMode::Gateway, true},
      {"modem roaming", std::string(kModem) + "discoverable = yes\nmode = roaming\n", interface::InterfaceMode::AccessPoint,
       true},
      {"ignored warnings", "type = UDPInterface\ndiscoverable = yes\nignore_config_warnings = yes\n",
       interface::InterfaceMode::Full, false},
      {"modem ignored", std::string(kModem) + "discoverable = yes\nmode = roaming\nignore_config_warnings = yes\n",
       interface::InterfaceMode::Roaming, false},
      {"already a gateway", "type = UDPInterface\ndiscoverable = yes\nmode = gateway\n", interface::InterfaceMode::Gateway,
       false},
      {"internal kept", std::string(kTcpServer) + "discoverable = yes\nmode = internal\n", interface::InterfaceMode::Internal,
       false},
      {"not discoverable", "type = UDPInterface\n", interface::InterfaceMode::Full, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new sink for each row, so a warning from an earlier row cannot satisfy a later one. It
    // must exist before the correction runs in order to catch the line.
    log::MemorySink sink(log::Level::Debug);
    auto cfg = config::Config::parse("[interfaces]\n[[If]]\nenabled = yes\n" + row.body);
    ASSERT_TRUE(cfg);
    auto ifaces = node::synthesize_interfaces(*cfg, true);
    // Guards the front() calls that follow.
    ASSERT_TRUE(ifaces && ifaces->size() == 1);
    // Changes the interface in place, so the mode is read back from the same object.
    apply_discovery_mode_autocorrect(*cfg, ifaces->front());
    EXPECT_EQ(ifaces->front().mode(), row.expected);
    auto warned = sink.find(
        "discovery enabled without gateway or AP mode — auto-configured; set ignore_config_warnings to keep the "
        "configured mode");
    // Compared in both directions: a missing warning fails the row, and so does an unexpected one.
    EXPECT_EQ(warned.has_value(), row.warns);
    if (warned) {
      EXPECT_EQ(warned->field("interface"), "If");
    }
  }
}

}  // namespace
}  // namespace cvn::stack::discovery_settings_test
