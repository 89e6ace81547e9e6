// The command line of the status tool.
#include "cvn/tools/commands/cvnstatus/args.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace cvn::tools::cvnstatus {
namespace {

// The whole text must be one unsigned decimal number. std::from_chars takes no sign or leading
// blank here, and the ptr check refuses trailing text, so "-1", "12s" and anything above 2^64 - 1
// give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Whether decimal text that no double holds is below the smallest one rather than above the
// largest: decided by the decimal position of its first significant digit plus its exponent, so
// "0.000...1" without an exponent and "1000...0e-10" both land on the right side.
bool too_small(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    bool exp_negative = false;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
      exp_negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    for (char c : digits) {
      // Digits stop being taken once the exponent has reached 1,000,000,000, so it stays below ten
      // billion however long the text is and the sums below cannot overflow.
      if (c >= '0' && c <= '9' && exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  // The count of digits before the decimal point, or of all mantissa digits when there is no
  // point.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  std::int64_t seen = 0;
  for (char c : mantissa) {
    if (c == '.') continue;
    // The first nonzero digit settles it: the value is 0.d... times ten to the power point - seen
    // + exponent. "1e-400" gives 1 - 0 - 400 = -399, too small; "1e400" gives 401, too large.
    if (c != '0') return static_cast<std::int64_t>(point) - seen + exponent <= 0;
    ++seen;
  }
  // A mantissa of zeros alone is zero whatever its exponent, so it counts as small.
  return true;
}

// Decimal or exponent notation, and the words for infinity and NaN (validation refuses those
// later, with its own message).
std::optional<double> parse_f64(std::string_view text) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is dropped first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Checked before the range error, because ptr stands after the whole matched number even when
  // that number is out of range: "1e999x" is refused here and does not become infinity.
  if (text.empty() || ptr != end) return std::nullopt;
  // Out-of-range values round to zero or infinity, as the number's nearest double.
  if (ec == std::errc::result_out_of_range) {
    const bool negative = text.front() == '-';
    // std::from_chars leaves value untouched on a range error, so the result is set by hand and
    // keeps its sign: "-1e-400" becomes -0.0 and "1e400" infinity.
    value = too_small(text) ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return value;
}

// Clamps before narrowing, so 256 repeats of a flag stay at 255 where a plain cast would wrap to
// 0.
std::uint8_t saturating_count(std::int64_t n) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(n, 0, 255));
}

}  // namespace

