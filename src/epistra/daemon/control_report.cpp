// The statistics report and its formatters.
#include "epistra/daemon/control_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "cvn/platform/hex.hpp"
#include "cvn/platform/utf8.hpp"
#include "epistra/message/presentation.hpp"

namespace epistra::daemon {

namespace {

using cvn::platform::msgpack::Value;

// Peer names are shown up to this many characters; a longer one is cut one shorter and marked.
constexpr std::size_t kReportNameLimit = 46;

// The limit test subtracts instead of adding, so it can't wrap itself: with `a` one below the
// maximum and `b` = 3, 3 > 1 gives the maximum, where a plain sum would wrap round to 1.
std::uint64_t report_saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A float to an unsigned whole number: truncated toward zero, clamped, NaN as 0.
std::uint64_t report_float_to_count(double d) {
  // NaN needs its own test because it fails both range comparisons and would otherwise reach the
  // cast, which is undefined for it.
  if (std::isnan(d) || d <= 0.0) return 0;
  // The bound is 2^64, written as a double because the largest 64-bit integer has no exact double.
  // Each double below it fits the cast.
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

// Integers are tried before floats so that large counts keep all their digits. A missing value, a
// negative one or one that is not a number counts as 0, so the totals need no checks of their own.
std::uint64_t report_count(const Value* v) {
  if (v == nullptr) return 0;
  if (auto u = v->as_u64()) return *u;
  if (v->is_int()) return 0;  // negative
  if (auto d = v->as_f64()) return report_float_to_count(*d);
  return 0;
}

// Unlike report_count, this keeps sign and fraction and tells "no number" from 0. Integers beyond
// 2^53 may lose their last digits in the conversion.
std::optional<double> report_number(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (auto u = v->as_u64()) return static_cast<double>(*u);
  if (auto i = v->as_i64()) return static_cast<double>(*i);
  if (auto d = v->as_f64()) return *d;
  return std::nullopt;
}

// For places where a missing number and 0 print the same; a caller that must tell them apart uses
// report_number.
double report_real(const Value* v) { return report_number(v).value_or(0.0); }

// A string is viewed in place as raw bytes, so a hash prints the same whether it arrived as a
// binary or a string. Nothing is copied for it: the value must outlive the span.
cvn::ByteSpan report_bytes(const Value* v) {
  if (v == nullptr) return {};
  if (auto b = v->as_bin()) return *b;
  if (auto s = v->as_str()) return {reinterpret_cast<const std::uint8_t*>(s->data()), s->size()};
  return {};
}

// Accepting a null or non-map `map` lets lookups be chained without checks: if "messages" is
// missing, looking up "offered" in the result is null again, and report_count turns that into 0.
const Value* report_find(const Value* map, std::string_view key) {
  return map != nullptr && map->is_map() ? map->find(key) : nullptr;
}

// Comparing against an optional that holds true makes an empty result count as false, the same as
// a null pointer.
bool report_is_true(const Value* v) { return v != nullptr && v->as_bool() == std::optional<bool>(true); }

// Shown without decimals when whole, else with two from which trailing zeros and point go.
std::string report_trimmed(double x) {
  // Whole numbers take this path at any size, so 50.0 gives "50". Infinities and NaN go on to the
  // two-decimal format.
  if (std::isfinite(x) && x == std::trunc(x)) return fmt::format("{:.0f}", x);
  std::string text = fmt::format("{:.2f}", x);
  // Trimming is done only when there is a point, since zeros before it are digits that count.
  // "inf" and "nan" have none and pass unchanged.
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    // The point is left last when both decimals were zeros: 0.001 is formatted as "0.00", trimmed
    // to "0." and ends as "0".
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

// The structural form of a value nested in an array, a map or an extension.
void report_debug_form(const Value& v, std::string& out) {
  // Calls itself for the items of arrays and maps and appends to the one `out`, so the recursion
  // is as deep as the value is nested.
  switch (v.type()) {
    case Value::Type::Nil:
      out += "nil";
      return;
    case Value::Type::Str: {
      const std::string_view s = *v.as_str();
      // Nested strings are quoted, so that one holding ", " can't pass for two items. Invalid
      // UTF-8 becomes str(hex), which keeps it apart from a binary with the same bytes.
      if (cvn::platform::utf8::valid(s)) {
        out += '"';
        out += cvn::platform::utf8::display_text(s);
        out += '"';
      } else {
        out += "str(" + cvn::platform::hex::encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}) + ")";
      }
      return;
    }
    case Value::Type::Bin:
      out += "bin(" + cvn::platform::hex::encode(*v.as_bin()) + ")";
      return;
    case Value::Type::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : *v.as_array()) {
        if (!first) out += ", ";
        first = false;
        report_debug_form(item, out);
      }
      out += ']';
      return;
    }
    case Value::Type::Map: {
      out += '{';
      bool first = true;
      // Keys take the same form as items because a msgpack key can be of any type: a string key
      // "a" with a nil item gives {"a": nil}.
      for (const auto& [key, item] : *v.as_map()) {
        if (!first) out += ", ";
        first = false;
        report_debug_form(key, out);
        out += ": ";
        report_debug_form(item, out);
      }
      out += '}';
      return;
    }
    case Value::Type::Ext: {
      const auto* ext = v.as_ext();
      out += fmt::format("ext({}, {})", ext->type, cvn::platform::hex::encode(ext->data));
      return;
    }
    default:
      // Scalars are handed to value_to_display, whose own default case comes back here for
      // containers. Each type must therefore have a case in at least one of the two switches, or
      // the functions would call each other without end.
      out += value_to_display(v);
      return;
  }
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as 1. The input is not validated.
std::size_t report_utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xc0) != 0x80) ++n;
  }
  return n;
}

