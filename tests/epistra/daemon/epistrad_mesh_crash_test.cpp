// The A - R - C mesh under a crash loop: while A sends to C, one daemon at a time is killed with
// SIGKILL at a random moment and started again. Afterwards every node's state files load through
// the libraries' own loaders, no saved message is torn, and every send of A that exited 0 (a
// propagated one only while the relay was spared) is in C's `storage/messages` exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/identity/ratchet.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "epistra/daemon/checkpoint.hpp"
#include "epistra/message/delivery_ratchet.hpp"
#include "epistra/message/message.hpp"
#include "epistra/message/peer.hpp"
#include "epistra/message/persist.hpp"
#include "epistra/propagation/propagation_node.hpp"
#include "epistra/relay/admission_store/store.hpp"
#include "mesh_rig.hpp"

namespace epistrad_mesh_crash_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace epistrad_mesh_rig;
using cvn::platform::Runtime;
using cvn::test::exited;

// The seed of the loop: CVN_MESH_SEED when set, so a failing run can be repeated.
unsigned crash_seed() {
  if (const char* given = std::getenv("CVN_MESH_SEED"); given != nullptr) {
    return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  }
  return std::random_device{}();
}

std::vector<fs::path> files_in(const fs::path& dir, std::string_view extension) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file() && entry.path().extension() == extension) out.push_back(entry.path());
  }
  return out;
}

// Every state file of a stopped daemon, read by the loader the daemon itself starts with.
void expect_state_loads(const MeshNode& node, bool relay_node) {
  SCOPED_TRACE(node.name);
  const fs::path storage = node.daemon / "storage/epistra";
  auto identity = cvn::identity::Identity::from_file((node.daemon / "identity").string());
  ASSERT_TRUE(identity.has_value());

  const fs::path ratchets = storage / "ratchets";
  ASSERT_TRUE(fs::exists(ratchets / "ring"));
  ASSERT_TRUE(fs::exists(ratchets / "ring.control"));
  const auto delivery = cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", identity->hash());
  auto ring = epistra::message::DeliveryRatchetState::load_or_initialize(
      *identity, delivery, (ratchets / "ring").string(), (ratchets / "ring.control").string(),
      static_cast<std::uint64_t>(std::time(nullptr)));
  ASSERT_TRUE(ring.has_value()) << ring.error().message();
  EXPECT_TRUE(ring->ring_trusted());
  EXPECT_TRUE(ring->control_trusted());
  for (const auto& file : files_in(ratchets / "received", ".ratchet")) {
    auto received = cvn::identity::ReceivedRatchet::load(file.string());
    EXPECT_TRUE(received.has_value()) << file << ": " << received.error().message();
  }
  // Whole records of a hash and a public key each.
  EXPECT_EQ(mesh_text(ratchets / "known_identities").size() % epistra::daemon::kKnownIdentityRecordBytes, 0u);

  namespace persist = epistra::message::persist;
  const std::string dir = storage.string();
  EXPECT_TRUE(persist::load_tickets(dir).has_value());
  EXPECT_TRUE(persist::load_node_stats(dir).has_value());
  EXPECT_TRUE(persist::load_stamp_costs(dir).has_value());
  EXPECT_TRUE(persist::load_local_deliveries(dir).has_value());
  EXPECT_TRUE(persist::load_locally_processed(dir).has_value());
  EXPECT_TRUE(persist::load_node_policies(dir).has_value());

  const fs::path store = storage / "messagestore";
  if (relay_node) {
    const auto own = cvn::identity::Destination::hash_from_name_and_identity("epistra.propagation", identity->hash());
    auto node_store = epistra::propagation::PropagationNode::with_storage(
        epistra::propagation::PropagationNodeSettings{}, own.bytes, store.string());
    EXPECT_TRUE(node_store.has_value()) << node_store.error().message();
  }
  for (const auto& file : files_in(store, ".peer")) {
    const std::string bytes = mesh_text(file);
    auto peer = epistra::message::EpmPeer::from_bytes_with_handled(
        cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), cvn::platform::system_clock());
    EXPECT_TRUE(peer.has_value()) << file;
  }
  auto admissions = epistra::relay::admission_store::FileAdmissionStore::open(
      dir, (node.daemon / "storage/messages").string());
  EXPECT_TRUE(admissions.has_value()) << admissions.error().message();

  for (const auto& file : files_in(node.daemon / "storage/messages", ".epm")) {
    const std::string bytes = mesh_text(file);
    auto message = epistra::message::EpMessage::unpack(
        cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(message.has_value()) << "torn: " << file;
  }
}

