// The command interface of a running link manager: each command's outcome on a manager with real
// peer links, and the command loop's wake-ups and ticks at exact virtual instants.
#include "cvn/linkengine/link_manager.hpp"

#include "cvn/test/support.hpp"
#include "link_manager_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace cvn::linkengine::link_manager_commands_test {
namespace {

using namespace link_manager_fixture;
using Command = LinkManagerCommand;

constexpr std::uint16_t kNoteType = 0x0202;

// Every note goes out under kNoteType and pack() yields the bare text, so tests vary the body
// alone.
struct NoteMessage : protocol::MessageBase {
  explicit NoteMessage(std::string s) : body(std::move(s)) {}
  std::uint16_t message_type() const override { return kNoteType; }
  Bytes pack() const override { return Bytes(body.begin(), body.end()); }
  std::string body;
};

template <class T>
std::pair<platform::oneshot::Sender<T>, platform::oneshot::Receiver<T>> reply_channel() {
  // The sender half goes into a command's reply and the receiver half stays with the test.
  return platform::oneshot::channel<T>();
}

template <class T>
T take(platform::oneshot::Receiver<T>& rx) {
  // Does not wait: handle_command fills the reply before it returns, so a missing answer is a
  // failure, not a delay.
  auto got = rx.try_recv();
  EXPECT_TRUE(got.has_value()) << "no reply";
  return std::move(*got);
}

// Sends one command with a fresh reply and returns what the manager answered.
template <class T, class C>
T answer(LinkManager& manager, C command) {
  // The reply sender travels inside the command, so it has to be set before the command is moved
  // into handle_command. T must be the type that command answers with. A true result means the
  // manager goes on running, whether or not the command succeeded.
  auto [tx, rx] = reply_channel<T>();
  command.reply = std::move(tx);
  EXPECT_TRUE(manager.handle_command(Command(std::move(command))));
  return take(rx);
}

using PacketResult = std::expected<LinkPacketSendReceipt, LinkSendError>;
using PayloadResult = std::expected<LinkPayloadSendReceipt, LinkSendError>;
using ResourceResult = std::expected<LinkResourceSendReceipt, LinkSendError>;
using ControlResult = LinkManagerCommand::ControlResult;

// A link whose request was answered but whose peer never confirmed it (Handshake).
wire::LinkId open_unconfirmed_link(Managed& m) {
  // The peer is stored in m.peers and so outlives this call. The vector holds pointers, so the
  // reference taken below stays good when the vector grows.
  m.peers.push_back(std::make_unique<test::LinkTestPeer>(m.dest, m.id.ed25519_public_key(), m.f.rt.clock()));
  test::LinkTestPeer& p = *m.peers.back();
  // The request is handed to the manager directly and the peer's confirmation is left out, so an
  // accepted link stops at Handshake. The id comes from the peer, which means it is returned even
  // when the manager has refused the request.
  m.manager->handle_event(DestinationEvent{DestinationEvent::LinkRequest{
      .raw = make_shared_bytes(p.link_request_packet()), .interface_id = kInterface, .metrics = {}, .owner = kOwner}});
  m.settle();
  return p.link_id();
}

// Collects the outbound packets the actor was given from index from onwards, so callers record
// messages.size() before the command. A packet bound to one interface arrives as OutboundAttached,
// others as Outbound; a message holds one alternative, so it is counted once.
std::vector<Bytes> announces_sent(Managed& m, std::size_t from) {
  m.settle();
  std::vector<Bytes> out;
  for (std::size_t i = from; i < m.f.actor.messages.size(); ++i) {
    const auto& v = m.f.actor.messages[i].value;
    if (const auto* o = std::get_if<TransportMessage::Outbound>(&v)) out.push_back(*o->packet.raw);
    if (const auto* o = std::get_if<TransportMessage::OutboundAttached>(&v)) out.push_back(*o->packet.raw);
  }
  return out;
}

bool ends_with(const Bytes& packet, const Bytes& tail) {
  // The size test comes first because packet.end() - tail.size() would step before the beginning
  // of a shorter packet.
  return packet.size() >= tail.size() && std::equal(tail.begin(), tail.end(), packet.end() - tail.size());
}

// ---------------------------------------------------------------- sends

TEST(LinkManagerCommands, PayloadUpToTheMduIsOnePacketAndAboveItAResource) {
  struct Case {
    std::size_t size;
    bool packet;
  };
  // 431 is the link's MDU, checked below, so the rows sit on the two sides of the limit: 431 bytes
  // fit a packet, and one byte more becomes a resource.
  for (const Case c : {Case{431, true}, Case{432, false}}) {
    SCOPED_TRACE(c.size);
    Managed m;
    ASSERT_EQ(m.active()->link.mdu(), 431u);
    const Bytes data = opaque_bytes(c.size);
    auto result = answer<PayloadResult>(*m.manager, Command::SendLinkPayload{.link_id = m.link_id(), .data = data});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    if (c.packet) {
      ASSERT_NE(result->packet(), nullptr);
      // The reply comes once the packet is queued; the runtime has to run before the fake actor
      // has taken it.
      m.f.rt.run_until_idle();
      ASSERT_FALSE(m.f.actor.dispatch_packets.empty());
      const Bytes& sent = m.f.actor.dispatch_packets.back();
      EXPECT_EQ(result->packet()->packet_hash, wire::hash::packet_hash(sent, wire::HeaderType::Header1));
      EXPECT_EQ(*m.peer().link().decrypt(payload_of(sent)), data);
    } else {
      ASSERT_NE(result->resource(), nullptr);
      // PeerResources plays the receiving end and pump() carries the exchange until the data is
      // whole. The receipt must name the original hash from the advertisement, because that id is
      // what identifies the resource to the sender's owner.
      PeerResources peer(m, 0);
      peer.pump();
      ASSERT_TRUE(peer.received.has_value());
      EXPECT_EQ(*peer.received, data);
      EXPECT_EQ(peer.advertisement->original_hash, result->resource()->resource);
    }
  }
}

TEST(LinkManagerCommands, LinkPacketGoesThroughTheTokenOrTheActorsChannel) {
  Managed m;
  const Bytes payload = opaque_bytes(40);
  auto [accounting_tx, accounting_rx] = platform::mpsc::channel<LinkManagerAccountingEvent>(256).value();
  // Installed before the first send so that the PacketAccounting event of each send can be read
  // straight after it.
  m.manager->set_accounting_event_channel(accounting_tx);

  // With a token: the endpoint's dispatch queue, watched until the actor answers.
  auto by_token = answer<PacketResult>(*m.manager, Command::SendLinkPacket{.link_id = m.link_id(), .payload = payload});
  ASSERT_TRUE(by_token.has_value());
  // The runtime has not run since the command, so the actor has not answered and the dispatch is
  // still pending.
  ASSERT_EQ(m.manager->pending_dispatches.size(), 1u);
  EXPECT_EQ(m.manager->pending_dispatches[0].packet_hash, by_token->packet_hash);
  auto accounted = accounting_rx.try_recv();
  ASSERT_TRUE(accounted.has_value());
  const auto& first = std::get<LinkManagerAccountingEvent::PacketAccounting>(accounted->value);
  EXPECT_TRUE(first.queued);
  // A packet in the dispatch queue can still be withdrawn, so its accounting carries a
  // cancellation. The send through the actor's channel below has none, and the two routes also
  // differ in proof timeout: 120 s here, 10 s there.
  EXPECT_TRUE(first.cancellation.has_value());
  EXPECT_EQ(first.proof_timeout, std::chrono::seconds(120));

  // Without one: a SendLinkEndpoint message to the actor.
  m.manager->endpoint_tokens.erase(m.link_id());
  auto by_actor = answer<PacketResult>(*m.manager, Command::SendLinkPacket{.link_id = m.link_id(), .payload = payload});
  ASSERT_TRUE(by_actor.has_value());
  auto sent = m.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(wire::hash::packet_hash(sent[0], wire::HeaderType::Header1), by_actor->packet_hash);
  EXPECT_EQ(header_of(sent[0])->context, PacketContext::None);
  EXPECT_EQ(*m.peer().link().decrypt(payload_of(sent[0])), payload);
  accounted = accounting_rx.try_recv();
  ASSERT_TRUE(accounted.has_value());
  const auto& second = std::get<LinkManagerAccountingEvent::PacketAccounting>(accounted->value);
  EXPECT_FALSE(second.cancellation.has_value());
  EXPECT_EQ(second.proof_timeout, std::chrono::seconds(10));
}

TEST(LinkManagerCommands, SendsAreRefusedWithTheirReasons) {
  struct Case {
    std::string name;
    std::function<wire::LinkId(Managed&)> setup;
    std::string expected;  // empty: sent
  };
  const std::vector<Case> cases = {
      {"unknown link", [](Managed&) { return wire::LinkId{}; }, "link not found"},
      {"link still in handshake", [](Managed& m) { return open_unconfirmed_link(m); }, "link is not active"},
      {"stale link",
       [](Managed& m) {
         // Moves the clock in steps of a minute, at most twenty, until the link turns Stale. The
         // link's own tick is called, not the manager's, so the manager does nothing about the
         // link meanwhile.
         for (int i = 0; i < 20 && m.active()->link.state() != link::LinkState::Stale; ++i) {
           m.f.clock().advance(std::chrono::seconds(60));
           (void)m.active()->link.tick();
         }
         EXPECT_EQ(m.active()->link.state(), link::LinkState::Stale);
         return m.link_id();
       },
       ""},
      {"full actor channel without a token",
       [](Managed& m) {
         // With a token the packet would go to the dispatch queue and miss the full channel. The
         // actor is held before the channel is filled, since otherwise it would drain it again.
         m.manager->endpoint_tokens.erase(m.link_id());
         m.f.actor.hold();
         m.f.rt.run_until_idle();
         (void)m.f.fill();
         return m.link_id();
       },
       "transport channel is full or closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Managed m;
    const wire::LinkId target = c.setup(m);
    // Counted after the setup, so that the check below covers the refused sends and nothing
    // earlier.
    const std::size_t dispatched = m.f.actor.dispatch_packets.size();
    auto packet = answer<PacketResult>(*m.manager, Command::SendLinkPacket{.link_id = target, .payload = opaque_bytes(8)});
    auto payload = answer<PayloadResult>(*m.manager, Command::SendLinkPayload{.link_id = target, .data = opaque_bytes(8)});
    if (c.expected.empty()) {
      // A stale link still takes sends: staleness alone is no reason to refuse, unlike a handshake
      // that has not finished.
      EXPECT_TRUE(packet.has_value());
      EXPECT_TRUE(payload.has_value());
      continue;
    }
    ASSERT_FALSE(packet.has_value());
    EXPECT_EQ(packet.error().message(), c.expected);
    ASSERT_FALSE(payload.has_value());
    EXPECT_EQ(payload.error().message(), c.expected);
    EXPECT_EQ(m.f.actor.dispatch_packets.size(), dispatched);
    // The resource send is tried in the rows whose reason lies in the link itself, unknown or not
    // active. Its 900 bytes are well above the 431-byte MDU.
    if (c.expected != "transport channel is full or closed") {
      auto resource =
          answer<ResourceResult>(*m.manager, Command::SendLinkResource{.link_id = target, .data = opaque_bytes(900)});
      ASSERT_FALSE(resource.has_value());
      EXPECT_EQ(resource.error().message(), c.expected);
    }
  }
}

TEST(LinkManagerCommands, RequesterThatLeftGetsNothingSentAndALateLeaverIsCancelled) {
  Managed m;
  // Gone before the command is handled: nothing is sent.
  {
    // Moving the receiver into the inner block destroys it at the closing brace, which is how tx
    // comes to be closed before the command is handled.
    auto [tx, rx] = reply_channel<PacketResult>();
    { auto gone = std::move(rx); }
    ASSERT_TRUE(tx.is_closed());
    ASSERT_TRUE(m.manager->handle_command(
        Command::SendLinkPacket{.link_id = m.link_id(), .payload = opaque_bytes(8), .reply = std::move(tx)}));
    // 900 bytes would become a resource, so what shows that nothing was sent here is that
    // outbound_transfers stays empty, while the packet above is checked through dispatch_packets.
    auto [ptx, prx] = reply_channel<PayloadResult>();
    { auto gone = std::move(prx); }
    ASSERT_TRUE(m.manager->handle_command(
        Command::SendLinkPayload{.link_id = m.link_id(), .data = opaque_bytes(900), .reply = std::move(ptx)}));
    m.f.rt.run_until_idle();
    EXPECT_TRUE(m.f.actor.dispatch_packets.empty());
    EXPECT_TRUE(m.active()->outbound_transfers.empty());
  }
  // Gone after the send: the packet's dispatch is cancelled, the actor sees the flag.
  m.f.actor.dispatch_answers.push_back(test::FakeLinkActor::DispatchAnswer::Hold);
  auto sent = m.manager->send_link_packet(m.link_id(), opaque_bytes(8));
  ASSERT_TRUE(sent.has_value());
  m.f.rt.run_until_idle();
  ASSERT_EQ(m.f.actor.held_sends.size(), 1u);
  EXPECT_FALSE(m.f.actor.held_sends[0].completion.is_cancelled());
  // Entries are matched by packet hash; a receipt for the same link but another packet must leave
  // this one alone.
  LinkManager::cancel_unadmitted_packet(m.manager->pending_dispatches, LinkPacketSendReceipt{{}, m.link_id()});
  EXPECT_FALSE(m.f.actor.held_sends[0].completion.is_cancelled()) << "another packet's hash";
  // Cancelling raises a flag that the actor sees through the completion it was given, and does not
  // remove the entry.
  LinkManager::cancel_unadmitted_packet(m.manager->pending_dispatches, *sent);
  EXPECT_TRUE(m.f.actor.held_sends[0].completion.is_cancelled());
  EXPECT_EQ(m.manager->pending_dispatches.size(), 1u) << "the entry waits for the actor's answer";
}

TEST(LinkManagerCommands, ChannelMessageIsSentWithItsSequence) {
  Managed m;
  ASSERT_TRUE(m.manager->register_channel_message_type(kNoteType).has_value());
  using Result = std::expected<ChannelSendReceipt, ChannelSendError>;
  // The channel outlives a single send: the first message gets sequence 0 and the second, over the
  // same channel, gets 1.
  for (std::uint16_t expected_sequence = 0; expected_sequence < 2; ++expected_sequence) {
    // The message is passed by unique_ptr, so the command owns it and a new one is made each
    // round.
    auto result = answer<Result>(*m.manager, Command::SendChannelMessage{
                                                 .link_id = m.link_id(), .message = std::make_unique<NoteMessage>("hi")});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->sequence, expected_sequence);
    // take_sent empties the capture, so each round sees its own packet alone.
    auto sent = m.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header_of(sent[0])->context, PacketContext::Channel);
    EXPECT_EQ(wire::hash::packet_hash(sent[0], wire::HeaderType::Header1), result->packet_hash);
  }
  auto missing = answer<Result>(*m.manager, Command::SendChannelMessage{
                                                .link_id = wire::LinkId{}, .message = std::make_unique<NoteMessage>("x")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "link not found");
}

// ---------------------------------------------------------------- cancelling resources

TEST(LinkManagerCommands, CancellingAnOutboundResourceTellsThePeerAndConcludesIt) {
  // One resource, and one split into segments (named by the whole's hash, the rest still queued).
  for (const std::size_t size : {std::size_t{5000}, std::size_t{3 * kMiB / 2}}) {
    SCOPED_TRACE(size);
    Managed m;
    auto started = answer<ResourceResult>(*m.manager, Command::SendLinkResource{.link_id = m.link_id(),
                                                                                .data = opaque_bytes(size)});
    ASSERT_TRUE(started.has_value());
    // 5000 bytes travel as one transfer. 1.5 MiB is over the 1 MiB boundary and makes two
    // segments: the first is under way and the second waits in queued_segments.
    EXPECT_EQ(m.active()->queued_segments.size(), size > kMiB ? 1u : 0u);
    (void)m.take_sent();
    (void)m.events();

    // Output and events were drained just above, so whatever is seen from here on comes from the
    // cancellations. The first two are refused: an id not in use, then the right id looked up in
    // the wrong direction.
    EXPECT_FALSE(answer<bool>(*m.manager, Command::CancelLinkResource{.link_id = m.link_id(), .resource = {}, .outbound = true}));
    EXPECT_TRUE(m.take_sent().empty()) << "an unknown id sends nothing";
    EXPECT_FALSE(answer<bool>(*m.manager, Command::CancelLinkResource{
                                              .link_id = m.link_id(), .resource = started->resource, .outbound = false}))
        << "not an inbound resource";

    EXPECT_TRUE(answer<bool>(*m.manager, Command::CancelLinkResource{
                                             .link_id = m.link_id(), .resource = started->resource, .outbound = true}));
    // Both lists have to be emptied; a segment left in the queue could still be started after the
    // cancellation.
    EXPECT_TRUE(m.active()->outbound_transfers.empty());
    EXPECT_TRUE(m.active()->queued_segments.empty());
    auto sent = m.take_sent();
    // One packet and one event are expected however many segments there were, and the event
    // carries the id from the caller's receipt, so the owner can match it to its send.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header_of(sent[0])->context, PacketContext::ResourceIcl);
    auto events = m.events();
    ASSERT_EQ(events.size(), 1u);
    const auto* concluded = std::get_if<LinkResourceEvent::Concluded>(&events[0].value);
    ASSERT_NE(concluded, nullptr);
    EXPECT_TRUE(concluded->conclusion.is<LinkResourceConclusion::Cancelled>());
    EXPECT_TRUE(events[0].outbound);
    EXPECT_EQ(events[0].resource, started->resource);
  }
}

TEST(LinkManagerCommands, CancellingAnInboundResourceRejectsItTowardThePeer) {
  Managed m;
  // Set before the offer, so the advertisement is accepted and there is a transfer to cancel.
  m.manager->set_resource_strategy(resource_strategy::kAcceptAll);
  PeerResources peer(m, 0);
  peer.offer(opaque_bytes(5000));
  ASSERT_EQ(m.active()->inbound_transfers.size(), 1u);
  // The id is read from the manager's own table, where transfers are keyed by resource hash.
  const protocol::ResourceHash hash = m.active()->inbound_transfers.begin()->first;
  (void)m.take_sent();
  (void)m.events();

  EXPECT_TRUE(answer<bool>(*m.manager, Command::CancelLinkResource{.link_id = m.link_id(), .resource = hash, .outbound = false}));
  EXPECT_TRUE(m.active()->inbound_transfers.empty());
  auto sent = m.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  // The packet context depends on the direction: giving up an inbound resource sends ResourceRcl,
  // an outbound one ResourceIcl.
  EXPECT_EQ(header_of(sent[0])->context, PacketContext::ResourceRcl);
  auto events = m.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].outbound);
  EXPECT_TRUE(std::get<LinkResourceEvent::Concluded>(events[0].value).conclusion.is<LinkResourceConclusion::Cancelled>());
  EXPECT_FALSE(answer<bool>(*m.manager, Command::CancelLinkResource{.link_id = m.link_id(), .resource = hash, .outbound = false}))
      << "only once";
}

