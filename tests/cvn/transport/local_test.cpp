// Registrations of this process on one actor: path waiters, tracked sends and their receipt
// watchers, destination channels that fill up, announce handler ids and removal, cache requests
// (with the replay that must not route onto a listener), links, and the announce broadcast rules.
#include "announce_node.hpp"

#include "cvn/test/support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn::transport::local_test {
namespace {

using cvn::test::FakeInterface;
using testing::Announcer;
using testing::Node;
using testing::plain_packet;
using M = TransportMessage;

// Any failed try_recv becomes nullopt, so this does not wait and does not say why there was no
// value. With T = bool the two checks differ: EXPECT_FALSE(take(rx)) means no answer has arrived,
// while EXPECT_EQ(take(rx), false) means the answer arrived and was a refusal.
template <class T>
std::optional<T> take(platform::oneshot::Receiver<T>& rx) {
  auto v = rx.try_recv();
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Returns the requester's end first and the message to feed to the actor second. The caller has to
// keep the receiver in scope for as long as the wait should count, because destroying it abandons
// the waiter.
std::pair<platform::oneshot::Receiver<bool>, M> await_path(const wire::DestHash& dest) {
  auto [tx, rx] = platform::oneshot::channel<bool>();
  return {std::move(rx), M::AwaitPath{dest, std::move(tx)}};
}

// Three waiters go through the three possible ends: answered by an announce, refused at the time
// limit, and abandoned by the requester. Expiry runs when the test calls expire_path_waiters with
// the fake clock's time, so the test sleeps nowhere.
TEST(PathWaiters, AnsweredByTheAnnounceOrRefusedAfterFifteenSeconds) {
  Node n;
  n.add(5);
  Announcer arriving, silent, gone;

  auto [first, m1] = await_path(arriving.dest);
  n.actor.handle_message(std::move(m1));
  EXPECT_FALSE(take(first)) << "no path yet";
  EXPECT_EQ(n.sink.count("path request broadcast"), 1u);
  EXPECT_EQ(n.sink.count("registered path waiter"), 1u);

  auto [waiting, m2] = await_path(silent.dest);
  n.actor.handle_message(std::move(m2));
  {
    // The receiver lives only inside this block, while the actor keeps the sending end it got in
    // the message. The check on gone.dest further down relies on the receiver being destroyed
    // here.
    auto [dropped, m3] = await_path(gone.dest);
    n.actor.handle_message(std::move(m3));
  }  // the requester goes away

  n.clock.advance_secs(3);
  n.receive(5, arriving.packet(n.wall()));
  EXPECT_EQ(take(first), true);
  // Three destinations have been asked for by now, but the announce carries just one of them, so
  // the logged count is 1.
  EXPECT_EQ(n.sink.find("fired path waiters")->field("count"), "1");

  n.clock.advance_secs(11.9);  // 14.9 s after registration
  // This sweep comes before the limit, so it has to leave the silent waiter pending. The abandoned
  // one must be gone by now all the same, which shows that its removal does not depend on reaching
  // 15 seconds.
  n.actor.expire_path_waiters(n.clock.now_f64());
  EXPECT_FALSE(take(waiting));
  EXPECT_FALSE(n.actor.local.path_waiters.contains(gone.dest)) << "a waiter nobody reads is forgotten";
  // 3 + 11.9 + 0.1 brings the clock to 15 seconds after registration. The refusal is expected at
  // that point already, not at some later sweep.
  n.clock.advance_secs(0.1);
  n.actor.expire_path_waiters(n.clock.now_f64());
  EXPECT_EQ(take(waiting), false);
  EXPECT_TRUE(n.actor.local.path_waiters.empty());

  // With a path, the answer comes at once and no request goes out.
  n.sink.clear();
  auto [known, m4] = await_path(arriving.dest);
  n.actor.handle_message(std::move(m4));
  EXPECT_EQ(take(known), true);
  EXPECT_EQ(n.sink.count("path request broadcast"), 0u);
}

// The requester's side of a tracked send, next to the message holding the opposite ends. Tests
// move the message into the actor and go on reading reply and watcher, so the struct has to
// outlive those checks.
struct Tracked {
  platform::oneshot::Receiver<OutboundDispatchResult> reply;
  platform::watch::Receiver<ReceiptUpdate> watcher;
  M message;
};

// Both hashes are computed from the same bytes that go out, so the receipt matches its packet.
// Calling this twice with equal raw bytes gives equal hashes, which is how the conflict case below
// is produced.
Tracked tracked_send(const wire::DestHash& dest, const Bytes& raw) {
  auto [tx, rx] = platform::oneshot::channel<OutboundDispatchResult>();
  // The watch channel starts with a default ReceiptUpdate that does not count as a change, so
  // has_changed turns true only after the actor publishes something.
  auto [wtx, wrx] = platform::watch::channel(ReceiptUpdate{});
  const auto [hash, trunc] = wire::hash::packet_hash_pair(raw, wire::HeaderType::Header1);
  TrackedReceiptRegistration receipt{{}, hash, trunc, dest, std::move(wtx), std::nullopt};
  return Tracked{std::move(rx), std::move(wrx),
                 M::SendPacket{std::nullopt, std::move(receipt), OutboundPacket{make_shared_bytes(raw), dest},
                               std::move(tx)}};
}

TEST(TrackedSend, OneReceiptUpdateReachesTheWatcher) {
  Node n;
  auto& iface = n.add(5);
  Announcer a;
  // The announce has to come in first: it teaches the actor a path to a.dest over interface 5, and
  // the tracked packet is then sent there.
  n.receive(5, a.packet(n.wall()));
  const Bytes raw = plain_packet(a.dest);
  const auto trunc = wire::hash::truncated_packet_hash(raw, wire::HeaderType::Header1);

  Tracked t = tracked_send(a.dest, raw);
  n.actor.handle_message(std::move(t.message));
  EXPECT_EQ(take(t.reply), OutboundDispatchResult::Dispatched);
  // take_sent also empties the interface's record, so the later check for an empty list covers the
  // second send alone.
  EXPECT_EQ(iface.take_sent().size(), 1u);
  ASSERT_TRUE(n.actor.receipts.contains(trunc));
  EXPECT_FALSE(*t.watcher.has_changed());

  // Same bytes, same truncated hash: the receipt from the first send is still in the table under
  // that key, so the second registration is turned down before anything reaches the interface.
  Tracked again = tracked_send(a.dest, raw);
  n.actor.handle_message(std::move(again.message));
  EXPECT_EQ(take(again.reply), OutboundDispatchResult::ReceiptConflict);
  EXPECT_TRUE(iface.take_sent().empty()) << "a conflicting receipt sends nothing";

  n.actor.finish_receipt(trunc);
  EXPECT_FALSE(*t.watcher.has_changed()) << "a receipt still waiting publishes nothing";
  // finish_receipt publishes and removes a receipt only once it has left its waiting state. The
  // call before fail() therefore changes nothing, the first one after it publishes TimedOut and
  // removes both entries, and the second finds nothing left to do.
  n.actor.receipts.at(trunc).fail();
  n.actor.finish_receipt(trunc);
  n.actor.finish_receipt(trunc);
  // has_changed holds no value once the sending end is closed, and the sender has been released by
  // now. value_or(true) accepts that state, and the lines below then read the last published
  // update, which stays readable after the close.
  ASSERT_TRUE(t.watcher.has_changed().value_or(true));
  const ReceiptUpdate update = t.watcher.borrow_and_update();
  ASSERT_TRUE(std::holds_alternative<ReceiptMark>(update.value));
  EXPECT_EQ(std::get<ReceiptMark>(update.value), ReceiptMark::TimedOut);
  EXPECT_FALSE(t.watcher.has_changed()) << "the watcher is released: its channel is closed";
  EXPECT_FALSE(n.actor.receipts.contains(trunc));
  EXPECT_TRUE(n.actor.local.receipt_watchers.empty());
}

// With nowhere to send, the reply is NotDispatched and neither the receipt table nor the watcher
// table may keep an entry, or the entry would wait for a proof of a packet that did not go out.
TEST(TrackedSend, UnsentPacketLeavesNoReceiptBehind) {
  Node n;  // no interface at all
  const wire::DestHash dest(std::array<std::uint8_t, 16>{0x42});
  Tracked t = tracked_send(dest, plain_packet(dest));
  n.actor.handle_message(std::move(t.message));
  EXPECT_EQ(take(t.reply), OutboundDispatchResult::NotDispatched);
  EXPECT_TRUE(n.actor.receipts.empty());
  EXPECT_TRUE(n.actor.local.receipt_watchers.empty());
  EXPECT_FALSE(t.watcher.has_changed()) << "closed";
}

// The channel has a single slot, so the test can step it through empty, full and overflowing. A
// send that finds no room raises destination_event_drops and logs a warning, and control returns
// to the caller.
TEST(DestinationEvents, AFullChannelIsCountedAndLoggedAndNeverBlocks) {
  Node n;
  // Set before the registration is handled, because the request to announce is triggered while
  // handling it and depends on this flag.
  n.actor.shared_connection_up = true;
  auto reg = destination_registration(wire::DestHash(std::array<std::uint8_t, 16>{0x42}), "fixture.app", 1).value();
  n.actor.handle_message(std::move(reg.message));
  // Reading this event frees the only slot again, which lets the first request_announces call
  // below succeed and the second one fail.
  auto first = reg.events.try_recv();
  ASSERT_TRUE(first) << "registered while the shared connection is up: asked to announce";
  const auto& asked = std::get<DestinationEvent::AnnounceRequested>(first->value).request;
  EXPECT_TRUE(asked.path_response);
  EXPECT_EQ(asked.app_name, "fixture.app");
  EXPECT_FALSE(asked.attached_interface);

  n.actor.request_announces_from_local_destinations();  // fills the one slot
  n.sink.clear();
  n.actor.request_announces_from_local_destinations();  // finds it full
  EXPECT_EQ(n.actor.destination_event_drops, 1u);
  auto warned = n.sink.find("failed to send AnnounceRequested after shared instance reconnect");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->field("err"), "no available capacity");
  EXPECT_EQ(warned->field("drops"), "1");

  // Registering again replaces the sender and, with the channel full, counts one more drop.
  auto again = destination_registration(wire::DestHash(std::array<std::uint8_t, 16>{0x43}), "fixture.app", 1).value();
  // The assignment destroys the first channel's receiver and keeps the new one open, so the send
  // that fails below fails because the channel is full and not because it is closed.
  reg.events = std::move(again.events);
  auto replaced = std::get<M::RegisterDestination>(std::move(again.message.value));
  // The message was built for 0x43 and is redirected to the address registered earlier. That makes
  // it a replacement of an existing registration, with a different sender.
  replaced.destination = wire::DestHash(std::array<std::uint8_t, 16>{0x42});
  // A copy of the new sender occupies the one slot before the actor sees the registration. The
  // AnnounceRequested that follows finds no room, and the drop count goes from 1 to 2.
  auto filler = *replaced.events;
  ASSERT_TRUE(filler.try_send(DestinationEvent{DestinationEvent::LinkClosed{}}));
  n.actor.handle_message(std::move(replaced));
  EXPECT_EQ(n.actor.destination_event_drops, 2u);
  EXPECT_EQ(n.sink.count("failed to send AnnounceRequested (channel full)"), 1u);
  // The log was cleared after the first registration, so this single entry belongs to the second
  // one. It is written even though the event itself was dropped.
  EXPECT_EQ(n.sink.count("auto-announce triggered for shared instance registration"), 1u);
  EXPECT_FALSE(destination_registration(wire::DestHash{}, "x", 0)) << "a channel needs a slot";
}

// Plain handlers and subscriptions share one list and one id counter. Ids run 0 and 1 for the
// handlers, 2 for the subscription whose requester is gone, and 3 for the one that stays.
TEST(AnnounceHandlers, IdsSkipTakenOnesAndDeregistrationKeepsSubscriptions) {
  Node n;
  auto channel = [] { return platform::mpsc::channel<AnnounceHandlerEvent>(4).value(); };
  auto h1 = channel();
  auto h2 = channel();
  n.actor.handle_message(M::RegisterAnnounceHandler{"a.b", h1.first, false});
  n.actor.handle_message(M::RegisterAnnounceHandler{std::nullopt, h2.first, false});
  std::vector<AnnounceHandlerId> ids;
  for (const auto& h : n.actor.local.announce_handlers) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<AnnounceHandlerId>{0, 1}));

  // Registers a subscription and returns the id the actor replied with, or nullopt when keep_reply
  // is false. In that case the receiver is destroyed at the end of the else block, so the actor's
  // answer cannot be delivered and it has to undo the registration.
  auto subscribe = [&](platform::mpsc::Sender<AnnounceHandlerEvent> tx, bool keep_reply) {
    auto [reply, rx] = platform::oneshot::channel<AnnounceHandlerId>();
    std::optional<platform::oneshot::Receiver<AnnounceHandlerId>> kept;
    if (keep_reply) {
      kept.emplace(std::move(rx));
    } else {
      auto gone = std::move(rx);  // the requester goes before the answer
    }
    n.actor.handle_message(M::RegisterAnnounceSubscription{std::nullopt, std::move(tx),
                                                            std::make_shared<std::atomic<std::uint64_t>>(0),
                                                            std::move(reply), false});
    return kept ? take(*kept) : std::nullopt;
  };
  auto s1 = channel();
  EXPECT_FALSE(subscribe(s1.first, false)) << "the requester is gone";
  EXPECT_EQ(n.actor.local.announce_handlers.size(), 2u) << "so the subscription was removed again";
  auto s2 = channel();
  EXPECT_EQ(subscribe(s2.first, true), 3u) << "the id of the failed subscription is not handed out again";
  // From 0 the search passes 0 and 1, which are in use, and stops at 2, which the failed
  // subscription gave up. The counter then stands at 3 although id 3 is taken, so the test for
  // taken ids belongs to handing out an id, not to advancing the counter.
  n.actor.local.next_announce_handler_id = 0;  // as if the counter had wrapped
  auto h3 = channel();
  n.actor.handle_message(M::RegisterAnnounceHandler{std::nullopt, h3.first, false});
  EXPECT_EQ(n.actor.local.announce_handlers.back().id, 2u) << "taken ids are skipped";
  EXPECT_EQ(n.actor.local.next_announce_handler_id, 3u);

  // Four entries are present: handlers 0, 1 and 2 and subscription 3. Removing "a.b" takes handler
  // 0. Removing the empty filter takes handlers 1 and 2 but not the subscription, although that
  // was registered with an empty filter too.
  n.actor.handle_message(M::DeregisterAnnounceHandler{"a.b"});
  EXPECT_EQ(n.actor.local.announce_handlers.size(), 3u);
  n.actor.handle_message(M::DeregisterAnnounceHandler{std::nullopt});
  ASSERT_EQ(n.actor.local.announce_handlers.size(), 1u);
  EXPECT_TRUE(n.actor.local.announce_handlers[0].is_subscription);

  auto [found_tx, found_rx] = platform::oneshot::channel<bool>();
  // A subscription is removed by its id, and the reply tells the requester that the id was found.
  n.actor.handle_message(M::DeregisterAnnounceSubscription{std::move(found_tx), 3});
  EXPECT_EQ(take(found_rx), true);
  EXPECT_TRUE(n.actor.local.announce_handlers.empty());
}

