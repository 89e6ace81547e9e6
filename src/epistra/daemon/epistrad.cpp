// The message daemon's entry.
#include "epistra/daemon/epistrad.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>

#include "cvn/platform/runtime.hpp"
#include "cvn/tools/logging.hpp"
#include "epistra/daemon/daemon.hpp"
#include "epistra/daemon/entry.hpp"
#include "epistra/daemon/epistrad_runtime.hpp"
#include "epistra/daemon/query.hpp"
#include "epistra/daemon/relay_maintenance.hpp"

namespace epistra::daemon::epistrad {

namespace log = cvn::platform::log;

// Any -v outranks -q and -s, and any -q outranks -s, because the checks run in that order: `-v -qq
// -s` gives Info, and `-q -s` gives Warn through the quiet row.
log::Level log_level(std::uint8_t verbose, std::uint8_t quiet, bool service) {
  if (verbose >= 3) return log::Level::Trace;
  if (verbose == 2) return log::Level::Debug;
  if (verbose == 1) return log::Level::Info;
  if (quiet == 1) return log::Level::Warn;
  if (quiet >= 2) return log::Level::Error;
  if (service) return log::Level::Warn;
  return log::Level::Info;
}

void setup_logging(std::uint8_t verbose, std::uint8_t quiet, bool service) {
  static std::atomic<bool> installed{false};
  // The exchange sets the flag and reads its old value in one step, so of two simultaneous callers
  // exactly one goes on to install.
  if (installed.exchange(true)) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::abort();
  }
  cvn::tools::init_tracing(log_level(verbose, quiet, service), true, cvn::tools::colour_for(1), log::stdout_writer());
}

namespace {

// A floor, not a fixed size: a runtime default of 16 is raised to 64, while one of 128 stays.
constexpr unsigned kMinBlockingThreads = 64;

// The main task: options and print-and-exit answers, logging, the directories, then the mode.
asio::awaitable<int> epistrad_main(std::vector<std::string> argv) {
  auto parsed = Args::try_parse(argv);
  if (!parsed) co_return cvn::tools::report_cli_exit(parsed.error());
  // Refers into `parsed`, which lives in this coroutine's frame, so it stays valid across the
  // co_awaits below.
  const Args& args = *parsed;
  // Both print-and-exit answers come before the logging set-up, whose output shares standard
  // output, so redirected text holds the answer alone. With both flags given, the version wins.
  if (args.version) {
    std::cout << "epistrad " << kVersion << "\n" << std::flush;
    co_return 0;
  }
  if (args.exampleconfig) {
    std::cout << kExampleConfig << std::flush;
    co_return 0;
  }
  setup_logging(args.verbose, args.quiet, args.service);
  const ConfigDirs dirs = resolve_config_dirs(args.config, args.cvnconfig);
  log::debug("configuration directories",
             {{"daemon", dirs.daemon_dir.string()}, {"stack", dirs.stack_dir.string()}});
  // Relay store maintenance and control query modes.
  if (args.migrate_propagation_store) {
    auto done = run_relay_maintenance(dirs.daemon_dir, args.relay_writers_stopped, args.recover_propagation_manifest,
                                      args.recovery_manifest_sha256, std::cout);
    if (!done) {
      std::cerr << kRelayMaintenanceFailure << done.error() << "\n";
      // Does not return, so nothing below runs after a failed maintenance, and the flush it does
      // gets the message out.
      end_process(1);
    }
    co_return 0;
  }
  if (control_query_kind(args)) {
    // Checked before the query starts; a failure ends the process with the check's own code as the
    // status, and the query reuses the checked result.
    auto checked =
        preflight_control_command(dirs.daemon_dir, args.identity, control_query_peer_text(args), args.remote);
    if (!checked) {
      std::cout << checked.error().message << "\n";
      end_process(checked.error().code);
    }
    co_return co_await run_control_query(args, dirs, *checked);
  }
  co_return co_await run_daemon(args, dirs);
}

}  // namespace

int run(const std::vector<std::string>& args) {
  // Declared outside the try so that it outlives it: only a failed construction is reported as a
  // build failure, not an exception from the main task.
  std::optional<cvn::platform::Runtime> rt;
  try {
    cvn::platform::Runtime::Options options;
    // Every bounded job of the daemon plus one peering-key job (minutes long) per relay peer.
    options.blocking_threads = std::max(options.blocking_threads, kMinBlockingThreads);
    rt.emplace(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  // A log reader that goes away must not end the daemon without its shutdown: a failed write is
  // ignored instead.
  (void)std::signal(SIGPIPE, SIG_IGN);
  return rt->block_on(epistrad_main(args));
}

}  // namespace epistra::daemon::epistrad
