// Channels on a link manager's links, checked against a peer that runs its own channel on the
// initiator link, and the setters an owner configures a manager with before its task starts.
#include "cvn/linkengine/link_manager.hpp"

#include "cvn/test/support.hpp"
#include "link_manager_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace cvn::linkengine::link_manager_channels_test {
namespace {

using namespace link_manager_fixture;

constexpr std::uint16_t kTextType = 0x0101;

// The type is a constructor argument, so one struct serves tests that send under several type
// numbers. pack() emits the body's bytes with no length or terminator, which is why as_text on a
// received payload gives the body back unchanged.
struct TextMessage : protocol::MessageBase {
  TextMessage(std::uint16_t t, std::string s) : type(t), body(std::move(s)) {}
  std::uint16_t message_type() const override { return type; }
  Bytes pack() const override { return Bytes(body.begin(), body.end()); }
  std::uint16_t type;
  std::string body;
};

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A manager whose application takes channel messages of the text type, and the peer's own channel.
struct Channels : Managed {
  // With register_type false the manager starts without a message type while the peer's channel
  // still has kTextType, so the peer can send what the manager has not agreed to take.
  explicit Channels(bool register_type = true) {
    if (register_type) {
      EXPECT_TRUE(manager->register_channel_message_type(kTextType).has_value());
    }
    manager->set_channel_message_channel(messages.first);
    manager->set_link_closed_channel(closed.first);
    EXPECT_TRUE(peer_channel.register_message_type(kTextType).has_value());
  }

  // The peer sends one message; returns the packet's hash.
  wire::PacketHash peer_sends(const std::string& body, std::uint16_t type = kTextType) {
    // The first half of the prepared pair is the link payload; link_packet puts it in a Data
    // packet with the Channel context, the same context the manager's own channel packets carry.
    auto prepared = peer_channel.prepare_send_tracked(TextMessage(type, body));
    EXPECT_TRUE(prepared.has_value());
    Bytes packet = link_packet(link_id(), PacketType::Data, PacketContext::Channel, prepared->first);
    // The hash has to be taken before deliver, because the packet is moved into that call. It is
    // the value a proof from the manager must cover.
    const wire::PacketHash hash = wire::hash::packet_hash(packet, wire::HeaderType::Header1);
    deliver(std::move(packet));
    return hash;
  }

  // Takes the whole captured output and keeps the packets with the given context, and of the given
  // type if there is one. Packets that do not match are dropped, so two filters cannot be applied
  // to the same batch by calling this twice.
  std::vector<Bytes> sent_of(PacketContext context, std::optional<PacketType> type = std::nullopt) {
    std::vector<Bytes> out;
    for (auto& p : take_sent()) {
      auto h = header_of(p);
      if (h->context == context && (!type || h->packet_type == *type)) out.push_back(std::move(p));
    }
    return out;
  }

