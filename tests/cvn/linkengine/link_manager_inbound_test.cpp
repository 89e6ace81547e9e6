// Inbound traffic on a link manager's established links, checked against a remote peer that holds
// the real initiator link: dispatch by context, the packet proofs both ways, and the application's
// verdicts on packets it proves itself, with their budgets and deadlines in virtual time.
#include "cvn/linkengine/link_manager.hpp"

#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/test/link_peer.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace cvn::linkengine::link_manager_inbound_test {
namespace {

using namespace std::chrono_literals;
using platform::log::MemorySink;
using transport::DestinationEvent;
using transport::TransportMessage;
using wire::PacketContext;
using wire::PacketType;
using Answer = test::FakeLinkActor::DispatchAnswer;
using Outcome = LinkPacketReceiptOutcome;

// The interface the link requests arrive on. Packets on an established link are refused when they
// come from another one, which the case using kInterface + 1 checks.
constexpr std::uint64_t kInterface = 7;
// Stands for one registration of the interface. The manager compares it as well as the interface
// id, so generation 5 or a missing stamp is refused even when the interface number is right.
const transport::InterfaceRegistrationStamp kOwner{.owner_id = 3, .generation = 4};

using test::link_packet;

// Drops the parse error and the second part of the unpack result, since the tests look at header
// fields alone. Callers dereference the result directly, so a packet that fails to parse must not
// reach them.
std::optional<wire::PacketHeader> header_of(ByteSpan packet) {
  auto parsed = wire::PacketHeader::unpack(packet);
  if (!parsed) return std::nullopt;
  return parsed->first;
}

// Returns a view into the packet, not a copy, so the packet's bytes must outlive it. The fixed
// offset fits packets with the one-address header, which is the form the packets here use.
ByteSpan payload_of(ByteSpan packet) { return packet.subspan(wire::kHeader1Size); }

// Both sides must hash the same bytes for a proof to match, so a test takes this hash from the
// exact packet it delivers or sends, with the same header form the wire code uses.
wire::PacketHash hash_of(ByteSpan packet) { return wire::hash::packet_hash(packet, wire::HeaderType::Header1); }

// A manager with `links` links whose peers have validated the proof and sent their RTT packet.
struct Established {
  // Knobs for the manager under test. They are read while the fixture is being built, so a test
  // sets them in the constructor call; changing opts afterwards has no effect on the manager.
  struct Options {
    std::size_t links = 1;
    // Decides who proves ordinary data. In these tests 0x21 delivers it without a proof, 0x22
    // hands the application a receipt to decide on, and 0x23 makes the manager prove it before
    // delivery.
    std::uint8_t strategy = 0x21;
    // When false, neither the fixture nor the manager gets a dispatch handle, and then packets
    // that need an application verdict are not admitted.
    bool with_dispatch = true;
    // When false, the manager is given no separate signing key and its identity signs the packet
    // proofs. The peer checks against the same public key in both cases.
    bool signing_key = true;
    // Room in the channel to the application. A capacity of 1 lets a test fill it with a single
    // undrained packet and see what happens to the next.
    std::size_t inbound_capacity = 512;
  };

  // The destination is registered and the runtime run first, because the manager takes over the
  // event receiver that registration returns. Proof strategy, dispatch handle and inbound channel
  // are set before the links open, so each link is established under the final settings.
  explicit Established(Options o) : opts(o), f(64, o.with_dispatch) {
    auto events = link_manager::register_destination(f.main, dest, name);
    f.rt.run_until_idle();
    manager = LinkManager::with_destination(f.main, std::move(events), id, name,
                                            o.signing_key ? id.get_signing_key() : std::nullopt, f.rt.clock());
    if (o.with_dispatch) manager->dispatch_handle = f.dispatch;
    manager->destination->proof_strategy = static_cast<identity::ProofStrategy>(o.strategy);
    auto [tx, rx] = platform::mpsc::channel<InboundLinkPacket>(o.inbound_capacity).value();
    manager->inbound_link_packet_tx = std::move(tx);
    inbound.emplace(std::move(rx));
    for (std::size_t i = 0; i < o.links; ++i) open_link();
    // Setting up links writes log events too, among them the activation by RTT. Clearing them here
    // lets the tests expect exact counts for what they do themselves.
    sink.clear();
  }
  Established() : Established(Options{}) {}

  // Runs the whole handshake from both ends: the peer's request goes to the manager, the manager's
  // proof is picked out of the actor's messages, and the peer's RTT answer is delivered back. The
  // link counts one received packet afterwards, the RTT, which later expectations on rx_packets
  // include.
  void open_link() {
    peers.push_back(std::make_unique<test::LinkTestPeer>(dest, id.ed25519_public_key(), f.rt.clock()));
    test::LinkTestPeer& p = *peers.back();
    manager->handle_event(DestinationEvent{DestinationEvent::LinkRequest{.raw = make_shared_bytes(p.link_request_packet()),
                                                                         .interface_id = kInterface,
                                                                         .metrics = {},
                                                                         .owner = kOwner}});
    settle();
    std::optional<Bytes> proof;
    // The actor keeps the messages of earlier links as well, so with several links the proof is
    // found by its destination, which is the new link's id, and not by its position.
    for (const auto* m : f.actor.all<TransportMessage::OutboundAttached>()) {
      if (m->packet.destination == wire::DestHash(p.link_id().bytes)) proof = *m->packet.raw;
    }
    auto rtt = p.accept_proof(*proof);
    EXPECT_TRUE(rtt.has_value());
    // The last argument is the hop count. The RTT packet is what turns the link Active on the
    // manager's side; until then the manager has only sent its proof.
    deliver(link_packet(p.link_id(), PacketType::Data, PacketContext::Lrrtt, *rtt, 1));
    EXPECT_EQ(manager->active_links.at(p.link_id()).link.state(), link::LinkState::Active);
  }

  // Lets the actor answer and the manager poll, twice: a verdict's packet leaves on the first
  // poll and its answer is handled on the second.
  void settle() {
    for (int i = 0; i < 2; ++i) {
      f.rt.run_until_idle();
      manager->poll_link_endpoints();
    }
    // The second poll may itself have sent something to the actor, so one more run lets the actor
    // take it before the test looks at its records.
    f.rt.run_until_idle();
  }

  // Hands the packet straight to the manager instead of sending it through the actor, then lets
  // the actor take whatever the manager staged. It does not poll the link endpoints, so verdicts
  // and dispatch answers need settle() afterwards.
  void deliver(Bytes packet, std::uint64_t interface_id = kInterface,
               std::optional<transport::InterfaceRegistrationStamp> owner = kOwner,
               transport::PacketMetrics metrics = {}) {
    manager->handle_event(DestinationEvent{DestinationEvent::InboundPacket{
        .raw = make_shared_bytes(std::move(packet)), .interface_id = interface_id, .metrics = metrics, .owner = owner}});
    f.rt.run_until_idle();
  }

  test::LinkTestPeer& peer(std::size_t i = 0) { return *peers.at(i); }
  const wire::LinkId& link_id(std::size_t i = 0) { return peers.at(i)->link_id(); }
  // Looks the link up afresh on each call and gives null once the link is closed. The pointer goes
  // into the manager's map, so it must not be kept across a delivery that may close the link.
  ActiveLink* active(std::size_t i = 0) {
    auto it = manager->active_links.find(link_id(i));
    return it == manager->active_links.end() ? nullptr : &it->second;
  }

