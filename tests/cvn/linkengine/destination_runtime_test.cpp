// Registered destinations against a running routing actor on the deterministic runtime: the
// options refused before anything is built, a link opened by a real peer through the actor and
// driven through the command sender, and the deregistration that closing or dropping brings.
#include "cvn/linkengine/destination_runtime.hpp"

#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/link_peer.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/wire/header.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cvn::linkengine::destination_runtime_test {
namespace {

using namespace std::chrono_literals;
using platform::Runtime;
using transport::TransportMessage;
using wire::PacketContext;
using wire::PacketType;
using Registered = RegisteredDestination::Registered;

constexpr std::uint64_t kIface = 5;

// A set of options that registration accepts. Tests change only the field they are about, so a
// refusal can be put down to that field.
DestinationRuntimeOptions plain_options() {
  DestinationRuntimeOptions options;
  options.event_capacity = 4;
  options.proof_strategy = 0x21;
  options.resource_strategy = resource_strategy::kAcceptNone;
  return options;
}

// A running routing actor with one interface that a remote peer's packets arrive on.
struct ActorFixture {
  // The order of the members matters, as each initializer uses earlier ones: the clock comes from
  // `rt`, `actor` is read from `created` before the actor moves into its task, and `dest` is
  // computed from `name` and `id`. The runtime, being first, is also destroyed last.
  Runtime rt{Runtime::Deterministic{.seed = 43}};
  transport::TransportActor::Created created = transport::TransportActor::create_with_capacity(64, 1000, rt.clock());
  transport::TransportActor* actor = created.actor.get();  // valid while the actor task runs
  transport::TransportMessageSender main = created.sender;
  test::FakeInterface iface{kIface, main};
  std::optional<platform::JoinHandle<void>> actor_task;
  identity::Identity id = identity::Identity::generate();
  std::string name = "cvntest.registered.dest";
  wire::DestHash dest = identity::Destination::hash_from_name_and_identity(name, id.hash());

  void start_actor() {
    // Only the owning pointer moves into the task. The object stays where it is, so `actor` still
    // points to it.
    actor_task = rt.spawn(transport::TransportActor::run(std::move(created.actor)));
    transport::InterfaceEntry entry = iface.entry();
    // Ingress control is switched off for this interface, so that it has no say in which of the
    // peer's packets get through.
    entry.ingress = transport::IngressController::disabled(rt.clock());
    EXPECT_TRUE(main.try_send(TransportMessage{TransportMessage::RegisterInterface{std::move(entry)}}));
    // The registration is only a message until the actor has run; packets sent by the test
    // afterwards find the interface in place.
    rt.run_until_idle();
  }
  // After this the actor object is gone with its task, so `actor` is cleared and `actor_knows`
  // must no longer be called.
  void stop_actor() {
    ASSERT_TRUE(main.try_send(TransportMessage::Shutdown{}));
    rt.run_until_idle();
    ASSERT_TRUE(main.is_closed());
    actor = nullptr;
  }

  Registered register_with(DestinationRuntimeOptions options) {
    // Everything is handed over as a parameter because a coroutine keeps its parameters in its own
    // frame; the lambda itself captures nothing. The identity is cloned, since the tests still
    // need `id` to play the peer and to encrypt.
    return rt.block_on([](transport::TransportMessageSender tx, identity::Identity identity, std::string n,
                          DestinationRuntimeOptions o, const platform::Clock* clock) -> asio::awaitable<Registered> {
      co_return co_await RegisteredDestination::register_(std::move(tx), std::move(identity), std::move(n),
                                                          std::move(o), *clock);
    }(main, id.clone(), name, std::move(options), &rt.clock()));
  }
  // Takes the destination by value: closing consumes it, and the caller's object is moved from.
  void close(RegisteredDestination destination) {
    rt.block_on(RegisteredDestination::close(std::move(destination)));
  }
  // True only while both tables hold the hash, so its negation already holds when just one of the
  // entries is gone. It reads the actor's tables directly and needs the actor to be alive.
  bool actor_knows(const wire::DestHash& hash) const {
    return actor->local.addresses.contains(hash) && actor->local.senders.contains(hash);
  }

