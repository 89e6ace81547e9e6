// Interface subsections to typed interface configurations: the entry point, the common options,
// the capacity check, the shared value readers and the IP kind readers.
#include "cvn/runtime/interface_factory.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "cvn/platform/log.hpp"
#include "cvn/runtime/config/ifac.hpp"

namespace cvn::runtime {

namespace log = platform::log;
using E = InterfaceFactoryError;

namespace {

// Builds the field name used in errors, so that key "port" of interface "lan" is reported as
// "lan.port".
std::string qualified(std::string_view name, std::string_view key) {
  std::string out(name);
  out.push_back('.');
  out.append(key);
  return out;
}

E invalid(std::string field, std::string message) { return E(E::InvalidValue{std::move(field), std::move(message)}); }

// The interface name comes first and the key second. Both are string views, so swapped arguments
// would compile and give a misleading message.
E missing(std::string_view name, std::string_view field) {
  return E(E::MissingField{std::string(name), std::string(field)});
}

// Digits only after an optional '+', within `max`; nothing else (no spaces, not empty).
std::optional<std::uint64_t> strict_unsigned(std::string_view text, std::uint64_t max) {
  // One sign at most is removed: "+5" gives 5, "+" is left empty and refused next, and "++5" fails
  // in the digit scan.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t out = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // A number too big for 64 bits shows up in ec, and one that fits but exceeds the caller's limit
  // is caught by the last test. With a 32-bit limit, 4294967296 parses and is then refused.
  if (ec != std::errc() || ptr != text.data() + text.size() || out > max) return std::nullopt;
  return out;
}

// One text split at commas, pieces trimmed, empty pieces dropped.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = text.find(',');
    // When no comma is left, the substring runs to the end, so the last piece takes the same path
    // as the others. " eth0, ,wlan0" gives "eth0" and "wlan0".
    const std::string_view piece = config::trim(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // Leaving here matters: npos + 1 wraps to 0, so nothing would be removed below and the loop
    // would repeat forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::expected<std::uint16_t, E> checked_port(std::string_view name, std::string_view key, std::uint64_t value) {
  // Tested at full width before the cast, which would turn 65536 into port 0. Port 0 itself is
  // accepted.
  if (value > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(invalid(qualified(name, key), std::to_string(value) + " is not a valid port (0-65535)"));
  }
  return static_cast<std::uint16_t>(value);
}

std::string ifac_size_message(const IfacConfigError& error) { return error.message(); }

// Radio-modem and serial kinds come with their own readers; until then they are skipped.
E kind_not_available(std::string_view name, std::string_view type) {
  // The result is Disabled and not UnknownType, so the caller can tell a known kind that cannot
  // run from a misspelled one.
  log::warn("interface kind not available in this build, skipping",
            {{"interface", std::string(name)}, {"kind", std::string(type)}});
  return E(E::Disabled{std::string(type) + " '" + std::string(name) + "' is not available in this build"});
}

// FerroxInterface is not in this list because the entry point handles it first, looking at its
// port before giving up on it.
bool is_serial_kind(std::string_view type) {
  return type == "SerialInterface" || type == "KISSInterface" || type == "AX25KISSInterface" ||
         type == "FerroxMultiInterface";
}

}  // namespace

// --- records --------------------------------------------------------------------------------

std::string InterfaceFactoryError::message() const {
  // std::visit needs an overload for each alternative, so a new error kind does not compile until
  // it has its text here.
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

// The reference points into the alternative held now; it dangles once the configuration is
// destroyed or given another value. The visitor's overloads return references too, which avoids
// handing back a temporary.
const std::string& InterfaceConfig::name() const {
  struct Visitor {
    const std::string& operator()(const TcpClient& c) const { return c.config.name; }
    const std::string& operator()(const TcpServer& c) const { return c.config.name; }
    const std::string& operator()(const Udp& c) const { return c.config.name; }
    const std::string& operator()(const Auto& c) const { return c.config.name; }
    const std::string& operator()(const Local& c) const { return c.name; }
    const std::string& operator()(const I2P& c) const { return c.name; }
    const std::string& operator()(const Pipe& c) const { return c.config.name; }
    const std::string& operator()(const Backbone& c) const { return c.name; }
  };
  return std::visit(Visitor{}, value);
}

// Some kinds keep the mode inside their nested settings and others directly in the alternative, so
// each overload reads the place its reader filled.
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
  };
  return std::visit(Visitor{}, value);
}