// ---------------------------------------------------------------- links and the destination

TEST(LinkManagerCommands, CloseLinkEndsTheLink) {
  Managed m;
  auto [closed_tx, closed_rx] = platform::mpsc::channel<wire::LinkId>(4).value();
  m.manager->set_link_closed_channel(closed_tx);
  // CloseLink carries no reply, so the outcome is read from active_links and from the closed
  // channel, which has to be installed before the command.
  ASSERT_TRUE(m.manager->handle_command(Command::CloseLink{
      .link_id = m.link_id(), .reason = link::CloseReason::DestinationClosed, .teardown_requested = false}));
  m.settle();
  EXPECT_FALSE(m.manager->active_links.contains(m.link_id()));
  auto closed = closed_rx.try_recv();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, m.link_id());
}

TEST(LinkManagerCommands, AnnouncesCarryTheDefaultDataUntilItIsCleared) {
  Managed m;
  const Bytes app_data{'m', 'e', 'n', 'u'};
  EXPECT_TRUE(answer<ControlResult>(*m.manager, Command::SetDefaultAppData{.app_data = app_data}).has_value());
  // Marks where this announce will appear among the messages the actor has had so far.
  std::size_t from = m.f.actor.messages.size();
  ASSERT_TRUE(m.manager->handle_command(Command::Announce{}));
  auto with_data = announces_sent(m, from);
  ASSERT_EQ(with_data.size(), 1u);
  // The application data is the last part of the announce packet, so comparing the tail is enough.
  EXPECT_TRUE(ends_with(with_data[0], app_data));

  EXPECT_TRUE(answer<ControlResult>(*m.manager, Command::SetDefaultAppData{.app_data = std::nullopt}).has_value());
  from = m.f.actor.messages.size();
  ASSERT_TRUE(m.manager->handle_command(Command::Announce{}));
  auto without = announces_sent(m, from);
  ASSERT_EQ(without.size(), 1u);
  // The two announces differ in length by the data alone, so clearing it shortens the packet by
  // exactly its four bytes.
  EXPECT_EQ(without[0].size() + app_data.size(), with_data[0].size());

  // With options: the attached interface is honoured and the announce handler is not asked.
  int handler_calls = 0;
  m.manager->set_announce_handler([&] { ++handler_calls; });
  from = m.f.actor.messages.size();
  const Bytes extra{'x'};
  // The handler installed above takes no arguments and could not be given the interface or the
  // extra data, so a command with options has to be sent by the manager itself.
  EXPECT_TRUE(answer<ControlResult>(*m.manager, Command::AnnounceWithOptions{.attached_interface = 9,
                                                                             .app_data = extra,
                                                                             .tag = std::nullopt,
                                                                             .path_response = false,
                                                                             .ratchet = std::nullopt})
                  .has_value());
  m.settle();
  // all() covers the whole run, so the newest entry is the one this command made.
  auto attached = m.f.actor.all<TransportMessage::OutboundAttached>();
  ASSERT_FALSE(attached.empty());
  EXPECT_EQ(attached.back()->interface_id, 9u);
  EXPECT_TRUE(ends_with(*attached.back()->packet.raw, extra));
  EXPECT_EQ(handler_calls, 0);

  // A plain Announce goes to the handler instead.
  from = m.f.actor.messages.size();
  ASSERT_TRUE(m.manager->handle_command(Command::Announce{}));
  EXPECT_EQ(handler_calls, 1);
  // With a handler in place the manager sends nothing for a plain Announce; announcing is left to
  // the handler.
  EXPECT_TRUE(announces_sent(m, from).empty());
}

