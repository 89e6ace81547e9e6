// The relay node inside the runner, on the deterministic runtime with the fake routing actor: its
// start-up wiring, pushed resources and relayed packets through to the relay store, the credit of
// commits, and the forwarding of inbound resource cancellations.
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner_rig.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/identity/announce.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/test/support.hpp"
#include "epistra/daemon/announces.hpp"
#include "epistra/daemon/epistrad_pn.hpp"
#include "epistra/daemon/shutdown.hpp"
#include "epistra/daemon/storage_namespace.hpp"
#include "epistra/message/handlers.hpp"
#include "pn_wrappers.hpp"

namespace pn_relay_node_test {
namespace {

namespace fs = std::filesystem;
namespace log = cvn::platform::log;
namespace mpsc = cvn::platform::mpsc;
using namespace std::chrono_literals;
using cvn::linkengine::LinkManagerAccountingEvent;
using cvn::linkengine::LinkResourceEvent;
using cvn::transport::TransportMessage;
using cvn::wire::DestHash;
using epistra::daemon::DaemonConfig;
using epistra::daemon::EpistradRunner;
using epistra::daemon::PnHash16;
using epistra::daemon::PnInboundRuntime;
using epistra::daemon::PnValidationOutcome;
using epistra::daemon::RunnerError;
using epistra::daemon::pn_wrappers::kCost;
using epistra::daemon::pn_wrappers::python_wrappers;

using Created = std::expected<std::unique_ptr<EpistradRunner>, RunnerError>;

// The stamp cost is the same kCost that the wrapper script is run with, so the prepared wrappers
// match what the node demands. Changing the cost here alone would turn the good wrappers of these
// tests into ones judged by another cost.
DaemonConfig relay_config() {
  DaemonConfig config;
  config.enable_node = true;
  config.propagation_stamp_cost = kCost;
  config.propagation_stamp_cost_flexibility = 0;
  return config;
}

struct RelayRig {
  // The storage namespace is laid out before a runner is made over it. A failure is recorded with
  // EXPECT because a fatal assertion cannot be used in a constructor.
  RelayRig() { EXPECT_TRUE(epistra::daemon::initialize_storage_namespace(dir()).has_value()); }
  fs::path dir() const { return tmp.path() / "epistrad"; }

  // Gives null after recording a failure, so a caller asserts on the result before using it. The
  // runtime is run until idle before returning, which means the registrations of start-up have
  // already reached the fake actor when the caller looks. One rig can make several runners in turn
  // over the same directory, which is how the tests restart the node.
  std::unique_ptr<EpistradRunner> runner(DaemonConfig config = relay_config()) {
    // The relay's deferred "/get" answers leave through the dispatch handle, as the stack's do.
    auto made = runner_rig::create_runner(f, dir(), std::move(config), f.dispatch);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    f.rt.run_until_idle();
    return made ? std::move(*made) : nullptr;
  }

  // After a runner goes: its link managers see their command channels close and let go of the
  // relay node, and with it the store's lock.
  void settle() {
    // Call this between the end of one runner and the making of the next on the same directory, or
    // the new one meets the store's lock. The queued work runs first, then the clock moves so that
    // tasks waiting on a timer get their turn as well.
    f.rt.run_until_idle();
    f.rt.advance(100ms);
  }