// One send of the loop and what it reported.
struct LoopSend {
  std::string text;
  bool propagated = false;
  bool relay_killed = false;  // R was killed while it ran
  bool sent = false;
  std::string log;  // the sender's output, once it has ended
};

// A sender of the loop: `kSendersPerMethod` per method, each from a daemon directory kept across
// rounds so it knows C's key after its first send. A send runs across rounds; a new one starts once
// the last of its slot has ended.
struct SenderSlot {
  std::unique_ptr<CvndNode> process;
  std::size_t send = 0;
};

constexpr int kRounds = 100;
// Each kill of A cuts its senders off for the shared instance's reconnect wait, so a send spans
// many rounds: several slots per method keep more sends, and more owed messages, in every run.
constexpr std::size_t kSendersPerMethod = 3;
// A send's own limit, as long as an operator's: an opportunistic message is sent again only after
// ten seconds without a delivery proof, a path request waits seven, and the sends ride through
// restarts of A (whose shared instance they reconnect to), R and C.
constexpr std::string_view kSendLimit = "60";
constexpr std::array<std::string_view, 3> kNames{"A", "R", "C"};

// Whether the slot's sender has ended, waiting for it at most `bound`; its status is recorded.
asio::awaitable<bool> sender_ended(SenderSlot& slot, std::vector<LoopSend>& sends, cvn::platform::Duration bound) {
  if (!slot.process) co_return true;
  const auto status = co_await slot.process->finish(bound);
  if (!status) co_return false;
  sends[slot.send].sent = status == exited(0);
  sends[slot.send].log = slot.process->output();
  static int shown = 0;
  if (!sends[slot.send].sent && shown++ < 3) {
    std::cout << "failed send " << sends[slot.send].text << ":\n" << slot.process->output() << std::endl;
  }
  slot.process.reset();
  co_return true;
}

// Reads what a daemon has written so far, so that it never waits on a full pipe.
asio::awaitable<void> drain_node(CvndNode& node) { (void)co_await node.wait_for("\x01 nothing prints this", 10ms); }

