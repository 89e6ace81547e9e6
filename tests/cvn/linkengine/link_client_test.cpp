// The one-shot link client: unit cases against a scripted actor with the test playing the remote
// destination's side of the link, and whole exchanges between two routing actors joined by a
// loopback TCP connection, where a link manager on one node serves "/echo".
#include "cvn/linkengine/link_client.hpp"

#include "scripted_actor.hpp"

#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/interface/tcp.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/linkengine/link_manager.hpp"
#include "cvn/test/interface.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace cvn::linkengine::link_client_test {
namespace {

using namespace std::chrono_literals;
using scripted_actor::ScriptedActor;
using transport::DestinationEvent;
using transport::TransportMessage;
using transport::TransportQuery;
using transport::TransportQueryResponse;
using wire::PacketContext;
using wire::PacketType;
using QueryResult = std::expected<Bytes, LinkClientError>;

// Only a view of the string's bytes. A temporary string lives to the end of the full expression,
// which is enough for passing the view to an ordinary function call but not for storing it.
ByteSpan text_bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Bytes that are never one MessagePack value (0xC1 is unused), so they travel as binary.
Bytes opaque(std::size_t n) {
  Bytes out(n);
  // A fixed pattern, so a test can work out the expected answer itself from the length alone. Past
  // the first byte it goes 138, 18, 149 and so on, and it repeats every 251 bytes.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + 7) % 251);
  // The guard keeps an empty answer valid; there is no first byte to mark then.
  if (n > 0) out[0] = 0xC1;
  return out;
}

struct Service {
  identity::Identity id = identity::Identity::generate();
  std::string name = "cvntest.remote.echo";
  // Computed from the two members above, which must stay declared before it.
  wire::DestHash dest = identity::Destination::hash_from_name_and_identity(name, id.hash());
};

// ------------------------------------------------------------------ against a scripted actor

struct Client : ::testing::Test {
  static constexpr std::uint64_t kInterface = 6;
  // The interface id and stamp that delivered packets claim to come from. The client has to bind
  // its endpoint to just these, and the first test compares them.
  const transport::InterfaceRegistrationStamp owner{.owner_id = 3, .generation = 1};

  // Declared before the runtime and so destroyed after it, because the actor task keeps a plain
  // pointer to it.
  ScriptedActor actor;
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 17}};
  std::pair<transport::TransportMessageSender, platform::mpsc::Receiver<TransportMessage>> channel =
      platform::mpsc::channel<TransportMessage>(64).value();
  transport::TransportMessageSender main = channel.first;
  Service service;
  LinkClient client{main, identity::Identity::generate(), rt.clock()};
  // The service's end of the link. It is empty until the client's link request has been answered;
  // `link_id`, `deliver`, `respond` and `serve_request` all use it and must not be called earlier.
  std::optional<link::Link> responder;
  // How far `sent` has read in the actor's messages, so that each packet is handed out once.
  std::size_t cursor = 0;

  void SetUp() override {
    actor.clock = &rt.clock();
    rt.spawn(scripted_actor::run_scripted_actor(&actor, std::move(channel.second))).detach();
    actor.answer_query = [this](const TransportQuery& q) -> std::optional<TransportQueryResponse> {
      const auto* recall = std::get_if<TransportQuery::RecallDestination>(&q.value);
      // Only the service's hash is known; other recalls, and other kinds of query, get an empty
      // record. A test can therefore make a destination unknown by the name it asks for.
      if (recall == nullptr || recall->dest != service.dest) return TransportQueryResponse::Recalled{};
      transport::RecalledDestination record;
      record.destination = service.dest;
      // The real key, as the client checks the link proof against it.
      record.public_key = service.id.get_public_key();
      return TransportQueryResponse::Recalled{record};
    };
  }

  // Returns once the client has nothing more to do without an answer. In the usual case the
  // destination has been recalled and the link request has been sent by then.
  platform::JoinHandle<QueryResult> start(Bytes data, platform::Duration timeout = 30s) {
    auto task = rt.spawn(client.query(service.name, service.id.hash(), "/echo", std::move(data), timeout, 1));
    rt.run_until_idle();
    return task;
  }

  const wire::LinkId& link_id() const { return responder->link_id(); }

  void deliver(Bytes packet) {
    // The client must already have registered the link id as a local destination; `at` throws if
    // it has not.
    auto& events = actor.fake.destinations.at(wire::DestHash(link_id().bytes));
    ASSERT_TRUE(events.try_send(DestinationEvent{DestinationEvent::InboundPacket{
        .raw = make_shared_bytes(std::move(packet)), .interface_id = kInterface, .metrics = {}, .owner = owner}}));
    // Lets the client react, so callers can check the effect right after the call.
    rt.run_until_idle();
  }

  // Answers the client's link request with the service's proof.
  void accept_link() {
    ASSERT_EQ(actor.link_requests.size(), 1u);
    const Bytes& request = actor.link_requests[0];
    // The responder is built from the payload of the client's own request, so both ends come to
    // the same link id. It signs with the service's key, which is what makes the proof valid to
    // the client.
    responder.emplace(*link::Link::new_responder(ByteSpan(request).subspan(wire::kHeader1Size),
                                                 *service.id.get_signing_key(), service.dest, 1, rt.clock()));
    deliver(pack_link_packet(link_id(), PacketType::Proof, PacketContext::Lrproof, responder->handshake_payload()));
  }

  // Packets the client sent through its endpoint since the last call.
  std::vector<Bytes> sent() {
    // Packets still waiting in the channel have to reach the actor before its messages are read.
    rt.run_until_idle();
    std::vector<Bytes> out;
    for (; cursor < actor.fake.messages.size(); ++cursor) {
      const auto& m = actor.fake.messages[cursor].value;
      // Packets leave in two kinds of message: an ordinary send, and the final send that also
      // unbinds the endpoint. Both are collected, in the order they arrived.
      if (const auto* s = std::get_if<TransportMessage::SendLinkEndpoint>(&m)) out.push_back(*s->packet.raw);
      if (const auto* s = std::get_if<TransportMessage::SendLinkEndpointAndUnbind>(&m)) out.push_back(*s->packet.raw);
    }
    return out;
  }

  static PacketContext context_of(const Bytes& packet) { return wire::PacketHeader::unpack(packet)->first.context; }
  // Assumes the short header form that the client's link packets use.
  static ByteSpan payload_of(const Bytes& packet) { return ByteSpan(packet).subspan(wire::kHeader1Size); }

  // Takes the RTT, identification and request packets as the service would; the request's id.
  link::RequestId serve_request(Bytes* data = nullptr) {
    auto packets = sent();
    EXPECT_EQ(packets.size(), 3u);
    // The check above does not stop the function, so this keeps it from indexing missing packets.
    // The id returned is then all zeros and the test has already failed.
    if (packets.size() != 3) return {};
    EXPECT_EQ(context_of(packets[0]), PacketContext::Lrrtt);
    // The three packets are fed to the responder in the order they were sent: RTT, identification,
    // request.
    EXPECT_TRUE(responder->receive_rtt_packet(payload_of(packets[0])).has_value());
    EXPECT_EQ(context_of(packets[1]), PacketContext::LinkIdentify);
    auto identified = responder->handle_identification(payload_of(packets[1]));
    EXPECT_TRUE(identified.has_value());
    if (identified) {
      // The key proven on the link has to be that of the client's own identity, not of some
      // temporary one.
      EXPECT_EQ(*identified, client.identity->get_public_key());
    }
    EXPECT_EQ(context_of(packets[2]), PacketContext::Request);
    auto request = responder->handle_request(payload_of(packets[2]));
    EXPECT_TRUE(request.has_value());
    if (request && data != nullptr) *data = request->data;
    // The request's id is not read from the payload: it is the truncated hash of the packet as it
    // was sent. Client and service each compute it, and a response has to carry the same value.
    return wire::hash::truncated_packet_hash(packets[2], wire::HeaderType::Header1).bytes;
  }

  void respond(const link::RequestId& id, ByteSpan data) {
    auto packed = link::Link::pack_response(id, data);
    ASSERT_TRUE(packed.has_value());
    // The response is encrypted by the service's end of the link, so the client can read it only
    // with the keys agreed in the handshake.
    deliver(pack_link_packet(link_id(), PacketType::Data, PacketContext::Response, *responder->encrypt(*packed)));
  }

  // Tests note the number of messages before a step and pass it here, to see only what that step
  // caused.
  std::vector<std::string> names_from(std::size_t from) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < actor.fake.messages.size(); ++i) out.emplace_back(actor.fake.messages[i].name());
    return out;
  }
};