  // An encrypted data packet from peer `i`.
  Bytes data(std::size_t i, ByteSpan plaintext, PacketContext context = PacketContext::None) {
    // Encrypted with the peer's own link state, so the manager can open it with the keys it
    // derived in the handshake. A packet made with link_packet and filler bytes does not have that
    // property.
    auto token = peer(i).link().encrypt(plaintext);
    EXPECT_TRUE(token.has_value());
    return link_packet(link_id(i), PacketType::Data, context, *token);
  }
  Bytes data(std::size_t i, const std::string& text) {
    return data(i, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  // Empties the channel without waiting. Packets taken out still hold their budget charge until
  // the returned values are destroyed, which matters to the tests that count charges.
  std::vector<InboundLinkPacket> received() {
    std::vector<InboundLinkPacket> out;
    while (auto p = inbound->try_recv()) out.push_back(std::move(*p));
    return out;
  }

  // Packets the manager staged to the actor through `SendLinkEndpoint`, in order.
  std::vector<Bytes> staged_sends() const {
    std::vector<Bytes> out;
    for (const auto* m : f.actor.all<TransportMessage::SendLinkEndpoint>()) out.push_back(*m->packet.raw);
    return out;
  }

  Options opts;
  // Declared ahead of the fixture and the manager, so it is destroyed after them and can still
  // take events logged while they shut down.
  MemorySink sink{platform::log::Level::Trace};
  test::LinkEngineFixture f;
  identity::Identity id = identity::Identity::generate();
  std::string name = "cvntest.link.inbound";
  // Computed from name and id, so both must be declared above it: members are initialized in the
  // order of their declaration.
  wire::DestHash dest = identity::Destination::hash_from_name_and_identity(name, id.hash());
  // A pointer, because the tests on the running task move the manager away into that task. After
  // such a move the helpers that reach through it can no longer be used.
  std::unique_ptr<LinkManager> manager;
  // Held by pointer, so a reference from peer() stays valid when open_link() adds another element
  // and the vector moves its storage.
  std::vector<std::unique_ptr<test::LinkTestPeer>> peers;
  std::optional<platform::mpsc::Receiver<InboundLinkPacket>> inbound;
};

// Reads the state shared between the receipt and the manager: 0 while no outcome is recorded,
// otherwise the outcome's number plus one. The shift by one keeps an outcome numbered 0 apart from
// "undecided".
std::uint8_t state_of(const LinkPacketReceipt& receipt) { return receipt.receipt_state()->load(); }

// Looks once without waiting and does not run the runtime, so a test must first let the manager
// reach its decision. An empty result means no outcome could be taken at this moment.
std::optional<Outcome> outcome_of(LinkPacketReceipt::OutcomeReceiver& rx) {
  auto r = rx.try_recv();
  if (!r) return std::nullopt;
  return *r;
}

// ---------------------------------------------------------------- dispatch by context

struct ContextCase {
  std::string name;
  // Builds the packet (and may prepare the fixture); returns it.
  std::function<Bytes(Established&)> packet;
  // The delivery's origin can differ from the one the link was opened on, which is how the refusal
  // cases are written without changing the packet itself.
  std::uint64_t interface_id = kInterface;
  std::optional<transport::InterfaceRegistrationStamp> owner = kOwner;
  std::string expected_log = {};  // empty: nothing beyond the "inbound link packet" event
  // Whether the link's received count rises by one. It is not looked at when the packet closes the
  // link, since there is no link left to ask.
  bool counted = true;
  // Runs after the shared checks and does nothing unless a case replaces it, so a case without
  // special effects can leave it out.
  std::function<void(Established&)> check = [](Established&) {};
};

// One table row per kind of packet, so that a packet type and context pair has its log, its
// counting and its side effects stated together.
class LinkManagerInboundContext : public ::testing::TestWithParam<ContextCase> {};

TEST_P(LinkManagerInboundContext, GivesTheEventsAndLogOfItsContext) {
  const ContextCase& c = GetParam();
  Established e;
  // Read before the packet is built and delivered, so the comparison below measures this one
  // delivery and not the RTT packet from setup.
  const std::uint64_t rx_before = e.active()->link.rx_packets();
  Bytes packet = c.packet(e);
  e.deliver(std::move(packet), c.interface_id, c.owner);
  e.f.rt.run_until_idle();
  // An empty text means the log is not checked here at all; cases that need the absence of an
  // event test for it in their own check.
  if (!c.expected_log.empty()) {
    EXPECT_EQ(e.sink.count(c.expected_log), 1u) << c.expected_log;
  }
  // The teardown case removes the link, and the pointer is null then.
  if (e.active() != nullptr) {
    EXPECT_EQ(e.active()->link.rx_packets(), rx_before + (c.counted ? 1 : 0));
  }
  c.check(e);
}

std::string case_name(const ::testing::TestParamInfo<ContextCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Table, LinkManagerInboundContext,
    ::testing::Values(
        ContextCase{.name = "RttOnActiveLinkIsCountedAndIgnored",
                    .packet = [](Established& e) {
                      // The link is already active, so the payload plays no part in the expected
                      // result: the packet raises the count, and the activation event does not
                      // appear a second time.
                      auto token = e.peer().link().encrypt(std::array<std::uint8_t, 4>{1, 2, 3, 4});
                      return link_packet(e.link_id(), PacketType::Data, PacketContext::Lrrtt, *token);
                    },
                    .check = [](Established& e) { EXPECT_EQ(e.sink.count("link activated via LRRTT"), 0u); }},
        ContextCase{.name = "KeepaliveRequestIsAnsweredDirectly",
                    .packet = [](Established& e) {
                      e.f.rt.advance(10s);  // past the keepalive interval since the link proof left
                      return link_packet(e.link_id(), PacketType::Data, PacketContext::Keepalive,
                                         std::array<std::uint8_t, 1>{0xFF});
                    },
                    .check = [](Established& e) {
                      // The request byte 0xFF is answered with 0xFE. The answer is compared
                      // without decrypting it, as a keepalive payload travels in the clear, and it
                      // goes out as a plain endpoint send with no application involved.
                      auto sends = e.staged_sends();
                      ASSERT_EQ(sends.size(), 1u);
                      EXPECT_EQ(header_of(sends[0])->context, PacketContext::Keepalive);
                      EXPECT_EQ(Bytes(payload_of(sends[0]).begin(), payload_of(sends[0]).end()), Bytes{0xFE});
                    }},
        ContextCase{.name = "KeepaliveRightAfterTrafficIsSuppressed",
                    .packet = [](Established& e) {
                      // No time passes here, so the link proof sent during setup still counts as
                      // recent traffic. It has shown the peer that the link is alive, and the
                      // answer is held back.
                      return link_packet(e.link_id(), PacketType::Data, PacketContext::Keepalive,
                                         std::array<std::uint8_t, 1>{0xFF});
                    },
                    .expected_log = "recent outbound traffic suppresses redundant keepalive response",
                    .check = [](Established& e) { EXPECT_TRUE(e.staged_sends().empty()); }},
        ContextCase{.name = "KeepaliveResponseIsIgnored",
                    .packet = [](Established& e) {
                      // Time is moved on as in the answered case, so the silence must come from
                      // the byte 0xFE itself and not from the suppression after recent traffic.
                      // Answering an answer would keep both ends sending to each other.
                      e.f.rt.advance(10s);
                      return link_packet(e.link_id(), PacketType::Data, PacketContext::Keepalive,
                                         std::array<std::uint8_t, 1>{0xFE});
                    },
                    .check = [](Established& e) { EXPECT_TRUE(e.staged_sends().empty()); }},
        ContextCase{.name = "EmptyKeepaliveIsIgnored",
                    .packet = [](Established& e) {
                      e.f.rt.advance(10s);
                      // A keepalive without its one byte is neither request nor response. The
                      // manager must cope with an empty payload here and still count the packet.
                      return link_packet(e.link_id(), PacketType::Data, PacketContext::Keepalive, {});
                    },
                    .check = [](Established& e) { EXPECT_TRUE(e.staged_sends().empty()); }},
        ContextCase{.name = "TeardownClosesTheLink",
                    .packet = [](Established& e) {
                      // The peer's link builds the close payload itself, so it is encrypted and
                      // names the right link, both of which the manager needs before it closes
                      // anything.
                      auto payload = e.peer().link().teardown(link::CloseReason::InitiatorClosed);
                      return link_packet(e.link_id(), PacketType::Data, PacketContext::LinkClose, *payload);
                    },
                    .expected_log = "link torn down by remote",
                    .check = [](Established& e) {
                      EXPECT_EQ(e.active(), nullptr);
                      EXPECT_EQ(e.f.actor.count<TransportMessage::SendLinkEndpointAndUnbind>(), 0u)
                          << "the remote closed: no close packet goes back";
                    }},
        ContextCase{.name = "CloseForAnotherLinkIdIsIgnored",
                    .packet = [](Established& e) {
                      // The 16 bytes are encrypted with the right keys, so decryption succeeds and
                      // it is their content that fails to match this link. The link must survive,
                      // though the packet is counted as received.
                      auto token = e.peer().link().encrypt(std::array<std::uint8_t, 16>{});
                      return link_packet(e.link_id(), PacketType::Data, PacketContext::LinkClose, *token);
                    },
                    .check = [](Established& e) { EXPECT_NE(e.active(), nullptr); }},
        ContextCase{.name = "ShortProofGoesToTheProofHandler",
                    .packet = [](Established& e) {
                      // 64 bytes fall short of the 96 of a full packet proof. The log event shows
                      // that the packet reached the proof handler and was turned away for its
                      // length.
                      return link_packet(e.link_id(), PacketType::Proof, PacketContext::None, Bytes(64, 1));
                    },
                    .expected_log = "short link packet proof ignored",
                    .counted = false},
        ContextCase{.name = "LinkProofSentAsDataIsIgnored",
                    .packet = [](Established& e) {
                      // The context and the 96-byte length both fit a packet proof, so the Data
                      // type is what keeps it from the proof handler. That is why the handler's
                      // "invalid" event must be absent.
                      return link_packet(e.link_id(), PacketType::Data, PacketContext::LinkProof, Bytes(96, 1));
                    },
                    .counted = false,
                    .check = [](Established& e) { EXPECT_EQ(e.sink.count("invalid link packet proof ignored"), 0u); }},
        ContextCase{.name = "ProofWithResourceContextIsIgnored",
                    .packet = [](Established& e) {
                      return link_packet(e.link_id(), PacketType::Proof, PacketContext::Resource, Bytes(96, 1));
                    },
                    .counted = false},
        ContextCase{.name = "ResourceProofIsCounted",
                    .packet = [](Established& e) {
                      // Unlike the other proofs in this table, a proof with the resource context
                      // raises the received count, even when its payload is filler as here.
                      return link_packet(e.link_id(), PacketType::Proof, PacketContext::ResourcePrf, Bytes(48, 1));
                    }},
        ContextCase{.name = "WrongInterfaceIsRefused",
                    .packet = [](Established& e) { return e.data(0, "hello"); },
                    .interface_id = kInterface + 1,
                    .expected_log = "link packet ignored on unexpected interface",
                    .counted = false},
        ContextCase{.name = "MissingOwnerIsRefused",
                    .packet = [](Established& e) { return e.data(0, "hello"); },
                    .owner = std::nullopt,
                    .expected_log = "link packet ignored on unexpected interface",
                    .counted = false},
        ContextCase{.name = "OtherRevisionIsRefused",
                    .packet = [](Established& e) { return e.data(0, "hello"); },
                    .owner = transport::InterfaceRegistrationStamp{.owner_id = 3, .generation = 5},
                    .expected_log = "link packet ignored on unexpected interface",
                    .counted = false},
        ContextCase{.name = "PacketForNoLinkTakesTheDestinationPath",
                    .packet = [](Established&) {
                      // An id that belongs to no link sends the packet down the path for
                      // destination packets. The expected data_len of 20 is the filler payload
                      // alone, without the header.
                      return link_packet(wire::LinkId(std::array<std::uint8_t, 16>{9}), PacketType::Data,
                                         PacketContext::None, Bytes(20, 2));
                    },
                    .expected_log = "link_manager: non-link packet forwarded to application (raw)",
                    .counted = false,
                    .check = [](Established& e) {
                      auto r = e.sink.find("link_manager: non-link packet forwarded to application (raw)");
                      EXPECT_EQ(r->field("processed"), "false");
                      EXPECT_EQ(r->field("data_len"), "20");
                    }},
        ContextCase{.name = "UnparsableHeaderIsLogged",
                    .packet = [](Established&) { return Bytes(5, 0); },
                    .expected_log = "link_manager: packet header parse failed",
                    .counted = false}),
    case_name);

// Starts without links so that the channel for established links can be set before the RTT
// arrives. The first RTT activates the link and fixes its hop count; the second is counted but
// changes neither and sends no second notice.
TEST(LinkManagerInbound, RttActivatesOnceWithSaturatedHopsAndReportsEstablishment) {
  Established e({.links = 0});
  auto [tx, rx] = platform::mpsc::channel<wire::LinkId>(4).value();
  e.manager->link_established_tx = std::move(tx);
  e.peers.push_back(std::make_unique<test::LinkTestPeer>(e.dest, e.id.ed25519_public_key(), e.f.rt.clock()));
  e.manager->handle_event(DestinationEvent{DestinationEvent::LinkRequest{
      .raw = make_shared_bytes(e.peer().link_request_packet()), .interface_id = kInterface, .metrics = {}, .owner = kOwner}});
  e.settle();
  // No link was opened during setup, so the last attached packet is this link's proof and no
  // search by destination is needed.
  auto proof = *e.f.actor.all<TransportMessage::OutboundAttached>().back()->packet.raw;
  auto rtt = *e.peer().accept_proof(proof);
  // 255 is the largest value the hop count can hold. A plain increment would wrap to 0, so the
  // stored value has to stay at 255, and the later RTT with 3 hops must not replace it.
  e.deliver(link_packet(e.link_id(), PacketType::Data, PacketContext::Lrrtt, rtt, 255));
  e.deliver(link_packet(e.link_id(), PacketType::Data, PacketContext::Lrrtt, rtt, 3));
  EXPECT_EQ(e.active()->hops, std::optional<std::uint8_t>(255));
  EXPECT_EQ(e.sink.count("link activated via LRRTT"), 1u);
  EXPECT_EQ(rx.try_recv().value(), e.link_id());
  EXPECT_FALSE(rx.try_recv().has_value());
  // Both RTT packets are counted, including the one that had no effect.
  EXPECT_EQ(e.active()->link.rx_packets(), 2u);
}

// A keepalive answer is worth sending only at once, so when the actor's queue is full it is given
// up: it is not kept among the pending sends, and its loss does not count against the link.
TEST(LinkManagerInbound, KeepaliveAnswerTheFullActorCannotTakeIsDroppedWithoutClosingTheLink) {
  Established e;
  // Without this step the answer would be suppressed because of the recent link proof, and the
  // full queue would not be what stops it.
  e.f.rt.advance(10s);
  e.f.actor.hold();
  // Lets the actor come to rest in its held state before the queue is filled; otherwise it could
  // still take messages out and make room.
  e.f.rt.run_until_idle();
  e.f.fill();
  const std::size_t pending = e.manager->pending_sends.size();
  e.deliver(link_packet(e.link_id(), PacketType::Data, PacketContext::Keepalive, std::array<std::uint8_t, 1>{0xFF}));
  EXPECT_EQ(e.manager->pending_sends.size(), pending);
  e.f.actor.release();
  // With the actor running again, an answer that had been kept back would now be sent. The empty
  // record below shows that there was none.
  e.settle();
  EXPECT_NE(e.active(), nullptr);
  EXPECT_TRUE(e.staged_sends().empty());
}

// Signal readings are stored per link and field by field. From "b" the link has rssi -50.5 and snr
// 7; "c" carries no rssi, so -50.5 stays, while snr becomes 3 and quality 0.5.
TEST(LinkManagerInbound, MetricsReplaceOnlyWhatArrivesWhenStatisticsAreEnabled) {
  Established e;
  e.deliver(e.data(0, "a"), kInterface, kOwner, {.rssi = -50.5f, .snr = 7.0f, .quality = std::nullopt});
  EXPECT_FALSE(e.active()->physical.rssi.has_value()) << "statistics are off by default";
  e.active()->physical.enabled = true;
  e.deliver(e.data(0, "b"), kInterface, kOwner, {.rssi = -50.5f, .snr = 7.0f, .quality = std::nullopt});
  e.deliver(e.data(0, "c"), kInterface, kOwner, {.rssi = std::nullopt, .snr = 3.0f, .quality = 0.5f});
  // The values chosen have exact binary forms, so comparing the stored numbers with == is sound
  // even if they passed from float to double.
  EXPECT_EQ(e.active()->physical.rssi, -50.5);
  EXPECT_EQ(e.active()->physical.snr, 3.0);
  EXPECT_EQ(e.active()->physical.quality, 0.5);
}

// ---------------------------------------------------------------- identification

struct Identifying : Established {
  // The base constructor has already opened the link, and identification comes later, so the
  // channel can be attached here without losing a notice.
  Identifying() {
    auto [tx, rx] = platform::mpsc::channel<std::pair<wire::LinkId, wire::IdentityHash>>(4).value();
    manager->link_identified_tx = std::move(tx);
    identified.emplace(std::move(rx));
  }
  // The identity that signs is passed in and is separate from the link's keys, so one link can
  // present several identities in turn, which the first-identity rule needs for its test.
  Bytes identify(const identity::Identity& who) {
    auto payload = peer().link().identify(who.get_public_key(), *who.get_signing_key());
    return link_packet(link_id(), PacketType::Data, PacketContext::LinkIdentify, *payload);
  }
  identity::Identity remote = identity::Identity::generate();
  std::optional<platform::mpsc::Receiver<std::pair<wire::LinkId, wire::IdentityHash>>> identified;
};

// The first identification fills two tables that point opposite ways, identity to link and link to
// identity, and sends one notice. A later one with another identity is logged and changes nothing,
// so a link cannot switch identity once the application has been told.
TEST(LinkManagerIdentify, FirstIdentityWinsAndIsTrackedBothWays) {
  Identifying e;
  e.deliver(e.identify(e.remote));
  e.deliver(e.identify(identity::Identity::generate()));
  auto first = e.identified->try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->first, e.link_id());
  EXPECT_EQ(first->second, e.remote.hash());
  EXPECT_FALSE(e.identified->try_recv().has_value()) << "a second identification reports nothing";
  EXPECT_EQ(e.sink.count("remote peer identified on link — backchannel tracked"), 1u);
  EXPECT_EQ(e.sink.count("ignoring repeat link identification (first-identity-wins)"), 1u);
  EXPECT_EQ(e.manager->identity_links.at(e.remote.hash()), e.link_id());
  EXPECT_EQ(e.manager->identified_links->links.at(e.link_id()), e.remote.hash());
  EXPECT_EQ(e.active()->link.rx_packets(), 3u) << "RTT and both identifications are counted";

  // Closing the link forgets the identity in both tables.
  e.manager->close_active_link_inner(e.link_id(), link::CloseReason::DestinationClosed, false, false);
  EXPECT_TRUE(e.manager->identity_links.empty());
  EXPECT_TRUE(e.manager->identified_links->links.empty());
}

// The gate is asked before anything is recorded, so a refusal leaves no trace in the tables and no
// notice to the application. The link is then closed, and the peer is told with a close packet.
TEST(LinkManagerIdentify, RefusedIdentityIsNeitherRecordedNorReportedAndTheLinkCloses) {
  Identifying e;
  std::vector<wire::IdentityHash> asked;
  // Records each question, which shows both that the gate is called once and that it is given the
  // hash of the identity presented.
  e.manager->link_identity_gate = [&](const wire::LinkId&, const wire::IdentityHash& h) {
    asked.push_back(h);
    return false;
  };
  e.deliver(e.identify(e.remote));
  e.f.rt.run_until_idle();
  EXPECT_EQ(asked, std::vector<wire::IdentityHash>{e.remote.hash()});
  EXPECT_FALSE(e.identified->try_recv().has_value());
  EXPECT_TRUE(e.manager->identity_links.empty());
  EXPECT_TRUE(e.manager->identified_links->links.empty());
  EXPECT_EQ(e.sink.count("remote peer identified on link — backchannel tracked"), 0u);
  EXPECT_EQ(e.sink.count("link identity refused by the identification gate"), 1u);
  EXPECT_EQ(e.active(), nullptr);
  EXPECT_EQ(e.f.actor.count<TransportMessage::SendLinkEndpointAndUnbind>(), 1u) << "closed with its close packet";
}

TEST(LinkManagerIdentify, BadIdentificationIsLogged) {
  Identifying e;
  // The filler was not encrypted by the peer, so no identity can be read from it. The failure ends
  // in a log event and nothing is reported.
  e.deliver(link_packet(e.link_id(), PacketType::Data, PacketContext::LinkIdentify, Bytes(128, 3)));
  EXPECT_EQ(e.sink.count("link identification failed"), 1u);
  EXPECT_FALSE(e.identified->try_recv().has_value());
}

// ---------------------------------------------------------------- proofs

TEST(LinkManagerProofs, ProveAllProvesBeforeDeliveryAndThePeerAcceptsTheProof) {
  // The two ways of signing must be equal in the peer's eyes: it was set up with the identity's
  // public key and accepts the proof in both rounds.
  for (const bool signing_key : {true, false}) {
    SCOPED_TRACE(signing_key ? "the link's own key signs" : "the manager's identity signs");
    Established e({.strategy = 0x23, .signing_key = signing_key});
    Bytes packet = e.data(0, "payload");
    // Taken before delivery from the bytes as they are on the wire, the encrypted form. The proof
    // covers this hash and not the plaintext, and the application is given the same hash.
    const wire::PacketHash hash = hash_of(packet);
    e.deliver(packet);
    auto sends = e.staged_sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(header_of(sends[0])->packet_type, PacketType::Proof);
    EXPECT_EQ(header_of(sends[0])->context, PacketContext::LinkProof);
    EXPECT_TRUE(e.peer().link().validate_peer_packet_proof(hash, payload_of(sends[0])).has_value());
    auto got = e.received();
    ASSERT_EQ(got.size(), 1u);
    // The manager has already proved the packet, so there is no verdict left to give and no
    // receipt comes with it.
    EXPECT_FALSE(got[0].receipt.has_value());
    EXPECT_EQ(got[0].payload.to_bytes(), (Bytes{'p', 'a', 'y', 'l', 'o', 'a', 'd'}));
    EXPECT_EQ(got[0].packet_hash, hash);
    EXPECT_EQ(got[0].destination_hash, e.dest);
    // True because the manager answered the link request; the peer is the initiator.
    EXPECT_TRUE(got[0].responder);
  }
}

// Proving comes before delivery, so a packet can be proved to the peer and then find no room. That
// loss cannot be taken back, so it is counted and logged: "one" fills the single slot, "two" is
// proved and dropped.
TEST(LinkManagerProofs, ProvedDataTheApplicationCannotTakeIsCountedAndWarned) {
  Established e({.strategy = 0x23, .inbound_capacity = 1});
  e.deliver(e.data(0, "one"));
  e.deliver(e.data(0, "two"));
  EXPECT_EQ(e.staged_sends().size(), 2u) << "both were proved";
  EXPECT_EQ(e.received().size(), 1u);
  EXPECT_EQ(e.manager->dropped_proved_packets, 1u);
  EXPECT_EQ(e.sink.count("proved link packet dropped: application output is full or closed"), 1u);
}

// The two packets differ in whether they decrypt. The 48 filler bytes yield no plaintext, so that
// packet is neither delivered nor counted, and the total stays at two.
TEST(LinkManagerProofs, NeverProveDeliversWithoutProofAndUndecryptableDataIsDroppedSilently) {
  Established e({.strategy = 0x21});
  e.deliver(e.data(0, "x"));
  e.deliver(link_packet(e.link_id(), PacketType::Data, PacketContext::None, Bytes(48, 7)));
  EXPECT_TRUE(e.staged_sends().empty());
  EXPECT_EQ(e.received().size(), 1u);
  EXPECT_EQ(e.active()->link.rx_packets(), 2u) << "RTT and the one packet that decrypted";
}

// One way for the peer to answer a packet the manager sent. The payload function is given that
// packet's hash, so a case can build a correct proof and then alter it.
struct ProofCase {
  std::string name;
  std::function<Bytes(Established&, const wire::PacketHash&)> payload;
  std::string expected_log;
  // Covers both outputs at once: the notice on the proof channel and the accounting event must
  // appear together or not at all.
  bool reported;
};

class LinkManagerPeerProof : public ::testing::TestWithParam<ProofCase> {};

// Sends a real packet from the manager so that there is something to prove, then feeds back the
// peer's proof. A proof has to pass the length and signature checks before either output hears of
// it.
TEST_P(LinkManagerPeerProof, IsValidatedBeforeItIsReported) {
  const ProofCase& c = GetParam();
  Established e;
  auto [ptx, prx] = platform::mpsc::channel<LinkPacketProof>(4).value();
  e.manager->link_packet_proof_tx = std::move(ptx);
  auto [atx, arx] = platform::mpsc::channel<LinkManagerAccountingEvent>(256).value();
  e.manager->accounting_tx = std::move(atx);
  const wire::PacketHash sent_hash = e.manager->send_link_packet(e.link_id(), Bytes{1, 2, 3})->packet_hash;
  // The send itself produces an accounting event. It is taken out here, so the next event on the
  // channel can only come from the proof.
  ASSERT_TRUE(std::holds_alternative<LinkManagerAccountingEvent::PacketAccounting>(arx.try_recv()->value));
  e.deliver(link_packet(e.link_id(), PacketType::Proof, PacketContext::LinkProof, c.payload(e, sent_hash)));
  if (!c.expected_log.empty()) {
    EXPECT_EQ(e.sink.count(c.expected_log), 1u);
  }
  auto proof = prx.try_recv();
  EXPECT_EQ(proof.has_value(), c.reported);
  auto accounting = arx.try_recv();
  EXPECT_EQ(accounting.has_value(), c.reported);
  if (c.reported) {
    EXPECT_EQ(*proof, (LinkPacketProof{e.link_id(), sent_hash}));
    const auto* p = std::get_if<LinkManagerAccountingEvent::PacketProof>(&accounting->value);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->packet_hash, sent_hash);
  }
  EXPECT_NE(e.active(), nullptr) << "a bad proof never closes the link";
}

// A full proof has 96 bytes. Cutting the first 32 leaves the 64-byte signature alone, which is too
// short; one extra byte gives 97 and is invalid; flipping one bit of the last byte keeps the
// length, so that case fails at the signature check.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkManagerPeerProof,
    ::testing::Values(
        ProofCase{"Valid",
                  [](Established& e, const wire::PacketHash& h) {
                    return *e.peer().link().prove_packet_with_local_signer(h);
                  },
                  "", true},
        ProofCase{"ImplicitSixtyFourBytesIsShort",
                  [](Established& e, const wire::PacketHash& h) {
                    Bytes p = *e.peer().link().prove_packet_with_local_signer(h);
                    return Bytes(p.begin() + 32, p.end());
                  },
                  "short link packet proof ignored", false},
        ProofCase{"NinetySevenBytesIsInvalid",
                  [](Established& e, const wire::PacketHash& h) {
                    Bytes p = *e.peer().link().prove_packet_with_local_signer(h);
                    p.push_back(0);
                    return p;
                  },
                  "invalid link packet proof ignored", false},
        ProofCase{"ForgedSignatureIsInvalid",
                  [](Established& e, const wire::PacketHash& h) {
                    Bytes p = *e.peer().link().prove_packet_with_local_signer(h);
                    p.back() ^= 1;
                    return p;
                  },
                  "invalid link packet proof ignored", false}),
    [](const auto& info) { return info.param.name; });

