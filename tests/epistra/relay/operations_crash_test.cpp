// Relay store publication and retirement killed with SIGKILL: at every flush and rename in turn,
// and at random moments in loops of many calls. After each kill the store is reopened as the relay
// node opens it and must hold exactly what the finished calls promised.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "cvn/test/kill_loop.hpp"
#include "store_fixture.hpp"

namespace epistra::relay::propagation_store_v2::operations_crash_test {
namespace {

using namespace store_fixture;

// Killed tells the caller that step k exists in the call; Finished means the call made fewer than
// k steps, so raising k further would test nothing new.
enum class Ending { Killed, Finished };

// Runs `op` in a child whose flushes and renames are counted; the k-th kills the child before it
// happens. Finished when `op` returned success without reaching the k-th.
Ending run_killed_at(int k, const std::function<bool(const strict::DurableOps&)>& op) {
  const pid_t pid = ::fork();
  // The child shares the store's files with the parent but not its memory, so the step counter
  // starts at zero in each child. It leaves through _exit, which skips the test program's own exit
  // handling.
  if (pid == 0) {
    int step = 0;
    const auto& sys = strict::DurableOps::system();
    auto count = [&] {
      if (++step == k) ::kill(::getpid(), SIGKILL);
    };
    // The comma runs count before the real operation, so step k itself never happens: with k = 1
    // the child dies with nothing flushed or renamed. Flushes and renames share one counter;
    // statfs_type is not counted.
    const strict::DurableOps ops{
        .fsync = [&](const cvn::platform::Fd& fd) { return count(), sys.fsync(fd); },
        .rename = [&](const std::string& a, const std::string& b) { return count(), sys.rename(a, b); },
        .statfs_type = sys.statfs_type,
    };
    ::_exit(op(ops) ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by another signal or a nonzero exit code falls through to the expectation below, which
  // records the failure but still returns Finished. The caller therefore has to look at
  // HasFailure.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return Ending::Killed;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "step " << k << ": status " << status;
  return Ending::Finished;
}

// The store's files without the crash-safe writer's temporary files.
std::set<std::string> settled_names(const Store& s) {
  std::set<std::string> out;
  for (const auto& n : s.names()) {
    // A kill between writing a temporary file and renaming it leaves that file behind. Dropping
    // such names lets the rest be compared with the exact sets of the state table.
    if (n.find(".tmp-") == std::string::npos) out.insert(n);
  }
  return out;
}

void copy_store(const Store& from, const Store& to) {
  // The target goes first, so that a file present in `to` but not in `from` cannot survive and
  // blur the copied state.
  fs::remove_all(to.v2);
  fs::copy(from.v2, to.v2, fs::copy_options::recursive);
}

TEST(RelayStoreCrash, KilledAtEveryFlushAndRenameLeavesARowOfTheStateTable) {
  const Message m = message(3, 2048);
  const std::string N = m.name();
  // A throwaway store is enough to learn the index's file name, because it follows from the
  // manifest and the directory part is cut off.
  const std::string H = [&] {
    Store s;
    return fs::path(*index_path(s.path(N), m.manifest)).filename().string();
  }();
  const std::set<std::string> committed = {N, N + ".entry", H};

  for (const bool retiring : {false, true}) {
    std::vector<std::string> rows;
    // Each pass starts from new stores and lets the call get one step further than the pass
    // before, until a call finishes without being killed.
    for (int k = 1;; ++k) {
      SCOPED_TRACE((retiring ? "retire killed at step " : "publish killed at step ") + std::to_string(k));
      Store store(true);
      // Reopening reconciles the store and so changes its files. The twin keeps a copy of the raw
      // state after the kill, on which the repeated call is tried.
      Store twin(true);
      const std::string object = store.path(N);
      if (retiring) {
        ASSERT_TRUE(publish_object(object, m.manifest, m.bytes));
      }
      const Ending ending = run_killed_at(k, [&](const strict::DurableOps& ops) {
        return retiring ? retire_object(object, ops).has_value()
                        : publish_object(object, m.manifest, m.bytes, ops).has_value();
      });
      // Failures inside run_killed_at are not fatal there; going on would judge a store whose
      // child ended in an unexpected way.
      if (::testing::Test::HasFailure()) return;

      // The row of the state table the kill left.
      const auto files = settled_names(store);
      std::string row;
      if (files.empty()) {
        row = retiring ? "retired" : "absent";
      } else if (files == std::set<std::string>{N} || files == std::set<std::string>{N, N + ".entry"}) {
        // An object with or without its manifest, but with no index, is not committed. A
        // retirement must not pass through this row, since its deletion record is in place before
        // the index goes.
        row = "orphan";
        EXPECT_FALSE(retiring);
      } else if (files == committed) {
        // A retirement killed before its record is renamed into place also lands here, with the
        // message still fully committed.
        row = "committed";
      } else if (files.contains(N + ".delete")) {
        row = "retiring";
        EXPECT_TRUE(retiring);
        // Beside the record, whichever of the three committed files have not been removed yet may
        // remain, and nothing else.
        for (const auto& f : files) EXPECT_TRUE(committed.contains(f) || f == N + ".delete") << f;
      } else {
        ADD_FAILURE() << "no row of the state table: " << ::testing::PrintToString(files);
      }
      rows.push_back(row);

      // This copy must precede the reopen below, which would finish a pending deletion and hide
      // the state the kill left.
      copy_store(store, twin);
      auto reopened = reopen(store);
      ASSERT_TRUE(reopened) << reopened.error();
      if (row == "committed") {
        ASSERT_EQ(reopened->committed.size(), 1u);
        EXPECT_EQ(reopened->committed.begin()->second, m.bytes);
      } else {
        EXPECT_TRUE(reopened->committed.empty()) << row;
      }
      if (retiring && row == "retiring") {
        EXPECT_TRUE(settled_names(store).empty()) << "reconciled";
      }

      // Repeating the call on the state the kill left finishes it.
      if (retiring) {
        auto again = retire_object(twin.path(N));
        if (!again) {
          // A refusal is accepted just when the kill came after everything was removed. In the
          // committed and retiring rows the repeated call has to succeed.
          EXPECT_TRUE(row == "retired" && again.error().kind() == IoError::Kind::NotFound);
        }
        auto after = reopen(twin);
        ASSERT_TRUE(after) << after.error();
        EXPECT_TRUE(after->committed.empty());
        EXPECT_TRUE(settled_names(twin).empty());
      } else {
        // The repeat is a new admission of the same bytes. After an absent or orphan row it
        // becomes the committed copy; after a committed row the first admission's path is
        // returned.
        const Message repeat = admission_of(m.bytes);
        auto again = publish_object(twin.path(repeat.name()), repeat.manifest, repeat.bytes);
        ASSERT_TRUE(again) << again.error().message();
        auto after = reopen(twin);
        ASSERT_TRUE(after) << after.error();
        ASSERT_EQ(after->committed.size(), 1u);
        EXPECT_EQ(after->committed.begin()->second, m.bytes);
        if (row == "committed") {
          EXPECT_EQ(again->object, twin.path(N)) << "the committed copy comes back";
        }
      }
      // The test comes after the checks, so the state left by a call that ran to its end is judged
      // like the others.
      if (ending == Ending::Finished) break;
      ASSERT_LT(k, 100) << "the call never finished";
    }
    // Every step reached, in the order the table gives.
    const std::vector<std::string> expected_order =
        retiring ? std::vector<std::string>{"committed", "retiring", "retired"}
                 : std::vector<std::string>{"absent", "orphan", "committed"};
    // Neighbouring equal rows collapse into one: absent, absent, orphan, committed becomes absent,
    // orphan, committed. A state that came back later would appear twice and fail the comparison.
    std::vector<std::string> seen;
    for (const auto& r : rows) {
      if (seen.empty() || seen.back() != r) seen.push_back(r);
    }
    EXPECT_EQ(seen, expected_order) << ::testing::PrintToString(rows);
  }
}

std::string seed_bytes(std::uint32_t seed) {
  std::string out(4, '\0');
  // The bytes are in the machine's own order, which is enough because seeds_of decodes them on the
  // same machine.
  std::memcpy(out.data(), &seed, 4);
  return out;
}

std::vector<std::uint32_t> seeds_of(const std::string& reports) {
  // The division drops an incomplete last report: 10 bytes give 2 seeds and the last 2 bytes are
  // ignored.
  std::vector<std::uint32_t> out(reports.size() / 4);
  std::memcpy(out.data(), reports.data(), out.size() * 4);
  return out;
}

constexpr std::size_t kLoopMessageBytes = 1500;

// The seed alone stands for the whole message, so the checks can rebuild the expected bytes from a
// reported number.
Message loop_message(std::uint32_t seed) { return message(seed, kLoopMessageBytes); }

std::chrono::microseconds kill_spread(const std::function<void(int)>& one_call) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) one_call(i);
  // The result is three times the mean of four calls, kept within 500 and 30,000 microseconds: a
  // mean of 2,000 gives 6,000, a mean of 100 gives 300 and is raised to 500, and 20,000 gives
  // 60,000 and is cut to 30,000.
  const auto per = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0) / 4;
  return std::chrono::microseconds(std::clamp<std::int64_t>(3 * per.count(), 500, 30'000));
}

// A child publishes new messages and republishes committed ones (new admissions of the same
// bytes), acknowledging each finished call; killed 200 times at random moments.
TEST(RelayStoreCrash, SigkillLoopWhilePublishingKeepsEveryAcknowledgedMessage) {
  // A fresh store every 25 kills keeps each reopen's walk short.
  std::unique_ptr<Store> store;
  // These seeds belong to the current store and are cleared with it; otherwise the next check
  // would look for messages of a store already replaced.
  std::vector<std::uint32_t> acked;
  std::uint32_t next_seed = 1;
  auto fresh_store = [&] {
    store = std::make_unique<Store>(true);
    acked.clear();
    // The child picks from acked with a modulo, so the list must not be empty when a round starts.
    for (int i = 0; i < 3; ++i) {
      const Message m = loop_message(next_seed);
      ASSERT_TRUE(publish_object(store->path(m.name()), m.manifest, m.bytes));
      acked.push_back(next_seed++);
    }
  };
  fresh_store();
  const auto spread = kill_spread([&](int) {
    const Message m = loop_message(next_seed++);
    ASSERT_TRUE(publish_object(store->path(m.name()), m.manifest, m.bytes));
  });
  std::mt19937 pick(7);
  int republished = 0;
  int kills_after_a_republish = 0;
  cvn::test::run_kill_loop(
      {.rounds = 200, .seed = 20261218, .max_delay = spread},
      [&](const cvn::test::KillChild& child) {
        for (int n = 0;; ++n) {
          // Every other call, the first included, republishes a message acknowledged earlier (a new
          // admission of it): each round acknowledges one at least, however early the kill lands.
          const std::uint32_t seed = n % 2 == 0 ? acked[pick() % acked.size()] : next_seed + 1000 + n;
          const Message m = loop_message(seed);
          if (!publish_object(store->path(m.name()), m.manifest, m.bytes)) ::_exit(6);
          // The report follows the successful return. A kill between the two leaves a stored
          // message that was not acknowledged, which the check below tolerates; the reverse order
          // could promise an unfinished one.
          child.report(seed_bytes(seed));
          if (n == 0) child.ready();
        }
      },
      [&](int round, const std::string& reports) {
        auto reopened = reopen(*store);
        ASSERT_TRUE(reopened) << "kill " << round << ": " << reopened.error();
        const auto seeds = seeds_of(reports);
        for (auto seed : seeds) {
          // A seed already in the list can only come from the child's even calls, so it counts as
          // a republication.
          if (std::find(acked.begin(), acked.end(), seed) == acked.end()) {
            acked.push_back(seed);
          } else {
            ++republished;
          }
        }
        if (seeds.size() >= 2) ++kills_after_a_republish;
        // This jumps past each seed the child may have used, including that of a call cut short.
        // With next_seed 8 and 5 reports, the new seeds were 1009 and 1011, perhaps 1013
        // unreported, and next_seed becomes 1077.
        next_seed += 1000 + static_cast<std::uint32_t>(seeds.size()) + 64;
        for (auto seed : acked) {
          const Message m = loop_message(seed);
          // The lookup goes by transient id because a message may have been admitted more than
          // once under different object names.
          auto found = reopened->committed.find(m.manifest.transient_id);
          ASSERT_NE(found, reopened->committed.end()) << "kill " << round << ": acknowledged message " << seed << " lost";
          ASSERT_EQ(found->second, m.bytes) << "kill " << round;
        }
        if (round % 25 == 24) fresh_store();
      });
  EXPECT_GT(republished, 0);
  RecordProperty("acknowledged_republications", republished);
  RecordProperty("kills_after_a_republication", kills_after_a_republish);
}

// A child retires committed messages one after another, acknowledging each; killed 200 times.
TEST(RelayStoreCrash, SigkillLoopWhileRetiringRemovesEveryAcknowledgedMessage) {
  Store store(true);
  std::vector<std::uint32_t> live;
  std::uint32_t next_seed = 1;
  auto refill = [&] {
    while (live.size() < 12) {
      const Message m = loop_message(next_seed);
      ASSERT_TRUE(publish_object(store.path(m.name()), m.manifest, m.bytes));
      live.push_back(next_seed++);
    }
  };
  refill();
  auto object_of = [&](std::uint32_t seed) {
    // The path is read from the index at the time of the call. The name "x" merely supplies the
    // objects directory.
    return *indexed_object(*index_path(store.path("x"), loop_message(seed).manifest));
  };
  const auto spread = kill_spread([&](int) {
    ASSERT_TRUE(retire_object(object_of(live.front())));
    live.erase(live.begin());
  });
  // The timing calls used up four messages, so the list is brought back to twelve before the first
  // round.
  refill();
  std::vector<std::uint32_t> retired;
  cvn::test::run_kill_loop(
      {.rounds = 200, .seed = 20261219, .max_delay = spread},
      [&](const cvn::test::KillChild& child) {
        for (std::size_t n = 0;; ++n) {
          if (n < live.size()) {
            if (!retire_object(object_of(live[n]))) ::_exit(6);
            // Reporting after the retirement returns means that each reported seed is a finished
            // call, whose message must not come back.
            child.report(seed_bytes(live[n]));
          } else {
            ::pause();
          }
          if (n == 0) child.ready();
        }
      },
      [&](int round, const std::string& reports) {
        auto reopened = reopen(store);
        ASSERT_TRUE(reopened) << "kill " << round << ": " << reopened.error();
        const auto acked = seeds_of(reports);
        retired.insert(retired.end(), acked.begin(), acked.end());
        // The list grows over all rounds, so an old retirement undone by a later reopen is caught
        // too. Seeds are not reused, so a new message cannot take the place of a retired one.
        for (auto seed : retired) {
          EXPECT_FALSE(reopened->committed.contains(loop_message(seed).manifest.transient_id))
              << "kill " << round << ": acknowledged retirement of " << seed << " undone";
        }
        std::vector<std::uint32_t> still;
        for (auto seed : live) {
          const Message m = loop_message(seed);
          auto found = reopened->committed.find(m.manifest.transient_id);
          // A missing message may be one whose retirement was reported, or one whose call was cut
          // off and then finished by the reopen. Both leave the list; a message still present must
          // be intact.
          if (found == reopened->committed.end()) continue;
          ASSERT_EQ(found->second, m.bytes) << "kill " << round;
          still.push_back(seed);
        }
        live = std::move(still);
        refill();
      });
  RecordProperty("acknowledged_retirements", static_cast<int>(retired.size()));
}

}  // namespace
}  // namespace epistra::relay::propagation_store_v2::operations_crash_test