TEST(LinkManagerCommands, CallerRatchetMustMatchThePersistentRing) {
  Managed m;
  const test::TempDir dir;
  const std::string path = (dir.path() / "ratchets").string();
  auto current = m.manager->enable_persistent_ratchets(path, false);
  ASSERT_TRUE(current.has_value());
  crypto::X25519PublicKey other = *current;
  // Flipping one bit is enough to get a key that is not the ring's current one.
  other[0] ^= 0x01;
  // A caller's ratchet is compared with the managed ring. A mismatch refuses the announce; it is
  // not quietly replaced by the ring's key.
  auto refused = answer<ControlResult>(*m.manager, Command::AnnounceWithOptions{.ratchet = other});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "caller-supplied announce ratchet does not match the managed ring");
  EXPECT_TRUE(answer<ControlResult>(*m.manager, Command::AnnounceWithOptions{.ratchet = *current}).has_value());
}

TEST(LinkManagerCommands, AcceptsLinksDecidesNewLinkRequests) {
  Managed m;
  EXPECT_TRUE(answer<ControlResult>(*m.manager, Command::SetAcceptsLinks{.accepts = false}).has_value());
  const wire::LinkId refused = open_unconfirmed_link(m);
  EXPECT_FALSE(m.manager->active_links.contains(refused));
  EXPECT_TRUE(answer<ControlResult>(*m.manager, Command::SetAcceptsLinks{.accepts = true}).has_value());
  // A second peer with its own link id makes this request, so the outcome does not depend on the
  // refused one.
  const wire::LinkId accepted = open_unconfirmed_link(m);
  EXPECT_TRUE(m.manager->active_links.contains(accepted));
}