// --- common options -------------------------------------------------------------------------

std::expected<InterfacePostInit, InterfaceFactoryError> InterfacePostInit::try_from_section(const ConfigSection& s) {
  InterfacePostInit out;
  // Errors from this function carry the bare key, since it is given the section but not the
  // interface's name.
  auto size = parse_ifac_size(s);
  if (!size) return std::unexpected(invalid("ifac_size", ifac_size_message(size.error())));
  out.ifac_size = *size;

  static constexpr std::string_view kNumeric[] = {
      "ic_burst_freq_new", "ic_burst_freq",    "ic_pr_burst_freq_new",     "ic_pr_burst_freq", "ic_new_time",
      "ic_burst_hold",     "ic_burst_penalty", "ic_held_release_interval", "ec_pr_freq",
  };
  for (std::string_view key : kNumeric) {
    // get_float gives nothing both for an absent key and for text that is no number. Asking
    // contains first separates the two, so a mistyped value is an error and not a silently missing
    // override.
    if (s.contains(key) && !s.get_float(key)) return std::unexpected(invalid(std::string(key), "expected a numeric scalar"));
  }

  // The alias writes straight into the result. An absent key leaves its override empty, which is
  // different from an override of zero.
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
  // Only an explicit "no" creates this override; "yes" and an absent key both leave it unset.
  // egress_control on the next line passes on all three states.
  if (s.get_bool("ingress_control") == false) o.ingress_control = false;
  o.egress_control = s.get_bool("egress_control");
  // Validation runs once every override is in place, and the error it returns names the key at
  // fault.
  if (auto ok = o.validate(); !ok) return std::unexpected(invalid(ok.error().key(), ok.error().message()));

  // This is a plain switch kept beside the override above. "ingress_control = no" sets both to
  // false, while an absent key gives true here and no override there.
  out.ingress_control = s.get_bool_or("ingress_control", true);
  out.outgoing = s.get_bool_or("outgoing", true);
  out.bitrate = s.get_uint("bitrate");

  // The option is a percentage and the field a fraction, so 2 is stored as 0.02 and 100 as 1.0.
  // Zero, negative values, values above 100 and NaN fail the test and leave the field as it was,
  // without an error.
  if (const auto cap = s.get_float("announce_cap"); cap && *cap > 0.0 && *cap <= 100.0) out.announce_cap = *cap / 100.0;

  out.announce_rate_target = s.get_uint("announce_rate_target");
  // Held in a local at full width so that it can be defaulted and limited before it is narrowed
  // into the 32-bit field.
  auto grace = s.get_uint("announce_rate_grace");
  out.announce_rate_penalty = s.get_uint("announce_rate_penalty");
  // A target makes its two companions definite: whichever is absent becomes 0. Without a target
  // they are stored as given and may stay empty.
  if (out.announce_rate_target) {
    if (!grace) grace = 0;
    if (!out.announce_rate_penalty) out.announce_rate_penalty = 0;
  }
  if (grace) {
    // The field is 32 bits wide: a larger count means "as much grace as there is", never its low bits.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // For example, 4294967296 is stored as 4294967295, where a bare cast would have made it 0.
    if (*grace > kMax) {
      log::warn("interface setting too large, using the largest value",
                {{"key", "announce_rate_grace"}, {"value", *grace}, {"used", kMax}});
      grace = kMax;
    }
    out.announce_rate_grace = static_cast<std::uint32_t>(*grace);
  }

  // The first spelling wins and the second is read only if the first is absent; the passphrase
  // works the same way. The mere presence of either value is what makes validate_config_capacity
  // count IFAC bytes.
  out.network_name = s.get("networkname");
  if (!out.network_name) out.network_name = s.get("network_name");
  out.passphrase = s.get("passphrase");
  if (!out.passphrase) out.passphrase = s.get("pass_phrase");

  out.recursive_prs = s.get_bool_or("recursive_prs", false);
  out.announces_from_internal = s.get_bool_or("announces_from_internal", true);
  // Applies where the section sets no size of its own; the capacity check falls back to these 8
  // bytes.
  out.default_ifac_size = 8;
  return out;
}

