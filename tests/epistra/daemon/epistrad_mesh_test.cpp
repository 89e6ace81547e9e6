// Three built daemons A - R - C in three namespaces, joined by two veth pairs with a subnet each: R
// a relay node whose stack serves TCP on both links with transport on, A and C its TCP clients that
// name R's relay as their outbound node. One-shot sends run in A's namespace as clients of A's
// shared instance, each with a daemon directory of its own. Both links lose packets where a test
// asks for it (netem on every end, where the kernel has it), so the traffic sees retransmissions
// on both hops.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cvn/platform/runtime.hpp"
#include "mesh_rig.hpp"

namespace epistrad_mesh_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvn::platform::Runtime;
using cvn::test::CvndNode;
using cvn::test::exited;
using namespace epistrad_mesh_rig;

const std::string kOpportunistic = "across the relay, opportunistically";

// An opportunistic send and a 20 KiB direct send (a link resource) from A to C through R: both
// exit 0, and each message is in C's `storage/messages` once.
void two_sends_arrive_once(const Mesh& mesh) {
  const fs::path body = mesh.root() / "body.txt";
  const std::string big(20 * 1024, 'r');
  put_mesh_text(body, big);
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([](const Mesh* m, fs::path body, std::string big) -> asio::awaitable<void> {
    Running run;
    if (!co_await start_node(run.nodes[1], m->r())) co_return;
    if (!co_await start_node(run.nodes[2], m->c())) co_return;
    if (!co_await start_node(run.nodes[0], m->a())) co_return;
    const std::string dest = m->c_destination();
    EXPECT_EQ(dest.size(), 32u);

    const auto small = co_await send_from_a(*m, "opportunistic", opportunistic_send(dest, kOpportunistic));
    EXPECT_EQ(small.status, 0) << small.out << small.err;
    EXPECT_NE(small.out.find("Message sent to " + dest + "\n"), std::string::npos) << small.out;
    const auto direct = co_await send_from_a(*m, "direct", direct_send(dest, body));
    EXPECT_EQ(direct.status, 0) << direct.out << direct.err;
    EXPECT_NE(direct.out.find("Message sent to " + dest + "\n"), std::string::npos) << direct.out;

    // Stopped, C has written everything it proved; a retransmission must not have made a copy.
    EXPECT_EQ(co_await run.nodes[2]->stop(SIGINT), exited(0)) << run.nodes[2]->output();
    EXPECT_EQ(stored_with(m->c().daemon, kOpportunistic), 1u);
    EXPECT_EQ(stored_with(m->c().daemon, big), 1u);
    for (int i : {0, 1}) EXPECT_EQ(co_await run.nodes[i]->stop(SIGINT), exited(0)) << run.nodes[i]->output();
  }(&mesh, body, big));
}

constexpr std::string_view kNoNetem = "tc netem is not available here (the kernel has no netem qdisc)";

TEST(EpistradMesh, OverCleanLinksAnOpportunisticAndADirectSendFromAToCEachArriveOnce) {
  Mesh mesh;
  if (const auto why = mesh.unavailable(); !why.empty()) GTEST_SKIP() << why;
  mesh.prepare();
  two_sends_arrive_once(mesh);
}

TEST(EpistradMesh, OverLossyLinksAnOpportunisticAndADirectSendFromAToCEachArriveOnce) {
  Mesh mesh;
  if (const auto why = mesh.unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!mesh.lossy()) GTEST_SKIP() << kNoNetem;
  mesh.prepare();
  two_sends_arrive_once(mesh);
}

std::size_t hook_runs(const Mesh& mesh) { return count_of(mesh_text(mesh.hook_log()), "\n"); }

