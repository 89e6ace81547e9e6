// The daemon's configuration record, its example text, and the on-inbound hook command.
#include "epistra/daemon/daemon.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "cvn/platform/process.hpp"

namespace epistra::daemon {

namespace {

using cvn::config::ConfigSection;
using cvn::platform::IoError;

// --- reading keys ------------------------------------------------------------------------------

std::int64_t int_at_least(const ConfigSection* s, std::string_view key, std::int64_t fallback, std::int64_t least) {
  // The floor applies only to a value that was read; the fallback is returned as given. A null
  // section, a missing key and an unreadable value all end in the fallback: with a fallback of 12
  // and a floor of 1, a written 0 gives 1 and an absent key gives 12.
  const auto v = s != nullptr ? s->get_int(key) : std::nullopt;
  return v ? std::max(*v, least) : fallback;
}

// A present value below `least`, or not a number at all, becomes `least`.
double float_at_least(const ConfigSection* s, std::string_view key, double fallback, double least) {
  const auto v = s != nullptr ? s->get_float(key) : std::nullopt;
  if (!v) return fallback;
  // The test is written as >= because every comparison with NaN is false, so NaN falls through to
  // the floor; std::max(*v, least) would hand the NaN back.
  return *v >= least ? *v : least;
}

bool bool_or(const ConfigSection* s, std::string_view key, bool fallback) {
  return s != nullptr ? s->get_bool_or(key, fallback) : fallback;
}

std::optional<std::string> text_of(const ConfigSection* s, std::string_view key) {
  return s != nullptr ? s->get(key) : std::nullopt;
}

std::vector<std::string> list_of(const ConfigSection* s, std::string_view key) {
  auto v = s != nullptr ? s->get_list(key) : std::nullopt;
  // An absent list and an empty one look the same to callers, which is what lets the fallback for
  // control_allowed test only for emptiness.
  return v ? std::move(*v) : std::vector<std::string>{};
}

// Minutes in the file, seconds in the record; saturating.
std::optional<std::int64_t> minutes_as_seconds(const ConfigSection* s, std::string_view key) {
  const auto v = s != nullptr ? s->get_int(key) : std::nullopt;
  if (!v) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Both limits are checked before multiplying, since signed overflow is undefined. The largest
  // minute count that still fits is 153722867280912930, which gives 9223372036854775800 seconds;
  // one more is pinned to the maximum. Negative values pass through here and are raised to zero
  // later by not_negative.
  if (*v > kMax / 60) return kMax;
  if (*v < std::numeric_limits<std::int64_t>::min() / 60) return std::numeric_limits<std::int64_t>::min();
  return *v * 60;
}

// Absence and zero stay distinct: no value remains no value, while a negative one becomes 0. An
// interval of -5 minutes arrives as -300 seconds and leaves as 0.
std::optional<std::uint64_t> not_negative(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*v, 0));
}

// Clamping happens in 64 bits before the narrowing, so 300 becomes 255 instead of wrapping to 44.
// std::clamp requires `least` to be no more than 255; the callers pass 13 or 0.
std::uint8_t byte_clamped(std::int64_t v, std::int64_t least) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, least, 255));
}

// A non-negative float as a whole number, saturating at the largest 64-bit value.
std::uint64_t saturating_u64(double v) {
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // The negated comparison catches NaN along with zero and negative values, none of which may
  // reach the cast below.
  if (!(v > 0)) return 0;
  // Two to the 64th is exactly representable as a double, while the largest 64-bit integer is not,
  // so the bound is tested against the power itself. Casting a double at or above it would be
  // undefined. Below it the cast drops the fraction, so 0.9 gives 0.
  if (v >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Kilobytes rounded up, at least 1.
std::uint64_t whole_kilobytes(double kb) { return std::max<std::uint64_t>(saturating_u64(std::ceil(kb)), 1); }

// --- splitting the hook command ----------------------------------------------------------------

// The length of the well-formed UTF-8 character at `pos`, or 1 for a byte that does not start one.
std::size_t hook_char_length(std::string_view s, std::size_t pos) {
  // Plain char may be signed, so the byte is made unsigned before the range tests. `pos` must lie
  // inside the string.
  const auto lead = static_cast<unsigned char>(s[pos]);
  std::size_t n = 1;
  // 0xc0, 0xc1 and bytes above 0xf4 cannot start a UTF-8 character and keep the length 1, as do
  // ASCII and stray continuation bytes.
  if (lead >= 0xc2 && lead <= 0xdf) n = 2;
  else if (lead >= 0xe0 && lead <= 0xef) n = 3;
  else if (lead >= 0xf0 && lead <= 0xf4) n = 4;
  // A character cut off by the end of the string counts as a single byte, so the caller's substr
  // and its step never run past the end.
  if (pos + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[pos + k]);
    // Giving up with 1 leaves the following byte to be examined by itself. For 0xc3 followed by a
    // quote mark, only 0xc3 is consumed and the quote still acts as a quote.
    if (c < 0x80 || c > 0xbf) return 1;
  }
  return n;
}

}  // namespace