  // Empties the queue without waiting: try_recv yields nothing once no message is ready, and that
  // ends the loop. The manager must therefore have handled the packet before this is called.
  std::vector<LinkChannelMessage> received() {
    std::vector<LinkChannelMessage> out;
    while (auto m = messages.second.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  // Built from the peer link's id, MDU and session keys, so it can decrypt what the manager's end
  // of the same link encrypts. The initializer runs after the Managed base is complete, which
  // makes peer() usable here.
  protocol::LinkChannel peer_channel = protocol::LinkChannel::new_encrypted_with_mdu(
      peer().link_id(), peer().link().mdu(), peer().link().session_keys(), 0.0, f.rt.clock());
  std::pair<platform::mpsc::Sender<LinkChannelMessage>, platform::mpsc::Receiver<LinkChannelMessage>> messages =
      platform::mpsc::channel<LinkChannelMessage>(8).value();
  std::pair<platform::mpsc::Sender<wire::LinkId>, platform::mpsc::Receiver<wire::LinkId>> closed =
      platform::mpsc::channel<wire::LinkId>(8).value();
};

// ---------------------------------------------------------------- both ways

TEST(LinkManagerChannels, PeerMessageIsProvedThenDelivered) {
  Channels m;
  const wire::PacketHash hash = m.peer_sends("hello");
  // Ordinary link data also travels with context None, so the packet type is needed to pick out
  // the proof.
  auto proofs = m.sent_of(PacketContext::None, PacketType::Proof);
  ASSERT_EQ(proofs.size(), 1u);
  // The peer checks the proof against the hash computed on its own side, so this passes when the
  // manager proved exactly the packet that was delivered.
  EXPECT_TRUE(m.peer().link().validate_peer_packet_proof(hash, payload_of(proofs.front())).has_value());
  auto got = m.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.front().message_type, kTextType);
  EXPECT_EQ(as_text(got.front().payload), "hello");
  EXPECT_EQ(got.front().link_id, m.link_id());
  // Nothing in the test opened the channel; the arriving packet did, because a message type was
  // registered.
  EXPECT_TRUE(m.active()->channel_opened);
}

// The proof comes first: data whose proof cannot be retained is not processed, so that the
// peer's resend is taken as new rather than as a duplicate of something the application got.
TEST(LinkManagerChannels, MessageWhoseProofCannotBeStagedIsWithheld) {
  Channels m;
  // Both ways out are blocked in turn: the held actor stops draining its queue and fill() takes
  // the queue's room, then pending_control is brought to its limit so that a proof cannot be
  // parked there for later either.
  m.f.actor.hold();
  m.f.fill();
  for (std::size_t k = 0; k < link_manager_limits::kStagedControlLimit; ++k) {
    m.manager->pending_control.push_back(TransportMessage{TransportMessage::Tick{}});
  }
  // Built by hand rather than with peer_sends because identical bytes are delivered twice. A
  // second prepare_send_tracked call would make a new envelope and hide whether the first one had
  // been recorded as seen.
  auto prepared = m.peer_channel.prepare_send_tracked(TextMessage(kTextType, "kept back"));
  ASSERT_TRUE(prepared.has_value());
  const Bytes packet = link_packet(m.link_id(), PacketType::Data, PacketContext::Channel, prepared->first);
  m.deliver(packet);
  EXPECT_TRUE(m.received().empty());
  EXPECT_EQ(m.sink.count("channel packet withheld because its delivery proof was not retained"), 1u);

  // The staged entries go first, then the actor resumes and works off its full queue. The proof
  // for the resend needs that room.
  m.manager->pending_control.clear();
  m.f.actor.release();
  m.f.rt.run_until_idle();
  m.deliver(packet);  // the peer's resend
  auto got = m.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(as_text(got.front().payload), "kept back");
}

TEST(LinkManagerChannels, ManagerMessageReachesThePeerAndItsProofSettlesIt) {
  Channels m;
  auto receipt = m.manager->send_channel_message(m.link_id(), TextMessage(kTextType, "world"));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  EXPECT_EQ(receipt->link_id, m.link_id());
  auto sent = m.sent_of(PacketContext::Channel);
  ASSERT_EQ(sent.size(), 1u);
  // The receipt has to name the hash of the packet as sent, since that is what the peer proves
  // below and what settles the envelope.
  EXPECT_EQ(wire::hash::packet_hash(sent.front(), wire::HeaderType::Header1), receipt->packet_hash);
  auto got = m.peer_channel.receive_data(payload_of(sent.front()));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().message_type, kTextType);
  EXPECT_EQ(as_text(got->front().payload), "world");