// With C stopped, a propagated send from A lands in R's relay; C, started later, downloads it,
// saves it once and runs its hook once, and a second start of C finds nothing new. The time from
// the send's start to the hook's line on C's log is printed.
TEST(EpistradMesh, APropagatedSendWhileCIsStoppedIsDownloadedAndHookedOnceWhenCStarts) {
  Mesh mesh;
  if (const auto why = mesh.unavailable(); !why.empty()) GTEST_SKIP() << why;
  mesh.hook_c();
  mesh.prepare();
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([](const Mesh* m) -> asio::awaitable<void> {
    Running run;
    const MeshNode c = m->c().verbose();
    if (!co_await start_node(run.nodes[1], m->r())) co_return;
    if (!co_await start_node(run.nodes[2], c)) co_return;
    if (!co_await start_node(run.nodes[0], m->a())) co_return;
    // Knowing the relay's key, C downloads at once when it starts again.
    EXPECT_TRUE(co_await run.nodes[2]->wait_for("learned identity key from announce dest=" + m->relay_hex(), 60s))
        << run.nodes[2]->output();
    EXPECT_EQ(co_await run.nodes[2]->stop(SIGINT), exited(0)) << run.nodes[2]->output();
    const std::string dest = m->c_destination();
    const std::string text = "kept by the relay while C was away";

    const auto sent_at = std::chrono::steady_clock::now();
    const auto sent = co_await send_from_a(*m, "propagated", propagated_send(dest, text), true);
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
    EXPECT_NE(sent.out.find("Message sent to " + dest + "\n"), std::string::npos) << sent.out;
    if (sent.status != 0) co_return;
    EXPECT_EQ(stored_with(m->c().daemon, text), 0u);

    if (!co_await start_node(run.nodes[2], c)) co_return;
    EXPECT_TRUE(co_await run.nodes[2]->wait_for("hook ran ", 120s)) << run.nodes[2]->output();
    const auto hooked_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent_at).count();
    std::cout << "from the propagated send's start to C's hook: " << hooked_ms << " ms\n";
    EXPECT_EQ(co_await run.nodes[2]->stop(SIGINT), exited(0)) << run.nodes[2]->output();
    EXPECT_EQ(stored_with(m->c().daemon, text), 1u);
    EXPECT_EQ(hook_runs(*m), 1u) << mesh_text(m->hook_log());

    if (!co_await start_node(run.nodes[2], c)) co_return;
    EXPECT_TRUE(co_await run.nodes[2]->wait_for("propagation download finished", 60s)) << run.nodes[2]->output();
    EXPECT_EQ(co_await run.nodes[2]->stop(SIGINT), exited(0)) << run.nodes[2]->output();
    EXPECT_EQ(run.nodes[2]->output().find("hook ran "), std::string::npos) << run.nodes[2]->output();
    EXPECT_EQ(stored_with(m->c().daemon, text), 1u);
    EXPECT_EQ(hook_runs(*m), 1u) << mesh_text(m->hook_log());
    for (int i : {0, 1}) EXPECT_EQ(co_await run.nodes[i]->stop(SIGINT), exited(0)) << run.nodes[i]->output();
  }(&mesh));
}

// What a daemon left on disk when it stopped: its identity and every file below its storage.
struct Kept {
  std::string identity;
  std::map<std::string, std::string> files;
};

Kept kept_by(const MeshNode& node) {
  Kept out;
  out.identity = mesh_text(node.daemon / "identity");
  const fs::path storage = node.daemon / "storage/epistra";
  if (!fs::is_directory(storage)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(storage)) {
    if (entry.is_regular_file()) out.files[fs::relative(entry.path(), storage).string()] = mesh_text(entry.path());
  }
  return out;
}

// The files a start-up only reads: the ratchet ring, the ratchets received, the known identities
// and the delivered message ids, which only grow while the daemon runs.
bool read_only_at_start(const std::string& file) {
  return file == "ratchets/ring" || file.starts_with("ratchets/received/") || file == "ratchets/known_identities" ||
         file == "local_deliveries";
}
bool only_grows(const std::string& file) { return file == "ratchets/known_identities" || file == "local_deliveries"; }

// Log lines of a start-up that did not take its state files as they were, and of a stop that did
// not save them.
const std::array<std::string_view, 3> kUnreadAtStart{"No identity found, generating new one", "could not be read",
                                                    "Failed to load"};
