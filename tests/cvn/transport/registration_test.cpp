// Taking interfaces in and out of service through the dispatch: who wins an interface id, what a
// replacement or removal takes with it, which transport id the node writes, and what a shared
// connection loss or restore forgets.
#include "cvn/transport/actor/actor.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/transport/transport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cvn::transport::registration_test {
namespace {

using namespace std::chrono_literals;
using cvn::test::FakeInterface;
namespace log = platform::log;
using M = TransportMessage;

// The second byte differs for each kind of id, so dest(1), link(1) and ident(1) hold different
// bytes although they share a number. The other fourteen bytes are zero.
wire::DestHash dest(std::uint8_t v) { return wire::DestHash(std::array<std::uint8_t, 16>{v, 0xD0}); }
wire::LinkId link(std::uint8_t v) { return wire::LinkId(std::array<std::uint8_t, 16>{v, 0x1A}); }
wire::IdentityHash ident(std::uint8_t v) { return wire::IdentityHash(std::array<std::uint8_t, 16>{v, 0x1D}); }

// Messages are handed straight to the actor on the test's own thread, so a table or counter can be
// read as soon as handle_message returns. Declaration order matters: the clock has to exist before
// the actor is created with it, and make needs created.sender.
class RegistrationTest : public testing::Test {
 public:
  // Entries in these tests expire at 2e9, later than this start of 1.7e9, so an entry that
  // disappears was removed by the message under test and not by age.
  platform::ManualClock clock{1'700'000'000.0};
  TransportActor::Created created = TransportActor::create_with_capacity(64, 1000, clock);
  TransportActor& actor = *created.actor;
  log::MemorySink sink{log::Level::Trace};
  // Receiving ends of the channels bind makes. They are held here so that ended can read what the
  // actor sent, even after the endpoint entry itself has been erased.
  std::vector<platform::mpsc::UnboundedReceiver<LinkEndpointLifecycleEvent>> lifecycles;

  // The same id may be made more than once. Each call gives a separate owner, which is how two
  // interfaces come to compete for id 5.
  FakeInterface make(std::uint64_t id, FakeInterface::Options o = {}) { return FakeInterface(id, created.sender, o); }

  // Something learnt through interface `id` in every table a replacement or removal clears, and
  // the same through interface 9, which must survive.
  void learn_through(std::uint64_t id) {
    // With id 5 this gives dest(5) over interface 5 and dest(9) over interface 9. An id of 9 would
    // put both paths on one key and leave nothing to tell apart.
    actor.path_table.insert(dest(static_cast<std::uint8_t>(id)), PathEntry{.expires = 2e9, .interface_id = id});
    actor.path_table.insert(dest(9), PathEntry{.expires = 2e9, .interface_id = 9});
    // Links 1 and 2 each name the interface on one side, and link 3 on neither. This shows that a
    // match on either side is enough to drop a link and that an unrelated link stays.
    actor.link_table.insert(link(1), LinkEntry{.next_hop_interface = id, .received_on_interface = 9});
    actor.link_table.insert(link(2), LinkEntry{.next_hop_interface = 9, .received_on_interface = id});
    actor.link_table.insert(link(3), LinkEntry{.next_hop_interface = 9, .received_on_interface = 9});
    bind(link(4), id);
    bind(link(5), 9);
    // Same pattern as the links: the id stands in one position, then in the other, then in
    // neither.
    actor.reverse_table.insert_with_outbound(trunc(1), id, 9);
    actor.reverse_table.insert_with_outbound(trunc(2), 9, id);
    actor.reverse_table.insert_with_outbound(trunc(3), 9, 9);
  }
  static wire::TruncatedHash trunc(std::uint8_t b) { return wire::TruncatedHash(std::array<std::uint8_t, 16>{b}); }
  // Writes an initiator endpoint directly into the table, without a message. The key repeats the
  // link and role held in the binding. emplace leaves an existing key alone, so a link must not be
  // bound twice unless link_endpoints is cleared in between.
  void bind(const wire::LinkId& l, std::uint64_t interface_id) {
    auto [tx, rx] = platform::mpsc::unbounded_channel<LinkEndpointLifecycleEvent>();
    lifecycles.push_back(std::move(rx));
    actor.link_endpoints.emplace(
        LinkEndpointKey{l, LinkEndpointRole::Initiator},
        LinkEndpointEntry{LinkEndpointBinding{std::nullopt, l, interface_id, LinkEndpointRole::Initiator}, {},
                          std::make_shared<const LinkEndpointGenerationMarker>(), std::move(tx), nullptr, false});
  }
  // The reasons every bound endpoint's owner has been told so far, by link id byte.
  std::map<std::uint8_t, LinkEndpointTerminalReason> ended() {
    std::map<std::uint8_t, LinkEndpointTerminalReason> out;
    for (auto& rx : lifecycles) {
      while (auto e = rx.try_recv()) out[e->binding.link_id.bytes[0]] = e->reason;
    }
    return out;
  }
  // Counterpart of learn_through and to be called with the same id. It consumes the lifecycle
  // events through ended, so it can check a given removal once.
  void expect_cleared_for(std::uint64_t id) {
    EXPECT_FALSE(actor.path_table.get(dest(static_cast<std::uint8_t>(id))));
    EXPECT_TRUE(actor.path_table.get(dest(9)));
    EXPECT_FALSE(actor.link_table.get(link(1)));
    EXPECT_FALSE(actor.link_table.get(link(2)));
    EXPECT_TRUE(actor.link_table.get(link(3)));
    // A proof must not go back (or on) over an interface that is gone or was replaced.
    EXPECT_EQ(actor.reverse_table.get(trunc(1)), nullptr);
    EXPECT_EQ(actor.reverse_table.get(trunc(2)), nullptr);
    EXPECT_NE(actor.reverse_table.get(trunc(3)), nullptr);
    EXPECT_FALSE(actor.link_endpoints.contains(LinkEndpointKey{link(4), LinkEndpointRole::Initiator}));
    EXPECT_TRUE(actor.link_endpoints.contains(LinkEndpointKey{link(5), LinkEndpointRole::Initiator}));
    auto reasons = ended();
    // One entry means that link 4's owner was told and link 5's was not. The ASSERT leaves this
    // helper alone, and the calling test carries on after it.
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[4], LinkEndpointTerminalReason::InterfaceRemoved);
  }
  // The sizes are those learn_through leaves behind: three links, three reverse entries and two
  // endpoints. Full counts also catch a loss among the entries on interface 9.
  void expect_untouched(std::uint64_t id) {
    EXPECT_TRUE(actor.path_table.get(dest(static_cast<std::uint8_t>(id))));
    EXPECT_EQ(actor.link_table.size(), 3u);
    EXPECT_EQ(actor.reverse_table.size(), 3u);
    EXPECT_EQ(actor.link_endpoints.size(), 2u);
    EXPECT_TRUE(ended().empty());
  }
};

// Each case registers a holder under id 5, learns state through it, then delivers a newcomer with
// the same id. The outcome follows from the owner ids and the newcomer's condition, not from which
// of the two arrived last.
TEST_F(RegistrationTest, WhoHoldsAnInterfaceIdAndWhatAReplacementTakesWithIt) {
  enum class Outcome { HolderKept, NewcomerInstalled };
  using Shared = std::shared_ptr<FakeInterface>;
  // Shared pointers let a case return one object as both holder and newcomer.
  auto mk = [](RegistrationTest& t, FakeInterface::Options o = {}) { return std::make_shared<FakeInterface>(t.make(5, o)); };
  struct Case {
    std::string name;
    // Builds the holder and the newcomer; owner ids grow with each interface made.
    std::function<std::pair<Shared, Shared>(RegistrationTest&)> make;
    Outcome outcome;
    // Kept apart from the outcome because the holder can stay for two reasons: a repeated
    // registration closes nothing, while a refused newcomer is closed.
    bool newcomer_closed;
    bool holder_closed;
  };
  // Already false when the interface is made, so the client is offline before its registration
  // reaches the actor.
  auto offline = std::make_shared<std::atomic<bool>>(false);
  std::vector<Case> cases = {
      {"the same registration again",
       [mk](RegistrationTest& t) {
         auto h = mk(t);
         return std::pair(h, h);
       },
       Outcome::HolderKept, false, false},
      {"an older owner id",
       [mk](RegistrationTest& t) {
         // Made first, so it has the lower owner id, yet it is delivered second. Arriving later
         // does not let it take the id.
         auto older = mk(t);
         auto holder = mk(t);
         return std::pair(holder, older);
       },
       Outcome::HolderKept, true, false},
      {"a newer owner id",
       [mk](RegistrationTest& t) {
         // The holder is made in its own statement because the order in which function arguments
         // are evaluated is not fixed, and the newcomer needs the higher owner id.
         auto h = mk(t);
         return std::pair(h, mk(t));
       },
       Outcome::NewcomerInstalled, false, true},
      {"a newer owner whose access code cannot fit",
       [mk](RegistrationTest& t) {
         auto h = mk(t);
         // A higher owner id is not enough by itself. With an ifac_size of 65 the newcomer is
         // turned away and closed, and the holder keeps its state.
         return std::pair(h, mk(t, {.ifac_size = 65}));
       },
       Outcome::HolderKept, true, false},
      {"a newer local client already offline",
       [mk, offline](RegistrationTest& t) {
         auto h = mk(t);
         return std::pair(h, mk(t, {.role = InterfaceRole::local_client, .online = offline}));
       },
       Outcome::HolderKept, true, false},
      {"a newer owner whose registration was closed meanwhile",
       [mk](RegistrationTest& t) {
         auto h = mk(t);
         auto n = mk(t);
         // This call is what makes newcomer_closed true in this case. What the case tests is that
         // a closed registration, though newer, does not displace the holder.
         n->owner().registration()->close();
         return std::pair(h, n);
       },
       Outcome::HolderKept, true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one actor, so the previous case's interface has to go, or this holder's
    // registration would itself be a replacement. The endpoints and their receivers are cleared
    // together, so that bind can use the same links again and ended reports this case alone.
    actor.interfaces.clear();
    actor.path_table.clear();
    actor.link_table.clear();
    actor.link_endpoints.clear();
    lifecycles.clear();
    auto [holder_ptr, newcomer_ptr] = c.make(*this);
    FakeInterface& holder = *holder_ptr;
    FakeInterface& newcomer = *newcomer_ptr;
    actor.handle_message(holder.registration());
    ASSERT_TRUE(holder.owner().is_registered());
    // Learnt after the holder is in place, so anything missing later was taken by the newcomer's
    // registration.
    learn_through(5);
    // The log and the counters are reset here so that the counts below belong to the newcomer and
    // not to the holder's registration.
    sink.clear();
    actor.dispatch_counters = {};

    actor.handle_message(newcomer.registration());
    EXPECT_EQ(newcomer.owner().registration()->is_closed(), c.newcomer_closed);
    EXPECT_EQ(holder.owner().registration()->is_closed(), c.holder_closed);
    if (c.outcome == Outcome::NewcomerInstalled) {
      // Both interfaces have id 5, so the owner id is what tells which of them is installed.
      EXPECT_EQ(actor.interfaces.at(5).owner.owner_id(), newcomer.owner().owner_id());
      EXPECT_TRUE(newcomer.owner().is_registered());
      EXPECT_EQ(sink.count("registering interface"), 1u);
      EXPECT_EQ(actor.dispatch_counters.background_steps, 1u);
      expect_cleared_for(5);
    } else {
      EXPECT_EQ(actor.interfaces.at(5).owner.owner_id(), holder.owner().owner_id());
      EXPECT_EQ(sink.count("registering interface"), 0u);
      EXPECT_EQ(actor.dispatch_counters.background_steps, 0u);
      expect_untouched(5);
    }
  }
}

// Removal must clear the same tables as a replacement, so the same pair of helpers is used. In
// addition the id becomes vacant and the registration is closed.
TEST_F(RegistrationTest, DeregistrationDropsWhatWasLearntThroughTheInterface) {
  auto iface = make(5);
  actor.handle_message(iface.registration());
  learn_through(5);
  actor.handle_message(iface.sender().event(M::DeregisterInterface{5}));
  EXPECT_FALSE(actor.interfaces.contains(5));
  EXPECT_TRUE(iface.owner().registration()->is_closed());
  expect_cleared_for(5);
  auto rec = sink.find("dropped paths via deregistered interface");
  ASSERT_TRUE(rec);
  // learn_through added two paths, but dest(9) runs over interface 9, so one is dropped. Links,
  // reverse entries and endpoints are not part of this number.
  EXPECT_EQ(rec->field("dropped"), "1");
  EXPECT_EQ(rec->span, "actor.handle_message");

  // An interface that holds no paths leaves no such line.
  auto quiet = make(6);
  actor.handle_message(quiet.registration());
  sink.clear();
  actor.handle_message(quiet.sender().event(M::DeregisterInterface{6}));
  EXPECT_EQ(sink.count("deregistering interface"), 1u);
  EXPECT_EQ(sink.count("dropped paths via deregistered interface"), 0u);
}

TEST_F(RegistrationTest, TransportModeSwitchesTheEffectiveTransportId) {
  // Without a configured identity the mode changes nothing.
  actor.handle_admitted_message(M::SetTransportEnabled{true});
  actor.handle_admitted_message(M::SetTransportEnabled{false});
  EXPECT_FALSE(actor.effective_transport_id);
  EXPECT_FALSE(actor.ephemeral_transport_identity);

  // Transport was switched off just above, so the configured identity does not take effect yet and
  // an ephemeral one is created in its place.
  actor.handle_admitted_message(M::SetTransportIdentity{ident(1)});
  ASSERT_TRUE(actor.ephemeral_transport_identity);
  // A copy, so the later checks compare with the first value even if the actor's own field were to
  // change.
  const wire::IdentityHash ephemeral = *actor.ephemeral_transport_identity;
  EXPECT_NE(ephemeral, ident(1));
  EXPECT_EQ(actor.effective_transport_id, ephemeral);
  EXPECT_EQ(sink.count("initialized ephemeral transport identity"), 1u);

  actor.handle_admitted_message(M::SetTransportEnabled{true});
  EXPECT_EQ(actor.effective_transport_id, ident(1));
  actor.handle_admitted_message(M::SetTransportEnabled{false});
  EXPECT_EQ(actor.effective_transport_id, ephemeral);  // created once, then reused
  EXPECT_EQ(actor.ephemeral_transport_identity, ephemeral);

  // Applying the policy again with nothing changed stays quiet.
  sink.clear();
  actor.apply_transport_identity_policy();
  EXPECT_EQ(sink.count("initialized ephemeral transport identity"), 0u);

  // The keep-configured flag makes the configured identity effective with transport off.
  actor.keep_configured_identity = true;
  actor.handle_admitted_message(M::SetTransportIdentity{ident(2)});
  EXPECT_EQ(actor.effective_transport_id, ident(2));
  EXPECT_FALSE(actor.transport_enabled);
}

TEST_F(RegistrationTest, BackgroundAnnouncementsAreWithdrawnOnlyWhenTheIdentityOrModeChanges) {
  // Seeded to show which change drops a discovery: it survives the identity changes and the switch
  // to on, and goes with the switch to off.
  actor.recursive_discoveries.emplace(dest(1), DiscoveryOperation{});
  actor.handle_admitted_message(M::SetTransportIdentity{ident(1)});
  EXPECT_EQ(actor.dispatch_counters.background_withdrawals, 1u);
  // Setting the same identity again is no change, so the count stays at 1. The whole run reads 1,
  // 1, 2, 2, 3.
  actor.handle_admitted_message(M::SetTransportIdentity{ident(1)});
  EXPECT_EQ(actor.dispatch_counters.background_withdrawals, 1u);
  actor.handle_admitted_message(M::SetTransportIdentity{ident(2)});
  EXPECT_EQ(actor.dispatch_counters.background_withdrawals, 2u);

  actor.handle_admitted_message(M::SetTransportEnabled{true});
  EXPECT_EQ(actor.dispatch_counters.background_withdrawals, 2u);
  EXPECT_EQ(actor.recursive_discoveries.size(), 1u);
  actor.handle_admitted_message(M::SetTransportEnabled{false});
  EXPECT_EQ(actor.dispatch_counters.background_withdrawals, 3u);
  EXPECT_TRUE(actor.recursive_discoveries.empty());
}

// Shared-connection changes: routes and path-request state learnt from the network go, local
// registrations stay.
class SharedConnectionTest : public RegistrationTest {
 protected:
  FakeInterface peer = make(5, {.role = InterfaceRole::shared_instance_peer});
  FakeInterface plain = make(6);
  // Must be declared before events_rx, whose initializer stores the sender here, since members are
  // initialized in declaration order. The same holds for proof_tx and proof_rx.
  std::optional<DestinationEventSender> events_tx;
  platform::mpsc::Receiver<DestinationEvent> events_rx = [this] {
    // One slot, so a single unread event is enough to fill the channel.
    auto ch = platform::mpsc::channel<DestinationEvent>(1);
    events_tx.emplace(std::move(ch->first));
    return std::move(ch->second);
  }();
  std::optional<platform::mpsc::UnboundedSender<DestinationEvent>> proof_tx;
  platform::mpsc::UnboundedReceiver<DestinationEvent> proof_rx = [this] {
    auto [tx, rx] = platform::mpsc::unbounded_channel<DestinationEvent>();
    proof_tx.emplace(std::move(tx));
    return std::move(rx);
  }();
  // The sender goes into the actor's waiters while the fixture is being built. Holding the
  // receiver keeps the far end of that waiter open for the whole test.
  platform::oneshot::Receiver<bool> waiter_rx = [this] {
    auto [tx, rx] = platform::oneshot::channel<bool>();
    actor.local.path_waiters[dest(8)].push_back(PathWaiter{std::move(tx), 0.0});
    return std::move(rx);
  }();

  void SetUp() override {
    // Both interfaces are registered before any state is seeded, so their registration cannot
    // affect the entries below.
    actor.handle_message(peer.registration());
    actor.handle_message(plain.registration());
    // Learnt from the network.
    actor.path_table.insert(dest(1), PathEntry{.expires = 2e9, .interface_id = 6});
    actor.announce_table.insert(dest(1), AnnounceEntry{});
    actor.rate_table.entry(dest(1)).rate = 1.0;
    actor.link_table.insert(link(1), LinkEntry{.next_hop_interface = 6, .received_on_interface = 6});
    actor.reverse_table.insert_with_outbound(wire::TruncatedHash(std::array<std::uint8_t, 16>{1}), 6, 6);
    actor.tunnel_table.insert(TunnelEntry{.tunnel_id = TunnelId{9}, .interface_id = 6, .expires = 2e9});
    actor.staged_paths.push_back(PersistedPathEntry{.destination_hash = [](const wire::DestHash& d) { return Bytes(d.bytes.begin(), d.bytes.end()); }(dest(2)), .expires = 2e9, .interface_name = "gone"});
    actor.recursive_discoveries.emplace(dest(3), DiscoveryOperation{});
    actor.pending_discovery_path_requests.push_back(PendingDiscoveryPathRequest{std::nullopt, dest(3)});
    actor.last_path_request[dest(3)] = 1.0;
    actor.local.proof_owners.emplace(wire::TruncatedHash(std::array<std::uint8_t, 16>{2}), *proof_tx);
    // Local registrations and what this node knows for itself.
    actor.handle_admitted_message(M::RegisterDestination{"app.a", dest(7), *events_tx});
    actor.handle_admitted_message(
        M::RegisterReceipt{"m", 30s, wire::TruncatedHash(std::array<std::uint8_t, 16>{3}), {}, dest(1), {}});
    actor.recent_announces[dest(1)].destination = dest(1);
    actor.blackhole_table.insert(ident(4), BlackholeEntry{});
    actor.packet_hashlist.insert(wire::PacketHash{1});
    bind(link(4), 5);  // on the shared-instance peer
    bind(link(5), 6);
    // Reset last, because the seeding above may already have marked the state dirty or logged
    // lines. A true value afterwards then comes from the connection change.
    actor.routing_state_dirty = false;
    sink.clear();
  }

  void expect_learnt_state_cleared() {
    EXPECT_EQ(actor.path_table.size(), 0u);
    EXPECT_EQ(actor.announce_table.size(), 0u);
    EXPECT_EQ(actor.rate_table.size(), 0u);
    EXPECT_EQ(actor.link_table.size(), 0u);
    EXPECT_EQ(actor.reverse_table.size(), 0u);
    EXPECT_EQ(actor.tunnel_table.size(), 0u);
    EXPECT_TRUE(actor.staged_paths.empty());
    EXPECT_TRUE(actor.recursive_discoveries.empty());
    EXPECT_TRUE(actor.pending_discovery_path_requests.empty());
    EXPECT_TRUE(actor.last_path_request.empty());
    EXPECT_TRUE(actor.local.proof_owners.empty());
    EXPECT_TRUE(actor.routing_state_dirty);
  }
  // Reads the lifecycle events through ended, so it can pass once per test. The restore test
  // therefore calls it after the first restore and not after the second.
  void expect_local_state_kept() {
    EXPECT_EQ(actor.interfaces.size(), 2u);
    EXPECT_TRUE(actor.local.addresses.contains(dest(7)));
    EXPECT_TRUE(actor.local.senders.contains(dest(7)));
    EXPECT_EQ(actor.receipts.size(), 1u);
    EXPECT_EQ(actor.local.receipt_message_ids.size(), 1u);
    EXPECT_EQ(actor.local.path_waiters.size(), 1u);
    EXPECT_EQ(actor.recent_announces.size(), 1u);
    EXPECT_TRUE(actor.blackhole_table.entries().contains(ident(4)));
    EXPECT_TRUE(actor.packet_hashlist.contains(wire::PacketHash{1}));
    // Only the endpoint on the shared-instance peer ends.
    EXPECT_FALSE(actor.link_endpoints.contains(LinkEndpointKey{link(4), LinkEndpointRole::Initiator}));
    EXPECT_TRUE(actor.link_endpoints.contains(LinkEndpointKey{link(5), LinkEndpointRole::Initiator}));
    auto reasons = ended();
    ASSERT_EQ(reasons.size(), 1u);
    // The reason is offline and not removed, because the peer interface itself stays registered.
    EXPECT_EQ(reasons[4], LinkEndpointTerminalReason::InterfaceOffline);
  }
};

TEST_F(SharedConnectionTest, LossForgetsLearntStateAndKeepsLocalRegistrations) {
  // The message arrives through interface 6, yet the endpoint that ends is the one on interface 5.
  // What ends depends on the shared-instance peer, not on the sender.
  actor.handle_message(plain.sender().event(M::SharedConnectionLost{}));
  expect_learnt_state_cleared();
  expect_local_state_kept();
  EXPECT_TRUE(actor.shared_instance_client);
  EXPECT_FALSE(actor.shared_connection_up);
  auto rec = sink.find("shared instance connection lost — suspending transport");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, log::Level::Warn);
  EXPECT_FALSE(events_rx.try_recv());  // nobody is asked to announce while the connection is down
}

TEST_F(SharedConnectionTest, RestoreAsksEveryRegistrantToAnnounceAndCountsFullChannels) {
  // A restore forgets learnt state just as a loss does, even with no loss before it.
  actor.handle_message(peer.sender().event(M::SharedConnectionRestored{5}));
  expect_learnt_state_cleared();
  expect_local_state_kept();
  EXPECT_TRUE(actor.shared_instance_client);
  EXPECT_TRUE(actor.shared_connection_up);
  // Taking the event out empties the slot, which lets the try_send below succeed and fill it
  // again.
  auto first = events_rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<DestinationEvent::AnnounceRequested>(first->value));
  EXPECT_EQ(actor.destination_event_drops, 0u);

  // A second restore finds the registrant's one-slot channel still full.
  ASSERT_TRUE(events_tx->try_send(DestinationEvent{DestinationEvent::AnnounceRequested{}}));
  // With the slot taken, the new request is dropped, counted and logged, and the restore does not
  // wait for room. The count goes from 0 to 1, and the log line carries the same number.
  actor.handle_message(peer.sender().event(M::SharedConnectionRestored{5}));
  EXPECT_EQ(actor.destination_event_drops, 1u);
  auto warn = sink.find("failed to send AnnounceRequested after shared instance reconnect");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->field("dest"), dest(7).to_hex());
  EXPECT_EQ(warn->field("err"), "no available capacity");
  EXPECT_EQ(warn->field("drops"), "1");
}

}  // namespace
}  // namespace cvn::transport::registration_test
