// The discovered-interface table, detail blocks, configuration entries and JSON.
#include "cvn/tools/commands/cvnstatus/discovered.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <vector>

#include "cvn/config/directories.hpp"
#include "cvn/config/settings.hpp"
#include "cvn/platform/utf8.hpp"
#include "cvn/transport/discovery/storage.hpp"
#include "cvn/tools/commands/cvnstatus/report_text.hpp"

namespace cvn::tools::cvnstatus {

using transport::DiscoveredInterface;

namespace {

// Converts the clock's seconds to an integer with every case bounded, because casting a double
// outside the target's range is undefined. The negated test sends NaN to 0 along with negative
// times; 2^64 and above become the maximum.
std::uint64_t discovered_now(const platform::Clock& clock) {
  const double now = clock.now_f64();
  if (!(now >= 0.0)) return 0;
  if (now >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(now);
}

std::string_view status_word(std::uint8_t status) {
  if (status == DiscoveredInterface::kAvailable) return "available";
  if (status == DiscoveredInterface::kStale) return "stale";
  return "unknown";
}

// Counts characters of UTF-8 text by skipping continuation bytes, whose top two bits are 10. "é"
// is two bytes and counts as one. These are code points, not terminal columns.
std::size_t discovered_chars(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

// `text` padded with blanks to `width` characters; a wider text is kept whole.
std::string discovered_pad(std::string text, std::size_t width) {
  const std::size_t n = discovered_chars(text);
  if (n < width) text.append(width - n, ' ');
  return text;
}

// Searches again from the start after each removal, until the word is gone. "TCPClientInterface"
// becomes "TCPClient". Each turn shortens the text by 9 bytes, so the loop ends.
std::string without_interface_word(std::string text) {
  for (std::size_t at; (at = text.find("Interface")) != std::string::npos;) text.erase(at, 9);
  return text;
}

bool has_control_char(std::string_view text) {
  for (const char c : text) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and would
    // count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Appends a quoted JSON string. Quotes, backslashes and bytes below 0x20 are escaped; all others
// are copied as they are, so the text must already be UTF-8 for the result to be valid JSON.
void json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

template <class T>
void json_optional_uint(std::string& out, const std::optional<T>& v) {
  out += v ? std::to_string(*v) : "null";
}

void json_optional_float(std::string& out, const std::optional<double>& v) {
  // JSON has no form for NaN or infinity, so they are written as null, like a missing value. This
  // also keeps json_number's need for a finite value.
  out += v && std::isfinite(*v) ? json_number(*v) : "null";
}

// Keeps a missing text (null) apart from an empty one, which is written as a pair of quotes.
void json_optional_string(std::string& out, const std::optional<std::string>& v) {
  if (v) json_string(out, *v);
  else out += "null";
}

}  // namespace

// Takes the shortest round-trip digits and lays them out again, so that the result still has a
// point or an exponent and reads as a float. The value must be finite: "inf" has no exponent for
// std::stoi to read.
std::string json_number(double value) {
  // Zero is handled apart, and signbit is needed because -0.0 == 0.0.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // The shortest digits that read back to the value, in scientific form: d[.ddd]e±XX.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string sci(buf, r.ptr);
  const std::size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  // For 52.5 the text is "5.25e+01": the exponent is 1 and the digits collected below are "525".
  // std::stoi accepts the plus sign and the leading zero.
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string sign;
  if (mantissa.front() == '-') sign = "-", mantissa.erase(0, 1);
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  const double magnitude = std::fabs(value);
  // Plain notation from 0.00001 up to, but not including, 1e16; the exponent form is used outside
  // that range.
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    if (exponent >= 0) {
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      // No digits are left for after the point, so zeros fill up the whole part: 1200 has digits
      // "12" and whole = 4, giving "1200.0".
      if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0') + ".0";
      // The point falls inside the digits: "525" with whole = 2 gives "52.5".
      return sign + digits.substr(0, whole) + "." + digits.substr(whole);
    }
    // Zeros go between the point and the first digit: 0.00025 has exponent -4, so three zeros
    // precede "25".
    return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  std::string out = sign + digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  // std::to_string drops the plus sign and padding: 1.5e16 is written "1.5e16" and 1e-7 as "1e-7".
  return out + "e" + std::to_string(exponent);
}

// A value counts only when present and finite. With none of the three the result is a single
// "N/A"; otherwise a missing coordinate gets its own "N/A" and a missing height is left out. 52.5,
// 13.4 and 34 give "52.5000, 13.4000, 34m h".
std::string location_summary(std::optional<double> latitude, std::optional<double> longitude,
                             std::optional<double> height) {
  const auto counts = [](const std::optional<double>& v) { return v && std::isfinite(*v); };
  if (!counts(latitude) && !counts(longitude) && !counts(height)) return "N/A";
  const auto fixed = [&](const std::optional<double>& v, const char* format) -> std::string {
    if (!counts(v)) return "N/A";
    // Large enough for any finite double: the greatest has 309 digits before the point, plus sign,
    // point, four decimals and terminator.
    char buf[400];
    // The C library rounds the exact value, halves to even in the default rounding mode.
    std::snprintf(buf, sizeof buf, format, *v);
    return buf;
  };
  std::string out = fixed(latitude, "%.4f") + ", " + fixed(longitude, "%.4f");
  if (counts(height)) out += ", " + fixed(height, "%.0f") + "m h";
  return out;
}

// Rounds down to the largest whole unit: 5400 seconds give "1h" and 90000 give "1d". All ages
// under a minute read "0s". A time later than now counts as age 0, since the unsigned subtraction
// would otherwise wrap.
std::string age_label(std::uint64_t now, std::uint64_t then) {
  const std::uint64_t age = now > then ? now - then : 0;
  if (age < 60) return "0s";
  if (age < 3600) return std::to_string(age / 60) + "m";
  if (age < 86400) return std::to_string(age / 3600) + "h";
  return std::to_string(age / 86400) + "d";
}

// Measures in characters, not bytes, and counts the three dots within the limit: a name of 30
// characters with max 25 keeps its first 22. A text that fits is returned unchanged.
std::string truncate_ascii(std::string_view text, std::size_t max) {
  if (discovered_chars(text) <= max) return std::string(text);
  const std::size_t keep = max >= 3 ? max - 3 : 0;
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      // Stops only at the first byte of a character, so the cut never splits a UTF-8 sequence.
      if (chars == keep) break;
      ++chars;
    }
  }
  return std::string(text.substr(0, i)) + "...";
}

// Builds the lines of one configuration section, joined without a final line break. Absent
// optional fields leave no line.
std::string discovered_config_entry(const DiscoveredInterface& record) {
  const transport::DiscoveryInfo& i = record.info;
  // A received text is pasted into the operator's configuration: a line break in it would add keys
  // or whole sections there, so a line whose value holds any control character is left out.
  if (has_control_char(i.name)) return {};
  std::vector<std::string> lines{"[[" + i.name + "]]"};
  const auto add = [&](std::string_view key, const std::string& value) {
    if (!has_control_char(value)) lines.push_back(std::string(key) + " = " + value);
  };
  add("type", i.interface_type);
  add("interface_enabled", "True");
  add("transport", i.transport ? "True" : "False");
  if (i.reachable_on) add("target_host", *i.reachable_on);
  if (i.port) add("target_port", std::to_string(*i.port));
  if (i.frequency) add("frequency", std::to_string(*i.frequency));
  if (i.bandwidth) add("bandwidth", std::to_string(*i.bandwidth));
  if (i.sf) add("spreading_factor", std::to_string(*i.sf));
  if (i.cr) add("coding_rate", std::to_string(*i.cr));
  if (i.modulation) add("modulation", *i.modulation);
  if (i.channel) add("channel", std::to_string(*i.channel));
  if (i.ifac_netname) add("ifac_netname", *i.ifac_netname);
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Writes the object by hand with its keys in alphabetical order; a new key belongs in its sorted
// place. Missing values become null, so each record has the same set of keys. Every literal after
// the first starts with the comma that ends the value before it.
std::string discovered_json(const DiscoveredInterface& record) {
  const transport::DiscoveryInfo& i = record.info;
  std::string o = "{\"bandwidth\":";
  json_optional_uint(o, i.bandwidth);
  o += ",\"channel\":";
  json_optional_uint(o, i.channel);
  o += ",\"config_entry\":";
  json_string(o, discovered_config_entry(record));
  o += ",\"cr\":";
  json_optional_uint(o, i.cr);
  o += ",\"discovered\":" + std::to_string(record.discovered);
  o += ",\"frequency\":";
  json_optional_uint(o, i.frequency);
  o += ",\"heard_count\":" + std::to_string(record.heard_count);
  o += ",\"height\":";
  json_optional_float(o, i.height);
  o += ",\"hops\":" + std::to_string(record.hops);
  o += ",\"last_heard\":" + std::to_string(record.last_heard);
  o += ",\"latitude\":";
  json_optional_float(o, i.latitude);
  o += ",\"longitude\":";
  json_optional_float(o, i.longitude);
  o += ",\"modulation\":";
  json_optional_string(o, i.modulation);
  o += ",\"name\":";
  json_string(o, i.name);
  o += ",\"network_id\":\"" + record.network_id.to_hex() + "\"";
  o += ",\"port\":";
  json_optional_uint(o, i.port);
  o += ",\"reachable_on\":";
  json_optional_string(o, i.reachable_on);
  o += ",\"sf\":";
  json_optional_uint(o, i.sf);
  // The status words are fixed plain text, so they are quoted directly without json_string.
  o += ",\"status\":\"" + std::string(status_word(record.status)) + "\"";
  o += std::string(",\"transport\":") + (i.transport ? "true" : "false");
  o += ",\"transport_id\":\"" + i.transport_id.to_hex() + "\"";
  o += ",\"type\":";
  json_string(o, i.interface_type);
  o += ",\"value\":" + std::to_string(record.value) + "}";
  return o;
}

namespace {

// Name and type are cut to their column widths, so long ones do not push the later columns aside.
// The columns before Location take 78 characters: widths of 73 and five blanks.
void print_discovered_table(std::ostream& out, const std::vector<DiscoveredInterface>& records, std::uint64_t now) {
  out << discovered_pad("Name", 25) << ' ' << discovered_pad("Type", 18) << ' ' << discovered_pad("Status", 10) << ' '
      << discovered_pad("Last Heard", 12) << ' ' << discovered_pad("Value", 8) << ' ' << "Location\n";
  out << std::string(92, '-') << '\n';
  for (const auto& r : records) {
    const transport::DiscoveryInfo& i = r.info;
    // Cut first, then made displayable, then padded: padding has to measure the text as it will be
    // printed.
    out << discovered_pad(display_text(truncate_ascii(i.name, 25)), 25) << ' '
        << discovered_pad(display_text(truncate_ascii(without_interface_word(i.interface_type), 18)), 18) << ' '
        << discovered_pad(std::string(status_word(r.status)), 10) << ' '
        << discovered_pad(age_label(now, r.last_heard), 12) << ' ' << discovered_pad(std::to_string(r.value), 8) << ' '
        << location_summary(i.latitude, i.longitude, i.height) << '\n';
  }
}

// Prints one block per record. Fields the record lacks have no line, while an unusable location
// still shows as "N/A".
void print_discovered_details(std::ostream& out, const std::vector<DiscoveredInterface>& records, std::uint64_t now) {
  bool first = true;
  for (const auto& r : records) {
    const transport::DiscoveryInfo& i = r.info;
    // The divider goes before every block but the first, so none trails after the last.
    if (!first) out << '\n' << std::string(32, '=') << "\n\n";
    first = false;
    out << "Name         : " << display_text(i.name) << '\n';
    out << "Type         : " << display_text(i.interface_type) << '\n';
    out << "Status       : " << status_word(r.status) << '\n';
    out << "Transport    : " << (i.transport ? "Enabled" : "Disabled") << '\n';
    out << "Transport ID : " << i.transport_id.to_hex() << '\n';
    if (r.network_id != i.transport_id) out << "Network ID   : " << r.network_id.to_hex() << '\n';
    // The cast makes a byte-sized integer print as a number; a stream would write it as a
    // character.
    out << "Distance     : " << static_cast<unsigned>(r.hops) << " hop" << (r.hops == 1 ? "" : "s") << '\n';
    out << "Discovered   : " << age_label(now, r.discovered) << " ago\n";
    out << "Last Heard   : " << age_label(now, r.last_heard) << " ago\n";
    out << "Location     : " << location_summary(i.latitude, i.longitude, i.height) << '\n';
    if (i.frequency) out << "Frequency    : " << *i.frequency << " Hz\n";
    if (i.bandwidth) out << "Bandwidth    : " << *i.bandwidth << " Hz\n";
    if (i.sf) out << "Sprd. Factor : " << static_cast<unsigned>(*i.sf) << '\n';
    if (i.cr) out << "Coding Rate  : " << static_cast<unsigned>(*i.cr) << '\n';
    if (i.modulation) out << "Modulation   : " << display_text(*i.modulation) << '\n';
    if (i.channel) out << "Channel      : " << *i.channel << '\n';
    if (i.reachable_on) out << "Address      : " << display_text(*i.reachable_on) << '\n';
    if (i.port) out << "Port         : " << *i.port << '\n';
    out << "Stamp Value  : " << static_cast<unsigned>(r.value) << '\n';
    out << "\nConfiguration Entry:\n";
    const std::string entry = discovered_config_entry(r);
    std::size_t start = 0;
    // Splits the entry at line breaks to indent each line. On the last line `end` is npos, so the
    // length passed to substr is larger than the rest and is cut to it. An empty entry skips the
    // loop.
    while (!entry.empty() && start <= entry.size()) {
      const std::size_t end = entry.find('\n', start);
      out << "  " << display_text(entry.substr(start, end - start)) << '\n';
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
}

}  // namespace

// Reads the store under the configuration directory, filters the records by name and prints them
// in one of three forms. A store that cannot be opened or read gives status 1; finding no records
// is still a success.
int print_discovered_interfaces(const std::filesystem::path& configdir, const config::CorvaneConfig& settings,
                                const Args& args, Console& console, const platform::Clock& clock) {
  const auto storage_dir = config::StoragePaths::from_config_dir(configdir).storage_dir;
  auto store = transport::DiscoveryStore::open(storage_dir.string(), clock);
  if (!store) {
    console.err << "cvnstatus: could not open discovery store: " << store.error().message() << "\n";
    return 1;
  }
  // An empty setting is passed on as no list at all, rather than as a list with no entries.
  std::optional<std::vector<wire::IdentityHash>> sources;
  if (!settings.interface_discovery_sources.empty()) sources = settings.interface_discovery_sources;
  auto listed = store->list(sources);
  if (!listed) {
    console.err << "cvnstatus: could not read discovered interfaces: " << listed.error().message() << "\n";
    return 1;
  }
  std::vector<DiscoveredInterface> records;
  for (auto& r : *listed) {
    if (interface_matches_filter(r.info.name, args.filter)) records.push_back(std::move(r));
  }
  // Read once, so all ages in the report are measured from the same moment.
  const std::uint64_t now = discovered_now(clock);
  // JSON comes before the empty case, so a reader of it gets "[]" and not a sentence. It also
  // takes precedence over the detail view.
  if (args.json) {
    std::string text = "[";
    for (std::size_t k = 0; k < records.size(); ++k) {
      if (k > 0) text += ',';
      text += discovered_json(records[k]);
    }
    console.out << text << "]\n";
  } else if (records.empty()) {
    console.out << "No discovered interfaces.\n";
  } else if (args.discovered_details) {
    print_discovered_details(console.out, records, now);
  } else {
    print_discovered_table(console.out, records, now);
  }
  console.out << std::flush;
  return 0;
}

}  // namespace cvn::tools::cvnstatus