// With room for one notice, the first of three proofs goes out and the other two wait in the
// manager. Each receive frees the slot and each flush moves the next one in, so the hashes come
// out in sending order and none is lost.
TEST(LinkManagerProofs, LegacyProofNoticesWaitInOrderForRoomInTheirOutput) {
  Established e;
  auto [ptx, prx] = platform::mpsc::channel<LinkPacketProof>(1).value();
  e.manager->link_packet_proof_tx = std::move(ptx);
  std::vector<wire::PacketHash> hashes(3);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    hashes[i] = e.manager->send_link_packet(e.link_id(), Bytes{static_cast<std::uint8_t>(i)})->packet_hash;
    e.deliver(link_packet(e.link_id(), PacketType::Proof, PacketContext::LinkProof,
                          *e.peer().link().prove_packet_with_local_signer(hashes[i])));
  }
  EXPECT_EQ(e.manager->legacy_notifications.size(), 2u);
  for (const auto& h : hashes) {
    auto got = prx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->packet_hash, h);
    // Flushed by hand because the manager runs on no task in this test. After the last notice
    // there is nothing left to move and the call must do no harm.
    e.manager->flush_pending_legacy_terminal_notifications();
  }
  EXPECT_TRUE(e.manager->legacy_notifications.empty());
}