TEST(LinkManagerCommands, DestinationCommandsWithoutADestinationFail) {
  Managed m;
  m.manager->destination.reset();
  // All three commands run while the list is being built, before the first check. Each has to
  // report the missing destination through its reply.
  for (auto result : {answer<ControlResult>(*m.manager, Command::SetAcceptsLinks{.accepts = true}),
                      answer<ControlResult>(*m.manager, Command::SetDefaultAppData{.app_data = Bytes{1}}),
                      answer<ControlResult>(*m.manager, Command::AnnounceWithOptions{})}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "link manager does not own a destination");
  }
}

TEST(LinkManagerCommands, RequestHandlersComeAndGo) {
  Managed m;
  auto handler = [](DestinationRequest r) { return RequestOutcome{RequestOutcome::Response{r.data}}; };
  EXPECT_FALSE(answer<bool>(*m.manager, Command::RegisterRequestHandler{.path = "", .handler = handler}));
  EXPECT_TRUE(answer<bool>(*m.manager, Command::RegisterRequestHandler{.path = "/echo", .handler = handler}));
  // The handler answers with the request's own data. Four bytes fit one packet, so the peer finds
  // the response among its other packets and not as a received resource.
  const link::RequestId id = m.request("/echo", text("ping"));
  PeerResources peer(m, 0);
  peer.pump();
  ASSERT_EQ(peer.others.size(), 1u);
  auto response = peer.link().handle_response(payload_of(peer.others[0]));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->request_id, id);

  EXPECT_FALSE(answer<bool>(*m.manager, Command::DeregisterRequestHandler{.path = "/never"}));
  EXPECT_TRUE(answer<bool>(*m.manager, Command::DeregisterRequestHandler{.path = "/echo"}));
  // The registration is held in two places, the manager's table and the destination's, and both
  // must lose it.
  EXPECT_TRUE(m.manager->request_handlers.empty());
  EXPECT_TRUE(m.manager->destination->request_handlers().empty());
  EXPECT_FALSE(answer<bool>(*m.manager, Command::DeregisterRequestHandler{.path = "/echo"}));
}

