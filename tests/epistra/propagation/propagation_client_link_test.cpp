// The propagation client's link and endpoint against a scripted routing actor and a node with a real
// responder link, on a manual clock: opening, the proof checked against the known identities, the
// binding, the round-trip packet and one identification, the warnings with their fields, the
// staging of a full actor, send outcomes and their 120 s limit, unbinds, the link's ends, teardown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_access.hpp"
#include "client_node.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/transport/actor/actor.hpp"

namespace epistra::propagation::propagation_client_link_test {
namespace {

using namespace propagation_client;
namespace t = cvn::transport;
namespace log = cvn::platform::log;
using cvn::Bytes;
using cvn::wire::PacketContext;
using cvn::wire::PacketType;
using State = PropagationTransferState;
using Access = ClientTestAccess;
using TM = t::TransportMessage;

// Wires one client to a ClientNode through the node's actor channel. No thread runs: messages move
// only when a test pumps or ticks, and time moves only when a test advances the clock. The
// capacity sets the node's channel size, and identified gives the client a key pair to identify
// with.
struct LinkHarness {
  explicit LinkHarness(std::size_t capacity = 16, bool identified = false) : node(clock, capacity) {
    if (identified) {
      key = cvn::crypto::Ed25519PrivateKey::generate();
      public_key.emplace();
      // The 64-byte identity is 32 filler bytes of 0x42 followed by the Ed25519 public key at
      // offset 32. The signing key must match that second half, because the responder checks the
      // identification and returns the whole 64 bytes.
      public_key->fill(0x42);
      const auto ed = key->public_key().to_bytes();
      std::copy(ed.begin(), ed.end(), public_key->begin() + 32);
    }
    // The client is emplaced here, not in the initializer list, because the key pair has to be
    // chosen first. It receives a clone of the private key, so the harness keeps its own.
    client.emplace(node.actor.first, public_key, key ? std::optional(key->clone()) : std::nullopt, clock);
    // The download target must be the responder's own destination hash, otherwise the link request
    // and the known identity would not refer to the same node.
    client->outbound_node = node.responder.destination().bytes;
  }

