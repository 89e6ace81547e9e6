// The runner's download client: made at start for an outbound relay node (or a relay node of its
// own), driven by the tick (the 90 s trigger or a path request, the transfer status and its
// acknowledgement, durable haves), a whole download from the scripted node through decoding, the
// admission store and the hook, and the shutdown's joining of the decode and commit jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../propagation/client_node.hpp"
#include "runner_rig.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/test/support.hpp"
#include "epistra/daemon/download_client.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/storage_namespace.hpp"
#include "epistra/message/draft.hpp"

namespace download_client_test {
namespace {

namespace fs = std::filesystem;
namespace log = cvn::platform::log;
namespace msg = epistra::message;
namespace admission = epistra::relay::admission;
namespace mpsc = cvn::platform::mpsc;
using cvn::transport::TransportMessage;
using epistra::daemon::DaemonConfig;
using epistra::daemon::EpistradRunner;
using epistra::propagation::propagation_client::PropagationTransferState;
using namespace std::chrono_literals;

using Created = std::expected<std::unique_ptr<EpistradRunner>, epistra::daemon::RunnerError>;

// Thirty-two hex digits, so 16 bytes. Kept in lower case because it also serves as the key into
// known_identities and as the text expected in the log fields.
constexpr std::string_view kNodeHex = "00112233445566778899aabbccddeeff";

cvn::wire::DestHash node_hash() { return cvn::wire::DestHash(*cvn::platform::hex::decode_checked_array<16>(kNodeHex)); }

// A daemon directory with its namespace ready and a hook that records its event id, over the fake
// link actor (with a dispatch handle, which a relay node needs) on the deterministic runtime.
struct Rig {
  // The order of members matters: they are destroyed in reverse, so the runner goes before the
  // fixture with its runtime and actor, and the directory goes last.
  cvn::test::TempDir tmp;
  cvn::test::LinkEngineFixture f{64, true};
  std::unique_ptr<EpistradRunner> runner;
  fs::path hook_log = tmp.path() / "hook.log";

  Rig() {
    // Each run of the hook appends one line, so the number of lines in hook.log is the number of
    // runs, and a message hooked twice would show as an extra line.
    std::ofstream(tmp.path() / "hook.sh") << "printf '%s\\n' \"$EPISTRA_EVENT_ID\" >> '" << hook_log.string() << "'\n";
    EXPECT_TRUE(epistra::daemon::initialize_storage_namespace(dir()).has_value());
  }
  fs::path dir() const { return tmp.path() / "epistrad"; }
  fs::path epistra_dir() const { return dir() / "storage" / "epistra"; }

  // Without an argument the configuration names kNodeHex; an explicit std::nullopt gives one with
  // no outbound node.
  DaemonConfig config(std::optional<std::string> node = std::string(kNodeHex)) const {
    DaemonConfig c;
    c.outbound_node = std::move(node);
    c.on_inbound = "sh " + (tmp.path() / "hook.sh").string();
    return c;
  }
  Created create(DaemonConfig c, std::optional<cvn::transport::TransportMessageSender> tx = std::nullopt) {
    return runner_rig::create_runner(f, dir(), std::move(c), f.dispatch, std::move(tx));
  }
  // Also serves as a restart on the same directory. The old runner is destroyed and the runtime
  // drained before the new one is created, so two runners never share the store. References into
  // the old runner dangle after this call.
  void start(DaemonConfig c, std::optional<cvn::transport::TransportMessageSender> tx = std::nullopt) {
    runner.reset();
    f.rt.run_until_idle();
    auto made = create(std::move(c), std::move(tx));
    ASSERT_TRUE(made.has_value()) << made.error().message();
    runner = std::move(*made);
    f.rt.run_until_idle();
  }
  // Time moves first, so the tick sees the new clock value; then the runtime runs the jobs the
  // tick started. What such a job reports back is picked up by the next tick at the earliest.
  void tick(cvn::platform::Duration step = 4s) {
    f.rt.advance(step);
    runner->tick();
    f.rt.run_until_idle();
  }
  // A random key is enough: it makes the lookup of the node succeed, and since the fake actor
  // never completes a link, the key need not match the hash.
  void know_node() {
    runner->known_identities()[std::string(kNodeHex)] = cvn::identity::Identity::generate().get_public_key();
  }
  // Compares the destination, so a path request for some other destination cannot disturb the
  // expected numbers.
  std::size_t path_requests_for_node() {
    std::size_t n = 0;
    for (const auto* m : f.actor.all<TransportMessage::RequestPath>()) n += m->destination == node_hash();
    return n;
  }