  // Packets the actor handed to the interface while `done` did not hold yet.
  std::vector<SharedBytes> sent;
  // Taking packets from the interface removes them there, so they are collected in `sent` for
  // later inspection. The whole collection is searched each time, so a packet from an earlier step
  // also satisfies `wanted`; callers name the link id and context to tell packets apart. Gives up
  // after 5 s.
  bool run_until_sent(const std::function<bool(const Bytes&)>& wanted) {
    return rt.run_until(
        [&] {
          for (auto& p : iface.take_sent()) sent.push_back(p);
          for (const auto& p : sent) {
            if (wanted(*p)) return true;
          }
          return false;
        },
        5s);
  }
};

// Nothing for bytes that do not parse, so callers can pass over foreign packets instead of failing
// on them.
std::optional<wire::PacketHeader> header_of(const Bytes& packet) {
  auto parsed = wire::PacketHeader::unpack(packet);
  if (!parsed) return std::nullopt;
  return parsed->first;
}

// Packets on a link carry the link id in the header's destination field, which is why the two are
// compared.
bool addressed_to(const Bytes& packet, const wire::LinkId& link_id, PacketContext context) {
  auto h = header_of(packet);
  return h && h->destination_hash == link_id.bytes && h->context == context;
}

TEST(RegisteredDestination, OptionsAreCheckedBeforeAnythingIsBuilt) {
  struct Case {
    std::string name;
    std::function<void(DestinationRuntimeOptions&)> change;
    std::string error;
  };
  // The last case puts the refused type 0xF000 behind 0x0100, so the check has to look past the
  // first entry, and the error has to name the offending one.
  const std::vector<Case> cases = {
      {"no event slots", [](DestinationRuntimeOptions& o) { o.event_capacity = 0; },
       "destination event capacity must be greater than zero"},
      {"application decides proofs", [](DestinationRuntimeOptions& o) { o.proof_strategy = 0x22; },
       "application-controlled ordinary proofs require an exact endpoint dispatch handle"},
      {"reserved channel message type", [](DestinationRuntimeOptions& o) { o.channel_message_types = {0x0100, 0xF000}; },
       protocol::ChannelError(protocol::ChannelError::InvalidMessageType{0xF000}).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new actor for each case, so that a destination left by one case could not show up in the
    // next.
    ActorFixture f;
    f.start_actor();
    DestinationRuntimeOptions options = plain_options();
    c.change(options);
    auto result = f.register_with(std::move(options));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    // Gives a registration message that was sent in spite of the error time to arrive before the
    // table is looked at.
    f.rt.run_until_idle();
    EXPECT_FALSE(f.actor->local.addresses.contains(f.dest)) << "the actor never heard of it";
  }
}

TEST(RegisteredDestination, ActorGoneBeforeRegistrationMeansNoManager) {
  ActorFixture f;
  f.start_actor();
  // With the actor gone its channel is closed, so the registration has nowhere to go and must be
  // reported instead of leaving a manager without an actor.
  f.stop_actor();
  auto result = f.register_with(plain_options());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "destination manager is no longer available");
}

TEST(RegisteredDestination, PeerLinkCarriesPayloadsAsPacketOrResourceAndCloseDeregisters) {
  ActorFixture f;
  f.start_actor();
  auto registered = f.register_with(plain_options());
  ASSERT_TRUE(registered.has_value()) << registered.error().message();
  RegisteredDestination destination = std::move(*registered);
  EXPECT_EQ(destination.handle.hash, f.dest);
  EXPECT_EQ(destination.handle.name, f.name);
  // Registration reaches the actor as a message, so its tables show the destination only once the
  // actor has run.
  f.rt.run_until_idle();
  ASSERT_TRUE(f.actor_knows(f.dest));

  // A remote peer opens a link through the actor; the manager answers with its proof.
  test::LinkTestPeer peer(f.dest, f.id.ed25519_public_key(), f.rt.clock());
  ASSERT_TRUE(f.main.try_send(f.iface.inbound(peer.link_request_packet())));
  ASSERT_TRUE(f.run_until_sent([&](const Bytes& p) { return addressed_to(p, peer.link_id(), PacketContext::Lrproof); }));
  std::optional<Bytes> proof;
  for (const auto& p : f.sent) {
    // Copies the bytes out of the shared packet; if there were several proofs for this link, the
    // last one would be used.
    if (addressed_to(*p, peer.link_id(), PacketContext::Lrproof)) proof = *p;
  }
  // The peer checks the proof against the destination's public key and gives back the payload of
  // the RTT packet, which it has to send next to complete the handshake.
  auto rtt = peer.accept_proof(*proof);
  ASSERT_TRUE(rtt.has_value()) << rtt.error();
  ASSERT_TRUE(f.main.try_send(
      f.iface.inbound(test::link_packet(peer.link_id(), PacketType::Data, PacketContext::Lrrtt, *rtt, 1))));
  // Time for the RTT packet to go through the actor to the manager, so the link is ready before a
  // payload is sent on it.
  f.rt.advance(20ms);

  using PayloadResult = std::expected<LinkPayloadSendReceipt, LinkSendError>;
  // Sends a payload through the command channel and waits up to 1 s for the reply. An empty
  // optional means that no reply came; the expected inside it is the manager's own verdict. Checks
  // in here are EXPECT because ASSERT cannot be used in a function that returns a value.
  auto send_payload = [&](std::size_t size) {
    auto [tx, rx] = platform::oneshot::channel<PayloadResult>();
    EXPECT_TRUE(destination.handle.commands.try_send(LinkManagerCommand::SendLinkPayload{
        .link_id = peer.link_id(), .data = Bytes(size, 0x42), .auto_compress = false, .reply = std::move(tx)}));
    std::optional<PayloadResult> got;
    EXPECT_TRUE(f.rt.run_until([&] {
      if (auto v = rx.try_recv()) got = std::move(*v);
      return got.has_value();
    }, 1s));
    return got;
  };

  // 431 bytes still go out as one packet and 432 become a resource, so the two sends sit on either
  // side of the limit. Compression is off, so the size is not changed on the way.
  auto small = send_payload(431);
  ASSERT_TRUE(small.has_value());
  ASSERT_TRUE(small->has_value()) << small->error().message();
  ASSERT_NE((*small)->packet(), nullptr);
  ASSERT_TRUE(f.run_until_sent([&](const Bytes& p) { return addressed_to(p, peer.link_id(), PacketContext::None); }));
  for (const auto& p : f.sent) {
    if (!addressed_to(*p, peer.link_id(), PacketContext::None)) continue;
    // The ciphertext follows the header, and only the peer's end of the link can turn it back into
    // the payload that was sent.
    auto plain = peer.link().decrypt(ByteSpan(*p).subspan(wire::kHeader1Size));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, Bytes(431, 0x42));
  }