  // Members are built in declaration order, so the clock must stay above node, which is
  // constructed from it. The client comes last and is therefore destroyed first, while the node
  // and clock still exist.
  cvn::platform::ManualClock clock{1'800'000'000.0};
  ClientNode node;
  std::optional<cvn::crypto::Ed25519PrivateKey> key;
  std::optional<message::PublicKey64> public_key;
  std::optional<PropagationClient> client;

  PropagationClient& c() { return *client; }
  // The first pump lets the node answer what is already queued, so the client reads those answers
  // in the same tick. The last pump takes what the client has just queued. One tick is thus about
  // one round trip.
  void tick() {
    node.pump();
    c().drain_events(node.known);
    c().tick();
    node.pump();
  }
  // The first tick carries registration, link request and proof and ends with the bind request
  // taken by the node. The second reads the bind's answer and sends the list request. An ASSERT
  // failing in here returns from this helper only, not from the calling test.
  void list_requested() {
    ASSERT_TRUE(c().start_download());
    tick();
    tick();
    ASSERT_EQ(c().state(), State::ListRequested);
  }
  std::size_t contexts(PacketContext ctx) const {
    return static_cast<std::size_t>(std::count(node.endpoint_contexts.begin(), node.endpoint_contexts.end(), ctx));
  }
};

TEST(PropagationClientLink, OpensProvesBindsIdentifiesOnceAndSendsTheList) {
  LinkHarness h(16, true);
  ASSERT_TRUE(h.c().start_download());
  h.node.pump();
  // The registration must precede the link request: the proof comes back to the destination named
  // by the link id, so that destination has to exist before the node can answer.
  ASSERT_EQ(h.node.log, (std::vector<std::string>{"RegisterDestination", "SendLinkRequest"}));
  ASSERT_TRUE(h.node.link_id);
  EXPECT_TRUE(h.node.destinations.contains(cvn::wire::DestHash(h.node.link_id->bytes)));
  h.c().drain_events(h.node.known);  // the proof
  h.node.pump();
  EXPECT_EQ(h.node.log.back(), "BindLinkEndpoint");
  // A checked proof alone does not advance the state. The client stays in LinkRequested until the
  // actor has confirmed the bind, since nothing can be sent on the endpoint before that.
  EXPECT_EQ(h.c().state(), State::LinkRequested);
  h.tick();  // bound: the round-trip packet, then identify and the list request
  EXPECT_EQ(h.c().state(), State::ListRequested);
  // The order matters as much as the contents: the round-trip packet comes first, then the
  // identification, and the request last, so the node knows who is asking before it sees the list
  // request.
  ASSERT_EQ(h.node.endpoint_contexts,
            (std::vector{PacketContext::Lrrtt, PacketContext::LinkIdentify, PacketContext::Request}));
  ASSERT_EQ(h.node.responder.link().state(), cvn::link::LinkState::Active);
  const auto& identify = h.node.endpoint_packets[1];
  // unpack returns the header together with its length, and that length is the offset at which the
  // payload begins in the raw packet.
  auto header = cvn::wire::PacketHeader::unpack(identify);
  ASSERT_TRUE(header);
  auto identity = h.node.responder.link().handle_identification(cvn::ByteSpan(identify).subspan(header->second));
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, *h.public_key);
  EXPECT_EQ(Access::sent(h.c()).back().kind, GetRequestKind::List);
  ASSERT_EQ(h.node.requests.size(), 1u);
  EXPECT_EQ(h.node.requests[0].body, get_responses::list_body());
  // Further ticks on the open link must not repeat the identification, so the count below stays at
  // one.
  for (int i = 0; i < 5; ++i) h.tick();
  EXPECT_EQ(h.contexts(PacketContext::LinkIdentify), 1u);
  // Finished: one closing packet through the send-and-unbind; the actor drops the registration.
  ASSERT_TRUE(h.c().handle_response_data(Bytes{0x90}));
  for (int i = 0; i < 3; ++i) h.tick();
  EXPECT_EQ(h.node.count("SendLinkEndpointAndUnbind"), 1u);
  EXPECT_EQ(h.node.count("UnbindLinkEndpoint"), 0u);
  EXPECT_EQ(h.node.count("DeregisterDestination"), 0u);
}

// Each row scripts the node's answers, drives the client by ticks and checks the state, the
// message log or the warnings. An answer list left empty gives the node's normal behaviour, and an
// std::nullopt entry withholds the answer.
TEST(PropagationClientLink, EdgeCasesAsOneTable) {
  struct Case {
    const char* name;
    // Size of the actor channel. A row uses 1 when it needs the channel full after a single
    // message, so that the second one is staged in the client.
    std::size_t capacity;
    // A plain function pointer, so the row lambdas cannot capture. All they work on comes in
    // through the harness and the sink.
    void (*run)(LinkHarness&, log::MemorySink&);
  };
  const Case cases[] = {
      {"a rejected link request fails the download with a warning", 16,
       [](LinkHarness& h, log::MemorySink& sink) {
         // The answer must be scripted before the tick, because the pump at the start of that tick
         // already replies to the queued link request.
         h.node.link_request_answers = {LinkRequestReply(std::unexpected(t::LinkRequestDispatchError::NoEligibleInterface{}))};
         ASSERT_TRUE(h.c().start_download());
         h.tick();
         EXPECT_EQ(h.c().state(), State::Failed);
         auto w = sink.find("Link request rejected by transport");
         ASSERT_TRUE(w);
         EXPECT_EQ(w->field("error"), t::LinkRequestDispatchError(t::LinkRequestDispatchError::NoEligibleInterface{}).message());
       }},
      {"a link request whose answer is lost fails the download", 16,
       [](LinkHarness& h, log::MemorySink&) {
         h.node.link_request_answers = {std::nullopt};
         ASSERT_TRUE(h.c().start_download());
         h.tick();  // the reply is dropped unanswered
         h.tick();
         EXPECT_EQ(h.c().state(), State::Failed);
       }},
      {"an actor that is gone refuses the registration and the download does not start", 16,
       [](LinkHarness& h, log::MemorySink& sink) {
         // Closing the receiving end before the start makes the registration itself fail. That is
         // reported by the return value and leaves the client Idle, unlike later failures, which
         // end in Failed.
         h.node.actor.second.close();
         EXPECT_FALSE(h.c().start_download());
         EXPECT_EQ(h.c().state(), State::Idle);
         EXPECT_EQ(sink.count("failed to register propagation client destination"), 1u);
       }},
      {"a second proof while the bind is pending is ignored", 16,
       [](LinkHarness& h, log::MemorySink&) {
         // Withholding the bind's answer keeps the client in LinkRequested with its bind
         // outstanding, which is the only moment a second proof could cause a second bind.
         h.node.bind_answers = {std::nullopt};
         ASSERT_TRUE(h.c().start_download());
         h.tick();
         h.tick();
         auto proof = h.node.link_packet(PacketType::Proof, PacketContext::Lrproof, Bytes(96, 1));
         h.node.deliver(proof, 99);
         h.tick();
         EXPECT_EQ(h.node.count("BindLinkEndpoint"), 1u);
         EXPECT_EQ(h.c().state(), State::LinkRequested);
       }},
      {"a proof in another state is ignored", 16,
       [](LinkHarness& h, log::MemorySink&) {
         h.list_requested();
         h.node.deliver(h.node.link_packet(PacketType::Proof, PacketContext::Lrproof, Bytes(96, 1)), 99);
         h.tick();
         // The one bind counted here is the one made while opening the link; the late proof adds
         // none and does not move the state back.
         EXPECT_EQ(h.node.count("BindLinkEndpoint"), 1u);
         EXPECT_EQ(h.c().state(), State::ListRequested);
       }},
      {"a node missing from the known identities fails at the establishment timeout", 16,
       [](LinkHarness& h, log::MemorySink&) {
         // Without the node's identity the proof cannot be checked, so it leads to no bind and no
         // immediate failure. The download just runs into its establishment timeout.
         h.node.known.clear();
         ASSERT_TRUE(h.c().start_download());
         const auto start = h.clock.now();
         h.tick();
         EXPECT_EQ(h.node.count("BindLinkEndpoint"), 0u);
         // The limit is exclusive: at exactly 6 s the client still waits, and one nanosecond later
         // it fails. A change from > to >= would show up here.
         h.clock.advance_to(start + std::chrono::seconds(6));
         h.tick();
         EXPECT_EQ(h.c().state(), State::LinkRequested);
         h.clock.advance_to(start + std::chrono::seconds(6) + std::chrono::nanoseconds(1));
         h.tick();
         EXPECT_EQ(h.c().state(), State::Failed);
       }},
      {"a packet from the wrong interface before and after the bind is dropped with a warning", 16,
       [](LinkHarness& h, log::MemorySink& sink) {
         h.node.bind_answers = {std::nullopt};
         ASSERT_TRUE(h.c().start_download());
         h.tick();
         // Interface 99 is the one attached later, yet its packet is refused too, because no
         // interface is attached while the bind is unanswered. The warning therefore reports
         // "none".
         h.node.deliver(h.node.link_packet(PacketType::Data, PacketContext::LinkClose, Bytes(20, 0)), 99);
         h.tick();
         ASSERT_EQ(sink.count("rejected propagation client packet from wrong Link interface"), 1u);
         auto before = *sink.find("rejected propagation client packet from wrong Link interface");
         EXPECT_EQ(before.field("attached_interface"), "none");
         EXPECT_EQ(before.field("link_id"), cvn::platform::hex::encode(h.node.link_id->span()));
         // Releasing the held answer completes the bind, and the next tick carries the client on
         // to the list request.
         std::move(h.node.held_binds.front()).send(t::LinkEndpointBindResult::Bound{});
         h.tick();
         ASSERT_EQ(h.c().state(), State::ListRequested);
         // Emptying the sink makes the search below find the new warning and not the one logged
         // before the bind.
         sink.clear();
         h.node.deliver(h.node.link_packet(PacketType::Data, PacketContext::LinkClose, Bytes(20, 0)), 7);
         h.tick();
         auto after = sink.find("rejected propagation client packet from wrong Link interface");
         ASSERT_TRUE(after);
         EXPECT_EQ(after->field("interface_id"), "7");
         EXPECT_EQ(after->field("attached_interface"), "99");
         EXPECT_EQ(h.c().state(), State::ListRequested);
         // A flood is thinned: the first few, then powers of two.
         sink.clear();
         // The packets are drained in batches of 200: i % 200 == 199 holds at 199, 399 and so on
         // up to 999, which gives five ticks for 1,000 packets.
         for (int i = 0; i < 1'000; ++i) {
           h.node.deliver(h.node.link_packet(PacketType::Data, PacketContext::LinkClose, Bytes(20, 0)), 7);
           if (i % 200 == 199) h.tick();
         }
         h.tick();
         const auto warned = sink.count("rejected propagation client packet from wrong Link interface");
         // Up to 1,000 there are ten powers of two, 1 to 512, so with the first few added the
         // count stays within 12. One warning per packet would give 1,000.
         EXPECT_GE(warned, 3u);
         EXPECT_LE(warned, 12u);
         EXPECT_EQ(h.c().state(), State::ListRequested);
       }},
      {"a full actor stages in order and is flushed first", 1,
       [](LinkHarness& h, log::MemorySink&) {
         // With capacity 1 the registration takes the only slot, so the link request has to wait
         // in the client's own queue.
         ASSERT_TRUE(h.c().start_download());
         EXPECT_EQ(Access::staged(h.c()), 1u);  // the link request waits behind the registration
         h.tick();                                // taken, flushed, taken
         h.tick();
         h.tick();
         EXPECT_EQ(h.c().state(), State::ListRequested);
         // Comparing the first three log entries shows that the staged request was not overtaken
         // by the later bind.
         EXPECT_EQ(std::vector(h.node.log.begin(), h.node.log.begin() + 3),
                   (std::vector<std::string>{"RegisterDestination", "SendLinkRequest", "BindLinkEndpoint"}));
       }},
      {"the 257th staged message is refused and fails the send", 16,
       [](LinkHarness& h, log::MemorySink&) {
         h.list_requested();
         // The channel fills, then the local queue up to its bound.
         while (Access::staged(h.c()) < kActorOutboxLimit) {
           ASSERT_TRUE(Access::queue(h.c(), TM(TM::DeregisterDestination{})));
         }
         // With both the channel and the local queue full, the send is refused at once and the
         // download fails inside this call, without a tick.
         EXPECT_FALSE(Access::send_packet(h.c(), PacketContext::Keepalive));
         EXPECT_EQ(h.c().state(), State::Failed);
       }},
      {"an actor closed while messages are staged fails the download", 1,
       [](LinkHarness& h, log::MemorySink&) {
         ASSERT_TRUE(h.c().start_download());
         ASSERT_EQ(Access::staged(h.c()), 1u);
         h.node.actor.second.close();
         // Only the client ticks here. Its attempt to flush the staged request meets the closed
         // channel, so it fails the download and discards what was staged.
         h.c().tick();
         EXPECT_EQ(h.c().state(), State::Failed);
         EXPECT_EQ(Access::staged(h.c()), 0u);
       }},
      {"a rejected keepalive fails the download", 16,
       [](LinkHarness& h, log::MemorySink& sink) {
         h.list_requested();
         // Set after the link is open, so that this refusal goes to the keepalive and not to a
         // packet of the opening.
         h.node.send_answers = {t::LinkEndpointSendResult::NotBound{}};
         ASSERT_TRUE(Access::send_packet(h.c(), PacketContext::Keepalive));
         h.tick();
         h.tick();
         EXPECT_EQ(h.c().state(), State::Failed);
         auto w = sink.find("propagation client Link endpoint send rejected");
         ASSERT_TRUE(w);
         EXPECT_EQ(w->field("result"), "NotBound");
         // The field separates an ordinary send from the closing one: a refused ordinary send
         // fails the download, while a refused closing packet leads to an unbind.
         EXPECT_EQ(w->field("final_send"), "false");
       }},
      {"rejected traffic of an older request only logs", 16,
       [](LinkHarness& h, log::MemorySink& sink) {
         h.list_requested();
         h.node.send_answers = {std::nullopt};
         ASSERT_TRUE(Access::send_packet(h.c(), PacketContext::Request));
         // The node takes the packet and keeps its reply in held_sends, so the answer can arrive
         // after the client has moved on.
         h.node.pump();
         // This response makes the client send its next request, so the packet still unanswered
         // now belongs to an earlier one.
         ASSERT_TRUE(h.c().handle_response_data(Bytes{0x91, 0xc4, 0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                                       15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
                                                       31, 32}));
         ASSERT_EQ(h.c().state(), State::MessagesRequested);  // a newer request is out
         // The same NotBound that fails a download for a current packet must not end it here, as
         // the refused packet belongs to a request already answered.
         std::move(h.node.held_sends.front()).send(t::LinkEndpointSendResult::NotBound{});
         h.tick();
         EXPECT_EQ(sink.count("propagation client Link endpoint send rejected"), 1u);
         EXPECT_EQ(h.c().state(), State::MessagesRequested);
       }},
      {"a send unanswered is kept through 119.9 s and fails at 120 s", 16,
       [](LinkHarness& h, log::MemorySink&) {
         h.list_requested();
         h.node.send_answers = {std::nullopt};
         const auto sent = h.clock.now();
         ASSERT_TRUE(Access::send_packet(h.c(), PacketContext::Keepalive));
         h.clock.advance_to(sent + std::chrono::milliseconds(119'900));
         h.tick();
         EXPECT_EQ(h.c().state(), State::ListRequested);
         // This limit is inclusive: the send fails at exactly 120 s, whereas the establishment
         // timeout still holds at exactly 6 s.
         h.clock.advance_to(sent + std::chrono::seconds(120));
         h.tick();
         EXPECT_EQ(h.c().state(), State::Failed);
       }},
      {"a closing packet answered NotBound is followed by an unbind and a deregistration", 16,
       [](LinkHarness& h, log::MemorySink&) {
         h.list_requested();
         ASSERT_TRUE(h.c().handle_response_data(Bytes{0x90}));
         h.node.send_answers = {t::LinkEndpointSendResult::NotBound{}};
         h.tick();  // torn down: the closing packet
         h.tick();  // refused: unbind
         h.tick();  // unbound: deregister
         const auto& log = h.node.log;
         // Each search starts where the previous one stopped, so the three names must appear in
         // this order. If one is missing, the later searches start at the end and dereg equals
         // log.end().
         const auto close = std::find(log.begin(), log.end(), "SendLinkEndpointAndUnbind");
         const auto unbind = std::find(close, log.end(), "UnbindLinkEndpoint");
         const auto dereg = std::find(unbind, log.end(), "DeregisterDestination");
         EXPECT_NE(dereg, log.end());
         EXPECT_TRUE(h.node.destinations.empty());
       }},
      {"an unbind answered RoleMismatch warns and deregisters nothing", 16,
       [](LinkHarness& h, log::MemorySink& sink) {
         h.list_requested();
         ASSERT_TRUE(h.c().handle_response_data(Bytes{0x90}));
         h.node.send_answers = {t::LinkEndpointSendResult::NotBound{}};
         // RoleMismatch says the link belongs to the other role, so its registration is not the
         // client's to remove. The extra ticks give a wrong deregistration time to appear.
         h.node.unbind_answers = {t::LinkEndpointUnbindResult::RoleMismatch};
         for (int i = 0; i < 4; ++i) h.tick();
         EXPECT_EQ(h.node.count("UnbindLinkEndpoint"), 1u);
         EXPECT_EQ(h.node.count("DeregisterDestination"), 0u);
         auto w = sink.find("refusing to deregister a propagation Link owned by the opposite role");
         ASSERT_TRUE(w);
         EXPECT_EQ(w->field("link_id"), cvn::platform::hex::encode(h.node.link_id->span()));
       }},
      {"the node's LinkClose fails the download", 16,
       [](LinkHarness& h, log::MemorySink&) {
         h.list_requested();
         // The payload comes from the responder's own end of the link, so the client receives a
         // genuine close for this link, in contrast to the zero-filled packets of the
         // wrong-interface row.
         auto payload = h.node.responder.link().teardown(cvn::link::CloseReason::DestinationClosed);
         ASSERT_TRUE(payload);
         h.node.deliver(h.node.link_packet(PacketType::Data, PacketContext::LinkClose, *payload));
         h.tick();
         EXPECT_EQ(h.c().state(), State::Failed);
       }},
      {"a link-closed event fails the download", 16,
       [](LinkHarness& h, log::MemorySink&) {
         h.list_requested();
         // The client's registration is the one entry in this map, and its sender reaches the
         // client's event channel directly, without a packet.
         auto it = h.node.destinations.begin();
         ASSERT_TRUE(it->second.try_send(t::DestinationEvent{t::DestinationEvent::LinkClosed{*h.node.link_id}}));
         h.tick();
         EXPECT_EQ(h.c().state(), State::Failed);
       }},
      {"an endpoint ended by the actor fails the download with a warning", 16,
       [](LinkHarness& h, log::MemorySink& sink) {
         h.list_requested();
         t::LinkEndpointBinding binding{std::nullopt, *h.node.link_id, 99, t::LinkEndpointRole::Initiator};
         // The lifecycle sender belongs to this link's bind and reports that the actor ended the
         // endpoint. The 99 in the binding and the final 3 come back below as interface_id and
         // dropped_packets.
         ASSERT_TRUE(h.node.lifecycles.at(*h.node.link_id)
                         .send(t::LinkEndpointLifecycleEvent{binding, t::LinkEndpointTerminalReason::InterfaceClosed, 3}));
         h.tick();
         EXPECT_EQ(h.c().state(), State::Failed);
         auto w = sink.find("propagation client Link endpoint terminated");
         ASSERT_TRUE(w);
         EXPECT_EQ(w->field("interface_id"), "99");
         EXPECT_EQ(w->field("dropped_packets"), "3");
         EXPECT_TRUE(w->field("reason"));
       }},
  };
  // Each row gets a new sink and harness, so counts and scripted answers do not carry over. The
  // sink is declared first and so outlives the client, whatever is logged during its destruction.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::MemorySink sink(log::Level::Debug);
    LinkHarness h(c.capacity);
    c.run(h, sink);
  }
}

// The first part overlaps two downloads to show that a late answer is matched to its own link. The
// second covers a download that fails before it has a proven link to close.
TEST(PropagationClientLink, EachFinishedDownloadIsTornDownOnceAndPendingAnswersOutliveIt) {
  LinkHarness h;
  h.list_requested();
  ASSERT_TRUE(h.c().handle_response_data(Bytes{0x90}));
  h.node.send_answers = {std::nullopt};  // the closing packet's answer comes late
  h.tick();
  h.tick();
  EXPECT_EQ(h.node.count("SendLinkEndpointAndUnbind"), 1u);
  EXPECT_EQ(h.node.count("UnbindLinkEndpoint"), 0u);
  EXPECT_EQ(h.contexts(PacketContext::LinkClose), 1u);
  // Copied by value, because the next download replaces the node's link_id.
  const auto first_link = *h.node.link_id;
  // A completed transfer has to be acknowledged before the next download is started on the same
  // client.
  ASSERT_TRUE(h.c().acknowledge_transfer());
  // The next download runs while the old closing packet is still unanswered.
  h.list_requested();
  EXPECT_NE(*h.node.link_id, first_link);
  // The late refusal concerns the first link only. The client must unbind and deregister that one
  // while the second download stays in ListRequested.
  std::move(h.node.held_sends.front()).send(t::LinkEndpointSendResult::NotBound{});
  h.tick();
  h.tick();
  // One unbind and one deregistration, both for the first link. A second of either would mean that
  // the running download had been torn down as well.
  EXPECT_EQ(h.node.count("UnbindLinkEndpoint"), 1u);
  EXPECT_EQ(h.node.count("DeregisterDestination"), 1u);
  EXPECT_FALSE(h.node.destinations.contains(cvn::wire::DestHash(first_link.bytes)));
  EXPECT_EQ(h.c().state(), State::ListRequested);

  // A download that fails before its link is proven has no closing packet: it is unbound instead.
  LinkHarness pending;
  // The node withholds its proof, so the client never binds and the 7 s advance below passes the 6
  // s establishment limit.
  pending.node.prove = false;
  ASSERT_TRUE(pending.c().start_download());
  pending.tick();
  pending.clock.advance_secs(7);
  pending.tick();
  ASSERT_EQ(pending.c().state(), State::Failed);
  // The failing tick ends with cleanup under way; this further tick lets the client read the
  // unbind's answer and send the deregistration.
  pending.tick();
  EXPECT_EQ(pending.node.count("SendLinkEndpointAndUnbind"), 0u);
  EXPECT_EQ(pending.node.count("UnbindLinkEndpoint"), 1u);
  EXPECT_EQ(pending.node.count("DeregisterDestination"), 1u);
}


// The client's messages handed one by one to a real routing actor, whose interface carries the
// link to and from the node's responder.
struct ActorHarness {
  cvn::platform::ManualClock clock{1'800'000'000.0};
  // Declaration order matters from here on: the actor reference, the interface and the client each
  // use a member declared above them.
  t::TransportActor::Created created = t::TransportActor::create_with_capacity(64, 1000, clock);
  t::TransportActor& actor = *created.actor;
  cvn::test::FakeInterface iface{5, created.sender};
  cvn::test::LinkResponder responder{clock};
  // The client writes into this channel instead of to the actor's own sender, so pump() decides
  // when the actor sees each message.
  std::pair<t::TransportMessageSender, cvn::platform::mpsc::Receiver<TM>> to_actor =
      *cvn::platform::mpsc::channel<TM>(64);
  PropagationClient client{to_actor.first, std::nullopt, std::nullopt, clock};
  KnownIdentities known;

  ActorHarness() {
    EXPECT_TRUE(cvn::test::register_with_actor(created.sender, iface));
    actor.handle_message(iface.registration());
    // Gives the actor its route to the responder over interface 5, the id of iface. The expiry of
    // 2e9 lies after the clock's start at 1.8e9, so the path is valid throughout.
    actor.path_table.insert(responder.destination(), t::PathEntry{.expires = 2e9, .interface_id = 5});
    // Same layout as in LinkHarness: the Ed25519 key sits in the last 32 bytes. The map is keyed
    // by the hex form of the destination hash, so both must match for the proof to be accepted.
    std::array<std::uint8_t, 64> key{};
    const auto ed = responder.public_key().to_bytes();
    std::copy(ed.begin(), ed.end(), key.begin() + 32);
    known[cvn::platform::hex::encode(responder.destination().span())] = key;
    client.outbound_node = responder.destination().bytes;
  }

  // The actor takes the client's messages; what it sent on the interface reaches the node, whose
  // proof comes back in through the interface.
  void pump() {
    while (auto m = to_actor.second.try_recv()) actor.handle_message(std::move(*m));
    // The client's messages have all been handled by now, so this batch holds everything the actor
    // sent because of them.
    for (const auto& raw : iface.take_sent()) {
      auto header = cvn::wire::PacketHeader::unpack(*raw);
      if (!header) continue;
      const auto& h = header->first;
      if (h.packet_type == PacketType::LinkRequest) {
        auto proof = responder.accept(*raw);
        if (!proof) continue;
        // The proof enters as an inbound interface packet, so the actor has to route it by link id
        // to the client's registration, just as it would real traffic.
        actor.handle_message(iface.inbound(cvn::test::link_packet(responder.link().link_id(), PacketType::Proof,
                                                                  PacketContext::Lrproof, *proof)));
      } else if (h.context == PacketContext::Lrrtt && responder.has_link()) {
        (void)responder.link().receive_rtt_packet(cvn::ByteSpan(*raw).subspan(header->second));
      }
    }
  }
  // The same order as LinkHarness::tick: answers first, then the client's events and its own step,
  // then whatever it queued.
  void tick() {
    pump();
    client.drain_events(known);
    client.tick();
    pump();
  }
};

TEST(PropagationClientLink, AHundredDownloadsThroughTheRoutingActorLeaveItsTablesAsTheyWere) {
  ActorHarness h;
  // Handles anything left over from the setup, so that the sizes taken next are a settled
  // baseline.
  h.pump();
  const auto destinations = h.actor.local.senders.size();
  const auto addresses = h.actor.local.addresses.size();
  const auto endpoints = h.actor.link_endpoints.size();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(h.client.start_download()) << i;
    // Waits at most four ticks and stops as soon as the list is requested, so the check below
    // fails instead of looping if a download gets stuck.
    for (int k = 0; k < 4 && h.client.state() != State::ListRequested; ++k) h.tick();
    ASSERT_EQ(h.client.state(), State::ListRequested) << i;
    // The bound is one above the baseline in every round, not i + 1: in the hundredth round it
    // still holds only if the 99 earlier links were released.
    EXPECT_EQ(h.actor.link_endpoints.size(), endpoints + 1) << i;
    EXPECT_EQ(h.actor.local.senders.size(), destinations + 1) << i;
    ASSERT_TRUE(h.client.handle_response_data(Bytes{0x90}));
    ASSERT_EQ(h.client.state(), State::Complete);
    // The closing packet goes out, and the actor unbinds the endpoint and drops the registration.
    // The ticks up to the end of the round let that finish before the next download starts.
    h.tick();  // torn down
    h.tick();
    ASSERT_TRUE(h.client.acknowledge_transfer());
    h.tick();
  }
  // After the last round the tables must be back at their starting sizes. The addresses are
  // compared only here, so a leak of one entry per download would show as 100 extra.
  EXPECT_EQ(h.actor.local.senders.size(), destinations);
  EXPECT_EQ(h.actor.local.addresses.size(), addresses);
  EXPECT_EQ(h.actor.link_endpoints.size(), endpoints);
}

}  // namespace
}  // namespace epistra::propagation::propagation_client_link_test