TEST_F(Client, ExchangesOneRequestAndClosesTheLinkWithItsFinalSend) {
  auto task = start(bytes_of("ping"));
  // An ASSERT that fails in a helper leaves only the helper. This wrapper ends the test as well,
  // before `responder` is used while empty.
  ASSERT_NO_FATAL_FAILURE(accept_link());
  // Registered under the link id as the client's own local destination.
  const auto registered = actor.fake.all<TransportMessage::RegisterDestination>();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]->app_name, "cvnstatus.linkclient");
  EXPECT_EQ(registered[0]->destination, wire::DestHash(link_id().bytes));
  // The endpoint is bound to the interface the proof arrived on, with the stamp that came with it.
  const auto binding = actor.fake.bindings.at(link_id());
  EXPECT_EQ(binding.interface_id, kInterface);
  EXPECT_EQ(binding.interface_owner, (transport::InterfaceRegistrationStamp{.owner_id = 3, .generation = 1}));
  EXPECT_EQ(binding.role, transport::LinkEndpointRole::Initiator);

  Bytes data;
  const link::RequestId id = serve_request(&data);
  EXPECT_EQ(data, bytes_of("ping"));
  link::RequestId other = id;
  // An id that differs in one bit stands for the answer to another request.
  other[0] ^= 1;
  respond(other, text_bytes("not yours"));  // ignored
  EXPECT_FALSE(task.is_finished());
  // Taken after the foreign response, so the list that follows holds only what the right one sets
  // off.
  const std::size_t before_close = actor.fake.messages.size();
  respond(id, text_bytes("0123456789"));
  ASSERT_TRUE(task.is_finished());
  auto result = task.join_blocking();
  // There are two layers: the outer result says that the task ran to its end, the inner one is
  // what the query returned.
  ASSERT_TRUE(result.has_value() && result->has_value()) << (result && !*result ? (*result).error().message() : "");
  EXPECT_EQ(**result, bytes_of("0123456789"));
  // The close packet is the final send; the actor removes endpoint and registration itself.
  EXPECT_EQ(names_from(before_close), std::vector<std::string>{"SendLinkEndpointAndUnbind"});
  // The earlier packets were already taken by `serve_request`, so only the close packet is left.
  auto close = sent();
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(context_of(close[0]), PacketContext::LinkClose);
  // The service's end accepts the packet as a teardown of this very link, so it was encrypted with
  // the link's keys.
  EXPECT_TRUE(responder->receive_teardown(payload_of(close[0])));
}