TEST(LinkManagerCommands, OnlyShutdownStopsTheManager) {
  Managed m;
  // False is the signal to stop. The other commands in these tests return true, even when their
  // reply carries an error.
  EXPECT_FALSE(m.manager->handle_command(Command::Shutdown{}));
  EXPECT_TRUE(m.manager->handle_command(Command::SendLinkPacket{.link_id = m.link_id(), .payload = opaque_bytes(4)}))
      << "a command without a reply is carried out and its result dropped";
  m.f.rt.run_until_idle();
  EXPECT_EQ(m.f.actor.dispatch_packets.size(), 1u);
}

// ---------------------------------------------------------------- the loop

// A manager moved into its command loop on the deterministic runtime.
struct Running {
  // Moves the manager into its task and runs until the loop waits for the first time. Afterwards
  // m.manager is empty, so tests reach the object through the raw pointer, which is taken before
  // the move and is good while the task holds the manager.
  explicit Running(Managed::Options options = {}) : m(options) {
    manager = m.manager.get();
    auto channel = platform::mpsc::channel<LinkManagerCommand>(link_manager_limits::kCommandCapacity).value();
    commands = std::move(channel.first);
    // Read just before the spawn, with no virtual time passing in between; the wake-up and tick
    // checks count from here.
    started = m.f.clock().now();
    task.emplace(LinkManager::spawn_with_commands(m.f.rt, std::move(m.manager), std::move(channel.second)));
    m.f.rt.run_until_idle();
  }
  platform::Instant now() { return m.f.clock().now(); }

