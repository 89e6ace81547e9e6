// The interface factory: enabled and mode keys, the common options with their overrides and the
// announce grace mend, the capacity check, the shared readers and every IP kind's keys.
#include "cvn/node/interface_factory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "cvn/platform/log.hpp"

namespace cvn::node::interface_factory_test {
namespace {

namespace log = platform::log;
namespace f = interface_factory;
using interface::InterfaceMode;
using std::chrono::seconds;

// Parses text without a section header and returns the nameless section its keys land in. The
// section is copied because the parsed configuration ends with this function. A parse failure is
// recorded and gives an empty section.
config::ConfigSection body(const std::string& text) {
  auto cfg = config::Config::parse(text);
  EXPECT_TRUE(cfg.has_value()) << text;
  if (!cfg) return {};
  const config::ConfigSection* s = cfg->section("");
  return s != nullptr ? *s : config::ConfigSection{};
}

// The interface name is fixed to Net, which is why that name stands in the expected error texts.
// No header is written in the text, since the name is passed separately.
std::expected<InterfaceConfig, InterfaceFactoryError> make(const std::string& text) {
  return synthesize_interface("Net", body(text));
}

// "ok" or the error's display text.
std::string outcome(const std::string& text) {
  auto r = make(text);
  return r ? "ok" : r.error().message();
}

// Builds an interface and returns its settings as one particular kind. It aborts when the build
// fails or another kind comes out, because there is no value it could return. The result is a
// copy, since the pointer refers into a local.
template <class T>
T kind(const std::string& text) {
  auto r = make(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
  if (!r) std::abort();
  const T* k = r->get<T>();
  EXPECT_NE(k, nullptr) << text;
  if (k == nullptr) std::abort();
  return *k;
}

// One configuration text and the exact message it must give, or the word ok. The texts are
// compared in full because users see them.
struct Case {
  std::string text;
  std::string outcome;
};

// --- entry point ----------------------------------------------------------------------------

TEST(SynthesizeInterface, EnabledTypeAndSizeChecksInTheirOrder) {
  // Several cases carry two errors at once, and the one reported fixes the order of the checks:
  // the enabled keys, then the IFAC size, then the ingress numbers, then the type. An unclear
  // ifac_size without a type, for example, is reported for the size.
  const std::string udp = "type = UDPInterface\n";
  // One yes among the two enabled keys is enough, whichever key it is, yet both are still
  // validated: interface_enabled = yes does not hide enabled = maybe. A list such as yes, no is
  // not a valid value either, and a type must match in case and spacing.
  const Case cases[] = {
      {"", "interface disabled: Net"},
      {"enabled = no\n" + udp, "interface disabled: Net"},
      {"interface_enabled = false\nenabled = off\n" + udp, "interface disabled: Net"},
      {"interface_enabled = no\nenabled = yes\n" + udp, "ok"},
      {"interface_enabled = YES\nenabled = no\n" + udp, "ok"},
      {"interface_enabled = yes\nenabled = maybe\n" + udp, "invalid value for 'Net.enabled': expected yes or no"},
      {"interface_enabled = sure\nenabled = yes\n" + udp, "invalid value for 'Net.interface_enabled': expected yes or no"},
      {"enabled = yes, no\n" + udp, "invalid value for 'Net.enabled': expected yes or no"},
      {"enabled = maybe\n", "invalid value for 'Net.enabled': expected yes or no"},
      {"enabled = yes\n", "missing required field 'type' for interface 'Net'"},
      {"enabled = yes\ntype = UDPInterface, TCPClientInterface\n", "missing required field 'type' for interface 'Net'"},
      {"enabled = yes\ntype = udpinterface\n", "unknown interface type: udpinterface"},
      {"enabled = yes\ntype = \" UDPInterface\"\n", "unknown interface type:  UDPInterface"},
      {"enabled = yes\nifac_size = 16\n",
       "invalid value for 'Net.ifac_size': ifac_size has ambiguous units; choose the existing byte size or legacy bit "
       "size"},
      {"enabled = yes\nifac_size = 16\nifac_size_unit = Bits\n" + udp,
       "invalid value for 'Net.ifac_size': ifac_size_unit: must be exactly bits"},
      {"enabled = yes\nifac_size_bytes = 65\n" + udp, "invalid value for 'Net.ifac_size': ifac_size_bytes: must be in 1..64 bytes"},
      {"enabled = yes\nifac_size = 65\nic_burst_freq = fast\n" + udp,
       "invalid value for 'Net.ifac_size': ifac_size: must be 8..512 bits and divisible by 8"},
      {"enabled = yes\nic_burst_freq = fast\n", "invalid value for 'ic_burst_freq': expected a numeric scalar"},
      {"enabled = yes\nic_burst_freq = -1\n" + udp,
       "invalid value for 'ic_burst_freq': invalid ingress override ic_burst_freq: must be finite, nonnegative and "
       "representable"},
      {"enabled = yes\nifac_size_bytes = 8\n" + udp, "ok"},
      {"enabled = yes\ntype = FerroxInterface\nport = ble://aa:bb\nspeed = nonsense\n",
       "interface disabled: FerroxInterface 'Net' has ble:// port but 'ble' feature is not enabled"},
      {"enabled = yes\ntype = FerroxInterface\nport = androidusb://0\n",
       "interface disabled: FerroxInterface 'Net' uses an Android USB-OTG port on a non-Android build"},
      // Anything else is a port for the modem's own reader.
      {"enabled = yes\ntype = FerroxInterface\nport = ble:/\n", "missing required field 'frequency' for interface 'Net'"},
      {"enabled = yes\ntype = FerroxInterface\n", "missing required field 'port' for interface 'Net'"},
      {"enabled = yes\ntype = FerroxInterface\nport = a, b\n", "missing required field 'port' for interface 'Net'"},
      {"enabled = yes\ntype = SerialInterface\n", "missing required field 'port' for interface 'Net'"},
      {"enabled = yes\ntype = KISSInterface\n", "missing required field 'port' for interface 'Net'"},
      {"enabled = yes\ntype = AX25KISSInterface\n", "missing required field 'port' for interface 'Net'"},
      {"enabled = yes\ntype = FerroxMultiInterface\n", "missing required field 'port' for interface 'Net'"},
      {"enabled = yes\ntype = SerialInterface\nport = /dev/ttyUSB0\n", "ok"},
  };
  // The text is printed with a failure, because the table has no other label for its cases.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
}

TEST(SynthesizeInterface, DisabledIsSkippedWithTheLogThatFitsTheKeys) {
  {
    // The sink takes everything from Trace upwards. This matters for the second block, where the
    // expected event is logged at Debug.
    log::MemorySink sink(log::Level::Trace);
    // The section has no keys at all, and the name differs from the other tests, so the error and
    // the log field must both take it from the argument.
    auto r = synthesize_interface("Quiet", config::ConfigSection{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), InterfaceFactoryError(InterfaceFactoryError::Disabled{"Quiet"}));
    auto warning = sink.find(
        "interface has no `enabled` key and is skipped, as in legacy Corvane releases; add `enabled = yes` to start it");
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(warning->level, log::Level::Warn);
    EXPECT_EQ(warning->field("interface"), "Quiet");
  }
  {
    log::MemorySink sink(log::Level::Trace);
    // An explicit no is the user's choice and is logged at Debug, while a missing key, as above,
    // gives a warning. The returned error is the same kind in both cases, so the log is what tells
    // them apart.
    EXPECT_FALSE(make("enabled = no\n").has_value());
    auto debug = sink.find("interface disabled in config, skipping");
    ASSERT_TRUE(debug.has_value());
    EXPECT_EQ(debug->level, log::Level::Debug);
    EXPECT_EQ(debug->field("interface"), "Net");
  }
  {
    log::MemorySink sink(log::Level::Trace);
    // A size given in bytes is still accepted and builds the interface, but it leaves a notice
    // naming the interface. The event that follows carries the type as it was written.
    EXPECT_TRUE(make("enabled = yes\nifac_size_bytes = 8\ntype = UDPInterface\n").has_value());
    auto legacy = sink.find("legacy ifac_size_bytes; migrate to explicit bits");
    ASSERT_TRUE(legacy.has_value());
    EXPECT_EQ(legacy->field("interface"), "Net");
    auto synth = sink.find("synthesizing interface");
    ASSERT_TRUE(synth.has_value());
    EXPECT_EQ(synth->field("kind"), "UDPInterface");
  }
  {
    log::MemorySink sink(log::Level::Trace);
    EXPECT_FALSE(make("enabled = yes\n").has_value());
    EXPECT_EQ(sink.count("interface missing 'type' field"), 1u);
  }
}

// A readable interface_mode decides alone, even if its word is unknown: bogus gives Full although
// mode says boundary. A list is not readable, so a, b falls through to mode and gives Roaming.
TEST(SynthesizeInterface, ModeKeysPickTheModeAndUnknownTextsGiveFull) {
  const struct {
    const char* keys;
    InterfaceMode mode;
  } cases[] = {
      {"", InterfaceMode::Full},
      {"interface_mode = gw\n", InterfaceMode::Gateway},
      {"interface_mode = bogus\nmode = boundary\n", InterfaceMode::Full},
      {"mode = POINT_TO_POINT\n", InterfaceMode::PointToPoint},
      {"interface_mode = a, b\nmode = roaming\n", InterfaceMode::Roaming},
      {"mode = AP\n", InterfaceMode::AccessPoint},
      {"interface_mode = Internal\nmode = full\n", InterfaceMode::Internal},
  };
  for (const auto& c : cases) {
    auto r = make(std::string("enabled = yes\ntype = UDPInterface\n") + c.keys);
    ASSERT_TRUE(r.has_value()) << c.keys;
    EXPECT_EQ(r->mode(), c.mode) << c.keys;
    EXPECT_EQ(r->name(), "Net");
  }
}

// The parser itself returns 0 for a text it does not know, and the factory turns that into Full,
// which is 1. Case is ignored, but spaces are not trimmed, and a hyphen does not stand for an
// underscore.
TEST(ParseInterfaceMode, EveryNameAndItsValue) {
  const std::pair<const char*, int> cases[] = {
      {"full", 1},       {"FULL", 1},       {"point_to_point", 2}, {"PointToPoint", 2}, {"access_point", 3},
      {"accesspoint", 3}, {"ap", 3},        {"roaming", 4},        {"boundary", 5},     {"gateway", 6},
      {"GW", 6},         {"internal", 7},   {" full", 0},          {"", 0},             {"point-to-point", 0},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(f::parse_interface_mode(text), value) << text;
}

// --- common options -------------------------------------------------------------------------

TEST(InterfacePostInit, AnEmptySectionGivesEveryDefault) {
  // The empty section goes to the reader directly, without the enabled and type checks that would
  // stop it in the factory.
  auto post = InterfacePostInit::try_from_section(config::ConfigSection{});
  ASSERT_TRUE(post.has_value());
  // One check covers eight optionals: a single one that holds a value makes the whole expression
  // true and fails the test.
  EXPECT_FALSE(post->bitrate || post->announce_cap || post->announce_rate_target || post->announce_rate_penalty ||
               post->ifac_size || post->network_name || post->passphrase || post->announce_rate_grace);
  EXPECT_EQ(post->ingress_overrides, transport::IngressOverrides{});
  // The default size is kept apart from ifac_size, which stays empty unless the section sets it.
  // Later code can therefore tell a configured size from the fallback of 8 bytes.
  EXPECT_EQ(post->default_ifac_size, 8u);
  EXPECT_TRUE(post->outgoing);
  EXPECT_TRUE(post->ingress_control);
  EXPECT_FALSE(post->recursive_prs);
  EXPECT_TRUE(post->announces_from_internal);
}

// Reads the common options and returns defaults if that fails, after recording the failure. The
// caller's remaining checks still run.
InterfacePostInit post_of(const std::string& text) {
  auto post = InterfacePostInit::try_from_section(body(text));
  EXPECT_TRUE(post.has_value()) << text << ": " << (post ? "" : post.error().message());
  return post ? *post : InterfacePostInit{};
}

TEST(InterfacePostInit, ReadsEachOptionAndFallsBackSilently) {
  // The number 128 is above the 64-byte limit, so it can only mean bits and becomes 128 / 8 = 16
  // bytes. The smaller values 8 and 16 could be either unit and are refused elsewhere in these
  // tests.
  EXPECT_EQ(post_of("ifac_size = 128").ifac_size, 16u);
  EXPECT_EQ(post_of("ifac_size_bytes = 3").ifac_size, 3u);
  // A leading plus sign is accepted. A text that is no number leaves the bitrate unset and does
  // not stop the interface.
  EXPECT_EQ(post_of("bitrate = +9600").bitrate, 9600u);
  EXPECT_FALSE(post_of("bitrate = fast").bitrate);

  // The cap is written in percent and stored as a fraction, so 50 becomes 0.5 and 0.5 becomes
  // 0.005. Zero, negative values, values above 100 and texts that are not finite numbers leave it
  // unset without an error.
  const std::pair<const char*, std::optional<double>> caps[] = {
      {"50", 0.5}, {"100", 1.0}, {"0.5", 0.005}, {"0", std::nullopt}, {"-5", std::nullopt},
      {"101", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt}, {"lots", std::nullopt},
  };
  for (const auto& [text, cap] : caps) EXPECT_EQ(post_of(std::string("announce_cap = ") + text).announce_cap, cap) << text;

  // Setting a target also gives grace and penalty the value 0. Without a target they stay as the
  // section left them, so the last group has a grace of 7 and no penalty.
  const auto target = post_of("announce_rate_target = 10");
  EXPECT_EQ(target.announce_rate_target, 10u);
  EXPECT_EQ(target.announce_rate_grace, 0u);
  EXPECT_EQ(target.announce_rate_penalty, 0u);
  // The unreadable grace counts as absent and takes the 0 that comes with a target, while the
  // readable penalty next to it is kept.
  const auto target_bad = post_of("announce_rate_target = 10\nannounce_rate_grace = x\nannounce_rate_penalty = 4");
  EXPECT_EQ(target_bad.announce_rate_grace, 0u);
  EXPECT_EQ(target_bad.announce_rate_penalty, 4u);
  const auto no_target = post_of("announce_rate_grace = 7");
  EXPECT_EQ(no_target.announce_rate_grace, 7u);
  EXPECT_FALSE(no_target.announce_rate_penalty);
  EXPECT_FALSE(no_target.announce_rate_target);

  // The first spelling wins when both can be read. A list in the first counts as unreadable, so
  // the second spelling supplies the name.
  EXPECT_EQ(post_of("networkname = a, b\nnetwork_name = mesh").network_name, "mesh");
  EXPECT_EQ(post_of("networkname = first\nnetwork_name = second").network_name, "first");
  EXPECT_EQ(post_of("passphrase =").passphrase, "");
  EXPECT_EQ(post_of("pass_phrase = secret").passphrase, "secret");

  // An unreadable boolean keeps the default, which is true for this key. The digit 0 in the last
  // check is read as a plain no.
  EXPECT_TRUE(post_of("outgoing = maybe").outgoing);
  EXPECT_FALSE(post_of("outgoing = no").outgoing);
  EXPECT_TRUE(post_of("recursive_prs = yes").recursive_prs);
  EXPECT_FALSE(post_of("announces_from_internal = 0").announces_from_internal);
}

TEST(InterfacePostInit, IngressOverridesAndTheirFlags) {
  // The ten numbers all differ, so two keys stored in each other's fields would show up in the
  // comparison.
  const auto all = post_of(
      "ic_burst_freq_new = 1\nic_burst_freq = 2.5\nic_pr_burst_freq_new = 3\nic_pr_burst_freq = 4\n"
      "ic_new_time = 60\nic_burst_hold = 5\nic_burst_penalty = 6\nic_max_held_announces = 10\n"
      "ic_held_release_interval = 7\nec_pr_freq = 8\negress_control = yes\ningress_control = no\n");
  transport::IngressOverrides want;
  want.ic_burst_freq_new = 1;
  want.ic_burst_freq = 2.5;
  want.ic_pr_burst_freq_new = 3;
  want.ic_pr_burst_freq = 4;
  want.ic_new_time = 60;
  want.ic_burst_hold = 5;
  want.ic_burst_penalty = 6;
  want.ic_max_held_announces = 10;
  want.ic_held_release_interval = 7;
  want.ec_pr_freq = 8;
  want.egress_control = true;
  want.ingress_control = false;
  // The whole record is compared, so an override that was set without being asked for fails as
  // well.
  EXPECT_EQ(all.ingress_overrides, want);
  EXPECT_FALSE(all.ingress_control);

  // The two control flags are treated differently. A yes for ingress_control sets the plain option
  // but creates no override, while a yes for egress_control, as in the full example above, does
  // create one. The unreadable announce count is dropped silently, unlike the numbers in the error
  // table below.
  const auto on = post_of("ingress_control = yes\nic_max_held_announces = many");
  EXPECT_FALSE(on.ingress_overrides.ingress_control) << "only an explicit off overrides";
  EXPECT_FALSE(on.ingress_overrides.ic_max_held_announces);
  EXPECT_TRUE(on.ingress_control);
  const auto unreadable = post_of("ingress_control = maybe\negress_control = maybe");
  EXPECT_FALSE(unreadable.ingress_overrides.ingress_control);
  EXPECT_FALSE(unreadable.ingress_overrides.egress_control);
  EXPECT_TRUE(unreadable.ingress_control);

  // These numbers stop the reading instead of falling back. 1e300 is finite but is still refused
  // as not representable. In the last case both keys are bad, and the size is the one reported
  // because it is checked first.
  const Case errors[] = {
      {"ic_new_time = soon", "invalid value for 'ic_new_time': expected a numeric scalar"},
      {"ec_pr_freq = 1, 2", "invalid value for 'ec_pr_freq': expected a numeric scalar"},
      {"ic_burst_freq = inf",
       "invalid value for 'ic_burst_freq': invalid ingress override ic_burst_freq: must be finite, nonnegative and "
       "representable"},
      {"ic_burst_hold = 1e300",
       "invalid value for 'ic_burst_hold': invalid ingress override ic_burst_hold: must be finite, nonnegative and "
       "representable"},
      {"ifac_size = 8\nic_new_time = soon",
       "invalid value for 'ifac_size': ifac_size has ambiguous units; choose the existing byte size or legacy bit size"},
  };
  for (const auto& c : errors) {
    auto post = InterfacePostInit::try_from_section(body(c.text));
    ASSERT_FALSE(post.has_value()) << c.text;
    EXPECT_EQ(post.error().message(), c.outcome) << c.text;
  }
}

// The warning for a saturated grace is start-up's, once per interface (configured_interfaces_test);
// reading the section only holds the value at the field's width.
TEST(InterfacePostInit, AnnounceGraceSaturatesAtItsWidth) {
  // The cases stand on both sides of the 32-bit limit. Plain truncation would turn 4294967296 into
  // 0 and 4294967297 into 1, so a very generous setting would become a very strict one.
  const struct {
    const char* text;
    std::uint32_t grace;
  } cases[] = {
      {"4294967295", 4294967295u},
      {"4294967296", 4294967295u},
      {"4294967297", 4294967295u},
      {"18446744073709551615", 4294967295u},
  };
  for (const auto& c : cases) {
    // The sink is here to prove silence: the value is held at the limit, but this reader must not
    // log it, or the same setting would be reported twice.
    log::MemorySink sink(log::Level::Trace);
    const auto post = post_of(std::string("announce_rate_grace = ") + c.text);
    EXPECT_EQ(post.announce_rate_grace, c.grace) << c.text;
    EXPECT_FALSE(sink.find("interface setting too large, using the largest value")) << c.text;
  }
}

// --- capacity -------------------------------------------------------------------------------

TEST(ValidateConfigCapacity, FixedMtuMustFitTheWireBudget) {
  // Builds the record in code and not from text, so the capacity check is tried alone, without the
  // checks that reading a section brings with it.
  const auto tcp = [](std::uint32_t mtu) {
    interface::TcpClientConfig c("Net", "example.org", 4242);
    c.fixed_mtu = mtu;
    return InterfaceConfig{InterfaceConfig::TcpClient{c}};
  };
  // The four sets of options differ in what the IFAC costs: nothing when it is not in use, 16
  // bytes from the default, 64 bytes from a configured size that beats the default, and a default
  // of 0.
  InterfacePostInit plain;
  InterfacePostInit named;
  named.network_name = "mesh";
  named.default_ifac_size = 16;
  InterfacePostInit large;
  large.passphrase = "";
  large.ifac_size = 64;
  InterfacePostInit no_default;
  no_default.network_name = "mesh";
  no_default.default_ifac_size = 0;

  const std::string plain_msg =
      "invalid value for 'Net.fixed_mtu': must be at least 500 and fit the 262144-byte wire budget with 0 active IFAC bytes";
  // The limits follow from the budget less the IFAC bytes. With 16 bytes in use the largest MTU is
  // 8160 - 16 = 8144, and with 64 it is 8160 - 64 = 8096. Without IFAC the budget is 262144 and
  // nothing is taken off. The lower limit of 500 holds in both situations.
  const struct {
    std::uint32_t mtu;
    const InterfacePostInit* post;
    std::string outcome;
  } cases[] = {
      {499, &plain, plain_msg},
      {500, &plain, "ok"},
      {262144, &plain, "ok"},
      {262145, &plain, plain_msg},
      {8144, &named, "ok"},
      {8145, &named,
       "invalid value for 'Net.fixed_mtu': must be at least 500 and fit the 8160-byte wire budget with 16 active IFAC bytes"},
      {499, &named,
       "invalid value for 'Net.fixed_mtu': must be at least 500 and fit the 8160-byte wire budget with 16 active IFAC bytes"},
      {8096, &large, "ok"},
      {8097, &large,
       "invalid value for 'Net.fixed_mtu': must be at least 500 and fit the 8160-byte wire budget with 64 active IFAC bytes"},
      {1000, &no_default,
       "invalid value for 'Net.fixed_mtu': must be at least 500 and fit the 8160-byte wire budget with 0 active IFAC bytes"},
  };
  for (const auto& c : cases) {
    // The last case has an MTU of 1000, which would fit easily. It is refused because an IFAC in
    // use with 0 bytes is not a valid combination.
    auto r = validate_config_capacity(tcp(c.mtu), *c.post);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.outcome) << c.mtu;
  }

  // With no fixed MTU there is nothing to compare, so the check passes. A UDP interface passes in
  // the same way.
  interface::TcpClientConfig no_mtu("Net", "example.org", 4242);
  EXPECT_TRUE(validate_config_capacity(InterfaceConfig{InterfaceConfig::TcpClient{no_mtu}}, plain).has_value());
  const InterfaceConfig udp{InterfaceConfig::Udp{interface::UdpInterfaceConfig("Net")}};
  EXPECT_TRUE(validate_config_capacity(udp, plain).has_value());
  // The configured IFAC size is checked for every kind given here, even UDP without an MTU. 0 and
  // 65 are the nearest values outside 1 to 64.
  for (std::size_t size : {std::size_t{0}, std::size_t{65}}) {
    InterfacePostInit bad;
    bad.ifac_size = size;
    auto r = validate_config_capacity(udp, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid value for 'ifac_size': effective byte size must be between 1 and 64");
  }
}

// --- shared readers -------------------------------------------------------------------------

TEST(SharedReaders, PortsAndSixteenBitValues) {
  const auto s = body("a = 65535\nb = 65536\nc = x\nd = +80\n");
  // The result has two layers: the star opens the one that can hold an error, and what is left is
  // an optional port. A missing key is therefore a success with an empty port, not an error.
  EXPECT_EQ(*f::parse_port_opt("Net", "a", s), 65535);
  EXPECT_EQ(*f::parse_port_opt("Net", "d", s), 80);
  // A port that is there but no number is a mistake, not an absent port.
  EXPECT_EQ(f::parse_port_opt("Net", "c", s).error().message(), "invalid value for 'Net.c': 'x' is not a valid port (0-65535)");
  EXPECT_EQ(*f::parse_port_opt("Net", "missing", s), std::nullopt);
  EXPECT_EQ(f::parse_port_opt("Net", "b", s).error().message(),
            "invalid value for 'Net.b': 65536 is not a valid port (0-65535)");
  // This reader is more lenient than the port reader: the text x counts as an absent value here,
  // while the port reader refuses it. A number that is too large is an error in both.
  EXPECT_EQ(*f::parse_optional_u16("Net", s, "a"), 65535);
  EXPECT_EQ(*f::parse_optional_u16("Net", s, "c"), std::nullopt);
  EXPECT_EQ(f::parse_optional_u16("Net", s, "b").error().message(), "invalid value for 'Net.b': 65536 is outside 0..=65535");
}

TEST(SharedReaders, StrictDurations) {
  // The value is multiplied by the unit in seconds, so 1.5 with a unit of 60 is 90 s. The large
  // values reach different limits: 3e17 minutes are 1.8e19 s, still below 2^64, and are held at
  // the longest duration; 2e19 s are beyond 2^64 and refused; 1e308 overflows when multiplied by
  // 60; 1e400 is already infinite when read.
  const struct {
    const char* value;  // nullptr: key absent
    double unit;
    std::string outcome;  // nanoseconds, or the error text
  } cases[] = {
      {nullptr, 60.0, std::to_string(43'200'000'000'000LL)},
      {"0.5", 60.0, "30000000000"},
      {"0.25", 1.0, "250000000"},
      {"-0", 1.0, "0"},
      {"1.5", 60.0, "90000000000"},
      {"3e17", 60.0, std::to_string(platform::Duration::max().count())},
      {"1e400", 1.0, "invalid value for 'Net.t': '1e400' is not finite"},
      {"nan", 1.0, "invalid value for 'Net.t': 'nan' is not finite"},
      {"-1", 1.0, "invalid value for 'Net.t': '-1' must not be negative"},
      {"abc", 1.0, "invalid value for 'Net.t': 'abc' is not a number"},
      {"\" 5\"", 1.0, "invalid value for 'Net.t': ' 5' is not a number"},
      {"1, 2", 1.0, "invalid value for 'Net.t': expected a finite non-negative number"},
      {"1e308", 60.0, "invalid value for 'Net.t': '1e308' is too large"},
      {"2e19", 1.0, "invalid value for 'Net.t': '2e19' is outside the supported duration range"},
      {"18446744073709551616", 1.0,
       "invalid value for 'Net.t': '18446744073709551616' is outside the supported duration range"},
  };
  for (const auto& c : cases) {
    // A null value gives a section without the key, which is how the default is reached.
    const auto s = body(c.value != nullptr ? std::string("t = ") + c.value : std::string());
    // The default is given in seconds whatever the unit is. The absent case uses a unit of 60 and
    // still expects 43,200 s, not 43,200 minutes.
    auto d = f::parse_duration_strict("Net", "t", s, c.unit, 43'200);
    EXPECT_EQ(d ? std::to_string(d->count()) : d.error().message(), c.outcome) << (c.value ? c.value : "absent");
  }
}

// --- IP kinds -------------------------------------------------------------------------------

const std::string kOn = "enabled = yes\n";

TEST(IpKinds, RequiredKeysAndInvalidValues) {
  // These beginnings are complete except for the key under test, so every case adds just what it
  // needs and the message can have one cause.
  const std::string tcp = kOn + "type = TCPClientInterface\ntarget_host = example.org\n";
  const std::string server = kOn + "type = TCPServerInterface\n";
  const std::string backbone = kOn + "type = BackboneInterface\n";
  const std::string auto_if = kOn + "type = AutoInterface\n";
  // A port must be a number as a whole: 42x3 and 4 2 are refused and not cut down to their first
  // digits. When two ports are bad, listen_port is reported before forward_port. With a network
  // name set, the default 8 IFAC bytes leave 8160 - 8 = 8152 for the MTU, so 8152 passes and 8153
  // does not.
  const Case cases[] = {
      {kOn + "type = TCPClientInterface\ntarget_port = 4242\n", "missing required field 'target_host' for interface 'Net'"},
      {kOn + "type = TCPClientInterface\ntarget_host = a, b\ntarget_port = 1\n",
       "missing required field 'target_host' for interface 'Net'"},
      {tcp, "missing required field 'target_port' for interface 'Net'"},
      {tcp + "target_port = auto\n", "invalid value for 'Net.target_port': 'auto' is not a valid port (0-65535)"},
      {tcp + "target_port = 70000\n", "invalid value for 'Net.target_port': 70000 is not a valid port (0-65535)"},
      {tcp + "target_port = 1\nfixed_mtu = 4294967296\n",
       "invalid value for 'Net.fixed_mtu': must be a representable nonnegative integer"},
      {tcp + "target_port = 1\nfixed_mtu = -5\n",
       "invalid value for 'Net.fixed_mtu': must be a representable nonnegative integer"},
      {tcp + "target_port = 1\nfixed_mtu = 400\n",
       "invalid value for 'Net.fixed_mtu': must be at least 500 and fit the 262144-byte wire budget with 0 active IFAC "
       "bytes"},
      {tcp + "target_port = 1\nfixed_mtu = 8153\nnetworkname = mesh\n",
       "invalid value for 'Net.fixed_mtu': must be at least 500 and fit the 8160-byte wire budget with 8 active IFAC bytes"},
      {tcp + "target_port = 1\nfixed_mtu = 8152\nnetworkname = mesh\n", "ok"},
      {server, "missing required field 'listen_port' for interface 'Net'"},
      {server + "listen_port = 65536\n", "invalid value for 'Net.listen_port': 65536 is not a valid port (0-65535)"},
      {server + "listen_port = 42x3\n", "invalid value for 'Net.listen_port': '42x3' is not a valid port (0-65535)"},
      {kOn + "type = UDPInterface\nforward_port = 4 2\n",
       "invalid value for 'Net.forward_port': '4 2' is not a valid port (0-65535)"},
      {kOn + "type = UDPInterface\nforward_port = 70000\n",
       "invalid value for 'Net.forward_port': 70000 is not a valid port (0-65535)"},
      {kOn + "type = UDPInterface\nlisten_port = 99999\nforward_port = 70000\n",
       "invalid value for 'Net.listen_port': 99999 is not a valid port (0-65535)"},
      {auto_if + "discovery_scope = nowhere\n", "invalid value for 'discovery_scope': unknown discovery scope: nowhere"},
      {auto_if + "multicast_address_type = bogus\n",
       "invalid value for 'multicast_address_type': unknown multicast address type: bogus"},
      {auto_if + "data_port = 65536\n", "invalid value for 'Net.data_port': 65536 is not a valid port (0-65535)"},
      {kOn + "type = PipeInterface\n", "missing required field 'command' for interface 'Net'"},
      {kOn + "type = LocalInterface\nport = 70000\n", "invalid value for 'Net.port': 70000 is not a valid port (0-65535)"},
      {kOn + "type = I2PInterface\ni2p_sam_port = 70000\n",
       "invalid value for 'Net.i2p_sam_port': 70000 is not a valid port (0-65535)"},
      {backbone, "missing required field 'port' for interface 'Net'"},
      {backbone + "port = auto\n", "invalid value for 'Net.port': 'auto' is not a valid port (0-65535)"},
      {backbone + "port = 99999\n", "invalid value for 'Net.port': 99999 is not a valid port (0-65535)"},
      {backbone + "target_port = 99999\n", "invalid value for 'Net.target_port': 99999 is not a valid port (0-65535)"},
      {backbone + "port = 1\nblock_fast_flapping = maybe\n",
       "invalid value for 'Net.block_fast_flapping': expected a boolean value"},
      {backbone + "port = 1\nfast_flapping_grace = -1\n",
       "invalid value for 'Net.fast_flapping_grace': '-1' is not a non-negative integer"},
      {backbone + "port = 1\nfast_flapping_grace = \" 3\"\n",
       "invalid value for 'Net.fast_flapping_grace': ' 3' is not a non-negative integer"},
      {backbone + "port = 1\nfast_flapping_grace = 18446744073709551616\n",
       "invalid value for 'Net.fast_flapping_grace': '18446744073709551616' is not a non-negative integer"},
      {backbone + "port = 1\nfast_flapping_grace = 1, 2\n",
       "invalid value for 'Net.fast_flapping_grace': expected a non-negative integer"},
      {backbone + "port = 1\nfast_flapping_threshold = -2\n",
       "invalid value for 'Net.fast_flapping_threshold': '-2' must not be negative"},
      {backbone + "port = 1\nfast_flapping_block_time = forever\n",
       "invalid value for 'Net.fast_flapping_block_time': 'forever' is not a number"},
  };
  // The outcome is the error text or ok, so accepted and refused settings share one table.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
}

TEST(IpKinds, TcpClientAndServerFields) {
  // Only the required keys are given, so the values checked below are the defaults for this kind.
  const auto plain = kind<InterfaceConfig::TcpClient>(kOn + "type = TCPClientInterface\ntarget_host = h\ntarget_port = 1\n");
  EXPECT_EQ(plain.config.name, "Net");
  EXPECT_EQ(plain.config.target_host, "h");
  EXPECT_EQ(plain.config.target_port, 1);
  EXPECT_EQ(plain.config.connect_timeout, 5u);
  EXPECT_FALSE(plain.config.max_reconnect_tries);
  EXPECT_FALSE(plain.config.fixed_mtu);
  EXPECT_FALSE(plain.config.kiss_framing);
  EXPECT_EQ(plain.config.mode, InterfaceMode::Full);

  // The quoted MTU has spaces on both sides and is still read as 1000. This differs from the
  // flapping grace in the table above, where a leading space is refused.
  const auto full = kind<InterfaceConfig::TcpClient>(
      kOn +
      "type = TCPClientInterface\ntarget_host = h\ntarget_port = +65535\nkiss_framing = yes\nconnect_timeout = 9\n"
      "fixed_mtu = \" 1000 \"\nmax_reconnect_tries = 3\nmode = gateway\n");
  EXPECT_EQ(full.config.target_port, 65535);
  EXPECT_TRUE(full.config.kiss_framing);
  EXPECT_EQ(full.config.connect_timeout, 9u);
  EXPECT_EQ(full.config.fixed_mtu, 1000u);
  EXPECT_EQ(full.config.max_reconnect_tries, 3u);
  EXPECT_EQ(full.config.mode, InterfaceMode::Gateway);

  // These keys fall back when they cannot be read and do not refuse the interface: the timeout
  // returns to 5 and the retry limit stays unset. The MTU is lenient just for a list; a single bad
  // number such as -5 is an error.
  const auto loose = kind<InterfaceConfig::TcpClient>(
      kOn + "type = TCPClientInterface\ntarget_host = h\ntarget_port = 1\nkiss_framing = maybe\nconnect_timeout = soon\n"
            "fixed_mtu = 600, 700\nmax_reconnect_tries = -1\n");
  EXPECT_FALSE(loose.config.kiss_framing);
  EXPECT_EQ(loose.config.connect_timeout, 5u);
  EXPECT_FALSE(loose.config.fixed_mtu) << "a list value is ignored";
  EXPECT_FALSE(loose.config.max_reconnect_tries);

  // A server needs no more than a port and then listens on every IPv4 address.
  const auto server = kind<InterfaceConfig::TcpServer>(kOn + "type = TCPServerInterface\nlisten_port = 4242\n");
  EXPECT_EQ(server.config.listen_ip, "0.0.0.0");
  EXPECT_EQ(server.config.listen_port, 4242);
  EXPECT_FALSE(server.config.kiss_framing || server.config.prefer_ipv6 || server.config.device);

  // Port 0 is a valid value here, so a check for a missing port must look at the optional and not
  // at the number.
  const auto tuned = kind<InterfaceConfig::TcpServer>(
      kOn + "type = TCPServerInterface\nlisten_ip = ::\nlisten_port = 0\nkiss_framing = on\nprefer_ipv6 = true\n"
            "device = eth1\ninterface_mode = boundary\n");
  EXPECT_EQ(tuned.config.listen_ip, "::");
  EXPECT_EQ(tuned.config.listen_port, 0);
  EXPECT_TRUE(tuned.config.kiss_framing && tuned.config.prefer_ipv6);
  EXPECT_EQ(tuned.config.device, "eth1");
  EXPECT_EQ(tuned.config.mode, InterfaceMode::Boundary);
}

TEST(IpKinds, UdpLocalPipeAndI2PFields) {
  // A UDP interface has no required keys. The five settings stay empty and get no default value,
  // so later code can see what was left out.
  const auto bare = kind<InterfaceConfig::Udp>(kOn + "type = UDPInterface\n");
  EXPECT_FALSE(bare.config.listen_ip || bare.config.listen_port || bare.config.forward_ip || bare.config.forward_port ||
               bare.config.device);
  const auto udp = kind<InterfaceConfig::Udp>(
      kOn + "type = UDPInterface\nlisten_ip = 0.0.0.0\nlisten_port = 4242\nforward_ip = 255.255.255.255\n"
            "forward_port = 4243\ndevice = eth0\n");
  EXPECT_EQ(udp.config.listen_ip, "0.0.0.0");
  EXPECT_EQ(udp.config.listen_port, 4242);
  EXPECT_EQ(udp.config.forward_ip, "255.255.255.255");
  EXPECT_EQ(udp.config.forward_port, 4243);
  EXPECT_EQ(udp.config.device, "eth0");

  // Without a port key this kind gets a fixed default and is not refused, unlike the server and
  // backbone kinds.
  EXPECT_EQ(kind<InterfaceConfig::Local>(kOn + "type = LocalInterface\n").port, 37428);
  EXPECT_EQ(kind<InterfaceConfig::Local>(kOn + "type = LocalInterface\nport = 4242\n").port, 4242);

  // The command is kept as one text including its arguments; it is not split into words at this
  // point.
  const auto pipe = kind<InterfaceConfig::Pipe>(kOn + "type = PipeInterface\ncommand = cat -u\n");
  EXPECT_EQ(pipe.config.name, "Net");
  EXPECT_EQ(pipe.config.command, "cat -u");
  EXPECT_EQ(pipe.config.respawn_delay, 5.0);
  EXPECT_EQ(kind<InterfaceConfig::Pipe>(kOn + "type = PipeInterface\ncommand = x\nrespawn_delay = 30\n").config.respawn_delay,
            30.0);

  // Without peers the interface is still valid. The address and port are the defaults for the
  // local SAM service.
  const auto i2p = kind<InterfaceConfig::I2P>(kOn + "type = I2PInterface\n");
  EXPECT_TRUE(i2p.peers.empty());
  EXPECT_EQ(i2p.i2p_sam_host, "127.0.0.1");
  EXPECT_EQ(i2p.i2p_sam_port, 7656);
  EXPECT_FALSE(i2p.connectable);
  // The quotes keep the commas in one text, which the reader then splits itself. Pieces are
  // trimmed and blank ones dropped, so the three pieces here give two peers.
  const auto peers = kind<InterfaceConfig::I2P>(
      kOn + "type = I2PInterface\npeers = \"a.b32.i2p, ,b.b32.i2p \"\nconnectable = yes\ni2p_sam_host = ::1\n"
            "i2p_sam_port = 7000\n");
  EXPECT_EQ(peers.peers, (std::vector<std::string>{"a.b32.i2p", "b.b32.i2p"}));
  EXPECT_TRUE(peers.connectable);
  EXPECT_EQ(peers.i2p_sam_host, "::1");
  EXPECT_EQ(peers.i2p_sam_port, 7000);
  EXPECT_TRUE(kind<InterfaceConfig::I2P>(kOn + "type = I2PInterface\npeers = a, b\n").peers.empty())
      << "an unquoted comma list reaches the reader as a list and is left out";
  EXPECT_FALSE(kind<InterfaceConfig::I2P>(kOn + "type = I2PInterface\nconnectable = maybe\n").connectable);
}

TEST(IpKinds, AutoInterfaceFields) {
  const std::string head = kOn + "type = AutoInterface\n";
  // The type alone is enough for this kind, so every value checked here comes from the defaults.
  const auto plain = kind<InterfaceConfig::Auto>(head);
  EXPECT_EQ(plain.config.group_id, "corvane");
  EXPECT_EQ(plain.config.discovery_scope, interface::DiscoveryScope::Link);
  EXPECT_EQ(plain.config.discovery_port, 29716);
  EXPECT_EQ(plain.config.data_port, 42671);
  EXPECT_EQ(plain.config.multicast_address_type, interface::McastAddrType::Temporary);
  // The device list is optional and the ignored list is not. No devices key and a list without
  // entries are therefore two different states, and the checks further down keep them apart.
  EXPECT_FALSE(plain.config.devices) << "no device list at all";
  EXPECT_TRUE(plain.config.ignored_devices.empty());
  EXPECT_FALSE(plain.config.bitrate);

  // The scope and address type accept other spellings: Organization gives Organisation and PERM
  // gives Permanent. The comma at the end of the ignored list adds no empty device.
  const auto tuned = kind<InterfaceConfig::Auto>(
      head + "group_id = lab\ndiscovery_scope = Organization\ndiscovery_port = 1000\ndata_port = 1001\n"
             "multicast_address_type = PERM\ndevices = eth0\nignored_devices = \"wlan0, docker0,\"\nbitrate = 1000000\n");
  EXPECT_EQ(tuned.config.group_id, "lab");
  EXPECT_EQ(tuned.config.discovery_scope, interface::DiscoveryScope::Organisation);
  EXPECT_EQ(tuned.config.discovery_port, 1000);
  EXPECT_EQ(tuned.config.data_port, 1001);
  EXPECT_EQ(tuned.config.multicast_address_type, interface::McastAddrType::Permanent);
  EXPECT_EQ(tuned.config.devices, (std::vector<std::string>{"eth0"}));
  EXPECT_EQ(tuned.config.ignored_devices, (std::vector<std::string>{"wlan0", "docker0"}));
  EXPECT_EQ(tuned.config.bitrate, 1'000'000u);

  // The longer key comes first, but only if it holds a number. In the second line x is skipped and
  // bitrate supplies 6.
  EXPECT_EQ(kind<InterfaceConfig::Auto>(head + "configured_bitrate = 5\nbitrate = 6\n").config.bitrate, 5u);
  EXPECT_EQ(kind<InterfaceConfig::Auto>(head + "configured_bitrate = x\nbitrate = 6\n").config.bitrate, 6u);
  EXPECT_EQ(kind<InterfaceConfig::Auto>(head + "devices = \" , \"\n").config.devices, std::vector<std::string>{})
      << "a text of only separators is an empty list, not none";
  // Without quotes the two devices arrive as a list, which this reader treats as absent. The
  // result is no device list at all, not a list of two.
  EXPECT_FALSE(kind<InterfaceConfig::Auto>(head + "devices = eth0, eth1\n").config.devices);
  // A list leaves the scope at its default, whereas a single unknown word is refused in the table
  // of invalid values.
  EXPECT_EQ(kind<InterfaceConfig::Auto>(head + "discovery_scope = a, b\n").config.discovery_scope,
            interface::DiscoveryScope::Link);
}

TEST(IpKinds, BackboneFields) {
  const std::string head = kOn + "type = BackboneInterface\n";
  // This kind takes its port from one of three keys, and listen_port alone is enough.
  const auto plain = kind<InterfaceConfig::Backbone>(head + "listen_port = 4242\n");
  EXPECT_EQ(plain.port, 4242);
  EXPECT_FALSE(plain.listen_on || plain.target_host || plain.device || plain.max_reconnect_tries);
  EXPECT_FALSE(plain.prefer_ipv6 || plain.i2p_tunneled);
  EXPECT_EQ(plain.connect_timeout, 5u);
  // Blocking is on by default. The default block time of 43,200 s is 12 hours.
  EXPECT_TRUE(plain.fast_flap.block_fast_flapping);
  EXPECT_EQ(plain.fast_flap.fast_flapping_threshold, seconds(20));
  EXPECT_EQ(plain.fast_flap.fast_flapping_grace, 5u);
  EXPECT_EQ(plain.fast_flap.fast_flapping_block_time, seconds(43'200));

  // All three port keys are given, and the plain port wins with 1. The two durations use different
  // units: the threshold is in seconds, so 0.25 is 250 ms, while the block time is in minutes, so
  // 1.5 is 90 s.
  const auto tuned = kind<InterfaceConfig::Backbone>(
      head + "listen_on = 0.0.0.0\nremote = peer.example\nport = 1\nlisten_port = 2\ntarget_port = 3\ndevice = eth0\n"
             "prefer_ipv6 = yes\nconnect_timeout = 7\nmax_reconnect_tries = 4\ni2p_tunneled = yes\n"
             "block_fast_flapping = no\nfast_flapping_threshold = 0.25\nfast_flapping_grace = +9\n"
             "fast_flapping_block_time = 1.5\n");
  EXPECT_EQ(tuned.listen_on, "0.0.0.0");
  EXPECT_EQ(tuned.target_host, "peer.example");
  EXPECT_EQ(tuned.port, 1);
  EXPECT_EQ(tuned.device, "eth0");
  EXPECT_TRUE(tuned.prefer_ipv6 && tuned.i2p_tunneled);
  EXPECT_EQ(tuned.connect_timeout, 7u);
  EXPECT_EQ(tuned.max_reconnect_tries, 4u);
  EXPECT_FALSE(tuned.fast_flap.block_fast_flapping);
  EXPECT_EQ(tuned.fast_flap.fast_flapping_threshold, std::chrono::milliseconds(250));
  EXPECT_EQ(tuned.fast_flap.fast_flapping_grace, 9u);
  EXPECT_EQ(tuned.fast_flap.fast_flapping_block_time, seconds(90));

  // The key target_host comes before remote. In the next line the first key holds a list, which
  // cannot be used as a host, so remote decides.
  EXPECT_EQ(kind<InterfaceConfig::Backbone>(head + "port = 1\ntarget_host = a\nremote = b\n").target_host, "a");
  EXPECT_EQ(kind<InterfaceConfig::Backbone>(head + "port = 1\ntarget_host = a, b\nremote = c\n").target_host, "c");
  // The first of the three keys given decides (one that is no number is an invalid value, above).
  EXPECT_EQ(kind<InterfaceConfig::Backbone>(head + "listen_port = 8\ntarget_port = 9\n").port, 8);
  // The last of the three port keys still works when it stands alone.
  EXPECT_EQ(kind<InterfaceConfig::Backbone>(head + "target_port = 9\n").port, 9);
}


// --- serial-line and radio-modem kinds --------------------------------------------------------

TEST(SerialKinds, SerialAndKissReadTheirKeysAndDefaults) {
  // Only the port is required for a serial line; the speed and the 8-N-1 line settings checked
  // below are defaults.
  const auto serial = kind<InterfaceConfig::Serial>("enabled = yes\ntype = SerialInterface\nport = /dev/ttyS0\n");
  EXPECT_EQ(serial.name, "Net");
  EXPECT_EQ(serial.port, "/dev/ttyS0");
  EXPECT_EQ(serial.speed, 9600u);
  EXPECT_EQ(serial.data_bits, 8);
  EXPECT_EQ(serial.parity, "N");
  EXPECT_EQ(serial.stop_bits, 1);

  // The second form of a key counts only when the first is absent or unreadable.
  const auto alt = kind<InterfaceConfig::Serial>(
      "enabled = yes\ntype = SerialInterface\nport = p\nbaud_rate = 57600\ndata_bits = 7\nstop_bits = 2\n"
      "parity = a, b\nmode = gateway\n");
  EXPECT_EQ(alt.speed, 57600u);
  EXPECT_EQ(alt.data_bits, 7);
  EXPECT_EQ(alt.stop_bits, 2);
  // The list given for parity cannot be read, so the default stays. There is no error, as with the
  // other line settings.
  EXPECT_EQ(alt.parity, "N");
  EXPECT_EQ(alt.mode, InterfaceMode::Gateway);
  // Both ways of choosing a key are shown together. The first speed key holds no number, so
  // baud_rate gives 1200, while databits can be read and its 6 beats the 7 of data_bits.
  const auto both = kind<InterfaceConfig::Serial>(
      "enabled = yes\ntype = SerialInterface\nport = p\nspeed = fast\nbaud_rate = 1200\ndatabits = 6\ndata_bits = 7\n");
  EXPECT_EQ(both.speed, 1200u);
  EXPECT_EQ(both.data_bits, 6);

  // The longer key is given on purpose: it works for the serial kind, but here it must leave the
  // default of 8 bits.
  const auto kiss = kind<InterfaceConfig::Kiss>("enabled = yes\ntype = KISSInterface\nport = p\ndata_bits = 7\n");
  EXPECT_EQ(kiss.data_bits, 8);  // only `databits` is read for this kind
  EXPECT_EQ(kiss.preamble, 350u);
  EXPECT_EQ(kiss.txtail, 20u);
  EXPECT_EQ(kiss.slottime, 20u);
  EXPECT_EQ(kiss.persistence, 64);
  EXPECT_FALSE(kiss.flow_control);
  // The interval and callsign for identification are optional and have no default, so an empty
  // value means the user gave none.
  EXPECT_FALSE(kiss.id_interval || kiss.id_callsign);

  // Every key has a value other than its default, so a key that is not read would show up as the
  // default. The parity word is passed on as written and not shortened to a letter.
  const auto set = kind<InterfaceConfig::Kiss>(
      "enabled = yes\ntype = KISSInterface\nport = p\nspeed = 1200\ndatabits = 7\nstopbits = 2\nparity = even\n"
      "preamble = 500\ntxtail = 30\nslottime = 40\npersistence = 200\nflow_control = yes\nid_interval = 600\n"
      "id_callsign = N0CALL\n");
  EXPECT_EQ(set.speed, 1200u);
  EXPECT_EQ(set.data_bits, 7);
  EXPECT_EQ(set.stop_bits, 2);
  EXPECT_EQ(set.parity, "even");
  EXPECT_EQ(set.preamble, 500u);
  EXPECT_EQ(set.txtail, 30u);
  EXPECT_EQ(set.slottime, 40u);
  EXPECT_EQ(set.persistence, 200);
  EXPECT_TRUE(set.flow_control);
  EXPECT_EQ(set.id_interval, 600u);
  EXPECT_EQ(set.id_callsign, "N0CALL");
}

TEST(SerialKinds, Ax25RequiresPortCallsignAndAnSsidInRange) {
  // The beginning holds neither callsign nor ssid, because both are required for this kind and the
  // cases add them one by one.
  const std::string base = "enabled = yes\ntype = AX25KISSInterface\nport = p\n";
  // The text one is not a number, so the ssid counts as missing. The value -1 is a number and gets
  // the range error instead. Both ends of the range, 0 and 15, are accepted.
  const Case cases[] = {
      {base + "ssid = 1\n", "missing required field 'callsign' for interface 'Net'"},
      {base + "callsign = n0call\n", "missing required field 'ssid' for interface 'Net'"},
      {base + "callsign = n0call\nssid = one\n", "missing required field 'ssid' for interface 'Net'"},
      {base + "callsign = n0call\nssid = -1\n", "invalid value for 'Net.ssid': -1 is outside 0..=15"},
      {base + "callsign = n0call\nssid = 16\n", "invalid value for 'Net.ssid': 16 is outside 0..=15"},
      {base + "callsign = n0call\nssid = 15\n", "ok"},
      {base + "callsign = n0call\nssid = 0\n", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;

  // The timing defaults are the same numbers as for the KISS kind, although the fields are
  // narrower here, as the saturation test shows.
  const auto ax = kind<InterfaceConfig::Ax25Kiss>(base + "callsign = n0call\nssid = 7\nbaud_rate = 1200\n");
  EXPECT_EQ(ax.callsign, "n0call");  // passed on as written; the spawn upper-cases and checks it
  EXPECT_EQ(ax.ssid, 7);
  EXPECT_EQ(ax.speed, 1200u);
  EXPECT_EQ(ax.preamble, 350);
  EXPECT_EQ(ax.txtail, 20);
  EXPECT_EQ(ax.slottime, 20);
  EXPECT_EQ(ax.persistence, 64);
}

TEST(SerialKinds, TimingsAndPersistenceTooWideForTheirFieldsSaturateWithAWarning) {
  const std::string ax = "enabled = yes\ntype = AX25KISSInterface\nport = p\ncallsign = abc\nssid = 1\n";
  const std::string kiss = "enabled = yes\ntype = KISSInterface\nport = p\n";
  // The same key has different limits by kind: a preamble stops at 65535 for AX.25 and at
  // 4294967295 for KISS. The first wide preamble is just one above its limit. Cutting the value
  // down to the field would be far worse than holding it: 70000 would become 4464, and a
  // persistence of 300 would become 44.
  const struct {
    std::string text;
    std::string key;
    bool warned;
    std::uint64_t used;
  } cases[] = {
      {ax + "preamble = 65535\n", "preamble", false, 65535},
      {ax + "preamble = 65536\n", "preamble", true, 65535},
      {ax + "txtail = 70000\n", "txtail", true, 65535},
      {ax + "slottime = 18446744073709551615\n", "slottime", true, 65535},
      {ax + "persistence = 255\n", "persistence", false, 255},
      {ax + "persistence = 256\n", "persistence", true, 255},
      {kiss + "persistence = 300\n", "persistence", true, 255},
      {kiss + "preamble = 4294967296\n", "preamble", true, 4294967295},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    log::MemorySink sink(log::Level::Trace);
    auto r = make(c.text);
    ASSERT_TRUE(r.has_value());
    std::uint64_t value = 0;
    // The kind is found from the result itself, so one table serves both. Reading through a map
    // with at() throws for a key that is not listed, so a wrong table entry cannot pass as 0.
    if (const auto* a = r->get<InterfaceConfig::Ax25Kiss>()) {
      const std::map<std::string, std::uint64_t> fields{
          {"preamble", a->preamble}, {"txtail", a->txtail}, {"slottime", a->slottime}, {"persistence", a->persistence}};
      value = fields.at(c.key);
    } else if (const auto* k = r->get<InterfaceConfig::Kiss>()) {
      // Just the two keys that the table uses with this kind are listed; a new case with another
      // key has to be added here as well.
      const std::map<std::string, std::uint64_t> fields{{"preamble", k->preamble}, {"persistence", k->persistence}};
      value = fields.at(c.key);
    }
    EXPECT_EQ(value, c.used);
    auto warning = sink.find("interface setting too large, using the largest value");
    // The presence is asserted first, so the checks below look at a warning that was expected. For
    // a value that just fits, the check proves that nothing was logged.
    ASSERT_EQ(warning.has_value(), c.warned);
    if (warning) {
      EXPECT_EQ(warning->level, log::Level::Warn);
      EXPECT_EQ(warning->field("interface"), "Net");
      EXPECT_EQ(warning->field("key"), c.key);
      // The log names the value that was put to use, not the one in the configuration, so it must
      // agree with the stored field.
      EXPECT_EQ(warning->field("used"), std::to_string(c.used));
    }
  }
}

// Neither this text nor the one after it holds a frequency. Cases can place their own between the
// two without giving the key twice.
const std::string kFerrox = "enabled = yes\ntype = FerroxInterface\nport = /dev/ttyACM0\n";
const std::string kRadio = "bandwidth = 125000\nspreadingfactor = 7\ncodingrate = 5\ntxpower = 14\n";

TEST(FerroxKind, RadioValuesWithTheirExactTexts) {
  // Inside this test the name f is a text and hides the namespace alias of the same name, so the
  // factory's readers cannot be called through it here.
  const std::string f = kFerrox + "frequency = 868000000\n";
  // These two beginnings leave out one radio key each, so a case can supply it in either spelling
  // or not at all.
  const std::string no_sf = kFerrox + "frequency = 868000000\nbandwidth = 125000\ncodingrate = 5\ntxpower = 14\n";
  const std::string no_tx = kFerrox + "frequency = 868000000\nbandwidth = 125000\nspreadingfactor = 7\ncodingrate = 5\n";
  // A number can fail in two ways. 4294967296 does not fit the 32-bit field, while 3000000001 fits
  // but lies outside the allowed band. In the same way a power of 200 does not fit its field and
  // -3 does, but is out of range. Errors name the key as it was written, so spreading_factor
  // appears in that form.
  const Case cases[] = {
      {f + kRadio, "ok"},
      {kFerrox + kRadio, "missing required field 'frequency' for interface 'Net'"},
      {kFerrox + "frequency = 868000000, 869000000\n" + kRadio, "missing required field 'frequency' for interface 'Net'"},
      {kFerrox + "frequency = 136999999\n" + kRadio,
       "invalid value for 'Net.frequency': 136999999 is outside 137000000..=3000000000"},
      {kFerrox + "frequency = 137000000\n" + kRadio, "ok"},
      {kFerrox + "frequency = 3000000000\n" + kRadio, "ok"},
      {kFerrox + "frequency = 3000000001\n" + kRadio,
       "invalid value for 'Net.frequency': 3000000001 is outside 137000000..=3000000000"},
      {kFerrox + "frequency = 4294967296\n" + kRadio,
       "invalid value for 'Net.frequency': 4294967296 cannot be represented by this field"},
      {kFerrox + "frequency = 8.68e8\n" + kRadio, "invalid value for 'Net.frequency': '8.68e8' is not a valid unsigned integer"},
      {kFerrox + "frequency = -868000000\n" + kRadio,
       "invalid value for 'Net.frequency': '-868000000' is not a valid unsigned integer"},
      {kFerrox + "frequency = 99999999999999999999\n" + kRadio,
       "invalid value for 'Net.frequency': '99999999999999999999' is not a valid unsigned integer"},
      {kFerrox + "frequency = +868000000\n" + kRadio, "ok"},
      {f + "bandwidth = 7799\nspreadingfactor = 7\ncodingrate = 5\ntxpower = 14\n",
       "invalid value for 'Net.bandwidth': 7799 is outside 7800..=1625000"},
      {no_sf + "spreading_factor = 7\n", "ok"},
      {no_sf, "missing required field 'spreadingfactor' for interface 'Net'"},
      {no_sf + "spreading_factor = 256\n", "invalid value for 'Net.spreading_factor': 256 cannot be represented by this field"},
      {no_sf + "spreadingfactor = 13\n", "invalid value for 'Net.spreadingfactor': 13 is outside 5..=12"},
      {f + "bandwidth = 125000\nspreadingfactor = 7\ncoding_rate = 9\ntxpower = 14\n",
       "invalid value for 'Net.coding_rate': 9 is outside 5..=8"},
      {no_tx + "txpower = -3\n", "invalid value for 'Net.txpower': -3 is outside 0..=37"},
      {no_tx + "txpower = 200\n", "invalid value for 'Net.txpower': 200 cannot be represented by this field"},
      {no_tx + "tx_power = 1.5\n", "invalid value for 'Net.tx_power': '1.5' is not a valid signed integer"},
      {no_tx + "tx_power = 37\n", "ok"},
      {no_tx, "missing required field 'txpower' for interface 'Net'"},
      {f + kRadio + "airtime_limit_short = 100\n", "ok"},
      {f + kRadio + "airtime_limit_short = 100.5\n",
       "invalid value for 'Net.airtime_limit_short': 100.5 must be finite and within 0..=100 percent"},
      {f + kRadio + "airtime_limit_short = nan\n",
       "invalid value for 'Net.airtime_limit_short': NaN must be finite and within 0..=100 percent"},
      {f + kRadio + "airtime_limit_long = half\n", "invalid value for 'Net.airtime_limit_long': 'half' is not a valid percentage"},
      {f + kRadio + "st_alock = 101\n", "invalid value for 'Net.st_alock': 101 must be finite and within 0..=100 percent"},
      {f + kRadio + "airtime_limit_short = 5\nst_alock = 101\n", "ok"},
      {f + kRadio + "lt_alock = -1\n", "invalid value for 'Net.lt_alock': -1 must be finite and within 0..=100 percent"},
      {f + kRadio + "usb_vendor_id = 4617\n",
       "invalid value for 'Net.usb_vendor_id/usb_product_id': vendor and product IDs must be configured together"},
      {f + kRadio + "usb_product_id = 1\n",
       "invalid value for 'Net.usb_vendor_id/usb_product_id': vendor and product IDs must be configured together"},
      {f + kRadio + "usb_vendor_id = 70000\nusb_product_id = 1\n",
       "invalid value for 'Net.usb_vendor_id': 70000 is outside 0..=65535"},
      {f + kRadio + "usb_vendor_id = 4617\nusb_product_id = 61\n", "ok"},
      // The first bad value ends the reading.
      {kFerrox + "frequency = 1\nbandwidth = 125000\nspreadingfactor = 7\ncodingrate = 5\ntxpower = -3\n",
       "invalid value for 'Net.frequency': 1 is outside 137000000..=3000000000"},
  };
  // The messages are compared in full, including the limits in them, so a changed limit shows up
  // here.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
}

TEST(FerroxKind, RecordKeepsEveryValueAndConvertsToTheModemsSettings) {
  // The keys mix both spellings, and the spreading factor is given in both with different values
  // to show which one counts.
  const auto rec = kind<InterfaceConfig::Ferrox>(
                       kFerrox +
                       "frequency = 915000000\nbandwidth = 250000\nspreadingfactor = 9\nspreading_factor = 12\n"
                       "coding_rate = 6\ntx_power = 20\nbaud_rate = 9600\nflow_control = yes\nst_alock = 12.5\n"
                       "airtime_limit_long = 50\nusb_vendor_id = 4617\nusb_product_id = 61\nusb_serial_number = X1\n"
                       "id_interval = 600\nid_callsign = N0CALL\ninterface_mode = roaming\n")
                       .config;
  EXPECT_EQ(rec.port, "/dev/ttyACM0");
  EXPECT_EQ(rec.frequency, 915000000u);
  EXPECT_EQ(rec.bandwidth, 250000u);
  EXPECT_EQ(rec.spreading_factor, 9);  // the first form wins
  EXPECT_EQ(rec.coding_rate, 6);
  EXPECT_EQ(rec.txpower, 20);
  EXPECT_EQ(rec.speed, 9600u);
  EXPECT_TRUE(rec.flow_control);
  // Both percentages are exact in binary, so they survive the conversion to float and can be
  // compared directly.
  EXPECT_EQ(rec.airtime_limit_short, 12.5F);
  EXPECT_EQ(rec.airtime_limit_long, 50.0F);
  EXPECT_EQ(rec.usb_vendor_id, 4617);
  EXPECT_EQ(rec.usb_product_id, 61);
  EXPECT_EQ(rec.usb_serial_number, "X1");
  EXPECT_EQ(rec.id_interval, 600u);
  EXPECT_EQ(rec.id_callsign, "N0CALL");
  EXPECT_EQ(rec.mode, InterfaceMode::Roaming);

  // The second step turns the record into the driver's settings. It can fail, because a record may
  // also be changed or built in code without passing the reader's checks.
  const auto settings = rec.to_ferrox_config();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->name, "Net");
  EXPECT_EQ(settings->frequency, 915000000u);
  EXPECT_EQ(settings->bandwidth, 250000u);
  EXPECT_EQ(settings->spreading_factor, 9);
  EXPECT_EQ(settings->coding_rate, 6);
  EXPECT_EQ(settings->tx_power, 20);
  EXPECT_EQ(settings->speed, 9600u);
  EXPECT_EQ(settings->airtime_limit_short, 12.5F);
  EXPECT_EQ(settings->id_interval, 600u);
  EXPECT_EQ(settings->id_callsign, "N0CALL");
  EXPECT_EQ(settings->mode, InterfaceMode::Roaming);

  // Records built in code meet the modem's own check, named by the key's first form.
  const auto refused = [&](void (*edit)(FerroxInterfaceConfig&)) {
    // Every call starts from a new copy of the good record, so one edit does not carry over to the
    // next and the error has a single cause.
    FerroxInterfaceConfig c = rec;
    edit(c);
    auto r = c.to_ferrox_config();
    return r ? std::string("ok") : r.error().message();
  };
  // The power of -1 gets a message with the unit dBm, which the reader's own range error does not
  // have. The text thus shows that the second check refused it.
  EXPECT_EQ(refused([](FerroxInterfaceConfig& c) { c.txpower = -1; }), "invalid value for 'Net.txpower': -1 is outside 0..=37 dBm");
  EXPECT_EQ(refused([](FerroxInterfaceConfig& c) { c.frequency = 100; }),
            "invalid value for 'Net.frequency': 100 is outside 137000000..=3000000000");
  // The field has an underscore in its name, but the error uses the key's first spelling, which is
  // the one without.
  EXPECT_EQ(refused([](FerroxInterfaceConfig& c) { c.spreading_factor = 4; }),
            "invalid value for 'Net.spreadingfactor': 4 is outside 5..=12");
  // A value that is not a number fails every ordinary comparison with the limits, so it needs a
  // check of its own and has its own message.
  EXPECT_EQ(refused([](FerroxInterfaceConfig& c) { c.airtime_limit_short = std::nanf(""); }),
            "invalid value for 'Net.airtime_limit_short': must be finite, got NaN");
}

// The modem needs a real section header here, because its sub-interfaces are sections nested below
// it. The headless helper used for the other kinds could not hold them.
const std::string kMulti = "[Net]\nenabled = yes\ntype = FerroxMultiInterface\nport = /dev/ttyACM0\n";

// Writes a complete and valid sub-interface. The extra keys come last but still belong to it,
// since no new header follows; a caller can append several of these one after another.
std::string sub(const std::string& name, int vport, const std::string& extra = "") {
  return "[[" + name + "]]\nvport = " + std::to_string(vport) +
         "\nfrequency = 868000000\nbandwidth = 125000\nspreadingfactor = 7\ncodingrate = 5\ntxpower = 14\n" + extra;
}

// Like the simpler helper, but it takes the section by name. The text must contain a Net section,
// because the pointer is used without a check. A text that cannot be parsed is recorded and
// returned as an error.
std::expected<InterfaceConfig, InterfaceFactoryError> make_multi(const std::string& text) {
  auto cfg = config::Config::parse(text);
  EXPECT_TRUE(cfg.has_value()) << text;
  if (!cfg) return std::unexpected(InterfaceFactoryError(InterfaceFactoryError::UnknownType{"parse"}));
  return synthesize_interface("Net", *cfg->section("Net"));
}

std::string multi_outcome(const std::string& text) {
  auto r = make_multi(text);
  return r ? "ok" : r.error().message();
}

TEST(FerroxMultiKind, SubInterfaceChecksWithTheirExactTexts) {
  // This sub-interface is complete except for its transmit power, so the cases can leave the power
  // out or give it in either spelling.
  const std::string bare = "[[High]]\nvport = 1\nfrequency = 868000000\nbandwidth = 125000\nspreadingfactor = 7\n"
                           "codingrate = 5\n";
  // Missing keys are reported for the path Net/High, but bad values under the sub-interface's name
  // alone. When two share a virtual port, the later one is blamed. Disabled ones do not count, so
  // a modem with nothing else is refused. There is no band check here: a frequency of 1 gets past,
  // and the bandwidth is the value refused.
  const Case cases[] = {
      {kMulti + sub("High", 1), "ok"},
      {kMulti, "invalid value for 'subinterfaces': FerroxMultiInterface 'Net' has no enabled subinterfaces"},
      {kMulti + sub("High", 1, "enabled = no\n"),
       "invalid value for 'subinterfaces': FerroxMultiInterface 'Net' has no enabled subinterfaces"},
      {kMulti + sub("High", 1, "enabled = maybe\n"), "invalid value for 'High.enabled': expected yes or no"},
      {kMulti + sub("A", 3) + sub("B", 3), "invalid value for 'B.vport': duplicate virtual port 3"},
      {kMulti + sub("High", 11), "invalid value for 'High.vport': virtual port 11 is outside 0..10"},
      {kMulti + "[[High]]\nfrequency = 1\n", "missing required field 'vport' for interface 'Net/High'"},
      {kMulti + bare, "missing required field 'txpower' for interface 'Net/High'"},
      {kMulti + bare + "tx_power = 256\n", "invalid value for 'High.txpower': 256 exceeds max 37 dBm"},
      {kMulti + bare + "txpower = -1\n", "invalid value for 'High.txpower': -1 exceeds max 37 dBm"},
      {kMulti + "[[High]]\nvport = 1\nfrequency = 868000000\nspreadingfactor = 7\ncodingrate = 5\ntxpower = 1\n",
       "missing required field 'bandwidth' for interface 'Net/High'"},
      {kMulti + "[[High]]\nvport = 1\nfrequency = x\nbandwidth = 1\nspreadingfactor = 7\ncodingrate = 5\ntxpower = 1\n",
       "missing required field 'frequency' for interface 'Net/High'"},
      {kMulti + "[[High]]\nvport = 1\nfrequency = 1\nbandwidth = 1\nspreading_factor = 7\ncodingrate = 5\ntxpower = 1\n",
       "invalid value for 'High.bandwidth': 1 is outside 7800..=1625000 Hz"},
      {kMulti + "[[High]]\nvport = 1\nfrequency = 1\nbandwidth = 7800\nspreading_factor = 4\ncodingrate = 5\ntxpower = 1\n",
       "invalid value for 'High.spreadingfactor': 4 is outside 5..=12"},
      {kMulti + "[[High]]\nvport = 1\nfrequency = 1\nbandwidth = 7800\nspreadingfactor = 5\ncoding_rate = 9\ntxpower = 1\n",
       "invalid value for 'High.codingrate': 9 is outside 5..=8"},
      {kMulti + sub("High", 1, "st_alock = 100.5\n"), "invalid value for 'High.airtime_limit_short': 100.5 is outside 0..=100 percent"},
      // Beyond the float range: read as infinite, never converted out of range.
      {kMulti + sub("High", 1, "st_alock = 1e300\n"), "invalid value for 'High.airtime_limit_short': inf is outside 0..=100 percent"},
      {kMulti + sub("High", 1, "st_alock = -1e300\n"), "invalid value for 'High.airtime_limit_short': -inf is outside 0..=100 percent"},
      {kMulti + sub("High", 1, "airtime_limit_long = nan\n"),
       "invalid value for 'High.airtime_limit_long': NaN is outside 0..=100 percent"},
      {kMulti + sub("High", 1, "airtime_limit_long = many\n"), "ok"},  // unreadable counts as absent
      {kMulti + "[[High]]\nvport = 1\nfrequency = 0\nbandwidth = 7800\nspreadingfactor = 5\ncodingrate = 5\ntxpower = 1\n",
       "invalid value for 'High.frequency': FerroxMultiInterface 'Net' subinterface frequency must be non-zero"},
      // Too wide for the record's 32 bits: refused rather than put on another band.
      {kMulti + "[[High]]\nvport = 1\nfrequency = 4294967296\nbandwidth = 7800\nspreadingfactor = 5\ncodingrate = 5\n"
                "txpower = 1\n",
       "invalid value for 'High.frequency': 4294967296 cannot be represented by this field"},
      {kMulti + "[[High]]\nvport = 1\nfrequency = 4294967295\nbandwidth = 7800\nspreadingfactor = 5\ncodingrate = 5\n"
                "txpower = 1\n",
       "ok"},
  };
  // Every text holds the modem's section and its sub-interfaces together, so a failure prints all
  // that is needed to repeat it.
  for (const auto& c : cases) EXPECT_EQ(multi_outcome(c.text), c.outcome) << c.text;
}

TEST(FerroxMultiKind, EnabledSubInterfacesSortedByPortWithTheModemsDefaults) {
  // The modem's own keys come before the first nested header, as anything after it would belong to
  // the sub-interface. The ports are written in the order 2, 0, 5, 1, so the sorted result cannot
  // come from the order of the text.
  auto r = make_multi(kMulti + "flow_control = yes\nmode = boundary\nspeed = 9600\nid_callsign = N0CALL\n" +
                      sub("Two", 2, "outgoing = no\nst_alock = 10\nlt_alock = 20\n") +
                      sub("Zero", 0, "flow_control = no\ninterface_mode = gateway\n") + sub("Off", 5, "enabled = no\n") +
                      sub("One", 1, "interface_mode = nonsense\nmode = gateway\n"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The pointer refers into the result above, which therefore has to stay alive for the rest of
  // the checks.
  const auto* m = r->get<InterfaceConfig::FerroxMulti>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->speed, 9600u);
  EXPECT_TRUE(m->flow_control);
  EXPECT_EQ(m->id_callsign, "N0CALL");
  // Four sub-interfaces are written and three remain. The size is asserted because the references
  // below would otherwise reach past the end.
  ASSERT_EQ(m->subinterfaces.size(), 3u);
  const auto& s0 = m->subinterfaces[0];
  const auto& s1 = m->subinterfaces[1];
  const auto& s2 = m->subinterfaces[2];
  EXPECT_EQ(s0.name, "Zero");
  EXPECT_EQ(s1.name, "One");
  EXPECT_EQ(s2.name, "Two");
  EXPECT_EQ(s0.vport, 0);
  EXPECT_EQ(s1.vport, 1);
  EXPECT_EQ(s2.vport, 2);
  // A sub-interface's own setting beats the modem's: Zero says no and keeps it, while One says
  // nothing and takes over the modem's yes.
  EXPECT_FALSE(s0.flow_control);
  EXPECT_TRUE(s1.flow_control);
  // A valid mode of its own replaces the modem's boundary. Two, which gives none, inherits it.
  EXPECT_EQ(s0.mode, InterfaceMode::Gateway);
  EXPECT_EQ(s1.mode, InterfaceMode::Boundary);  // an unknown interface_mode gives the modem's
  EXPECT_EQ(s2.mode, InterfaceMode::Boundary);
  // Sending is on unless the sub-interface turns it off; Two does so and Zero relies on the
  // default.
  EXPECT_TRUE(s0.outgoing);
  EXPECT_FALSE(s2.outgoing);
  // The limits were given under their short keys, which fill the same fields as the long ones. A
  // sub-interface without them keeps the fields empty, so there is no limit of 0 by accident.
  EXPECT_EQ(s2.airtime_limit_short, 10.0F);
  EXPECT_EQ(s2.airtime_limit_long, 20.0F);
  EXPECT_FALSE(s0.airtime_limit_short);
  EXPECT_EQ(s0.frequency, 868000000u);
  EXPECT_EQ(s0.bandwidth, 125000u);
  EXPECT_EQ(s0.spreading_factor, 7);
  EXPECT_EQ(s0.coding_rate, 5);
  EXPECT_EQ(s0.txpower, 14);

  // A sub-interface without enabled keys follows the modem's `enabled`, never its `interface_enabled`.
  const std::string via_ie = "[Net]\ninterface_enabled = yes\ntype = FerroxMultiInterface\nport = p\n" + sub("A", 0);
  // The modem itself is started by its other key, so the refusal comes from the sub-interface,
  // which inherits nothing from that key and counts as disabled.
  EXPECT_EQ(multi_outcome(via_ie), "invalid value for 'subinterfaces': FerroxMultiInterface 'Net' has no enabled subinterfaces");
  // The same key does work when it stands in the sub-interface itself, so it is the inheritance
  // that is missing and not the key.
  EXPECT_EQ(multi_outcome("[Net]\ninterface_enabled = yes\ntype = FerroxMultiInterface\nport = p\n" +
                          sub("A", 0, "interface_enabled = yes\n")),
            "ok");
}

}  // namespace
}  // namespace cvn::node::interface_factory_test
