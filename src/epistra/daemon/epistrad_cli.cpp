// The message daemon's command line and its shared readers.
#include "epistra/daemon/epistrad_cli.hpp"

#include <fcntl.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>

#include "cvn/platform/base64.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"

namespace epistra::daemon {

namespace {

// Clamping before the cast keeps large counts large: 300 becomes 255, where a plain cast would
// wrap it to 44.
std::uint8_t cli_count(std::int64_t n) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(n, 0, 255)); }

// Decimal digits only, within 64 bits.
std::optional<std::uint64_t> whole_seconds(std::string_view text) {
  // Rules out what the number reader would stop at or partly accept: "10s", "1.5", "+5" and " 5"
  // all give nothing.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With only digits left, overflow is the case that fails here: 18446744073709551615 passes and
  // 18446744073709551616 does not.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The order must match the SendMethod enumerators: to_string indexes this table by enum value, and
// try_parse turns a word's index back into one. The option's allowed words come from here too.
constexpr std::array<std::string_view, 3> kSendMethodWords = {"opportunistic", "direct", "propagated"};

// A text as a quoted literal: quotes, backslashes and control characters (C0, DEL, C1) escaped, so
// a member name shown in an error cannot reach the terminal raw.
std::string cli_debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The `continue` in the escaping cases moves on to the next byte of the text, skipping the
    // range checks after the switch.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// A decimal field id: an optional '+', then digits only, 0 to 255.
std::optional<std::uint8_t> field_id_of(std::string_view name) {
  // Just one sign is dropped: "+7" is 7, "++7" fails on the second sign, and "+" alone fails as
  // empty.
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps the value at 255 or less before the next multiplication, so a
    // name of any length cannot overflow it. "256" is refused at its last digit, while leading
    // zeros are harmless: "007" is 7.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// One line of a hash-list file (without its LF): exactly 32 hex digits after one trailing CR.
std::optional<cvn::wire::DestHash> hash_list_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto bytes = cvn::platform::hex::decode_checked_array<16>(line);
  if (!bytes) return std::nullopt;
  return cvn::wire::DestHash(*bytes);
}

}  // namespace

// The checked access throws std::out_of_range for a value outside the enumerators instead of
// reading past the table.
std::string_view to_string(SendMethod method) { return kSendMethodWords.at(static_cast<std::size_t>(method)); }

