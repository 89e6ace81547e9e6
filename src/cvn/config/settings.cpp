// Building the settings record from the parsed configuration, and its control endpoint.
#include "cvn/config/settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <ostream>

#include "cvn/crypto/secret.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/config/home_path.hpp"

namespace cvn::config {

namespace {

// Reads the keys of one section; every getter leaves the target alone when the key is missing
// and fails when it is present but does not convert.
class Reader {
 public:
  // Keeps only a pointer, so the Config must outlive the reader. A null section is allowed and
  // makes every key count as missing.
  Reader(const ConfigSection* section, std::string section_name)
      : section_(section), name_(std::move(section_name)) {}

  bool present(std::string_view key) const { return section_ != nullptr && section_->contains(key); }
  // Dereferences without a test, so call it only after present() returned true or the section was
  // found.
  const ConfigSection& section() const { return *section_; }

  // Builds the error with the section and key names filled in, so a getter supplies only the
  // reason.
  ConfigError invalid(std::string_view key, std::string message) const {
    return ConfigError(ConfigError::InvalidValue{name_, std::string(key), std::move(message)});
  }

  std::expected<void, ConfigError> boolean(std::string_view key, bool& out) const {
    if (!present(key)) return {};
    const auto v = section_->get_bool(key);
    if (!v) return std::unexpected(invalid(key, "value is neither True nor False"));
    out = *v;
    return {};
  }
  // Keeps "not configured" apart from false. The plain bool local selects the overload above, and
  // the optional is set only after that succeeded.
  std::expected<void, ConfigError> boolean(std::string_view key, std::optional<bool>& out) const {
    bool v = false;
    if (!present(key)) return {};
    if (auto ok = boolean(key, v); !ok) return ok;
    out = v;
    return {};
  }
  // The outer layer is the conversion failure, the inner one a missing key. Callers test the outer
  // first and then decide what a missing key means.
  std::expected<std::optional<std::uint64_t>, ConfigError> uint(std::string_view key) const {
    if (!present(key)) return std::nullopt;
    const auto v = section_->get_uint(key);
    if (!v) return std::unexpected(invalid(key, "value is not an unsigned integer"));
    return v;
  }
  std::expected<void, ConfigError> port(std::string_view key, std::uint16_t& out) const {
    auto v = uint(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return {};
    // Must come before the cast, which would turn 65536 into port 0.
    if (**v > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(invalid(key, "value is outside u16 range"));
    out = static_cast<std::uint16_t>(**v);
    return {};
  }
  std::expected<void, ConfigError> number(std::string_view key, std::optional<double>& out) const {
    if (!present(key)) return {};
    const auto v = section_->get_float(key);
    if (!v) return std::unexpected(invalid(key, "value is not a float"));
    out = *v;
    return {};
  }
  // Each element trimmed; hex first, then the length.
  std::expected<void, ConfigError> hash_list(std::string_view key, std::vector<wire::IdentityHash>& out) const {
    if (!present(key)) return {};
    // Collected in a local first, so a bad element leaves the target as it was. On success the
    // list is replaced, not added to.
    std::vector<wire::IdentityHash> hashes;
    const auto elements = section_->get_list(key);
    for (const auto& element : *elements) {
      // The two failures have different messages: "zz" is not hexadecimal at all, while "ab"
      // decodes to one byte and then fails on length.
      const auto bytes = config::text::hex_decode(config::text::trim(element));
      if (!bytes) return std::unexpected(invalid(key, "invalid identity hash"));
      const auto hash = wire::IdentityHash::from_slice(*bytes);
      if (!hash) return std::unexpected(invalid(key, "identity hash must be 32 hexadecimal characters (16 bytes)"));
      hashes.push_back(*hash);
    }
    out = std::move(hashes);
    return {};
  }

 private:
  const ConfigSection* section_;
  std::string name_;
};

// Returns the error from the enclosing function. Given a named result such as bitrate, it tests a
// copy, so the variable can still be read afterwards. The do/while makes it a single statement,
// usable under an if without braces.
#define CVN_TRY(expr)                                  \
  do {                                                 \
    if (auto cvn_try_ = (expr); !cvn_try_) {           \
      return std::unexpected(std::move(cvn_try_.error())); \
    }                                                  \
  } while (false)

}  // namespace

// Starts from the record's default values and overwrites only what is configured. The first
// failure ends the reading, so the order below decides which of several errors is reported.
std::expected<CorvaneConfig, ConfigError> CorvaneConfig::try_from_config(const Config& config) {
  CorvaneConfig out;
  const Reader c(config.section("corvane"), "corvane");
  const Reader logging(config.section("logging"), "logging");

  // Without this section its defaults all stand. The check also covers the direct c.section()
  // calls inside the block.
  if (config.section("corvane") != nullptr) {
    CVN_TRY(c.boolean("share_instance", out.share_instance));
    if (c.present("instance_name")) {
      if (auto name = c.section().get("instance_name")) out.instance_name = std::move(*name);
    }
    if (c.present("shared_instance_type")) {
      if (auto type = c.section().get("shared_instance_type")) {
        std::string t(config::text::trim(*type));
        // Lowers ASCII letters only, independent of the locale, so " TCP " is read as "tcp". A
        // word other than the two below leaves the default in place.
        std::transform(t.begin(), t.end(), t.begin(),
                       [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; });
        if (t == "unix") out.shared_instance_type = SharedInstanceType::Unix;
        if (t == "tcp") out.shared_instance_type = SharedInstanceType::Tcp;
      }
    }
    CVN_TRY(c.port("shared_instance_port", out.shared_instance_port));
    CVN_TRY(c.port("instance_control_port", out.instance_control_port));
    CVN_TRY(c.boolean("enable_transport", out.enable_transport));
    CVN_TRY(c.boolean("static_transport_identity", out.static_transport_identity));
    CVN_TRY(c.boolean("local_hops_delta", out.local_hops_delta));
    CVN_TRY(c.boolean("respond_to_probes", out.respond_to_probes));
    CVN_TRY(c.boolean("use_implicit_proof", out.use_implicit_proof));
    CVN_TRY(c.boolean("panic_on_interface_error", out.panic_on_interface_error));
    CVN_TRY(c.boolean("link_mtu_discovery", out.link_mtu_discovery));
    CVN_TRY(c.boolean("enable_remote_management", out.enable_remote_management));

    auto bitrate = c.uint("force_shared_instance_bitrate");
    CVN_TRY(bitrate);
    // Assigned even when the key is missing, which leaves the optional empty.
    out.force_shared_instance_bitrate = *bitrate;
    auto target = c.uint("default_ar_target");
    CVN_TRY(target);
    // Zero is treated like a missing key here, unlike the penalty below, where a configured 0 is
    // kept.
    if (*target && **target != 0) out.default_ar_target = *target;
    auto penalty = c.uint("default_ar_penalty");
    CVN_TRY(penalty);
    out.default_ar_penalty = *penalty;
    auto grace = c.uint("default_ar_grace");
    CVN_TRY(grace);
    if (*grace) {
      // Too large a value is capped before the narrowing cast, not refused: 5000000000 becomes
      // 4294967295.
      out.default_ar_grace = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(**grace, std::numeric_limits<std::uint32_t>::max()));
    }

    // A reference into the result, so the reads below fill the record directly. They run before
    // validate(), which looks at the values together.
    auto& ic = out.ingress_overrides;
    CVN_TRY(c.number("ic_burst_freq_new", ic.ic_burst_freq_new));
    CVN_TRY(c.number("ic_burst_freq", ic.ic_burst_freq));
    CVN_TRY(c.number("ic_pr_burst_freq_new", ic.ic_pr_burst_freq_new));
    CVN_TRY(c.number("ic_pr_burst_freq", ic.ic_pr_burst_freq));
    CVN_TRY(c.number("ic_new_time", ic.ic_new_time));
    CVN_TRY(c.number("ic_burst_hold", ic.ic_burst_hold));
    CVN_TRY(c.number("ic_burst_penalty", ic.ic_burst_penalty));
    auto held = c.uint("ic_max_held_announces");
    CVN_TRY(held);
    ic.ic_max_held_announces = *held;
    CVN_TRY(c.number("ic_held_release_interval", ic.ic_held_release_interval));
    CVN_TRY(c.number("ec_pr_freq", ic.ec_pr_freq));
    CVN_TRY(c.boolean("egress_control", ic.egress_control));
    // Refused here, with its line, rather than by every interface that would inherit it.
    if (auto valid = ic.validate(); !valid) {
      const std::string& key = valid.error().key();
      std::string message = "must be finite, nonnegative and representable";
      // The line is added only when line_of finds one; otherwise the message stands without it.
      if (const auto line = c.section().line_of(key)) message += " (line " + std::to_string(*line) + ")";
      return std::unexpected(c.invalid(key, std::move(message)));
    }

    CVN_TRY(c.hash_list("remote_management_allowed", out.remote_management_allowed));

    if (c.present("rpc_key")) {
      if (auto key = c.section().get_hex("rpc_key")) {
        if (key->empty()) {
          // A zero-length key would let any local process through the control RPC.
          platform::log::warn("ignoring empty rpc_key; the control key is derived from the transport identity");
        } else {
          out.rpc_key.emplace(*key);
        }
        // Wipes the decoded bytes in this local buffer whichever branch ran. It must stay after
        // the emplace, which still reads them.
        crypto::secure_zero(key->data(), key->size());
      }
    }

    if (c.present("network_identity")) {
      if (auto path = c.section().get("network_identity")) {
        // Trimmed before the expansion, because expand_home_path looks for the tilde at the very
        // first character. A blank value counts as not configured.
        const std::string_view trimmed = config::text::trim(*path);
        if (!trimmed.empty()) out.network_identity = std::filesystem::path(config::expand_home_path(trimmed));
      }
    }

    CVN_TRY(c.boolean("discover_interfaces", out.discover_interfaces));

    // The first key wins outright: when it is present the second is not read, not even to check
    // it.
    if (c.present("autoconnect_discovered_interfaces")) {
      auto limit = c.uint("autoconnect_discovered_interfaces");
      CVN_TRY(limit);
      // Two dereferences: CVN_TRY has ruled out an error, and the key is known to be present, so
      // the inner optional is set.
      out.autoconnect_discovered_interfaces = **limit;
    } else if (c.present("discover_interfaces_autoconnect")) {
      // The number is tried before the boolean, so 5 stays a limit of 5, while a boolean true
      // becomes 1 and false becomes 0.
      if (const auto n = c.section().get_uint("discover_interfaces_autoconnect")) {
        out.autoconnect_discovered_interfaces = *n;
      } else if (const auto b = c.section().get_bool("discover_interfaces_autoconnect")) {
        out.autoconnect_discovered_interfaces = *b ? 1 : 0;
      } else {
        return std::unexpected(c.invalid("discover_interfaces_autoconnect", "value is not an integer or boolean"));
      }
    }

    auto required = c.uint("required_discovery_value");
    CVN_TRY(required);
    // Both keys are read before one is chosen, so a malformed value here is an error even if the
    // first key is set.
    auto required_alias = c.uint("discover_interfaces_required_value");
    CVN_TRY(required_alias);
    // The first key has precedence. The value is capped to fit one byte, so 300 becomes 255.
    if (const auto value = *required ? *required : *required_alias) {
      out.required_discovery_value = static_cast<std::uint8_t>(std::min<std::uint64_t>(*value, 255));
    }

    CVN_TRY(c.hash_list("interface_discovery_sources", out.interface_discovery_sources));
    CVN_TRY(c.boolean("publish_blackhole", out.publish_blackhole));
    CVN_TRY(c.hash_list("blackhole_sources", out.blackhole_sources));

    // The record's own default stays unless the key is present, which is why the number goes
    // through an optional first.
    std::optional<double> minutes;
    CVN_TRY(c.number("blackhole_update_interval", minutes));
    // Minutes become seconds, with a floor of two minutes: 5 gives 300 and 0.5 gives 120. Written
    // with >= so that a NaN, which fails the comparison, also takes the floor.
    if (minutes) out.blackhole_update_interval = (*minutes >= 2.0 ? *minutes : 2.0) * 60.0;

    if (c.present("bootstrap_configs")) {
      const auto elements = c.section().get_list("bootstrap_configs");
      for (const auto& element : *elements) {
        // Only trimmed; a leading tilde is not expanded here, unlike in network_identity.
        out.bootstrap_configs.emplace_back(std::string(config::text::trim(element)));
      }
    }
  }