// The first `chars` characters of valid UTF-8.
std::string_view report_utf8_prefix(std::string_view s, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
      // The cut is made only where the next character starts, so a multi-byte character is never
      // split. For "aéb" and 2 characters it stops at "b", index 3, and returns the three bytes of
      // "aé". Shorter text runs through the loop and is returned whole.
      if (seen == chars) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

// A missing hash, or one that is neither binary nor string, prints as "<>".
std::string report_hash_text(const Value* v) { return "<" + cvn::platform::hex::encode(report_bytes(v)) + ">"; }

// 255 stands for an unknown distance and is also the starting value, so a missing or non-numeric
// field reads "hops unknown". Floats are truncated: 1.9 becomes "1 hop away".
std::string report_distance(const Value* v) {
  std::int64_t hops = 255;
  if (v != nullptr) {
    if (auto u = v->as_u64()) {
      hops = *u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(*u);
    } else if (auto i = v->as_i64()) {
      hops = *i;
    } else if (auto d = v->as_f64()) {
      // NaN and both ends of the range are dealt with before the cast, which is undefined for a
      // double outside the 64-bit range. The bounds are 2^63 and -2^63, both exact as doubles.
      if (std::isnan(*d)) {
        hops = 0;
      } else if (*d >= 9223372036854775808.0) {
        hops = std::numeric_limits<std::int64_t>::max();
      } else if (*d <= -9223372036854775808.0) {
        hops = std::numeric_limits<std::int64_t>::min();
      } else {
        hops = static_cast<std::int64_t>(*d);
      }
    }
  }
  if (hops == 1) return "1 hop away";
  if (hops == 255) return "hops unknown";
  return fmt::format("{} hops away", hops);
}

// A time ahead of `now`, as when two clocks disagree, shows as "0s" instead of a negative age.
// fmax also turns a NaN difference into 0.
std::string report_ago(double now, double then) { return pretty_time(std::fmax(now - then, 0.0)); }

// A limit in kilobytes as a size, or `unknown` when absent, not a number or 0.
std::string report_limit(const Value* v, std::string_view unknown) {
  // The scale is decimal: a limit of 256 is 256000 bytes and prints as "256.00 KB". The caller
  // passes the fallback word so that its capital suits the place in the line.
  const auto kb = report_number(v);
  if (!kb || std::isnan(*kb) || *kb == 0.0) return std::string(unknown);
  return pretty_size(*kb * 1000.0, "B");
}

// Appends one block to `out`. Each field is read through helpers that accept a missing value, so
// an entry that is not a map still gives a full block, with "Unknown peer", "Unreachable" and
// zeros.
void report_peer_block(std::string& out, const Value& key, const Value& peer, double now) {
  const Value* p = &peer;
  const Value* type = report_find(p, "type");
  // The three labels are padded to 16 characters so that the hashes after them line up. A type
  // other than the two tested keeps this one.
  std::string_view label = "Unknown peer    ";
  if (type != nullptr && type->as_str() == std::optional<std::string_view>("static")) label = "Static peer     ";
  if (type != nullptr && type->as_str() == std::optional<std::string_view>("discovered")) label = "Discovered peer ";
  out += fmt::format("  {}{}\n", label, report_hash_text(&key));

  if (const Value* name = report_find(p, "name"); name != nullptr && name->is_str()) {
    // A cleaned name that reaches 46 characters is shown as its first 45 and "...", while one of
    // 45 is shown whole. If cleaning leaves nothing, the Name line is left out.
    const std::string clean = message::sanitize_name(*name->as_str(), kReportNameLimit);
    if (!clean.empty()) {
      // The cleaned name holds no controls; the escape is kept so a change there cannot reach the terminal.
      const std::string shown = report_utf8_chars(clean) >= kReportNameLimit
                                    ? std::string(report_utf8_prefix(clean, kReportNameLimit - 1)) + "..."
                                    : clean;
      out += fmt::format("    Name       : {}\n", cvn::platform::utf8::display_text(shown));
    }
  }

  out += fmt::format("    Status     : {}, {}, last heard {} ago\n",
                     report_is_true(report_find(p, "alive")) ? "Available" : "Unreachable",
                     report_distance(report_find(p, "network_distance")),
                     report_ago(now, report_real(report_find(p, "last_heard"))));
  out += fmt::format("    Costs      : Propagation {} (flex {}), peering {}\n",
                     map_optional_display(peer, "target_stamp_cost"), map_optional_display(peer, "stamp_cost_flexibility"),
                     map_optional_display(peer, "peering_cost"));
  // A nil key means the same as no key; any other value is printed, 0 included.
  const Value* key_value = report_find(p, "peering_key");
  out += fmt::format("    Sync key   : {}\n", key_value != nullptr && !key_value->is_nil()
                                                  ? "Generated, value is " + value_to_display(*key_value)
                                                  : std::string("Not generated"));
  // pretty_size multiplies by 8 for a suffix starting with "b", so the division makes up for it:
  // 8000 goes in as 1000, becomes 8000 again and prints as "8.00 Kb", to which the format adds
  // "ps".
  out += fmt::format("    Speeds     : {}ps STR, {}ps LER\n", pretty_size(report_real(report_find(p, "str")) / 8.0, "b"),
                     pretty_size(report_real(report_find(p, "ler")) / 8.0, "b"));
  out += fmt::format("    Limits     : {} message limit, {} sync limit\n",
                     report_limit(report_find(p, "transfer_limit"), "Unknown"),
                     report_limit(report_find(p, "sync_limit"), "unknown"));
  // May be null; the lookups below then count as 0. The acceptance rate is taken as a fraction, so
  // 0.375 prints as 37.5%.
  const Value* messages = report_find(p, "messages");
  out += fmt::format("    Messages   : {} offered, {} outgoing, {} incoming, {}% acceptance rate\n",
                     report_count(report_find(messages, "offered")), report_count(report_find(messages, "outgoing")),
                     report_count(report_find(messages, "incoming")),
                     two_decimal_text(report_real(report_find(p, "acceptance_rate")) * 100.0));
  out += fmt::format("    Traffic    : {} received, {} sent\n", pretty_size(report_real(report_find(p, "rx_bytes")), "B"),
                     pretty_size(report_real(report_find(p, "tx_bytes")), "B"));
  const std::uint64_t unhandled = report_count(report_find(messages, "unhandled"));
  // Kept as an optional because a missing time and a time of 0 both mean "never synced", and only
  // another number is turned into an age.
  const auto attempt = report_number(report_find(p, "last_sync_attempt"));
  out += fmt::format("    Sync state : {} unhandled message{}, {}\n\n", unhandled, unhandled == 1 ? "" : "s",
                     attempt && *attempt != 0.0 ? "last synced " + report_ago(now, *attempt) + " ago"
                                                : std::string("never synced"));
}

}  // namespace