  // Members are destroyed in reverse order, so the fixture with its runtime goes before the
  // directory is removed. Tests declare their runner after the rig, and it goes before both.
  cvn::test::TempDir tmp;
  cvn::test::LinkEngineFixture f{64, true};
};

// Needs a runner whose relay node is enabled, since the node pointer is used without a check.
std::uint64_t held(EpistradRunner& runner) {
  return runner.propagation_node()->with([](epistra::propagation::PropagationNode& n) { return n.message_count(); });
}

// Fills the whole id with n, so its first byte gives n back. push_resource relies on that to
// derive a resource hash from the link.
cvn::wire::LinkId link_of(std::uint8_t n) {
  PnHash16 bytes{};
  bytes.fill(n);
  return cvn::wire::LinkId(bytes);
}

TEST(RelayNodeStart, RegistersDeliveryThenPropagationThenControlAndOpensTheStore) {
  RelayRig rig;
  // The sink has to exist before the runner, because the line counted below is logged during
  // start-up.
  log::MemorySink sink;
  auto runner = rig.runner();
  ASSERT_NE(runner, nullptr);
  const auto registered = rig.f.actor.all<TransportMessage::RegisterDestination>();
  // Asserted rather than expected, since the checks below index the three entries. They compare by
  // position, so the order of registration is part of what is tested.
  ASSERT_EQ(registered.size(), 3u);
  EXPECT_EQ(registered[0]->app_name, "epistra.delivery");
  EXPECT_EQ(registered[1]->app_name, "epistra.propagation");
  EXPECT_EQ(registered[1]->destination, runner->propagation_destination());
  EXPECT_EQ(registered[2]->app_name, "epistra.propagation.control");
  EXPECT_EQ(registered[2]->destination, runner->control_destination());
  EXPECT_EQ(sink.count("propagation sync server ready for offer/get requests"), 1u);
  ASSERT_NE(runner->propagation_node(), nullptr);
  ASSERT_NE(runner->pn_ingress(), nullptr);
  // The lambda returns by value, so the path outlives the node access it was read under.
  EXPECT_TRUE(fs::is_directory(runner->propagation_node()->with([](auto& n) { return n.store_root(); })));
  EXPECT_TRUE(runner->senders().propagation_commands.has_value());
  // The relay link manager and the relay handlers hold these open.
  auto& rx = runner->receivers();
  EXPECT_FALSE(rx.propagation_packets.is_closed());
  EXPECT_FALSE(rx.propagation_accounting.is_closed());
  EXPECT_FALSE(rx.served_messages.is_closed());
  EXPECT_FALSE(rx.control_commands.is_closed());
  // The node checks peering keys against the configured cost.
  auto config = relay_config();
  config.peering_cost = 20;
  // The directory is shared, so the first runner must be gone and settled before the second opens
  // the store with the changed cost.
  runner.reset();
  rig.settle();
  auto again = rig.runner(config);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->propagation_node()->with([](auto& n) { return n.settings().peering_cost; }), 20);
}

// Two runs over one directory: the first writes a file for each peer, both marked static, and the
// second loads them under a configuration that names just one. The flag after loading follows the
// configuration, so the listed peer stays static and the other loses the mark.
TEST(RelayNodeStart, PeersLoadedFromTheirFilesAreStaticExactlyWhenConfiguredSo) {
  RelayRig rig;
  PnHash16 listed{};
  listed.fill(0x51);
  PnHash16 other{};
  other.fill(0x52);
  {
    // This runner lives only in the inner scope, so it is destroyed before the rig settles and the
    // second one starts.
    auto runner = rig.runner();
    ASSERT_NE(runner, nullptr);
    for (const auto& peer : {listed, other}) {
      epistra::message::EpmPeer record(peer, rig.f.clock());
      record.is_static = true;  // what the file says is not what counts
      ASSERT_TRUE(runner->propagation_node()->with([&](auto& n) { return n.save_peer(record); }).has_value());
    }
  }
  rig.settle();
  auto config = relay_config();
  // The second entry is no hex hash. It is left out of the parsed list and does not keep the
  // runner from being created.
  config.static_peers = {cvn::platform::hex::encode(listed), "not a hash"};
  auto runner = rig.runner(config);
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->pn_static_peers(), (std::vector<epistra::message::DestinationHash>{listed}));
  ASSERT_TRUE(runner->router().peers.contains(listed));
  ASSERT_TRUE(runner->router().peers.contains(other));
  EXPECT_TRUE(runner->router().peers.at(listed).is_static);
  EXPECT_FALSE(runner->router().peers.at(other).is_static);
}