TEST_F(Client, RemoteCloseDuringTheResponseWaitEndsItAndTheGuardRemovesEverything) {
  auto task = start(Bytes{1, 2, 3});
  ASSERT_NO_FATAL_FAILURE(accept_link());
  serve_request();
  const std::size_t before_close = actor.fake.messages.size();
  // Made by the service's end of the link, so the client can decrypt it and knows that it is meant
  // for this link.
  auto close = responder->teardown(link::CloseReason::DestinationClosed);
  ASSERT_TRUE(close.has_value());
  deliver(pack_link_packet(link_id(), PacketType::Data, PacketContext::LinkClose, *close));
  rt.run_until_idle();
  ASSERT_TRUE(task.is_finished());
  auto result = task.join_blocking();
  // The task itself ended normally; the failure is the query's own result.
  ASSERT_TRUE(result.has_value() && !result->has_value());
  EXPECT_EQ(result->error().message(), "link establishment failed: link closed by remote");
  // No close packet: the endpoint is unbound, then the link id deregistered.
  EXPECT_EQ(names_from(before_close), (std::vector<std::string>{"UnbindLinkEndpoint", "DeregisterDestination"}));
  // The fake actor has really dropped the binding, not merely been asked to.
  EXPECT_FALSE(actor.fake.bindings.contains(link_id()));
}

TEST_F(Client, FailedInlineCleanupIsRetriedOnceInTheBackground) {
  auto task = start(Bytes{1});
  ASSERT_NO_FATAL_FAILURE(accept_link());
  serve_request();
  const std::size_t before_close = actor.fake.messages.size();
  // One missing answer only. The next unbind is answered as usual, so the retry can succeed.
  actor.fake.unbind_answers.push_back(std::nullopt);  // the inline unbind goes unanswered
  auto close = responder->teardown(link::CloseReason::DestinationClosed);
  deliver(pack_link_packet(link_id(), PacketType::Data, PacketContext::LinkClose, *close));
  rt.run_until_idle();
  ASSERT_TRUE(task.is_finished());
  // The first unbind is the inline attempt, which stops there without deregistering. The
  // background attempt starts again from the unbind and goes on to the deregistration, since the
  // order of the two steps is kept.
  EXPECT_EQ(names_from(before_close),
            (std::vector<std::string>{"UnbindLinkEndpoint", "UnbindLinkEndpoint", "DeregisterDestination"}));
}

TEST_F(Client, AnAbandonedQueryLeavesItsCleanupToTheGuardInTheBackground) {
  auto task = start(Bytes{1});
  ASSERT_NO_FATAL_FAILURE(accept_link());
  serve_request();
  const std::size_t before = actor.fake.messages.size();
  // Aborting ends the query while it waits for its response, so no code after that wait runs and
  // only the guard is left to clean up.
  task.abort();
  rt.run_until_idle();
  // The same two steps as after a remote close, and again no close packet.
  EXPECT_EQ(names_from(before), (std::vector<std::string>{"UnbindLinkEndpoint", "DeregisterDestination"}));
  EXPECT_FALSE(actor.fake.bindings.contains(link_id()));
}

TEST_F(Client, AQueryAbortedWhileItsBindIsInFlightStillUnbinds) {
  auto task = start(Bytes{1});
  // Aborts the query just as the actor takes up the bind. The actor still carries the bind out,
  // but the query never sees the answer, so the cleanup has to allow for a bind that succeeded.
  actor.before_handle = [&task](const TransportMessage& m) {
    if (std::holds_alternative<TransportMessage::BindLinkEndpoint>(m.value)) task.abort();
  };
  // Delivering the proof makes the client send its bind, which sets off the abort.
  ASSERT_NO_FATAL_FAILURE(accept_link());
  rt.run_until_idle();
  ASSERT_TRUE(task.is_finished());
  EXPECT_FALSE(actor.fake.bindings.contains(link_id()));
  const auto names = actor.names();
  // Needed before `names.end() - 2` may be formed.
  ASSERT_GE(names.size(), 2u);
  // Only the last two messages matter; what came before them belongs to the normal start of a
  // query.
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"UnbindLinkEndpoint", "DeregisterDestination"}));
}

// A bind the actor refuses is no transport failure: the query ends with the actor's answer, and
// the link id is deregistered without an unbind.
struct BindCase {
  // The scripted answer to the bind, and the words the client's error has to end with for it.
  transport::LinkEndpointBindResult answer;
  std::string text;
};
// GoogleTest calls this to show the parameter in its output; without it a case would appear as raw
// bytes.
void PrintTo(const BindCase& c, std::ostream* os) { *os << c.text; }

struct RefusedBind : Client, ::testing::WithParamInterface<BindCase> {};