TEST(CacheRequests, HitReplaysMissAsksTheNetworkOnlyWithTransport) {
  // Declared before the node, so the directory is deleted after the node that stores its cache
  // there has been destroyed.
  test::TempDir dir;
  Node n;
  auto& iface = n.add(5);
  n.actor.storage_path = dir.path();
  Announcer a;
  const Bytes raw = a.packet(n.wall());
  n.receive(5, raw);
  const wire::PacketHash hash = wire::hash::packet_hash(raw, wire::HeaderType::Header1);
  // Receiving the announce filled the path table as well as the cache. Clearing the table means
  // that any path found later can only come from the replay.
  n.actor.path_table.clear();

  n.sink.clear();
  // Counts background steps around the request: the replay goes through packet handling inside the
  // message handler, and the count must not move because of it.
  const std::uint64_t steps = n.actor.dispatch_counters.background_steps;
  n.actor.handle_message(M::CacheRequest{hash, a.dest});
  EXPECT_EQ(n.sink.count("cache request: local hit, replaying"), 1u);
  EXPECT_EQ(n.actor.path_table.get(a.dest), nullptr) << "interface 0 is not registered: no path onto it";
  EXPECT_EQ(n.actor.dispatch_counters.background_steps, steps) << "the handler ran it; the frame did not again";

  const wire::PacketHash unknown{0x01};
  n.actor.handle_message(M::CacheRequest{unknown, a.dest});
  EXPECT_TRUE(iface.take_sent().empty()) << "transport off: nothing asked";
  n.actor.transport_enabled = true;
  n.actor.handle_message(M::CacheRequest{unknown, a.dest});
  auto sent = iface.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  // The request on the wire is a packet addressed to a.dest with the CacheRequest context, and its
  // payload, starting right after the header at len, is the hash that was asked for.
  auto [header, len] = wire::PacketHeader::unpack(*sent[0]).value();
  EXPECT_EQ((*sent[0])[0], 0x00);
  EXPECT_EQ(header.context, wire::PacketContext::CacheRequest);
  EXPECT_EQ(header.dest_hash(), a.dest);
  EXPECT_TRUE(std::equal(unknown.begin(), unknown.end(), sent[0]->begin() + static_cast<std::ptrdiff_t>(len)));
}