// Covers the path for packets sent to the destination itself with no link. The proof goes back on
// the interface the packet came from, is addressed to the packet's truncated hash, and holds the
// signature without repeating the hash.
TEST(LinkManagerProofs, DestinationPacketIsProvedImplicitlyOnItsInterface) {
  Established e({.links = 0, .strategy = 0x23});
  auto [rtx, rrx] = platform::mpsc::channel<Bytes>(4).value();
  e.manager->inbound_raw_tx = std::move(rtx);
  wire::PacketHeader header;
  header.packet_type = PacketType::Data;
  header.destination_type = 0;
  header.destination_hash = e.dest.bytes;
  Bytes packet = header.pack();
  // Encrypted to the destination's identity and not with link keys, so the manager can open it
  // without a link.
  Bytes sealed = *e.id.encrypt(std::array<std::uint8_t, 3>{1, 2, 3});
  packet.insert(packet.end(), sealed.begin(), sealed.end());
  // Interface 11 and a missing owner would be refused for a link packet. A packet to the
  // destination is bound to no link, so both are accepted here.
  e.deliver(packet, 11, std::nullopt);
  e.f.rt.run_until_idle();
  // The two forms have separate uses: the signature covers the full hash, while the truncated one
  // serves as the address of the proof.
  const auto [hash, truncated] = wire::hash::packet_hash_pair(packet, wire::HeaderType::Header1);
  const auto* proof = e.f.actor.all<TransportMessage::OutboundAttached>().back();
  EXPECT_EQ(proof->interface_id, 11u);
  EXPECT_EQ(proof->packet.destination, wire::DestHash(truncated.bytes));
  EXPECT_EQ(header_of(*proof->packet.raw)->packet_type, PacketType::Proof);
  const ByteSpan signature = payload_of(*proof->packet.raw);
  // Checked before the copy below, since a longer payload would run past the end of the signature
  // array.
  ASSERT_EQ(signature.size(), 64u);
  crypto::Ed25519Signature sig{};
  std::copy(signature.begin(), signature.end(), sig.begin());
  EXPECT_TRUE(e.id.ed25519_public_key().verify(hash, sig));
  // The raw channel passes on the whole packet, header and encrypted body included, and not the
  // decrypted three bytes.
  EXPECT_EQ(rrx.try_recv().value(), packet);
  EXPECT_EQ(e.sink.find("link_manager: non-link packet forwarded to application (raw)")->field("processed"), "true");
}