TEST_P(RefusedBind, ReportsTheActorsAnswer) {
  // Queued before the query starts, as the bind follows as soon as the proof is delivered.
  actor.fake.bind_answers.push_back(GetParam().answer);
  auto task = start(Bytes{1});
  ASSERT_NO_FATAL_FAILURE(accept_link());
  rt.run_until_idle();
  ASSERT_TRUE(task.is_finished());
  auto result = task.join_blocking();
  ASSERT_TRUE(result.has_value() && !result->has_value());
  EXPECT_EQ(result->error().message(), "link establishment failed: Link endpoint could not be bound: " + GetParam().text);
  EXPECT_FALSE(actor.fake.bindings.contains(link_id()));
  // Nothing was bound, so there is nothing to unbind. With a conflict, an unbind would concern an
  // endpoint that is not this query's. The link id had been registered before the bind and still
  // has to go.
  EXPECT_EQ(actor.fake.count<TransportMessage::UnbindLinkEndpoint>(), 0u);
  EXPECT_EQ(actor.fake.count<TransportMessage::DeregisterDestination>(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedBind,
    ::testing::Values(BindCase{transport::LinkEndpointBindResult::Conflict{.interface_id = 9,
                                                                           .role = transport::LinkEndpointRole::Responder},
                               "Conflict { interface_id: 9, role: Responder }"},
                      BindCase{transport::LinkEndpointBindResult::InterfaceUnavailable{}, "InterfaceUnavailable"}));

TEST_F(Client, ProofThatFailsValidationIsIgnoredAndAValidOneCompletesTheHandshake) {
  auto task = start(Bytes{1});
  ASSERT_EQ(actor.link_requests.size(), 1u);
  // Built here instead of in `accept_link`, which would deliver the valid proof at once.
  responder.emplace(*link::Link::new_responder(ByteSpan(actor.link_requests[0]).subspan(wire::kHeader1Size),
                                               *service.id.get_signing_key(), service.dest, 1, rt.clock()));
  Bytes bad(responder->handshake_payload().begin(), responder->handshake_payload().end());
  // One flipped bit is enough to make the proof invalid while its length stays right.
  bad[3] ^= 0x40;
  deliver(pack_link_packet(link_id(), PacketType::Proof, PacketContext::Lrproof, bad));
  // The bad proof has had no effect: no endpoint was bound, and the query goes on waiting instead
  // of failing.
  EXPECT_TRUE(actor.fake.bindings.empty());
  // The same proof unaltered. It is accepted, so the rejected one has not used up the handshake.
  deliver(pack_link_packet(link_id(), PacketType::Proof, PacketContext::Lrproof, responder->handshake_payload()));
  EXPECT_TRUE(actor.fake.bindings.contains(link_id()));
  const link::RequestId id = serve_request();
  respond(id, Bytes{9});
  auto result = task.join_blocking();
  ASSERT_TRUE(result.has_value() && result->has_value());
}

TEST_F(Client, ResponseResourceIsIgnoredUnlessItAnswersThisRequest) {
  auto task = start(Bytes{1});
  ASSERT_NO_FATAL_FAILURE(accept_link());
  const link::RequestId id = serve_request();
  link::RequestId other = id;
  // The last byte differs here, where the first exchange test changed the first one, so the whole
  // id has to be compared.
  other[15] ^= 1;
  struct Case {
    bool is_response;
    std::optional<link::RequestId> request_id;
  };
  // Three advertisements that must be passed over: the right id without the response flag, a
  // response to another request, and a response that names no request.
  for (const Case& c : {Case{false, id}, Case{true, other}, Case{true, std::nullopt}}) {
    protocol::ResourceAdvertisement adv;
    adv.transfer_size = 100;
    adv.data_size = 80;
    // The fields describe a small transfer in a single part that would be acceptable in itself, so
    // it can only be ignored for its flag or its request id.
    adv.part_count = 1;
    adv.resource_hash.fill(0x33);
    adv.original_hash = adv.resource_hash;
    adv.random_hash = Bytes{1, 2, 3, 4};
    adv.flags.encrypted = true;
    adv.flags.is_response = c.is_response;
    if (c.request_id) adv.request_id = Bytes(c.request_id->begin(), c.request_id->end());
    adv.hashmap = Bytes{9, 9, 9, 9};
    deliver(pack_link_packet(link_id(), PacketType::Data, PacketContext::ResourceAdv, *responder->encrypt(adv.pack())));
  }
  // `serve_request` took the earlier packets, so anything returned here would have been caused by
  // the advertisements.
  EXPECT_TRUE(sent().empty());  // no part was requested
  EXPECT_FALSE(task.is_finished());
  // The query is still waiting after all three and takes an ordinary response packet.
  respond(id, Bytes{7});
  auto result = task.join_blocking();
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ(**result, Bytes{7});
}

TEST_F(Client, OnlyOneResponseResourceIsDownloadedAtATime) {
  auto task = start(Bytes{1});
  ASSERT_NO_FATAL_FAILURE(accept_link());
  const link::RequestId id = serve_request();
  // Two advertisements of different resources for this request: only the first gets a part request.
  for (std::uint8_t fill : {std::uint8_t{0x33}, std::uint8_t{0x44}}) {
    protocol::ResourceAdvertisement adv;
    adv.transfer_size = 100;
    adv.data_size = 80;
    adv.part_count = 1;
    // The fill byte is the only difference between the two advertisements, and the check below
    // finds the resource by it.
    adv.resource_hash.fill(fill);
    adv.original_hash = adv.resource_hash;
    adv.random_hash = Bytes{1, 2, 3, 4};
    adv.flags.encrypted = true;
    adv.flags.is_response = true;
    adv.request_id = Bytes(id.begin(), id.end());
    adv.hashmap = Bytes{9, 9, 9, 9};
    // The first is delivered and handled before the second one exists, so the download is under
    // way when the second arrives.
    deliver(pack_link_packet(link_id(), PacketType::Data, PacketContext::ResourceAdv, *responder->encrypt(adv.pack())));
  }
  const auto requests = sent();
  // One request for two advertisements: the second did not start a download and did not replace
  // the first.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(context_of(requests[0]), PacketContext::ResourceReq);
  // Part requests are encrypted, so the service's end of the link has to decrypt it before the
  // hash can be looked for.
  auto plain = responder->decrypt(payload_of(requests[0]));
  ASSERT_TRUE(plain.has_value());
  // The part request names the first resource, never the second.
  const auto names = [&](std::uint8_t fill) {
    const Bytes hash(protocol::ResourceHash{}.size(), fill);
    // Searches the whole plaintext, so the test does not depend on where in the request the hash
    // stands.
    return std::search(plain->begin(), plain->end(), hash.begin(), hash.end()) != plain->end();
  };
  EXPECT_TRUE(names(0x33));
  EXPECT_FALSE(names(0x44));
  EXPECT_FALSE(task.is_finished());
  // No parts will ever come, so the query is ended here rather than left to run into its timeout.
  task.abort();
  rt.run_until_idle();
}

TEST_F(Client, EndpointEndingDuringTheResponseWaitEndsIt) {
  auto task = start(Bytes{1});
  ASSERT_NO_FATAL_FAILURE(accept_link());
  serve_request();
  // The actor itself ends the endpoint, as it does when the interface disappears. The client hears
  // of it through the endpoint, not through a packet on the link.
  ASSERT_TRUE(actor.fake.end_endpoint(link_id(), transport::LinkEndpointTerminalReason::InterfaceRemoved));
  rt.run_until_idle();
  ASSERT_TRUE(task.is_finished());
  auto result = task.join_blocking();
  ASSERT_TRUE(result.has_value() && !result->has_value());
  // Only the beginning is compared, as the rest is the text of the reason.
  EXPECT_TRUE(result->error().message().starts_with("link establishment failed: link endpoint terminated: "))
      << result->error().message();
}

TEST_F(Client, IdentityWithoutSigningKeyFailsAfterTheRttPacketWithoutAClosePacket) {
  // Built from a public key alone, so it has no private half to sign with. It must be replaced
  // before the query starts.
  client.identity = std::make_shared<const identity::Identity>(
      *identity::Identity::from_public_key(identity::Identity::generate().get_public_key()));
  auto task = start(Bytes{1});
  ASSERT_NO_FATAL_FAILURE(accept_link());
  rt.run_until_idle();
  ASSERT_TRUE(task.is_finished());
  auto result = task.join_blocking();
  ASSERT_TRUE(result.has_value() && !result->has_value());
  EXPECT_EQ(result->error().message(), "local identity has no signing key (cannot identify on link)");
  auto packets = sent();
  // The handshake was completed, since the RTT packet went out, and the query stopped at the
  // identification, before any request.
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(context_of(packets[0]), PacketContext::Lrrtt);
  EXPECT_EQ(actor.fake.count<TransportMessage::SendLinkEndpointAndUnbind>(), 0u);
  // The registration under the link id is cleaned up although the link was given up without a
  // close.
  EXPECT_EQ(actor.fake.count<TransportMessage::DeregisterDestination>(), 1u);
}

TEST_F(Client, TimeoutsNameTheirStepAndStopAtTheOverallDeadline) {
  // No proof ever comes.
  const platform::Instant t0 = rt.clock().now();
  auto task = start(Bytes{1}, 3s);
  // Waiting for the task lets the runtime's clock run on until the query ends by itself.
  auto result = rt.block_on(task.join());
  ASSERT_TRUE(result.has_value() && !result->has_value());
  EXPECT_EQ(result->error().message(), "timed out waiting for link proof");
  // Finding the destination and sending the link request share the one deadline, so the total is 3
  // s and not 3 s per step.
  EXPECT_EQ(rt.clock().now(), t0 + 3s);
  rt.run_until_idle();
  // The link id was registered before the wait for the proof, so a timeout there has to remove it
  // again.
  EXPECT_EQ(actor.fake.count<TransportMessage::DeregisterDestination>(), 1u);

  // The link request is never admitted.
  actor.link_requests.clear();
  // An empty answer means that the actor never replies to the link request, which the client
  // reports as the transport being unavailable.
  actor.link_request_answers.push_back(std::nullopt);
  auto refused = rt.block_on(client.query(service.name, service.id.hash(), "/echo", Bytes{}, 2s, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "link request admission failed: " +
                                           transport::LinkRequestDispatchError(
                                               transport::LinkRequestDispatchError::TransportUnavailable{})
                                               .message());
}

TEST_F(Client, UnknownDestinationTimesOutAtTheDeadlineAfterOnePathRequest) {
  service.dest.bytes[0] ^= 1;  // the actor knows nothing under the name asked for
  const platform::Instant t0 = rt.clock().now();
  auto result = rt.block_on(client.query("cvntest.nobody", service.id.hash(), "/echo", Bytes{}, 1s, 1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "timed out waiting for destination resolution");
  EXPECT_EQ(rt.clock().now(), t0 + 1s);
  EXPECT_EQ(actor.path_request_times.size(), 1u);
  // With fewer than three recalls the loop below would have nothing to compare.
  ASSERT_GE(actor.recall_times.size(), 3u);
  // Starts at 2 because the second recall follows the first without a pause, with only the path
  // request between them.
  for (std::size_t i = 2; i < actor.recall_times.size(); ++i) {
    EXPECT_EQ(actor.recall_times[i] - actor.recall_times[i - 1], 50ms) << i;
  }
  // 1 s is a multiple of 50 ms, so the last regular poll falls on the deadline itself.
  EXPECT_EQ(actor.recall_times.back(), t0 + 1s);
  EXPECT_TRUE(actor.link_requests.empty());
  // The client registers nothing before it has a link id, and it never got that far.
  EXPECT_EQ(actor.fake.count<TransportMessage::RegisterDestination>(), 0u);
}

TEST_F(Client, UnrepresentableTimeoutFailsAtOnceAndAZeroTimeoutIsTheOverallQuery) {
  // The deadline cannot be expressed as an instant, so the query fails before its first step.
  auto result = rt.block_on(client.query(service.name, service.id.hash(), "/echo", Bytes{}, platform::max_duration(), 1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "link establishment failed: unrepresentable timeout");
  // A deadline that has already been reached is reported as the overall query, not as the step
  // that would have come first.
  auto zero = rt.block_on(client.query(service.name, service.id.hash(), "/echo", Bytes{}, 0s, 1));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "timed out waiting for overall query");
  rt.run_until_idle();
  // Neither call sent the actor a single message.
  EXPECT_TRUE(actor.trace.empty());
}

TEST(LinkClientErrorText, EveryVariantHasItsText) {
  EXPECT_EQ(LinkClientError(LinkClientError::IdentityUnknown{}).message(),
            "could not discover remote identity public key for destination");
  EXPECT_EQ(LinkClientError(LinkClientError::TransportUnavailable{}).message(), "transport channel closed or full");
  EXPECT_EQ(LinkClientError(LinkClientError::ProofInvalid{"verify key: x"}).message(),
            "link proof validation failed: verify key: x");
  EXPECT_EQ(LinkClientError(LinkClientError::UnexpectedResponse{"y"}).message(), "unexpected response from remote: y");
  // The resolver's error keeps its step name when it is turned into a client error.
  EXPECT_EQ(link_client::map_destination_resolve_error(DestinationResolveError::UnexpectedResponse{"path drop"}).message(),
            "unexpected response from remote: path drop");
  EXPECT_EQ(link_client::build_data_packet(wire::LinkId{}, PacketContext::Request, Bytes{1})[0], 0x0C);
  EXPECT_EQ(link_client::build_proof_packet(wire::LinkId{}, PacketContext::ResourcePrf, Bytes{1})[0], 0x0F);
  EXPECT_EQ(link_client::build_link_request_packet(wire::DestHash{}, Bytes{1})[0], 0x02);
  // One payload byte makes 20 in all, so the header in front of it is 19 bytes long.
  EXPECT_EQ(link_client::build_data_packet(wire::LinkId{}, PacketContext::Request, Bytes{1}).size(), 20u);
}

// ------------------------------------------------------------------ two nodes over loopback TCP

asio::awaitable<std::expected<interface::InterfaceHandle, interface::InterfaceError>> tcp_server(
    std::uint16_t port, transport::TransportMessageSender main, interface::AcceptedSender accepted) {
  // Shared and atomic because the server keeps using the counter after this coroutine has
  // returned.
  auto ids = std::make_shared<std::atomic<std::uint64_t>>(10);
  co_return co_await interface::tcp::spawn_tcp_server(interface::TcpServerConfig("srv", "127.0.0.1", port),
                                                      std::move(ids), std::move(main), std::move(accepted), 1,
                                                      platform::Runtime::current()->clock());
}

// Nothing is awaited here. It is still a coroutine so that it runs inside the runtime, where
// `Runtime::current()` is set.
asio::awaitable<std::expected<interface::InterfaceHandle, interface::InterfaceError>> tcp_client(
    std::uint16_t port, transport::TransportMessageSender main) {
  co_return interface::tcp::spawn_tcp_client(interface::TcpClientConfig("cli", "127.0.0.1", port), 1, std::move(main),
                                             platform::Runtime::current()->clock());
}

// A (service, link manager, TCP server) and B (client, TCP client), each with its own actor.
struct TwoNodes : ::testing::Test {
  // First, so that it outlives the other members: both actors take their clock from it, and the
  // tasks run on it.
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 43}};
  transport::TransportActor::Created a = transport::TransportActor::create_with_capacity(4096, 100'000, rt.clock());
  transport::TransportActor::Created b = transport::TransportActor::create_with_capacity(4096, 100'000, rt.clock());
  // Read before `b.actor` moves into its task. It stays valid while that task exists and lets a
  // test look into B's tables.
  transport::TransportActor* b_actor = b.actor.get();
  transport::TransportMessageSender a_main = a.sender;
  transport::TransportMessageSender b_main = b.sender;
  std::vector<platform::JoinHandle<void>> tasks;
  std::vector<interface::InterfaceHandle> interfaces;
  Service service;

  void SetUp() override {
    tasks.push_back(rt.spawn(transport::TransportActor::run(std::move(a.actor))));
    tasks.push_back(rt.spawn(transport::TransportActor::run(std::move(b.actor))));
    // The server reports each accepted connection through this channel, as an interface handle of
    // its own.
    auto [acc_tx, acc_rx] = platform::mpsc::channel<interface::InterfaceHandle>(interface::kAcceptedChannelCapacity).value();
    const std::uint16_t port = rt.block_on(test::free_tcp_port());
    // The listener has to be up and registered before the client connects to its port.
    auto listener = rt.block_on(tcp_server(port, a_main, acc_tx));
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    ASSERT_TRUE(test::register_handle(a_main, *listener));
    auto cli = rt.block_on(tcp_client(port, b_main));
    ASSERT_TRUE(cli.has_value()) << cli.error().message();
    ASSERT_TRUE(test::register_handle(b_main, *cli));
    // A's end of the connection is neither the listener nor known in advance; it comes out of the
    // accept channel.
    std::optional<interface::InterfaceHandle> child;
    // Waits for both ends: A has accepted the connection and B's client says it is online. Before
    // that, a packet could find no connection to travel on.
    ASSERT_TRUE(rt.run_until(
        [&] {
          if (auto h = acc_rx.try_recv()) child.emplace(std::move(*h));
          return child.has_value() && cli->online->load();
        },
        1ms));
    // Without this, A's actor would not know the interface that B's packets arrive on.
    ASSERT_TRUE(test::register_handle(a_main, *child));
    // The fixture keeps the handles, as their tasks must run for the whole test and be aborted in
    // `TearDown`.
    interfaces.push_back(std::move(*listener));
    interfaces.push_back(std::move(*child));
    interfaces.push_back(std::move(*cli));

    // The destination is registered with the actor first, and the manager takes over the receiving
    // end of its events.
    auto events = link_manager::register_destination(a_main, service.dest, service.name);
    auto manager = LinkManager::with_destination(a_main, std::move(events), service.id, service.name,
                                                 service.id.get_signing_key(), rt.clock());
    // "/echo" answers with the request's data; "fill:<n>" asks for n bytes instead.
    ASSERT_TRUE(manager->register_request_handler_boxed(
        "/echo", request_policy::kAllowAll, {}, 0, [](DestinationRequest request) {
          const std::string asked(request.data.begin(), request.data.end());
          // `substr(5)` cuts off "fill:", so "fill:1000000" answers with a million bytes of the
          // known pattern.
          if (asked.starts_with("fill:")) return RequestOutcome{RequestOutcome::Response{opaque(std::stoul(asked.substr(5)))}};
          return RequestOutcome{RequestOutcome::Response{std::move(request.data)}};
        }));
    // This concerns resources sent to the manager; large answers still go out as resources, as the
    // tests show.
    manager->set_resource_strategy(resource_strategy::kAcceptNone);
    tasks.push_back(LinkManager::spawn(rt, std::move(manager)));
    rt.run_until_idle();
  }

  void TearDown() override {
    (void)a_main.try_send(TransportMessage::Shutdown{});
    (void)b_main.try_send(TransportMessage::Shutdown{});
    // The connections are ended first, then the actors and the manager.
    for (auto& i : interfaces) i.task.abort();
    for (auto& t : tasks) t.abort();
    // Aborted tasks need one more run to unwind, while the members they refer to still exist.
    rt.run_until_idle();
  }

  QueryResult query(LinkClient& client, const std::string& data) {
    // Both nodes share one runtime, so waiting here for the client also drives the server, the
    // manager and both actors.
    return rt.block_on(client.query(service.name, service.id.hash(), "/echo", bytes_of(data),
                                    120s, 8));
  }

  // B's actor holds nothing for the client any more (its task is idle while the test looks).
  void expect_nothing_left_on_b(std::size_t addresses_before) {
    // B's actor may work off the final send only after the query has returned, so this waits
    // rather than checks at once.
    ASSERT_TRUE(rt.run_until([&] { return b_actor->local.addresses.size() == addresses_before; }, 5s));
    EXPECT_TRUE(b_actor->link_endpoints.empty());
    // Each address had one sender before the query, so the same number serves for both tables.
    EXPECT_TRUE(b_actor->local.senders.size() == addresses_before);
  }
};

TEST_F(TwoNodes, QueryGetsAShortAnswerAsAPacketAndALargeOneAsAResource) {
  LinkClient client(b_main, identity::Identity::generate(), rt.clock());
  // Counted when the set-up is complete; a query has to bring the table back to this size.
  const std::size_t addresses = b_actor->local.addresses.size();

  auto small = query(client, "0123456789");
  ASSERT_TRUE(small.has_value()) << small.error().message();
  EXPECT_EQ(*small, bytes_of("0123456789"));
  expect_nothing_left_on_b(addresses);

  // The same client again: each query opens and closes a link of its own, so nothing carries over
  // from the first.
  auto large = query(client, "fill:1000000");
  ASSERT_TRUE(large.has_value()) << large.error().message();
  // Comparing the whole content also shows that the parts were put together in the right order.
  EXPECT_EQ(*large, opaque(1'000'000));
  expect_nothing_left_on_b(addresses);
}

TEST_F(TwoNodes, SplitResponseIsNotDecodedAsAResponse) {
  LinkClient client(b_main, identity::Identity::generate(), rt.clock());
  const std::size_t addresses = b_actor->local.addresses.size();
  // 2 MiB, against the 1,000,000 bytes that arrive in one piece above: this answer is sent split,
  // and the client takes what it receives for a response that cannot be decoded.
  auto split = query(client, "fill:2097152");
  ASSERT_FALSE(split.has_value());
  EXPECT_TRUE(split.error().message().starts_with("encryption failure on link: resource response decode: "))
      << split.error().message();
  // The failed query cleans up as fully as a successful one.
  expect_nothing_left_on_b(addresses);
}

// ------------------------------------------------------------------ two nodes over a lossy path

// Two routing actors whose interfaces are joined by a path that loses every tenth packet (both
// directions counted together). A registered manager on A serves "/echo"; B's client asks for an
// answer large enough to come as a resource, so lost parts and part requests must be asked again.
struct LossyPath : ::testing::Test {
  static constexpr std::uint64_t kIfaceA = 21;
  static constexpr std::uint64_t kIfaceB = 22;
  static constexpr std::size_t kLossEvery = 10;

  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 47}};
  transport::TransportActor::Created a = transport::TransportActor::create_with_capacity(4096, 100'000, rt.clock());
  transport::TransportActor::Created b = transport::TransportActor::create_with_capacity(4096, 100'000, rt.clock());
  transport::TransportMessageSender a_main = a.sender;
  transport::TransportMessageSender b_main = b.sender;
  // The queue has to hold what the actor sends between two rounds of `carry`, so that packets are
  // lost only by the counting rule below.
  test::FakeInterface a_iface{kIfaceA, a_main, test::FakeInterface::Options{.name = "a", .queue_capacity = 512}};
  test::FakeInterface b_iface{kIfaceB, b_main, test::FakeInterface::Options{.name = "b", .queue_capacity = 512}};
  std::vector<platform::JoinHandle<void>> tasks;
  Service service;
  // Shared by both directions, so which packets are lost depends on the traffic as a whole and not
  // on one side's sends.
  std::size_t carried = 0;
  std::vector<PacketContext> lost;

  void across(test::FakeInterface& from, test::FakeInterface& to) {
    for (const auto& packet : from.take_sent()) {
      // Counts first, then tests: the 10th, 20th and 30th packets are lost, and so on, and the
      // others are handed to the other side.
      if (++carried % kLossEvery == 0) {
        auto parsed = wire::PacketHeader::unpack(*packet);
        // Remembers what kind of packet was lost, for the checks and the failure text. One that
        // does not parse is counted as None.
        lost.push_back(parsed ? parsed->first.context : PacketContext::None);
        continue;
      }
      auto main = to.sender().main_sender();
      (void)main.try_send(to.inbound(*packet));
    }
  }

  // Never returns; only the abort in `TearDown` ends it. It uses the fixture through a plain
  // pointer, so it must be gone before the fixture is.
  static asio::awaitable<void> carry(LossyPath* self) {
    for (;;) {
      // Packets handed over here are only queued for the other actor. It handles them while this
      // task sleeps, so an answer travels back in a later round.
      self->across(self->a_iface, self->b_iface);
      self->across(self->b_iface, self->a_iface);
      // The pause gives the actors and the manager their turn, and it lets the clock move on so
      // that retry timers can fire.
      co_await platform::sleep(1ms, self->rt.clock());
    }
  }

  void register_interface(transport::TransportMessageSender main, const test::FakeInterface& iface) {
    transport::InterfaceEntry entry = iface.entry();
    // Without ingress control, loss on the path is the one thing that keeps packets from arriving.
    entry.ingress = transport::IngressController::disabled(rt.clock());
    ASSERT_TRUE(main.try_send(TransportMessage{TransportMessage::RegisterInterface{std::move(entry)}}));
  }

  void SetUp() override {
    tasks.push_back(rt.spawn(transport::TransportActor::run(std::move(a.actor))));
    tasks.push_back(rt.spawn(transport::TransportActor::run(std::move(b.actor))));
    register_interface(a_main, a_iface);
    register_interface(b_main, b_iface);
    auto events = link_manager::register_destination(a_main, service.dest, service.name);
    auto manager = LinkManager::with_destination(a_main, std::move(events), service.id, service.name,
                                                 service.id.get_signing_key(), rt.clock());
    ASSERT_TRUE(manager->register_request_handler_boxed(
        "/echo", request_policy::kAllowAll, {}, 0, [](DestinationRequest request) {
          const std::string asked(request.data.begin(), request.data.end());
          // Expects every request to be "fill:<n>"; there is no plain echo in this fixture.
          return RequestOutcome{RequestOutcome::Response{opaque(std::stoul(asked.substr(5)))}};
        }));
    manager->set_resource_strategy(resource_strategy::kAcceptNone);
    tasks.push_back(LinkManager::spawn(rt, std::move(manager)));
    // Started last, when both interfaces have been registered and the manager is there to answer.
    tasks.push_back(rt.spawn(carry(this)));
    rt.run_until_idle();
  }

  void TearDown() override {
    // Includes the endless carrying task, which could otherwise still touch the two interfaces
    // while the fixture is being destroyed.
    for (auto& t : tasks) t.abort();
    rt.run_until_idle();
  }
};

TEST_F(LossyPath, QueryCompletesWhenEveryTenthPacketIsLost) {
  LinkClient client(b_main, identity::Identity::generate(), rt.clock());
  // 30000 bytes need many parts, so that losing every tenth packet is bound to hit the transfer
  // and not just the handshake.
  auto answer = rt.block_on(client.query(service.name, service.id.hash(), "/echo", bytes_of("fill:30000"), 120s, 1));
  std::string lost_contexts;
  // Collected before the checks, so that a failure shows which kinds of packet went missing.
  for (const PacketContext c : lost) lost_contexts += wire::to_string(c) + std::string(" ");
  ASSERT_TRUE(answer.has_value()) << answer.error().message() << "; lost: " << lost_contexts;
  EXPECT_EQ(*answer, opaque(30000));
  // Five losses mean that at least 50 packets were carried, so the rule really came into play.
  EXPECT_GE(lost.size(), 5u) << lost_contexts;
  // At least one part of the resource itself was dropped. As the answer above is complete, that
  // part must have been sent a second time.
  EXPECT_NE(std::find(lost.begin(), lost.end(), PacketContext::Resource), lost.end())
      << "a lost part was asked for again: " << lost_contexts;
}

}  // namespace
}  // namespace cvn::linkengine::link_client_test