  // A signed message to the daemon, sealed to its identity behind its delivery destination.
  cvn::Bytes payload(std::string_view content = "hi") {
    // The address and the public key come from the running daemon, so start must have succeeded
    // before a payload is built.
    EpistradRunner& r = *runner;
    const auto from = cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", sender.hash());
    auto draft = msg::EpMessageDraft::create_with_limits(
        r.delivery_destination().bytes, from.bytes, cvn::Bytes{'t'}, cvn::Bytes(content.begin(), content.end()),
        msg::kMethodPropagated, msg::kDefaultMaxBytes, msg::kDefaultMaxFields, f.clock());
    auto signed_message = msg::sign(std::move(*draft), *sender.get_signing_key());
    auto m = msg::SignedEpMessage::finalize(std::move(*signed_message), msg::RecipientStamp::none());
    EXPECT_TRUE(m.has_value());
    // Ids are kept in the order of the calls; the end-to-end test derives the stored file names
    // from them.
    message_ids.push_back(cvn::platform::hex::encode(m->message_id()));
    // Dropping the first 16 bytes of the wire form leaves the destination hash out of the
    // ciphertext. It goes in front in clear instead, where the receiver can compare it with its
    // own.
    auto sealed = r.identity().encrypt(m->wire().subspan(16));
    cvn::Bytes out(r.delivery_destination().bytes.begin(), r.delivery_destination().bytes.end());
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
  }