// Runs the same replay with and without a listener under id 0, the id a replayed packet is taken
// to arrive on. In both cases no path may be learnt, since nothing could be sent over it, while
// handlers are still told of the announce.
TEST(CacheRequests, ReplayLearnsNoPathOntoAListenerThatNeverSendsOrOntoNoInterface) {
  for (const bool listener_registered : {true, false}) {
    SCOPED_TRACE(listener_registered ? "a listener under id 0" : "nothing registered under id 0");
    test::TempDir dir;
    Node n;
    FakeInterface::Options listener;
    // Without outbound the interface takes packets in but cannot carry any out, so a path leading
    // over it would be a dead end.
    listener.outbound = false;
    listener.role = InterfaceRole::shared_server;
    if (listener_registered) n.add(0, listener);
    n.add(5);
    n.actor.storage_path = dir.path();
    auto handler = platform::mpsc::channel<AnnounceHandlerEvent>(4).value();
    n.actor.handle_message(M::RegisterAnnounceHandler{std::nullopt, handler.first, false});
    Announcer a;
    const Bytes raw = a.packet(n.wall());
    n.receive(5, raw);
    // Takes the event of the original announce out of the channel. Otherwise the check after the
    // replay would find this one and pass without the replay having delivered anything.
    ASSERT_TRUE(handler.second.try_recv());
    n.actor.path_table.clear();

    n.actor.handle_message(M::CacheRequest{wire::hash::packet_hash(raw, wire::HeaderType::Header1), a.dest});
    EXPECT_EQ(n.actor.path_table.get(a.dest), nullptr);
    EXPECT_EQ(n.sink.count("cached announce not learnt as a path: its interface does not send"), 1u);
    EXPECT_TRUE(handler.second.try_recv()) << "the announce itself still reaches the handlers";

    // An ordinary packet from the listener's id (not a replay) is learnt as before.
    if (!listener_registered) continue;
    // The announce carries a later emission than the cached one and comes in through the normal
    // receive path. The refusal above is thus tied to the replay and not to interface id 0 or to
    // its missing outbound side.
    n.receive(0, a.packet(n.wall() + 1));
    ASSERT_NE(n.actor.path_table.get(a.dest), nullptr);
    EXPECT_EQ(n.actor.path_table.get(a.dest)->interface_id, 0u);
  }
}

