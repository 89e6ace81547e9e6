/*
 * Runs the periodic background work in one coroutine: a timer wakes it, the scheduler says which
 * jobs are due, and they are carried out one after another before the next wait. Cleaning is done
 * inline with synchronous file calls, while a save is only requested through a channel. The
 * scheduler measures with the given clock, but file ages are measured against the system's wall
 * clock.
 */
#include "cvn/node/jobs.hpp"

#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/node/job_scheduler.hpp"

#include <variant>

namespace cvn::node {

namespace log = platform::log;

void clean_cache_dir_at(const std::filesystem::path& dir, std::chrono::seconds max_age,
                        std::chrono::system_clock::time_point now) {
  auto names = platform::file::list_dir(dir.string());
  if (!names) return;
  for (const auto& name : *names) {
    // The length is tested on the name alone, before any file status is read.
    if (name.size() != 32) continue;
    const auto path = dir / name;
    auto status = platform::file::lstat(path.string());
    if (!status || status->type != platform::FileType::Regular) continue;
    if (status->modified > now) continue;
    // A file exactly max_age old is kept: at 604800 s it stays, one second later it goes.
    if (now - status->modified <= max_age) continue;
    if (platform::file::unlink(path.string()) && log::enabled(log::Level::Trace))
      log::trace("cleaned cache entry: " + path.string());
  }
}

void clean_cache_dir(const std::filesystem::path& dir, std::chrono::seconds max_age) {
  clean_cache_dir_at(dir, max_age, std::chrono::system_clock::now());
}

asio::awaitable<void> run_jobs(std::filesystem::path cache_dir, std::filesystem::path resources_dir,
                               platform::mpsc::Sender<transport::PersistRequest> persist,
                               platform::ShutdownSignal shutdown, const platform::Clock& clock) {
  // Created before the interval, whose first tick comes at once and finds nothing due; a clean
  // needs 900 s, so three more 300 s ticks.
  JobScheduler scheduler(clock);
  platform::Interval interval(kJobsTick, platform::MissedTickBehavior::Burst, clock);
  platform::Selector select(platform::SelectOrder::RandomStart);
  for (;;) {
    const bool stop = co_await select(
        platform::on(shutdown, [](std::monostate) { return true; }),
        platform::on(interval, [&](platform::Instant) -> asio::awaitable<bool> {
          for (Job job : scheduler.tick()) {
            switch (job) {
              case Job::Clean:
                log::debug("running cache cleanup");
                clean_cache_dir(resources_dir, kResourcesMaxAge);
                clean_cache_dir(cache_dir, kCacheMaxAge);
                break;
              case Job::Persist:
                log::debug("persisting data");
                // Not raced against the shutdown: a save asked for is handed over or the actor is gone.
                (void)co_await persist.send(transport::PersistRequest{});
                break;
            }
          }
          co_return false;
        }));
    if (stop) break;
  }
  log::info("background jobs shutting down");
}

}  // namespace cvn::node