  // Declared first and so destroyed last: the task handle and the command sender go before the
  // runtime inside m.
  Managed m;
  LinkManager* manager = nullptr;  // owned by the task
  // Optional so that a test can drop the sender and thereby close the command channel.
  std::optional<platform::mpsc::Sender<LinkManagerCommand>> commands;
  platform::Instant started{};
  std::optional<platform::JoinHandle<void>> task;
};

// A command or a destination event wakes the loop when it is queued: a resource window answered
// only on the next 10 ms wake would cost every round trip of a transfer up to 10 ms.
TEST(LinkManagerCommandLoop, QueuedCommandsAndEventsAreTakenTheInstantTheyArrive) {
  Running r;
  // Three milliseconds put the loop in the middle of a 10 ms wait, where a command would be held
  // up if the timer alone woke it.
  r.m.f.rt.advance(std::chrono::milliseconds(3));
  auto [tx, rx] = reply_channel<PacketResult>();
  ASSERT_TRUE(r.commands->try_send(Command::SendLinkPacket{.link_id = r.m.link_id(), .payload = opaque_bytes(4), .reply = std::move(tx)}));
  // Runs what is ready without moving the clock, so an answer found here owes nothing to a timer.
  r.m.f.rt.run_until_idle();
  EXPECT_TRUE(rx.try_recv().has_value()) << "answered without any time passing";
  EXPECT_EQ(r.now() - r.started, std::chrono::milliseconds(3));

  // A destination event queued mid-wait.
  r.m.f.rt.advance(std::chrono::milliseconds(4));
  test::LinkTestPeer peer(r.m.dest, r.m.id.ed25519_public_key(), r.m.f.rt.clock());
  const std::size_t binds = r.m.f.actor.dispatch_binds.size();
  // The event goes through the destination's own channel and not through handle_event, which would
  // leave the wake-up untested.
  ASSERT_TRUE(r.m.f.actor.destinations.at(r.m.dest)
                  .try_send(DestinationEvent{DestinationEvent::LinkRequest{.raw = make_shared_bytes(peer.link_request_packet()),
                                                                           .interface_id = kInterface,
                                                                           .metrics = {},
                                                                           .owner = kOwner}}));
  r.m.f.rt.run_until_idle();
  // A bind beyond those counted before shows that the request was handled and the new link bound
  // to its endpoint.
  EXPECT_GT(r.m.f.actor.dispatch_binds.size(), binds);
  EXPECT_EQ(r.now() - r.started, std::chrono::milliseconds(7));

  // Once the channels are drained the loop sleeps again: nothing more is sent however long it
  // waits, and its command channel still answers.
  const std::size_t packets = r.m.f.actor.dispatch_packets.size();
  // 7 + 95 = 102 ms: more than nine of the 10 ms waits, and still short of the first tick at one
  // second.
  r.m.f.rt.advance(std::chrono::milliseconds(95));
  EXPECT_EQ(r.m.f.actor.dispatch_packets.size(), packets);
  auto [tx2, rx2] = reply_channel<PacketResult>();
  ASSERT_TRUE(r.commands->try_send(Command::SendLinkPacket{.link_id = r.m.link_id(), .payload = opaque_bytes(4), .reply = std::move(tx2)}));
  r.m.f.rt.run_until_idle();
  EXPECT_TRUE(rx2.try_recv().has_value());
  EXPECT_EQ(r.now() - r.started, std::chrono::milliseconds(102));
}