  // Reaching the peer does not settle the envelope: receive_data acknowledged nothing, so it stays
  // in the outgoing window until the proof made by the peer's link has arrived.
  ASSERT_EQ(m.active()->channel->channel().outgoing().size(), 1u);
  auto proof = m.peer().link().prove_packet_with_local_signer(receipt->packet_hash);
  ASSERT_TRUE(proof.has_value());
  m.deliver(link_packet(m.link_id(), PacketType::Proof, PacketContext::None, *proof));
  EXPECT_TRUE(m.active()->channel->channel().outgoing().empty()) << "delivered envelopes leave the window";
}

TEST(LinkManagerChannels, SendRefusals) {
  Channels m;
  auto unknown = m.manager->send_channel_message(wire::LinkId{}, TextMessage(kTextType, "x"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "link not found");
  // A body of 1000 bytes becomes 1006 once packed, six bytes being added around it. This refusal
  // and the one above are checked while the transport queue has room, so a full queue cannot be
  // their cause.
  auto too_large = m.manager->send_channel_message(m.link_id(), TextMessage(kTextType, std::string(1000, 'x')));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_TRUE(too_large.error().message().starts_with("channel error: packed channel message is 1006 bytes"))
      << too_large.error().message();
  // Left for last because the actor stays held and its queue full for the rest of the test.
  m.f.actor.hold();
  m.f.fill();
  auto full = m.manager->send_channel_message(m.link_id(), TextMessage(kTextType, "x"));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "transport channel is full or closed");
}

// ---------------------------------------------------------------- resends from the tick

// Every tick resends the unacknowledged envelope; a proof of any of its packets ends the resends,
// and without one the link closes with the tick after the last retry.
TEST(LinkManagerChannels, UnprovedEnvelopeIsResentEachTickUntilProvedOrTheLinkCloses) {
  // Each pass builds its own manager and link, since the unproved run ends with the link closed.
  for (const bool prove : {true, false}) {
    Channels m;
    auto receipt = m.manager->send_channel_message(m.link_id(), TextMessage(kTextType, "again"));
    ASSERT_TRUE(receipt.has_value());
    ASSERT_EQ(m.sent_of(PacketContext::Channel).size(), 1u);
    const platform::Instant sent_at = m.f.clock().now();
    std::size_t resends = 0;
    std::optional<platform::Duration> closed_after;
    // Eight ticks go past the fifth, at which the unproved link closes, so the totals below also
    // show that nothing is resent afterwards. No loop is running here; the test supplies both the
    // passing second and the tick.
    for (int second = 1; second <= 8; ++second) {
      m.f.rt.advance(1s);
      m.manager->tick();
      auto again = m.sent_of(PacketContext::Channel);
      for (const auto& p : again) {
        // The same envelope each time.
        auto got = m.peer_channel.receive_data(payload_of(p));
        // The first send was captured but not given to peer_channel, so the first resend is new to
        // it and later ones are duplicates. Neither may be an error.
        ASSERT_TRUE(got.has_value());
      }
      resends += again.size();
      if (prove && second == 2) {
        EXPECT_EQ(resends, 2u) << "one resend on each of the first two ticks";
        // The proof names the first packet, although two resends have left since.
        auto proof = m.peer().link().prove_packet_with_local_signer(receipt->packet_hash);
        ASSERT_TRUE(proof.has_value());
        m.deliver(link_packet(m.link_id(), PacketType::Proof, PacketContext::None, *proof));
      }
      if (!closed_after && !m.manager->active_links.contains(m.link_id())) closed_after = m.f.clock().now() - sent_at;
    }
    if (prove) {
      EXPECT_EQ(resends, 2u) << "nothing resent once proved";
      EXPECT_TRUE(m.manager->active_links.contains(m.link_id()));
    } else {
      // The first send is the first of the envelope's tries.
      EXPECT_EQ(resends, protocol::kMaxTries - 1) << "one per tick until the tries are spent";
      // With the first send at second 0 and one resend at each of seconds 1 to 4, the envelope has
      // had five tries; the tick at second 5 finds them spent and closes the link.
      EXPECT_EQ(closed_after, std::optional<platform::Duration>(5s)) << "closed on the fifth tick";
      EXPECT_EQ(m.sink.count("channel packet exceeded max retries"), 1u);
      auto closed = m.closed.second.try_recv();
      ASSERT_TRUE(closed.has_value());
      EXPECT_EQ(*closed, m.link_id());
    }
  }
}

// ---------------------------------------------------------------- message types

TEST(LinkManagerChannels, MessageTypesBelowTheSystemRangeAreRegisteredOnce) {
  Channels m(false);
  // 0xF000 is the first number of the reserved range and 0xEFFF, tried below, the last one before
  // it, so the two calls pin the boundary from both sides.
  auto refused = m.manager->register_channel_message_type(0xF000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid message type: 0xF000 (reserved for system use)");
  EXPECT_TRUE(m.manager->channel_message_types.empty());
  EXPECT_TRUE(m.manager->register_channel_message_type(0xEFFF).has_value());
  // Registering a type again succeeds but does not list it twice, so an owner may repeat its
  // setup.
  EXPECT_TRUE(m.manager->register_channel_message_type(0xEFFF).has_value());
  EXPECT_EQ(m.manager->channel_message_types, (std::vector<std::uint16_t>{0xEFFF}));

  // A type registered after the channel opened reaches that channel too.
  ASSERT_TRUE(m.manager->register_channel_message_type(kTextType).has_value());
  // This message opens the manager's channel with the types known so far, which the next
  // registration then has to extend.
  m.peer_sends("first");
  ASSERT_TRUE(m.active()->channel.has_value());
  ASSERT_TRUE(m.manager->register_channel_message_type(0x0202).has_value());
  ASSERT_TRUE(m.peer_channel.register_message_type(0x0202).has_value());
  m.peer_sends("second", 0x0202);
  auto got = m.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.back().message_type, 0x0202);
}

TEST(LinkManagerChannels, WithoutRegisteredTypesChannelTrafficIsNeitherOpenedNorProved) {
  Channels m(false);
  // The peer's own channel knows kTextType, so the packet itself is well formed. The manager has
  // no type to open a channel for, and the log entry checked below is the one trace the packet
  // leaves.
  m.peer_sends("nobody listens");
  EXPECT_FALSE(m.active()->channel.has_value());
  EXPECT_TRUE(m.take_sent().empty()) << "no proof";
  EXPECT_TRUE(m.received().empty());
  EXPECT_EQ(m.sink.count("channel data received before the application opened a channel"), 1u);
}

// ---------------------------------------------------------------- setters

TEST(LinkManagerHandlers, LinkDataOutputsExcludeEachOther) {
  {
    Managed m;
    // ProveApp leaves the decision about a proof to the application, and a tuple of bytes and link
    // id has no room for the receipt that decision needs.
    m.manager->destination->proof_strategy = identity::ProofStrategy::ProveApp;
    auto [tx, rx] = platform::mpsc::channel<std::pair<Bytes, wire::LinkId>>(16).value();
    auto refused = m.manager->set_link_packet_channel(tx);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "legacy tuple channel cannot carry application-controlled packet receipts");
    // The destination's strategy is still ProveApp, so the success below shows that the manager's
    // override is consulted in its place.
    m.manager->proof_strategy_override = 0x21;
    EXPECT_TRUE(m.manager->set_link_packet_channel(tx).has_value()) << "an override that proves nothing allows it";
    auto [typed_tx, typed_rx] = platform::mpsc::channel<InboundLinkPacket>(4).value();
    // With the tuple output installed the typed one is refused and its slot stays empty. The next
    // block shows the reverse order being allowed, so the exclusion works in one direction.
    EXPECT_FALSE(m.manager->set_inbound_link_packet_channel(std::move(typed_tx)).has_value()) << "legacy first";
    EXPECT_FALSE(m.manager->inbound_link_packet_tx.has_value());
  }
  {
    Managed m;
    auto [typed_tx, typed_rx] = platform::mpsc::channel<InboundLinkPacket>(4).value();
    EXPECT_TRUE(m.manager->set_inbound_link_packet_channel(std::move(typed_tx)).has_value());
    auto [tx, rx] = platform::mpsc::channel<std::pair<Bytes, wire::LinkId>>(16).value();
    EXPECT_TRUE(m.manager->set_link_packet_channel(std::move(tx)).has_value()) << "typed first: both exist";
    EXPECT_TRUE(m.manager->inbound_link_packet_tx.has_value());
    EXPECT_TRUE(m.manager->link_packet_tx.has_value());
  }
}