TEST(RelayNodeStart, TheStartupPropagationAnnounceGoesOutOnceItsTwentySecondsHavePassed) {
  RelayRig rig;
  auto config = relay_config();
  config.pn_announce_at_start = true;
  auto runner = rig.runner(config);
  ASSERT_NE(runner, nullptr);
  log::MemorySink sink;
  // The due time is reckoned from the rig's clock, the same one that advance() moves, so the
  // twenty seconds count from here without real waiting.
  runner->schedule_node_announce(epistra::daemon::runner_wall_now(rig.f.clock()));
  runner->startup_node_announce = true;
  // Counts outbound packets by destination and does not look at their kind. That is enough here
  // because nothing else in this test sends from the propagation destination.
  const auto announces = [&] {
    std::size_t n = 0;
    for (const auto* m : rig.f.actor.all<TransportMessage::Outbound>()) {
      if (m->packet.destination == runner->propagation_destination()) ++n;
    }
    return n;
  };
  // Nineteen seconds, one short of the wait. The tick decides whether to send, and the idle run
  // after it lets a sent packet reach the fake actor, so both are needed before a count means
  // anything.
  rig.f.rt.advance(19s);
  runner->tick();
  rig.f.rt.run_until_idle();
  EXPECT_EQ(sink.count("Startup propagation announce sent"), 0u);
  EXPECT_EQ(announces(), 0u);
  // Now at twenty-one seconds, past the wait, so this tick sends the announce.
  rig.f.rt.advance(2s);
  runner->tick();
  rig.f.rt.run_until_idle();
  EXPECT_EQ(sink.count("Startup propagation announce sent"), 1u);
  EXPECT_EQ(announces(), 1u);
  // At twenty-five seconds a further tick must not send again: the start-up announce goes out
  // once.
  rig.f.rt.advance(4s);
  runner->tick();
  rig.f.rt.run_until_idle();
  EXPECT_EQ(sink.count("Startup propagation announce sent"), 1u);
}

// A path request for the node is answered on its interface with an announce that carries the
// node's terms, so a sender that only asked for the path can judge the node by them.
TEST(RelayNodeStart, APathResponseForTheNodeCarriesItsTerms) {
  RelayRig rig;
  auto config = relay_config();
  // An odd size that is easy to recognise when it comes back as the transfer limit in the decoded
  // announce.
  config.propagation_message_max_accepted_size = 321;
  auto runner = rig.runner(config);
  ASSERT_NE(runner, nullptr);
  // Registering the destination left the sender of its event channel with the fake actor. Through
  // it the test plays the routing side and asks for the announce itself.
  const auto events = rig.f.actor.destinations.find(runner->propagation_destination());
  ASSERT_NE(events, rig.f.actor.destinations.end());
  cvn::transport::AnnounceRequest request{.attached_interface = 7, .app_name = "", .tag = cvn::Bytes(16, 0x5A),
                                          .path_response = true};
  ASSERT_TRUE(events->second.try_send(cvn::transport::DestinationEvent{
                                  cvn::transport::DestinationEvent::AnnounceRequested{std::move(request)}})
                  .has_value());
  // The relay manager takes its events on its next turn.
  rig.f.rt.run_until_idle();
  // Moving the clock lets anything the manager has timed for the answer come due, and the second
  // idle run carries the packet to the actor.
  rig.f.rt.advance(1s);
  rig.f.rt.run_until_idle();
  // The answer is looked for among the packets bound to one interface, since it must go back to
  // interface 7, where the request came from, and not out everywhere.
  const auto answers = rig.f.actor.all<TransportMessage::OutboundAttached>();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]->interface_id, 7u);
  const cvn::Bytes& raw = *answers[0]->packet.raw;
  auto header = cvn::wire::PacketHeader::unpack(raw);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->first.destination_hash, runner->propagation_destination().bytes);
  EXPECT_EQ(header->first.context, cvn::wire::PacketContext::PathResponse);
  // Unpacking the header also yields the offset at which the packet's body begins. The announce is
  // parsed from there, with the header's context flag handed on to the parser.
  auto announce = cvn::identity::AnnounceData::unpack(cvn::ByteSpan(raw).subspan(header->second),
                                                      header->first.context_flag);
  ASSERT_TRUE(announce.has_value());
  ASSERT_TRUE(announce->app_data.has_value());
  const auto terms = epistra::message::handlers::parse_pn_announce_data(*announce->app_data);
  ASSERT_TRUE(terms.has_value());
  EXPECT_EQ(terms->stamp_cost, kCost);
  EXPECT_EQ(terms->transfer_limit, 321u);
}