  // One sender for the life of the rig, so it stays the same across a restart. Its key is not
  // entered in known_identities; with the stamp settings left at their defaults its messages are
  // admitted all the same.
  cvn::identity::Identity sender = cvn::identity::Identity::generate();
  std::vector<std::string> message_ids;
};

// Each row starts a fresh runner and follows the node setting into the log, the client and the
// router. A setting that is present but unusable still makes a client, just one without a node:
// for "xyz", client is true and has_node false.
TEST(DownloadClientStart, MadeForAnOutboundNodeOrARelayNodeAndABadHashIsIgnored) {
  struct Row {
    std::string name;
    std::optional<std::string> node;
    bool enable_node;
    bool client;
    bool has_node;
  };
  // The short row cuts two digits from the front of kNodeHex, leaving 30 digits or 15 bytes. The
  // upper-case row must end at the same hash as the lower-case one.
  const std::vector<Row> rows = {
      {"neither", std::nullopt, false, false, false},
      {"a node", std::string(kNodeHex), false, true, true},
      {"a node in upper case", "00112233445566778899AABBCCDDEEFF", false, true, true},
      {"not hex", "xyz", false, true, false},
      {"one byte short", std::string(kNodeHex.substr(2)), false, true, false},
      {"a digit that is not hex", "g0112233445566778899aabbccddeeff", false, true, false},
      {"a relay node without an outbound node", std::nullopt, true, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    // In place before the runner starts, because the lines checked below are written during the
    // start.
    log::MemorySink sink;
    DaemonConfig c = rig.config(row.node);
    c.enable_node = row.enable_node;
    // An odd value, so finding it again in the client's transfer_limit shows that the setting was
    // passed on unchanged.
    c.delivery_transfer_max_accepted_size = 321.0;
    rig.start(c);
    EpistradRunner& r = *rig.runner;
    ASSERT_EQ(r.propagation_client != nullptr, row.client);
    EXPECT_EQ(sink.count("propagation client initialized"), row.client ? 1u : 0u);
    // The warning needs both a configured text and a failed parse; a relay node with no outbound
    // node is a normal setup and logs none.
    EXPECT_EQ(sink.count("ignoring invalid outbound propagation node hash"),
              row.node && !row.has_node ? 1u : 0u);
    if (row.node && !row.has_node) {
      // The warning quotes the text as configured, whereas the success line further down gives the
      // hash in lower case, even for the row written in upper case.
      EXPECT_EQ(sink.find("ignoring invalid outbound propagation node hash")->field("node"), *row.node);
    }
    ASSERT_EQ(r.outbound_node.has_value(), row.has_node);
    if (!row.client) continue;
    EXPECT_EQ(r.propagation_client->transfer_limit, 321.0);
    EXPECT_FALSE(r.propagation_client->suppression_unavailable);
    EXPECT_EQ(r.propagation_client->outbound_node.has_value(), row.has_node);
    // The router sends propagated messages to the same node.
    EXPECT_EQ(r.router().outbound_propagation_node.has_value(), row.has_node);
    if (!row.has_node) continue;
    EXPECT_EQ(*r.outbound_node, node_hash());
    EXPECT_EQ(*r.router().outbound_propagation_node, node_hash().bytes);
    EXPECT_EQ(sink.find("outbound propagation node configured")->field("node"), kNodeHex);
    // Exactly one entry: the node joins the static peers without a duplicate, and the peer made
    // for it carries the static flag.
    EXPECT_EQ(std::count(r.router().static_peers.begin(), r.router().static_peers.end(), node_hash().bytes), 1);
    ASSERT_TRUE(r.router().peers.contains(node_hash().bytes));
    EXPECT_TRUE(r.router().peers.at(node_hash().bytes).is_static);
  }
}

// Two starts on one directory: the first finds a ledger it cannot read, the second finds none. A
// missing ledger is an ordinary fresh state and leaves downloads on, while an unreadable one
// pauses them.
TEST(DownloadClientStart, AnUnreadableLedgerPausesDownloadsAndAGoodOneIsHandedOver) {
  Rig rig;
  fs::create_directories(rig.epistra_dir());
  std::ofstream(rig.epistra_dir() / "propagation_suppression_v1") << "not a ledger";
  log::MemorySink sink;
  rig.start(rig.config());
  ASSERT_NE(rig.runner->propagation_client, nullptr);
  EXPECT_EQ(sink.count("suppression state unavailable; automatic downloads paused"), 1u);
  EXPECT_TRUE(rig.runner->propagation_client->suppression_unavailable);
  // With the node's key known, the missing link request can be put down to the pause and not to an
  // unknown node.
  rig.know_node();
  rig.tick();
  EXPECT_EQ(rig.f.actor.count<TransportMessage::SendLinkRequest>(), 0u) << "a paused client starts no download";
  EXPECT_EQ(rig.runner->propagation_client->state(), PropagationTransferState::Idle);

  fs::remove(rig.epistra_dir() / "propagation_suppression_v1");
  // Drops the first start's warning, so the zero counted next belongs to the second start.
  sink.clear();
  rig.start(rig.config());
  EXPECT_EQ(sink.count("suppression state unavailable; automatic downloads paused"), 0u);
  EXPECT_FALSE(rig.runner->propagation_client->suppression_unavailable);
}

// The tick starts a download when the node's key is known and the store is open; otherwise it asks
// for a path, and that attempt counts towards the 90 s too. The second row shows that a missing
// store takes the same branch, and logs the same line, as an unknown node.
TEST(DownloadTrigger, EveryNinetySecondsADownloadOrAPathRequestForTheNode) {
  struct Row {
    std::string name;
    bool known;
    bool store;
    bool download;
  };
  const std::vector<Row> rows = {
      {"node unknown", false, true, false},
      {"no admission store", true, false, false},
      {"node known, store open", true, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    log::MemorySink sink;
    rig.start(rig.config());
    if (row.known) rig.know_node();
    // Leaves a started runner without a store; the node's key stays known, so the store alone
    // decides this row.
    if (!row.store) rig.runner->downloads.store.reset();
    // The first tick: the attempt clock starts at 0.
    rig.tick();
    EXPECT_EQ(rig.f.actor.count<TransportMessage::SendLinkRequest>(), row.download ? 1u : 0u);
    EXPECT_EQ(rig.path_requests_for_node(), row.download ? 0u : 1u);
    EXPECT_EQ(sink.count("auto-triggered propagation download"), row.download ? 1u : 0u);
    EXPECT_EQ(sink.count("propagation node identity unknown; requesting path before download"),
              row.download ? 0u : 1u);
    if (row.download) continue;  // a running download is not retriggered; see the next test
    // Ticks 4 s apart: 88 s after the attempt nothing, 92 s after it the next.
    for (int i = 0; i < 22; ++i) rig.tick();
    EXPECT_EQ(rig.path_requests_for_node(), 1u);
    rig.tick();
    EXPECT_EQ(rig.path_requests_for_node(), 2u);
    EXPECT_EQ(rig.f.actor.count<TransportMessage::SendLinkRequest>(), 0u);
  }
}

TEST(DownloadTrigger, AFullTransportChannelWarnsAndWaitsForTheNextAttempt) {
  Rig rig;
  rig.start(rig.config());
  // The held actor takes nothing out of the channel, so after fill the tick's path request finds
  // no place and the send fails at once instead of waiting.
  rig.f.actor.hold();
  rig.f.fill();
  log::MemorySink sink;
  rig.tick();
  const auto warned = sink.find("failed to queue propagation node path request before download");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->field("node"), kNodeHex);
  EXPECT_EQ(warned->field("error"), "no available capacity");
  // Emptying the channel lets the next tick send again, so the zero below comes from the 90 s wait
  // and not from a channel still full.
  rig.f.actor.release();
  rig.f.rt.run_until_idle();
  rig.tick();
  EXPECT_EQ(rig.path_requests_for_node(), 0u) << "the attempt counts; the next comes 90 s later";
}

TEST(DownloadTrigger, AFailedDownloadIsCopiedAcknowledgedAndTheNextOneStartsAfterNinetySeconds) {
  Rig rig;
  rig.start(rig.config());
  rig.know_node();
  rig.tick();
  ASSERT_EQ(rig.f.actor.count<TransportMessage::SendLinkRequest>(), 1u);
  // Refers into the runner, so it stays valid only as long as this test does not restart it.
  auto& state = *rig.runner->download_client_state;
  EXPECT_EQ(state.transfer_status.state, PropagationTransferState::LinkRequested);
  // The fake actor never links: the download fails, the tick copies the failure and acknowledges
  // it in the same pass, and the next download waits for its 90 s.
  int ticks = 0;
  // The limit of 40 ticks, 160 s of virtual time, ends the loop if the failure never comes. The
  // counter goes on in the second loop, so both share the limit.
  while (state.transfer_status.state != PropagationTransferState::Failed && ticks < 40) {
    rig.tick();
    ++ticks;
  }
  ASSERT_EQ(state.transfer_status.state, PropagationTransferState::Failed);
  // The client is back to Idle while the copied status still reads Failed: the copy keeps the
  // result for readers after the client has been freed for its next download.
  EXPECT_EQ(rig.runner->propagation_client->state(), PropagationTransferState::Idle) << "acknowledged";
  while (rig.f.actor.count<TransportMessage::SendLinkRequest>() == 1 && ticks < 40) {
    rig.tick();
    ++ticks;
  }
  // The first attempt was made by the tick before the counting began. After 22 more ticks 88 s
  // have passed, after 23 it is 92 s, the first value past 90.
  EXPECT_EQ(ticks, 23) << "the first tick more than 90 s after the first attempt";
  EXPECT_EQ(rig.f.actor.count<TransportMessage::SendLinkRequest>(), 2u);
  EXPECT_EQ(state.transfer_status.state, PropagationTransferState::LinkRequested);
}

// Runs two admissions through the stages without a transfer: the tokens are issued by hand, for
// scopes that differ in node and transient id. Both reach the store, but the client takes over
// just the one whose scope names its own node.
TEST(DownloadClientService, AdmittedMessagesBecomeTheClientsDurableHaves) {
  Rig rig;
  rig.start(rig.config());
  EpistradRunner& r = *rig.runner;
  // The tokens are issued under the value this counter holds now. It is left alone here, so they
  // stay current; raising it would make them stale.
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto [resolutions, resolved] = mpsc::unbounded_channel<admission::AdmissionResolution>();
  admission::AdmissionScope scope;
  std::copy_n(r.identity().hash().bytes.begin(), 16, scope.identity.begin());
  scope.node = node_hash().bytes;
  // A made-up id: the stages take it from the token and do not require it to be the payload's
  // hash.
  scope.transient_id.fill(0x5A);
  admission::AdmissionScope other = scope;  // another node's admission is not this client's have
  other.node.fill(0x77);
  other.transient_id.fill(0x6B);
  std::vector<admission::DownloadedPropagationMessage> downloaded;
  for (const auto& s : {scope, other}) {
    // The two contents differ so that the messages get different ids; equal ones could collide on
    // the router's reservation of the message id.
    downloaded.push_back({msg::SharedSlice(cvn::make_shared_bytes(rig.payload(s.node == scope.node ? "mine" : "other"))),
                          admission::DownloadAdmissionToken::issue(generation, s, resolutions)});
  }
  auto env = r.download_env();
  r.downloads.queue_downloaded(env, std::move(downloaded));
  // Decode and commit each end in a report that a tick has to take, so one tick is not enough to
  // bring an admission to the client.
  for (int i = 0; i < 3; ++i) rig.tick();
  ASSERT_EQ(r.downloads.store->admission_count(), 2u);
  EXPECT_TRUE(r.propagation_client->holds_durable_have(scope.transient_id));
  EXPECT_FALSE(r.propagation_client->holds_durable_have(other.transient_id));
  EXPECT_EQ(r.propagation_client->durable_have_count(), 1u);
}

// The scripted node: the list holds the given payloads' ids, a want is answered with the payloads
// wanted, a report with an empty array.
void serve(epistra::propagation::propagation_client::ClientNode& node, const std::vector<cvn::Bytes>& payloads,
           std::vector<std::string>& kinds) {
  // The answer holds references, so the payloads and the log must outlive its use by the node; in
  // return, clearing kinds between two phases takes effect here.
  node.answer = [&payloads, &kinds](const epistra::propagation::propagation_client::NodeRequest& r)
      -> std::optional<cvn::Bytes> {
    cvn::platform::msgpack::Writer w;
    // A msgpack array of two nils asks for the list. This exact match has to come before the next
    // branch, because a list request also has 0xc0 as its second byte and would be taken for a
    // report.
    if (r.body == cvn::Bytes{0x92, 0xc0, 0xc0}) {
      kinds.push_back("list");
      w.array_header(static_cast<std::uint32_t>(payloads.size()));
      for (const auto& p : payloads) w.bin(cvn::crypto::sha256(p));
    } else if (r.body.size() > 1 && r.body[1] == 0xc0) {
      kinds.push_back("report");
      w.array_header(0);
    } else {
      kinds.push_back("want");
      // Sends the full set without reading which ids were asked for, which suits a client that
      // wants everything listed.
      w.array_header(static_cast<std::uint32_t>(payloads.size()));
      for (const auto& p : payloads) w.bin(p);
    }
    return w.take();
  };
}

TEST(DownloadsEndToEnd, MessagesOnTheNodeAreAdmittedHookedAndNotWantedAgainAfterARestart) {
  Rig rig;
  epistra::propagation::propagation_client::ClientNode node(rig.f.clock(), 256);
  // The node's own destination replaces kNodeHex, because this node really answers and has keys
  // that fit its hash.
  DaemonConfig c = rig.config(cvn::platform::hex::encode(node.responder.destination().span()));
  // With the node's sender passed in, the runner's transport messages go to the scripted node
  // instead of the fixture's fake actor.
  rig.start(c, node.actor.first);
  // The last finished status the tick copied.
  std::optional<epistra::propagation::propagation_client::PropagationTransferStatus> finished;
  // The node is pumped before the tick to deliver what is waiting and after it to answer what the
  // tick sent; the runtime then works through the answers. Twenty passes are 20 s, well under the
  // 90 s between attempts, so each call covers one download.
  auto passes = [&](int n) {
    for (int i = 0; i < n; ++i) {
      node.pump();
      rig.tick(1s);
      node.pump();
      rig.f.rt.run_until_idle();
      const auto& copied = rig.runner->download_client_state->transfer_status;
      // The copy can change again on a later tick, since the client returns to Idle once
      // acknowledged, so the finished status is caught as it passes.
      if (epistra::propagation::propagation_client::is_finished(copied.state)) finished = copied;
    }
  };
  std::vector<cvn::Bytes> payloads = {rig.payload("one"), rig.payload("two"), rig.payload("three")};
  std::vector<std::string> kinds;
  serve(node, payloads, kinds);
  for (const auto& [hex, key] : node.known) rig.runner->known_identities()[hex] = key;
  passes(20);

  EpistradRunner& r = *rig.runner;
  EXPECT_EQ(kinds, (std::vector<std::string>{"list", "want", "report"}));
  ASSERT_EQ(r.downloads.store->admission_count(), 3u);
  for (const auto& id : rig.message_ids) {
    // The file is named after the message id, not after the SHA-256 of the payload under which the
    // node listed it.
    EXPECT_TRUE(fs::exists(rig.dir() / "storage" / "messages" / (id + ".epm"))) << id;
  }
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->state, PropagationTransferState::Complete);
  EXPECT_EQ(finished->committed, 3u);
  EXPECT_EQ(r.propagation_client->state(), PropagationTransferState::Idle) << "acknowledged";
  auto hooked = cvn::test::file_lines(rig.hook_log);
  ASSERT_EQ(hooked.size(), 3u);
  for (const auto& event : hooked) EXPECT_EQ(event.size(), 64u) << event;

  // A restart: the store's haves reach the new client, so the node's list is only reported held.
  kinds.clear();
  rig.start(c, node.actor.first);
  // The new runner gets the node's key again, as without it the tick would ask for a path instead
  // of downloading.
  for (const auto& [hex, key] : node.known) rig.runner->known_identities()[hex] = key;
  passes(20);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "list"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "want"), 0);
  EXPECT_EQ(rig.runner->downloads.store->admission_count(), 3u);
  EXPECT_EQ(cvn::test::file_lines(rig.hook_log).size(), 3u) << "nothing hooked twice";
}