// Rounding comes first so that a value that becomes whole is then printed as whole: 49.999 turns
// into 50 and gives "50".
std::string two_decimal_text(double x) { return report_trimmed(std::round(x * 100.0) / 100.0); }

// Only the first letter of the suffix decides, and case matters: "b" and "bps" scale by 8, "B"
// does not.
std::string pretty_size(double x, std::string_view suffix) {
  if (!suffix.empty() && suffix.front() == 'b') x *= 8.0;
  static constexpr std::array<std::string_view, 8> kPrefixes = {"", "K", "M", "G", "T", "P", "E", "Z"};
  for (std::size_t i = 0; i < kPrefixes.size(); ++i) {
    // The magnitude is compared, so negative sizes scale as well. 1234 with "B" fails at the first
    // prefix, is divided to 1.234 and prints as "1.23 KB". Below 1000 no decimals are shown. The
    // test sees the value before rounding, so 999.6 prints as "1000 B".
    if (std::fabs(x) < 1000.0) {
      return i == 0 ? fmt::format("{:.0f} {}", x, suffix) : fmt::format("{:.2f} {}{}", x, kPrefixes[i], suffix);
    }
    x /= 1000.0;
  }
  // The loop has already divided past "Z", so x is in the next unit here.
  return fmt::format("{:.2f}Y{}", x, suffix);
}