// One pushed resource through the runner: accepted by the gate, started, completed, validated on
// the blocking pool, planned, written and credited.
void push_resource(RelayRig& rig, EpistradRunner& runner, const cvn::wire::LinkId& link, const cvn::Bytes& data,
                   const PnHash16& identity) {
  // The hash comes from the link's first byte, so link_of(9) gives a resource of sixteen or more
  // 9s only as long as its type is that wide; what matters is that a new link for each call also
  // means a new resource.
  epistra::daemon::PnResourceHash resource{};
  resource.fill(link.bytes[0]);
  // The identity given at acceptance is what the later commit is credited by, so this comes before
  // the link manager's events. A failed assertion leaves just this helper, and the calling test
  // goes on.
  ASSERT_TRUE(runner.pn_ingress()->with(
      [&](PnInboundRuntime& rt) { return rt.accept_resource(link.bytes, resource, data.size(), identity); }));
  runner.handle_propagation_accounting_event(LinkManagerAccountingEvent{LinkManagerAccountingEvent::ResourceEvent{
      LinkResourceEvent{link, resource, false, LinkResourceEvent::Started{1, 1}}}});
  // The completion event carries the body and starts the validation. The concluded event follows
  // it, as the end of the same transfer.
  runner.handle_propagation_accounting_event(LinkManagerAccountingEvent{
      LinkManagerAccountingEvent::ResourceCompleted{data, std::nullopt, link, resource}});
  runner.handle_propagation_accounting_event(LinkManagerAccountingEvent{LinkManagerAccountingEvent::ResourceEvent{
      LinkResourceEvent{link, resource, false,
                        LinkResourceEvent::Concluded{{cvn::linkengine::LinkResourceConclusion::Completed{}}}}}});
  // The test stands in for the main loop, so the order counts. This run lets the pool validate and
  // queue its result; the loop below hands the result to the runner.
  rig.f.rt.run_until_idle();
  auto& rx = runner.receivers();
  while (auto result = rx.validation_results.try_recv()) runner.handle_propagation_validation_result(std::move(*result));
  // The write planned from the result happens in this run. Before it there is no commit to take.
  rig.f.rt.run_until_idle();
  // The store already holds the message at this point. Applying the commit is what moves the
  // counters and the peer records.
  while (auto commit = rx.store_commits.try_recv()) {
    epistra::daemon::apply_propagation_store_commit(runner.router(), runner.propagation_node().get(),
                                                    std::move(*commit), rig.f.clock());
  }
}