  auto large = send_payload(432);
  ASSERT_TRUE(large.has_value());
  ASSERT_TRUE(large->has_value()) << large->error().message();
  ASSERT_NE((*large)->resource(), nullptr);
  // The advertisement is enough to show the choice; the peer never asks for parts, so the transfer
  // is still open when the destination is closed.
  EXPECT_TRUE(f.run_until_sent([&](const Bytes& p) { return addressed_to(p, peer.link_id(), PacketContext::ResourceAdv); }));

  f.close(std::move(destination));
  EXPECT_FALSE(f.actor_knows(f.dest)) << "closing deregistered the destination";
}

// Links open through the real routing actor, then the destination is closed: the manager hands
// every endpoint back and the actor is left with no endpoint, no link address and no destination.
TEST(RegisteredDestination, ClosingWithOpenLinksLeavesNothingInTheActor) {
  ActorFixture f;
  f.start_actor();
  auto registered = f.register_with(plain_options());
  ASSERT_TRUE(registered.has_value()) << registered.error().message();
  RegisteredDestination destination = std::move(*registered);
  f.rt.run_until_idle();
  // One is taken off for the destination just registered, which leaves the number of addresses the
  // actor holds without it.
  const std::size_t addresses_before = f.actor->local.addresses.size() - 1;

  // Held by pointer, so a peer keeps its address when the vector grows.
  std::vector<std::unique_ptr<test::LinkTestPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<test::LinkTestPeer>(f.dest, f.id.ed25519_public_key(), f.rt.clock()));
    test::LinkTestPeer& peer = *peers.back();
    ASSERT_TRUE(f.main.try_send(f.iface.inbound(peer.link_request_packet())));
    ASSERT_TRUE(f.run_until_sent([&](const Bytes& p) { return addressed_to(p, peer.link_id(), PacketContext::Lrproof); }));
    std::optional<Bytes> proof;
    for (const auto& p : f.sent) {
      if (addressed_to(*p, peer.link_id(), PacketContext::Lrproof)) proof = *p;
    }
    auto rtt = peer.accept_proof(*proof);
    ASSERT_TRUE(rtt.has_value()) << rtt.error();
    ASSERT_TRUE(f.main.try_send(
        f.iface.inbound(test::link_packet(peer.link_id(), PacketType::Data, PacketContext::Lrrtt, *rtt, 1))));
    // Taking the event shows that this link is up before the next peer starts, and it frees the
    // slot in the event output.
    ASSERT_TRUE(f.rt.run_until([&] { return destination.events.link_established.try_recv().has_value(); }, 1s));
  }
  EXPECT_EQ(f.actor->link_endpoints.size(), 3u);
  // A link id shares the address table with destinations, hence the conversion to a destination
  // hash.
  for (const auto& peer : peers) EXPECT_TRUE(f.actor->local.addresses.contains(wire::DestHash(peer->link_id().bytes)));

  f.close(std::move(destination));
  // Closing sends the actor messages; this lets it work through all of them before its tables are
  // compared.
  f.rt.run_until_idle();
  EXPECT_TRUE(f.actor->link_endpoints.empty());
  for (const auto& peer : peers) {
    EXPECT_FALSE(f.actor->local.addresses.contains(wire::DestHash(peer->link_id().bytes)));
    EXPECT_FALSE(f.actor->local.senders.contains(wire::DestHash(peer->link_id().bytes)));
  }
  EXPECT_FALSE(f.actor_knows(f.dest));
  // Checking the total as well catches an address left under a hash the test does not know of.
  EXPECT_EQ(f.actor->local.addresses.size(), addresses_before);
}