TEST(LinkManagerHandlers, ReplacedOutputClosesItsReceiver) {
  Managed m;
  auto [old_tx, old_rx] = platform::mpsc::channel<LinkResourceEvent>(4).value();
  // The sender is moved in, leaving the manager as its holder, so replacing it closes the channel.
  // A sender kept by the test would make old_rx report an empty queue instead of a closed one.
  m.manager->set_resource_event_channel(std::move(old_tx));
  auto [new_tx, new_rx] = platform::mpsc::channel<LinkResourceEvent>(4).value();
  m.manager->set_resource_event_channel(std::move(new_tx));
  auto r = old_rx.try_recv();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), platform::TryRecvError::Closed);
}

TEST(LinkManagerHandlers, DeferredHandlerNeedsADispatchHandleAndABoundedAnswer) {
  struct Case {
    std::uint64_t maximum;
    bool with_dispatch;
    std::string path;
    bool accepted;
  };
  // Each refused row breaks one condition: a maximum of 0, one byte over 64 MiB, no dispatch
  // handle, or an empty path. The accepted rows are the two ends of the permitted range, 1 byte
  // and exactly 64 MiB.
  for (const Case& c : {Case{0, true, "/get", false}, Case{64 * kMiB + 1, true, "/get", false},
                        Case{64 * kMiB, false, "/get", false}, Case{64 * kMiB, true, "", false},
                        Case{64 * kMiB, true, "/get", true}, Case{1, true, "/get", true}}) {
    Managed m;
    if (!c.with_dispatch) m.manager->dispatch_handle.reset();
    const bool accepted = m.manager->register_deferred_request_handler(
        c.path, request_policy::kAllowAll, std::nullopt, 0, c.maximum, [](DestinationRequest, DeferredRequestResponder) {});
    EXPECT_EQ(accepted, c.accepted) << c.maximum << " " << c.with_dispatch << " " << c.path;
    EXPECT_EQ(m.manager->request_handlers.size(), c.accepted ? 1u : 0u);
  }
  Managed m;
  EXPECT_FALSE(m.manager->register_request_handler_boxed("", request_policy::kAllowAll, {}, 0,
                                                         [](DestinationRequest) { return RequestOutcome{}; }));
  EXPECT_TRUE(m.manager->register_request_handler_boxed("/status", request_policy::kAllowAll, {}, 0,
                                                        [](DestinationRequest) { return RequestOutcome{}; }));
  // Handlers are keyed by the hash of the path, not by its text.
  EXPECT_TRUE(m.manager->request_handlers.contains(path_hash("/status")));
}

