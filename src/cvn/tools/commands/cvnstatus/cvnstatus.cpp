// The status tool's entry and main loop.
#include "cvn/tools/commands/cvnstatus/cvnstatus.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/config/directories.hpp"
#include "cvn/tools/commands/cvnstatus/local_query.hpp"
#include "cvn/tools/commands/cvnstatus/remote_session.hpp"
#include "cvn/tools/commands/cvnstatus/sort.hpp"
#include "cvn/tools/logging.hpp"

namespace cvn::tools::cvnstatus {

namespace log = platform::log;

// The checks run in a fixed order and stop at the first failure, so a command line with several
// mistakes reports just one of them.
std::expected<void, std::string> validate_args(const Args& args) {
  if (auto key = parse_sort_key(args.sort); !key) return std::unexpected(key.error());
  // The finite test catches NaN and infinity, including "1e400", which parse_f64 turns into
  // infinity. The second test catches zero, negatives and "1e-400", which arrives as 0.
  if (!std::isfinite(args.monitor_interval) || !(args.monitor_interval > 0)) {
    return std::unexpected(std::string("--monitor-interval must be a finite number greater than 0"));
  }
  if ((args.discovered || args.discovered_details) && args.remote) {
    return std::unexpected(std::string("--discovered/-D is local-only and cannot be combined with --remote"));
  }
  return {};
}

log::Level cvnstatus_log_level(std::uint8_t verbose, std::uint8_t quiet) {
  // Signed arithmetic lets the difference fall below zero: one -v with two -q gives -1, errors
  // only.
  const int d = static_cast<int>(verbose) - static_cast<int>(quiet);
  if (d < 0) return log::Level::Error;
  if (d == 0) return log::Level::Warn;
  if (d == 1) return log::Level::Info;
  return log::Level::Debug;
}

// Makes the interval run from the start of one pass to the start of the next. With an interval of
// 1 s, a pass of 0.3 s leaves 0.7 s, while one of 0.95 s leaves 0.05 s and is raised to 0.2 s. The
// division by 1e9 needs a Duration that counts nanoseconds.
platform::Duration monitor_sleep(platform::Duration elapsed, double interval) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double e = static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
  const double s = interval - e;
  // A NaN compares false and takes the floor as well.
  return platform::duration_from_secs_f64(s > kShortestMonitorSleepSecs ? s : kShortestMonitorSleepSecs);
}

// The coroutine owns its Args, but holds the console by reference, so the console must outlive the
// run.
asio::awaitable<std::uint8_t> run_local(Args args, Console& console) {
  const std::uint8_t status = co_await run_local_once(args, console);
  co_return status;
}

// A failed open yields the exit status directly, with no session to stop. After a query the status
// is kept before stop, so closing the link does not alter it.
asio::awaitable<std::uint8_t> run_remote(Args args, Console& console) {
  auto session = co_await RemoteSession::open(args, console);
  if (!session) co_return session.error();
  const std::uint8_t status = co_await session->query_and_print(args, console);
  // The link's close may still be on its way out: the runtime is drained (bounded) before the tool
  // ends, since dropping it would lose the close and leave the link open on the node.
  co_await session->stop();
  co_return status;
}

// Opens the remote session once and reuses it for every pass. The loop has no normal end: it
// leaves only when a pass gives a nonzero status.
asio::awaitable<std::uint8_t> run_monitor(Args args, Console& console) {
  std::optional<RemoteSession> session;
  if (args.remote) {
    auto opened = co_await RemoteSession::open(args, console);
    if (!opened) co_return opened.error();
    session.emplace(std::move(*opened));
  }
  const platform::Clock& clock = platform::system_clock();
  for (;;) {
    // Taken before the query so that the pass's own time is subtracted from the sleep.
    const platform::Instant t0 = clock.now();
    console.out << kClearScreen << std::flush;
    const std::uint8_t status =
        session ? co_await session->query_and_print(args, console) : co_await run_local_once(args, console);
    if (status != 0) {
      // Stopped for the same reason as in run_remote: the link's close has to get out before the
      // tool ends.
      if (session) co_await session->stop();
      co_return status;
    }
    co_await platform::sleep(monitor_sleep(platform::saturating_since(clock.now(), t0), args.monitor_interval), clock);
  }
}

// The order matters: --version answers before validation and before any directory is looked up,
// and bad arguments end with status 2 before logging is set up.
asio::awaitable<std::uint8_t> run(Args args, Console& console) {
  if (args.version) {
    console.out << fmt::format("cvnstatus {}\n", kVersion) << std::flush;
    co_return 0;
  }
  if (auto valid = validate_args(args); !valid) {
    console.err << "cvnstatus: " << valid.error() << "\n" << std::flush;
    co_return 2;
  }
  std::optional<std::filesystem::path> explicit_dir;
  if (args.config) explicit_dir = std::filesystem::path(*args.config);
  const auto configdir = config::resolve_config_dir(explicit_dir);
  init_tracing(cvnstatus_log_level(args.verbose, args.quiet), config_log_timestamps(configdir), colour_for(1),
               log::stdout_writer());

  std::uint8_t status = 0;
  // Tested before the remote case, because run_monitor handles -R itself. Each branch moves args
  // away, so nothing after this may read them.
  if (args.monitor) {
    status = co_await run_monitor(std::move(args), console);
  } else if (args.remote) {
    status = co_await run_remote(std::move(args), console);
  } else {
    status = co_await run_local(std::move(args), console);
  }
  console.out << std::flush;
  console.err << std::flush;
  co_return status;
}

int run_program(const std::vector<std::string>& arguments) {
  auto parsed = Args::try_parse(arguments);
  if (!parsed) return report_cli_exit(parsed.error());
  // An optional, so the runtime can be destroyed at a chosen point below, while the console its
  // tasks may refer to still exists.
  std::optional<platform::Runtime> rt;
  try {
    rt.emplace(platform::Runtime::Options{.worker_threads = 2});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  Console console;
  const std::uint8_t status = rt->block_on(run(std::move(*parsed), console));
  // Dropping the runtime stops whatever still runs, such as a remote session's stack.
  rt.reset();
  return status;
}

}  // namespace cvn::tools::cvnstatus
