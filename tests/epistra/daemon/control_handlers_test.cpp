/*
 * Checks the daemon's answers to control requests and to "/get", and the small worker pool that
 * runs "/get" jobs. A control request goes in as a link id, a hashed path and a payload, and comes
 * out as reply bytes plus, for accepted requests, a command on a channel; the tests read both
 * ends. A "/get" runs on a blocking thread while the test holds the pending side of the deferred
 * request, so the answer, its feedback and the join must happen in that order. The pool tests park
 * workers on latches, which makes capacity and shutdown observable without sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cvn/crypto/sha.hpp"
#include "cvn/linkengine/deferred_request.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/runtime.hpp"
#include "cvn/test/support.hpp"
#include "epistra/daemon/epistrad_control.hpp"
#include "epistra/daemon/epistrad_pn.hpp"
#include "epistra/daemon/handlers.hpp"
#include "epistra/propagation/propagation_node.hpp"

namespace epistra::daemon::control_handlers_test {
namespace {

namespace hex = cvn::platform::hex;
namespace log = cvn::platform::log;
namespace mpsc = cvn::platform::mpsc;
using cvn::linkengine::DeferredResponseOutcome;
using cvn::platform::Runtime;

// One repeated byte makes a whole 16-byte id, so ids built from different numbers always differ
// and those from the same number always match.
std::array<std::uint8_t, 16> fill16(std::uint8_t n) {
  std::array<std::uint8_t, 16> h{};
  h.fill(n);
  return h;
}
cvn::Bytes bytes16(std::uint8_t n) { return cvn::Bytes(16, n); }
// Handlers receive a path as its truncated hash, not as text. The hash covers exactly the
// characters of the view, with no terminating zero.
cvn::link::PathHash path_of(std::string_view path) {
  return cvn::crypto::truncated_hash(cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
}

// The control destination's handler over an identified-links map and a snapshot the test fills.
struct ControlRig {
  // Link 1 carries the daemon's own identity and link 2 the identity 0x0B. Link 3 is deliberately
  // never inserted, which is how the rows below get an unidentified requester.
  ControlRig() {
    // The daemon's own identity with `control_allowed` empty; 0x0B identified but not allowed.
    context.snapshot->control_allowed = control_allowed_list(own, {});
    // 0x70 is the sole known peer, so 0x71 serves as the unknown one.
    context.snapshot->peers = {cvn::wire::DestHash(fill16(0x70))};
    context.links->links.emplace(cvn::wire::LinkId(fill16(1)), own);
    context.links->links.emplace(cvn::wire::LinkId(fill16(2)), cvn::wire::IdentityHash(fill16(0x0B)));
  }
  // An empty result means the request gets no reply at all, which differs from a reply that
  // carries an error code. Commands don't show up here; they have to be read from `commands`.
  std::optional<cvn::Bytes> ask(std::uint8_t link, std::string_view path, cvn::Bytes data = {}) {
    return answer_control_request(context, cvn::wire::LinkId(fill16(link)), path_of(path), data);
  }
  cvn::wire::IdentityHash own{fill16(0x0A)};
  // Must stay above `context` and `commands`: members are initialised in declaration order, and
  // those two take their channel ends from this pair.
  std::pair<mpsc::UnboundedSender<ControlCommand>, mpsc::UnboundedReceiver<ControlCommand>> channel =
      mpsc::unbounded_channel<ControlCommand>();
  ControlRequestContext context{.links = std::make_shared<cvn::linkengine::IdentifiedLinks>(),
                                .snapshot_mutex = std::make_shared<std::mutex>(),
                                .snapshot = std::make_shared<ControlSnapshot>(),
                                .commands = channel.first};
  // Optional so that a test can destroy the receiving end with `reset()` and see what a request
  // gets once nobody reads the queue.
  std::optional<mpsc::UnboundedReceiver<ControlCommand>> commands{std::move(channel.second)};
};

// The rows also pin the order of the checks. An unknown path on an unidentified link still gets
// ccf0, so identity is judged before the path. Fifteen bytes of 0x70 get ccf4 rather than ccfd, so
// the payload length is judged before the peer is looked up.
TEST(ControlRequest, RepliesAndCommands) {
  ControlRig rig;
  const cvn::Bytes known = bytes16(0x70);
  const cvn::Bytes unknown = bytes16(0x71);
  const struct {
    const char* name;
    std::uint8_t link;
    std::string_view path;
    cvn::Bytes data;
    std::optional<std::string> reply;  // hex
    std::optional<std::uint8_t> command;
  } rows[] = {
      {"unidentified link", 3, kControlStatsPath, {}, "ccf0", std::nullopt},
      {"identity not allowed", 2, kControlSyncPath, known, "ccf1", std::nullopt},
      {"own identity, no statistics yet", 1, kControlStatsPath, {}, "c0", std::nullopt},
      {"sync, 15 bytes", 1, kControlSyncPath, cvn::Bytes(15, 0x70), "ccf4", std::nullopt},
      {"sync, 17 bytes", 1, kControlSyncPath, cvn::Bytes(17, 0x70), "ccf4", std::nullopt},
      {"sync, no payload", 1, kControlSyncPath, {}, "ccf4", std::nullopt},
      {"sync, unknown peer", 1, kControlSyncPath, unknown, "ccfd", std::nullopt},
      {"sync, known peer", 1, kControlSyncPath, known, "c3", ControlCommand::kSync},
      {"unpeer, 15 bytes", 1, kControlUnpeerPath, cvn::Bytes(15, 0x70), "ccf4", std::nullopt},
      {"unpeer, unknown peer", 1, kControlUnpeerPath, unknown, "ccfd", std::nullopt},
      {"unpeer, known peer", 1, kControlUnpeerPath, known, "c3", ControlCommand::kUnpeer},
      {"unknown path", 1, "/pn/other", known, std::nullopt, std::nullopt},
      {"unknown path, unidentified", 3, "/pn/other", {}, "ccf0", std::nullopt},
  };
  for (const auto& row : rows) {
    // A new sink for each row keeps the log counts below from including earlier rows.
    log::MemorySink sink;
    const auto reply = rig.ask(row.link, row.path, row.data);
    ASSERT_EQ(reply.has_value(), row.reply.has_value()) << row.name;
    if (reply) {
      EXPECT_EQ(hex::encode(*reply), *row.reply) << row.name;
    }
    // Read on every row, including those that expect nothing, so a command queued by a refused
    // request fails in its own row.
    auto command = rig.commands->try_recv();
    ASSERT_EQ(command.has_value(), row.command.has_value()) << row.name;
    if (command) {
      EXPECT_EQ(command->kind, *row.command) << row.name;
      EXPECT_EQ(command->peer, cvn::wire::DestHash(fill16(0x70))) << row.name;
    }
    // Only the unknown path ends without a reply. It has to leave exactly one log entry, and that
    // entry holds the hash in hex because the handler never sees the path's text.
    if (!row.reply) {
      ASSERT_EQ(sink.count("control: unknown request path"), 1u) << row.name;
      EXPECT_EQ(sink.find("control: unknown request path")->field("path"), hex::encode(path_of(row.path)));
    }
  }
}

TEST(ControlRequest, StatisticsAndClosedQueue) {
  ControlRig rig;
  // The stored statistics go out byte for byte: 0x80 in the snapshot is "80" in the reply, where
  // an unset snapshot gave c0.
  rig.context.snapshot->statistics = cvn::Bytes{0x80};
  EXPECT_EQ(hex::encode(*rig.ask(1, kControlStatsPath)), "80");
  // The runner no longer takes commands.
  rig.commands.reset();
  // A known peer with a full 16-byte payload passes the earlier checks, so ccfe can only come from
  // the failed hand-over to the queue.
  const cvn::Bytes known = bytes16(0x70);
  EXPECT_EQ(hex::encode(*rig.ask(1, kControlSyncPath, known)), "ccfe");
  EXPECT_EQ(hex::encode(*rig.ask(1, kControlUnpeerPath, known)), "ccfe");
}

TEST(ControlRequest, AllowedListPutsOwnFirstOnce) {
  const cvn::wire::IdentityHash own(fill16(1));
  // The own identity is 1 and the configured list is 2, 1, 2, 3. Own goes first, its second
  // appearance and the repeated 2 are dropped, and the rest keep their order: 1, 2, 3.
  const auto list = control_allowed_list(own, {fill16(2), fill16(1), fill16(2), fill16(3)});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], own);
  EXPECT_EQ(list[1], cvn::wire::IdentityHash(fill16(2)));
  EXPECT_EQ(list[2], cvn::wire::IdentityHash(fill16(3)));
}

// --- "/get" ---

struct Relay {
  // Declared before `node`, so on destruction this holder lets go of the node before the directory
  // with its storage is removed.
  cvn::test::TempDir dir;
  std::shared_ptr<propagation::SharedPropagationNode> node;
  Relay() {
    propagation::PropagationNodeSettings s;
    s.storage_limit = 1'000'000;
    s.message_expiry = 2'592'000;
    s.max_message_size = 100'000;
    s.sync_transfer_limit = 100'000;
    auto opened = propagation::PropagationNode::with_storage(s, {}, (dir.path() / "relay").string());
    // A constructor can't use the fatal gtest assertions, which return from the function, so a
    // failed open is thrown instead.
    if (!opened) throw std::runtime_error(opened.error().message());
    node = std::make_shared<propagation::SharedPropagationNode>(std::move(*opened));
  }
};

// One "/get" answered by the worker body on a thread of its own, as on the blocking pool; the
// test plays the link manager: it reads the answer and reports its fate.
struct GetRig {
  GetRig() {
    // The two channel halves are made together and then moved into separate optionals, which can
    // stay empty until this body runs.
    auto [tx, rx] = mpsc::unbounded_channel<std::uint64_t>();
    served_tx.emplace(std::move(tx));
    served.emplace(std::move(rx));
  }
  // Distinguishes three endings: nothing handed back, an answer without a response, and an answer
  // with response bytes.
  struct Answer {
    bool answered = false;  // the worker handed an answer to the manager
    std::optional<cvn::Bytes> response;
  };
  // Plays one request from reservation to join. The responder half goes into the job and the
  // pending half stays here, where the test either closes it up front or waits for the resolution
  // and sends `fate` back.
  Answer serve(std::optional<cvn::wire::IdentityHash> requester, const cvn::wire::LinkId& link, bool cancel_first,
               DeferredResponseOutcome fate = DeferredResponseOutcome::ResponseSent) {
    auto notify = std::make_shared<cvn::platform::Notify>();
    auto reserved = cvn::linkengine::deferred_request::reserve(16, 1'000'000, notify, rt.clock());
    EXPECT_TRUE(reserved.has_value());
    auto& pending = reserved->second;
    // Closing before the worker is spawned rules out a race: the worker finds the request already
    // given up from its first step.
    if (cancel_first) pending.close(DeferredResponseOutcome::LinkClosed);
    PnGetJob job{.responder = std::move(reserved->first),
                 .requester = requester,
                 .data = cvn::Bytes{0x92, 0xC0, 0xC0},
                 .link_id = link,
                 .ingress = ingress,
                 .snapshot_mutex = snapshot_mutex,
                 .snapshot = snapshot,
                 .node = relay.node,
                 .served = *served_tx};
    // The lambda is mutable because its body moves the job out again into `serve_pn_get`.
    auto worker = rt.spawn_blocking([job = std::move(job)]() mutable { serve_pn_get(std::move(job)); });
    Answer answer;
    // Skipped for a cancelled request, since waiting for a notification that may never come would
    // hang the test.
    if (!cancel_first) {
      rt.block_on(notify->notified());
      auto resolution = pending.try_recv();
      if (resolution) {
        answer.answered = true;
        // Any other kind of outcome leaves `response` empty while `answered` stays true.
        if (const auto* r = std::get_if<cvn::linkengine::RequestOutcome::Response>(&resolution->outcome.value)) {
          answer.response = r->response;
        }
        (void)std::move(resolution->feedback).send(fate);
      }
    }
    // After the join the worker no longer touches the snapshot or the served channel, so callers
    // may change the one and read the other without locking.
    EXPECT_TRUE(worker.join_blocking().has_value());
    return answer;
  }
  Runtime rt{cvn::test::small_runtime()};
  // Declared before `ingress`, whose construction takes this clock.
  cvn::platform::ManualClock clock;
  Relay relay;
  std::shared_ptr<SharedPnInboundRuntime> ingress = std::make_shared<SharedPnInboundRuntime>(
      propagation::PnInboundLimits{}, std::vector<PnHash16>{}, std::uint64_t{1000}, clock);
  std::shared_ptr<std::mutex> snapshot_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<ControlSnapshot> snapshot = std::make_shared<ControlSnapshot>();
  std::optional<mpsc::UnboundedSender<std::uint64_t>> served_tx;
  std::optional<mpsc::UnboundedReceiver<std::uint64_t>> served;
};

// Without authentication the allowed list is not consulted, so a stranger is served too, yet an
// identity is still required. With authentication both a missing identity and an unlisted one end
// in ccf1.
TEST(PnGet, WhoIsServed) {
  GetRig rig;
  const auto allowed = cvn::identity::Identity::generate();
  const auto stranger = cvn::identity::Identity::generate();
  rig.snapshot->allowed = {allowed.hash()};
  const cvn::wire::LinkId link(fill16(5));
  const struct {
    const char* name;
    bool auth;
    const cvn::identity::Identity* requester;
    std::optional<std::string> reply;  // hex; none: answered without response
  } rows[] = {
      {"unidentified, no authentication", false, nullptr, "ccf0"},
      {"unidentified, authentication", true, nullptr, "ccf1"},
      {"not in the allowed list", true, &stranger, "ccf1"},
      {"allowed", true, &allowed, "90"},
      {"anyone without authentication", false, &stranger, "90"},
  };
  for (const auto& row : rows) {
    rig.snapshot->auth_required = row.auth;
    std::optional<cvn::wire::IdentityHash> requester;
    if (row.requester != nullptr) requester = row.requester->hash();
    const auto answer = rig.serve(requester, link, false);
    EXPECT_TRUE(answer.answered) << row.name;
    ASSERT_EQ(answer.response.has_value(), row.reply.has_value()) << row.name;
    if (answer.response) {
      EXPECT_EQ(hex::encode(*answer.response), *row.reply) << row.name;
    }
  }
  // The list reply serves no message, so nothing is counted.
  EXPECT_FALSE(rig.served->try_recv().has_value());
}

TEST(PnGet, BlockedLinkAndCancelledRequest) {
  GetRig rig;
  const auto allowed = cvn::identity::Identity::generate();
  rig.snapshot->allowed = {allowed.hash()};
  // A link whose relayed transfer failed validation is blocked: no response, whoever asks.
  const PnHash16 link = fill16(6);
  const PnHash16 peer = fill16(9);
  // Drives the link through a full transfer to get it blocked: accept, start, completion with the
  // 100 bytes announced, then a verdict of invalid stamp under the token of the returned job. The
  // last assertion confirms the block before any request is served.
  rig.ingress->with([&](PnInboundRuntime& rt) {
    PnResourceHash resource{};
    resource.fill(1);
    ASSERT_TRUE(rt.accept_resource(link, resource, 100, peer));
    rt.on_resource_event(cvn::linkengine::LinkResourceEvent{cvn::wire::LinkId(link), resource, false,
                                                            cvn::linkengine::LinkResourceEvent::Started{1, 1}});
    auto job = rt.on_resource_completed(cvn::Bytes(100, 0x11), link, resource);
    ASSERT_TRUE(job.has_value());
    ASSERT_TRUE(rt.conclude_validation(job->token, link, PnValidationOutcome::InvalidStamp).has_value());
    ASSERT_TRUE(rt.blocked_links().contains(link));
  });
  for (bool auth : {false, true}) {
    rig.snapshot->auth_required = auth;
    const auto answer = rig.serve(allowed.hash(), cvn::wire::LinkId(link), false);
    EXPECT_TRUE(answer.answered);
    EXPECT_FALSE(answer.response.has_value()) << "auth " << auth;
    // Elsewhere an unidentified requester gets an error code. Here even that is withheld, so the
    // block is checked ahead of identity.
    EXPECT_FALSE(rig.serve(std::nullopt, cvn::wire::LinkId(link), false).response.has_value());
  }
  // A request the manager already gave up on gets nothing handed back.
  const auto gone = rig.serve(allowed.hash(), cvn::wire::LinkId(fill16(7)), true);
  // Link 7 was never blocked, so the missing answer is due to the cancellation alone.
  EXPECT_FALSE(gone.answered);
}

// --- the pool ---

TEST(PnGetWorkers, FifthIsRefusedAndShutdownWaitsForRunningOnes) {
  // Six blocking threads are more than the pool admits, so a refusal comes from the pool's own
  // limit and not from a lack of threads.
  Runtime real(Runtime::Options{.worker_threads = 1, .blocking_threads = 6});
  // The shutdown task runs here, apart from the workers, so the test decides when it advances and
  // can catch it waiting.
  Runtime driven(Runtime::Deterministic{.seed = 3});
  auto pool = PnGetWorkers::make_default();
  std::latch go(1);
  std::atomic<int> ended{0};
  auto body = [&go, &ended] {
    go.wait();
    ended.fetch_add(1);
  };
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(PnGetWorkers::spawn(pool, real, body)) << i;
  EXPECT_FALSE(PnGetWorkers::spawn(pool, real, body)) << "a fifth while four run";
  go.count_down();
  // Waiting on the end watches leaves the finished handles in the pool's list, which the size
  // check further down relies on.
  for (auto& worker : pool.state->workers) real.block_on(worker.end_watch().finished());
  EXPECT_EQ(ended.load(), 4);

  // Two serving while shutdown starts: it waits for both, and nothing new starts meanwhile.
  std::latch release(1);
  std::atomic<int> served{0};
  auto serving = [&release, &served] {
    release.wait();
    served.fetch_add(1);
  };
  EXPECT_TRUE(PnGetWorkers::spawn(pool, real, serving));
  EXPECT_TRUE(PnGetWorkers::spawn(pool, real, serving));
  EXPECT_EQ(pool.state->workers.size(), 2u) << "finished handles are collected by the next spawn";
  // Watches are taken before shutdown starts, because closing empties the list they come from.
  std::vector<cvn::platform::TaskEndWatch> watches;
  for (auto& worker : pool.state->workers) watches.push_back(worker.end_watch());
  auto closing = driven.spawn(PnGetWorkers::close_and_join(pool));
  driven.run_until_idle();
  EXPECT_FALSE(closing.is_finished());
  EXPECT_TRUE(pool.state->closed);
  // Only two workers are running, so there is room; the closed flag alone causes this refusal.
  EXPECT_FALSE(PnGetWorkers::spawn(pool, real, serving)) << "refused while shutdown waits";
  release.count_down();
  // Both workers must have ended on the real runtime before the driven one is stepped again, or
  // the shutdown task could still be waiting when it goes idle.
  for (auto& watch : watches) real.block_on(watch.finished());
  driven.run_until_idle();
  EXPECT_TRUE(closing.is_finished());
  EXPECT_EQ(served.load(), 2);
  EXPECT_TRUE(pool.state->workers.empty());
  EXPECT_FALSE(PnGetWorkers::spawn(pool, real, serving)) << "closed for good";
}

TEST(PnGetWorkers, FailedWorkerIsReportedAtShutdown) {
  Runtime real(cvn::test::small_runtime());
  auto pool = PnGetWorkers::make_default();
  // The spawn succeeds although the body throws, because the exception surfaces only when the
  // worker is joined.
  ASSERT_TRUE(PnGetWorkers::spawn(pool, real, [] { throw std::runtime_error("disk gone"); }));
  // The sink may be installed after the worker has already failed: the entry is written during the
  // join in `close_and_join`.
  log::MemorySink sink;
  real.block_on(PnGetWorkers::close_and_join(pool));
  ASSERT_EQ(sink.count("PN get worker failed during shutdown"), 1u);
  EXPECT_NE(sink.find("PN get worker failed during shutdown")->field("error")->find("disk gone"), std::string::npos);
}

}  // namespace
}  // namespace epistra::daemon::control_handlers_test
