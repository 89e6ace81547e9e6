// Downloads end to end: the propagation client against a node that serves "/get" from a real relay
// store behind a responder link and the stack's resource transfers, every downloaded message
// committed on a blocking pool into a real download admission store, its admission reported back
// and the node retiring what was reported; and a large response over a path that loses packets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client_access.hpp"
#include "client_node.hpp"
#include "cvn/crypto/random.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/kill_loop.hpp"
#include "epistra/propagation/get_request.hpp"
#include "epistra/message/message.hpp"
#include "epistra/relay/admission_store/store.hpp"
#include "relay_fixture.hpp"

namespace epistra::propagation::propagation_download_test {
namespace {

using namespace propagation_client;
using namespace std::chrono_literals;
namespace admission = relay::admission;
namespace fs = std::filesystem;
using cvn::Bytes;
using State = PropagationTransferState;
using Access = ClientTestAccess;

// Whatever the client sends the node answers from its relay store, as the delivery destination
// `requester` (the one the link identified) sees it.
constexpr std::uint64_t kReplyBound = 134'217'727;

// Counts regular entries at any depth whose last extension equals `ext`, dot included. The
// existence check comes first because the recursive iterator throws on a missing directory, and a
// store that has written nothing yet should count as zero.
std::size_t files_with(const fs::path& dir, const std::string& ext) {
  std::size_t n = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.path().extension() == ext ? 1 : 0;
  return n;
}

// A message's wire image (destination, source, signature, then [time, title, content, fields])
// with `content` bytes of content; the relay holds it with a stamp after it.
Bytes message_wire(const message::DestinationHash& to, std::size_t content, std::uint32_t n) {
  // Just the destination is overwritten in this block. Source and signature stay random, so these
  // messages serve for unpacking, hashing and storing, and nothing that checks a signature could
  // accept them.
  Bytes head(96);
  cvn::crypto::fill_random(head);
  std::copy(to.begin(), to.end(), head.begin());
  Bytes body(content);
  cvn::crypto::fill_random(body);
  const std::string title = "title " + std::to_string(n);
  cvn::platform::msgpack::Writer w(std::move(head));
  w.array_header(4).f64(1'700'000'000.0 + n).bin(cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(title.data()), title.size()));
  w.bin(body).map_header(0);
  return w.take();
}

// Puts a message straight into the relay's object directory, without going through a node. A node
// sees it only when opened afterwards, which is why callers publish first and open the serving
// relay last.
relay_fixture::Stored publish_message(const relay_fixture::RelayDir& dir, const message::DestinationHash& to,
                                      Bytes wire, double stored_at) {
  namespace store = relay::propagation_store_v2;
  Bytes bytes = std::move(wire);
  Bytes stamp(32);
  cvn::crypto::fill_random(stamp);
  bytes.insert(bytes.end(), stamp.begin(), stamp.end());
  store::EntryManifest m;
  cvn::crypto::fill_random(m.admission_id);
  // The two hashes cover different ranges. The transient id leaves out the 32 stamp bytes just
  // appended, so it names the message whatever its stamp, while the content hash covers the whole
  // object as it lies on disk.
  m.transient_id = cvn::crypto::sha256(cvn::ByteSpan(bytes).first(bytes.size() - 32));
  m.content_hash = cvn::crypto::sha256(bytes);
  m.destination = to;
  m.size = bytes.size();
  // A value declared in the manifest and not computed from the stamp, which is random.
  m.stamp_value = 20;
  m.stored_at = stored_at;
  m.stamped = true;
  auto published = store::publish_object(dir.objects() + "/" + m.filename(), m, bytes);
  EXPECT_TRUE(published.has_value()) << published.error().message();
  // The expectation above does not stop the function, so a failed publish still returns an entry,
  // with an empty object path. `bytes` is moved out here because the hashes, the size and the
  // write all needed it before.
  return {m.transient_id, published ? published->object : std::string(), std::move(bytes)};
}

// One relay, one client and one admission store in a single process, wired together by the
// constructor. Member order matters: the clock precedes the node and client built from it, the
// client takes its actor from the node, and the runtime comes last so that it is destroyed before
// the store its jobs commit into. The answer callback captures `this`, so a Download must stay
// where it was built.
struct Download {
  cvn::platform::ManualClock clock{1'800'000'000.0};
  relay_fixture::RelayDir relay_dir;
  relay_fixture::RelayDir admission_dir;
  message::DestinationHash requester = relay_fixture::destination(0xB0);
  std::vector<relay_fixture::Stored> stored;
  std::optional<PropagationNode> relay;
  ClientNode node{clock, 64};
  PropagationClient client{node.actor.first, message::PublicKey64{7}, std::nullopt, clock};
  std::optional<relay::admission_store::FileAdmissionStore> store;
  cvn::platform::Runtime rt{cvn::platform::Runtime::Options{.worker_threads = 1, .blocking_threads = 2}};
  std::uint64_t served = 0;

  explicit Download(const std::vector<std::size_t>& sizes) {
    // This first relay is opened and dropped at once. The one that serves is opened after the
    // loop, because the messages are written behind the relay's back and have to be on disk when
    // it builds its index.
    EXPECT_TRUE(relay_fixture::open_relay(relay_dir, clock).has_value());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      stored.push_back(publish_message(relay_dir, requester, message_wire(requester, sizes[i], static_cast<std::uint32_t>(i)),
                                       clock.now_f64() - 60));
    }
    auto opened = relay_fixture::open_relay(relay_dir, clock);
    EXPECT_TRUE(opened.has_value());
    relay.emplace(std::move(*opened));
    auto s = relay::admission_store::FileAdmissionStore::open((admission_dir.path / "epistra").string(),
                                                              (admission_dir.path / "messages").string());
    EXPECT_TRUE(s.has_value());
    store.emplace(std::move(*s));
    client.outbound_node = node.responder.destination().bytes;
    client.transfer_limit = 10'000.0;
    // The same bound is given to planning and to serving, so a reply planned to fit is not turned
    // down at the second step. `served` adds up message bodies over all requests; a list reply
    // adds zero, so the total shows whether a message was sent twice.
    node.answer = [this](const NodeRequest& r) -> std::optional<Bytes> {
      auto action = relay->handle_get_request_bounded(r.body, requester, kReplyBound);
      auto [reply, count] = std::move(action).into_response_with_served_count_bounded(kReplyBound);
      served += count;
      return reply;
    };
  }

  // One pass of the runner: the node answers, the client drains and ticks, and every message
  // handed over is committed on the blocking pool, its token resolved there.
  void pass() {
    // The pump before the drain gives the client whatever the node has ready. The one after the
    // tick lets the node handle what the tick just sent within this pass, not one pass later.
    node.pump();
    client.drain_events(node.known);
    client.tick();
    node.pump();
    std::vector<cvn::platform::JoinHandle<void>> jobs;
    for (auto& m : client.take_downloaded()) {
      // The message is moved into the job because its token can be resolved once and its body is
      // released there. A failed ASSERT inside the lambda ends that job alone; the failure is
      // recorded and the pass goes on to join the others.
      jobs.push_back(rt.spawn_blocking([this, m = std::move(m)]() mutable {
        admission::AdmissionRecord record;
        record.scope = m.token.scope();
        auto decoded = message::EpMessage::unpack(m.body.bytes());
        ASSERT_TRUE(decoded.has_value());
        std::copy(decoded->message_id().begin(), decoded->message_id().end(), record.message_id.begin());
        record.disposition = message::admission::DurableDisposition::Committed;
        record.committed_at = 1'800'000'000;
        const auto& view = m.body.bytes();
        auto wire = cvn::make_shared_bytes(Bytes(view.begin(), view.end()));
        // Drops the downloaded body before the commit so that two copies are not held during the
        // disk work. `view` refers into that body, so the copy into `wire` has to be made before
        // this line and `view` must not be read after it.
        m.body = {};
        auto receipt = store->prepare(record, std::move(wire), false).commit();
        ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
        // Resolved only after the commit has returned, and with the record from the receipt, not
        // the local one. The client reports admitted messages to the node, which then deletes
        // them, so resolving earlier could lose a message whose commit failed.
        ASSERT_TRUE(admission::DownloadAdmissionToken::resolve(std::move(m.token),
                                                                admission::AdmissionOutcome::admitted(receipt->record)));
      }));
    }
    // Joining here means no job outlives the pass, and the next tick finds the tokens of this
    // batch resolved.
    for (auto& j : jobs) ASSERT_TRUE(std::move(j).join_blocking());
  }
  // Passes until the download finished, `step` of virtual time before each.
  void run(std::size_t rounds, cvn::platform::Duration step = {}) {
    // The round limit turns a stalled download into a failed state check in the test instead of a
    // hang.
    for (std::size_t i = 0; i < rounds && !is_finished(client.state()); ++i) {
      // With the default zero step the clock stands still and the node's timers are not run, which
      // is enough when no packet is lost.
      if (step > cvn::platform::Duration::zero()) {
        clock.advance(step);
        node.timers();
      }
      pass();
    }
  }
  // Asks the live relay and not the directory, so a message counts as gone as soon as the relay
  // has retired it.
  std::size_t held_by_relay() const {
    std::size_t n = 0;
    for (const auto& s : stored) n += relay->contains(s.transient_id) ? 1 : 0;
    return n;
  }
};

TEST(PropagationDownload, TenMessagesAreAdmittedOnceReportedAndRetiredAndASecondDownloadAsksForNothing) {
  Download d(std::vector<std::size_t>(10, 600));
  ASSERT_TRUE(d.client.start_download());
  d.run(400);
  ASSERT_EQ(d.client.state(), State::Complete);
  EXPECT_EQ(d.client.status().messages_admitted, 10u);
  EXPECT_EQ(d.client.status().committed, 10u);
  EXPECT_EQ(d.served, 10u);
  EXPECT_EQ(files_with(d.admission_dir.path / "messages", ".epm"), 10u);
  EXPECT_EQ(files_with(d.admission_dir.path / "epistra", ".commit"), 10u);
  // List, want, the admitted report: the node retired the ten once they were reported.
  ASSERT_EQ(d.node.requests.size(), 3u);
  EXPECT_EQ(d.held_by_relay(), 0u);
  // An admission is looked up by identity, node and transient id together. The scope is rebuilt
  // here from the client's own values, so the lookup succeeds only if the tokens carried the same
  // three.
  for (const auto& s : d.stored) {
    auto scope = admission::AdmissionScope{};
    scope.identity = Access::identity_hash(d.client);
    scope.node = *d.client.outbound_node;
    scope.transient_id = s.transient_id;
    EXPECT_TRUE(d.store->admission(scope).has_value());
  }

  ASSERT_TRUE(d.client.acknowledge_transfer());
  ASSERT_TRUE(d.client.start_download());
  d.run(400);
  EXPECT_EQ(d.client.state(), State::Complete);
  EXPECT_EQ(d.client.status().messages_admitted, 0u);
  // One request more than the three before. The relay has retired all ten, so the list comes back
  // empty and neither a want nor a report follows it.
  ASSERT_EQ(d.node.requests.size(), 4u);
  EXPECT_EQ(d.node.requests.back().body, get_responses::list_body());
  EXPECT_EQ(d.served, 10u);
}

TEST(PropagationDownload, FortyMessagesOfThreeMibArriveInSegmentsOverAPathThatLosesPackets) {
  std::vector<std::size_t> sizes;
  // Integer division gives 78,643 bytes of content each, 3,145,720 in all, which is 8 short of 3
  // MiB. The 96-byte head and the packed fields of each message bring the response over the 3 MiB
  // checked below.
  for (int i = 0; i < 40; ++i) sizes.push_back(3 * 1024 * 1024 / 40);
  Download d(sizes);
  // A fixed seed keeps the sequence of loss decisions the same from run to run.
  std::mt19937 rng(108);
  std::bernoulli_distribution lose(0.05);
  std::size_t dropped = 0;
  d.node.drop = [&](cvn::wire::PacketContext) {
    const bool gone = lose(rng);
    dropped += gone ? 1 : 0;
    return gone;
  };
  ASSERT_TRUE(d.client.start_download());
  // The clock is manual, so timeouts that recover lost packets come due only if each pass moves
  // it. Steps of 5 ms over 20,000 rounds allow at most 100 seconds of virtual time.
  d.run(20'000, 5ms);
  ASSERT_EQ(d.client.state(), State::Complete);
  EXPECT_EQ(d.client.status().messages_admitted, 40u);
  EXPECT_EQ(d.served, 40u);
  EXPECT_GT(d.node.sent_adverts.size(), 1u);  // the response came in segments
  EXPECT_GE(d.client.status().response_size.value_or(0), 3u * 1024 * 1024);
  // Without a dropped packet the test would pass over a clean path and prove nothing about loss.
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(files_with(d.admission_dir.path / "messages", ".epm"), 40u);
  EXPECT_EQ(d.held_by_relay(), 0u);
}

// B's download runs in a child that is killed at random moments while its messages are being
// committed, and starts again each round from the durable haves of its admission store.
TEST(PropagationDownload, KilledWhileAdmittingAndRestartedEveryMessageIsVisibleOnceAndNeverRequestedAgain) {
  cvn::platform::ManualClock clock{1'800'000'000.0};
  relay_fixture::RelayDir relay_dir;
  relay_fixture::RelayDir admission_dir;
  const message::DestinationHash requester = relay_fixture::destination(0xB1);
  ASSERT_TRUE(relay_fixture::open_relay(relay_dir, clock).has_value());
  std::vector<relay_fixture::Stored> stored;
  for (std::uint32_t i = 0; i < 24; ++i) {
    stored.push_back(publish_message(relay_dir, requester, message_wire(requester, 2'000, i), clock.now_f64() - 60));
  }
  const std::string storage = (admission_dir.path / "epistra").string();
  const std::string inbox = (admission_dir.path / "messages").string();
  // Made before the first fork, so every child's node has the same identity (and scope).
  ClientNode node_template{clock, 64};
  const NodeHash node_hash = node_template.responder.destination().bytes;
  // The first 16 bytes of the SHA-256 of the public key given to each client below. It has to
  // equal the identity in the scopes of the client's tokens, or `durable_haves` would look under
  // another identity and find nothing to hold back.
  const auto identity_hash = [] {
    const message::PublicKey64 key{7};
    const auto digest = cvn::crypto::sha256(key);
    std::array<std::uint8_t, 16> h{};
    std::copy_n(digest.begin(), h.size(), h.begin());
    return h;
  }();
  const auto scope_of = [&](const TransientId& id) {
    admission::AdmissionScope scope;
    scope.identity = identity_hash;
    scope.node = node_hash;
    scope.transient_id = id;
    return scope;
  };
  const auto hex = [](const TransientId& id) { return cvn::platform::hex::encode(id); };

  // The child: one download and its commits, reporting "W <id>" for each id a want request
  // carried, "H <id>" for each id a held report carried and "C <id> <disposition>" for each commit
  // that returned.
  const auto child = [&](const cvn::test::KillChild& k) {
    // Relay and store are opened anew from disk in each child, so a round starts from whatever the
    // killed one before it left. `_exit` skips the exit handlers and buffers inherited from the
    // parent, and its code, 3 to 6, tells which step failed.
    auto relay = relay_fixture::open_relay(relay_dir, clock);
    auto store = relay::admission_store::FileAdmissionStore::open(storage, inbox);
    if (!relay || !store) ::_exit(3);
    // After the fork this is the child's own copy of the node. What it does to links and requests
    // is lost with the child, so the parent's template stays as it was for the next round.
    ClientNode& node = node_template;
    PropagationClient client{node.actor.first, message::PublicKey64{7}, std::nullopt, clock};
    client.outbound_node = node_hash;
    client.transfer_limit = 10'000.0;
    // Has to come before the download starts: these ids are what lets the client report a message
    // as held instead of asking for it again.
    client.replace_durable_haves(store->durable_haves(identity_hash, node_hash, 1'800'000'000));
    node.answer = [&](const NodeRequest& r) -> std::optional<Bytes> {
      auto parsed = parse_get_request::parse(r.body, kReplyBound);
      if (parsed && parsed->wanted) {
        for (const auto& id : *parsed->wanted) k.report("W " + hex(id) + "\n");
      }
      const auto& out = Access::request(client);
      // A had list also travels in the report that follows this download's own commits. Those ids
      // are not yet in the parent's `durable` set, which dates from the previous round, so only
      // requests of the held kind may be written as "H".
      if (parsed && parsed->had && out && out->kind == GetRequestKind::ReportHeld) {
        for (const auto& id : *parsed->had) k.report("H " + hex(id) + "\n");
      }
      auto action = relay->handle_get_request_bounded(r.body, requester, kReplyBound);
      return std::move(action).into_response_with_served_count_bounded(kReplyBound).first;
    };
    cvn::platform::Runtime rt{cvn::platform::Runtime::Options{.worker_threads = 1, .blocking_threads = 2}};
    // A few messages a round, so the work spreads over many rounds however fast the commits are.
    if (!client.start_download_with_limit(4)) ::_exit(4);
    bool ready = false;
    for (int pass = 0; pass < 2'000 && !is_finished(client.state()); ++pass) {
      node.pump();
      client.drain_events(node.known);
      client.tick();
      node.pump();
      auto messages = client.take_downloaded();
      // Signalled once messages have been taken but before their commits are spawned, so a kill
      // after a short random delay can fall before, during or after a commit. A download that
      // finishes without reaching admission signals as well.
      if (!ready && (client.state() == State::AwaitingAdmission || is_finished(client.state()))) {
        k.ready();
        ready = true;
      }
      std::vector<cvn::platform::JoinHandle<void>> jobs;
      for (auto& m : messages) {
        jobs.push_back(rt.spawn_blocking([&, m = std::move(m)]() mutable {
          auto decoded = message::EpMessage::unpack(m.body.bytes());
          if (!decoded) ::_exit(5);
          admission::AdmissionRecord record;
          record.scope = m.token.scope();
          std::copy(decoded->message_id().begin(), decoded->message_id().end(), record.message_id.begin());
          record.committed_at = 1'800'000'000;
          const auto& view = m.body.bytes();
          auto receipt = store->prepare(record, cvn::make_shared_bytes(Bytes(view.begin(), view.end())), false).commit();
          if (!receipt) ::_exit(6);
          // Written after the commit has returned. A kill between the two leaves an admission that
          // is visible but not reported, which the parent accepts; an id reported but not visible
          // is a failure.
          k.report("C " + hex(record.scope.transient_id) + " " +
                   std::to_string(static_cast<int>(receipt->record.disposition)) + "\n");
          (void)admission::DownloadAdmissionToken::resolve(std::move(m.token),
                                                          admission::AdmissionOutcome::admitted(receipt->record));
        }));
      }
      for (auto& j : jobs) (void)std::move(j).join_blocking();
    }
    // Reached without the signal if the passes run out first; the parent must still be told, or it
    // would wait for a child that is never ready.
    if (!ready) k.ready();
    // The child stays here until it is killed and never returns into the test's code. The loop is
    // needed because `pause` returns after a handled signal.
    for (;;) ::pause();
  };

  // Two messages committed by an earlier run that ended before it reported them.
  {
    // The block closes this store before a child opens the same directories. The relay still holds
    // both messages, so a later client has to report them as held before they are retired.
    auto store = relay::admission_store::FileAdmissionStore::open(storage, inbox);
    ASSERT_TRUE(store.has_value());
    for (std::size_t i = 0; i < 2; ++i) {
      // Cuts the 32-byte stamp, since a client receives and commits the message without it.
      const auto body = cvn::ByteSpan(stored[i].bytes).first(stored[i].bytes.size() - 32);
      auto decoded = message::EpMessage::unpack(body);
      ASSERT_TRUE(decoded.has_value());
      admission::AdmissionRecord record;
      record.scope = scope_of(stored[i].transient_id);
      std::copy(decoded->message_id().begin(), decoded->message_id().end(), record.message_id.begin());
      record.committed_at = 1'800'000'000;
      ASSERT_TRUE(store->prepare(record, cvn::make_shared_bytes(Bytes(body.begin(), body.end())), false).commit());
    }
  }
  std::set<std::string> durable = {  // ids admitted durably, as the store shows them after a round
      hex(stored[0].transient_id), hex(stored[1].transient_id)};
  std::set<std::string> reported;  // ids a child reported committed
  std::size_t rounds_with_work = 0;
  std::size_t held_reported = 0;
  // Opens the store afresh each time, so it shows what a restart would find after the kill. The
  // ASSERT leaves only this lambda, so the caller wraps the call in ASSERT_NO_FATAL_FAILURE.
  const auto visible = [&](std::set<std::string>& out) {
    auto store = relay::admission_store::FileAdmissionStore::open(storage, inbox);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    out.clear();
    for (const auto& s : stored) {
      if (store->admission(scope_of(s.transient_id))) out.insert(hex(s.transient_id));
    }
  };
  const cvn::test::KillLoop loop{.rounds = 20, .seed = 108, .max_delay = std::chrono::microseconds(30'000)};
  // Runs after each kill. `durable` still holds the ids visible after the round before, so wants
  // and held reports are judged by what this child could have known when it started; it is
  // replaced only at the end.
  cvn::test::run_kill_loop(loop, child, [&](int round, const std::string& reports) {
    SCOPED_TRACE(round);
    std::istringstream lines(reports);
    bool worked = false;
    for (std::string tag, id; lines >> tag >> id;) {
      worked = true;
      if (tag == "W") {
        EXPECT_FALSE(durable.contains(id)) << "requested again after its admission: " << id;
      } else if (tag == "H") {
        EXPECT_TRUE(durable.contains(id)) << "reported held without an admission: " << id;
        ++held_reported;
      } else {
        int disposition = -1;
        // The third field of a "C" line must be read here, or the loop would take it for the next
        // tag and misread the rest. It stays -1 if the line ended before the number.
        lines >> disposition;
        EXPECT_EQ(disposition, static_cast<int>(message::admission::DurableDisposition::Committed)) << id;
        // The set lives across rounds, so this also catches an id that two different children
        // committed.
        EXPECT_TRUE(reported.insert(id).second) << "committed twice: " << id;
      }
    }
    rounds_with_work += worked ? 1 : 0;
    std::set<std::string> now;
    ASSERT_NO_FATAL_FAILURE(visible(now));
    for (const auto& id : durable) EXPECT_TRUE(now.contains(id)) << "lost: " << id;
    for (const auto& id : reported) EXPECT_TRUE(now.contains(id)) << "reported but not visible: " << id;
    durable = std::move(now);
  });
  // Guards against a loop in which the children were killed before doing anything, when the checks
  // above would hold for lack of input.
  EXPECT_GT(rounds_with_work, 1u);
  EXPECT_GE(held_reported, 2u);  // the earlier run's two, and any kill between a commit and its report

  // A last download, not killed, finishes the rest: every message visible once, none lost.
  {
    auto relay = relay_fixture::open_relay(relay_dir, clock);
    ASSERT_TRUE(relay.has_value());
    auto store = relay::admission_store::FileAdmissionStore::open(storage, inbox);
    ASSERT_TRUE(store.has_value());
    ClientNode& node = node_template;
    PropagationClient client{node.actor.first, message::PublicKey64{7}, std::nullopt, clock};
    client.outbound_node = node_hash;
    client.replace_durable_haves(store->durable_haves(identity_hash, node_hash, 1'800'000'000));
    std::size_t wanted_again = 0;
    node.answer = [&](const NodeRequest& r) -> std::optional<Bytes> {
      if (auto parsed = parse_get_request::parse(r.body, kReplyBound); parsed && parsed->wanted) {
        // `durable` is now the state after the last kill, so a want for any id in it means an
        // admission that survived was ignored.
        for (const auto& id : *parsed->wanted) wanted_again += durable.contains(hex(id)) ? 1 : 0;
      }
      auto action = relay->handle_get_request_bounded(r.body, requester, kReplyBound);
      return std::move(action).into_response_with_served_count_bounded(kReplyBound).first;
    };
    ASSERT_TRUE(client.start_download());
    for (int pass = 0; pass < 2'000 && !is_finished(client.state()); ++pass) {
      node.pump();
      client.drain_events(node.known);
      client.tick();
      node.pump();
      // Commits run one after another on this thread, since no kill has to land between them.
      for (auto& m : client.take_downloaded()) {
        auto decoded = message::EpMessage::unpack(m.body.bytes());
        ASSERT_TRUE(decoded.has_value());
        admission::AdmissionRecord record;
        record.scope = m.token.scope();
        std::copy(decoded->message_id().begin(), decoded->message_id().end(), record.message_id.begin());
        record.committed_at = 1'800'000'000;
        const auto& view = m.body.bytes();
        auto receipt = store->prepare(record, cvn::make_shared_bytes(Bytes(view.begin(), view.end())), false).commit();
        ASSERT_TRUE(receipt.has_value());
        EXPECT_EQ(receipt->record.disposition, message::admission::DurableDisposition::Committed);
        ASSERT_TRUE(admission::DownloadAdmissionToken::resolve(std::move(m.token),
                                                                admission::AdmissionOutcome::admitted(receipt->record)));
      }
    }
    EXPECT_EQ(client.state(), State::Complete);
    EXPECT_EQ(wanted_again, 0u);
    // Exactly 24 admissions: a smaller count would be a lost message, a larger one a message
    // admitted under a second scope.
    EXPECT_EQ(store->admission_count(), stored.size());
    for (const auto& s : stored) {
      EXPECT_TRUE(store->admission(scope_of(s.transient_id)).has_value());
      // Holds as well for messages whose child died between the commit and the report: they came
      // back as durable haves and were reported from there.
      EXPECT_FALSE(relay->contains(s.transient_id));
    }
    EXPECT_EQ(files_with(admission_dir.path / "messages", ".epm"), stored.size());
  }
}

}  // namespace
}  // namespace epistra::propagation::propagation_download_test
