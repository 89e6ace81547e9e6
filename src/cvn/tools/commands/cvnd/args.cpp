// The stack daemon's command line.
#include "cvn/tools/commands/cvnd/args.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>

namespace cvn::tools::cvnd {

namespace {

// Clamps before narrowing: a count of 300 becomes 255, where the bare cast would wrap it to 44. A
// negative count becomes 0.
std::uint8_t saturating_count(std::int64_t n) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(n, 0, 255)); }

}  // namespace

// The options write straight into these locals while parse_cli runs, so the locals have to outlive
// that call.
std::expected<Args, Args::Exit> Args::try_parse(const std::vector<std::string>& argv) {
  Args a;
  ifac_migration::IfacUnits units;
  bool have_units = false;
  std::string units_text;

  CLI::App app("Corvane Network Stack Daemon", "cvnd");
  // Options with this policy reject a second use on the same command line; the two verbosity flags
  // go without it because repeats are counted.
  const auto once = CLI::MultiOptionPolicy::Throw;
  app.add_option_function<std::string>(
         "-c,--config", [&a](const std::string& v) { a.config = v; }, "Alternative config directory")
      ->type_name("CONFIG")
      ->multi_option_policy(once);
  // The callback receives the number of uses, so -vv stores 2.
  app.add_flag_function(
      "-v,--verbose", [&a](std::int64_t n) { a.verbose = saturating_count(n); }, "Increase verbosity");
  app.add_flag_function(
      "-q,--quiet", [&a](std::int64_t n) { a.quiet = saturating_count(n); }, "Decrease verbosity");
  app.add_flag("-s,--service", a.service, "Run as service and log to `<configdir>/logfile`")
      ->multi_option_policy(once);
  app.add_flag("-i,--interactive", a.interactive, "Drop into an interactive shell after initialisation")
      ->multi_option_policy(once);
  app.add_flag("--exampleconfig", a.exampleconfig, "Print verbose configuration example to stdout and exit")
      ->multi_option_policy(once);
  app.add_flag("--version", a.version, "Print version and exit")->multi_option_policy(once);

  auto* config = app.add_subcommand("config", "Inspect or migrate configuration without starting networking");
  // A bare `cvnd config` is rejected, since one subcommand has to follow.
  config->require_subcommand(1);
  auto* ifac = config->add_subcommand(
      "ifac-units", "Preview or publish an explicit IFAC size unit conversion while writers are stopped");
  // One value per use: without this limit the list option would also swallow the words after its
  // first value.
  ifac->add_option("--interface", units.interfaces, "Exact interface name; repeat to select multiple interfaces")
      ->type_name("INTERFACES")
      ->allow_extra_args(false);
  ifac->add_option("--source-units", units_text,
                   "Interpret the selected unmarked sizes using their known original units")
      ->type_name("UNITS")
      ->required()
      ->check(CLI::IsMember({"bytes", "bits"}))
      ->multi_option_policy(once);
  ifac->add_flag("--write", units.apply, "Publish the previewed conversion with a private immutable backup")
      ->multi_option_policy(once);
  // Runs only when this subcommand was parsed, which is how the code below tells it from a plain
  // daemon start.
  ifac->callback([&] { have_units = true; });

  // A rejected command line or a help request leaves here, so a partly filled record is never
  // returned.
  if (auto exit = parse_cli(app, argv)) return std::unexpected(std::move(*exit));
  if (have_units) {
    // The membership check has let only "bytes" or "bits" through, so whatever is not "bits" is
    // "bytes".
    units.units = units_text == "bits" ? ifac_migration::Units::Bits : ifac_migration::Units::Bytes;
    a.command = ifac_migration::Command{std::move(units)};
  }
  return a;
}

}  // namespace cvn::tools::cvnd