// --- entry point ----------------------------------------------------------------------------

std::expected<InterfaceConfig, InterfaceFactoryError> synthesize_interface(std::string_view name,
                                                                           const ConfigSection& section) {
  namespace f = interface_factory;
  const std::string iface(name);
  if (!section.keys.empty()) {
    for (std::string_view key : {"interface_enabled", "enabled"}) {
      // A value that is present but not a boolean has to be reported here. The test further down
      // would take it for "not enabled" and skip the interface with no more than a debug line.
      if (section.contains(key) && !section.get_bool(key)) {
        return std::unexpected(invalid(qualified(name, key), "expected yes or no"));
      }
    }
  }
  // Either key is enough, so "interface_enabled = no" with "enabled = yes" starts the interface.
  // Comparing the optional with true makes an absent key count as false.
  const bool enabled = section.get_bool("interface_enabled") == true || section.get_bool("enabled") == true;
  if (!enabled) {
    // Both cases return the same Disabled error and differ only in the log: a deliberate "no" is a
    // debug message, a forgotten key a warning.
    if (section.contains("interface_enabled") || section.contains("enabled")) {
      log::debug("interface disabled in config, skipping", {{"interface", iface}});
    } else {
      log::warn(
          "interface has no `enabled` key and is skipped, as in legacy Corvane releases; add `enabled = yes` to start it",
          {{"interface", iface}});
    }
    return std::unexpected(E(E::Disabled{iface}));
  }

  // try_from_section would find the same error, but without the interface's name. Checking the
  // size first gives the message its qualified field.
  if (auto size = parse_ifac_size(section); !size) {
    return std::unexpected(invalid(qualified(name, "ifac_size"), ifac_size_message(size.error())));
  }
  // The record is checked and dropped, so bad common options are refused whatever the type is,
  // before a kind reader runs. A disabled interface has already returned, so mistakes in its
  // options are not reported.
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

  std::uint8_t mode_value = 1;
  // interface_mode takes precedence, and mode is looked at only when it is absent, not when its
  // text is unknown.
  if (const auto m = section.get("interface_mode")) {
    mode_value = f::parse_interface_mode(*m);
  } else if (const auto m2 = section.get("mode")) {
    mode_value = f::parse_interface_mode(*m2);
  }
  // Unrecognised text comes back as 0 and falls back to 1, the value for "full", so a misspelled
  // mode does not stop the interface.
  if (mode_value == 0) mode_value = 1;
  // The cast relies on the enumerators having the same numbers that parse_interface_mode returns;
  // the two must be changed together.
  const auto mode = static_cast<interface::InterfaceMode>(mode_value);

  // Type names are compared exactly, including case, so "udpinterface" falls through to
  // UnknownType.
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
    // The port is examined although this kind is not started here: a missing one is a
    // configuration error, and the two special prefixes get a more precise reason than the general
    // message.
    const auto port = section.get("port");
    if (!port) return std::unexpected(missing(name, "port"));
    if (port->starts_with("ble://")) {
      return std::unexpected(E(E::Disabled{"FerroxInterface '" + iface + "' has ble:// port but 'ble' feature is not enabled"}));
    }
    if (port->starts_with("androidusb://")) {
      return std::unexpected(
          E(E::Disabled{"FerroxInterface '" + iface + "' uses an Android USB-OTG port on a non-Android build"}));
    }
    return std::unexpected(kind_not_available(name, t));
  }
  if (is_serial_kind(t)) return std::unexpected(kind_not_available(name, t));
  return std::unexpected(E(E::UnknownType{*type}));
}