TEST(LinkManagerCommandLoop, TickRunsOncePerWholeSecondSinceTheLastOne) {
  Running r;
  auto [accounting_tx, accounting_rx] = platform::mpsc::channel<LinkManagerAccountingEvent>(256).value();
  r.manager->set_accounting_event_channel(accounting_tx);
  // The tick's last step reports each new outbound resource's time-out window: the first window of
  // a resource marks the first tick after it started.
  auto window_instant = [&](const protocol::ResourceHash& resource) -> std::optional<platform::Instant> {
    // Keeps the instant at which the first window event of the given resource is read. Events of
    // other resources are consumed and skipped, and later windows of the same one do not overwrite
    // the instant. Five seconds bound the wait.
    std::optional<platform::Instant> seen;
    EXPECT_TRUE(r.m.f.rt.run_until([&] {
      while (auto e = accounting_rx.try_recv()) {
        const auto* w = std::get_if<LinkManagerAccountingEvent::ResourceWindow>(&e->value);
        if (w != nullptr && w->resource == resource && !seen) seen = r.now();
      }
      return seen.has_value();
    }, std::chrono::seconds(5)));
    return seen;
  };
  auto start_resource = [&] {
    auto [tx, rx] = reply_channel<ResourceResult>();
    EXPECT_TRUE(r.commands->try_send(
        Command::SendLinkResource{.link_id = r.m.link_id(), .data = opaque_bytes(3000), .reply = std::move(tx)}));
    std::optional<protocol::ResourceHash> id;
    EXPECT_TRUE(r.m.f.rt.run_until([&] {
      auto got = rx.try_recv();
      // A refused send leaves id empty but still ends the wait, so the caller's ASSERT reports it.
      if (got && got->has_value()) id = (*got)->resource;
      return got.has_value();
    }));
    return id;
  };

  r.m.f.rt.advance(std::chrono::milliseconds(3));
  auto first = start_resource();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(r.now() - r.started, std::chrono::milliseconds(3));
  // Started at 3 ms and reported at 1000 ms: the tick counts from the loop's start. Counted from
  // the command it would come at 1003 ms.
  EXPECT_EQ(window_instant(*first), r.started + std::chrono::seconds(1));

  r.m.f.rt.advance(std::chrono::milliseconds(3));
  auto second = start_resource();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(r.now() - r.started, std::chrono::milliseconds(1003));
  // The second resource starts at 1003 ms and its window comes at 2000 ms, a whole second after
  // the previous tick.
  EXPECT_EQ(window_instant(*second), r.started + std::chrono::seconds(2));
}

// Whatever else wakes the loop, the tick keeps to whole seconds from the start: a wake at 3 ms
// shifts every later 10 ms wake by 3 ms, and the tick must not follow it.
TEST(LinkManagerCommandLoop, TicksLandOnWholeSecondsWhateverWakesTheLoop) {
  Running r;
  auto [accounting_tx, accounting_rx] = platform::mpsc::channel<LinkManagerAccountingEvent>(256).value();
  r.manager->set_accounting_event_channel(accounting_tx);
  // Instants of the windows seen so far. The list grows across calls, so windows_seen takes a
  // total: 1 the first time, then 2.
  std::vector<platform::Instant> windows;
  auto windows_seen = [&](std::size_t n) {
    return r.m.f.rt.run_until(
        [&] {
          while (auto e = accounting_rx.try_recv()) {
            if (std::holds_alternative<LinkManagerAccountingEvent::ResourceWindow>(e->value)) windows.push_back(r.now());
          }
          return windows.size() >= n;
        },
        std::chrono::seconds(5));
  };
  auto start_resource = [&] {
    // No reply is asked for; the window event is what shows that the resource was started.
    ASSERT_TRUE(r.commands->try_send(Command::SendLinkResource{.link_id = r.m.link_id(), .data = opaque_bytes(3000)}));
  };

  r.m.f.rt.advance(std::chrono::milliseconds(3));
  // Wakes the loop at 3 ms without bringing a command or an event, so the 10 ms waits after it end
  // at 13, 23 and so on. A tick tied to those wakes would come at 1003 ms.
  r.manager->receipt_notify->notify_one();
  r.m.f.rt.run_until_idle();
  start_resource();
  ASSERT_TRUE(windows_seen(1));
  EXPECT_EQ(windows[0], r.started + std::chrono::seconds(1));

  r.m.f.rt.advance(std::chrono::milliseconds(7));  // another shift of the wake-up phase
  // The clock stood at 1000 ms after the first window, so this wake falls at 1007 ms. Waits of 10
  // ms from there would reach 2007 ms, not 2000.
  r.manager->receipt_notify->notify_one();
  r.m.f.rt.run_until_idle();
  start_resource();
  ASSERT_TRUE(windows_seen(2));
  EXPECT_EQ(windows[1], r.started + std::chrono::seconds(2));
}