// The time allowed for the proof is 6 seconds per hop with at least one hop counted: 0 and 1 hops
// give 6 seconds, 3 hops give 18.
TEST(Links, RegisteredLinkEntryAndActivation) {
  struct Case {
    std::uint8_t hops;
    bool initiator;
    double proof_after;
  };
  for (const auto& c : std::vector<Case>{{0, true, 6.0}, {1, false, 6.0}, {3, true, 18.0}}) {
    SCOPED_TRACE(static_cast<int>(c.hops));
    Node n;
    auto& iface = n.add(5);
    const wire::LinkId link(std::array<std::uint8_t, 16>{0x11});
    const wire::DestHash dest(std::array<std::uint8_t, 16>{0x42});
    auto events = platform::mpsc::channel<DestinationEvent>(4).value();
    // The destination is registered before the link because the link takes over its event channel.
    // The link's own address then appears among the local senders.
    n.actor.handle_message(M::RegisterDestination{"app", dest, events.first});
    // The stamp names one particular registration of the interface by owner and generation.
    // RegisterLink is accepted only while it still matches the interface currently registered.
    InterfaceRegistrationStamp stamp{iface.owner().owner_id(), iface.owner().generation()};
    n.actor.handle_message(M::RegisterLink{stamp, link, dest, 5, std::nullopt, c.initiator, c.hops});
    const LinkEntry* e = n.actor.link_table.get(link);
    ASSERT_NE(e, nullptr);
    EXPECT_DOUBLE_EQ(e->proof_timeout, n.clock.now_f64() + c.proof_after);
    // The responder's entry counts as validated from the start, while an initiator's entry waits
    // for ActivateLink.
    EXPECT_EQ(e->validated, !c.initiator);
    EXPECT_EQ(e->local_responder, !c.initiator);
    EXPECT_EQ(e->remaining_hops, c.hops);
    EXPECT_TRUE(n.actor.local.senders.contains(Address(link.bytes))) << "the link shares its destination's channel";
    n.actor.handle_message(M::ActivateLink{link});
    EXPECT_TRUE(n.actor.link_table.get(link)->validated);
    // Its endpoint's deregistration takes the entry along, so a closed link is no longer counted;
    // an entry of a link passing through under another id stays.
    const wire::LinkId passing(std::array<std::uint8_t, 16>{0x13});
    n.actor.link_table.insert(passing, LinkEntry{.destination = dest, .next_hop_interface = 5, .received_on_interface = 5});
    n.actor.handle_message(M::DeregisterDestination{wire::DestHash(link.bytes)});
    n.actor.handle_message(M::DeregisterDestination{wire::DestHash(passing.bytes)});
    EXPECT_EQ(n.actor.link_table.get(link), nullptr);
    EXPECT_NE(n.actor.link_table.get(passing), nullptr) << "only this node's own links leave on deregistration";

    // A stale stamp registers nothing.
    const wire::LinkId other(std::array<std::uint8_t, 16>{0x12});
    // One generation ahead is enough for a mismatch, so no entry is made. Activating that link
    // then only logs, and the count of 1 also confirms that the earlier activation of the real
    // link did not log this.
    n.actor.handle_message(M::RegisterLink{InterfaceRegistrationStamp{stamp.owner_id, stamp.generation + 1}, other,
                                           dest, 5, std::nullopt, true, 1});
    EXPECT_EQ(n.actor.link_table.get(other), nullptr);
    n.actor.handle_message(M::ActivateLink{other});
    EXPECT_EQ(n.sink.count("attempted to activate link not in pending table"), 1u);
  }
}