const std::array<std::string_view, 4> kUnsavedAtStop{"left as found on shutdown", "did not commit", "Failed to save",
                                                    "failed to persist"};

// While a send from A is under way, each daemon in turn is stopped with SIGTERM: an orderly stop
// with status 0, and restarted it takes its identity, ratchets, known identities, router state,
// relay store, admission records and whatever else it had written as they were, and finishes what
// was durable: C, stopped with a downloaded message whose hook failed, runs that hook again once,
// and downloads what was sent through the relay while it was away. At the end a send from A still
// reaches C.
TEST(EpistradMesh, EachDaemonStoppedWithSigtermDuringASendRestartsOnWhatItKept) {
  Mesh mesh;
  if (const auto why = mesh.unavailable(); !why.empty()) GTEST_SKIP() << why;
  mesh.hook_c();
  mesh.prepare();
  // Lossy where the kernel can make it so; the stops do not depend on it.
  if (!mesh.lossy()) std::cout << "links without loss: " << kNoNetem << "\n";
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([](const Mesh* m) -> asio::awaitable<void> {
    Running run;
    if (!co_await start_node(run.nodes[1], m->r())) co_return;
    if (!co_await start_node(run.nodes[2], m->c())) co_return;
    if (!co_await start_node(run.nodes[0], m->a())) co_return;
    const std::string dest = m->c_destination();
    // A first message, so C knows a sender and A's stack knows the way to C.
    const auto first = co_await send_from_a(*m, "first", opportunistic_send(dest, "before the stops"));
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_TRUE(co_await run.nodes[2]->wait_for("hook ran ", 60s)) << run.nodes[2]->output();

    std::string pending_event;
    std::array<Kept, 3> stopped_state;
    for (std::size_t i = 0; i < 3; ++i) {
      const MeshNode& node = i == 0 ? m->a() : i == 1 ? m->r() : m->c();
      if (i == 2) {
        // A message waits at the relay while C is away; started again, C downloads it and its hook
        // fails, which leaves the hook pending in C's admission records.
        EXPECT_EQ(co_await run.nodes[2]->stop(SIGTERM), exited(0)) << run.nodes[2]->output();
        const auto waiting = co_await send_from_a(*m, "waiting", propagated_send(dest, "mark-pending at the relay"), true);
        EXPECT_EQ(waiting.status, 0) << waiting.out << waiting.err;
        m->fail_hook_times(1);
        if (!co_await start_node(run.nodes[2], m->c())) co_return;
        EXPECT_TRUE(co_await run.nodes[2]->wait_for(" mark-pending\n", 120s)) << run.nodes[2]->output();
        const std::string failed_run = run.nodes[2]->output();
        const auto failing_at = failed_run.find("hook failing ");
        EXPECT_NE(failing_at, std::string::npos) << failed_run;
        if (failing_at == std::string::npos) co_return;
        pending_event = failed_run.substr(failing_at + 13, 64);
      }
      const std::string tag = "during-" + node.name;
      CvndNode sender;
      const auto sending = m->sender_args(tag, opportunistic_send(dest, "sent while " + node.name + " stops", "30"));
      if (!co_await sender.start(kEpistrad, m->sender_dir(tag), sending, m->a().ns)) co_return;
      EXPECT_TRUE(co_await sender.wait_for("sending message...", 60s)) << sender.output();

      auto& daemon = run.nodes[i];
      EXPECT_EQ(co_await daemon->stop(SIGTERM), exited(0)) << node.name << ": " << daemon->output();
      const std::string stopped = daemon->output();
      EXPECT_EQ(count_of(stopped, "EPISTRA Daemon stopped"), 1u) << node.name << ": " << stopped;
      for (const auto lost : kUnsavedAtStop) {
        EXPECT_EQ(stopped.find(lost), std::string::npos) << node.name << ": " << lost;
      }

      const Kept before = kept_by(node);
      // Not vacuous: the relay has its store (its messages retired once C took them), and C its
      // admission records.
      const std::string_view held = i == 1 ? "messagestore" : i == 2 ? "download-admission-v1/" : "";
      if (!held.empty()) {
        EXPECT_TRUE(std::any_of(before.files.begin(), before.files.end(),
                                [&](const auto& f) { return f.first.starts_with(held); }))
            << node.name << ": nothing under " << held;
      }
      if (i == 2) {
        const auto away = co_await send_from_a(*m, "away", propagated_send(dest, "mark-away while C stops"), true);
        EXPECT_EQ(away.status, 0) << away.out << away.err;
      }
      for (const char* file : {"ratchets/ring", "ratchets/known_identities", "local_deliveries"}) {
        EXPECT_TRUE(before.files.contains(file)) << node.name << ": " << file;
      }
      stopped_state[i] = before;

      if (!co_await start_node(daemon, node)) co_return;
      const std::string restarted = daemon->output();
      EXPECT_NE(restarted.find("Loading identity from"), std::string::npos) << node.name << ": " << restarted;
      EXPECT_NE(restarted.find("Loaded persisted router state from"), std::string::npos) << node.name << ": "
                                                                                          << restarted;
      for (const auto lost : kUnreadAtStart) {
        EXPECT_EQ(restarted.find(lost), std::string::npos) << node.name << ": " << lost << "\n" << restarted;
      }
      const Kept after = kept_by(node);
      EXPECT_EQ(after.identity, before.identity) << node.name;
      for (const auto& [file, text] : before.files) {
        EXPECT_TRUE(after.files.contains(file)) << node.name << ": " << file;
        if (read_only_at_start(file) && after.files.contains(file)) {
          EXPECT_EQ(after.files.at(file), text) << node.name << ": " << file;
        }
      }
      if (i == 2) {
        EXPECT_TRUE(co_await daemon->wait_for("hook ran " + pending_event + " mark-pending\n", 60s)) << daemon->output();
        EXPECT_TRUE(co_await daemon->wait_for(" mark-away\n", 120s)) << daemon->output();
      }
      // The send ends one way or the other; a stop on its road may fail it.
      EXPECT_TRUE((co_await sender.finish(200s)).has_value()) << sender.output();
    }
    // The known identities and ratchets came back: C's destination is the same, and a send after
    // all three restarts arrives.
    EXPECT_EQ(m->c_destination(), dest);
    const auto last = co_await send_from_a(*m, "last", opportunistic_send(dest, "after the stops"));
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    EXPECT_EQ(co_await run.nodes[2]->stop(SIGTERM), exited(0)) << run.nodes[2]->output();
    EXPECT_EQ(stored_with(m->c().daemon, "before the stops"), 1u);
    EXPECT_EQ(stored_with(m->c().daemon, "after the stops"), 1u);
    EXPECT_EQ(stored_with(m->c().daemon, "mark-pending"), 1u);
    EXPECT_EQ(stored_with(m->c().daemon, "mark-away"), 1u);
    // The pending hook ran twice in all: the failed run and the one after the restart.
    EXPECT_EQ(count_of(mesh_text(m->hook_log()), pending_event + " "), 2u) << mesh_text(m->hook_log());
    for (int i : {0, 1}) EXPECT_EQ(co_await run.nodes[i]->stop(SIGTERM), exited(0)) << run.nodes[i]->output();
    // What a restart had read was saved again at the last stop: nothing of it was dropped.
    const std::array<const MeshNode*, 3> nodes{&m->a(), &m->r(), &m->c()};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const Kept last_state = kept_by(*nodes[i]);
      for (const auto& [file, text] : stopped_state[i].files) {
        if (!only_grows(file)) continue;
        const auto now = last_state.files.find(file);
        EXPECT_TRUE(now != last_state.files.end() && now->second.size() >= text.size()) << nodes[i]->name << ": " << file;
      }
    }
  }(&mesh));
}

}  // namespace
}  // namespace epistrad_mesh_test