// The rows share one runner and one store, so held_after is a running total: the first row raises
// it to 1 and the three after it leave it there. Later, the same identity pushes again as a known
// peer, to show the credit moving from the unpeered counters to the peer's record.
TEST(RelayIngress, PushedResourcesAreStoredCreditedOrTheirLinkBlocked) {
  RelayRig rig;
  auto runner = rig.runner();
  ASSERT_NE(runner, nullptr);
  const auto& p = python_wrappers();
  PnHash16 identity{};
  identity.fill(0x33);
  // Peers are keyed by a destination hash derived from the identity, not by the identity itself.
  const auto peer = epistra::propagation::PnInboundAdmission::peer_destination_hash(identity);
  struct Row {
    const char* name;
    cvn::Bytes data;
    std::string outcome;
    std::uint64_t held_after;
    bool blocked;
  };
  // Unsolicited resources (no offer on their links), each on a link of its own.
  const std::vector<Row> rows = {
      {"one_message_stored", p.at("one_145"), "Valid", 1, false},
      {"bad_stamp_blocks_the_link", p.at("one_bad"), "InvalidStamp", 1, true},
      {"two_unsolicited_store_nothing", p.at("two_good"), "UnauthorizedMultiple", 1, true},
      {"no_wrapper_keeps_the_link", cvn::Bytes{0x01, 0x02}, "Failed", 1, false},
  };
  // Each row gets its own link because a refused row blocks the one it used, which would otherwise
  // spoil the rows after it.
  std::uint8_t link = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new sink for each row, so that the lookup below finds this row's line and not an earlier
    // one.
    log::MemorySink sink;
    push_resource(rig, *runner, link_of(link), row.data, identity);
    const auto processed = sink.find("processed inbound propagation Resource");
    ASSERT_TRUE(processed.has_value());
    EXPECT_EQ(processed->field("outcome"), row.outcome);
    EXPECT_EQ(held(*runner), row.held_after);
    EXPECT_EQ(runner->pn_ingress()->with([&](PnInboundRuntime& rt) { return rt.blocked_links().contains(link_of(link).bytes); }),
              row.blocked);
    // The validation entry must be cleared on the failing outcomes as well as on the stored one.
    EXPECT_TRUE(runner->pn_ingress()->with([](PnInboundRuntime& rt) { return rt.pending_validations().empty(); }));
    ++link;
  }
  // The stored one came from a peer the router does not know.
  EXPECT_EQ(runner->router().node_stats.unpeered_propagation_incoming, 1u);
  EXPECT_EQ(runner->router().node_stats.unpeered_propagation_rx_bytes, 113u);
  // The push carried an identity, so its commit names a peer. The client counter is for commits
  // without one.
  EXPECT_EQ(runner->router().node_stats.client_propagation_messages_received, 0u);

  // From a known peer: its handled ids take the message and its file is saved.
  ASSERT_TRUE(runner->router().add_peer(epistra::message::EpmPeer(peer, rig.f.clock())));
  // The prepared one_145 is already in the store and would count as a duplicate. The script is run
  // again for a new message, which can raise the total to 2.
  auto fresh = cvn::test::run_python("pn_ingress_crosscheck.py", "wrappers " + std::to_string(kCost));
  ASSERT_EQ(fresh.exit_code, 0) << fresh.output;
  const auto line = fresh.output.find("one_145 ");
  // The script prints the name, a space and the hex on one line, and 8 is the length of "one_145
  // ". With the line starting at 100 and its newline at 120, the hex starts at 108 and runs for
  // 120 - 100 - 8 = 12 characters.
  const auto hex = fresh.output.substr(line + 8, fresh.output.find('\n', line) - line - 8);
  push_resource(rig, *runner, link_of(9), *cvn::platform::hex::decode(hex), identity);
  EXPECT_EQ(held(*runner), 2u);
  EXPECT_EQ(runner->router().peers.at(peer).handled_ids.size(), 1u);
  // Read back from the file, so the comparison shows that the commit saved the peer and did not
  // just change it in memory.
  const auto saved = runner->propagation_node()->with([&](auto& n) { return n.load_peer(peer); });
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->handled_ids, runner->router().peers.at(peer).handled_ids);
  // Still 1 from the first row: a commit from a known peer leaves the unpeered counter alone.
  EXPECT_EQ(runner->router().node_stats.unpeered_propagation_incoming, 1u);
}

// Its sender already holds the proof of a pushed resource still validating when shutdown begins:
// shutdown stores its message rather than dropping it.
TEST(RelayIngress, AResourceStillValidatingAtShutdownIsStored) {
  RelayRig rig;
  auto runner = rig.runner();
  ASSERT_NE(runner, nullptr);
  PnHash16 identity{};
  identity.fill(0x33);
  const auto link = link_of(1);
  const cvn::Bytes data = python_wrappers().at("one_145");
  epistra::daemon::PnResourceHash resource{};
  resource.fill(0x01);
  ASSERT_TRUE(runner->pn_ingress()->with(
      [&](PnInboundRuntime& rt) { return rt.accept_resource(link.bytes, resource, data.size(), identity); }));
  runner->handle_propagation_accounting_event(LinkManagerAccountingEvent{LinkManagerAccountingEvent::ResourceEvent{
      LinkResourceEvent{link, resource, false, LinkResourceEvent::Started{1, 1}}}});
  runner->handle_propagation_accounting_event(LinkManagerAccountingEvent{
      LinkManagerAccountingEvent::ResourceCompleted{data, std::nullopt, link, resource}});
  // The runtime has not been run since the completion event, so the validation is still pending.
  // Without this the test could pass with nothing left for shutdown to do.
  ASSERT_FALSE(runner->pn_ingress()->with([](PnInboundRuntime& rt) { return rt.pending_validations().empty(); }));
  std::optional<std::int32_t> status = 0;
  // No result or commit is taken by hand here. The shutdown sequence has to finish the validation,
  // write the message and apply its credit by itself, as the checks below show.
  rig.f.rt.block_on(epistra::daemon::run_shutdown_sequence(*runner, status));
  EXPECT_EQ(held(*runner), 1u);
  EXPECT_EQ(runner->router().node_stats.unpeered_propagation_incoming, 1u);
  EXPECT_TRUE(runner->pn_ingress()->with([](PnInboundRuntime& rt) { return rt.pending_validations().empty(); }));
  EXPECT_EQ(status, 0);
}