// --- configuration -----------------------------------------------------------------------------

ReferenceEpistradConfig ReferenceEpistradConfig::from_config(const cvn::config::Config& config) {
  // Either pointer may be null when the section is absent; the helpers accept that, and the direct
  // get_int calls below test for it themselves.
  const ConfigSection* ep = config.section("epistra");
  const ConfigSection* pn = config.section("propagation");
  ReferenceEpistradConfig r;
  r.propagation_message_max_accepted_size = float_at_least(pn, "propagation_message_max_accepted_size", 256.0, 0.38);

  if (auto name = text_of(ep, "display_name")) r.display_name = std::move(*name);
  r.announce_at_start = bool_or(ep, "announce_at_start", false);
  r.announce_interval = minutes_as_seconds(ep, "announce_interval");
  r.stamp_cost = int_at_least(ep, "stamp_cost", 12, 1);
  r.delivery_transfer_max_accepted_size = float_at_least(ep, "delivery_transfer_max_accepted_size", 1.0, 0.38);
  r.on_inbound = text_of(ep, "on_inbound");

  r.enable_node = bool_or(pn, "enable_node", false);
  r.node_name = text_of(pn, "node_name");
  r.auth_required = bool_or(pn, "auth_required", false);
  r.pn_announce_at_start = bool_or(pn, "announce_at_start", false);
  r.autopeer = bool_or(pn, "autopeer", true);
  // Kept as read, without default or floor, so that DaemonConfig::from_config can choose the
  // fallback for both absent and negative values. The same holds for max_peers.
  r.autopeer_maxdepth = pn != nullptr ? pn->get_int("autopeer_maxdepth") : std::nullopt;
  r.sequential_pn_stamp_validation = bool_or(pn, "sequential_pn_stamp_validation", true);
  r.static_peers_bypass_sequential = bool_or(pn, "static_peers_bypass_sequential", true);
  r.max_inbound_syncs = int_at_least(pn, "max_inbound_syncs", 3, 1);
  r.pn_announce_interval = minutes_as_seconds(pn, "announce_interval");
  r.message_storage_limit = float_at_least(pn, "message_storage_limit", 500.0, 0.005);
  r.propagation_sync_max_accepted_size = float_at_least(pn, "propagation_sync_max_accepted_size", 10240.0, 0.38);
  r.propagation_stamp_cost_target = int_at_least(pn, "propagation_stamp_cost_target", 16, 13);
  r.propagation_stamp_cost_flexibility = int_at_least(pn, "propagation_stamp_cost_flexibility", 3, 0);
  r.peering_cost = int_at_least(pn, "peering_cost", 18, 0);
  r.remote_peering_cost_max = int_at_least(pn, "remote_peering_cost_max", 26, 0);
  r.prioritise_destinations = list_of(pn, "prioritise_destinations");
  r.control_allowed = list_of(pn, "control_allowed");
  r.static_peers = list_of(pn, "static_peers");
  r.max_peers = pn != nullptr ? pn->get_int("max_peers") : std::nullopt;
  r.from_static_only = bool_or(pn, "from_static_only", false);
  return r;
}

