// The settings record: defaults, conversions, refusals with their texts, the rpc_key rules, the
// control endpoint, and the ingress overrides it carries.
#include "cvn/config/settings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "cvn/platform/clock.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/config/home_path.hpp"
#include "env_guard.hpp"

namespace cvn::config::corvane_config_test {
namespace {

// Parse errors and conversion errors share one type, but a parse error also marks the test failed
// here. A refusal case must therefore be valid syntax that is turned down in try_from_config.
std::expected<CorvaneConfig, ConfigError> settings(const std::string& text) {
  auto cfg = Config::parse(text);
  // GoogleTest evaluates the streamed part only when the check fails, so error() is not called on
  // a result that holds a value.
  EXPECT_TRUE(cfg) << text << ": " << cfg.error().message();
  if (!cfg) return std::unexpected(cfg.error());
  return CorvaneConfig::try_from_config(*cfg);
}

// On an error the test is marked failed and a default record is returned, so later checks run
// against defaults and may add mismatches; the first failure names the cause.
CorvaneConfig settings_ok(const std::string& text) {
  auto s = settings(text);
  EXPECT_TRUE(s) << text << ": " << s.error().message();
  return s ? std::move(*s) : CorvaneConfig{};
}

// The result is dereferenced unchecked, so callers must pass 32 valid hex digits.
wire::IdentityHash hash(const char* hex) { return *wire::IdentityHash::from_hex(hex); }

// The three texts cover missing sections, sections without keys, and a foreign section. The third
// holds share_instance = maybe, which is refused under [corvane] but has no effect under [other].
TEST(CorvaneConfig, EmptyConfigurationGivesTheDefaults) {
  for (const char* text : {"", "[corvane]\n[logging]\n", "[other]\nshare_instance = maybe\n"}) {
    const CorvaneConfig c = settings_ok(text);
    EXPECT_TRUE(c.share_instance);
    EXPECT_EQ(c.instance_name, "default");
    EXPECT_EQ(c.shared_instance_port, 37428);
    EXPECT_EQ(c.instance_control_port, 37429);
    EXPECT_EQ(c.shared_instance_type, SharedInstanceType::Unix);
    EXPECT_FALSE(c.enable_transport);
    EXPECT_FALSE(c.static_transport_identity);
    EXPECT_FALSE(c.local_hops_delta);
    EXPECT_FALSE(c.respond_to_probes);
    EXPECT_TRUE(c.use_implicit_proof);
    EXPECT_FALSE(c.panic_on_interface_error);
    EXPECT_TRUE(c.link_mtu_discovery);
    EXPECT_FALSE(c.enable_remote_management);
    EXPECT_TRUE(c.remote_management_allowed.empty());
    // For optional settings such as this one, EXPECT_FALSE means that no value is set, which is
    // different from a value of zero.
    EXPECT_FALSE(c.rpc_key);
    EXPECT_FALSE(c.force_shared_instance_bitrate);
    EXPECT_FALSE(c.default_ar_target);
    EXPECT_FALSE(c.default_ar_penalty);
    EXPECT_FALSE(c.default_ar_grace);
    EXPECT_EQ(c.ingress_overrides, transport::IngressOverrides{});
    EXPECT_EQ(c.loglevel, 4u);
    EXPECT_FALSE(c.network_identity);
    EXPECT_FALSE(c.discover_interfaces);
    EXPECT_EQ(c.autoconnect_discovered_interfaces, 0u);
    EXPECT_EQ(c.required_discovery_value, 16);
    EXPECT_TRUE(c.interface_discovery_sources.empty());
    EXPECT_TRUE(c.blackhole_sources.empty());
    EXPECT_FALSE(c.publish_blackhole);
    EXPECT_EQ(c.blackhole_update_interval, 3600.0);
    EXPECT_TRUE(c.logtimestamps);
    EXPECT_TRUE(c.bootstrap_configs.empty());
  }
}

struct RefusalCase {
  const char* text;
  const char* message;
};

// Out of range and malformed are told apart: 65536 is a number too large for the port, while -1
// and "1, 2" are not unsigned integers. A bad discover_interfaces_required_value is refused even
// next to a valid required_discovery_value. In the last row loglevel stands first in the text, yet
// share_instance is reported, so position in the file does not decide.
TEST(CorvaneConfig, UnusableValuesAreRefusedWithSectionKeyAndReason) {
  const RefusalCase cases[] = {
      {"[corvane]\nshared_instance_port = 65536", "invalid value for [corvane] shared_instance_port: value is outside u16 range"},
      {"[corvane]\nshared_instance_port = -1",
       "invalid value for [corvane] shared_instance_port: value is not an unsigned integer"},
      {"[corvane]\ninstance_control_port = 1, 2",
       "invalid value for [corvane] instance_control_port: value is not an unsigned integer"},
      {"[corvane]\nshare_instance = maybe", "invalid value for [corvane] share_instance: value is neither True nor False"},
      {"[corvane]\negress_control = 2", "invalid value for [corvane] egress_control: value is neither True nor False"},
      {"[corvane]\nblackhole_update_interval = abc",
       "invalid value for [corvane] blackhole_update_interval: value is not a float"},
      {"[corvane]\nic_burst_hold = 1s", "invalid value for [corvane] ic_burst_hold: value is not a float"},
      {"[corvane]\nic_max_held_announces = 1.5",
       "invalid value for [corvane] ic_max_held_announces: value is not an unsigned integer"},
      {"[corvane]\ndefault_ar_target = -3", "invalid value for [corvane] default_ar_target: value is not an unsigned integer"},
      {"[logging]\nloglevel = 4.5", "invalid value for [logging] loglevel: value is not an integer"},
      {"[logging]\nlogtimestamps = sometimes", "invalid value for [logging] logtimestamps: value is neither True nor False"},
      {"[corvane]\nautoconnect_discovered_interfaces = yes",
       "invalid value for [corvane] autoconnect_discovered_interfaces: value is not an unsigned integer"},
      {"[corvane]\ndiscover_interfaces_autoconnect = lots",
       "invalid value for [corvane] discover_interfaces_autoconnect: value is not an integer or boolean"},
      {"[corvane]\nrequired_discovery_value = 8\ndiscover_interfaces_required_value = x",
       "invalid value for [corvane] discover_interfaces_required_value: value is not an unsigned integer"},
      {"[corvane]\nremote_management_allowed = abc",
       "invalid value for [corvane] remote_management_allowed: invalid identity hash"},
      {"[corvane]\nblackhole_sources = 0011", "invalid value for [corvane] blackhole_sources: identity hash must be 32 "
                                               "hexadecimal characters (16 bytes)"},
      {"[corvane]\ninterface_discovery_sources = 00112233445566778899aabbccddeeff00",
       "invalid value for [corvane] interface_discovery_sources: identity hash must be 32 hexadecimal characters (16 "
       "bytes)"},
      // Keys are read in a fixed order: the first failing one in that order is reported.
      {"[logging]\nloglevel = x\n[corvane]\nlogtimestamps = x\nshare_instance = x\nshared_instance_port = x",
       "invalid value for [corvane] share_instance: value is neither True nor False"},
  };
  for (const auto& c : cases) {
    auto s = settings(c.text);
    // ASSERT ends the whole test at the first row that is accepted; going on would call error() on
    // a result without one.
    ASSERT_FALSE(s) << c.text;
    EXPECT_TRUE(s.error().is<ConfigError::InvalidValue>()) << c.text;
    EXPECT_EQ(s.error().message(), c.message) << c.text;
  }
}

// One text sets many keys to unusual but usable values. Quoted blanks survive in instance_name but
// are trimmed from the type and the paths, a plus sign is accepted before a number, and a trailing
// comma adds no empty path.
TEST(CorvaneConfig, ConversionsAndClamps) {
  const CorvaneConfig c = settings_ok(
      "[corvane]\n"
      "share_instance = YES\n"
      "instance_name = \" spaced name \"\n"
      "shared_instance_type = \" TCP \"\n"
      "shared_instance_port = 65535\n"
      "instance_control_port = +0\n"
      "enable_transport = on\n"
      "force_shared_instance_bitrate = 0\n"
      "default_ar_target = 0\n"
      "default_ar_penalty = 0\n"
      "default_ar_grace = 5000000000\n"
      "ic_burst_freq_new = 1.5\n"
      "ic_max_held_announces = 12\n"
      "ec_pr_freq = 2\n"
      "egress_control = yes\n"
      "remote_management_allowed = 00112233445566778899AABBCCDDEEFF, 00112233445566778899aabbccddeeff\n"
      "discover_interfaces_autoconnect = yes\n"
      "required_discovery_value = 300\n"
      "blackhole_update_interval = 60\n"
      "bootstrap_configs = \" a \", b,\n"
      "[logging]\n"
      "loglevel = 99\n"
      "logtimestamps = no\n");
  EXPECT_TRUE(c.share_instance);
  EXPECT_EQ(c.instance_name, " spaced name ");
  EXPECT_EQ(c.shared_instance_type, SharedInstanceType::Tcp);
  EXPECT_EQ(c.shared_instance_port, 65535);
  EXPECT_EQ(c.instance_control_port, 0);
  EXPECT_TRUE(c.enable_transport);
  // A zero bitrate is a value that was set, so it must compare equal to 0 and not count as absent.
  EXPECT_EQ(c.force_shared_instance_bitrate, 0u);
  // Zero is handled per key: for the target it means no target, while for the penalty below it
  // stays a stored 0.
  EXPECT_FALSE(c.default_ar_target);
  EXPECT_EQ(c.default_ar_penalty, 0u);
  // The text gives 5,000,000,000, more than 32 bits can hold, and is held at 4,294,967,295 instead
  // of wrapping around or being refused.
  EXPECT_EQ(c.default_ar_grace, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(c.ingress_overrides.ic_burst_freq_new, 1.5);
  EXPECT_EQ(c.ingress_overrides.ic_max_held_announces, 12u);
  EXPECT_EQ(c.ingress_overrides.ec_pr_freq, 2.0);
  // The comparison needs the override to be present and true. ingress_control is not in the text
  // and must stay unset, so that not mentioning a key differs from setting it to no.
  EXPECT_EQ(c.ingress_overrides.egress_control, true);
  EXPECT_FALSE(c.ingress_overrides.ingress_control);
  // Upper and lower case digits give the same hash. The list keeps both entries, so duplicates are
  // not removed while reading.
  const wire::IdentityHash h = hash("00112233445566778899aabbccddeeff");
  EXPECT_EQ(c.remote_management_allowed, (std::vector<wire::IdentityHash>{h, h}));
  // The word yes counts as 1 here, because this key accepts a boolean or a number.
  EXPECT_EQ(c.autoconnect_discovered_interfaces, 1u);
  // 300 does not fit in 8 bits and is held at 255; plain truncation would have given 44.
  EXPECT_EQ(c.required_discovery_value, 255);
  // The key is in minutes and the field in seconds: 60 * 60 = 3600. The default is 3600 too, so
  // the factor shows better in the 2.5 row of the table test further down.
  EXPECT_EQ(c.blackhole_update_interval, 3600.0);
  EXPECT_EQ(c.bootstrap_configs, (std::vector<std::filesystem::path>{"a", "b"}));
  EXPECT_EQ(c.loglevel, 7u);
  EXPECT_FALSE(c.logtimestamps);
}

// `loglevel` has one reading, shared by the settings record and the log set-up: any integer held
// to 0..7, whatever its width.
TEST(CorvaneConfig, LoglevelHasOneReadingForEveryReader) {
  // Clamping has to come before narrowing. The lower 32 bits of 4294967295 and of
  // 9223372036854775807 read as -1 when signed, so narrowing first would turn the highest level
  // into 0 instead of 7.
  const struct {
    const char* text;
    std::optional<std::uint32_t> level;
  } cases[] = {
      {"", std::nullopt},
      {"[logging]\nloglevel = 9223372036854775807\n", 7},
      {"[logging]\nloglevel = 4294967295\n", 7},
      {"[logging]\nloglevel = -9223372036854775808\n", 0},
      {"[logging]\nloglevel = 5\n", 5},
      {"[logging]\nloglevel = many\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto cfg = Config::parse(c.text);
    ASSERT_TRUE(cfg) << c.text;
    EXPECT_EQ(configured_loglevel(*cfg), c.level) << c.text;
    auto s = CorvaneConfig::try_from_config(*cfg);
    // Without a level the two readers part ways, so the record is not compared: an empty text
    // gives the default level, while "many" makes try_from_config refuse the configuration.
    if (c.level) {
      ASSERT_TRUE(s) << c.text;
      EXPECT_EQ(s->loglevel, *c.level) << c.text;
    }
  }
}

TEST(CorvaneConfig, SpecialConversionTable) {
  // A row states the expected result for four fields although it sets one or two keys, so it also
  // shows that the other fields keep their defaults.
  struct Case {
    const char* body;
    double interval;
    std::uint64_t autoconnect;
    std::uint8_t required;
    std::uint32_t loglevel;
  };
  // Minutes become seconds with a floor of 120: 2.5 gives 150, while 0.5 would be 30 and is
  // raised. The nan row matters because comparisons with NaN are false, so a careless minimum test
  // could let it through. When both spellings of a setting are given,
  // autoconnect_discovered_interfaces and required_discovery_value win, and for autoconnect even
  // junk in the other key is ignored.
  const Case cases[] = {
      {"[corvane]\nblackhole_update_interval = 0.5", 120.0, 0, 16, 4},
      {"[corvane]\nblackhole_update_interval = -5", 120.0, 0, 16, 4},
      {"[corvane]\nblackhole_update_interval = nan", 120.0, 0, 16, 4},
      {"[corvane]\nblackhole_update_interval = 2.5", 150.0, 0, 16, 4},
      {"[corvane]\ndiscover_interfaces_autoconnect = no", 3600.0, 0, 16, 4},
      {"[corvane]\ndiscover_interfaces_autoconnect = 5", 3600.0, 5, 16, 4},
      {"[corvane]\nautoconnect_discovered_interfaces = 3\ndiscover_interfaces_autoconnect = yes", 3600.0, 3, 16, 4},
      {"[corvane]\nautoconnect_discovered_interfaces = 3\ndiscover_interfaces_autoconnect = junk", 3600.0, 3, 16, 4},
      {"[corvane]\nrequired_discovery_value = 8\ndiscover_interfaces_required_value = 20", 3600.0, 0, 8, 4},
      {"[corvane]\ndiscover_interfaces_required_value = 20", 3600.0, 0, 20, 4},
      {"[logging]\nloglevel = -3", 3600.0, 0, 16, 0},
      {"[logging]\nloglevel = -9223372036854775808", 3600.0, 0, 16, 0},
      {"[logging]\nloglevel = 5", 3600.0, 0, 16, 5},
  };
  for (const auto& c : cases) {
    const CorvaneConfig s = settings_ok(c.body);
    EXPECT_EQ(s.blackhole_update_interval, c.interval) << c.body;
    EXPECT_EQ(s.autoconnect_discovered_interfaces, c.autoconnect) << c.body;
    EXPECT_EQ(s.required_discovery_value, c.required) << c.body;
    EXPECT_EQ(s.loglevel, c.loglevel) << c.body;
  }
}

// These values do not fit their key but are passed over without an error, unlike the refused ones
// above: a list where one name is expected, an unknown type, an odd number of hex digits, a blank
// path.
TEST(CorvaneConfig, IgnoredValuesKeepTheDefaults) {
  const CorvaneConfig c = settings_ok(
      "[corvane]\n"
      "instance_name = a, b\n"
      "shared_instance_type = pipe\n"
      "rpc_key = abc\n"
      "network_identity = \"  \"\n");
  EXPECT_EQ(c.instance_name, "default");
  EXPECT_EQ(c.shared_instance_type, SharedInstanceType::Unix);
  EXPECT_FALSE(c.rpc_key);
  EXPECT_FALSE(c.network_identity);
  EXPECT_FALSE(settings_ok("[corvane]\nrpc_key = 00, 11\n").rpc_key);
  EXPECT_FALSE(settings_ok("[corvane]\nnetwork_identity = a, b\n").network_identity);
  // An instance_name that is present without a value is taken as given and does not fall back to
  // "default".
  EXPECT_EQ(settings_ok("[corvane]\ninstance_name =\n").instance_name, "");
}

// The blanks inside the quotes are trimmed and mixed case is accepted, so six digits become three
// bytes. The sink is set up before the settings are read, and a good key must leave no log record.
TEST(CorvaneConfig, RpcKeyDecodesAndNeverShows) {
  platform::log::MemorySink sink;
  const CorvaneConfig c = settings_ok("[corvane]\nrpc_key = \" 0aFf10 \"\n");
  ASSERT_TRUE(c.rpc_key);
  EXPECT_EQ(Bytes(c.rpc_key->span().begin(), c.rpc_key->span().end()), (Bytes{0x0a, 0xff, 0x10}));
  EXPECT_TRUE(sink.records().empty());

  // Printing the record is the easy way for a key to leak into logs. Both the lower case form and
  // the spelling from the file are searched for, since a leak could come from the decoded bytes or
  // from the raw text.
  std::ostringstream debug;
  debug << c;
  EXPECT_NE(debug.str().find("rpc_key: <redacted>"), std::string::npos) << debug.str();
  EXPECT_EQ(debug.str().find("0aff10"), std::string::npos);
  EXPECT_EQ(debug.str().find("0aFf10"), std::string::npos);
}

// Nothing, empty quotes and quoted blanks are treated alike: the configuration loads, the key is
// absent, and one warning is logged. That differs from a malformed key such as abc, which is
// checked above for absence alone.
TEST(CorvaneConfig, EmptyRpcKeyIsAbsentWithAWarning) {
  for (const char* value : {"", "\"\"", "\"  \""}) {
    // A new sink per value keeps the count of one record from adding up across the loop.
    platform::log::MemorySink sink;
    const CorvaneConfig c = settings_ok(std::string("[corvane]\nrpc_key = ") + value + "\n");
    EXPECT_FALSE(c.rpc_key) << value;
    ASSERT_EQ(sink.records().size(), 1u) << value;
    EXPECT_EQ(sink.records()[0].level, platform::log::Level::Warn);
    // The warning has no fields, so it cannot carry the configured value along in one.
    EXPECT_TRUE(sink.records()[0].fields.empty());
  }
}

// The key's bytes must be copied, not shared. The copy constructor is tried by replacing the key
// in b and reading a; copy assignment is tried by clearing the key in a and reading c, which must
// still hold its two bytes.
TEST(CorvaneConfig, CopiesAreIndependent) {
  CorvaneConfig a = settings_ok("[corvane]\nrpc_key = 0102\ninstance_name = one\n");
  CorvaneConfig b = a;
  b.instance_name = "two";
  b.rpc_key.emplace(Bytes{0x09});
  ASSERT_TRUE(a.rpc_key);
  EXPECT_EQ(Bytes(a.rpc_key->span().begin(), a.rpc_key->span().end()), (Bytes{0x01, 0x02}));
  EXPECT_EQ(a.instance_name, "one");
  CorvaneConfig c;
  c = a;
  a.rpc_key.reset();
  ASSERT_TRUE(c.rpc_key);
  EXPECT_EQ(c.rpc_key->size(), 2u);
}

// HOME is set so that the expected paths do not depend on the machine. Blanks around a quoted
// tilde are trimmed before it expands, and ~user stays as written because other users' homes are
// not looked up.
TEST(CorvaneConfig, NetworkIdentityExpandsALeadingTilde) {
  test::EnvGuard home("HOME", "/home/u");
  EXPECT_EQ(settings_ok("[corvane]\nnetwork_identity = ~/id\n").network_identity, std::filesystem::path("/home/u/id"));
  EXPECT_EQ(settings_ok("[corvane]\nnetwork_identity = \" ~ \"\n").network_identity, std::filesystem::path("/home/u"));
  EXPECT_EQ(settings_ok("[corvane]\nnetwork_identity = ~user/id\n").network_identity, std::filesystem::path("~user/id"));
  EXPECT_EQ(settings_ok("[corvane]\nnetwork_identity = /abs/id\n").network_identity, std::filesystem::path("/abs/id"));
}

// A tilde counts just at the start, alone or followed by a slash; "a/~" stays as it is.
TEST(ExpandHomePath, OnlyALoneTildeOrTildeSlashExpands) {
  {
    test::EnvGuard home("HOME", "/home/u");
    EXPECT_EQ(config::expand_home_path("~"), "/home/u");
    EXPECT_EQ(config::expand_home_path("~/f"), "/home/u/f");
    EXPECT_EQ(config::expand_home_path("~user/f"), "~user/f");
    EXPECT_EQ(config::expand_home_path("/abs/f"), "/abs/f");
    EXPECT_EQ(config::expand_home_path("a/~"), "a/~");
    EXPECT_EQ(config::expand_home_path(""), "");
  }
  {
    // With HOME unset there is nothing to put in place of the tilde, so the path comes back
    // unchanged and no error is raised.
    test::EnvGuard home("HOME", std::nullopt);
    EXPECT_EQ(config::expand_home_path("~"), "~");
    EXPECT_EQ(config::expand_home_path("~/f"), "~/f");
  }
  {
    // The byte 0xFF cannot occur in valid UTF-8. Such a HOME is treated like a missing one, and
    // the path keeps its tilde.
    test::EnvGuard home("HOME", std::string("/home/\xFF"));
    EXPECT_EQ(config::expand_home_path("~/f"), "~/f");
  }
}

// The Unix name begins with a NUL byte, which on Linux marks an abstract socket without a file.
// The lengths are spelled out because a string built from the bare literal would end at that NUL:
// 1 + 15 characters for default, 1 + 11 for lab. With tcp the endpoint takes
// instance_control_port, 37429 by default, not shared_instance_port.
TEST(CorvaneConfig, SharedRpcEndpoint) {
  using Endpoint = SharedInstanceRpcEndpoint;
  EXPECT_EQ(settings_ok("").shared_rpc_endpoint(), (Endpoint{Endpoint::Unix{std::string("\0cvn/default/rpc", 16)}}));
  EXPECT_EQ(settings_ok("[corvane]\ninstance_name = lab\n").shared_rpc_endpoint(),
            (Endpoint{Endpoint::Unix{std::string("\0cvn/lab/rpc", 12)}}));
  EXPECT_EQ(settings_ok("[corvane]\nshared_instance_type = tcp\n").shared_rpc_endpoint(),
            (Endpoint{Endpoint::Tcp{37429}}));
  EXPECT_EQ(settings_ok("[corvane]\nshared_instance_type = tcp\ninstance_control_port = 4000\n").shared_rpc_endpoint(),
            (Endpoint{Endpoint::Tcp{4000}}));
}

// from_config ends the process where try_from_config returns an error, so it suits callers that
// cannot go on without settings. GoogleTest runs suites whose name ends in DeathTest before the
// others.
TEST(CorvaneConfigDeathTest, FromConfigStopsWithTheError) {
  auto cfg = Config::parse("[corvane]\nshared_instance_port = 65536\n");
  ASSERT_TRUE(cfg);
  // The call runs in a child process, and the pattern is matched against its error output. The
  // brackets are escaped because the text is a regular expression.
  EXPECT_EXIT(CorvaneConfig::from_config(*cfg), ::testing::ExitedWithCode(1),
              "valid Corvane configuration: invalid value for \\[corvane\\] shared_instance_port: value is outside "
              "u16 range");
  auto good = Config::parse("[corvane]\nshared_instance_port = 4242\n");
  EXPECT_EQ(CorvaneConfig::from_config(*good).shared_instance_port, 4242);
}

// The stack-wide overrides of [corvane] are checked as the file is read: an invalid one is refused
// there, with its key and line, instead of being inherited by every interface that then fails to
// register.
TEST(IngressOverrides, AnInvalidOverrideIsRefusedAtLoadWithItsKeyAndLine) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  platform::ManualClock clock;
  struct Case {
    const char* body;
    const char* key;  // null: valid
    int line;
  };
  // Zero and negative zero count as nonnegative. When two keys are bad, a fixed order decides, not
  // the text: ic_burst_freq_new is reported although ec_pr_freq stands above it. The value 1e10 is
  // finite but still refused: as seconds it is 1e19 nanoseconds, more than a signed 64-bit count
  // holds (about 9.2e18).
  const Case cases[] = {
      {"", nullptr, 0},
      {"ic_burst_freq_new = 0\nic_new_time = -0.0\nic_max_held_announces = 0\negress_control = no", nullptr, 0},
      {"ic_burst_hold = 86400", nullptr, 0},
      {"ic_burst_freq = -1", "ic_burst_freq", 2},
      {"share_instance = no\n\nic_burst_freq = 1e400", "ic_burst_freq", 4},
      {"ec_pr_freq = inf\nic_burst_freq_new = nan", "ic_burst_freq_new", 3},
      {"ic_new_time = -1\nec_pr_freq = -1", "ec_pr_freq", 3},  // frequencies come first
      {"ic_burst_penalty = 1e10", "ic_burst_penalty", 2},
      {"ic_held_release_interval = infinity", "ic_held_release_interval", 2},
  };
  for (const auto& c : cases) {
    auto s = settings(std::string("[corvane]\n") + c.body + "\n");
    if (c.key == nullptr) {
      ASSERT_TRUE(s) << c.body << ": " << s.error().message();
      // A record that loads must also pass validate() when called directly, so loading and later
      // checks agree on what is valid.
      EXPECT_TRUE(s->ingress_overrides.validate(clock)) << c.body;
    } else {
      ASSERT_FALSE(s) << c.body;
      EXPECT_TRUE(s.error().is<ConfigError::InvalidValue>());
      EXPECT_EQ(s.error().message(), std::string("invalid value for [corvane] ") + c.key +
                                         ": must be finite, nonnegative and representable (line " +
                                         std::to_string(c.line) + ")");
    }
  }
  // Here the fields are set in code and not read from a file, so validate() has to catch nan and
  // infinity by itself. Both go into the same field, one after the other.
  transport::IngressOverrides o;
  o.ic_burst_freq = nan;
  EXPECT_FALSE(o.validate(clock));
  o.ic_burst_freq = inf;
  EXPECT_FALSE(o.validate(clock));
  // valid_time turns seconds from now into a point on the given clock, or gives nothing when the
  // number is unusable. With 2.5 the result is 2500 ms after now; the manual clock keeps both
  // readings of now equal, so an exact comparison works.
  EXPECT_FALSE(transport::valid_time(-1.0, clock));
  EXPECT_EQ(transport::valid_time(2.5, clock), clock.now() + std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace cvn::config::corvane_config_test