// ---------------------------------------------------------------- channels

struct TextMessage : protocol::MessageBase {
  explicit TextMessage(Bytes b) : bytes(std::move(b)) {}
  // Must equal the number registered on both channels in WithChannels.
  std::uint16_t message_type() const override { return 0x0101; }
  Bytes pack() const override { return bytes; }
  Bytes bytes;
};

// Adds a message channel to both ends of the link. Each end is built from its own link state with
// the same link id, so what the peer's channel seals the manager's channel can open.
struct WithChannels : Established {
  WithChannels() {
    auto channel = [&](const link::Link& link) {
      auto c = protocol::LinkChannel::new_encrypted_with_mdu(link_id(), link.mdu(), link.session_keys(), 0.0,
                                                             f.rt.clock());
      EXPECT_TRUE(c.register_message_type(0x0101).has_value());
      return c;
    };
    active()->channel.emplace(channel(active()->link));
    peer_channel.emplace(channel(peer().link()));
    auto [tx, rx] = platform::mpsc::channel<LinkChannelMessage>(4).value();
    manager->channel_message_tx = std::move(tx);
    messages.emplace(std::move(rx));
  }
  // The envelope comes out of the channel ready to send, so it goes into the packet as it is.
  // Passing it through data() would encrypt it a second time.
  Bytes channel_packet(const Bytes& text) {
    auto [envelope, sequence] = *peer_channel->prepare_send_tracked(TextMessage(text));
    return link_packet(link_id(), PacketType::Data, PacketContext::Channel, envelope);
  }
  std::optional<protocol::LinkChannel> peer_channel;
  std::optional<platform::mpsc::Receiver<LinkChannelMessage>> messages;
};

// The strategy here is the default one under which ordinary data is not proved, yet channel data
// still gets its proof. Its context is None, where the proof of an ordinary link packet has
// LinkProof.
TEST(LinkManagerChannel, ChannelDataIsProvedFirstThenDelivered) {
  WithChannels e;
  Bytes packet = e.channel_packet({'h', 'i'});
  e.deliver(packet);
  auto sends = e.staged_sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(header_of(sends[0])->packet_type, PacketType::Proof);
  EXPECT_EQ(header_of(sends[0])->context, PacketContext::None);
  EXPECT_TRUE(e.peer().link().validate_peer_packet_proof(hash_of(packet), payload_of(sends[0])).has_value());
  auto message = e.messages->try_recv();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->message_type, 0x0101);
  EXPECT_EQ(message->payload, (Bytes{'h', 'i'}));
  EXPECT_EQ(e.sink.count("delivery proof queued for channel packet"), 1u);
}

// A channel message is delivered only after its proof has been staged. With the actor stopped the
// staging fails, so the application must not see the message; the peer gets no proof and still
// counts it as undelivered.
TEST(LinkManagerChannel, ChannelDataWhoseProofCannotBeStagedIsWithheld) {
  WithChannels e;
  e.f.actor.stop();
  // Lets the stop take effect first, so that the proof meets an actor that is already gone.
  e.f.rt.run_until_idle();
  e.deliver(e.channel_packet({'x'}));
  EXPECT_FALSE(e.messages->try_recv().has_value());
  EXPECT_EQ(e.sink.count("channel delivery proof could not be retained"), 1u);
  EXPECT_EQ(e.sink.count("channel packet withheld because its delivery proof was not retained"), 1u);
  EXPECT_TRUE(e.manager->pending_sends.empty()) << "the refused proof leaves no send to wait for";
}

// A proof is matched against the channel's tracked packets as well as accepted as a link packet
// proof. One that belongs to a channel envelope completes that envelope and must not also be
// reported on the link proof channel.
TEST(LinkManagerChannel, ProofOfAChannelEnvelopeIsNoLinkPacketProof) {
  WithChannels e;
  auto [ptx, prx] = platform::mpsc::channel<LinkPacketProof>(4).value();
  e.manager->link_packet_proof_tx = std::move(ptx);
  auto [envelope, sequence] = *e.active()->channel->prepare_send_tracked(TextMessage({'o', 'k'}));
  Bytes sent = link_packet(e.link_id(), PacketType::Data, PacketContext::Channel, envelope);
  // Ties the packet hash to the envelope's sequence number. The proof names the hash alone, so
  // without this entry the manager could not tell that it belongs to the channel.
  e.active()->channel->track_outbound_packet_hash(hash_of(sent), sequence);
  e.deliver(link_packet(e.link_id(), PacketType::Proof, PacketContext::LinkProof,
                        *e.peer().link().prove_packet_with_local_signer(hash_of(sent))));
  EXPECT_EQ(e.sink.count("channel packet delivery proof accepted"), 1u);
  EXPECT_FALSE(prx.try_recv().has_value());
}

// ---------------------------------------------------------------- receipts

struct Receipts : Established {
  // The strategy under which the application decides: a packet is admitted with a receipt, and no
  // proof leaves until a verdict is given.
  explicit Receipts(std::size_t links = 1) : Established({.links = links, .strategy = 0x22}) {}
  // Delivers one data packet on link `i` and returns what the application received.
  std::optional<InboundLinkPacket> admit(std::size_t i = 0, const std::string& text = "data") {
    deliver(data(i, text));
    auto got = received();
    if (got.empty()) return std::nullopt;
    return std::move(got.front());
  }
};

// Follows one accepted packet to the end: admission with an undecided receipt, the verdict, the
// proof through exact dispatch, and the outcome once the actor has confirmed the send.
TEST(LinkManagerReceipts, AcceptedPacketIsProvedThroughTheTokenAndReportedTransmitted) {
  Receipts e;
  auto packet = e.admit();
  ASSERT_TRUE(packet && packet->receipt);
  EXPECT_TRUE(e.staged_sends().empty()) << "nothing is proved before the verdict";
  EXPECT_EQ(state_of(*packet->receipt), 0);
  const auto tx_before = e.active()->link.tx_bytes();
  // The verdict calls consume the receipt, so a packet can be decided once. The returned receiver
  // is the caller's way to learn what became of the proof.
  auto outcome = std::move(*packet->receipt).accept();
  e.settle();
  EXPECT_EQ(outcome_of(outcome), Outcome::Transmitted);
  // The proof goes through the dispatch handle and not as a plain endpoint send, because the
  // outcome depends on the actor's answer. With no answer queued, the fake actor reports the
  // packet as sent.
  ASSERT_EQ(e.f.actor.dispatch_packets.size(), 1u);
  const Bytes& proof = e.f.actor.dispatch_packets[0];
  EXPECT_EQ(header_of(proof)->context, PacketContext::LinkProof);
  EXPECT_TRUE(e.peer().link().validate_peer_packet_proof(packet->packet_hash, payload_of(proof)).has_value());
  // The link counts the proof's 96 payload bytes; the packet header is not included.
  EXPECT_EQ(e.active()->link.tx_bytes(), tx_before + 96);
  EXPECT_TRUE(e.manager->pending_inbound_packets.empty());
}