// Works in two stages: the reference record supplies defaults and floors, which are then narrowed
// to the daemon's types, and afterwards the file is consulted again for keys the reference record
// does not carry. The second stage must come last because it overwrites or fills in results of the
// first.
DaemonConfig DaemonConfig::from_config(const cvn::config::Config& config) {
  ReferenceEpistradConfig r = ReferenceEpistradConfig::from_config(config);
  DaemonConfig d;
  d.display_name = std::move(r.display_name);
  d.announce_at_start = r.announce_at_start;
  d.announce_interval = not_negative(r.announce_interval);
  // The reference record guarantees at least 1, so the cast sees 1 to 254 and cannot wrap: 254 is
  // stored as 254, while 255 and 1000 both give no cost.
  d.stamp_cost = r.stamp_cost < 255 ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(r.stamp_cost))
                                    : std::nullopt;
  d.delivery_transfer_max_accepted_size = r.delivery_transfer_max_accepted_size;
  d.enable_node = r.enable_node;
  d.node_name = std::move(r.node_name);
  d.auth_required = r.auth_required;
  d.pn_announce_at_start = r.pn_announce_at_start;
  d.pn_announce_interval = not_negative(r.pn_announce_interval);
  d.autopeer = r.autopeer;
  // An explicit 0 is kept; only an absent or negative depth turns into 4.
  d.autopeer_maxdepth = r.autopeer_maxdepth && *r.autopeer_maxdepth >= 0
                            ? static_cast<std::uint64_t>(*r.autopeer_maxdepth)
                            : 4;
  d.sequential_pn_stamp_validation = r.sequential_pn_stamp_validation;
  d.static_peers_bypass_sequential = r.static_peers_bypass_sequential;
  // The floor of 1 applied during reading makes this conversion to unsigned lossless.
  d.max_inbound_syncs = static_cast<std::uint64_t>(r.max_inbound_syncs);
  // The limit is written in megabytes of a million bytes, so the default 500 becomes 500000000.
  // The product is formed as a double and saturates instead of overflowing.
  const std::uint64_t storage_bytes = saturating_u64(r.message_storage_limit * 1'000'000.0);
  d.message_storage_limit = storage_bytes > 0 ? std::optional<std::uint64_t>(storage_bytes) : std::nullopt;
  // Fractions round up, so a limit of 256.5 admits 257 and the smallest readable value, 0.38,
  // becomes 1.
  d.propagation_message_max_accepted_size = whole_kilobytes(r.propagation_message_max_accepted_size);
  d.propagation_sync_max_accepted_size = whole_kilobytes(r.propagation_sync_max_accepted_size);
  // The floor of 13 is already in place, so this call matters for the upper end: a target of 300
  // is stored as 255.
  d.propagation_stamp_cost = byte_clamped(r.propagation_stamp_cost_target, 13);
  d.propagation_stamp_cost_flexibility = byte_clamped(r.propagation_stamp_cost_flexibility, 0);
  d.peering_cost = byte_clamped(r.peering_cost, 0);
  d.remote_peering_cost_max = byte_clamped(r.remote_peering_cost_max, 0);
  // As with the peering depth, 0 is a real setting and only an absent or negative count selects
  // 20.
  d.max_peers = r.max_peers && *r.max_peers >= 0 ? static_cast<std::uint64_t>(*r.max_peers) : 20;
  d.from_static_only = r.from_static_only;
  d.on_inbound = std::move(r.on_inbound);
  d.control_allowed = std::move(r.control_allowed);
  d.static_peers = std::move(r.static_peers);
  d.prioritise_destinations = std::move(r.prioritise_destinations);

  if (const ConfigSection* pn = config.section("propagation")) {
    if (auto node = pn->get("outbound_node")) {
      const std::string_view trimmed = cvn::config::text::trim(*node);
      // `trimmed` views the text held by `node`, so it has to be copied before that goes out of
      // scope. A blank value leaves the outbound node unset.
      if (!trimmed.empty()) d.outbound_node = std::string(trimmed);
    }
    // The file is asked again because the reference record already holds 16 when the key is
    // missing, which would hide whether it was given. A key that cannot be read as an integer also
    // lets the older one through.
    if (!pn->get_int("propagation_stamp_cost_target")) {
      // The older key has no lower bound; a value beyond the one byte the cost holds is taken as 255.
      if (auto legacy = pn->get_uint("propagation_stamp_cost")) {
        // The minimum is taken before narrowing, as 256 would otherwise wrap to 0. A legacy cost
        // of 5 stays 5, although the newer key would raise it to 13.
        d.propagation_stamp_cost = static_cast<std::uint8_t>(std::min<std::uint64_t>(*legacy, 255));
      }
    }
    // `propagation_transfer_max_accepted_size` names no limit of its own: when it stands in for the
    // per-message size, that size keeps its default and the older `propagation_limit` is not read.
    if (!pn->get_float("propagation_message_max_accepted_size") &&
        !pn->get_float("propagation_transfer_max_accepted_size")) {
      // Taken as whole kilobytes exactly as read, bypassing the rounding and floor of
      // whole_kilobytes.
      if (auto limit = pn->get_uint("propagation_limit")) d.propagation_message_max_accepted_size = *limit;
    }
    d.enforce_stamps = pn->get_bool_or("enforce_stamps", false);
  }
  if (const ConfigSection* control = config.section("control")) {
    // The two sections combine as an or: [control] can switch authentication on, even over an
    // explicit no in [propagation], but can never switch it off.
    if (!d.auth_required) d.auth_required = control->get_bool_or("auth_required", false);
    // The lists are not merged; a single entry in [propagation] means that `allowed` is not
    // consulted.
    if (d.control_allowed.empty()) {
      if (auto allowed = control->get("allowed")) {
        std::vector<std::string> parts;
        std::string_view rest = *allowed;
        for (;;) {
          const std::size_t comma = rest.find(',');
          // With no comma left, substr receives npos as its length and yields the whole remainder,
          // so the last entry needs no separate handling. Blank entries are dropped: "a, ,b,"
          // gives a and b.
          const std::string_view part = cvn::config::text::trim(rest.substr(0, comma));
          if (!part.empty()) parts.emplace_back(part);
          // Leaving here is essential, since npos + 1 wraps to 0 and the loop would process the
          // same remainder forever.
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        d.control_allowed = std::move(parts);
      }
    }
  }
  return d;
}

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope is otherwise local to its file. Active lines are not necessarily the defaults: the text
// sets autopeer_maxdepth to 6 and a propagation announce_interval of 360, where an empty file
// gives 4 and none.
const std::string_view kExampleConfig =
    "# This is an example EPM Daemon config file.\n"
    "[propagation]\n"
    "\n"
    "enable_node = no\n"
    "\n"
    "# control_allowed = 3c5e7a9b1d2f4a6c8e0b2d4f6a8c0e1f, 9d8c7b6a5f4e3d2c1b0a9f8e7d6c5b4a\n"
    "\n"
    "# node_name = Anonymous Propagation Node\n"
    "\n"
    "announce_interval = 360\n"
    "\n"
    "announce_at_start = yes\n"
    "\n"
    "autopeer = yes\n"
    "\n"
    "autopeer_maxdepth = 6\n"
    "\n"
    "# Validate inbound propagation stamp batches sequentially by default.\n"
    "# sequential_pn_stamp_validation = yes\n"
    "\n"
    "# Let configured static peers bypass sequential validation and inbound limits.\n"
    "# static_peers_bypass_sequential = yes\n"
    "\n"
    "# Maximum concurrent inbound propagation sync transfers.\n"
    "# max_inbound_syncs = 3\n"
    "\n"
    "# message_storage_limit = 500\n"
    "# propagation_message_max_accepted_size = 256\n"
    "# propagation_sync_max_accepted_size = 10240\n"
    "# propagation_stamp_cost_target = 16\n"
    "# propagation_stamp_cost_flexibility = 3\n"
    "# peering_cost = 18\n"
    "# remote_peering_cost_max = 26\n"
    "# max_peers = 20\n"
    "\n"
    "# static_peers = 0f1e2d3c4b5a69788796a5b4c3d2e1f0, 5a5a5a5aa5a5a5a55a5a5a5aa5a5a5a5\n"
    "\n"
    "# prioritise_destinations = 1234abcd1234abcd1234abcd1234abcd\n"
    "\n"
    "# from_static_only = True\n"
    "\n"
    "auth_required = no\n"
    "\n"
    "\n"
    "[epistra]\n"
    "\n"
    "display_name = Anonymous Peer\n"
    "\n"
    "announce_at_start = no\n"
    "\n"
    "# announce_interval = 360\n"
    "\n"
    "# stamp_cost = 12\n"
    "\n"
    "delivery_transfer_max_accepted_size = 1\n"
    "\n"
    "# on_inbound = /path/to/handler\n"
    "\n"
    "\n"
    "[logging]\n"
    "\n"
    "loglevel = 4\n";