// Splits the magnitude and puts the sign back at the end. 93784.5 is 1 day with 7384.5 left, then
// 2 hours with 184.5 left, then 3 minutes and 4.5 seconds: "1d, 2h, 3m and 4.5s".
std::string pretty_time(double t) {
  const double a = std::fabs(t);
  const std::uint64_t days = report_float_to_count(std::floor(a / 86400.0));
  double r = std::fmod(a, 86400.0);
  const std::uint64_t hours = report_float_to_count(std::floor(r / 3600.0));
  r = std::fmod(r, 3600.0);
  const std::uint64_t minutes = report_float_to_count(std::floor(r / 60.0));
  // Rounded before the test for zero below, so a remainder under half a hundredth adds no part:
  // 60.001 gives "1m".
  const double seconds = std::round(std::fmod(r, 60.0) * 100.0) / 100.0;
  std::vector<std::string> parts;
  if (days != 0) parts.push_back(fmt::format("{}d", days));
  if (hours != 0) parts.push_back(fmt::format("{}h", hours));
  if (minutes != 0) parts.push_back(fmt::format("{}m", minutes));
  if (seconds > 0.0) parts.push_back(report_trimmed(seconds) + "s");
  std::string text;
  // With no part at all, as for 0 or 0.004, the text would otherwise be empty.
  if (parts.empty()) {
    text = "0s";
  } else {
    // Joins all parts but the last with commas; the last follows " and ", so two parts read "1m
    // and 1s" and a single one stands alone.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (i != 0) text += ", ";
      text += parts[i];
    }
    if (parts.size() > 1) text += " and ";
    text += parts.back();
  }
  return t < 0.0 ? "-" + text : text;
}