TEST(DownloadShutdown, DecodeAndCommitJobsAreJoinedAndTheirAdmissionsApplied) {
  Rig rig;
  rig.start(rig.config());
  EpistradRunner& r = *rig.runner;
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto [resolutions, resolved] = mpsc::unbounded_channel<admission::AdmissionResolution>();
  std::vector<admission::DownloadedPropagationMessage> downloaded;
  // Six payloads against four workers, so that the shutdown meets both kinds of work: four already
  // decoding and two still queued.
  for (std::uint8_t i = 0; i < 6; ++i) {
    admission::AdmissionScope scope;
    std::copy_n(r.identity().hash().bytes.begin(), 16, scope.identity.begin());
    scope.node = node_hash().bytes;
    scope.transient_id.fill(i);
    // The letters a to f give six different messages, so no admission fails over a shared message
    // id.
    downloaded.push_back({msg::SharedSlice(cvn::make_shared_bytes(rig.payload(std::string(1, char('a' + i))))),
                          admission::DownloadAdmissionToken::issue(generation, scope, resolutions)});
  }
  auto env = r.download_env();
  r.downloads.queue_downloaded(env, std::move(downloaded));
  // Counted before the runtime runs, which shows that queue_downloaded itself starts as many jobs
  // as there are free workers.
  ASSERT_EQ(r.downloads.decode_jobs.size(), 4u) << "four worker slots";
  ASSERT_EQ(r.downloads.queue.size(), 2u);

  // The runner goes in as a parameter, which the coroutine frame keeps, and not as a capture,
  // which would live in the temporary lambda.
  rig.f.rt.block_on([](EpistradRunner& runner) -> asio::awaitable<void> { co_await runner.close_downloads(); }(r));
  EXPECT_TRUE(r.downloads.decode_jobs.empty());
  EXPECT_TRUE(r.downloads.commit_jobs.empty());
  EXPECT_TRUE(r.downloads.queue.empty());
  // The four running jobs are carried through decode and commit before the close returns, while
  // the two queued ones are given up and leave nothing in the store.
  EXPECT_EQ(r.downloads.store->admission_count(), 4u);
  std::size_t admitted = 0;
  std::size_t cancelled = 0;
  // Four admitted and two cancelled make six, one resolution for each token. An outcome that is
  // neither Admitted nor Failed makes std::get throw and fails the test.
  while (auto got = resolved.try_recv()) {
    if (std::holds_alternative<admission::AdmissionOutcome::Admitted>(got->outcome.value)) {
      ++admitted;
    } else if (std::get<admission::AdmissionOutcome::Failed>(got->outcome.value).reason ==
               admission::SuppressionReason::Cancelled) {
      ++cancelled;
    }
  }
  EXPECT_EQ(admitted, 4u) << "every admission written is also resolved";
  EXPECT_EQ(cancelled, 2u) << "the queued ones tell their consumer they were cancelled";
}

}  // namespace
}  // namespace download_client_test