// A relayed packet with its receipt: the verdict only once the pool has stored what it carries.
struct SentPacket {
  cvn::linkengine::LinkPacketReceipt::ResolutionReceiver resolution;
  // Shared with the packet's lease, so the test can watch the charge from outside.
  std::shared_ptr<cvn::linkengine::inbound_link_packet::Counts> counts =
      std::make_shared<cvn::linkengine::inbound_link_packet::Counts>();
  // Reads 1 while the packet's lease is held and 0 once it is released. The lock is needed because
  // the lease changes the same counts.
  std::uint64_t charged() const {
    std::lock_guard guard(counts->mutex);
    return counts->packets;
  }
};

SentPacket send_packet(EpistradRunner& runner, const cvn::Bytes& data, std::uint8_t link) {
  auto counts = std::make_shared<cvn::linkengine::inbound_link_packet::Counts>();
  auto epoch = std::make_shared<cvn::linkengine::inbound_link_packet::Counts>();
  // The charge is entered by hand, one packet and its bytes, before the lease is made. Making the
  // lease does not add to it: the tests read 1 while it is held and 0 after its release.
  for (const auto& c : {counts, epoch}) {
    std::lock_guard guard(c->mutex);
    c->packets = 1;
    c->bytes = data.size();
  }
  auto lease = std::make_shared<cvn::linkengine::inbound_link_packet::PacketLease>(counts, epoch, data.size());
  // The receipt gets a copy of the lease here, and the packet takes the original below. This
  // function keeps no share of its own, so the charge ends when the runner's side lets go.
  auto [receipt, resolution] =
      cvn::linkengine::LinkPacketReceipt::create(lease, std::make_shared<cvn::platform::Notify>());
  auto packet = cvn::linkengine::InboundLinkPacket::create(std::move(receipt), std::move(lease), data, link_of(link),
                                                           runner.propagation_destination(), {}, true);
  runner.handle_propagation_packet(std::move(packet));
  return SentPacket{std::move(resolution), counts};
}

TEST(RelayIngress, RelayedPacketsAreAnsweredOnlyOnceTheirMessagesAreStored) {
  using Verdict = cvn::linkengine::inbound_link_packet::Verdict;
  RelayRig rig;
  auto runner = rig.runner();
  ASSERT_NE(runner, nullptr);
  const auto& p = python_wrappers();
  struct Row {
    const char* name;
    cvn::Bytes packet;
    std::optional<Verdict> verdict;  // none: dropped without an answer
    std::uint64_t held_after;
    std::uint64_t client_received;
  };
  // The rows build on each other in one store. The second sends the first's two messages again:
  // both totals stay at 2, yet the sender still gets its proof. The third shows that one bad stamp
  // condemns the whole packet.
  const std::vector<Row> rows = {
      {"two_messages_proved", p.at("two_good"), Verdict::Accept, 2, 2},
      {"committed_duplicate_proved_again", p.at("two_good"), Verdict::Accept, 2, 2},
      {"one_bad_stamp_rejects_and_closes", p.at("good_bad_good"), Verdict::RejectAndClose, 2, 2},
      {"no_wrapper_dropped", cvn::Bytes{0x01, 0x02, 0x03}, std::nullopt, 2, 2},
  };
  std::uint8_t link = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto sent = send_packet(*runner, row.packet, link++);
    rig.f.rt.run_until_idle();
    // Stored, and still unanswered until the main task takes the pool's result.
    EXPECT_EQ(held(*runner), row.held_after);
    // The pool has done its work, but the verdict is given when the runner handles the pool's
    // result, which happens in the loop below.
    EXPECT_FALSE(sent.resolution.try_recv().has_value());
    auto& rx = runner->receivers();
    std::size_t results = 0;
    while (auto result = rx.packet_validation_results.try_recv()) {
      runner->handle_propagation_packet_validation_result(std::move(*result));
      ++results;
    }
    // One result for each packet, even for the one that ends without an answer.
    EXPECT_EQ(results, 1u);
    rig.f.rt.run_until_idle();
    EXPECT_EQ(runner->router().node_stats.client_propagation_messages_received, row.client_received);
    auto resolution = sent.resolution.try_recv();
    if (!row.verdict) {
      // Either form counts as no answer: a channel with nothing to read, or an explicit drop
      // without proof. The lease is already released, as there is no transmission to wait for.
      EXPECT_TRUE(!resolution || resolution->verdict == Verdict::DropWithoutProof);
      EXPECT_EQ(sent.charged(), 0u);
      continue;
    }
    ASSERT_TRUE(resolution.has_value());
    EXPECT_EQ(resolution->verdict, *row.verdict);
    // The packet's lease is held until the manager reports the verdict handled.
    EXPECT_EQ(sent.charged(), 1u);
    // The test plays the link manager here. Reporting the verdict as transmitted is what frees the
    // lease, so the charge goes from 1 to 0.
    ASSERT_TRUE(resolution->outcome_tx.has_value());
    (void)std::move(*resolution->outcome_tx).send(cvn::linkengine::LinkPacketReceiptOutcome::Transmitted);
    rig.f.rt.run_until_idle();
    EXPECT_EQ(sent.charged(), 0u);
  }
}