// Events that keep coming (each one handled brings the next) must not hold back a command that
// arrives meanwhile: the Shutdown is served after at most one pass's share of events.
TEST(LinkManagerCommandLoop, FloodOfEventsStillLetsAShutdownThroughWithinOnePass) {
  Running r;
  // A sender of the test's own, since the handler below keeps feeding the channel from inside the
  // loop.
  transport::DestinationEventSender events = r.m.f.actor.destinations.at(r.m.dest);
  constexpr std::size_t kGiveUp = 20'000;  // so a loop that never looks up still ends
  std::size_t handled = 0;
  std::size_t after_shutdown = 0;
  bool shutdown_sent = false;
  const auto another = [] {
    return DestinationEvent{DestinationEvent::AnnounceRequested{.request = transport::AnnounceRequest{}}};
  };
  // Runs inside the loop for each AnnounceRequested event and queues the next one, so the channel
  // has more work after every event until kGiveUp. The first run also queues the Shutdown.
  r.manager->announce_handler = [&] {
    ++handled;
    // Tested before the flag is set, so the event that sends the Shutdown is not counted. If that
    // event is the first in a pass of N, then N - 1 follow it, which is why the bound below is
    // strict.
    if (shutdown_sent) ++after_shutdown;
    if (!shutdown_sent) {
      shutdown_sent = true;
      ASSERT_TRUE(r.commands->try_send(Command::Shutdown{}));
    }
    if (handled < kGiveUp) {
      ASSERT_TRUE(events.try_send(another()));
    }
  };
  ASSERT_TRUE(events.try_send(another()));
  ASSERT_TRUE(r.m.f.rt.run_until([&] { return r.task->is_finished(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(shutdown_sent);
  EXPECT_LT(after_shutdown, link_manager_limits::kEventsPerCommandPass);
  // Reaching kGiveUp would mean that the events ran out first and the Shutdown was served only
  // then.
  EXPECT_LT(handled, kGiveUp);
}

TEST(LinkManagerCommandLoop, ShutdownIsServedAfterTheCommandsBeforeItAndDropsThoseAfter) {
  Running r;
  auto [before_tx, before_rx] = reply_channel<PacketResult>();
  auto [after_tx, after_rx] = reply_channel<PacketResult>();
  // The three commands are queued before the runtime runs, so the loop finds them together and
  // their order alone separates what is served from what is dropped.
  ASSERT_TRUE(r.commands->try_send(
      Command::SendLinkPacket{.link_id = r.m.link_id(), .payload = opaque_bytes(4), .reply = std::move(before_tx)}));
  ASSERT_TRUE(r.commands->try_send(Command::Shutdown{}));
  ASSERT_TRUE(r.commands->try_send(
      Command::SendLinkPacket{.link_id = r.m.link_id(), .payload = opaque_bytes(4), .reply = std::move(after_tx)}));
  ASSERT_TRUE(r.m.f.rt.run_until([&] { return r.task->is_finished(); }, std::chrono::seconds(5)));
  auto before = before_rx.try_recv();
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->has_value());
  auto after = after_rx.try_recv();
  ASSERT_FALSE(after.has_value());
  // Closed, not empty: the unserved command was destroyed together with its reply sender, so a
  // requester waiting on it is released instead of hanging.
  EXPECT_EQ(after.error(), platform::oneshot::TryRecvError::Closed);
  EXPECT_TRUE(r.commands->is_closed());
  EXPECT_EQ(r.m.f.actor.dispatch_packets.size(), 1u);
}

TEST(LinkManagerCommandLoop, LostDestinationClosesTheLinksButOnlyTheCommandChannelEndsTheLoop) {
  Running r;
  auto [closed_tx, closed_rx] = platform::mpsc::channel<wire::LinkId>(4).value();
  r.manager->set_link_closed_channel(closed_tx);
  // Erasing the actor's entry drops its sender for the destination's events, which is how the loop
  // learns that the destination is gone.
  r.m.f.actor.destinations.erase(r.m.dest);
  ASSERT_TRUE(r.m.f.rt.run_until([&] { return closed_rx.len() > 0; }, std::chrono::seconds(1)));
  EXPECT_EQ(*closed_rx.try_recv(), r.m.link_id());

  auto [tx, rx] = reply_channel<PayloadResult>();
  ASSERT_TRUE(r.commands->try_send(
      Command::SendLinkPayload{.link_id = r.m.link_id(), .data = opaque_bytes(4), .reply = std::move(tx)}));
  std::optional<PayloadResult> got;
  ASSERT_TRUE(r.m.f.rt.run_until([&] {
    if (auto v = rx.try_recv()) got = std::move(*v);
    return got.has_value();
  }, std::chrono::milliseconds(20)));
  ASSERT_FALSE(got->has_value());
  // The loop still answers, but the link was closed along with the destination, so the send fails
  // at the lookup.
  EXPECT_EQ(got->error().message(), "link not found");
  // Three more seconds bring several ticks, none of which may end the task.
  r.m.f.rt.advance(std::chrono::seconds(3));
  EXPECT_FALSE(r.task->is_finished());

  // Drops the sender held by Running. With its command channel closed the loop can be given no
  // more work, and it has to end by itself without a Shutdown.
  r.commands.reset();
  ASSERT_TRUE(r.m.f.rt.run_until([&] { return r.task->is_finished(); }, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace cvn::linkengine::link_manager_commands_test