TEST(RegisteredDestination, DroppingItShutsTheManagerDownAndDeregisters) {
  ActorFixture f;
  f.start_actor();
  {
    auto registered = f.register_with(plain_options());
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    f.rt.run_until_idle();
    ASSERT_TRUE(f.actor_knows(f.dest));
  }
  // The destructor cannot wait for the manager, so the deregistration comes some time after the
  // scope ends.
  ASSERT_TRUE(f.rt.run_until([&] { return !f.actor_knows(f.dest); }, 1s));
}

// The application may keep clones of the command sender, so only a Shutdown ends the manager:
// with a full channel, the drop leaves it to a task when a runtime is current, and otherwise the
// manager runs until the last sender is gone.
TEST(RegisteredDestination, ACommandSenderTakenByTheApplicationOutlivesTheDestination) {
  ActorFixture f;
  f.start_actor();
  std::optional<platform::mpsc::Sender<LinkManagerCommand>> taken;
  {
    auto registered = f.register_with(plain_options());
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    f.rt.run_until_idle();
    // Moving the sender out leaves the destination without one, and `taken` becomes what keeps the
    // command channel open.
    taken.emplace(std::move(registered->handle.commands));
  }  // dropped without its sender: nothing to shut down from here, and no crash
  f.rt.run_until_idle();
  // The manager still has a sender, so it goes on serving although the destination object no
  // longer exists.
  EXPECT_TRUE(f.actor_knows(f.dest));
  taken.reset();  // the last sender gone ends the manager, which deregisters
  ASSERT_TRUE(f.rt.run_until([&] { return !f.actor_knows(f.dest); }, 1s));
}