// A peer's packets reach the pool through its bounded job channel: what the channel cannot take
// is dropped at once, unanswered and its lease released, and what it took is still answered.
TEST(RelayIngress, AFloodOfPacketsBeyondTheJobChannelIsDropped) {
  RelayRig rig;
  auto runner = rig.runner();
  ASSERT_NE(runner, nullptr);
  log::MemorySink sink(log::Level::Debug);
  // 44 more than the channel holds. The runtime is not run between the sends, so nothing is
  // drained meanwhile, and exactly the last 44 find the channel full.
  const std::size_t flood = epistra::daemon::kRunnerChannelCapacity + 44;
  std::vector<SentPacket> sent;
  for (std::size_t i = 0; i < flood; ++i) sent.push_back(send_packet(*runner, cvn::Bytes{0x01}, 1));
  EXPECT_EQ(sink.count("PN packet not admitted by bounded worker queue"), 44u);
  EXPECT_EQ(sink.find("PN packet not admitted by bounded worker queue")->field("reason"), "Overloaded");
  // Counted before the runtime runs again, which shows that the refused packets gave up their
  // leases at once.
  std::size_t released = 0;
  for (const auto& packet : sent) released += packet.charged() == 0 ? 1 : 0;
  EXPECT_EQ(released, 44u);
  rig.f.rt.run_until_idle();
  std::size_t answered = 0;
  while (auto result = runner->receivers().packet_validation_results.try_recv()) {
    runner->handle_propagation_packet_validation_result(std::move(*result));
    ++answered;
  }
  // Each packet the channel took comes back with a result, although its single byte is no wrapper.
  EXPECT_EQ(answered, epistra::daemon::kRunnerChannelCapacity);
  rig.f.rt.run_until_idle();
  // No outcome was reported by hand, so the accepted packets' leases were released by handling
  // their results.
  for (const auto& packet : sent) EXPECT_EQ(packet.charged(), 0u);
}

TEST(RelayIngress, WithoutARelayNodePacketsGoUnanswered) {
  RelayRig rig;
  // A default configuration leaves the relay node off. The packet must then reach no worker, yield
  // no result and still give its lease back.
  auto runner = rig.runner(DaemonConfig{});
  ASSERT_NE(runner, nullptr);
  auto sent = send_packet(*runner, python_wrappers().at("one_145"), 1);
  rig.f.rt.run_until_idle();
  EXPECT_FALSE(runner->receivers().packet_validation_results.try_recv().has_value());
  const auto resolution = sent.resolution.try_recv();
  EXPECT_TRUE(!resolution || resolution->verdict == cvn::linkengine::inbound_link_packet::Verdict::DropWithoutProof);
  EXPECT_EQ(sent.charged(), 0u);
}