TEST(EpistradMeshCrash, DaemonsKilledAtRandomDuringTrafficKeepLoadableStateAndLoseNoSentMessage) {
  Mesh mesh;
  if (const auto why = mesh.unavailable(); !why.empty()) GTEST_SKIP() << why;
  mesh.prepare();
  const unsigned seed = crash_seed();
  std::cout << "crash loop seed: " << seed << " (CVN_MESH_SEED repeats it)" << std::endl;
  SCOPED_TRACE("crash loop seed " + std::to_string(seed));
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([](const Mesh* m, unsigned seed) -> asio::awaitable<void> {
    Running run;
    if (!co_await start_mesh(*m, run)) co_return;
    const std::array<const MeshNode*, 3> nodes{&m->a(), &m->r(), &m->c()};
    const std::string dest = m->c_destination();
    std::mt19937 rng(seed);
    std::vector<LoopSend> sends;
    std::array<SenderSlot, 2 * kSendersPerMethod> slots;
    std::array<int, 3> kills{};
    std::array<std::chrono::milliseconds, 3> slowest{};
    const auto began = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds && !::testing::Test::HasFatalFailure(); ++round) {
      const int victim = static_cast<int>(rng() % 3);
      const auto moment = std::chrono::milliseconds(rng() % 1200);
      for (std::size_t s = 0; s < slots.size(); ++s) {
        if (!co_await sender_ended(slots[s], sends, 1ms)) continue;
        const bool propagated = s % 2 == 1;
        const std::string tag = fmt::format("{}-{}", propagated ? "propagated" : "opportunistic", s / 2);
        const std::string text = fmt::format("crash round {:03} {}.", round, tag);
        const auto argv = m->sender_args(
            tag, propagated ? propagated_send(dest, text, kSendLimit) : opportunistic_send(dest, text, kSendLimit),
            propagated);
        slots[s].process = std::make_unique<CvndNode>();
        slots[s].send = sends.size();
        sends.push_back({text, propagated, false, false, {}});
        if (!co_await slots[s].process->start(kEpistrad, m->sender_dir(tag), argv, m->a().ns)) co_return;
        // A sender whose stack starts only after A was killed finds no shared instance and serves
        // one itself; A, restarted, then attaches to it as a client and is cut off for good once
        // that sender ends. So A dies only after its senders have attached to it.
        if (!co_await slots[s].process->wait_for("Cvn initialized: mode=", 60s) ||
            slots[s].process->output().find("mode=Client") == std::string::npos) {
          ADD_FAILURE() << "round " << round << ": the " << tag << " sender did not attach to A:\n"
                        << slots[s].process->output();
          co_return;
        }
      }
      co_await cvn::platform::sleep(moment);
      if (victim == 1) {
        for (const auto& slot : slots) {
          if (slot.process) sends[slot.send].relay_killed = true;
        }
      }
      auto& daemon = run.nodes[static_cast<std::size_t>(victim)];
      EXPECT_TRUE((co_await daemon->stop(SIGKILL)).has_value()) << kNames[victim];
      const auto restart_began = std::chrono::steady_clock::now();
      ++kills[static_cast<std::size_t>(victim)];
      if (!co_await start_node(daemon, *nodes[static_cast<std::size_t>(victim)])) {
        ADD_FAILURE() << "round " << round << ": " << kNames[victim] << " did not start again";
        co_return;
      }
      slowest[static_cast<std::size_t>(victim)] = std::max(slowest[static_cast<std::size_t>(victim)],
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restart_began));
      for (auto& node : run.nodes) co_await drain_node(*node);
      for (auto& slot : slots) {
        if (slot.process) co_await drain_node(*slot.process);
      }
    }
    const auto rounds_ended = std::chrono::steady_clock::now();
    for (auto& slot : slots) EXPECT_TRUE(co_await sender_ended(slot, sends, 120s));
    std::cout << "kills: A " << kills[0] << ", R " << kills[1] << ", C " << kills[2] << "; slowest restart: A "
              << slowest[0].count() << " ms, R " << slowest[1].count() << " ms, C " << slowest[2].count() << " ms; "
              << kRounds << " rounds in " << std::chrono::duration_cast<std::chrono::seconds>(rounds_ended - began).count()
              << " s, the last sends ended " << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - rounds_ended).count()
              << " s later" << std::endl;

    // C started once more downloads what waits for it at the relay.
    EXPECT_EQ(co_await run.nodes[2]->stop(SIGTERM), exited(0)) << run.nodes[2]->output();
    const MeshNode c = m->c().verbose();
    if (!co_await start_node(run.nodes[2], c)) co_return;
    // A download that failed logs the same line with another state.
    EXPECT_TRUE(co_await run.nodes[2]->wait_for("propagation download finished state=9", 120s))
        << run.nodes[2]->output();
    // On a loaded machine few of the loop's sends may end well; a send once the killing stops
    // must, so every run proves delivery after the crashes and owes C at least that message.
    {
      const std::string text = "crash loop calm opportunistic.";
      const auto calm = co_await send_from_a(*m, "calm", opportunistic_send(dest, text, "90"));
      EXPECT_EQ(calm.status, 0) << calm.out << calm.err;
      sends.push_back({text, false, false, calm.status == 0, calm.out + calm.err});
    }
    for (auto& node : run.nodes) EXPECT_EQ(co_await node->stop(SIGTERM), exited(0)) << node->output();

    std::size_t sent = 0;
    std::size_t owed = 0;
    for (const auto& send : sends) {
      const std::size_t copies = stored_with(m->c().daemon, send.text);
      EXPECT_LE(copies, 1u) << send.text;
      if (!send.sent) continue;
      ++sent;
      // An opportunistic send ends well only on C's delivery proof, which C sends once the message
      // is written: owed whatever happened to R. A propagated one only reached R's store.
      if (send.propagated && send.relay_killed) continue;
      ++owed;
      // The sender's own log tells what it took for a delivery.
      EXPECT_EQ(copies, 1u) << send.text << ", its sender's log:\n" << send.log;
    }
    std::cout << "sends: " << sends.size() << ", sent " << sent << ", owed to C " << owed << "\n";
    EXPECT_GT(owed, 0u);
    expect_state_loads(m->a(), false);
    expect_state_loads(m->r(), true);
    expect_state_loads(m->c(), false);
  }(&mesh, seed));
}

}  // namespace
}  // namespace epistrad_mesh_crash_test