// A verdict together with how the actor answers, and what must then hold for the outcome, the link
// and the close packet.
struct VerdictCase {
  std::string name;
  inbound_link_packet::Verdict verdict;
  std::optional<Answer> answer;  // the actor's answer to the dispatched packet, if one is dispatched
  std::optional<Outcome> outcome;
  bool link_open;
  bool close_packet;
  // Takes away the link's endpoint token before the verdict, so the manager has nothing to
  // dispatch with and must end the packet without asking the actor.
  bool remove_token = false;
};

// GoogleTest finds these by argument type and prints the case name; otherwise a failing case would
// be shown as the raw bytes of the struct.
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const ProofCase& c, std::ostream* os) { *os << c.name; }

class LinkManagerVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(LinkManagerVerdict, EndsWithItsOutcome) {
  const VerdictCase& c = GetParam();
  Receipts e;
  auto packet = e.admit();
  ASSERT_TRUE(packet && packet->receipt);
  // The state is shared, and it is fetched now because the receipt is consumed by the verdict. It
  // also gives the outcome of a drop, which returns no receiver.
  auto state = packet->receipt->receipt_state();
  // Queued ahead of the verdict, as the actor answers as soon as the dispatched packet reaches it.
  if (c.answer) e.f.actor.dispatch_answers.push_back(*c.answer);
  if (c.remove_token) e.manager->endpoint_tokens.clear();
  std::optional<LinkPacketReceipt::OutcomeReceiver> rx;
  using V = inbound_link_packet::Verdict;
  switch (c.verdict) {
    case V::Accept:
      rx.emplace(std::move(*packet->receipt).accept());
      break;
    case V::DropWithoutProof:
      // The one verdict that gives nothing back to wait on; its outcome is read from the shared
      // state alone.
      std::move(*packet->receipt).drop_without_proof();
      break;
    case V::CloseWithoutProof:
      rx.emplace(std::move(*packet->receipt).close_without_proof());
      break;
    case V::RejectAndClose:
      rx.emplace(std::move(*packet->receipt).reject_and_close());
      break;
  }
  e.settle();
  if (rx) {
    EXPECT_EQ(outcome_of(*rx), c.outcome);
  }
  if (c.outcome) {
    EXPECT_EQ(state->load(), static_cast<std::uint8_t>(*c.outcome) + 1);
  }
  EXPECT_EQ(e.active() != nullptr, c.link_open);
  EXPECT_EQ(e.f.actor.count<TransportMessage::SendLinkEndpointAndUnbind>(), c.close_packet ? 1u : 0u);
  EXPECT_TRUE(e.manager->pending_inbound_packets.empty());
  // A case names an answer exactly when something should be dispatched, so dropping, closing
  // without proof and a missing token must all leave this at zero.
  EXPECT_EQ(e.f.actor.dispatch_packets.size(), c.answer ? 1u : 0u);
  if (c.verdict == V::RejectAndClose && c.answer) {
    // What a rejection dispatches is not a proof but an encrypted message on the link, so the
    // peer's decrypt is the way to check it.
    auto plaintext = e.peer().link().decrypt(payload_of(e.f.actor.dispatch_packets[0]));
    EXPECT_EQ(*plaintext, (Bytes{0x91, 0xCC, 0xF5}));
  }
}

using V = inbound_link_packet::Verdict;
// For Accept, only a confirmed send of the expected hash is Transmitted; a send that reports
// another hash is treated as not sent, and no answer closes the link. RejectAndClose closes the
// link whatever the actor says, but sends the close packet only if the rejection itself went out.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkManagerVerdict,
    ::testing::Values(
        VerdictCase{"AcceptSent", V::Accept, Answer::Sent, Outcome::Transmitted, true, false},
        VerdictCase{"AcceptSentAnotherHash", V::Accept, Answer::SentOtherHash, Outcome::NotTransmitted, true, false},
        VerdictCase{"AcceptFailed", V::Accept, Answer::Failed, Outcome::NotTransmitted, true, false},
        VerdictCase{"AcceptCompletionDropped", V::Accept, Answer::Drop, Outcome::NotTransmitted, true, false},
        VerdictCase{"AcceptExpired", V::Accept, Answer::Expired, Outcome::Expired, true, false},
        VerdictCase{"AcceptCancelled", V::Accept, Answer::Cancelled, Outcome::Dropped, true, false},
        VerdictCase{"AcceptWithoutToken", V::Accept, std::nullopt, Outcome::NotTransmitted, true, false, true},
        VerdictCase{"DropWithoutProof", V::DropWithoutProof, std::nullopt, Outcome::Dropped, true, false},
        VerdictCase{"CloseWithoutProof", V::CloseWithoutProof, std::nullopt, Outcome::Closed, false, true},
        VerdictCase{"RejectSent", V::RejectAndClose, Answer::Sent, Outcome::Transmitted, false, true},
        VerdictCase{"RejectNotSent", V::RejectAndClose, Answer::Failed, Outcome::NotTransmitted, false, false},
        VerdictCase{"RejectWithoutToken", V::RejectAndClose, std::nullopt, Outcome::NotTransmitted, false, false,
                    true}),
    [](const auto& info) { return info.param.name; });

// The charge is shared by the manager's entry and the payload. Dropping the receipt counts as a
// verdict and removes the entry, but the application still has the bytes in memory, so the budget
// stays used until the payload is gone too.
TEST(LinkManagerReceipts, DroppedReceiptLeavesTheLinkOpenAndTheBudgetHeldUntilThePayloadGoes) {
  Receipts e;
  auto packet = e.admit();
  auto epoch = e.manager->packet_epochs.at(e.link_id());
  // Shared by all managers in the process, so the expected 1 also relies on earlier tests having
  // given back their charges.
  auto& process = *inbound_link_packet::process_counts();
  EXPECT_EQ(process.packets, 1u);
  packet->receipt.reset();
  e.settle();
  EXPECT_TRUE(e.manager->pending_inbound_packets.empty());
  EXPECT_NE(e.active(), nullptr);
  EXPECT_TRUE(e.f.actor.dispatch_packets.empty());
  EXPECT_EQ(epoch->counts->packets, 1u) << "the payload still holds the charge";
  EXPECT_EQ(process.packets, 1u);
  packet.reset();
  EXPECT_EQ(epoch->counts->packets, 0u);
  EXPECT_EQ(process.packets, 0u);
  EXPECT_EQ(process.bytes, 0u);
}

// Both verdicts are waiting when the manager polls. The first sends the rejection and closes the
// link; the second finds the link already on its way out and ends Closed, so the peer does not get
// the message twice.
TEST(LinkManagerReceipts, TwoRejectionsOnOneLinkSendOneRejectionAndCloseOnce) {
  Receipts e;
  auto first = e.admit(0, "a");
  auto second = e.admit(0, "b");
  auto rx1 = std::move(*first->receipt).reject_and_close();
  auto rx2 = std::move(*second->receipt).reject_and_close();
  e.settle();
  EXPECT_EQ(outcome_of(rx1), Outcome::Transmitted);
  EXPECT_EQ(outcome_of(rx2), Outcome::Closed);
  EXPECT_EQ(e.f.actor.dispatch_packets.size(), 1u);
  EXPECT_EQ(e.f.actor.count<TransportMessage::SendLinkEndpointAndUnbind>(), 1u);
}

TEST(LinkManagerReceipts, DataAfterACloseVerdictIsIgnoredUntilTheLinkCloses) {
  Receipts e;
  auto held = e.admit(0, "held");
  // Queued before the verdict so that the rejection stays unanswered, which holds the link in the
  // state between verdict and closing.
  e.f.actor.dispatch_answers.push_back(Answer::Hold);
  auto first = e.admit(0, "a");
  auto rx = std::move(*first->receipt).reject_and_close();
  e.settle();  // the rejection is in flight; the link is still open
  ASSERT_NE(e.active(), nullptr);
  EXPECT_FALSE(e.admit(0, "ignored").has_value());
  // The held packet and the one being rejected. The ignored packet created no entry.
  EXPECT_EQ(e.manager->pending_inbound_packets.size(), 2u);
  // A later verdict on the same link ends Closed at once.
  auto late = std::move(*held->receipt).accept();
  e.settle();
  EXPECT_EQ(outcome_of(late), Outcome::Closed);
  // The rejection that started the closing is still waiting for the actor and must not be ended by
  // the later verdict.
  EXPECT_FALSE(outcome_of(rx).has_value());
}