std::expected<void, InterfaceFactoryError> validate_config_capacity(const InterfaceConfig& config,
                                                                    const InterfacePostInit& post_init) {
  // An empty size passes, because the default takes its place further down.
  if (post_init.ifac_size && (*post_init.ifac_size < kIfacMinBytes || *post_init.ifac_size > kIfacMaxBytes)) {
    return std::unexpected(invalid("ifac_size", "effective byte size must be between 1 and 64"));
  }
  const auto* tcp = config.get<InterfaceConfig::TcpClient>();
  // The remaining checks concern the fixed MTU of a TCP client; other kinds, and clients without
  // one, are accepted at this point.
  if (tcp == nullptr || !tcp->config.fixed_mtu) return {};

  constexpr std::uint64_t kIfacBudget = 8160;
  constexpr std::uint64_t kPlainBudget = 262144;
  const bool active = post_init.network_name.has_value() || post_init.passphrase.has_value();
  // Without a network name or passphrase no IFAC bytes are counted, even if the section sets a
  // size.
  const std::uint64_t ifac_bytes = active ? post_init.ifac_size.value_or(post_init.default_ifac_size) : 0;
  const std::uint64_t budget = active ? kIfacBudget : kPlainBudget;
  // The range applies only when IFAC is active, since the 0 bytes of the inactive case would fall
  // below the minimum.
  const bool size_valid = !active || (ifac_bytes >= kIfacMinBytes && ifac_bytes <= kIfacMaxBytes);
  // The guard keeps an out-of-range size from entering the unsigned subtraction. With a passphrase
  // and no size, 8160 - 8 leaves 8152, so an MTU of 8152 is accepted and 8153 refused; with IFAC
  // inactive the limit is 262144.
  const std::uint64_t usable = size_valid ? budget - ifac_bytes : 0;
  const std::uint64_t mtu = *tcp->config.fixed_mtu;
  if (mtu >= 500 && size_valid && mtu <= usable) return {};
  return std::unexpected(invalid(qualified(tcp->config.name, "fixed_mtu"),
                                 "must be at least 500 and fit the " + std::to_string(budget) +
                                     "-byte wire budget with " + std::to_string(ifac_bytes) + " active IFAC bytes"));
}

// --- shared readers -------------------------------------------------------------------------

