// Interface subsections to typed interface configurations: the entry point, the common options,
// the capacity check, the shared value readers and the IP kind readers.
#include "cvn/node/interface_factory.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <tuple>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "cvn/platform/log.hpp"
#include "cvn/config/ifac.hpp"

namespace cvn::node {

namespace log = platform::log;
using E = InterfaceFactoryError;

namespace {

// Joins with a dot, so interface `uplink` and key `fixed_mtu` give `uplink.fixed_mtu`. Error
// fields built here point the user at the section and the key together.
std::string qualified(std::string_view name, std::string_view key) {
  std::string out(name);
  out.push_back('.');
  out.append(key);
  return out;
}

// Both strings are taken by value and moved on, so callers can pass temporaries such as the result
// of `qualified` without a further copy.
E invalid(std::string field, std::string message) { return E(E::InvalidValue{std::move(field), std::move(message)}); }

// The views are copied into owned strings, because the error may outlive the section or literal
// they point into.
E missing(std::string_view name, std::string_view field) {
  return E(E::MissingField{std::string(name), std::string(field)});
}

// Digits only after an optional '+', within `max`; nothing else (no spaces, not empty).
std::optional<std::uint64_t> strict_unsigned(std::string_view text, std::uint64_t max) {
  // `from_chars` does not accept a plus sign, so one is removed first. Only one goes: `++5` and
  // `+-5` still fail the digit scan below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so a lone `+` is rejected just like empty text.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t out = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Three separate failures end here: the digits overflow 64 bits, the parse stops early, or the
  // number fits 64 bits but passes the caller's `max`. With `max` 4294967295, the text
  // `4294967296` parses well and is refused by the last test.
  if (ec != std::errc() || ptr != text.data() + text.size() || out > max) return std::nullopt;
  return out;
}

// One text split at commas, pieces trimmed, empty pieces dropped.
std::vector<std::string> split_commas(std::string_view text) {
  // `eth0, ,wlan0,` gives two entries, `eth0` and `wlan0`: the blank between the commas and the
  // nothing after the last one both trim to empty and are dropped. Order and duplicates are kept.
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = text.find(',');
    // With no comma left, `comma` is `npos` and `substr(0, npos)` takes the whole remainder, so
    // the last piece needs no code of its own.
    const std::string_view piece = config::text::trim(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // Must come before the prefix is removed. `npos + 1` wraps to 0, so without this exit the same
    // tail would be read for ever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The one place where a number becomes a port. The comparison is made on the full 64-bit value
// before the cast, so 65536 is an error and does not turn into 0. Port 0 itself is accepted.
std::expected<std::uint16_t, E> checked_port(std::string_view name, std::string_view key, std::uint64_t value) {
  if (value > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(invalid(qualified(name, key), std::to_string(value) + " is not a valid port (0-65535)"));
  }
  return static_cast<std::uint16_t>(value);
}

std::string ifac_size_message(const config::IfacConfigError& error) { return error.message(); }

// A number stored in a narrower field is held at the field's largest value, never as its low bits.
template <class T>
T saturated_setting(std::string_view name, std::string_view key, std::uint64_t value) {
  // Widened to 64 bits so that the comparison happens before any narrowing. For an 8-bit field
  // `kMax` is 255: 64 passes through unchanged, while 300 is logged and held at 255. The caller
  // gets a usable value in both cases, so this never fails an interface.
  constexpr std::uint64_t kMax = std::numeric_limits<T>::max();
  if (value <= kMax) return static_cast<T>(value);
  log::warn("interface setting too large, using the largest value",
            {{"interface", std::string(name)}, {"key", std::string(key)}, {"value", value}, {"used", kMax}});
  return static_cast<T>(kMax);
}

// `first`, else `second`, read as an unsigned number; a number keeps the field's low bits.
std::optional<std::uint64_t> uint_either(const config::ConfigSection& s, std::string_view first, std::string_view second) {
  // The order of the arguments is the precedence. The second key is also tried when the first is
  // present but does not read as a number, because both cases come back as an empty optional.
  if (auto v = s.get_uint(first)) return v;
  return s.get_uint(second);
}

}  // namespace

// --- records --------------------------------------------------------------------------------

std::string InterfaceFactoryError::message() const {
  // There is one overload for each alternative and no generic fallback, so adding an alternative
  // to the variant stops the build here until its text is written.
  struct Visitor {
    std::string operator()(const UnknownType& e) const { return "unknown interface type: " + e.type; }
    std::string operator()(const MissingField& e) const {
      return "missing required field '" + e.field + "' for interface '" + e.name + "'";
    }
    std::string operator()(const InvalidValue& e) const { return "invalid value for '" + e.field + "': " + e.message; }
    std::string operator()(const Disabled& e) const { return "interface disabled: " + e.text; }
  };
  return std::visit(Visitor{}, v_);
}

// Returns a reference into the stored alternative, so it is valid only while this configuration
// lives and its `value` is not reassigned. Some kinds keep the name in a nested `config` record
// and others hold it directly, and the visitor hides that difference.
const std::string& InterfaceConfig::name() const {
  struct Visitor {
    // The return type is spelled out on each overload. A deduced type would be a plain string, and
    // the outer function would then return a reference to a temporary.
    const std::string& operator()(const TcpClient& c) const { return c.config.name; }
    const std::string& operator()(const TcpServer& c) const { return c.config.name; }
    const std::string& operator()(const Udp& c) const { return c.config.name; }
    const std::string& operator()(const Auto& c) const { return c.config.name; }
    const std::string& operator()(const Local& c) const { return c.name; }
    const std::string& operator()(const I2P& c) const { return c.name; }
    const std::string& operator()(const Pipe& c) const { return c.config.name; }
    const std::string& operator()(const Backbone& c) const { return c.name; }
    const std::string& operator()(const Serial& c) const { return c.name; }
    const std::string& operator()(const Kiss& c) const { return c.name; }
    const std::string& operator()(const Ax25Kiss& c) const { return c.name; }
    const std::string& operator()(const Ferrox& c) const { return c.config.name; }
    const std::string& operator()(const FerroxMulti& c) const { return c.name; }
  };
  return std::visit(Visitor{}, value);
}

// Reads the mode from wherever the kind keeps it, following the same nested or direct split as
// `name`. The kind readers store the mode they are handed, so this gives back what
// `synthesize_interface` chose.
interface::InterfaceMode InterfaceConfig::mode() const {
  struct Visitor {
    interface::InterfaceMode operator()(const TcpClient& c) const { return c.config.mode; }
    interface::InterfaceMode operator()(const TcpServer& c) const { return c.config.mode; }
    interface::InterfaceMode operator()(const Udp& c) const { return c.config.mode; }
    interface::InterfaceMode operator()(const Auto& c) const { return c.config.mode; }
    interface::InterfaceMode operator()(const Local& c) const { return c.mode; }
    interface::InterfaceMode operator()(const I2P& c) const { return c.mode; }
    interface::InterfaceMode operator()(const Pipe& c) const { return c.config.mode; }
    interface::InterfaceMode operator()(const Backbone& c) const { return c.mode; }
    interface::InterfaceMode operator()(const Serial& c) const { return c.mode; }
    interface::InterfaceMode operator()(const Kiss& c) const { return c.mode; }
    interface::InterfaceMode operator()(const Ax25Kiss& c) const { return c.mode; }
    interface::InterfaceMode operator()(const Ferrox& c) const { return c.config.mode; }
    interface::InterfaceMode operator()(const FerroxMulti& c) const { return c.mode; }
  };
  return std::visit(Visitor{}, value);
}

// --- the modem's own settings -----------------------------------------------------------------

std::expected<interface::FerroxConfig, InterfaceFactoryError> FerroxInterfaceConfig::to_ferrox_config() const {
  // `txpower` is signed here but unsigned in the target record. A negative value has to be refused
  // before the cast below, where -1 would become 255 and the message would report a number the
  // user never wrote.
  if (txpower < 0) {
    return std::unexpected(invalid(qualified(name, "txpower"), std::to_string(txpower) + " is outside 0..=37 dBm"));
  }
  // From here the fields are copied across unchecked, and the ranges are judged once on the
  // finished record by its own `validate`. A setting added to both records must also be added to
  // this list, or it silently keeps the target's default.
  interface::FerroxConfig out(name, port);
  out.speed = speed;
  out.frequency = frequency;
  out.bandwidth = bandwidth;
  out.flow_control = flow_control;
  out.mode = mode;
  out.spreading_factor = spreading_factor;
  out.coding_rate = coding_rate;
  out.tx_power = static_cast<std::uint8_t>(txpower);
  out.airtime_limit_short = airtime_limit_short;
  out.airtime_limit_long = airtime_limit_long;
  out.id_interval = id_interval;
  out.id_callsign = id_callsign;
  // The record reports which of its own fields failed. That field is turned into a key and
  // prefixed with the interface name, so the error has the same shape as those from the section
  // readers.
  if (auto ok = out.validate(); !ok) {
    return std::unexpected(invalid(qualified(name, interface::to_string(ok.error().field())), ok.error().message()));
  }
  return out;
}

// --- common options -------------------------------------------------------------------------

std::expected<InterfacePostInit, InterfaceFactoryError> InterfacePostInit::try_from_section(const config::ConfigSection& s) {
  // Starts from the defaults of the record and overwrites only what the section gives. It is run
  // more than once on the same section, so it must stay free of side effects, and warnings belong
  // elsewhere.
  InterfacePostInit out;
  // A successful parse may still hold no size, which means the key was not given. `ifac_size` then
  // stays empty and `default_ifac_size` is there for users of the record to fall back on.
  auto size = parse_ifac_size(s);
  if (!size) return std::unexpected(invalid("ifac_size", ifac_size_message(size.error())));
  out.ifac_size = *size;

  // Each of these is read with `get_float`, which gives an empty optional for a missing key and
  // for unreadable text alike. The loop tells the two apart: a key that exists without a number is
  // an error, and a missing key leaves the override empty.
  static constexpr std::string_view kNumeric[] = {
      "ic_burst_freq_new", "ic_burst_freq",    "ic_pr_burst_freq_new",     "ic_pr_burst_freq", "ic_new_time",
      "ic_burst_hold",     "ic_burst_penalty", "ic_held_release_interval", "ec_pr_freq",
  };
  for (std::string_view key : kNumeric) {
    if (s.contains(key) && !s.get_float(key)) return std::unexpected(invalid(std::string(key), "expected a numeric scalar"));
  }

  transport::IngressOverrides& o = out.ingress_overrides;
  o.ic_burst_freq_new = s.get_float("ic_burst_freq_new");
  o.ic_burst_freq = s.get_float("ic_burst_freq");
  o.ic_pr_burst_freq_new = s.get_float("ic_pr_burst_freq_new");
  o.ic_pr_burst_freq = s.get_float("ic_pr_burst_freq");
  o.ic_new_time = s.get_float("ic_new_time");
  o.ic_burst_hold = s.get_float("ic_burst_hold");
  o.ic_burst_penalty = s.get_float("ic_burst_penalty");
  o.ic_max_held_announces = s.get_uint("ic_max_held_announces");
  o.ic_held_release_interval = s.get_float("ic_held_release_interval");
  o.ec_pr_freq = s.get_float("ec_pr_freq");
  // Comparing an optional with `false` is true only when the key is present and reads as no. A
  // missing key or an explicit yes therefore leaves the override untouched, and only the
  // switch-off is passed on.
  if (s.get_bool("ingress_control") == false) o.ingress_control = false;
  // Stored as an optional, unlike `ingress_control`, so an absent key stays distinguishable from
  // both yes and no.
  o.egress_control = s.get_bool("egress_control");
  // Run after all the overrides are filled, so the check sees the complete set. The error names
  // the offending key itself, without the interface name, which this function does not know.
  if (auto ok = o.validate(); !ok) return std::unexpected(invalid(ok.error().key(), ok.error().message()));

  // This plain flag is separate from the override above: it always has a value and defaults to on.
  out.ingress_control = s.get_bool_or("ingress_control", true);
  out.outgoing = s.get_bool_or("outgoing", true);
  out.bitrate = s.get_uint("bitrate");

  // The setting is a percentage and is stored as a fraction, so 2 becomes 0.02 and 100 becomes
  // 1.0. Zero, negative numbers, values above 100 and NaN fail the comparisons and are passed over
  // without an error, leaving the field at its default.
  if (const auto cap = s.get_float("announce_cap"); cap && *cap > 0.0 && *cap <= 100.0) out.announce_cap = *cap / 100.0;

  out.announce_rate_target = s.get_uint("announce_rate_target");
  auto grace = s.get_uint("announce_rate_grace");
  out.announce_rate_penalty = s.get_uint("announce_rate_penalty");
  // A target alone is enough to configure announce rate limiting: grace and penalty then become 0
  // instead of staying unset. Without a target they keep exactly what the section said, so a
  // missing value stays missing.
  if (out.announce_rate_target) {
    if (!grace) grace = 0;
    if (!out.announce_rate_penalty) out.announce_rate_penalty = 0;
  }
  if (grace) {
    // The field is 32 bits wide: a larger count means "as much grace as there is", never its low bits.
    // The section is read more than once per start (checked with its kind, then for registration),
    // so the warning is start-up's, given once per interface (`get_post_init_for_config`).
    out.announce_rate_grace = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*grace, std::numeric_limits<std::uint32_t>::max()));
  }