// One packet has no verdict and one has its proof with the actor when the peer closes the link.
// Both must end Closed, and the proof must be cancelled, since the link it belongs to is gone.
TEST(LinkManagerReceipts, ClosingTheLinkEndsEveryPacketClosedIncludingThoseInDispatch) {
  Receipts e;
  auto waiting = e.admit(0, "waiting");
  auto accepted = e.admit(0, "accepted");
  e.f.actor.dispatch_answers.push_back(Answer::Hold);
  auto rx_accepted = std::move(*accepted->receipt).accept();
  e.settle();
  ASSERT_EQ(e.f.actor.held_sends.size(), 1u);
  // Copied out before the link closes, so the flag can still be read after the manager has let go
  // of the dispatch.
  auto cancellation = e.f.actor.held_sends[0].completion.cancellation;
  auto payload = e.peer().link().teardown(link::CloseReason::InitiatorClosed);
  e.deliver(link_packet(e.link_id(), PacketType::Data, PacketContext::LinkClose, *payload));
  // No settle() is needed: closing the link ends its packets within the same call.
  EXPECT_EQ(outcome_of(rx_accepted), Outcome::Closed);
  EXPECT_TRUE(cancellation->load()) << "the proof in flight is cancelled";
  EXPECT_EQ(state_of(*waiting->receipt), static_cast<std::uint8_t>(Outcome::Closed) + 1);
  auto rx_waiting = std::move(*waiting->receipt).accept();
  EXPECT_EQ(outcome_of(rx_waiting), Outcome::Closed) << "answered at once from the recorded state";
  // With the link gone its budget epoch leaves the manager's table as well, so closed links do not
  // pile up there.
  EXPECT_TRUE(e.manager->packet_epochs.empty());
}

// The manager ends a packet and drops its entry later in the same pass; a verdict the application
// sends in between still hears the recorded outcome instead of a closed receiver.
TEST(LinkManagerReceipts, VerdictSentBetweenTheLastLookAndTheEntrysDropHearsTheOutcome) {
  for (const Outcome ended : {Outcome::Expired, Outcome::Closed}) {
    Receipts e;
    auto packet = e.admit();
    ASSERT_TRUE(packet && packet->receipt);
    ASSERT_EQ(e.manager->pending_inbound_packets.size(), 1u);
    // Taking the entry out of the manager lets the test place a verdict between recording the
    // outcome and destroying the entry, two steps that leave no gap to use when the manager does
    // them in one pass.
    std::optional<PendingInboundPacket> entry(std::move(e.manager->pending_inbound_packets.front()));
    e.manager->pending_inbound_packets.clear();
    entry->finish(ended);
    auto rx = std::move(*packet->receipt).accept();
    entry.reset();
    EXPECT_EQ(outcome_of(rx), ended) << to_string(ended);
  }
}

// ---------------------------------------------------------------- budgets