namespace interface_factory {

// There are three outcomes: an empty optional when get_uint yields nothing, the port when it fits,
// and an error when the number is too large. The caller decides whether empty means a default or
// stays empty.
std::expected<std::optional<std::uint16_t>, InterfaceFactoryError> parse_port_opt(std::string_view name,
                                                                                  std::string_view key,
                                                                                  const ConfigSection& section) {
  const auto value = section.get_uint(key);
  if (!value) return std::nullopt;
  auto port = checked_port(name, key, *value);
  if (!port) return std::unexpected(port.error());
  return *port;
}

// Has the same three outcomes as parse_port_opt, with an error text that speaks of a range and not
// of a port. The section and the key are in the opposite order here.
std::expected<std::optional<std::uint16_t>, InterfaceFactoryError> parse_optional_u16(std::string_view name,
                                                                                      const ConfigSection& section,
                                                                                      std::string_view key) {
  const auto value = section.get_uint(key);
  if (!value) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint16_t>::max();
  if (*value > kMax) {
    return std::unexpected(invalid(qualified(name, key), std::to_string(*value) + " is outside 0..=" + std::to_string(kMax)));
  }
  return static_cast<std::uint16_t>(*value);
}

// unit_seconds scales only a configured value, while default_seconds is already in seconds. With a
// unit of 60 and a default of 43200, the text "2" gives 120 seconds and an absent key gives 43200
// seconds.
std::expected<platform::Duration, InterfaceFactoryError> parse_duration_strict(std::string_view name,
                                                                               std::string_view key,
                                                                               const ConfigSection& section,
                                                                               double unit_seconds,
                                                                               std::uint64_t default_seconds) {
  const ConfigValue* value = section.find(key);
  // Rounds to whole nanoseconds, so 1.5 becomes 1500000000 ticks. Converting a floating value that
  // the integer type cannot hold is undefined, so such a value is limited to Duration::max()
  // before the cast.
  const auto seconds_duration = [](long double secs) {
    const long double nanos = std::round(secs * 1e9L);
    if (nanos >= static_cast<long double>(std::numeric_limits<platform::Duration::rep>::max())) {
      return platform::Duration::max();
    }
    return platform::Duration(static_cast<platform::Duration::rep>(nanos));
  };
  if (value == nullptr) return seconds_duration(static_cast<long double>(default_seconds));
  const std::string* text = value->as_scalar();
  const auto fail = [&](std::string message) { return std::unexpected(invalid(qualified(name, key), std::move(message))); };
  // The key exists but holds something other than a scalar. This has to return before the text is
  // dereferenced for the quoted messages.
  if (text == nullptr) return fail("expected a finite non-negative number");
  const std::string quoted = "'" + *text + "'";
  const auto number = section.get_float(key);
  if (!number) return fail(quoted + " is not a number");
  // Finiteness is tested before the sign because NaN compares false with everything and would slip
  // through the negative test.
  if (!std::isfinite(*number)) return fail(quoted + " is not finite");
  if (*number < 0.0) return fail(quoted + " must not be negative");
  const double product = *number * unit_seconds;
  // A finite number can still overflow once it is scaled: 1e308 times 60 is infinite.
  if (!std::isfinite(product)) return fail(quoted + " is too large");
  // The bound is 2^64 seconds. Values below it that are too long for the tick count are not
  // errors; seconds_duration shortens them to the maximum.
  if (product < 0.0 || product >= 18446744073709551616.0) return fail(quoted + " is outside the supported duration range");
  return seconds_duration(static_cast<long double>(product));
}

// Only ASCII letters are folded, so the result does not depend on the locale: "AP" gives 3. No
// mode uses 0, which leaves it free to mean "not recognised"; spaces are not trimmed here.
std::uint8_t parse_interface_mode(std::string_view text) {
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
  return 0;
}

// --- kind readers ---------------------------------------------------------------------------

Result synthesize_tcp_client(std::string_view name, const ConfigSection& s, interface::InterfaceMode mode) {
  const auto host = s.get("target_host");
  // The host is tested before the port, so a section that lacks both is reported for target_host.
  if (!host) return std::unexpected(missing(name, "target_host"));
  const auto raw_port = s.get_uint("target_port");
  if (!raw_port) return std::unexpected(missing(name, "target_port"));
  auto port = checked_port(name, "target_port", *raw_port);
  if (!port) return std::unexpected(port.error());

  interface::TcpClientConfig c(std::string(name), *host, *port);
  c.mode = mode;
  // From here on a setting is assigned only when the section supplies it; otherwise the value from
  // the TcpClientConfig constructor stands.
  if (const auto kiss = s.get_bool("kiss_framing")) c.kiss_framing = *kiss;
  if (const auto timeout = s.get_uint("connect_timeout")) c.connect_timeout = *timeout;
  // Read as text and parsed strictly so that a malformed value is an error and not mistaken for an
  // absent one. " 1500 " is trimmed and accepted, "1500b" is refused, and the 32-bit limit keeps
  // the cast below lossless.
  if (const auto mtu_text = s.get("fixed_mtu")) {
    const auto mtu = strict_unsigned(config::trim(*mtu_text), std::numeric_limits<std::uint32_t>::max());
    if (!mtu) return std::unexpected(invalid(qualified(name, "fixed_mtu"), "must be a representable nonnegative integer"));
    c.fixed_mtu = static_cast<std::uint32_t>(*mtu);
  }
  if (const auto tries = s.get_uint("max_reconnect_tries")) c.max_reconnect_tries = *tries;

  // Read again because the largest MTU depends on the IFAC size, network name and passphrase. The
  // record serves only this check and is not part of the result.
  auto post = InterfacePostInit::try_from_section(s);
  if (!post) return std::unexpected(post.error());
  // The check takes a complete InterfaceConfig, so the settings are moved in first and c must not
  // be used afterwards.
  InterfaceConfig out{InterfaceConfig::TcpClient{std::move(c)}};
  if (auto ok = validate_config_capacity(out, *post); !ok) return std::unexpected(ok.error());
  return out;
}

Result synthesize_tcp_server(std::string_view name, const ConfigSection& s, interface::InterfaceMode mode) {
  // An absent listen_ip means all IPv4 addresses, whereas the port has no default and must be
  // given.
  const std::string listen_ip = s.get("listen_ip").value_or("0.0.0.0");
  const auto raw_port = s.get_uint("listen_port");
  if (!raw_port) return std::unexpected(missing(name, "listen_port"));
  auto port = checked_port(name, "listen_port", *raw_port);
  if (!port) return std::unexpected(port.error());

  interface::TcpServerConfig c(std::string(name), listen_ip, *port);
  c.mode = mode;
  if (const auto kiss = s.get_bool("kiss_framing")) c.kiss_framing = *kiss;
  if (const auto v6 = s.get_bool("prefer_ipv6")) c.prefer_ipv6 = *v6;
  c.device = s.get("device");
  return InterfaceConfig{InterfaceConfig::TcpServer{std::move(c)}};
}

Result synthesize_udp(std::string_view name, const ConfigSection& s, interface::InterfaceMode mode) {
  interface::UdpInterfaceConfig c{std::string(name)};
  c.mode = mode;
  // No UDP key is required: absent addresses, ports and device stay empty in the settings, and a
  // port fails only when it is above 65535.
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

Result synthesize_auto(std::string_view name, const ConfigSection& s, interface::InterfaceMode mode) {
  interface::AutoInterfaceConfig c{std::string(name)};
  c.mode = mode;
  c.group_id = s.get("group_id").value_or("corvane");
  if (const auto scope_text = s.get("discovery_scope")) {
    auto scope = interface::discovery_scope_from_str(*scope_text);
    // Unknown scope text is an error, while an absent key keeps the scope the settings were
    // constructed with. multicast_address_type follows the same rule.
    if (!scope) return std::unexpected(invalid("discovery_scope", scope.error().message()));
    c.discovery_scope = *scope;
  }
  auto discovery_port = parse_port_opt(name, "discovery_port", s);
  if (!discovery_port) return std::unexpected(discovery_port.error());
  // The arrow goes through the expected to the optional inside it, so the error has to be returned
  // before this line; the default then covers only the absent case.
  c.discovery_port = discovery_port->value_or(29716);
  auto data_port = parse_port_opt(name, "data_port", s);
  if (!data_port) return std::unexpected(data_port.error());
  c.data_port = data_port->value_or(42671);
  if (const auto type_text = s.get("multicast_address_type")) {
    auto type = interface::mcast_addr_type_from_str(*type_text);
    if (!type) return std::unexpected(invalid("multicast_address_type", type.error().message()));
    c.multicast_address_type = *type;
  }
  // An absent key leaves the list untouched, while a value made up only of commas and spaces
  // replaces it with an empty list.
  if (const auto devices = s.get("devices")) c.devices = split_commas(*devices);
  if (const auto ignored = s.get("ignored_devices")) c.ignored_devices = split_commas(*ignored);
  // configured_bitrate wins over bitrate, which is also one of the common options.
  c.bitrate = s.get_uint("configured_bitrate");
  if (!c.bitrate) c.bitrate = s.get_uint("bitrate");
  return InterfaceConfig{InterfaceConfig::Auto{std::move(c)}};
}

Result synthesize_pipe(std::string_view name, const ConfigSection& s, interface::InterfaceMode mode) {
  const auto command = s.get("command");
  if (!command) return std::unexpected(missing(name, "command"));
  interface::PipeInterfaceConfig c;
  c.name = std::string(name);
  c.command = *command;
  // Read as an unsigned integer and then widened, because the settings hold the delay as a double;
  // the default is 5.
  c.respawn_delay = static_cast<double>(s.get_uint("respawn_delay").value_or(5));
  c.mode = mode;
  return InterfaceConfig{InterfaceConfig::Pipe{std::move(c)}};
}

Result synthesize_local(std::string_view name, const ConfigSection& s, interface::InterfaceMode mode) {
  auto port = parse_port_opt(name, "port", s);
  if (!port) return std::unexpected(port.error());
  return InterfaceConfig{InterfaceConfig::Local{std::string(name), port->value_or(37428), mode}};
}

// Neither connectable nor peers is demanded here. A section with neither of them is still accepted
// as a configuration and is refused only when the interface is spawned.
Result synthesize_i2p(std::string_view name, const ConfigSection& s, interface::InterfaceMode mode) {
  InterfaceConfig::I2P c;
  c.name = std::string(name);
  c.mode = mode;
  c.connectable = s.get_bool_or("connectable", false);
  if (const auto peers = s.get("peers")) c.peers = split_commas(*peers);
  c.i2p_sam_host = s.get("i2p_sam_host").value_or("127.0.0.1");
  auto sam_port = parse_port_opt(name, "i2p_sam_port", s);
  if (!sam_port) return std::unexpected(sam_port.error());
  c.i2p_sam_port = sam_port->value_or(7656);
  return InterfaceConfig{std::move(c)};
}

Result synthesize_backbone(std::string_view name, const ConfigSection& s, interface::InterfaceMode mode) {
  InterfaceConfig::Backbone c;
  c.name = std::string(name);
  c.mode = mode;
  c.listen_on = s.get("listen_on");
  // target_host is preferred over remote. Whether either is set later decides if the interface is
  // spawned as a client or as a server.
  c.target_host = s.get("target_host");
  if (!c.target_host) c.target_host = s.get("remote");

  // The first key that yields a number wins, in the order port, listen_port, target_port. Client
  // and server share this one field, and errors name "port" whichever key supplied the number.
  auto raw_port = s.get_uint("port");
  if (!raw_port) raw_port = s.get_uint("listen_port");
  if (!raw_port) raw_port = s.get_uint("target_port");
  if (!raw_port) return std::unexpected(missing(name, "port"));
  auto port = checked_port(name, "port", *raw_port);
  if (!port) return std::unexpected(port.error());
  c.port = *port;

  c.device = s.get("device");
  c.prefer_ipv6 = s.get_bool_or("prefer_ipv6", false);
  c.connect_timeout = s.get_uint("connect_timeout").value_or(5);
  c.max_reconnect_tries = s.get_uint("max_reconnect_tries");
  c.i2p_tunneled = s.get_bool_or("i2p_tunneled", false);

  // get_bool alone cannot tell an absent key from an unusable value, so presence is tested first:
  // absent keeps the struct's default, unusable is an error.
  if (s.contains("block_fast_flapping")) {
    const auto block = s.get_bool("block_fast_flapping");
    if (!block) return std::unexpected(invalid(qualified(name, "block_fast_flapping"), "expected a boolean value"));
    c.fast_flap.block_fast_flapping = *block;
  }
  // A unit of 1.0 means the option is written in seconds; an absent key gives 20 seconds.
  auto threshold = parse_duration_strict(name, "fast_flapping_threshold", s, 1.0, 20);
  if (!threshold) return std::unexpected(threshold.error());
  c.fast_flap.fast_flapping_threshold = *threshold;

  if (const ConfigValue* grace = s.find("fast_flapping_grace")) {
    const std::string* text = grace->as_scalar();
    if (text == nullptr) {
      return std::unexpected(invalid(qualified(name, "fast_flapping_grace"), "expected a non-negative integer"));
    }
    // Parsed strictly as a whole number, so "-1" and "2.5" are refused, as is text with spaces
    // around it, because nothing is trimmed here.
    const auto value = strict_unsigned(*text, std::numeric_limits<std::uint64_t>::max());
    if (!value) {
      return std::unexpected(invalid(qualified(name, "fast_flapping_grace"), "'" + *text + "' is not a non-negative integer"));
    }
    c.fast_flap.fast_flapping_grace = *value;
  }
  // The option is written in minutes but its default is in seconds: 43200 seconds is 12 hours, the
  // same as writing 720.
  auto block_time = parse_duration_strict(name, "fast_flapping_block_time", s, 60.0, 43'200);
  if (!block_time) return std::unexpected(block_time.error());
  c.fast_flap.fast_flapping_block_time = *block_time;
  return InterfaceConfig{std::move(c)};
}

}  // namespace interface_factory

}  // namespace cvn::runtime