// The form for a value standing alone in a line: strings carry no quotes and nil reads "None",
// whereas inside a container report_debug_form gives quotes and "nil".
std::string value_to_display(const Value& value) {
  switch (value.type()) {
    case Value::Type::Nil:
      return "None";
    case Value::Type::Bool:
      return *value.as_bool() ? "true" : "false";
    case Value::Type::Int:
      // Unsigned is tried first, as values above the signed maximum fit only there. What remains
      // is negative, so the signed reading below holds a value.
      if (auto u = value.as_u64()) return fmt::format("{}", *u);
      return fmt::format("{}", *value.as_i64());
    case Value::Type::Float32:
    case Value::Type::Float64:
      return report_trimmed(*value.as_f64());
    case Value::Type::Str: {
      const std::string_view s = *value.as_str();
      if (cvn::platform::utf8::valid(s)) return cvn::platform::utf8::display_text(s);
      return cvn::platform::hex::encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    }
    case Value::Type::Bin:
      return cvn::platform::hex::encode(*value.as_bin());
    default: {
      std::string out;
      report_debug_form(value, out);
      return out;
    }
  }
}

// Only absence and nil give "unknown"; a stored 0 is shown as "0", unlike in report_limit.
std::string map_optional_display(const Value& value, std::string_view key) {
  const Value* found = report_find(&value, key);
  if (found == nullptr || found->is_nil()) return "unknown";
  return value_to_display(*found);
}