// Announce permission by this interface's mode and the mode of the interface the path leads over.
TEST(AnnounceBroadcast, PermissionByInterfaceMode) {
  using IM = InterfaceMode;
  // The order matters: position i here is also position i in each row's remote list, so a mode
  // added or moved has to change in both places.
  const std::vector<IM> modes = {IM::Full,    IM::PointToPoint, IM::Gateway, IM::AccessPoint,
                                 IM::Roaming, IM::Boundary,     IM::Internal};
  struct Row {
    IM mode;
    std::vector<bool> remote;  // by next-hop mode in the order above
    bool next_hop_unregistered;
    bool local;
  };
  // Example: a Roaming interface passes on an announce whose path leads over a Gateway but refuses
  // one over Roaming, Boundary or Internal. AccessPoint refuses even local destinations, and the
  // Internal column is true only for the Internal row.
  const std::vector<Row> table = {
      {IM::Full, {true, true, true, true, true, true, false}, true, true},
      {IM::PointToPoint, {true, true, true, true, true, true, false}, true, true},
      {IM::Gateway, {true, true, true, true, true, true, false}, true, true},
      {IM::AccessPoint, {false, false, false, false, false, false, false}, false, false},
      {IM::Roaming, {true, true, true, true, false, false, false}, false, true},
      {IM::Boundary, {true, true, true, true, false, true, false}, false, true},
      {IM::Internal, {true, true, true, true, true, false, true}, false, true},
  };
  const wire::DestHash remote(std::array<std::uint8_t, 16>{0x42});
  const wire::DestHash local(std::array<std::uint8_t, 16>{0x43});
  const wire::DestHash nowhere(std::array<std::uint8_t, 16>{0x44});
  for (const auto& row : table) {
    for (std::size_t i = 0; i < modes.size(); ++i) {
      SCOPED_TRACE(std::string(to_string(row.mode)) + " with next hop " + std::string(to_string(modes[i])));
      Node n;
      FakeInterface::Options o;
      o.mode = row.mode;
      n.add(5, o);
      FakeInterface::Options next;
      next.mode = modes[i];
      n.add(6, next);
      n.actor.path_table.insert(remote, PathEntry::create(std::nullopt, 1, 6, modes[i], n.clock));
      n.actor.local.addresses.insert(local);
      // Internal next hops are refused unless the interface passes internal announces; Internal
      // interfaces themselves are set to pass them here.
      n.entry(5).passes_internal_announces = row.mode == IM::Internal;
      EXPECT_EQ(n.actor.interface_allows_announce(5, remote, std::nullopt), row.remote[i]);
      // These checks do not depend on the next hop's mode, so they run once per row.
      if (i == 0) {
        EXPECT_EQ(n.actor.interface_allows_announce(5, local, std::nullopt), row.local) << "local destination";
        EXPECT_FALSE(n.actor.interface_allows_announce(5, nowhere, std::nullopt)) << "no path";
        // Replaces the path tested above with one over interface 9, which was not added. The
        // entry's mode is Full, yet Roaming, Boundary and Internal now refuse although they accept
        // a registered Full next hop, so the mode stored in the path does not stand in for the
        // interface.
        n.actor.path_table.insert(remote, PathEntry::create(std::nullopt, 1, 9, IM::Full, n.clock));
        EXPECT_EQ(n.actor.interface_allows_announce(5, remote, std::nullopt), row.next_hop_unregistered)
            << "next hop interface not registered";
      }
    }
  }
}