// Declares the options first, each bound by reference to `a` or a local, and fills them when the
// parser runs near the end. Those variables must therefore stay in place until parsing is done,
// and nothing read from them before then is the user's input.
std::expected<Args, Args::Exit> Args::try_parse(const std::vector<std::string>& argv) {
  Args a;
  // Must be one of the table's words, since the loop after parsing converts it even when
  // --send-method is absent.
  std::string send_method = "opportunistic";
  std::vector<std::string> send;

  CLI::App app("EPISTRA Propagation Daemon", "epistrad");
  // Repeating an option with this policy is an error rather than letting one value win. The
  // verbosity counters leave it out because repetition is how they count.
  const auto once = CLI::MultiOptionPolicy::Throw;
  // The callback's reference is to the member of `a` itself, so it remains valid after this helper
  // returns. The member stays empty unless the option is given, which keeps "absent" apart from an
  // empty value.
  auto text = [&](const char* names, std::optional<std::string>& field, const char* value_name, const char* help) {
    return app
        .add_option_function<std::string>(names, [&field](const std::string& v) { field = v; }, help)
        ->type_name(value_name)
        ->multi_option_policy(once);
  };
  // The text is stored as a path without checking that it exists, so a missing file shows up only
  // when the path is used.
  auto path = [&](const char* names, std::optional<std::filesystem::path>& field, const char* value_name,
                  const char* help) {
    return app
        .add_option_function<std::string>(names, [&field](const std::string& v) { field = std::filesystem::path(v); },
                                          help)
        ->type_name(value_name)
        ->multi_option_policy(once);
  };
  auto flag = [&](const char* names, bool& field, const char* help) {
    return app.add_flag(names, field, help)->multi_option_policy(once);
  };

  text("-c,--config", a.config, "CONFIG", "Path to configuration directory");
  text("--cvnconfig", a.cvnconfig, "CVNCONFIG", "Path to alternative Corvane configuration directory");
  flag("-p,--propagation-node", a.propagation_node, "Run an EPISTRA propagation node, overriding config");
  auto* migrate = flag("--migrate-propagation-store", a.migrate_propagation_store,
                       "Quarantine the legacy relay store and initialize the separate v2 store. Run only after "
                       "stopping all old relay writers and their auto-restart jobs");
  auto* writers = flag("--relay-writers-stopped", a.relay_writers_stopped,
                       "Confirm all legacy app/daemon relay writers are stopped for migration");
  auto* recover = path("--recover-propagation-manifest", a.recover_propagation_manifest,
                       "RECOVER_PROPAGATION_MANIFEST",
                       "Import an independently verified legacy opaque-ingress recovery manifest");
  auto* digest = text("--recovery-manifest-sha256", a.recovery_manifest_sha256, "RECOVERY_MANIFEST_SHA256",
                      "Separately approved SHA-256 of the exact recovery manifest file");
  text("-i,--on-inbound", a.on_inbound, "PATH", "Executable to run when a message is received, overriding config");
  // The callback gets the number of occurrences, so `-vv` and `-v -v` both store 2.
  app.add_flag_function(
      "-v,--verbose", [&a](std::int64_t n) { a.verbose = cli_count(n); }, "Increase verbosity (can be repeated)");
  app.add_flag_function(
      "-q,--quiet", [&a](std::int64_t n) { a.quiet = cli_count(n); }, "Decrease verbosity (can be repeated)");
  flag("--exampleconfig", a.exampleconfig, "Generate and print example configuration");
  flag("-s,--service", a.service, "Run as a system service (no interactive output)");
  flag("--status", a.status, "Display local node status and exit");
  flag("--peers", a.peers, "Display known propagation peers and exit");
  text("--sync", a.sync, "PEER_HASH", "Request a sync with the specified peer and exit");
  text("-b,--break", a.unpeer, "PEER_HASH", "Break peering with the specified peer and exit");
  // Fractions such as 2.5 are accepted, and there is no default here: an empty member means the
  // user gave no timeout.
  app.add_option_function<double>(
         "--timeout", [&a](double v) { a.timeout = v; }, "Timeout in seconds for query operations")
      ->type_name("TIMEOUT")
      ->multi_option_policy(once);
  text("-r,--remote", a.remote, "DEST_HASH", "Remote propagation node destination hash for query operations");
  path("--identity", a.identity, "PATH", "Identity path used for remote query operations");
  // The second value is optional because --send-file can supply the content. The values go to a
  // local list first, so `a.send` can stay empty when the option is absent.
  auto* send_option = app.add_option("--send", send, "Send a single message and exit: `--send <dest_hash> <content>`")
                          ->type_name("DEST_HASH CONTENT")
                          ->expected(1, 2);
  path("--send-file", a.send_file, "PATH", "Read outgoing --send content from a UTF-8 file instead of argv");
  app.add_option("--send-method", send_method, "Delivery method for --send")
      ->type_name("SEND_METHOD")
      ->check(CLI::IsMember(std::vector<std::string>(kSendMethodWords.begin(), kSendMethodWords.end())))
      ->multi_option_policy(once);
  // The parser's own integer reading takes "-1" as the largest value and "0x10" as hexadecimal.
  app.add_option_function<std::string>(
         "--send-timeout-secs", [&a](const std::string& v) { a.send_timeout_secs = *whole_seconds(v); },
         "Link/resource completion timeout for --send")
      ->type_name("SEND_TIMEOUT_SECS")
      ->check(CLI::Validator(
          [](std::string& v) {
            // An empty string means the value is accepted. Validators run before the option's
            // callback, which is why the callback can dereference whole_seconds without testing
            // it; "90s" is turned away here.
            return whole_seconds(v) ? std::string() : "Value " + v + " is not a whole number of seconds";
          },
          ""))
      ->multi_option_policy(once);
  text("--send-fields-json", a.send_fields_json, "JSON",
       "Attach custom EPISTRA fields to the outgoing --send message. Accepts a JSON object mapping field-id -> "
       "base64(value). Example: --send-fields-json '{\"1\":\"aGVsbG8=\",\"42\":\"AAECA/8=\"}' Only meaningful "
       "alongside --send");
  flag("-V,--version", a.version, "Print version and exit");

  // A `needs` works in one direction, so mutual requirements take two calls. Together these five
  // allow none of the four options, the migrate and writers pair, or all four; a digest alone is
  // refused.
  migrate->needs(writers);
  writers->needs(migrate);
  recover->needs(migrate);
  recover->needs(digest);
  digest->needs(recover);

  // A result here means help or a rejected command line, so the partly filled record is dropped
  // and the caller gets the exit instead.
  if (auto exit = cvn::tools::parse_cli(app, argv)) return std::unexpected(std::move(*exit));
  if (send_option->count() > 0) a.send = std::move(send);
  // The index of the matching word is the enum value: "direct" is at index 1 and becomes
  // SendMethod::Direct. The membership check has already refused other words.
  for (std::size_t i = 0; i < kSendMethodWords.size(); ++i) {
    if (send_method == kSendMethodWords[i]) a.send_method = static_cast<SendMethod>(i);
  }
  return a;
}