TEST(RegisteredDestination, DroppedWithAFullCommandChannelShutsDownOnlyWhereARuntimeRuns) {
  for (const bool inside_runtime : {true, false}) {
    SCOPED_TRACE(inside_runtime ? "dropped inside the runtime" : "dropped on a plain thread");
    ActorFixture f;
    f.start_actor();
    auto registered = f.register_with(plain_options());
    ASSERT_TRUE(registered.has_value());
    // On the heap, so the test decides when it is destroyed and can hand it to a coroutine.
    auto destination = std::make_unique<RegisteredDestination>(std::move(*registered));
    f.rt.run_until_idle();
    // A copy that keeps the channel open after the drop; without it the manager would end in both
    // cases and they could not be told apart.
    platform::mpsc::Sender<LinkManagerCommand> kept = destination->handle.commands;
    // The runtime does not run during the loop, so the manager takes nothing and the channel fills
    // up to its capacity. The drop then finds no room for a Shutdown.
    std::size_t queued = 0;
    while (kept.try_send(LinkManagerCommand::SetAcceptsLinks{.accepts = true})) ++queued;
    ASSERT_EQ(queued, link_manager_limits::kCommandCapacity);
    if (inside_runtime) {
      // Destroyed inside a coroutine, where a runtime is current, so the shutdown can be left to a
      // task that waits for room.
      f.rt.block_on([](std::unique_ptr<RegisteredDestination> d) -> asio::awaitable<void> {
        d.reset();
        co_return;
      }(std::move(destination)));
    } else {
      destination.reset();
    }
    // The manager empties its queue in both cases. What differs is whether a Shutdown follows the
    // queued commands.
    f.rt.advance(1s);
    EXPECT_EQ(f.actor_knows(f.dest), !inside_runtime);
    { auto gone = std::move(kept); }
    // In the plain-thread case this is where the manager ends, since `kept` was the last sender;
    // in the other it has already gone.
    ASSERT_TRUE(f.rt.run_until([&] { return !f.actor_knows(f.dest); }, 1s));
  }
}

TEST(RegisteredDestination, DestinationPacketsBeyondTheOutputsRoomAreLostQuietly) {
  ActorFixture f;
  f.start_actor();
  DestinationRuntimeOptions options = plain_options();
  // A single slot, so the second packet finds the output full while the first is still waiting to
  // be read.
  options.event_capacity = 1;
  auto registered = f.register_with(std::move(options));
  ASSERT_TRUE(registered.has_value());
  RegisteredDestination destination = std::move(*registered);
  f.rt.run_until_idle();

  // Data packets for the destination itself, encrypted to its identity.
  auto packet_for = [&](const std::string& body) {
    const Bytes plain(body.begin(), body.end());
    // Encrypted to the identity the destination was registered with, so the manager can decrypt
    // it.
    auto ciphertext = f.id.encrypt(plain);
    EXPECT_TRUE(ciphertext.has_value());
    wire::PacketHeader h;
    h.packet_type = PacketType::Data;
    h.destination_hash = f.dest.bytes;
    Bytes raw = h.pack();
    raw.insert(raw.end(), ciphertext->begin(), ciphertext->end());
    return raw;
  };
  auto take_body = [&]() -> std::optional<std::string> {
    auto got = destination.events.packets.try_recv();
    if (!got) return std::nullopt;
    return std::string(got->data.begin(), got->data.end());
  };
  // One at a time, so that only the packet output (not the event channel) can be full.
  ASSERT_TRUE(f.main.try_send(f.iface.inbound(packet_for("first"))));
  // Time for the packet to pass the actor and the manager and reach the output before the next one
  // is sent.
  f.rt.advance(30ms);
  ASSERT_TRUE(f.main.try_send(f.iface.inbound(packet_for("second"))));
  f.rt.advance(30ms);
  EXPECT_EQ(take_body(), "first");
  EXPECT_EQ(take_body(), std::nullopt) << "the second found the output full";
  ASSERT_TRUE(f.main.try_send(f.iface.inbound(packet_for("third"))));
  f.rt.advance(30ms);
  // A lost packet does no lasting harm: once the output was read there was room again, and the
  // next packet arrived.
  EXPECT_EQ(take_body(), "third");
  f.close(std::move(destination));
}

}  // namespace
}  // namespace cvn::linkengine::destination_runtime_test