// Registers every option on a local parser whose callbacks write into `a` by reference, then lets
// parse_cli run it while both are alive. An option that is not given leaves its field at the
// default from Args. Rules that span options or need the meaning of a value are left to
// validate_args.
std::expected<Args, Args::Exit> Args::try_parse(const std::vector<std::string>& argv) {
  Args a;
  CLI::App app("Corvane interface status", "cvnstatus");
  // Makes a repeated option an error instead of letting the last one win. -v and -q go without it,
  // since their repeats are counted.
  const auto once = CLI::MultiOptionPolicy::Throw;

  app.add_flag("-a,--all", a.all, "Show all interfaces (including internal / disabled)")->multi_option_policy(once);
  app.add_flag("-A,--announce-stats", a.announce_stats, "Show announce queue / frequency stats")
      ->multi_option_policy(once);
  app.add_flag("-P,--pr-stats", a.pr_stats, "Show path request frequency stats")->multi_option_policy(once);
  app.add_flag("-l,--link-stats", a.link_stats, "Show link table entry count")->multi_option_policy(once);
  app.add_flag("-B,--burst", a.burst, "Only show interfaces with active announce or path request bursts")
      ->multi_option_policy(once);
  app.add_flag("-t,--totals", a.totals, "Display traffic totals")->multi_option_policy(once);
  // Kept as plain text here; validate_args checks the key later, so --version still works beside
  // an unknown one.
  app.add_option_function<std::string>(
         "-s,--sort", [&a](const std::string& v) { a.sort = v; },
         "Sort interfaces by rate, traffic, rx, tx, rxs, txs, announces, arx, atx, prx, ptx or held")
      ->type_name("SORT")
      ->multi_option_policy(once);
  app.add_flag("-r,--reverse", a.reverse, "Reverse sorting")->multi_option_policy(once);
  app.add_flag("-j,--json", a.json, "JSON output (machine-readable)")->multi_option_policy(once);
  app.add_option_function<std::string>(
         "-c,--config", [&a](const std::string& v) { a.config = v; }, "Alternative config directory")
      ->type_name("CONFIG")
      ->multi_option_policy(once);
  app.add_option_function<std::string>(
         "-R,--remote", [&a](const std::string& v) { a.remote = v; },
         "Remote transport hash (32 hex chars). Query that node over Corvane")
      ->type_name("REMOTE")
      ->multi_option_policy(once);
  app.add_option_function<std::string>(
         "-i,--identity", [&a](const std::string& v) { a.identity = std::filesystem::path(v); },
         "Identity file used to authenticate to the remote node (required with `-R`)")
      ->type_name("IDENTITY")
      ->multi_option_policy(once);
  app.add_option_function<std::string>(
         "-w,--timeout",
         [&a](const std::string& v) {
           // Throwing ValidationError is how a callback tells CLI11 that a value is bad. The field
           // stays empty when the option is absent, which keeps "not given" apart from any number.
           auto n = parse_u64(v);
           if (!n) throw CLI::ValidationError("--timeout", "'" + v + "' is not an unsigned 64-bit integer");
           a.timeout = *n;
         },
         "Seconds to wait for the response (default 5 local, 30 remote)")
      ->type_name("TIMEOUT")
      ->multi_option_policy(once);
  app.add_flag("-d,--discovered", a.discovered, "List discovered interfaces from the local discovery store")
      ->multi_option_policy(once);
  app.add_flag("-D", a.discovered_details, "Show details and config data for discovered interfaces")
      ->multi_option_policy(once);
  app.add_flag("-m,--monitor", a.monitor, "Continuously monitor status")->multi_option_policy(once);
  app.add_option_function<std::string>(
         "-I,--monitor-interval",
         [&a](const std::string& v) {
           // Only the syntax is checked here. Zero, negative numbers, infinity and NaN get through
           // and are refused by validate_args.
           auto x = parse_f64(v);
           if (!x) throw CLI::ValidationError("--monitor-interval", "'" + v + "' is not a number");
           a.monitor_interval = *x;
         },
         "Refresh interval for monitor mode, in seconds")
      ->type_name("MONITOR_INTERVAL")
      ->default_str("1")
      ->multi_option_policy(once);
  app.add_flag("--version", a.version, "Print version and exit")->multi_option_policy(once);
  // The callback receives the number of times the flag was given, so `-vv` stores 2.
  app.add_flag_function(
      "-v", [&a](std::int64_t n) { a.verbose = saturating_count(n); },
      "Increase verbosity (info level by default; `-vv` for debug)");
  app.add_flag_function(
      "-q", [&a](std::int64_t n) { a.quiet = saturating_count(n); }, "Decrease verbosity");
  // A name without dashes makes this a positional argument.
  app.add_option_function<std::string>(
         "FILTER", [&a](const std::string& v) { a.filter = v; },
         "Only display interfaces with names including this filter")
      ->type_name("");

  // A value from parse_cli means there is no record to use, for help as well as for a rejected
  // command line.
  if (auto exit = parse_cli(app, argv)) return std::unexpected(std::move(*exit));
  return a;
}

// Wraps try_parse for a caller that wants a record or nothing: it returns only on success. The
// loop starts at 1 because argv[0] is the program name.
Args Args::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = try_parse(args);
  if (parsed) return std::move(*parsed);
  // Status 0 means requested text such as help, which belongs on standard output where it can be
  // piped; errors go to standard error.
  std::FILE* out = parsed.error().status == 0 ? stdout : stderr;
  std::fputs(parsed.error().text.c_str(), out);
  std::fflush(out);
  std::exit(parsed.error().status);
}

}  // namespace cvn::tools::cvnstatus