TEST(AnnounceBroadcast, ExcludedInterfaceAndWhatDoesNotSend) {
  Node n;
  n.add(5);
  FakeInterface::Options client;
  client.role = InterfaceRole::local_client;
  n.add(6, client);
  FakeInterface::Options receive_only;
  receive_only.outbound = false;
  n.add(7, receive_only);
  const wire::DestHash local(std::array<std::uint8_t, 16>{0x43});
  // A local destination needs no path, so the answers below depend on the interface's role, its
  // outbound side and the excluded id.
  n.actor.local.addresses.insert(local);
  EXPECT_TRUE(n.actor.interface_allows_announce(5, local, 5)) << "a normal interface is not refused for it";
  EXPECT_FALSE(n.actor.interface_allows_announce(6, local, 6));
  EXPECT_TRUE(n.actor.interface_allows_announce(6, local, 5));
  EXPECT_FALSE(n.actor.interface_allows_announce(7, local, std::nullopt));
  EXPECT_FALSE(n.actor.interface_allows_announce(8, local, std::nullopt)) << "not registered";
}

TEST(AnnounceBroadcast, QueueKeepsTheNewestAnnouncePerDestinationAndAtMost16384) {
  Node n;
  n.add(5);
  Announcer a;
  // Marking the destination as local lets interface 5 accept the announce without a path being set
  // up.
  n.actor.local.addresses.insert(a.dest);
  const std::uint64_t t = n.wall();
  n.actor.broadcast_announce_on_interfaces(make_shared_bytes(a.packet(t, 2)), std::nullopt);
  auto& queue = n.entry(5).announce_queue;
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].destination, a.dest);
  EXPECT_EQ(queue[0].hops, 2);
  // Neither may replace the queued element: equal and older emissions both lose, and the hop count
  // would show it by changing from 2 to 4.
  for (std::uint64_t older_or_same : {t, t - 1}) {
    n.actor.broadcast_announce_on_interfaces(make_shared_bytes(a.packet(older_or_same, 4)), std::nullopt);
  }
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].hops, 2) << "an equal or older emission leaves the element";
  n.clock.advance_secs(1);
  // The emission time decides and not the distance: this one replaces the queued announce although
  // it has 3 hops against 2.
  const SharedBytes newer = make_shared_bytes(a.packet(t + 1, 3));
  n.actor.broadcast_announce_on_interfaces(newer, std::nullopt);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].packet, newer) << "replaced by the same buffer";
  EXPECT_EQ(queue[0].hops, 3);
  EXPECT_DOUBLE_EQ(queue[0].queued_at, n.clock.now_f64());
  // Replacing an element counts under replaced_announces and leaves queued_announces at 1.
  EXPECT_EQ(n.actor.queued_announces, 1u);
  EXPECT_EQ(n.actor.replaced_announces, 1u);

  // The queue at its bound (filled directly: the search per announce is linear), then one more
  // distinct destination (a local one, so the interface takes it) pushes out the oldest.
  while (queue.size() < kMaxQueuedAnnounces) {
    wire::DestHash d;
    // The low and high byte of the current size make the fillers distinct, for example size 258
    // gives 0x02 and 0x01. The third byte, 0xEE, keeps them apart from the last destination, which
    // has 0xFF there.
    d.bytes[0] = static_cast<std::uint8_t>(queue.size());
    d.bytes[1] = static_cast<std::uint8_t>(queue.size() >> 8);
    d.bytes[2] = 0xEE;
    queue.push_back(QueuedAnnounce{newer, d, 0.0, 0});
  }
  const wire::DestHash last(std::array<std::uint8_t, 16>{0xFF, 0xFF, 0xFF});
  n.actor.local.addresses.insert(last);
  n.actor.broadcast_announce_on_interfaces(
      make_shared_bytes(plain_packet(last, wire::PacketType::Announce, 0, 0, 8)), std::nullopt);
  EXPECT_EQ(queue.size(), kMaxQueuedAnnounces);
  EXPECT_NE(queue.front().destination, a.dest) << "the oldest element went first";
  EXPECT_EQ(queue.back().destination, last);
  // The fillers were pushed straight into the queue and are not counted, which leaves the first
  // announce and the last one.
  EXPECT_EQ(n.actor.queued_announces, 2u);
}

