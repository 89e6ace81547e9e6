// The stack daemon's main flow.
#include "cvn/tools/commands/cvnd/cvnd.hpp"

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <iostream>

#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/stack/instance_mode.hpp"
#include "cvn/stack/startup.hpp"
#include "cvn/node/lifecycle.hpp"
#include "cvn/config/directories.hpp"
#include "cvn/tools/commands/cvnd/console.hpp"
#include "cvn/tools/commands/cvnd/example_config.hpp"
#include "cvn/tools/log_file.hpp"
#include "cvn/tools/logging.hpp"

namespace cvn::tools::cvnd {

namespace log = platform::log;

std::expected<void, std::string> setup_logging(const Args& args, const std::filesystem::path& configdir,
                                               const config::Config* file) {
  const LogConfig configured = log_config(file);
  const auto level = log_level(configured.loglevel, args.verbose, args.quiet, args.service);
  const bool timestamps = configured.timestamps;
  if (!args.service) {
    init_tracing(level, timestamps, colour_for(1), log::stdout_writer());
    return {};
  }
  if (auto made = platform::file::create_dir_all(configdir.string(), 0777); !made) {
    return std::unexpected(
        fmt::format("failed to create config directory {}: {}", configdir.string(), made.error().message()));
  }
  const auto path = configdir / "logfile";
  if (auto rotated = rotate_log_if_needed(path); !rotated) {
    return std::unexpected(fmt::format("failed to rotate logfile {}: {}", path.string(), rotated.error().message()));
  }
  init_tracing(level, timestamps, false, std::make_shared<LogFileWriter>(path));
  return {};
}

namespace {

// The descriptor limit the daemon asks for at start-up (at most the hard limit).
constexpr std::uint64_t kWantedDescriptors = 65'536;

// The daemon's main task: signal handling, the stack runtime, the console, the wait for the
// shutdown signal and the drain.
asio::awaitable<int> stack_body(Args args, std::optional<config::Config> file) {
  node::ShutdownSignal shutdown;
  // Kept until the body returns: a start-up that ends because of a signal is a clean stop.
  const auto stop = node::lifecycle::install_operator_stop(shutdown);
  auto active = std::make_shared<std::atomic<bool>>(true);

  stack::RuntimeInputs inputs;
  if (args.config) inputs.config_dir = std::filesystem::path(*args.config);
  inputs.config = std::move(file);
  inputs.shutdown = shutdown;
  inputs.transport_active = active;
  auto handle = co_await stack::init(std::move(inputs));
  if (!handle) {
    if (stop.signalled.is_triggered()) {
      log::info(fmt::format("start-up stopped by a shutdown signal: {}", handle.error().message()));
      log::info("cvnd shutting down");
      co_return 0;
    }
    log::error(fmt::format("failed to start corvane: {}", handle.error().message()));
    co_return 1;
  }
  log::info(fmt::format("corvane started in {} mode", node::to_string(handle->instance_mode)));

  if (args.interactive) {
    // The console blocks on standard input, so it runs on the pool for blocking work; its end,
    // however it comes, ends the daemon.
    auto console = platform::Runtime::current()->spawn_blocking(
        [clone = *handle]() { run_interactive_shell(clone); });
    auto ended = co_await console.join();
    (void)ended;
    shutdown.trigger();
  }
  co_await shutdown.wait();
  co_await handle->shutdown_and_wait();
  log::info("cvnd shutting down");
  co_return 0;
}

}  // namespace

int run_stack(const Args& args, const std::filesystem::path& configdir) {
  std::optional<platform::Runtime> rt;
  try {
    rt.emplace(platform::Runtime::Options{});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }
  // A reader of the log or the console that goes away (`cvnd | grep ...` ended first) must not
  // end the daemon without its drain: a failed write is ignored instead.
  (void)std::signal(SIGPIPE, SIG_IGN);
  // Read once, for the log set-up and for start-up. A file that does not read or parse is left to
  // start-up, which reads it again and reports why once logging is in place.
  auto read = read_config_file(configdir);
  std::optional<config::Config> file;
  if (read && *read) file = std::move(**read);
  if (auto logging = setup_logging(args, configdir, file ? &*file : nullptr); !logging) {
    std::cerr << "cvnd: " << logging.error() << "\n" << std::flush;
    return 1;
  }
  log::info(fmt::format("cvnd {} starting", kVersion));
  // Each listening server may hold up to 1,024 connections, all of them together what the process's
  // descriptor budget allows under the limit; under a common default limit of 1,024 that budget
  // would be small, so the limit is raised toward the hard one.
  if (auto limit = platform::file::raise_descriptor_limit(kWantedDescriptors); limit) {
    log::debug("descriptor limit", {{"soft", limit->soft}, {"hard", limit->hard}});
  } else {
    log::warn("could not raise the descriptor limit", {{"error", limit.error().message()}});
  }
  return rt->block_on(stack_body(args, std::move(file)));
}

int run(const std::vector<std::string>& argv) {
  auto parsed = Args::try_parse(argv);
  if (!parsed) return report_cli_exit(parsed.error());
  const Args& args = *parsed;
  if (args.version) {
    std::cout << "cvnd " << kVersion << "\n" << std::flush;
    return 0;
  }
  if (args.exampleconfig) {
    std::cout << kExampleConfig << std::flush;
    return 0;
  }

  std::optional<std::filesystem::path> explicit_dir;
  if (args.config) explicit_dir = std::filesystem::path(*args.config);
  const auto configdir = config::resolve_config_dir(explicit_dir);

  if (args.command) {
    auto done = args.command->run(configdir, std::cout);
    std::cout << std::flush;
    if (!done) {
      std::cerr << "cvnd: " << done.error() << "\n" << std::flush;
      return 1;
    }
    return 0;
  }

  return run_stack(args, configdir);
}

}  // namespace cvn::tools::cvnd
