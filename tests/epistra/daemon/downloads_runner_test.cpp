/*
 * Checks that a payload handed to a running daemon is admitted, stored and passed to the hook
 * once, and that the checkpoint of known identities is written on time. A rig drives the runner by
 * virtual time: each step moves the clock 4 s, calls the tick and lets the jobs it started run.
 * The hook script appends to a log file outside the daemon's directory, and that log is the
 * evidence of how often it ran. Starting the rig again replaces the runner but keeps the
 * directory, which is how a restart is played.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runner_rig.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/test/support.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/storage_namespace.hpp"
#include "epistra/message/draft.hpp"

namespace downloads_runner_test {
namespace {

namespace fs = std::filesystem;
namespace msg = epistra::message;
namespace admission = epistra::relay::admission;
namespace mpsc = cvn::platform::mpsc;
using cvn::transport::TransportMessage;
using epistra::daemon::DaemonConfig;
using epistra::daemon::EpistradRunner;
using namespace std::chrono_literals;

// A runner with an on-inbound hook over the fake link actor, on the deterministic runtime's clock.
struct RunnerRig {
  // Declared first and so destroyed last, after the runner that works in it.
  cvn::test::TempDir tmp;
  cvn::test::LinkEngineFixture f{64};
  std::unique_ptr<EpistradRunner> runner;
  fs::path hook_log = tmp.path() / "hook.log";

  fs::path dir() const { return tmp.path() / "epistrad"; }

  RunnerRig() {
    const fs::path script = tmp.path() / "hook.sh";
    // One line per run: the event id, a space, and the hook's first argument, which the test
    // expects to contain the message file's name.
    std::ofstream(script) << "printf '%s %s\\n' \"$EPISTRA_EVENT_ID\" \"$1\" >> '" << hook_log.string() << "'\n";
    EXPECT_TRUE(epistra::daemon::initialize_storage_namespace(dir()).has_value());
    start();
  }
  void start() {
    // The old runner has to be gone before another opens the same store.
    runner.reset();
    DaemonConfig config;
    config.on_inbound = "sh " + (tmp.path() / "hook.sh").string();
    auto made = runner_rig::create_runner(f, dir(), config);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    runner = std::move(*made);
    f.rt.run_until_idle();
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      f.rt.advance(4s);
      runner->tick();
      f.rt.run_until_idle();
    }
  }
};

TEST(DownloadsInTheRunner, AdmittedOnceHookedOnceAcrossARestart) {
  RunnerRig rig;
  EpistradRunner& r = *rig.runner;
  ASSERT_TRUE(r.downloads.store.has_value()) << "the admission store is opened at start";
  const cvn::identity::Identity sender = cvn::identity::Identity::generate();
  const auto from = cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", sender.hash());
  auto draft = msg::EpMessageDraft::create_with_limits(r.delivery_destination().bytes, from.bytes, cvn::Bytes{'t'},
                                                       cvn::Bytes{'h', 'i'}, msg::kMethodPropagated,
                                                       msg::kDefaultMaxBytes, msg::kDefaultMaxFields, rig.f.clock());
  auto signed_message = msg::sign(std::move(*draft), *sender.get_signing_key());
  auto m = msg::SignedEpMessage::finalize(std::move(*signed_message), msg::RecipientStamp::none());
  ASSERT_TRUE(m.has_value());
  // The first 16 wire bytes stay out of the ciphertext and travel in clear as the destination hash
  // in front of it.
  auto sealed = r.identity().encrypt(m->wire().subspan(16));
  ASSERT_TRUE(sealed.has_value());
  cvn::Bytes payload(r.delivery_destination().bytes.begin(), r.delivery_destination().bytes.end());
  payload.insert(payload.end(), sealed->begin(), sealed->end());

  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto [resolutions, resolved] = mpsc::unbounded_channel<admission::AdmissionResolution>();
  admission::AdmissionScope scope;
  std::copy_n(r.identity().hash().bytes.begin(), 16, scope.identity.begin());
  scope.transient_id.fill(0x5A);
  std::vector<admission::DownloadedPropagationMessage> downloaded;
  downloaded.push_back({msg::SharedSlice(cvn::make_shared_bytes(std::move(payload))),
                        admission::DownloadAdmissionToken::issue(generation, scope, resolutions)});
  auto env = r.download_env();
  // Goes straight into the stages, so neither a node nor a transfer is needed.
  r.downloads.queue_downloaded(env, std::move(downloaded));
  rig.ticks(3);

  auto outcome = resolved.try_recv();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<admission::AdmissionOutcome::Admitted>(outcome->outcome.value));
  const std::string id = cvn::platform::hex::encode(m->message_id());
  EXPECT_TRUE(fs::exists(rig.dir() / "storage" / "messages" / (id + ".epm")));
  auto runs = cvn::test::file_lines(rig.hook_log);
  ASSERT_EQ(runs.size(), 1u);
  // The first space at index 64 means an event id of 64 characters.
  EXPECT_EQ(runs[0].find(' '), 64u) << runs[0];
  EXPECT_NE(runs[0].find(id + ".epm"), std::string::npos) << runs[0];
  // Twenty more seconds of ticks give a repeated hook the time to show up.
  rig.ticks(5);
  EXPECT_EQ(cvn::test::file_lines(rig.hook_log).size(), 1u);

  // Destroys the old runner, so r must not be used from here on.
  rig.start();
  rig.ticks(5);
  EXPECT_EQ(cvn::test::file_lines(rig.hook_log).size(), 1u) << "a restart hooks nothing more";
  EXPECT_EQ(rig.runner->downloads.store->admission_count(), 1u);
}

TEST(DownloadsInTheRunner, TheTickWritesTheCheckpointAfter300Seconds) {
  RunnerRig rig;
  const fs::path known = rig.runner->paths().known_identities_path;
  // One entry, so the checkpoint has a single record to write and its size can be checked below.
  rig.runner->known_identities()["00112233445566778899aabbccddeeff"] =
      cvn::identity::Identity::generate().get_public_key();
  rig.ticks(74);  // 296 s
  EXPECT_FALSE(fs::exists(known));
  // Tick 75 lands on 300 s and tick 76 on 304 s, so the check holds whether or not the limit
  // itself already counts.
  rig.ticks(2);  // past 300 s: the job starts and runs
  EXPECT_TRUE(fs::exists(known));
  EXPECT_EQ(fs::file_size(known), epistra::daemon::kKnownIdentityRecordBytes);
}

}  // namespace
}  // namespace downloads_runner_test