TEST(AnnounceBroadcast, PathResponsesAndTransportAnnouncesFromCachedPackets) {
  Node n;
  Announcer a;
  Bytes cached = a.packet(n.wall(), 3);
  const wire::DestHash other(std::array<std::uint8_t, 16>{0x55});
  // Without a transport id of its own the node hands the cached bytes back as they are, so the
  // other destination and the hop count of 9 passed here have no effect.
  EXPECT_EQ(n.actor.transport_announce_from_raw(cached, other, 9), cached) << "no transport id: unchanged";
  auto response = n.actor.path_response_from_cached_announce(cached, other, 4);
  ASSERT_TRUE(response);
  auto [h, len] = wire::PacketHeader::unpack(*response).value();
  EXPECT_EQ(h.context, wire::PacketContext::PathResponse);
  EXPECT_EQ(h.hops, 4);
  EXPECT_EQ(h.dest_hash(), other);
  EXPECT_FALSE(h.transport_id);

  // From here on both functions write this id into the header. The relayed announce also takes the
  // hop count passed in, 9 in place of the cached 3.
  const wire::IdentityHash ours(std::array<std::uint8_t, 16>{0x0C});
  n.actor.effective_transport_id = ours;
  auto relayed = wire::PacketHeader::unpack(n.actor.transport_announce_from_raw(cached, a.dest, 9)).value().first;
  EXPECT_EQ(relayed.transport_id, ours.bytes);
  EXPECT_EQ(relayed.hops, 9);
  EXPECT_EQ(relayed.context, wire::PacketContext::None);
  EXPECT_EQ(wire::PacketHeader::unpack(*n.actor.path_response_from_cached_announce(cached, a.dest, 1)).value().first.transport_id,
            ours.bytes);
  // Byte 1 of the packed header is the hop count. The call asks for a response with 1 hop, so the
  // refusal comes from the value in the cached packet and not from the argument.
  cached[1] = 200;
  EXPECT_FALSE(n.actor.path_response_from_cached_announce(cached, a.dest, 1)) << "hop byte 200";
}

}  // namespace
}  // namespace cvn::transport::local_test