// --- the hook ----------------------------------------------------------------------------------

std::expected<std::vector<std::string>, IoError> split_on_inbound_command(std::string_view command) {
  // A single pass over the text with three pieces of state: the open quote, a pending backslash
  // and whether a word has begun. For example, a 'b c'"d" '' yields three words: a, then b cd,
  // then an empty one.
  enum class Quote : std::uint8_t { None, Single, Double };
  std::vector<std::string> words;
  std::string word;
  // Tracks that a word exists even if it has no characters, which an empty `word` alone could not
  // tell apart from the gap between words.
  bool started = false;
  bool escaped = false;
  Quote quote = Quote::None;
  std::size_t i = 0;
  while (i < command.size()) {
    // Stepping by whole characters makes a backslash cover all bytes of a multi-byte character,
    // and lets `ch` be compared with the ASCII marks.
    const std::size_t len = hook_char_length(command, i);
    const std::string_view ch = command.substr(i, len);
    // Tested before the quote state so that an escaped quote mark is taken literally. The quote
    // state is untouched, so text inside double quotes continues there after the escape.
    if (escaped) {
      word += ch;
      escaped = false;
    } else if (quote == Quote::Single) {
      if (ch == "'") quote = Quote::None;
      else word += ch;
    } else if (quote == Quote::Double) {
      if (ch == "\"") quote = Quote::None;
      else if (ch == "\\") escaped = true;
      else word += ch;
    } else if (std::size_t white = 0; cvn::config::text::is_white_space_at(command, i, &white)) {
      // std::exchange leaves `word` empty for the next one. The `started` test keeps leading white
      // space and runs of it from producing empty words.
      if (started) words.push_back(std::exchange(word, {}));
      started = false;
      i += white;
      // The index has already moved by the length of the white space, so the common step at the
      // bottom must be skipped.
      continue;
    } else {
      // Set before looking at the character, so that an opening quote already begins a word and an
      // empty pair is preserved.
      started = true;
      if (ch == "\\") escaped = true;
      else if (ch == "\"") quote = Quote::Double;
      else if (ch == "'") quote = Quote::Single;
      else word += ch;
    }
    i += len;
  }
  if (escaped || quote != Quote::None) {
    return std::unexpected(IoError(IoError::Kind::InvalidInput, "unterminated quote or escape in on_inbound command"));
  }
  // The last word has no white space after it to push it, so it is added here.
  if (started) words.push_back(std::move(word));
  return words;
}

