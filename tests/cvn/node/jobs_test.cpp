/*
 * Checks when the periodic cleaning and saving jobs run and what a clean removes from disk. The
 * scheduler is driven by a clock moved by hand, and the cleaner works on real files in a temporary
 * directory whose modification times are set relative to one fixed moment. The whole job task then
 * runs on a deterministic runtime, where advancing virtual time makes it log, delete files and
 * send save requests into a one-slot channel that the test itself reads. That task has to be
 * started before time is advanced, and the shutdown signal ends it.
 */
#include "cvn/node/job_scheduler.hpp"

#include "cvn/platform/channel.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/node/jobs.hpp"
#include "cvn/test/support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace cvn::node::jobs_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace log = platform::log;

// One scheduler lives through the whole table, so each row builds on the rows before it. The
// 41,400 s step spans 46 clean intervals of 900 s yet yields a single Clean: a late tick reports a
// job once and does not catch up on missed runs. The clean at 86,399 s restarts that interval,
// which is why the last second brings Persist alone.
TEST(JobScheduler, JobsFallDueOnlyOnceTheirIntervalHasFullyPassed) {
  platform::ManualClock clock;
  JobScheduler scheduler(clock);
  struct Step {
    std::chrono::milliseconds advance;
    std::vector<Job> due;
  };
  // Times are since the previous step; the comments give the time since creation.
  const Step steps[] = {
      {899s, {}},                               // 899
      {1s, {Job::Clean}},                       // 900
      {300s, {}},                               // 1,200: 300 after the clean
      {300s, {}},                               // 1,500: 600 after it
      {299'900ms, {}},                          // 1,799.9: 899.9 after the clean
      {100ms, {Job::Clean}},                    // 1,800: 900 after it
      {41'400s, {Job::Clean, Job::Persist}},    // 43,200 s after creation
      {43'199s, {Job::Clean}},                  // 86,399: the persist one second short
      {1s, {Job::Persist}},                     // 86,400
  };
  int i = 0;
  for (const auto& step : steps) {
    clock.advance(step.advance);
    EXPECT_EQ(scheduler.tick(), step.due) << "step " << i;
    ++i;
  }
}

class CacheCleaner : public ::testing::Test {
 protected:
  // A fixed reference time, so ages are exact.
  const std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(1'700'000'000s);

  fs::path make_file(const fs::path& dir, const std::string& name, std::chrono::seconds age) {
    fs::create_directories(dir);
    auto p = dir / name;
    // The temporary stream closes at the end of this statement, so the write is finished before
    // the time is set back; a later flush would make the file young again.
    std::ofstream(p) << "x";
    set_mtime(p, now_ - age, 0);
    return p;
  }
  // Changes only the modification time; UTIME_OMIT leaves the access time as it is. ASSERT_EQ
  // needs a function that returns void, and a failure leaves only this helper, so the calling test
  // runs on.
  static void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t, int flags) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    const timespec times[2] = {{0, UTIME_OMIT}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, flags), 0);
  }

  test::TempDir tmp_;
};

TEST_F(CacheCleaner, RemovesOnlyOldRegularFilesWithThirtyTwoByteNames) {
  const std::string name32(32, 'a');
  const auto resources = tmp_.path() / "resources";
  const auto cache = tmp_.path() / "cache";
  const auto old_res = make_file(resources, name32, 86'401s);
  // The age has to exceed the limit: at 86,400 s the file stays, while old_res, one second older,
  // goes.
  const auto exact = make_file(resources, std::string(32, 'b'), 86'400s);
  const auto short_name = make_file(resources, std::string(31, 'c'), 999'999s);
  const auto long_name = make_file(resources, std::string(33, 'd'), 999'999s);
  // An mtime 60 s ahead of now_ gives a negative age, which has to count as young and not wrap
  // round to a huge one.
  const auto future = make_file(resources, std::string(32, 'e'), -60s);
  // The same age that removes a file from resources is kept here, because the cache directory is
  // cleaned with a longer limit.
  const auto old_cache = make_file(cache, name32, 86'401s);
  const auto very_old_cache = make_file(cache, std::string(32, 'f'), 604'801s);
  // A directory and a link with 32-byte names stay, however old; the link's target too.
  const auto subdir = resources / std::string(32, 'g');
  // The inner directory comes first: creating an entry updates the mtime of its parent and would
  // undo the ageing on the next line.
  fs::create_directories(subdir / "inner");
  set_mtime(subdir, now_ - 999'999s, 0);
  const auto target = make_file(tmp_.path(), "target", 999'999s);
  const auto link = resources / std::string(32, 'h');
  fs::create_symlink(target, link);
  // Without AT_SYMLINK_NOFOLLOW the call would age the target and leave the link itself young, so
  // the link would be kept for the wrong reason.
  set_mtime(link, now_ - 999'999s, AT_SYMLINK_NOFOLLOW);
  // Subdirectories are never entered.
  const auto nested = make_file(cache / "announces", std::string(32, 'i'), 999'999s);

  log::MemorySink sink(log::Level::Trace);
  node::clean_cache_dir_at(resources, node::kResourcesMaxAge, now_);
  node::clean_cache_dir_at(cache, node::kCacheMaxAge, now_);

  EXPECT_FALSE(fs::exists(old_res));
  EXPECT_FALSE(fs::exists(very_old_cache));
  for (const auto& kept : {exact, short_name, long_name, future, old_cache, subdir, target, nested})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(sink.count("cleaned cache entry: " + old_res.string()), 1u);
  // At Trace level two records in all means one for each removed file and none for the entries
  // that were skipped.
  EXPECT_EQ(sink.records().size(), 2u);
}

TEST_F(CacheCleaner, MissingDirectoryIsSilent) {
  log::MemorySink sink(log::Level::Trace);
  node::clean_cache_dir(tmp_.path() / "absent", node::kCacheMaxAge);
  node::clean_cache_dir(tmp_.path() / "absent", node::kResourcesMaxAge);
  EXPECT_TRUE(sink.records().empty());
}

struct JobsRun {
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 11}};
  test::TempDir tmp;
  platform::ShutdownSignal shutdown;
  std::pair<platform::mpsc::Sender<transport::PersistRequest>, platform::mpsc::Receiver<transport::PersistRequest>>
      persist = std::move(*platform::mpsc::channel<transport::PersistRequest>(1));
  platform::JoinHandle<void> task;

  void start() {
    // The task reads time from the runtime's clock, and running until idle lets it reach its first
    // wait before a test moves that clock.
    task = rt.spawn(node::run_jobs(tmp.path() / "cache", tmp.path() / "resources", persist.first, shutdown,
                                      rt.clock()));
    rt.run_until_idle();
  }
};

// The schedule on virtual time: nothing at start, cleans on the 300 s ticks once 900 s have
// passed, one save request after twelve hours, and shutdown ends the task.
TEST(BackgroundJobs, ScheduleOnVirtualTime) {
  log::MemorySink sink(log::Level::Debug);
  JobsRun run;
  const std::string name(32, 'a');
  fs::create_directories(run.tmp.path() / "resources");
  std::ofstream(run.tmp.path() / "resources" / name) << "x";
  const timespec old[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};  // 2001
  ASSERT_EQ(::utimensat(AT_FDCWD, (run.tmp.path() / "resources" / name).c_str(), old, 0), 0);

  run.start();
  EXPECT_EQ(sink.count("running cache cleanup"), 0u);
  run.rt.advance(899s);
  EXPECT_EQ(sink.count("running cache cleanup"), 0u);
  EXPECT_TRUE(fs::exists(run.tmp.path() / "resources" / name));
  run.rt.advance(1s);
  EXPECT_EQ(sink.count("running cache cleanup"), 1u);
  EXPECT_FALSE(fs::exists(run.tmp.path() / "resources" / name));

  // 900 s have passed, so this step of 42,299 s ends at 43,199 s, one second before the save is
  // due.
  run.rt.advance(43'200s - 901s);
  EXPECT_EQ(sink.count("persisting data"), 0u);
  EXPECT_FALSE(run.persist.second.try_recv());
  run.rt.advance(1s);  // 43,200 s
  // 43,200 / 900 = 48 cleans. Unlike the single late tick in the scheduler test, advancing the
  // runtime lets the task wake at each tick on the way.
  EXPECT_EQ(sink.count("running cache cleanup"), 48u);
  EXPECT_EQ(sink.count("persisting data"), 1u);
  EXPECT_TRUE(run.persist.second.try_recv());
  // The first request was taken out above, so the one slot is free for the second; by 86,400 s
  // there have been 96 cleans.
  run.rt.advance(43'200s);
  EXPECT_EQ(sink.count("persisting data"), 2u);
  EXPECT_EQ(sink.count("running cache cleanup"), 96u);

  run.shutdown.trigger();
  run.rt.run_until_idle();
  EXPECT_TRUE(run.task.is_finished());
  EXPECT_EQ(sink.count("background jobs shutting down"), 1u);
}

// A save request waiting for room in the actor's channel is handed over before the task ends.
TEST(BackgroundJobs, ShutdownWaitsForAPendingSaveRequest) {
  log::MemorySink sink(log::Level::Debug);
  JobsRun run;
  // Takes the only slot, so the request due at 43,200 s has to wait for room.
  ASSERT_TRUE(run.persist.first.try_send(transport::PersistRequest{}));
  run.start();
  run.rt.advance(43'200s);
  EXPECT_EQ(sink.count("persisting data"), 1u);
  run.shutdown.trigger();
  run.rt.run_until_idle();
  EXPECT_FALSE(run.task.is_finished());
  EXPECT_TRUE(run.persist.second.try_recv());  // room: the waiting request goes in
  run.rt.run_until_idle();
  EXPECT_TRUE(run.task.is_finished());
  // The first receive took the request put in by the test; this one is the job's own.
  EXPECT_TRUE(run.persist.second.try_recv());
  EXPECT_EQ(sink.count("background jobs shutting down"), 1u);

  // With the actor gone the request is dropped and the task carries on to its end.
  JobsRun closed;
  { auto gone = std::move(closed.persist.second); }
  closed.start();
  closed.rt.advance(43'200s);
  // The failed send at 43,200 s must not end the task; that is left to the shutdown.
  EXPECT_FALSE(closed.task.is_finished());
  closed.shutdown.trigger();
  closed.rt.run_until_idle();
  EXPECT_TRUE(closed.task.is_finished());
}

}  // namespace
}  // namespace cvn::node::jobs_test