TEST(LinkManagerBudget, SixtyFourUnansweredPacketsFillALinkAndAnAnswerMakesRoom) {
  Receipts e;
  std::vector<InboundLinkPacket> held;
  for (int i = 0; i < 64; ++i) {
    auto p = e.admit(0, "p" + std::to_string(i));
    ASSERT_TRUE(p.has_value()) << i;
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(e.admit(0, "65th").has_value());
  held.front().receipt.reset();
  e.settle();
  EXPECT_FALSE(e.admit(0, "still held by the payload").has_value());
  held.erase(held.begin());
  EXPECT_TRUE(e.admit(0, "room again").has_value());
}

// Four links with 64 packets each make 256, the limit for the process. They are spread over two
// managers to show that the count is shared, and the fifth link, with none of its own, is still
// refused.
TEST(LinkManagerBudget, TwoHundredFiftySixAcrossManagersFillTheProcess) {
  Receipts a(2);
  Receipts b(3);
  std::vector<InboundLinkPacket> held;
  for (int link = 0; link < 2; ++link) {
    for (int i = 0; i < 64; ++i) held.push_back(*a.admit(link));
  }
  for (int link = 0; link < 2; ++link) {
    for (int i = 0; i < 64; ++i) held.push_back(*b.admit(link));
  }
  EXPECT_EQ(inbound_link_packet::process_counts()->packets, 256u);
  EXPECT_FALSE(b.admit(2).has_value()) << "a link with an empty epoch finds the process full";
  // Destroys receipt and payload together, but the manager's entry shares the same charge. It is
  // released when the manager polls and sees the dropped receipt, hence the settle() before the
  // next attempt.
  held.pop_back();
  b.settle();  // the manager lets go of the answered packet
  EXPECT_TRUE(b.admit(2).has_value());
}

// Works on epochs directly, as filling them with real packets would take many deliveries. A
// refused reservation must leave the counts unchanged: half the limit plus half plus one is
// refused, and the plain second half still fits afterwards.
TEST(LinkManagerBudget, ByteBudgetsAdmitAnExactFillAndRefuseOneByteMore) {
  using inbound_link_packet::PacketEpoch;
  auto epoch = PacketEpoch::create(1);
  EXPECT_EQ(epoch->reserve(inbound_link_packet::kEpochByteLimit + 1), nullptr);
  auto half = epoch->reserve(inbound_link_packet::kEpochByteLimit / 2);
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(epoch->reserve(inbound_link_packet::kEpochByteLimit / 2 + 1), nullptr);
  auto rest = epoch->reserve(inbound_link_packet::kEpochByteLimit / 2);
  ASSERT_NE(rest, nullptr);
  auto empty = epoch->reserve(0);
  EXPECT_NE(empty, nullptr) << "an empty payload is one packet of 0 bytes";

  // The process: three more full epochs leave exactly nothing.
  std::vector<std::shared_ptr<inbound_link_packet::PacketLease>> leases;
  // Keeps the epochs alive beside their leases until the test ends.
  std::vector<std::shared_ptr<PacketEpoch>> epochs;
  for (int i = 0; i < 3; ++i) {
    epochs.push_back(PacketEpoch::create(1));
    leases.push_back(epochs.back()->reserve(inbound_link_packet::kEpochByteLimit));
    ASSERT_NE(leases.back(), nullptr);
  }
  auto fresh = PacketEpoch::create(2);
  // The first epoch and these three use up the process limit of four full epochs. One more byte is
  // refused although this epoch is empty, while a reservation of 0 bytes still passes, as the
  // packet count has room.
  EXPECT_EQ(fresh->reserve(1), nullptr);
  EXPECT_NE(fresh->reserve(0), nullptr);
  // Giving back one full lease frees exactly one epoch's worth, which the last reservation then
  // takes whole.
  leases.pop_back();
  EXPECT_NE(fresh->reserve(inbound_link_packet::kEpochByteLimit), nullptr);
}

// The channel is left undrained, so the second packet is charged and then cannot be handed over.
// Its entry and its charge must go at once; no application holds it and no verdict could ever
// release it.
TEST(LinkManagerBudget, FullTypedChannelDropsThePacketAndItsChargeAtOnce) {
  Established e({.strategy = 0x22, .inbound_capacity = 1});
  e.deliver(e.data(0, "kept"));
  e.deliver(e.data(0, "dropped"));
  EXPECT_EQ(e.manager->pending_inbound_packets.size(), 1u);
  EXPECT_EQ(inbound_link_packet::process_counts()->packets, 1u);
  EXPECT_EQ(e.manager->packet_epochs.at(e.link_id())->counts->packets, 1u);
}

// A receipt can be honoured only if its proof can be dispatched and the packet can be handed over.
// Without either, the packet is refused before anything is set up, down to no epoch being created.
TEST(LinkManagerBudget, AdmissionNeedsATokenAndTheTypedChannel) {
  Established without_dispatch({.strategy = 0x22, .with_dispatch = false});
  without_dispatch.deliver(without_dispatch.data(0, "x"));
  EXPECT_TRUE(without_dispatch.received().empty());
  Receipts no_channel;
  no_channel.manager->inbound_link_packet_tx.reset();
  no_channel.deliver(no_channel.data(0, "x"));
  EXPECT_TRUE(no_channel.manager->pending_inbound_packets.empty());
  EXPECT_TRUE(no_channel.manager->packet_epochs.empty());
}

// ---------------------------------------------------------------- time, on the running task

struct RunningReceipts {
  RunningReceipts() {
    // The link timers run on the task's tick: keep the link from going stale within these tests.
    e.active()->link.keepalive().interval = 360s;
    e.active()->link.keepalive().stale_time = 720s;
    // The pointer is taken before the move below empties the fixture's own; it stays valid as long
    // as the task keeps the manager.
    manager_raw = e.manager.get();
    task = LinkManager::spawn(e.f.rt, std::move(e.manager));
    e.f.rt.run_until_idle();
  }
  // Sends through the event channel registered for the destination, which the running manager
  // reads. The packet is encrypted by the peer, and that part of the fixture does not need the
  // manager.
  InboundLinkPacket admit(const std::string& text) {
    (void)e.f.actor.destinations.at(e.dest).try_send(DestinationEvent{DestinationEvent::InboundPacket{
        .raw = make_shared_bytes(e.data(0, text)), .interface_id = kInterface, .metrics = {}, .owner = kOwner}});
    e.f.rt.run_until_idle();
    auto got = e.received();
    EXPECT_EQ(got.size(), 1u);
    return std::move(got.at(0));
  }
  // Declared before the task, so the task handle is destroyed first and the runtime it refers to
  // afterwards.
  Receipts e;
  LinkManager* manager_raw = nullptr;
  platform::JoinHandle<void> task;
};

// Expiry must come from a timer set to the packet's own deadline. If the manager looked only on
// its 1 s tick, a packet admitted at 0.3 s would end at 121 s and not at 120.3 s, and the step of
// 1 ns would show the difference.
TEST(LinkManagerReceiptTime, UnansweredPacketExpiresAtExactlyOneHundredTwentySeconds) {
  RunningReceipts r;
  r.e.f.rt.advance(300ms);  // off the 1 s tick, so only the deadline can end it
  const platform::Instant admitted = r.e.f.clock().now();
  auto packet = r.admit("late");
  r.e.f.rt.advance(120s - 1ns);
  EXPECT_EQ(state_of(*packet.receipt), 0);
  r.e.f.rt.advance(1ns);
  EXPECT_EQ(r.e.f.clock().now() - admitted, 120s);
  EXPECT_EQ(state_of(*packet.receipt), static_cast<std::uint8_t>(Outcome::Expired) + 1);
  // A verdict after expiry is not acted on: it hears the recorded outcome and dispatches nothing.
  auto rx = std::move(*packet.receipt).accept();
  r.e.f.rt.run_until_idle();
  EXPECT_EQ(outcome_of(rx), Outcome::Expired);
  EXPECT_TRUE(r.e.f.actor.dispatch_packets.empty()) << "no proof after the deadline";
}

// No tick falls between the verdict at 300 ms and the answer at 500 ms or right after them, so
// each must wake the manager by itself. If either waited for the tick, the checks would find no
// held send or no outcome.
TEST(LinkManagerReceiptTime, VerdictAndDispatchAnswerAreHandledWhenTheyArriveNotOnTheTick) {
  RunningReceipts r;
  auto packet = r.admit("prompt");
  r.e.f.actor.dispatch_answers.push_back(Answer::Hold);
  r.e.f.rt.advance(300ms);
  auto rx = std::move(*packet.receipt).accept();
  r.e.f.rt.run_until_idle();
  ASSERT_EQ(r.e.f.actor.held_sends.size(), 1u) << "the verdict wakes the manager at once";
  r.e.f.rt.advance(200ms);  // between ticks
  r.e.f.actor.answer_held(0, Answer::Sent);
  r.e.f.rt.run_until_idle();
  EXPECT_EQ(outcome_of(rx), Outcome::Transmitted) << "the dispatch answer wakes the manager at once";
}

// The verdict starts a second period of 120 s for the dispatch. The packet is admitted at 0 s and
// accepted at 30.3 s, so it expires at 150.3 s; that it is undecided just before then shows that
// the first deadline, at 120 s, no longer applies.
TEST(LinkManagerReceiptTime, UnansweredDispatchExpiresOneHundredTwentySecondsAfterTheVerdict) {
  RunningReceipts r;
  auto packet = r.admit("slow");
  r.e.f.actor.dispatch_answers.push_back(Answer::Hold);
  r.e.f.rt.advance(30300ms);
  const platform::Instant verdict_at = r.e.f.clock().now();
  auto rx = std::move(*packet.receipt).accept();
  r.e.f.rt.run_until_idle();
  ASSERT_EQ(r.e.f.actor.held_sends.size(), 1u);
  r.e.f.rt.advance(120s - 1ns);
  EXPECT_FALSE(outcome_of(rx).has_value());
  r.e.f.rt.advance(1ns);
  EXPECT_EQ(r.e.f.clock().now() - verdict_at, 120s);
  EXPECT_EQ(outcome_of(rx), Outcome::Expired);
  // The manager has given up waiting, so it tells the actor not to send the proof any more.
  EXPECT_TRUE(r.e.f.actor.held_sends[0].completion.cancellation->load());
}

// A select re-checks its sources while their wake-ups are linked. A dispatch answer that comes in
// between (from the routing actor's thread) is taken by that re-check, and the wake-up linked into
// the answer's channel is unlinked only afterwards: the channel must still be there then.
TEST(LinkManagerDispatchWait, AnAnswerTakenWhileArmedLeavesItsChannelToTheWakeUp) {
  // Needed here just for the executor behind the waker; nothing is run on it.
  platform::Runtime rt(platform::Runtime::Deterministic{});
  auto epoch = inbound_link_packet::PacketEpoch::create(1);
  auto lease = epoch->reserve(4);
  auto [receipt, resolution_rx] = LinkPacketReceipt::create(lease, std::make_shared<platform::Notify>());
  std::vector<PendingInboundPacket> pending;
  pending.emplace_back(platform::Instant{}, epoch, std::make_shared<std::atomic<std::uint8_t>>(0), lease,
                       wire::LinkId{}, wire::PacketHash{}, std::move(resolution_rx));
  auto [answer_tx, answer_rx] = platform::oneshot::channel<transport::LinkEndpointDispatchOutcome>();
  // A dispatch waiting for its answer: the receiver is in place and nothing has arrived. Filled in
  // by hand, so that the test controls when the answer comes.
  pending[0].dispatch.emplace(PacketDispatch{.outcome_tx = std::nullopt,
                                             .completion = std::move(answer_rx),
                                             .arrived = std::nullopt,
                                             .cancellation = std::nullopt,
                                             .dispatched_hash = {},
                                             .packet_len = 4,
                                             .reject = false});
  // Works on the vector itself: an answer it takes is stored in the entry's dispatch, where the
  // receipt poll finds it later.
  DispatchWait wait(pending);
  auto waker = std::make_shared<platform::detail::SelectWaker>(rt.executor());
  {
    DispatchWait::select_arm armed;
    wait.select_start(armed, waker);
    ASSERT_EQ(armed.arms.size(), 1u);
    // The first re-check comes up empty, so the select would go to sleep with its wake-up linked
    // into the channel.
    EXPECT_FALSE(wait.select_try().has_value());
    {
      auto tx = std::move(answer_tx);  // the actor answers and lets go of its end
      ASSERT_TRUE(std::move(tx).send(transport::LinkEndpointDispatchOutcome::Expired{}).has_value());
    }
    // This re-check moves the answer into the entry while the wake-up is still linked. The
    // receiver has to stay in place, because destroying it here would leave the wake-up pointing
    // into a freed channel.
    EXPECT_TRUE(wait.select_try().has_value());
  }  // the wake-up is unlinked here (from a freed channel, were it dropped by the re-check)
  // The answer waits for the receipt poll; nothing is armed on a channel already answered.
  EXPECT_TRUE(wait.select_try().has_value());
  DispatchWait::select_arm again;
  // The answer has been taken, so the channel has nothing more to give. Linking a wake-up into it
  // again would be a wait that cannot end.
  wait.select_start(again, waker);
  EXPECT_TRUE(again.arms.empty());
  // Checked in layers: something arrived, it is a real answer and not a channel closed without
  // one, and it is the answer that was sent.
  ASSERT_TRUE(pending[0].dispatch->arrived.has_value());
  ASSERT_TRUE(pending[0].dispatch->arrived->has_value());
  EXPECT_TRUE((*pending[0].dispatch->arrived)->is<transport::LinkEndpointDispatchOutcome::Expired>());
}

// The error texts are fixed here word for word, so changing one means changing this test. The
// second half checks the limits of payload slices and who holds the budget charge.
TEST(InboundLinkPacketRecords, ConfigurationErrorTextsAndPayloadSlices) {
  EXPECT_EQ(LinkPacketConfigurationError(LinkPacketConfigurationError::ExactDispatchRequired).message(),
            "application-controlled ordinary proofs require an exact endpoint dispatch handle");
  EXPECT_EQ(LinkPacketConfigurationError(LinkPacketConfigurationError::TypedChannelRequired).message(),
            "application-controlled ordinary proofs require the typed bounded inbound channel");
  EXPECT_EQ(LinkPacketConfigurationError(LinkPacketConfigurationError::LegacyChannel).message(),
            "legacy tuple channel cannot carry application-controlled packet receipts");
  EXPECT_EQ(LinkPacketConfigurationError(LinkPacketConfigurationError::LegacyChannel).debug_name(), "LegacyChannel");

  auto epoch = inbound_link_packet::PacketEpoch::create(1);
  LinkPacketPayload payload(Bytes{1, 2, 3, 4, 5}, epoch->reserve(5));
  // The arguments are offset and length, so (1, 3) gives the bytes 2, 3, 4. A length that runs
  // past the end is cut, as (4, 10) gives just the 5, and an offset beyond the end gives an empty
  // slice.
  auto middle = payload.slice(1, 3);
  EXPECT_EQ(middle.to_bytes(), (Bytes{2, 3, 4}));
  EXPECT_EQ(payload.slice(4, 10).to_bytes(), (Bytes{5}));
  EXPECT_TRUE(payload.slice(9, 1).empty());
  // Drops the original's hold on the charge while the slice still has its own. The charge goes
  // back when the last of them is replaced, so a small slice keeps the full five bytes reserved.
  payload = LinkPacketPayload();
  EXPECT_EQ(epoch->counts->packets, 1u) << "a slice keeps the charge";
  middle = LinkPacketPayload();
  EXPECT_EQ(epoch->counts->packets, 0u);
}

}  // namespace
}  // namespace cvn::linkengine::link_manager_inbound_test