std::expected<void, IoError> execute_on_inbound_with_event(std::string_view command, const std::string& path,
                                                          const std::string& event_id) {
  if (command.empty()) return {};
  auto words = split_on_inbound_command(command);
  if (!words) return std::unexpected(std::move(words.error()));
  // A command of nothing but white space must stop here; otherwise the path appended next would
  // become the first word and be run as the program.
  if (words->empty()) return {};
  // Appended after splitting, so spaces, quotes or backslashes in the path are never interpreted
  // and it stays one argument.
  words->push_back(path);
  cvn::platform::SpawnOptions options{.in = cvn::platform::Stdio::Inherit,
                                      .out = cvn::platform::Stdio::Inherit,
                                      .err = cvn::platform::Stdio::Inherit};
  if (!event_id.empty()) options.env = cvn::platform::EnvVar{"EPISTRA_EVENT_ID", event_id};
  auto status = cvn::platform::ChildProcess::run_and_wait(std::move(*words), std::move(options));
  // Failing to run the program keeps its own error, separate from the message built below for a
  // program that ran and ended unsuccessfully.
  if (!status) return std::unexpected(std::move(status.error()));
  if (!status->success()) {
    return std::unexpected(IoError(IoError::Kind::Other, "on_inbound command exited with status: " + status->to_string()));
  }
  return {};
}

}  // namespace epistra::daemon