  // Outside the block above, so logging settings apply even without a "corvane" section.
  // configured_loglevel gives an empty result for both a missing and an unreadable level, so
  // presence is tested first to tell the two apart.
  if (logging.present("loglevel")) {
    const auto level = configured_loglevel(config);
    if (!level) return std::unexpected(logging.invalid("loglevel", "value is not an integer"));
    out.loglevel = *level;
  }
  CVN_TRY(logging.boolean("logtimestamps", out.logtimestamps));
  return out;
}

#undef CVN_TRY

// For callers that cannot go on without settings: an error is printed to stderr and the process
// exits. Code that has to handle the error itself should call try_from_config.
CorvaneConfig CorvaneConfig::from_config(const Config& config) {
  auto settings = try_from_config(config);
  if (!settings) {
    std::fprintf(stderr, "valid Corvane configuration: %s\n", settings.error().message().c_str());
    std::fflush(stderr);
    std::exit(EXIT_FAILURE);
  }
  return std::move(*settings);
}

// Also usable before the full record is built, since it looks at this one key and reports no
// error.
std::optional<std::uint32_t> configured_loglevel(const Config& config) {
  const ConfigSection* logging = config.section("logging");
  if (logging == nullptr) return std::nullopt;
  const auto level = logging->get_int("loglevel");
  if (!level) return std::nullopt;
  // Clamped while still signed: -3 becomes 0 and 12 becomes 7. Casting first would turn -3 into a
  // huge level that then clamps to 7.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(*level, 0, 7));
}

bool configured_log_timestamps(const Config& config) {
  const ConfigSection* logging = config.section("logging");
  // Timestamps are on unless the value reads as false. An unreadable value also gives true here,
  // whereas try_from_config refuses it.
  return logging == nullptr || logging->get_bool("logtimestamps") != std::optional<bool>(false);
}

SharedInstanceRpcEndpoint CorvaneConfig::shared_rpc_endpoint() const {
  // The TCP form uses the control port, not shared_instance_port.
  if (shared_instance_type == SharedInstanceType::Tcp) {
    return SharedInstanceRpcEndpoint{SharedInstanceRpcEndpoint::Tcp{instance_control_port}};
  }
  // Built by count, because a "\0" literal would be taken as an empty C string and lose the
  // leading NUL that marks an abstract name. For the instance "a" the name is a NUL byte followed
  // by "cvn/a/rpc".
  std::string name(1, '\0');
  name += "cvn/" + instance_name + "/rpc";
  return SharedInstanceRpcEndpoint{SharedInstanceRpcEndpoint::Unix{std::move(name)}};
}

namespace {

template <class T>
void put_optional(std::ostream& os, const std::optional<T>& v) {
  if (v) {
    os << *v;
  } else {
    os << "none";
  }
}

// The separator goes before each element but the first, so an empty list prints as "[]".
void put_hashes(std::ostream& os, const std::vector<wire::IdentityHash>& hashes) {
  os << '[';
  for (std::size_t i = 0; i < hashes.size(); ++i) os << (i == 0 ? "" : ", ") << hashes[i];
  os << ']';
}

}  // namespace

// Writes the record on one line for messages. Booleans follow the stream's own flags, so they
// appear as 1 and 0 unless the caller has set boolalpha.
std::ostream& operator<<(std::ostream& os, const CorvaneConfig& c) {
  const auto& ic = c.ingress_overrides;
  os << "CorvaneConfig { share_instance: " << c.share_instance << ", instance_name: \"" << c.instance_name
     << "\", shared_instance_port: " << c.shared_instance_port
     << ", instance_control_port: " << c.instance_control_port
     << ", shared_instance_type: " << (c.shared_instance_type == SharedInstanceType::Tcp ? "Tcp" : "Unix")
     << ", enable_transport: " << c.enable_transport << ", static_transport_identity: " << c.static_transport_identity
     << ", local_hops_delta: " << c.local_hops_delta << ", respond_to_probes: " << c.respond_to_probes
     << ", use_implicit_proof: " << c.use_implicit_proof
     << ", panic_on_interface_error: " << c.panic_on_interface_error
     << ", link_mtu_discovery: " << c.link_mtu_discovery
     << ", enable_remote_management: " << c.enable_remote_management << ", remote_management_allowed: ";
  put_hashes(os, c.remote_management_allowed);
  // Shows only whether a key is set, never its bytes. Keep it so when changing this output, since
  // the text may end up in logs.
  os << ", rpc_key: " << (c.rpc_key ? "<redacted>" : "none") << ", force_shared_instance_bitrate: ";
  put_optional(os, c.force_shared_instance_bitrate);
  os << ", default_ar_target: ";
  put_optional(os, c.default_ar_target);
  os << ", default_ar_penalty: ";
  put_optional(os, c.default_ar_penalty);
  os << ", default_ar_grace: ";
  put_optional(os, c.default_ar_grace);
  os << ", ingress_overrides: { ic_burst_freq_new: ";
  put_optional(os, ic.ic_burst_freq_new);
  os << ", ic_burst_freq: ";
  put_optional(os, ic.ic_burst_freq);
  os << ", ic_pr_burst_freq_new: ";
  put_optional(os, ic.ic_pr_burst_freq_new);
  os << ", ic_pr_burst_freq: ";
  put_optional(os, ic.ic_pr_burst_freq);
  os << ", ic_new_time: ";
  put_optional(os, ic.ic_new_time);
  os << ", ic_burst_hold: ";
  put_optional(os, ic.ic_burst_hold);
  os << ", ic_burst_penalty: ";
  put_optional(os, ic.ic_burst_penalty);
  os << ", ic_max_held_announces: ";
  put_optional(os, ic.ic_max_held_announces);
  os << ", ic_held_release_interval: ";
  put_optional(os, ic.ic_held_release_interval);
  os << ", ec_pr_freq: ";
  put_optional(os, ic.ec_pr_freq);
  os << ", ingress_control: ";
  put_optional(os, ic.ingress_control);
  os << ", egress_control: ";
  put_optional(os, ic.egress_control);
  os << " }, loglevel: " << c.loglevel << ", network_identity: ";
  // The stream operator of std::filesystem::path writes the path in quotes, while a missing one
  // appears as the bare word none.
  put_optional(os, c.network_identity);
  // The discovery value is cast to unsigned because a byte-sized integer would be written as a
  // character, not as a number.
  os << ", discover_interfaces: " << c.discover_interfaces
     << ", autoconnect_discovered_interfaces: " << c.autoconnect_discovered_interfaces
     << ", required_discovery_value: " << static_cast<unsigned>(c.required_discovery_value)
     << ", interface_discovery_sources: ";
  put_hashes(os, c.interface_discovery_sources);
  os << ", blackhole_sources: ";
  put_hashes(os, c.blackhole_sources);
  os << ", publish_blackhole: " << c.publish_blackhole << ", blackhole_update_interval: " << c.blackhole_update_interval
     << ", logtimestamps: " << c.logtimestamps << ", bootstrap_configs: [";
  for (std::size_t i = 0; i < c.bootstrap_configs.size(); ++i) os << (i == 0 ? "" : ", ") << c.bootstrap_configs[i];
  os << "] }";
  return os;
}

}  // namespace cvn::config