TEST(StoreCommitCredit, EachSourceHasItsCounters) {
  RelayRig rig;
  auto runner = rig.runner();
  ASSERT_NE(runner, nullptr);
  PnHash16 known{};
  known.fill(0x61);
  PnHash16 unknown{};
  unknown.fill(0x62);
  ASSERT_TRUE(runner->router().add_peer(epistra::message::EpmPeer(known, rig.f.clock())));
  epistra::message::TransientId a{};
  a.fill(0xA1);
  epistra::message::TransientId b{};
  b.fill(0xB2);
  // A reference to the live counters, so each check below sees the commits applied before it.
  auto& stats = runner->router().node_stats;
  // The peer field selects the credit: none means a client, a hash the router does not know counts
  // as unpeered, and a known one goes to that peer's record.
  const auto apply = [&](std::vector<std::pair<epistra::message::TransientId, std::uint64_t>> committed,
                         std::optional<PnHash16> peer) {
    epistra::daemon::apply_propagation_store_commit(runner->router(), runner->propagation_node().get(),
                                                    {std::move(committed), peer}, rig.f.clock());
  };
  // An empty commit must leave the counters at their defaults, whatever its source.
  apply({}, unknown);
  apply({}, std::nullopt);
  EXPECT_EQ(stats, epistra::message::PersistedNodeStats{});
  apply({{a, 100}, {b, 50}}, std::nullopt);
  EXPECT_EQ(stats.client_propagation_messages_received, 2u);
  // Ten below the maximum, so the 150 bytes of the next commit overflow. The counter must stay at
  // the maximum; plain unsigned addition would wrap round to 139.
  stats.unpeered_propagation_rx_bytes = std::numeric_limits<std::uint64_t>::max() - 10;
  apply({{a, 100}, {b, 50}}, unknown);
  EXPECT_EQ(stats.unpeered_propagation_incoming, 2u);
  EXPECT_EQ(stats.unpeered_propagation_rx_bytes, std::numeric_limits<std::uint64_t>::max());
  // Moves the clock away from the time the peer was created, so that the last_heard check can tell
  // an updated value from the first one.
  rig.f.rt.advance(30s);
  apply({{a, 100}, {b, 50}}, known);
  const auto& peer = runner->router().peers.at(known);
  EXPECT_EQ(peer.handled_ids.size(), 2u);
  EXPECT_DOUBLE_EQ(peer.last_heard, rig.f.clock().now_f64());
  // Both totals are as before the known peer's commit, which credits the peer alone.
  EXPECT_EQ(stats.client_propagation_messages_received, 2u);
  EXPECT_EQ(stats.unpeered_propagation_incoming, 2u);
  // The peer's file is saved; the ids it names are cut to the messages the node holds on loading.
  EXPECT_TRUE(fs::exists(runner->propagation_node()->with([&](auto& n) { return n.peer_path(known); })));
}

// Runs the forwarder on its own, without a runner. Both channels hold four entries, more than the
// test queues, so no send fails for lack of room.
TEST(CancellationForwarder, CancelsInOrderAndEndsWithEitherChannel) {
  cvn::test::LinkEngineFixture f{8};
  auto requests = mpsc::channel<epistra::message::InboundResourceCancelRequest>(4);
  auto commands = mpsc::channel<cvn::linkengine::LinkManagerCommand>(4);
  ASSERT_TRUE(requests && commands);
  // The task takes the request receiver for itself and a copy of the command sender. The test
  // keeps the request sender, so that channel stays open to the end.
  auto task = f.rt.spawn(
      epistra::daemon::forward_inbound_resource_cancellations(std::move(requests->second), commands->first));
  for (std::uint8_t n : {1, 2}) {
    epistra::message::InboundResourceCancelRequest request{link_of(n), {}};
    request.resource_hash.fill(n);
    ASSERT_TRUE(requests->first.try_send(request).has_value());
  }
  f.rt.run_until_idle();
  for (std::uint8_t n : {1, 2}) {
    auto command = commands->second.try_recv();
    ASSERT_TRUE(command.has_value());
    const auto* cancel = std::get_if<cvn::linkengine::LinkManagerCommand::CancelLinkResource>(&command->value);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->link_id, link_of(n));
    EXPECT_EQ(cancel->resource[0], n);
    EXPECT_FALSE(cancel->outbound);
    EXPECT_FALSE(cancel->reply.has_value());
  }
  // An empty request channel is no reason to end; the forwarder waits for more.
  EXPECT_FALSE(task.is_finished());
  // The manager gone: the next request ends the forwarder.
  { auto gone = std::move(commands->second); }
  // The request itself can still be queued, because the forwarder holds its receiver. It is
  // passing the command on to the closed channel that makes the task finish.
  ASSERT_TRUE(requests->first.try_send({link_of(3), {}}).has_value());
  f.rt.run_until_idle();
  EXPECT_TRUE(task.is_finished());
}

}  // namespace
}  // namespace pn_relay_node_test