// Goes over the peers twice: once to add up the totals that the status section needs, and once at
// the end to print the blocks. The report is built in memory and returned whole.
std::string format_remote_status(const Value& stats, bool status, bool peers, double now) {
  const Value* m = &stats;
  std::string out = fmt::format("\nEPISTRA Propagation Node running on {}, uptime is {}\n",
                                report_hash_text(report_find(m, "destination_hash")),
                                pretty_time(report_real(report_find(m, "uptime"))));

  const Value* peer_map = report_find(m, "peers");
  // Null when "peers" is missing or is not a map; both loops then are skipped and the peer totals
  // stay 0.
  const Value::Map* entries = peer_map != nullptr ? peer_map->as_map() : nullptr;
  std::uint64_t peered_in = 0, peered_out = 0, peers_rx = 0, peers_tx = 0, available = 0, unreachable = 0;
  if (entries != nullptr) {
    for (const auto& [key, p] : *entries) {
      // Counted before the map test below, so an entry that is not a map still appears as
      // unreachable but adds no traffic.
      if (report_is_true(report_find(&p, "alive"))) {
        ++available;
      } else {
        ++unreachable;
      }
      // Totals are added with saturation because the figures come from the decoded value and could
      // be large enough to wrap a plain sum.
      if (!p.is_map()) continue;
      const Value* messages = report_find(&p, "messages");
      peered_in = report_saturating_add(peered_in, report_count(report_find(messages, "incoming")));
      peered_out = report_saturating_add(peered_out, report_count(report_find(messages, "outgoing")));
      peers_rx = report_saturating_add(peers_rx, report_count(report_find(&p, "rx_bytes")));
      peers_tx = report_saturating_add(peers_tx, report_count(report_find(&p, "tx_bytes")));
    }
  }

  if (status) {
    const Value* clients = report_find(m, "clients");
    const std::uint64_t client_received = report_count(report_find(clients, "client_propagation_messages_received"));
    const std::uint64_t client_served = report_count(report_find(clients, "client_propagation_messages_served"));
    const std::uint64_t unpeered_in = report_count(report_find(m, "unpeered_propagation_incoming"));
    const std::uint64_t unpeered_rx = report_count(report_find(m, "unpeered_propagation_rx_bytes"));
    const std::uint64_t total = report_saturating_add(report_saturating_add(peered_in, client_received), unpeered_in);
    // Messages sent to peers per message received from any source, to two decimals: 150 sent
    // against 40 received gives 3.75. Having received nothing gives 0 instead of a division by
    // zero.
    const double factor =
        total == 0 ? 0.0 : std::round(static_cast<double>(peered_out) / static_cast<double>(total) * 100.0) / 100.0;
    const Value* store = report_find(m, "messagestore");
    const std::uint64_t store_bytes = report_count(report_find(store, "bytes"));
    const std::uint64_t store_limit = report_count(report_find(store, "limit"));
    // A limit of 0 or a missing one shows 0% instead of dividing by zero; 250 bytes of 1000 gives
    // 25.
    const double used = store_limit == 0 ? 0.0
                                         : static_cast<double>(store_bytes) / static_cast<double>(store_limit) * 100.0;
    const Value* max_peers = report_find(m, "max_peers");

    out += fmt::format("Messagestore contains {} messages, {} ({}% utilised of {})\n",
                       report_count(report_find(store, "count")), pretty_size(static_cast<double>(store_bytes), "B"),
                       two_decimal_text(used), pretty_size(static_cast<double>(store_limit), "B"));
    out += fmt::format("Required propagation stamp cost is {}, flexibility is {}\n",
                       report_count(report_find(m, "target_stamp_cost")),
                       report_count(report_find(m, "stamp_cost_flexibility")));
    out += fmt::format("Peering cost is {}, max remote peering cost is {}\n", report_count(report_find(m, "peering_cost")),
                       report_count(report_find(m, "max_peering_cost")));
    out += fmt::format("Accepting propagated messages from {}\n",
                       report_is_true(report_find(m, "from_static_only")) ? "static peers only" : "all nodes");
    // Both limits are in kilobytes, hence the factor 1000. A missing one prints as "0 B" here, not
    // as "Unknown" like in the peer blocks.
    out += fmt::format("{} message limit, {} sync limit\n\n",
                       pretty_size(report_real(report_find(m, "propagation_limit")) * 1000.0, "B"),
                       pretty_size(report_real(report_find(m, "sync_limit")) * 1000.0, "B"));
    // The limit is printed as received, so a nil shows as "None", and a missing key is given the
    // same word.
    out += fmt::format("Peers   : {} total (peer limit is {})\n", report_count(report_find(m, "total_peers")),
                       max_peers != nullptr ? value_to_display(*max_peers) : std::string("None"));
    out += fmt::format("          {} discovered, {} static\n", report_count(report_find(m, "discovered_peers")),
                       report_count(report_find(m, "static_peers")));
    out += fmt::format("          {} available, {} unreachable\n\n", available, unreachable);
    // The message count includes those from clients, but the size covers peered and unpeered nodes
    // only.
    out += fmt::format("Traffic : {} messages received in total ({})\n", total,
                       pretty_size(static_cast<double>(report_saturating_add(peers_rx, unpeered_rx)), "B"));
    out += fmt::format("          {} messages received from peered nodes ({})\n", peered_in,
                       pretty_size(static_cast<double>(peers_rx), "B"));
    out += fmt::format("          {} messages received from unpeered nodes ({})\n", unpeered_in,
                       pretty_size(static_cast<double>(unpeered_rx), "B"));
    out += fmt::format("          {} messages transferred to peered nodes ({})\n", peered_out,
                       pretty_size(static_cast<double>(peers_tx), "B"));
    out += fmt::format("          {} propagation messages received directly from clients\n", client_received);
    out += fmt::format("          {} propagation messages served to clients\n", client_served);
    out += fmt::format("          Distribution factor is {}\n\n", report_trimmed(factor));
  }

  if (peers) {
    // The status section ends with an empty line of its own; without it, this one separates the
    // header from the first block.
    if (!status) out += "\n";
    if (entries != nullptr) {
      for (const auto& [key, p] : *entries) report_peer_block(out, key, p, now);
    }
  }
  return out;
}

}  // namespace epistra::daemon