std::vector<cvn::wire::DestHash> load_hash_list(const std::filesystem::path& path) {
  std::vector<cvn::wire::DestHash> hashes;
  auto fd = cvn::platform::file::open(path.string(), O_RDONLY);
  if (!fd) return hashes;
  // Read in pieces: only the current line is kept, and only while it could still be a hash (a
  // line of 34 bytes or more can never be one).
  constexpr std::size_t kLongestLine = 33;
  // Both variables live outside the read loop, so a hash split between two 8192-byte pieces is
  // still put together.
  std::string line;
  bool too_long = false;
  std::array<std::uint8_t, 8192> buf{};
  for (;;) {
    auto n = cvn::platform::file::read_some(*fd, buf);
    // A read error discards the hashes gathered so far, so a caller never gets a partial list.
    if (!n) return {};
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; ++i) {
      const char c = static_cast<char>(buf[i]);
      if (c == '\n') {
        if (!too_long) {
          if (auto h = hash_list_line(line)) hashes.push_back(*h);
        }
        // Resetting both at the LF confines an overlong line to itself; the next line starts
        // fresh.
        line.clear();
        too_long = false;
      } else if (!too_long) {
        line.push_back(c);
        // 32 digits and a CR make 33 bytes and still fit. The 34th byte sets the flag, and the
        // rest of that line is skipped unstored.
        too_long = line.size() > kLongestLine;
      }
    }
  }
  // Takes a last line that has no LF. After a file that does end in LF the line is empty, which
  // gives no hash.
  if (!too_long) {
    if (auto h = hash_list_line(line)) hashes.push_back(*h);
  }
  return hashes;
}

// Accepts the usual ways of writing a hash: "<ab:cd ef>" becomes "abcdef". Characters are not
// checked here, so callers must still validate the result.
std::string normalize_hash_hex(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ':' && c != ' ' && c != '<' && c != '>') out.push_back(c);
  }
  return out;
}

std::expected<cvn::wire::DestHash, std::string> parse_destination_hash(std::string_view text) {
  const std::string hex = normalize_hash_hex(text);
  // The length is measured after normalising, so 16 pairs joined by 15 colons, 47 characters as
  // typed, count as 32. Checking it first leaves the decoder's error for characters that are not
  // hex digits.
  if (hex.size() != 32) return std::unexpected(std::string("destination hash must be 32 hex characters"));
  auto bytes = cvn::platform::hex::decode_checked_array<16>(hex);
  if (!bytes) return std::unexpected("invalid destination hash: " + bytes.error().message());
  return cvn::wire::DestHash(*bytes);
}

std::expected<std::map<std::uint8_t, cvn::Bytes>, std::string> parse_send_fields_json(std::string_view text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("--send-fields-json is not JSON: {}", e.what()));
  }
  // Arrays, numbers and other valid JSON stop here; an empty object passes and gives an empty map.
  if (!value.is_object()) return std::unexpected(std::string("--send-fields-json must be a JSON object"));
  std::map<std::uint8_t, cvn::Bytes> fields;
  // The object is held sorted by member name, so "+1" comes before "1" and the latter wins.
  for (const auto& [name, member] : value.items()) {
    const auto id = field_id_of(name);
    // The name is still raw user text at this point, so it is escaped; the later messages print
    // the parsed number instead.
    if (!id) return std::unexpected(fmt::format("field id {} is not a u8", cli_debug_quoted(name)));
    // Must come before get_ref below, which throws on a member that is not a string, outside the
    // try block.
    if (!member.is_string()) return std::unexpected(fmt::format("field {} value must be a base64 string", *id));
    auto bytes = cvn::platform::base64::decode(member.get_ref<const std::string&>());
    if (!bytes) return std::unexpected(fmt::format("field {} base64 decode failed: invalid canonical base64", *id));
    // Assignment replaces an earlier entry, where an insert would keep it:
    // {"+1":"YQ==","1":"Yg=="} leaves field 1 holding "b".
    fields[*id] = std::move(*bytes);
  }
  return fields;
}

}  // namespace epistra::daemon