TEST(LinkManagerHandlers, ResourceStrategyReachesLinksAlreadyActive) {
  Managed m;
  // The link became active before this call, so the strategy has to be written both to the manager
  // and to the link it already holds.
  m.manager->set_resource_strategy(resource_strategy::kAcceptNone);
  EXPECT_EQ(m.manager->resource_strategy, resource_strategy::kAcceptNone);
  EXPECT_EQ(m.active()->resource_strategy, resource_strategy::kAcceptNone);
  PeerResources peer(m, 0);
  peer.offer(random_bytes(100));
  EXPECT_TRUE(m.take_sent().empty()) << "an ordinary resource is ignored without a packet";
  EXPECT_TRUE(m.events().empty());
}

TEST(LinkManagerHandlers, PersistentRatchetsCreateTheSignedFileThenLoadIt) {
  test::TempDir dir;
  const std::string path = (dir.path() / "ratchets").string();
  Managed m;
  // The path does not exist yet, so this call creates the ring, writes it and hands back the
  // public key of the current ratchet. The second argument sets enforce_ratchets.
  auto first = m.manager->enable_persistent_ratchets(path, true);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_TRUE(m.manager->destination->ratchets_enabled);
  EXPECT_TRUE(m.manager->destination->enforce_ratchets);
  EXPECT_EQ(m.manager->destination->current_ratchet, std::optional<crypto::X25519PublicKey>(*first));
  // The file is signed by the destination's identity.
  auto stored = identity::RatchetRing::load_verified(path, m.id);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->ring.current_public_key(), std::optional<crypto::X25519PublicKey>(*first));

  // The next time the file is there: it is loaded, and the ratchet it holds is kept.
  auto second = m.manager->enable_persistent_ratchets(path, false);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // The old key is looked for anywhere in the ring rather than as the current key; a ring created
  // anew would not contain it.
  const auto& keys = m.manager->persistent_ratchets->ring().keys();
  EXPECT_TRUE(std::ranges::any_of(keys, [&](const auto& k) { return k.public_key() == *first; }))
      << "the stored ratchet was loaded, not replaced by a new file";
  // The flag follows the latest call, which passed false; it does not stick from the first.
  EXPECT_FALSE(m.manager->destination->enforce_ratchets);
}

TEST(LinkManagerHandlers, PersistentRatchetFailuresChangeNothing) {
  test::TempDir dir;
  {
    Managed m;
    // Without the identity there is nothing to sign the file with, and the call has to notice this
    // before it creates the file, as the check on the path shows.
    m.manager->identity.reset();
    auto r = m.manager->enable_persistent_ratchets((dir.path() / "a").string(), false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "link manager does not own a signing identity");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));
  }
  {
    Managed m;
    const auto path = dir.path() / "garbage";
    // The temporary stream is destroyed at the semicolon, which flushes and closes the file before
    // the manager reads it.
    std::ofstream(path) << "not a ratchet file";
    // Enforcement is asked for here so that the false flag below means something: the
    // destination's settings may not change when the file fails to load.
    auto r = m.manager->enable_persistent_ratchets(path.string(), true);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("destination ratchet persistence failed: ")) << r.error().message();
    EXPECT_FALSE(m.manager->destination->ratchets_enabled);
    EXPECT_FALSE(m.manager->destination->enforce_ratchets);
    EXPECT_FALSE(m.manager->persistent_ratchets.has_value());
  }
}

}  // namespace
}  // namespace cvn::linkengine::link_manager_channels_test