  out.network_name = s.get("networkname");
  // The alternative spelling is looked up only when the first is absent, so `networkname` wins if
  // both are given. The passphrase keys below follow the same rule.
  if (!out.network_name) out.network_name = s.get("network_name");
  out.passphrase = s.get("passphrase");
  if (!out.passphrase) out.passphrase = s.get("pass_phrase");

  out.recursive_prs = s.get_bool_or("recursive_prs", false);
  out.announces_from_internal = s.get_bool_or("announces_from_internal", true);
  out.default_ifac_size = 8;
  return out;
}

// --- entry point ----------------------------------------------------------------------------

std::expected<InterfaceConfig, InterfaceFactoryError> synthesize_interface(std::string_view name,
                                                                           const config::ConfigSection& section) {
  namespace f = interface_factory;
  // An owned copy used for log fields and for building messages. The readers themselves still
  // receive the `name` view.
  const std::string iface(name);
  if (!section.keys.empty()) {
    // A switch that is present but unreadable is reported instead of being taken as no. Both keys
    // are checked even if the first already says yes, so a typo in either one stops the interface.
    for (std::string_view key : {"interface_enabled", "enabled"}) {
      if (section.contains(key) && !section.get_bool(key)) {
        return std::unexpected(invalid(qualified(name, key), "expected yes or no"));
      }
    }
  }
  // Either key saying yes is enough: `enabled = no` together with `interface_enabled = yes` starts
  // the interface. Comparing with `true` also makes a missing key count as not enabled.
  const bool enabled = section.get_bool("interface_enabled") == true || section.get_bool("enabled") == true;
  if (!enabled) {
    // Both branches skip the interface, and only the log level differs. An explicit no is expected
    // and stays at debug, while a section with neither key was probably meant to run and earns a
    // warning.
    if (section.contains("interface_enabled") || section.contains("enabled")) {
      log::debug("interface disabled in config, skipping", {{"interface", iface}});
    } else {
      log::warn(
          "interface has no `enabled` key and is skipped, as in legacy Corvane releases; add `enabled = yes` to start it",
          {{"interface", iface}});
    }
    // A disabled interface is reported through the error channel with an alternative of its own,
    // so a caller can tell it from a faulty section. It is returned before the remaining options
    // are read, so mistakes in a disabled section are not reported.
    return std::unexpected(E(E::Disabled{iface}));
  }

  // `InterfacePostInit::try_from_section` parses the size again, but its error names only
  // `ifac_size`. Checking here first lets the message carry the interface name.
  if (auto size = parse_ifac_size(section); !size) {
    return std::unexpected(invalid(qualified(name, "ifac_size"), ifac_size_message(size.error())));
  }
  // Run only for its errors, and the record is dropped. It makes a bad common option fail for
  // every kind, including the kinds whose readers never look at those options.
  if (auto post = InterfacePostInit::try_from_section(section); !post) return std::unexpected(post.error());
  if (section.contains("ifac_size_bytes")) {
    log::warn("legacy ifac_size_bytes; migrate to explicit bits", {{"interface", iface}});
  }

  const auto type = section.get("type");
  if (!type) {
    log::warn("interface missing 'type' field", {{"interface", iface}});
    return std::unexpected(missing(name, "type"));
  }
  log::debug("synthesizing interface", {{"interface", iface}, {"kind", *type}});

  // Modes travel as small numbers that match the enumeration's values, and 1 is what
  // `parse_interface_mode` returns for `full`.
  std::uint8_t mode_value = 1;
  if (const auto m = section.get("interface_mode")) {
    mode_value = f::parse_interface_mode(*m);
  } else if (const auto m2 = section.get("mode")) {
    mode_value = f::parse_interface_mode(*m2);
  }
  // 0 is the parser's answer for an unknown word. It is replaced before the cast, so the
  // enumeration is never built from it and an unknown word acts as `full`.
  if (mode_value == 0) mode_value = 1;
  const auto mode = static_cast<interface::InterfaceMode>(mode_value);

  // Kind names are compared exactly, with no trimming or change of case here, so `udpinterface`
  // ends in `UnknownType`. The view refers to `type`, which lives to the end of the function.
  const std::string_view t = *type;
  if (t == "UDPInterface") return f::synthesize_udp(name, section, mode);
  if (t == "I2PInterface") return f::synthesize_i2p(name, section, mode);
  if (t == "AutoInterface") return f::synthesize_auto(name, section, mode);
  if (t == "PipeInterface") return f::synthesize_pipe(name, section, mode);
  if (t == "LocalInterface") return f::synthesize_local(name, section, mode);
  if (t == "BackboneInterface") return f::synthesize_backbone(name, section, mode);
  if (t == "TCPClientInterface") return f::synthesize_tcp_client(name, section, mode);
  if (t == "TCPServerInterface") return f::synthesize_tcp_server(name, section, mode);
  if (t == "FerroxInterface") {
    // The port is looked at before dispatch because its prefix can name a transport this build
    // does not have. Such an interface is reported as disabled with the reason in the text, so it
    // does not count as an invalid setting. `synthesize_ferrox` reads the port again for its own
    // use.
    const auto port = section.get("port");
    if (!port) return std::unexpected(missing(name, "port"));
    if (port->starts_with("ble://")) {
      return std::unexpected(E(E::Disabled{"FerroxInterface '" + iface + "' has ble:// port but 'ble' feature is not enabled"}));
    }
    if (port->starts_with("androidusb://")) {
      return std::unexpected(
          E(E::Disabled{"FerroxInterface '" + iface + "' uses an Android USB-OTG port on a non-Android build"}));
    }
    return f::synthesize_ferrox(name, section, mode);
  }
  if (t == "SerialInterface") return f::synthesize_serial(name, section, mode);
  if (t == "KISSInterface") return f::synthesize_kiss_serial(name, section, mode);
  if (t == "AX25KISSInterface") return f::synthesize_ax25kiss(name, section, mode);
  if (t == "FerroxMultiInterface") return f::synthesize_ferrox_multi(name, section, mode);
  // Reached only when no name matched. The text from the section is copied into the error so that
  // the message can quote it.
  return std::unexpected(E(E::UnknownType{*type}));
}

std::expected<void, InterfaceFactoryError> validate_config_capacity(const InterfaceConfig& config,
                                                                    const InterfacePostInit& post_init) {
  // This test applies to all kinds and comes first, so an explicit size out of range is refused
  // even where no fixed MTU is set.
  if (post_init.ifac_size && (*post_init.ifac_size < config::kIfacMinBytes || *post_init.ifac_size > config::kIfacMaxBytes)) {
    return std::unexpected(invalid("ifac_size", "effective byte size must be between 1 and 64"));
  }
  // `get` yields null when the configuration holds another kind. Only a TCP client with an
  // explicit `fixed_mtu` has anything more to check, and everything else passes here.
  const auto* tcp = config.get<InterfaceConfig::TcpClient>();
  if (tcp == nullptr || !tcp->config.fixed_mtu) return {};

  constexpr std::uint64_t kIfacBudget = 8160;
  constexpr std::uint64_t kPlainBudget = 262144;
  // A network name or a passphrase alone is enough to make the access code active. A size without
  // either of them costs no bytes and leaves the larger budget in force.
  const bool active = post_init.network_name.has_value() || post_init.passphrase.has_value();
  const std::uint64_t ifac_bytes = active ? post_init.ifac_size.value_or(post_init.default_ifac_size) : 0;
  const std::uint64_t budget = active ? kIfacBudget : kPlainBudget;
  const bool size_valid = !active || (ifac_bytes >= config::kIfacMinBytes && ifac_bytes <= config::kIfacMaxBytes);
  // With an access code of the default 8 bytes, 8160 - 8 leaves 8152 for the MTU. Without one, the
  // whole 262144 is usable. An invalid size gives 0 instead of a subtraction, because the operands
  // are unsigned and a size above the budget would wrap to a huge allowance.
  const std::uint64_t usable = size_valid ? budget - ifac_bytes : 0;
  const std::uint64_t mtu = *tcp->config.fixed_mtu;
  // Both ends are inclusive: with the default access code 500 and 8152 pass, while 499 and 8153
  // fail. The failure message quotes the budget and the bytes taken, so the user can work out the
  // limit.
  if (mtu >= 500 && size_valid && mtu <= usable) return {};
  return std::unexpected(invalid(qualified(tcp->config.name, "fixed_mtu"),
                                 "must be at least 500 and fit the " + std::to_string(budget) +
                                     "-byte wire budget with " + std::to_string(ifac_bytes) + " active IFAC bytes"));
}

// --- shared readers -------------------------------------------------------------------------

namespace interface_factory {

std::expected<std::optional<std::uint16_t>, InterfaceFactoryError> parse_port_opt(std::string_view name,
                                                                                  std::string_view key,
                                                                                  const config::ConfigSection& section) {
  // There are three outcomes: an error, success with an empty optional when the key is absent, and
  // success with a port. Callers therefore test twice, first the expected and then the optional
  // inside it, and decide for themselves whether absence means a default or a missing field.
  const config::ConfigValue* raw = section.find(key);
  if (raw == nullptr) return std::nullopt;
  // A value that is there but no number is a mistake to report, not an absent port.
  const auto value = section.get_uint(key);
  if (!value) {
    // A list has no scalar text, so the pointer is null and a placeholder is printed.
    // Dereferencing it unchecked would crash on a key that was given several values.
    const std::string* text = raw->as_scalar();
    return std::unexpected(invalid(qualified(name, key), "'" + (text != nullptr ? *text : std::string("(a list)")) +
                                                               "' is not a valid port (0-65535)"));
  }
  auto port = checked_port(name, key, *value);
  if (!port) return std::unexpected(port.error());
  return *port;
}

std::expected<std::optional<std::uint16_t>, InterfaceFactoryError> parse_optional_u16(std::string_view name,
                                                                                      const config::ConfigSection& section,
                                                                                      std::string_view key) {
  // More lenient than `parse_port_opt`: text that does not read as a number counts as absent here,
  // and only a number above 65535 is an error.
  const auto value = section.get_uint(key);
  if (!value) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint16_t>::max();
  if (*value > kMax) {
    return std::unexpected(invalid(qualified(name, key), std::to_string(*value) + " is outside 0..=" + std::to_string(kMax)));
  }
  return static_cast<std::uint16_t>(*value);
}

std::expected<platform::Duration, InterfaceFactoryError> parse_duration_strict(std::string_view name,
                                                                               std::string_view key,
                                                                               const config::ConfigSection& section,
                                                                               double unit_seconds,
                                                                               std::uint64_t default_seconds) {
  // `unit_seconds` scales what the user wrote, while `default_seconds` is already in seconds and
  // is not scaled. For a setting in minutes with unit 60, the text `10` gives 600 seconds, and a
  // default of 43200 stays twelve hours.
  const config::ConfigValue* value = section.find(key);
  const auto seconds_duration = [](long double secs) {
    // Rounds to whole nanoseconds, so 0.1 seconds gives exactly 100000000 and is not cut to one
    // less by the binary fraction.
    const long double nanos = std::round(secs * 1e9L);
    // The limit has to be tested in floating point before the cast, because converting an
    // out-of-range value to an integer is undefined. Very long times saturate at the largest
    // duration instead of failing.
    if (nanos >= static_cast<long double>(std::numeric_limits<platform::Duration::rep>::max())) {
      return platform::Duration::max();
    }
    return platform::Duration(static_cast<platform::Duration::rep>(nanos));
  };
  if (value == nullptr) return seconds_duration(static_cast<long double>(default_seconds));
  const std::string* text = value->as_scalar();
  const auto fail = [&](std::string message) { return std::unexpected(invalid(qualified(name, key), std::move(message))); };
  if (text == nullptr) return fail("expected a finite non-negative number");
  const std::string quoted = "'" + *text + "'";
  const auto number = section.get_float(key);
  if (!number) return fail(quoted + " is not a number");
  // Number parsers commonly accept words for infinity and NaN. They are refused here, since NaN
  // would pass the negative test below and have no meaning as a time.
  if (!std::isfinite(*number)) return fail(quoted + " is not finite");
  if (*number < 0.0) return fail(quoted + " must not be negative");
  const double product = *number * unit_seconds;
  // A finite number can still overflow once multiplied by the unit, so the product needs a check
  // of its own.
  if (!std::isfinite(product)) return fail(quoted + " is too large");
  // The upper bound is 2 to the 64th seconds. Below it, a time too long for the duration type is
  // accepted and saturated by `seconds_duration`. At or above it, the setting is reported as an
  // error.
  if (product < 0.0 || product >= 18446744073709551616.0) return fail(quoted + " is outside the supported duration range");
  return seconds_duration(static_cast<long double>(product));
}

std::uint8_t parse_interface_mode(std::string_view text) {
  // Works on a copy and folds only the ASCII letters, so the result does not depend on the process
  // locale. `AP`, `Ap` and `ap` all give 3.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "full") return 1;
  if (lower == "point_to_point" || lower == "pointtopoint") return 2;
  if (lower == "access_point" || lower == "accesspoint" || lower == "ap") return 3;
  if (lower == "roaming") return 4;
  if (lower == "boundary") return 5;
  if (lower == "gateway" || lower == "gw") return 6;
  if (lower == "internal") return 7;
  // 0 is not a mode but the sign for an unknown word, and the callers choose the fallback:
  // `synthesize_interface` takes 1, and a sub-interface takes the mode of its modem.
  return 0;
}

// --- kind readers ---------------------------------------------------------------------------

Result synthesize_tcp_client(std::string_view name, const config::ConfigSection& s, interface::InterfaceMode mode) {
  const auto host = s.get("target_host");
  if (!host) return std::unexpected(missing(name, "target_host"));
  const auto port = interface_factory::parse_port_opt(name, "target_port", s);
  if (!port) return std::unexpected(port.error());
  // `port` holds an optional inside an expected. The test above handled a malformed value, and
  // this one handles a missing key, which is an error for a client because it has no default port.
  if (!*port) return std::unexpected(missing(name, "target_port"));

  interface::TcpClientConfig c(std::string(name), *host, **port);
  c.mode = mode;
  // This and the optional settings below are assigned only when they are present and readable, so
  // the defaults of `TcpClientConfig` stay in force otherwise.
  if (const auto kiss = s.get_bool("kiss_framing")) c.kiss_framing = *kiss;
  if (const auto timeout = s.get_uint("connect_timeout")) c.connect_timeout = *timeout;
  if (const auto mtu_text = s.get("fixed_mtu")) {
    // Read as text through the strict parser so that a bad or oversized value is an error instead
    // of being ignored. The bound of 32 bits is what makes the cast below lossless: 4294967296 is
    // refused and does not become 0.
    const auto mtu = strict_unsigned(config::text::trim(*mtu_text), std::numeric_limits<std::uint32_t>::max());
    if (!mtu) return std::unexpected(invalid(qualified(name, "fixed_mtu"), "must be a representable nonnegative integer"));
    c.fixed_mtu = static_cast<std::uint32_t>(*mtu);
  }
  if (const auto tries = s.get_uint("max_reconnect_tries")) c.max_reconnect_tries = *tries;

  // The MTU limit depends on the access code, which belongs to the common options, so these have
  // to be read here as well. The capacity check takes a finished configuration, which is why `out`
  // is built before it is known to be acceptable.
  auto post = InterfacePostInit::try_from_section(s);
  if (!post) return std::unexpected(post.error());
  InterfaceConfig out{InterfaceConfig::TcpClient{std::move(c)}};
  if (auto ok = validate_config_capacity(out, *post); !ok) return std::unexpected(ok.error());
  return out;
}

Result synthesize_tcp_server(std::string_view name, const config::ConfigSection& s, interface::InterfaceMode mode) {
  // Without `listen_ip` the server binds to all IPv4 addresses. The port has no such default, and
  // leaving it out is an error.
  const std::string listen_ip = s.get("listen_ip").value_or("0.0.0.0");
  const auto port = interface_factory::parse_port_opt(name, "listen_port", s);
  if (!port) return std::unexpected(port.error());
  if (!*port) return std::unexpected(missing(name, "listen_port"));

  interface::TcpServerConfig c(std::string(name), listen_ip, **port);
  c.mode = mode;
  if (const auto kiss = s.get_bool("kiss_framing")) c.kiss_framing = *kiss;
  if (const auto v6 = s.get_bool("prefer_ipv6")) c.prefer_ipv6 = *v6;
  c.device = s.get("device");
  return InterfaceConfig{InterfaceConfig::TcpServer{std::move(c)}};
}

Result synthesize_udp(std::string_view name, const config::ConfigSection& s, interface::InterfaceMode mode) {
  interface::UdpInterfaceConfig c{std::string(name)};
  c.mode = mode;
  // Addresses and ports are all optional for UDP and are stored as found, absent ones included.
  // Only a malformed port fails here, and no test is made that an address and its port come
  // together.
  c.listen_ip = s.get("listen_ip");
  auto listen_port = parse_port_opt(name, "listen_port", s);
  if (!listen_port) return std::unexpected(listen_port.error());
  c.listen_port = *listen_port;
  c.forward_ip = s.get("forward_ip");
  auto forward_port = parse_port_opt(name, "forward_port", s);
  if (!forward_port) return std::unexpected(forward_port.error());
  c.forward_port = *forward_port;
  c.device = s.get("device");
  return InterfaceConfig{InterfaceConfig::Udp{std::move(c)}};
}

Result synthesize_auto(std::string_view name, const config::ConfigSection& s, interface::InterfaceMode mode) {
  interface::AutoInterfaceConfig c{std::string(name)};
  c.mode = mode;
  c.group_id = s.get("group_id").value_or("corvane");
  if (const auto scope_text = s.get("discovery_scope")) {
    // An unknown scope word is an error, not a fallback to the default. The field in the message
    // is the bare key, without the interface name.
    auto scope = interface::discovery_scope_from_str(*scope_text);
    if (!scope) return std::unexpected(invalid("discovery_scope", scope.error().message()));
    c.discovery_scope = *scope;
  }
  auto discovery_port = parse_port_opt(name, "discovery_port", s);
  if (!discovery_port) return std::unexpected(discovery_port.error());
  // The outer expected was checked just above, so the arrow reaches the inner optional, and the
  // default applies only when the key is absent. A malformed port has already returned an error
  // and cannot turn into the default.
  c.discovery_port = discovery_port->value_or(29716);
  auto data_port = parse_port_opt(name, "data_port", s);
  if (!data_port) return std::unexpected(data_port.error());
  c.data_port = data_port->value_or(42671);
  if (const auto type_text = s.get("multicast_address_type")) {
    auto type = interface::mcast_addr_type_from_str(*type_text);
    if (!type) return std::unexpected(invalid("multicast_address_type", type.error().message()));
    c.multicast_address_type = *type;
  }
  // Assigned only if the key exists. A key whose text holds nothing but commas and blanks gives an
  // empty list.
  if (const auto devices = s.get("devices")) c.devices = split_commas(*devices);
  if (const auto ignored = s.get("ignored_devices")) c.ignored_devices = split_commas(*ignored);
  c.bitrate = s.get_uint("configured_bitrate");
  // `configured_bitrate` takes precedence, and the general `bitrate` option, which
  // `InterfacePostInit` also reads, serves as the fallback.
  if (!c.bitrate) c.bitrate = s.get_uint("bitrate");
  return InterfaceConfig{InterfaceConfig::Auto{std::move(c)}};
}

Result synthesize_pipe(std::string_view name, const config::ConfigSection& s, interface::InterfaceMode mode) {
  const auto command = s.get("command");
  if (!command) return std::unexpected(missing(name, "command"));
  interface::PipeInterfaceConfig c;
  c.name = std::string(name);
  c.command = *command;
  // Read as a whole number and stored as a double, the type of the record's field. Without the key
  // the delay is 5.
  c.respawn_delay = static_cast<double>(s.get_uint("respawn_delay").value_or(5));
  c.mode = mode;
  return InterfaceConfig{InterfaceConfig::Pipe{std::move(c)}};
}

Result synthesize_local(std::string_view name, const config::ConfigSection& s, interface::InterfaceMode mode) {
  auto port = parse_port_opt(name, "port", s);
  if (!port) return std::unexpected(port.error());
  // Fields are given in declaration order: name, port, mode. Reordering them in the struct means
  // changing this line too.
  return InterfaceConfig{InterfaceConfig::Local{std::string(name), port->value_or(37428), mode}};
}

Result synthesize_i2p(std::string_view name, const config::ConfigSection& s, interface::InterfaceMode mode) {
  InterfaceConfig::I2P c;
  c.name = std::string(name);
  c.mode = mode;
  c.connectable = s.get_bool_or("connectable", false);
  // Peers are given as one comma-separated text. Without the key the list stays empty, which is
  // accepted whatever `connectable` says.
  if (const auto peers = s.get("peers")) c.peers = split_commas(*peers);
  c.i2p_sam_host = s.get("i2p_sam_host").value_or("127.0.0.1");
  auto sam_port = parse_port_opt(name, "i2p_sam_port", s);
  if (!sam_port) return std::unexpected(sam_port.error());
  c.i2p_sam_port = sam_port->value_or(7656);
  return InterfaceConfig{std::move(c)};
}

Result synthesize_backbone(std::string_view name, const config::ConfigSection& s, interface::InterfaceMode mode) {
  InterfaceConfig::Backbone c;
  c.name = std::string(name);
  c.mode = mode;
  c.listen_on = s.get("listen_on");
  c.target_host = s.get("target_host");
  // `remote` is another name for `target_host` and is read only when that is absent. Neither an
  // address to listen on nor a target is required here.
  if (!c.target_host) c.target_host = s.get("remote");

  std::optional<std::uint16_t> port;
  // The order is the precedence, and the search stops at the first key that is present. With `port
  // = 4242` and a malformed `target_port`, the second is never read. A malformed key met before a
  // valid one ends the read with an error instead of being skipped.
  for (std::string_view key : {"port", "listen_port", "target_port"}) {
    auto given = interface_factory::parse_port_opt(name, key, s);
    if (!given) return std::unexpected(given.error());
    if (*given) {
      port = *given;
      break;
    }
  }
  // The error names `port`, the first of the accepted keys, whichever of them the user had in
  // mind.
  if (!port) return std::unexpected(missing(name, "port"));
  c.port = *port;

  c.device = s.get("device");
  c.prefer_ipv6 = s.get_bool_or("prefer_ipv6", false);
  c.connect_timeout = s.get_uint("connect_timeout").value_or(5);
  c.max_reconnect_tries = s.get_uint("max_reconnect_tries");
  c.i2p_tunneled = s.get_bool_or("i2p_tunneled", false);

  // Presence is tested apart from the value so that an unreadable word is an error, and the
  // default of the record holds only when the key is missing.
  if (s.contains("block_fast_flapping")) {
    const auto block = s.get_bool("block_fast_flapping");
    if (!block) return std::unexpected(invalid(qualified(name, "block_fast_flapping"), "expected a boolean value"));
    c.fast_flap.block_fast_flapping = *block;
  }
  // Unit 1.0 means that the setting is in seconds and may have a fraction: `2.5` gives two and a
  // half seconds, and no key gives 20.
  auto threshold = parse_duration_strict(name, "fast_flapping_threshold", s, 1.0, 20);
  if (!threshold) return std::unexpected(threshold.error());
  c.fast_flap.fast_flapping_threshold = *threshold;

  if (const config::ConfigValue* grace = s.find("fast_flapping_grace")) {
    const std::string* text = grace->as_scalar();
    if (text == nullptr) {
      return std::unexpected(invalid(qualified(name, "fast_flapping_grace"), "expected a non-negative integer"));
    }
    // Uses the strict parser, so `-1`, `3.5` and text with blanks are errors and not silently
    // replaced by the default. The bound is the full 64-bit range, which leaves overflow as the
    // only upper limit.
    const auto value = strict_unsigned(*text, std::numeric_limits<std::uint64_t>::max());
    if (!value) {
      return std::unexpected(invalid(qualified(name, "fast_flapping_grace"), "'" + *text + "' is not a non-negative integer"));
    }
    c.fast_flap.fast_flapping_grace = *value;
  }
  // This one is written in minutes, hence the unit of 60, while the default is passed in seconds:
  // `30` gives 1800 seconds, and no key gives twelve hours.
  auto block_time = parse_duration_strict(name, "fast_flapping_block_time", s, 60.0, 43'200);
  if (!block_time) return std::unexpected(block_time.error());
  c.fast_flap.fast_flapping_block_time = *block_time;
  return InterfaceConfig{std::move(c)};
}

// --- serial-line and radio-modem kinds ------------------------------------------------------

namespace {

// The 32-bit timing fields of the KISS record, and the 16-bit ones of the AX.25 record.
constexpr std::uint64_t kDefaultPreambleMs = 350;
constexpr std::uint64_t kDefaultTxtailMs = 20;
constexpr std::uint64_t kDefaultSlottimeMs = 20;
constexpr std::uint64_t kDefaultPersistence = 64;

// Keeps the low 8 bits with no range check, so 264 gives 8. Settings that must not wrap go through
// `saturated_setting` or are checked before they are narrowed.
std::uint8_t low_byte(std::uint64_t v) { return static_cast<std::uint8_t>(v); }
std::uint32_t low_word(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

// Digits after an optional '+' (unsigned) or '+'/'-' (signed), read as a 64-bit number.
std::optional<std::uint64_t> ferrox_unsigned(std::string_view text) {
  return strict_unsigned(text, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::int64_t> ferrox_signed(std::string_view text) {
  std::string_view digits = text;
  // Only one leading sign is skipped, so `+-5` and `--5` leave a sign in `digits` and fail the
  // scan below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign so that the most negative value fits; from_chars takes no '+'.
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t out = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), out);
  // The digits are known to be well formed by now, so in practice this catches numbers that do not
  // fit 64 bits. -9223372036854775808 passes, and one less is refused.
  if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
  return out;
}

std::string cannot_represent(std::string_view number) { return std::string(number) + " cannot be represented by this field"; }

}  // namespace

Result synthesize_serial(std::string_view name, const config::ConfigSection& s, interface::InterfaceMode mode) {
  const auto port = s.get("port");
  if (!port) return std::unexpected(missing(name, "port"));
  InterfaceConfig::Serial c;
  c.name = std::string(name);
  c.port = *port;
  // The first spelling wins if both are given. An unreadable `speed` falls through to `baud_rate`
  // and then to 9600.
  c.speed = low_word(uint_either(s, "speed", "baud_rate").value_or(9600));
  c.data_bits = low_byte(uint_either(s, "databits", "data_bits").value_or(8));
  // Parity is kept as the text the user wrote. It is not checked here.
  c.parity = s.get("parity").value_or("N");
  c.stop_bits = low_byte(uint_either(s, "stopbits", "stop_bits").value_or(1));
  c.mode = mode;
  return InterfaceConfig{std::move(c)};
}

Result synthesize_kiss_serial(std::string_view name, const config::ConfigSection& s, interface::InterfaceMode mode) {
  const auto port = s.get("port");
  if (!port) return std::unexpected(missing(name, "port"));
  InterfaceConfig::Kiss c;
  c.name = std::string(name);
  c.port = *port;
  c.speed = low_word(uint_either(s, "speed", "baud_rate").value_or(9600));
  c.data_bits = low_byte(s.get_uint("databits").value_or(8));
  c.parity = s.get("parity").value_or("N");
  c.stop_bits = low_byte(s.get_uint("stopbits").value_or(1));
  // The timing fields are 32 bits wide in this record but 16 bits in the AX.25 one, so the same
  // setting saturates at different points: 70000 is kept here and becomes 65535 there.
  c.preamble = saturated_setting<std::uint32_t>(name, "preamble", s.get_uint("preamble").value_or(kDefaultPreambleMs));
  c.txtail = saturated_setting<std::uint32_t>(name, "txtail", s.get_uint("txtail").value_or(kDefaultTxtailMs));
  c.persistence =
      saturated_setting<std::uint8_t>(name, "persistence", s.get_uint("persistence").value_or(kDefaultPersistence));
  c.slottime = saturated_setting<std::uint32_t>(name, "slottime", s.get_uint("slottime").value_or(kDefaultSlottimeMs));
  c.flow_control = s.get_bool_or("flow_control", false);
  c.id_interval = s.get_uint("id_interval");
  c.id_callsign = s.get("id_callsign");
  c.mode = mode;
  return InterfaceConfig{std::move(c)};
}

Result synthesize_ax25kiss(std::string_view name, const config::ConfigSection& s, interface::InterfaceMode mode) {
  const auto port = s.get("port");
  if (!port) return std::unexpected(missing(name, "port"));
  const auto callsign = s.get("callsign");
  if (!callsign) return std::unexpected(missing(name, "callsign"));
  InterfaceConfig::Ax25Kiss c;
  c.name = std::string(name);
  c.port = *port;
  c.callsign = *callsign;
  c.speed = low_word(uint_either(s, "speed", "baud_rate").value_or(9600));
  // Read as a signed number so that a negative value reaches the range check and is reported as
  // written. It has no default: a missing or unreadable `ssid` is reported as a missing field.
  const auto ssid = s.get_int("ssid");
  if (!ssid) return std::unexpected(missing(name, "ssid"));
  // Checked before the cast to 8 bits. Narrowed first, 256 would become 0 and pass as a valid
  // value.
  if (*ssid < 0 || *ssid > 15) {
    return std::unexpected(invalid(qualified(name, "ssid"), std::to_string(*ssid) + " is outside 0..=15"));
  }
  c.ssid = static_cast<std::uint8_t>(*ssid);
  // The template argument has to match the width of the record's field. A wider type would let
  // 70000 past the limit, and the assignment would then cut it to 4464.
  c.preamble = saturated_setting<std::uint16_t>(name, "preamble", s.get_uint("preamble").value_or(kDefaultPreambleMs));
  c.txtail = saturated_setting<std::uint16_t>(name, "txtail", s.get_uint("txtail").value_or(kDefaultTxtailMs));
  c.persistence =
      saturated_setting<std::uint8_t>(name, "persistence", s.get_uint("persistence").value_or(kDefaultPersistence));
  c.slottime = saturated_setting<std::uint16_t>(name, "slottime", s.get_uint("slottime").value_or(kDefaultSlottimeMs));
  c.flow_control = s.get_bool_or("flow_control", false);
  c.data_bits = low_byte(s.get_uint("databits").value_or(8));
  c.parity = s.get("parity").value_or("N");
  c.stop_bits = low_byte(s.get_uint("stopbits").value_or(1));
  c.mode = mode;
  return InterfaceConfig{std::move(c)};
}

std::expected<std::pair<std::string, std::string>, InterfaceFactoryError> required_ferrox_scalar(
    std::string_view name, const config::ConfigSection& section, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    // Returns the key that was found next to its text, because a setting can have two spellings
    // and later messages must name the one the user wrote. Keys are tried in order, and the first
    // one present wins even if its text turns out to be malformed.
    if (auto text = section.get(key)) return std::pair{std::move(*text), std::string(key)};
  }
  // The first key is the name reported as missing. An empty list is allowed for and gives an empty
  // field name, since `front` on an empty span is undefined.
  return std::unexpected(missing(name, keys.empty() ? std::string_view{} : keys.front()));
}

std::expected<std::uint64_t, InterfaceFactoryError> parse_required_ferrox_unsigned(
    std::string_view name, const config::ConfigSection& section, std::span<const std::string_view> keys, std::uint64_t max) {
  // Works in three stages with an error for each: the key must exist, its text must be a plain
  // number, and the number must fit the field. Whether the modem accepts the value is left to the
  // caller.
  auto scalar = required_ferrox_scalar(name, section, keys);
  if (!scalar) return std::unexpected(scalar.error());
  // These bindings refer into `scalar`, so it has to stay alive while they are used.
  const auto& [text, key] = *scalar;
  const auto value = ferrox_unsigned(text);
  if (!value) return std::unexpected(invalid(qualified(name, key), "'" + text + "' is not a valid unsigned integer"));
  if (*value > max) return std::unexpected(invalid(qualified(name, key), cannot_represent(std::to_string(*value))));
  return *value;
}

std::expected<std::int64_t, InterfaceFactoryError> parse_required_ferrox_signed(std::string_view name,
                                                                                const config::ConfigSection& section,
                                                                                std::span<const std::string_view> keys,
                                                                                std::int64_t min, std::int64_t max) {
  auto scalar = required_ferrox_scalar(name, section, keys);
  if (!scalar) return std::unexpected(scalar.error());
  const auto& [text, key] = *scalar;
  const auto value = ferrox_signed(text);
  if (!value) return std::unexpected(invalid(qualified(name, key), "'" + text + "' is not a valid signed integer"));
  // `min` and `max` are the limits of the storage type here, not of the radio. A transmit power of
  // 200 does not fit 8 signed bits and fails here, while 50 fits and is refused later by the range
  // check.
  if (*value < min || *value > max) {
    return std::unexpected(invalid(qualified(name, key), cannot_represent(std::to_string(*value))));
  }
  return *value;
}

std::expected<void, InterfaceFactoryError> validate_parsed_ferrox_integer(std::string field, std::int64_t value,
                                                                          std::int64_t min, std::int64_t max) {
  // Both ends are inclusive. The field name arrives already qualified, so the caller can name
  // whichever spelling was used.
  if (value >= min && value <= max) return {};
  return std::unexpected(invalid(std::move(field), std::to_string(value) + " is outside " + std::to_string(min) +
                                                       "..=" + std::to_string(max)));
}

std::expected<std::optional<float>, InterfaceFactoryError> parse_generic_ferrox_airtime_value(
    std::string_view name, const config::ConfigSection& section, std::string_view primary, std::string_view alternative) {
  // `key` follows the text that was found, so the number is read from the same setting and the
  // message names it. The alternative is used only when the primary key is absent, not when it is
  // malformed.
  std::string_view key = primary;
  auto text = section.get(primary);
  if (!text) {
    key = alternative;
    text = section.get(alternative);
  }
  // Absent under both names means no limit was given, which is a success with an empty value and
  // not the same as a limit of 0.
  if (!text) return std::nullopt;
  const auto number = section.get_float(key);
  if (!number) return std::unexpected(invalid(qualified(name, key), "'" + *text + "' is not a valid percentage"));
  // Checked as a double before it is narrowed, so the cast to float below sees only values from 0
  // to 100 and cannot overflow. The finite test is needed for NaN, for which both comparisons are
  // false.
  if (!std::isfinite(*number) || *number < 0.0 || *number > 100.0) {
    return std::unexpected(invalid(qualified(name, key), interface::ferrox::display_number(*number) +
                                                             " must be finite and within 0..=100 percent"));
  }
  return static_cast<float>(*number);
}

Result synthesize_ferrox(std::string_view name, const config::ConfigSection& s, interface::InterfaceMode mode) {
  using K = std::string_view;
  const auto port = s.get("port");
  if (!port) return std::unexpected(missing(name, "port"));
  FerroxInterfaceConfig c;
  c.name = std::string(name);
  c.port = *port;
  c.mode = mode;
  c.speed = low_word(uint_either(s, "speed", "baud_rate").value_or(115'200));

  // Each value: read, checked against its field's width, then against the modem's range.
  const auto radio_unsigned = [&](std::initializer_list<K> keys, std::uint64_t width, std::int64_t min,
                                  std::int64_t max) -> std::expected<std::uint64_t, InterfaceFactoryError> {
    // The span points into the array behind the initializer list, which lives until the end of the
    // calling expression. It must not be kept beyond this call.
    const std::span<const K> list(keys.begin(), keys.size());
    auto value = parse_required_ferrox_unsigned(name, s, list, width);
    if (!value) return value;
    // A second lookup just for the spelling that was used. It can be dereferenced unchecked
    // because the read above has already found one of these keys in the same section.
    const std::string key = required_ferrox_scalar(name, s, list)->second;
    // The conversion to signed is lossless, since `width` is at most 32 bits in the calls below.
    // Without that earlier bound a very large number could turn negative and be quoted wrongly in
    // the message.
    if (auto ok = validate_parsed_ferrox_integer(qualified(name, key), static_cast<std::int64_t>(*value), min, max);
        !ok) {
      return std::unexpected(ok.error());
    }
    return value;
  };
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t kU8 = std::numeric_limits<std::uint8_t>::max();

  // 5000000000 fails the width check and 100000000 fails the range check, so the user sees whether
  // a number is too big to store or only outside what the modem accepts. The cast that follows
  // depends on both having passed.
  auto frequency = radio_unsigned({"frequency"}, kU32, 137'000'000, 3'000'000'000);
  if (!frequency) return std::unexpected(frequency.error());
  c.frequency = static_cast<std::uint32_t>(*frequency);
  auto bandwidth = radio_unsigned({"bandwidth"}, kU32, 7'800, 1'625'000);
  if (!bandwidth) return std::unexpected(bandwidth.error());
  c.bandwidth = static_cast<std::uint32_t>(*bandwidth);
  auto sf = radio_unsigned({"spreadingfactor", "spreading_factor"}, kU8, 5, 12);
  if (!sf) return std::unexpected(sf.error());
  c.spreading_factor = static_cast<std::uint8_t>(*sf);
  auto cr = radio_unsigned({"codingrate", "coding_rate"}, kU8, 5, 8);
  if (!cr) return std::unexpected(cr.error());
  c.coding_rate = static_cast<std::uint8_t>(*cr);

  constexpr K kTxKeys[] = {"txpower", "tx_power"};
  // The limits are those of `int8_t`, so -5 gets through this step and is then refused with the
  // message that gives the range 0 to 37. Only numbers that cannot be stored at all are turned
  // away here.
  auto tx = parse_required_ferrox_signed(name, s, kTxKeys, std::numeric_limits<std::int8_t>::min(),
                                         std::numeric_limits<std::int8_t>::max());
  if (!tx) return std::unexpected(tx.error());
  const std::string tx_key = required_ferrox_scalar(name, s, kTxKeys)->second;
  if (auto ok = validate_parsed_ferrox_integer(qualified(name, tx_key), *tx, 0, 37); !ok) {
    return std::unexpected(ok.error());
  }
  c.txpower = static_cast<std::int8_t>(*tx);

  c.flow_control = s.get_bool_or("flow_control", false);
  auto short_limit = parse_generic_ferrox_airtime_value(name, s, "airtime_limit_short", "st_alock");
  if (!short_limit) return std::unexpected(short_limit.error());
  c.airtime_limit_short = *short_limit;
  auto long_limit = parse_generic_ferrox_airtime_value(name, s, "airtime_limit_long", "lt_alock");
  if (!long_limit) return std::unexpected(long_limit.error());
  c.airtime_limit_long = *long_limit;

  auto vendor = parse_optional_u16(name, s, "usb_vendor_id");
  if (!vendor) return std::unexpected(vendor.error());
  auto product = parse_optional_u16(name, s, "usb_product_id");
  if (!product) return std::unexpected(product.error());
  // Either both IDs are given or neither is. An ID whose text is not a number counts as absent in
  // `parse_optional_u16`, so it also ends here if the other one is valid.
  if (vendor->has_value() != product->has_value()) {
    return std::unexpected(invalid(std::string(name) + ".usb_vendor_id/usb_product_id",
                                   "vendor and product IDs must be configured together"));
  }
  c.usb_vendor_id = *vendor;
  c.usb_product_id = *product;
  c.usb_serial_number = s.get("usb_serial_number");
  c.id_interval = s.get_uint("id_interval");
  c.id_callsign = s.get("id_callsign");

  // A trial conversion: the result is dropped, and only its error matters. It applies the modem's
  // own validation while the section is being read, so a bad combination is reported at this point
  // and not when the modem is opened.
  if (auto converted = c.to_ferrox_config(); !converted) return std::unexpected(converted.error());
  return InterfaceConfig{InterfaceConfig::Ferrox{std::move(c)}};
}

namespace {

// One radio of a multi-port modem; nullopt when it is not enabled.
std::expected<std::optional<FerroxSubInterfaceConfig>, InterfaceFactoryError> read_subinterface(
    std::string_view modem, const config::ConfigSection& modem_section, std::string_view sub_name, const config::ConfigSection& s,
    bool modem_flow_control, interface::InterfaceMode modem_mode, std::array<bool, 11>& used_ports) {
  if (!s.keys.empty()) {
    // The same rule as for a whole interface: a switch that is present must read as yes or no, and
    // the error stops the modem instead of dropping this one radio.
    for (std::string_view key : {"interface_enabled", "enabled"}) {
      if (s.contains(key) && !s.get_bool(key)) return std::unexpected(invalid(qualified(sub_name, key), "expected yes or no"));
    }
  }
  // A switch in the sub-section decides alone, so `enabled = no` there turns one radio off under
  // an enabled modem. Only when it has neither key does the `enabled` setting of the modem apply.
  const bool enabled = (s.contains("interface_enabled") || s.contains("enabled"))
                           ? (s.get_bool("interface_enabled") == true || s.get_bool("enabled") == true)
                           : modem_section.get_bool("enabled") == true;
  // Returned before anything else is read, so a disabled radio may be incomplete and does not
  // claim its virtual port.
  if (!enabled) return std::nullopt;

  // Missing fields are reported as `modem/radio`, while invalid values use the radio's name and
  // the key.
  const std::string path = std::string(modem) + "/" + std::string(sub_name);
  const auto vport = s.get_uint("vport");
  if (!vport) return std::unexpected(missing(path, "vport"));
  // Bounds the index into `used_ports`, whose 11 entries cover 0 to 10. It has to come before the
  // lookup below.
  if (*vport > 10) {
    return std::unexpected(invalid(qualified(sub_name, "vport"), "virtual port " + std::to_string(*vport) + " is outside 0..10"));
  }
  if (used_ports[*vport]) {
    return std::unexpected(invalid(qualified(sub_name, "vport"), "duplicate virtual port " + std::to_string(*vport)));
  }

  const auto frequency = s.get_uint("frequency");
  if (!frequency) return std::unexpected(missing(path, "frequency"));
  const auto bandwidth = s.get_uint("bandwidth");
  if (!bandwidth) return std::unexpected(missing(path, "bandwidth"));
  const auto sf = uint_either(s, "spreadingfactor", "spreading_factor");
  if (!sf) return std::unexpected(missing(path, "spreadingfactor"));
  const auto cr = uint_either(s, "codingrate", "coding_rate");
  if (!cr) return std::unexpected(missing(path, "codingrate"));
  // Read as signed so that a negative power is seen as such by the range check below, and not as a
  // missing or a huge number.
  auto tx = s.get_int("txpower");
  if (!tx) tx = s.get_int("tx_power");
  if (!tx) return std::unexpected(missing(path, "txpower"));

  FerroxSubInterfaceConfig c;
  c.name = std::string(sub_name);
  // The radio inherits the modem's flow control unless it has a setting of its own, and an
  // explicit no counts as one.
  c.flow_control = s.get_bool("flow_control").value_or(modem_flow_control);
  c.outgoing = s.get_bool_or("outgoing", true);
  std::optional<double> short_limit = s.get_float("airtime_limit_short");
  if (!short_limit) short_limit = s.get_float("st_alock");
  std::optional<double> long_limit = s.get_float("airtime_limit_long");
  if (!long_limit) long_limit = s.get_float("lt_alock");
  std::uint8_t mode_value = 0;
  if (const auto m = s.get("interface_mode")) {
    mode_value = parse_interface_mode(*m);
  } else if (const auto m2 = s.get("mode")) {
    mode_value = parse_interface_mode(*m2);
  }
  // 0 stands both for no mode key and for an unknown word, and in either case the radio takes the
  // mode already settled for the modem.
  c.mode = mode_value == 0 ? modem_mode : static_cast<interface::InterfaceMode>(mode_value);

  const auto field = [&](std::string_view key) { return qualified(sub_name, key); };
  if (*tx < 0 || *tx > 37) return std::unexpected(invalid(field("txpower"), std::to_string(*tx) + " exceeds max 37 dBm"));
  // These checks use the full 64-bit numbers from the section. Narrowing happens only at the end,
  // once the values are known to fit their fields.
  if (*bandwidth < 7'800 || *bandwidth > 1'625'000) {
    return std::unexpected(invalid(field("bandwidth"), std::to_string(*bandwidth) + " is outside 7800..=1625000 Hz"));
  }
  if (*sf < 5 || *sf > 12) return std::unexpected(invalid(field("spreadingfactor"), std::to_string(*sf) + " is outside 5..=12"));
  if (*cr < 5 || *cr > 8) return std::unexpected(invalid(field("codingrate"), std::to_string(*cr) + " is outside 5..=8"));
  // Each tuple pairs a key and its limit with the address of the field to fill, so both limits go
  // through the same code. The loop copies the tuple, but the pointer still reaches into `c`.
  for (auto [key, limit, slot] : {std::tuple{"airtime_limit_short", short_limit, &c.airtime_limit_short},
                                  std::tuple{"airtime_limit_long", long_limit, &c.airtime_limit_long}}) {
    if (!limit) continue;
    // A number beyond the float range reads as infinite (converting it would be undefined).
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    const float narrow = std::fabs(*limit) > std::numeric_limits<float>::max() ? (*limit > 0 ? kInfinity : -kInfinity)
                                                                               : static_cast<float>(*limit);
    // Written as a negated range test on purpose: any comparison with NaN is false, so NaN is
    // refused too. Testing for below 0 or above 100 would let it through.
    if (!(narrow >= 0.0F && narrow <= 100.0F)) {
      return std::unexpected(invalid(field(key), interface::ferrox::display_number(narrow) + " is outside 0..=100 percent"));
    }
    *slot = narrow;
  }
  if (*frequency == 0) {
    return std::unexpected(
        invalid(field("frequency"), "FerroxMultiInterface '" + std::string(modem) + "' subinterface frequency must be non-zero"));
  }
  // The record holds 32 bits: a larger number would put the radio on the wrong band.
  if (*frequency > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(invalid(field("frequency"), cannot_represent(std::to_string(*frequency))));
  }

  c.vport = static_cast<std::uint8_t>(*vport);
  c.frequency = static_cast<std::uint32_t>(*frequency);
  c.bandwidth = static_cast<std::uint32_t>(*bandwidth);
  c.spreading_factor = static_cast<std::uint8_t>(*sf);
  c.coding_rate = static_cast<std::uint8_t>(*cr);
  c.txpower = static_cast<std::uint8_t>(*tx);
  c.enabled = true;
  // Claimed only after every check has passed. The array belongs to the caller and is shared by
  // all radios of one modem, which is how the next radio finds a duplicate.
  used_ports[c.vport] = true;
  return c;
}

}  // namespace

Result synthesize_ferrox_multi(std::string_view name, const config::ConfigSection& s, interface::InterfaceMode mode) {
  const auto port = s.get("port");
  if (!port) return std::unexpected(missing(name, "port"));
  InterfaceConfig::FerroxMulti c;
  c.name = std::string(name);
  c.port = *port;
  c.mode = mode;
  c.speed = low_word(uint_either(s, "speed", "baud_rate").value_or(115'200));
  c.flow_control = s.get_bool_or("flow_control", false);

  // The braces set all entries to false. Without them the array would hold indeterminate values,
  // and unused ports could be reported as duplicates.
  std::array<bool, 11> used_ports{};
  // Follows the recorded order of the sub-sections, which decides which error is reported first
  // and which of two radios with the same virtual port is called the duplicate.
  for (const std::string& sub_name : s.subsection_order) {
    const auto it = s.subsections.find(sub_name);
    if (it == s.subsections.end()) continue;
    auto sub = read_subinterface(name, s, sub_name, it->second, c.flow_control, mode, used_ports);
    // One faulty radio fails the whole modem. A disabled one comes back as an empty optional and
    // is simply left out by the next line.
    if (!sub) return std::unexpected(sub.error());
    if (*sub) c.subinterfaces.push_back(std::move(**sub));
  }
  // A modem without radios is an error, whether it has no sub-sections at all or all of them are
  // disabled.
  if (c.subinterfaces.empty()) {
    return std::unexpected(invalid("subinterfaces", "FerroxMultiInterface '" + c.name + "' has no enabled subinterfaces"));
  }
  // The list ends up in order of virtual port, whatever the order in the configuration: radios
  // read as 3, 0, 1 are stored as 0, 1, 3. Ports are unique by now, so the result does not depend
  // on the order of reading.
  std::stable_sort(c.subinterfaces.begin(), c.subinterfaces.end(),
                   [](const auto& a, const auto& b) { return a.vport < b.vport; });
  c.id_interval = s.get_uint("id_interval");
  c.id_callsign = s.get("id_callsign");
  return InterfaceConfig{std::move(c)};
}

}  // namespace interface_factory

}  // namespace cvn::node
