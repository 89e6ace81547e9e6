// The stack daemon's main flow.
#include "cvn/tools/commands/cvnd/cvnd.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>

#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/runtime/platform.hpp"
#include "cvn/tools/commands/cvnd/example_config.hpp"
#include "cvn/tools/log_file.hpp"
#include "cvn/tools/logging.hpp"

namespace cvn::tools::cvnd {

namespace log = platform::log;

std::expected<void, std::string> setup_logging(const Args& args, const std::filesystem::path& configdir) {
  const auto level = log_level(read_config_loglevel(configdir), args.verbose, args.quiet, args.service);
  const bool timestamps = config_log_timestamps(configdir);
  if (!args.service) {
    init_tracing(level, timestamps, true, log::stdout_writer());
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

int run_stack(const Args&) {
  // Seam: the runtime start-up (signal handlers, the shared active flag, corvane::init, the
  // console, the wait for shutdown and the drain) plugs in here.
  log::error("failed to start corvane: the stack runtime start-up is not available in this build");
  return 1;
}

int run(const std::vector<std::string>& argv) {
  auto parsed = Args::try_parse(argv);
  if (!parsed) {
    std::FILE* stream = parsed.error().status == 0 ? stdout : stderr;
    std::fputs(parsed.error().text.c_str(), stream);
    std::fflush(stream);
    return parsed.error().status;
  }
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
  const auto configdir = runtime::resolve_config_dir(explicit_dir);

  if (args.command) {
    auto done = args.command->run(configdir, std::cout);
    std::cout << std::flush;
    if (!done) {
      std::cerr << "cvnd: " << done.error() << "\n" << std::flush;
      return 1;
    }
    return 0;
  }

  if (auto logging = setup_logging(args, configdir); !logging) {
    std::cerr << "cvnd: " << logging.error() << "\n" << std::flush;
    return 1;
  }
  log::info(fmt::format("cvnd {} starting", kVersion));
  return run_stack(args);
}

}  // namespace cvn::tools::cvnd
