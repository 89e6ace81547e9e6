// Requests, deferred answers, link timers and resources on a link manager's links, checked against
// a remote peer that holds the real initiator link and runs its own resource transfers.
#include "cvn/linkengine/link_manager.hpp"

#include "link_manager_fixture.hpp"

#include "cvn/crypto/random.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/protocol/resource_control.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/test/link_peer.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <future>
#include <array>
#include <string>
#include <vector>

namespace cvn::linkengine::link_manager_requests_test {
namespace {

using namespace std::chrono_literals;
using platform::log::MemorySink;
using protocol::TransferAction;
using transport::DestinationEvent;
using transport::TransportMessage;
using wire::PacketContext;
using wire::PacketType;

using namespace link_manager_fixture;

// ---------------------------------------------------------------- resources both ways

struct SizeCase {
  // GoogleTest puts this after the test's name, through the lambda at the end of the
  // instantiation, so each entry must be unique and hold nothing but letters, digits and
  // underscores.
  std::string name;
  // A function rather than a number, because the MDU is known only once the test has a link to
  // ask; entries with a fixed size ignore the argument.
  std::function<std::size_t(std::size_t mdu)> size;
};

// Holds no state of its own: each test builds a fresh Managed, so no link, event or transfer
// carries over from one size to the next.
class LinkManagerResourceSizes : public ::testing::TestWithParam<SizeCase> {};

// The peer offers the data, and pump() then carries packets between the two sides until the
// transfer has run. Success is checked at both ends: the peer holds the proof, and the manager has
// put the bytes on its completion channel.
TEST_P(LinkManagerResourceSizes, PeerToManagerCompletesWithTheSameBytes) {
  Managed m;
  const Bytes data = random_bytes(GetParam().size(m.active()->link.mdu()));
  PeerResources peer(m, 0);
  peer.offer(data);
  peer.pump();
  EXPECT_TRUE(peer.proven) << "the manager proved the resource";
  auto completion = m.completions.second.try_recv();
  ASSERT_TRUE(completion.has_value());
  // Digests are compared instead of the buffers, so a mismatch in the largest case does not print
  // a megabyte of bytes.
  EXPECT_EQ(crypto::sha256(completion->data), crypto::sha256(data));
  EXPECT_EQ(completion->link_id, m.link_id());
  // A second read must find nothing, as a resource is handed to the application once even though
  // several packets made it up.
  EXPECT_FALSE(m.completions.second.try_recv().has_value());
  expect_completed_run(m.events(), false, !data.empty());
  // Both records of the transfer have to go: the entry on the link and the manager's own lifecycle
  // entry. A leftover in either would outlive the finished resource.
  EXPECT_TRUE(m.active()->inbound_transfers.empty());
  EXPECT_TRUE(m.manager->inbound_lifecycles.empty());
}

// The same sizes in the other direction. The manager starts the transfer itself, and the peer's
// proof comes back to it during pump(), which is what ends the outbound entry and fills the proof
// channel.
TEST_P(LinkManagerResourceSizes, ManagerToPeerIsProvenOnce) {
  Managed m;
  auto [proof_tx, proof_rx] = platform::mpsc::channel<LinkResourceProof>(4).value();
  // Installed before the transfer starts, so that the channel is in place by the time the proof
  // arrives inside pump().
  m.manager->resource_proof_tx = std::move(proof_tx);
  const Bytes data = random_bytes(GetParam().size(m.active()->link.mdu()));
  PeerResources peer(m, 0);
  auto started = m.manager->start_resource_transfer_inner(m.link_id(), outbound_data(data));
  ASSERT_TRUE(started.has_value());
  peer.pump();
  ASSERT_TRUE(peer.received.has_value());
  EXPECT_EQ(crypto::sha256(*peer.received), crypto::sha256(data));
  expect_completed_run(m.events(), true, !data.empty());
  auto proof = proof_rx.try_recv();
  ASSERT_TRUE(proof.has_value());
  // The proof carries the hash that the start call returned, which is how a caller with several
  // transfers on one link matches proofs to starts.
  EXPECT_EQ(*proof, (LinkResourceProof{m.link_id(), *started}));
  EXPECT_TRUE(m.active()->outbound_transfers.empty());
}

// The sizes sit at the edges: no data, the least data, one byte more than the MDU, and 1048575
// bytes, the most that still travels as one segment. One byte more is split, as the segment test
// below shows.
INSTANTIATE_TEST_SUITE_P(Table, LinkManagerResourceSizes,
                         ::testing::Values(SizeCase{"Empty", [](std::size_t) { return std::size_t{0}; }},
                                           SizeCase{"OneByte", [](std::size_t) { return std::size_t{1}; }},
                                           SizeCase{"MduPlusOne", [](std::size_t mdu) { return mdu + 1; }},
                                           SizeCase{"LargestSingle", [](std::size_t) { return std::size_t{1048575}; }}),
                         [](const auto& info) { return info.param.name; });

// Finds the exact size at which a resource is split, and checks how a split one is stored: the
// segment being sent is in outbound_transfers, the rest wait in queued_segments under the hash
// returned to the caller.
TEST(LinkManagerResources, OneResourceUpToTheLimitAndSegmentsAbove) {
  struct Case {
    std::size_t data;
    std::optional<Bytes> metadata;
    std::uint64_t segments;
  };
  // Metadata counts towards the limit with three bytes on top of its own length. Three bytes of it
  // cost six, so 1048569 + 6 = 1048575 still fits one segment, while 1048570 + 6 = 1048576 needs
  // two.
  for (const Case& c : {Case{1048575, std::nullopt, 1}, Case{1048576, std::nullopt, 2},
                        Case{1048575 - 6, Bytes(3, 2), 1}, Case{1048575 - 5, Bytes(3, 2), 2}}) {
    Managed m;
    auto started = m.manager->start_resource_transfer_inner(m.link_id(), outbound_data(Bytes(c.data, 1), c.metadata));
    ASSERT_TRUE(started.has_value()) << c.data;
    auto events = m.events();
    ASSERT_EQ(events.size(), 1u);
    // std::get throws if the event is of another kind, so this line also checks that the event is
    // a Started.
    EXPECT_EQ(std::get<LinkResourceEvent::Started>(events.front().value).segments, c.segments) << c.data;
    EXPECT_EQ(events.front().resource, *started);
    ASSERT_EQ(m.active()->outbound_transfers.size(), 1u) << "one segment is advertised at a time";
    const auto& sending = m.active()->outbound_transfers.begin()->second;
    EXPECT_EQ(sending.resource().flags.split, c.segments > 1);
    // The map has one entry for each split resource, not one for each segment, so its size is 1
    // here however many segments wait. The number of waiting segments is checked below.
    EXPECT_EQ(m.active()->queued_segments.size(), c.segments > 1 ? 1u : 0u);
    if (c.segments > 1) {
      EXPECT_EQ(*started, *sending.resource().whole_data_hash) << "named by the whole resource's hash";
      // The first segment has already left the queue to be advertised, so a resource of 2 segments
      // has 1 waiting.
      EXPECT_EQ(m.active()->queued_segments.at(*started).size(), c.segments - 1);
    } else {
      // Without a split there is no separate name for the whole: the single segment's own resource
      // hash is what the caller gets.
      EXPECT_EQ(*started, sending.resource().resource_hash);
    }
  }
}

// Each part's log names what the transfer made of it.
TEST(LinkManagerResources, PartLogNamesTheTransfersAction) {
  // The log records are read after the transfer has finished, so they cover its parts from first
  // to last.
  Managed m;
  PeerResources peer(m, 0);
  // Three MDUs of data cannot fit one part, so there are parts that leave the transfer incomplete
  // as well as the one that ends it.
  peer.offer(random_bytes(3 * m.active()->link.mdu()));
  peer.pump();
  ASSERT_TRUE(peer.proven);
  std::vector<std::string> actions;
  for (const auto& record : m.sink.records()) {
    // The message must match to the character, dash included. A record without the field yields an
    // empty string, which the loop at the end rejects, so a lost field fails the test.
    if (record.message == "resource part received — action") actions.push_back(record.field("action").value_or(""));
  }
  // Must stop the test when nothing was logged, because back() on an empty vector is undefined.
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back(), "Complete");
  for (const auto& action : actions) EXPECT_TRUE(action == "None" || action == "Complete") << action;
}

// Tells apart two ways of not taking a resource. With kAcceptNone the manager stays silent, while
// with kAcceptApp a refusal, or the lack of a handler to ask, sends the peer a cancel so that it
// need not wait.
TEST(LinkManagerResources, PolicyDecidesOrdinaryAdvertisements) {
  struct Case {
    std::uint8_t strategy;
    std::optional<bool> app_answer;  // none: no accept handler
    // Whether the manager asks for the resource's parts, which is how acceptance shows on the
    // wire.
    bool accepted;
    // Whether the peer is told of the refusal by a ResourceRcl packet.
    bool cancel;
  };
  for (const Case c : {Case{resource_strategy::kAcceptNone, std::nullopt, false, false},
                       Case{resource_strategy::kAcceptApp, std::nullopt, false, true},
                       Case{resource_strategy::kAcceptApp, false, false, true},
                       Case{resource_strategy::kAcceptApp, true, true, false},
                       Case{resource_strategy::kAcceptAll, std::nullopt, true, false}}) {
    Managed m;
    m.manager->resource_strategy = c.strategy;
    if (c.app_answer) {
      // The handler keeps its own copy of the answer, so it does not depend on the loop's case
      // object.
      const bool answer = *c.app_answer;
      m.manager->resource_accept_handler = [answer](const wire::LinkId&, const protocol::ResourceAdvertisement&) {
        return answer;
      };
    }
    PeerResources peer(m, 0);
    peer.offer(random_bytes(100));
    // The peer is not pumped, so these packets are the manager's direct reaction to the
    // advertisement and the transfer goes no further.
    auto sent = m.take_sent();
    bool requested = false;
    bool cancelled = false;
    for (const auto& p : sent) {
      requested = requested || header_of(p)->context == PacketContext::ResourceReq;
      cancelled = cancelled || header_of(p)->context == PacketContext::ResourceRcl;
    }
    EXPECT_EQ(requested, c.accepted) << int(c.strategy);
    EXPECT_EQ(cancelled, c.cancel) << int(c.strategy);
    // The one event of an accepted resource is its start. A refused one leaves no event at all, so
    // a listener never sees a resource end that it did not see begin.
    EXPECT_EQ(m.events().size(), c.accepted ? 1u : 0u) << "only an accepted resource starts";
  }
}

// An advertisement marked as carrying a request is judged by accept_request_resources. When that
// is off, the manager asks for no parts, so the request's bytes never cross the link.
TEST(LinkManagerResources, RequestResourcesCanBeRefusedUnread) {
  for (const bool accept : {true, false}) {
    Managed m;
    // Installed in both runs, so the flag set below is the only thing that differs between them.
    m.manager->request_handler = [](const wire::LinkId&, const link::PathHash&, Bytes) -> std::optional<Bytes> {
      return Bytes{1};
    };
    m.manager->accept_request_resources = accept;
    PeerResources peer(m, 0);
    // The resource is built by hand instead of through offer(), since the advertisement has to be
    // altered before it leaves. It is encrypted with the link's session keys, like any other
    // resource of this link.
    auto resources = protocol::MultiSegmentOutbound::with_options(random_bytes(100), false, std::nullopt,
                                                                  std::nullopt, false,
                                                                  protocol::link_encryptor(*peer.link().session_keys()));
    ASSERT_TRUE(resources.has_value() && resources->size() == 1u);
    protocol::ResourceAdvertisement adv = resources->front().advertisement();
    // The flag and the id together mark the resource as a request. Only the advertisement matters
    // here, because the test stops at the manager's first reaction.
    adv.flags.is_request = true;
    adv.request_id = Bytes(16, 7);
    // Drops what the link's setup logged, so the count below belongs to this advertisement alone.
    m.sink.clear();
    peer.send(TransferAction::SendAdvertisement{adv.pack()});
    bool requested = false;
    for (const auto& p : m.take_sent()) requested = requested || header_of(p)->context == PacketContext::ResourceReq;
    EXPECT_EQ(requested, accept);
    EXPECT_EQ(m.sink.count("ignoring inbound request-resource by policy"), accept ? 0u : 1u);
  }
}

// A repeated advertisement, as a peer sends when it has heard no answer, must neither restart the
// running transfer nor open a second one beside it.
TEST(LinkManagerResources, DuplicateAdvertisementIsIgnored) {
  Managed m;
  PeerResources peer(m, 0);
  peer.offer(random_bytes(3000));
  ASSERT_EQ(m.active()->inbound_transfers.size(), 1u);
  // Taken from the peer's live transfer, so it names the same resource as the first one; a fresh
  // offer would have another hash and would not be a duplicate.
  auto again = protocol::ResourceAdvertisement(peer.outbound->resource().advertisement());
  peer.send(TransferAction::SendAdvertisement{again.pack()});
  EXPECT_EQ(m.sink.count("ignoring duplicate active Resource advertisement"), 1u);
  EXPECT_EQ(m.events().size(), 1u) << "one Started, nothing for the repeat";
}

// Puts one transfer in each direction on the link and closes it under them. Each must end with its
// own Concluded event, or a listener would wait for a result that can no longer come.
TEST(LinkManagerResources, ClosingTheLinkFailsItsResourcesWithTheReason) {
  Managed m;
  PeerResources peer(m, 0);
  peer.offer(random_bytes(5000));
  ASSERT_TRUE(m.manager->start_resource_transfer_inner(m.link_id(), outbound_data(random_bytes(5000))).has_value());
  (void)m.events();
  ASSERT_TRUE(m.manager->close_active_link_inner(m.link_id(), link::CloseReason::InitiatorClosed, false, false));
  auto events = m.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    const auto* concluded = std::get_if<LinkResourceEvent::Concluded>(&e.value);
    ASSERT_NE(concluded, nullptr);
    const auto* failed = std::get_if<LinkResourceConclusion::Failed>(&concluded->conclusion.value);
    ASSERT_NE(failed, nullptr);
    // The reason is the fixed prefix followed by the name of the close reason, and is the same for
    // the inbound and the outbound transfer.
    EXPECT_EQ(failed->reason, "link closed: InitiatorClosed");
  }
  EXPECT_TRUE(m.manager->inbound_lifecycles.empty());
}

// ---------------------------------------------------------------- requests answered at once

TEST(LinkManagerRequests, ResponseIsOnePacketUpToTheMduAndAResourceAbove) {
  // With 0 the packed response just fits one packet; with 1 it is a byte too long and has to
  // travel as a resource.
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    Managed m;
    // Packing adds framing around the bytes, so the search starts at the MDU and steps down until
    // the packed form fits. The first n that fits is the largest, and so n + 1 is already too
    // long.
    const std::size_t mdu = m.active()->link.mdu();
    // The response whose packed form is exactly the MDU, plus `extra`.
    std::size_t n = mdu;
    while (link::Link::pack_response({}, opaque_bytes(n))->size() > mdu) --n;
    const Bytes response = opaque_bytes(n + extra);
    m.manager->request_handlers[path_hash("/echo")] =
        handler_for("/echo", RegisteredRequestHandler::Immediate([response](DestinationRequest) {
                      return RequestOutcome{RequestOutcome::Response{response}};
                    }));
    const link::RequestId id = m.request("/echo", text("hello"));
    PeerResources peer(m, 0);
    // Sorts what the manager sent: an ordinary packet lands in others, while an advertisement is
    // followed through until the resource's bytes are in received.
    peer.pump();
    std::optional<link::ParsedResponse> got;
    if (extra == 0) {
      ASSERT_EQ(peer.others.size(), 1u);
      EXPECT_EQ(header_of(peer.others[0])->context, PacketContext::Response);
      // A response packet is still encrypted for the link. The resource's bytes in the other
      // branch were decrypted by the transfer, so they go to the plaintext parser instead; both
      // give the same parsed response.
      got = *peer.link().handle_response(payload_of(peer.others[0]));
      EXPECT_FALSE(peer.advertisement.has_value());
    } else {
      ASSERT_TRUE(peer.advertisement.has_value()) << "a resource above the MDU";
      EXPECT_TRUE(peer.advertisement->flags.is_response);
      // The advertisement already names the request, so the requester can match the resource
      // before any part of it has arrived.
      EXPECT_EQ(*peer.advertisement->request_id, Bytes(id.begin(), id.end()));
      ASSERT_TRUE(peer.received.has_value());
      got = *peer.link().handle_response_plaintext(*peer.received);
    }
    EXPECT_EQ(got->request_id, id);
    EXPECT_EQ(got->data, response);
  }
}

// Runs one request against each policy. The caller's identity counts only for the list policy, and
// there it must have been proven on this link; a denied request is logged and gets no packet back.
TEST(LinkManagerRequests, PolicyDecidesWhoIsAnswered) {
  struct Case {
    std::string name;
    std::uint8_t policy;
    bool identify;
    bool listed;
    // An allow list with no entries admits nobody; it does not mean that the list is switched off.
    bool empty_list;
    bool answered;
  };
  // In the "anonymous" case the caller's hash is on the list, but the caller never identifies
  // itself on the link, so there is nothing to look up and the request is denied.
  for (const Case& c : {Case{"none", request_policy::kAllowNone, true, true, false, false},
                        Case{"all", request_policy::kAllowAll, false, false, false, true},
                        Case{"listed", request_policy::kAllowList, true, true, false, true},
                        Case{"unlisted", request_policy::kAllowList, true, false, false, false},
                        Case{"anonymous", request_policy::kAllowList, false, true, false, false},
                        Case{"empty list", request_policy::kAllowList, true, true, true, false}}) {
    Managed m;
    identity::Identity caller = identity::Identity::generate();
    if (c.identify) {
      auto token = m.peer().link().identify(caller.get_public_key(), *caller.get_signing_key());
      ASSERT_TRUE(token.has_value()) << c.name;
      // Has to arrive before the request, since the policy is applied when the request comes in
      // and an identity shown later would not help it.
      m.deliver(link_packet(m.link_id(), PacketType::Data, PacketContext::LinkIdentify, *token));
    }
    std::vector<wire::IdentityHash> allowed;
    // The unlisted case holds a newly generated stranger's hash, so the list is not empty and the
    // refusal comes from the lookup.
    if (!c.empty_list) allowed.push_back(c.listed ? caller.hash() : identity::Identity::generate().hash());
    int calls = 0;
    m.manager->request_handlers[path_hash("/who")] = handler_for(
        "/who",
        RegisteredRequestHandler::Immediate([&calls](DestinationRequest r) {
          ++calls;
          return RequestOutcome{RequestOutcome::Response{Bytes{r.remote_identity ? std::uint8_t{1} : std::uint8_t{0}}}};
        }),
        c.policy, allowed);
    m.request("/who", {});
    auto sent = m.take_sent();
    // The counter shows that a denied request never reaches the handler, which the lack of an
    // answer alone would not prove.
    EXPECT_EQ(calls, c.answered ? 1 : 0) << c.name;
    EXPECT_EQ(sent.size(), c.answered ? 1u : 0u) << c.name;
    if (!c.answered) {
      EXPECT_EQ(m.sink.count("link request denied by destination handler policy"), 1u) << c.name;
    }
  }
}

// A path without a registered handler goes to the catch-all. With none installed nothing is sent,
// and the request is merely logged.
TEST(LinkManagerRequests, UnknownPathGoesToTheCatchAllOrNowhere) {
  Managed m;
  m.request("/nobody", text("x"));
  EXPECT_TRUE(m.take_sent().empty());
  EXPECT_EQ(m.sink.count("link request received — no handler response"), 1u);
  // The catch-all gets the hash of the path, not its text, and has to compare hashes. Returning
  // nullopt means no answer, which differs from an answer of zero bytes.
  m.manager->request_handler = [](const wire::LinkId&, const link::PathHash& hash, Bytes data) -> std::optional<Bytes> {
    if (hash != path_hash("/any")) return std::nullopt;
    data.push_back('!');
    return data;
  };
  const link::RequestId id = m.request("/any", opaque_bytes(3));
  auto sent = m.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  auto response = m.peer().link().handle_response(payload_of(sent[0]));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->request_id, id);
  Bytes expected = opaque_bytes(3);
  expected.push_back('!');
  EXPECT_EQ(response->data, expected);
}

// Inside the running task a catch-all is queued like an immediate handler, so a catch-all that
// waits (for the routing actor) runs on the blocking pool; the answer leaves once the job is done.
TEST(LinkManagerRequests, CatchAllsInsideTheTaskWaitForTheBlockingJob) {
  // The two catch-alls differ in what they return, an optional byte string or a RequestOutcome,
  // but both have to take the way through the queue.
  for (const bool secondary : {false, true}) {
    Managed m;
    // The fixture's manager is driven directly and not by its own task, so the flag is set by hand
    // to get the queued behaviour.
    m.manager->run_handlers_off_task = true;
    int calls = 0;
    if (secondary) {
      m.manager->secondary_request_handler = [&calls](const wire::LinkId&, const link::PathHash&, Bytes data) {
        ++calls;
        return RequestOutcome{RequestOutcome::Response{std::move(data)}};
      };
    } else {
      m.manager->request_handler = [&calls](const wire::LinkId&, const link::PathHash&, Bytes data) {
        ++calls;
        return std::optional<Bytes>(std::move(data));
      };
    }
    const link::RequestId id = m.request("/any", opaque_bytes(4));
    // The request has been taken in full, yet the handler has not run: all that exists so far is
    // one entry in pending_handler_calls.
    EXPECT_EQ(calls, 0) << secondary;
    EXPECT_TRUE(m.take_sent().empty()) << secondary;
    ASSERT_EQ(m.manager->pending_handler_calls.size(), 1u) << secondary;
    // The manager is passed as a parameter because a coroutine copies its parameters into its
    // frame. A capture would live in the temporary lambda, which is gone by the time the coroutine
    // resumes.
    auto job = m.f.rt.spawn([](LinkManager* self) -> asio::awaitable<void> {
      co_await LinkManager::run_pending_handler_calls(*self);
    }(m.manager.get()));
    m.f.rt.run_until_idle();
    EXPECT_TRUE(job.is_finished());
    EXPECT_EQ(calls, 1) << secondary;
    auto sent = m.take_sent();
    ASSERT_EQ(sent.size(), 1u) << secondary;
    auto response = m.peer().link().handle_response(payload_of(sent[0]));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->request_id, id);
    EXPECT_EQ(response->data, opaque_bytes(4));
  }
}

// A handler that waits for another task of the runtime would starve a one-thread runtime if it ran
// on the worker; the manager runs it on the blocking pool and waits for it.
TEST(LinkManagerRequests, BlockingHandlerLeavesTheWorkerFree) {
  // A single worker is what makes the test sharp. If the handler ran on it, the helper could not
  // be scheduled, the wait would run out and seen would end as 0.
  platform::Runtime rt(platform::Runtime::Options{.worker_threads = 1});
  auto [tx, rx] = platform::mpsc::channel<TransportMessage>(64).value();
  auto [events_tx, events_rx] = platform::mpsc::channel<DestinationEvent>(8).value();
  identity::Identity id = identity::Identity::generate();
  auto manager = LinkManager::with_destination(tx, std::move(events_rx), id, "cvntest.link.blocking",
                                               id.get_signing_key(), rt.clock());
  auto [started_tx, started_rx] = platform::mpsc::unbounded_channel<int>();
  // The promise is shared between the test and the helper. Its shared_future can be copied into
  // the handler, which a plain future does not allow.
  auto release = std::make_shared<std::promise<int>>();
  std::shared_future<int> released = release->get_future().share();
  // Tells the outcomes apart: -1 if the handler never ran, 0 if its wait ran out, 1 if the
  // helper's channel closed without a start, and 42 if the helper ran while the handler was
  // blocked.
  auto seen = std::make_shared<std::atomic<int>>(-1);
  // The call is queued by hand, so no link or request is needed. The handler's empty outcome asks
  // for no response, so the blank link id never has to name a real link.
  manager->pending_handler_calls.push_back(PendingHandlerCall{
      .handler =
          [started = started_tx, released, seen](DestinationRequest) mutable {
            (void)started.send(1);
            // Bounded only so that a regression fails instead of hanging.
            const bool ready = released.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
            seen->store(ready ? released.get() : 0);
            return RequestOutcome{};
          },
      .request = {},
      .link_id = wire::LinkId{},
      .request_id = {},
      .path_hash = path_hash("/wait"),
      .compression = 0});
  auto calls = rt.spawn(
      [](LinkManager* self) -> asio::awaitable<void> { co_await LinkManager::run_pending_handler_calls(*self); }(
          manager.get()));
  // Runs only while the worker is free: it answers the handler once it has started.
  auto helper = rt.spawn([](platform::mpsc::UnboundedReceiver<int> started,
                            std::shared_ptr<std::promise<int>> answer) -> asio::awaitable<void> {
    // Suspends until the handler reports its start, which leaves the worker to others. The answer
    // can therefore not be given before the handler is waiting for it or about to.
    auto first = co_await started.recv();
    answer->set_value(first ? 42 : 1);
  }(std::move(started_rx), release));
  // Joined from the test's own thread, which is not one of the runtime's workers, so blocking here
  // takes nothing away from the tasks.
  ASSERT_TRUE(calls.join_blocking().has_value());
  ASSERT_TRUE(helper.join_blocking().has_value());
  // Only the helper stores 42, and only after a start was received, so the value proves that both
  // ran at the same time.
  EXPECT_EQ(seen->load(), 42);
  EXPECT_TRUE(manager->pending_handler_calls.empty());
}

// A synchronous handler that blocks for seconds runs beside the manager's loop. On a threaded
// runtime (a real blocking handler needs a real thread), a keepalive on another link is answered
// while the handler still blocks; the handler waits at most 5 s, so a loop that waits for it ends.
TEST(LinkManagerRequests, SlowHandlerDoesNotHoldBackKeepaliveAnswersOnOtherLinks) {
  // The handler holds a blocking thread while the manager's loop goes on on a worker. Real threads
  // are needed, since the wait in the handler stops a thread and not merely a task.
  platform::Runtime rt(platform::Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  auto [tx, rx] = platform::mpsc::channel<TransportMessage>(64).value();
  auto [events_tx, events_rx] =
      platform::mpsc::channel<DestinationEvent>(link_manager_limits::kDestinationEventCapacity).value();
  identity::Identity id = identity::Identity::generate();
  const std::string name = "cvntest.link.slow";
  const wire::DestHash dest = identity::Destination::hash_from_name_and_identity(name, id.hash());
  auto manager = LinkManager::with_destination(tx, std::move(events_rx), id, name, id.get_signing_key());

  // The test plays the actor: binds are answered, every other message is kept with its reply (a
  // dropped reply would read as a refused send).
  std::vector<TransportMessage> kept;
  // Drains the manager's outgoing channel without blocking, answers the binds and returns the raw
  // packets that were attached to an interface, among which the link proofs are found.
  auto serve = [&] {
    std::vector<Bytes> attached;
    while (auto m = rx.try_recv()) {
      if (auto* bind = std::get_if<TransportMessage::BindLinkEndpoint>(&m->value)) {
        (void)std::move(bind->reply).send(transport::LinkEndpointBindResult::Bound{});
        continue;
      }
      // The bytes are copied out before the message is moved into kept on the next line; after the
      // move the pointer would refer to an emptied message.
      if (const auto* a = std::get_if<TransportMessage::OutboundAttached>(&m->value)) attached.push_back(*a->packet.raw);
      kept.push_back(std::move(*m));
    }
    return attached;
  };
  auto event = [](Bytes packet) {
    return DestinationEvent{DestinationEvent::InboundPacket{
        .raw = make_shared_bytes(std::move(packet)), .interface_id = kInterface, .metrics = {}, .owner = kOwner}};
  };
  std::vector<std::unique_ptr<test::LinkTestPeer>> peers;
  // Brings up two links by hand, one step at a time: link request, bind, proof, then the
  // round-trip packet that makes the link active. The manager has no task yet, so each step is a
  // direct call.
  for (int i = 0; i < 2; ++i) {
    peers.push_back(std::make_unique<test::LinkTestPeer>(dest, id.ed25519_public_key(), platform::system_clock()));
    test::LinkTestPeer& p = *peers.back();
    manager->handle_event(DestinationEvent{DestinationEvent::LinkRequest{
        .raw = make_shared_bytes(p.link_request_packet()), .interface_id = kInterface, .metrics = {}, .owner = kOwner}});
    // Answers the bind that the link request caused. The manager picks the answer up in
    // poll_link_endpoints(), and the proof leaves with the flush after it, so the order of these
    // calls matters.
    serve();
    manager->poll_link_endpoints();
    manager->flush_pending_link_control();
    auto proofs = serve();
    ASSERT_EQ(proofs.size(), 1u);
    auto rtt = p.accept_proof(proofs[0]);
    ASSERT_TRUE(rtt.has_value()) << rtt.error();
    manager->handle_event(event(link_packet(p.link_id(), PacketType::Data, PacketContext::Lrrtt, *rtt, 1)));
    // Stops the test if the handshake did not finish, because a request or keepalive on a link
    // that is not active would prove nothing.
    ASSERT_EQ(manager->active_links.at(p.link_id()).link.state(), link::LinkState::Active);
  }
  const wire::LinkId slow_link = peers[0]->link_id();
  const wire::LinkId other_link = peers[1]->link_id();
  // The proof just sent would make the link skip its keepalive answer as redundant.
  manager->active_links.at(other_link).link.keepalive().last_outbound.reset();

  std::promise<void> started;
  std::future<void> handler_started = started.get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto handler_returned = std::make_shared<std::atomic<bool>>(false);
  // Registered while the test still owns the manager, since the spawn below moves it into its
  // task.
  ASSERT_TRUE(manager->register_request_handler_boxed(
      "/slow", request_policy::kAllowAll, {}, 0, [&started, released, handler_returned](DestinationRequest) {
        // A promise can be set once, and a second call would throw, so the handler may run for one
        // request only.
        started.set_value();
        (void)released.wait_for(5s);
        // Stored after the wait and before the return, so a true value means that the handler no
        // longer blocks.
        handler_returned->store(true);
        return RequestOutcome{RequestOutcome::Response{Bytes{7}}};
      }));
  // From here on the task owns the manager and the test reaches it only through the event channel
  // and the messages it sends.
  auto task = LinkManager::spawn(rt, std::move(manager));

  auto request = peers[0]->link().request(text("/slow"), Bytes{}, 30s);
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(events_tx.try_send(event(link_packet(slow_link, PacketType::Data, PacketContext::Request, request->first))));
  // The keepalive is sent only after the handler is known to be running; sent earlier, it could be
  // answered before the handler had begun to block.
  ASSERT_EQ(handler_started.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(events_tx.try_send(event(link_packet(other_link, PacketType::Data, PacketContext::Keepalive, Bytes{0xFF}))));

  // Waits for the next packet the manager sends on `link` with `context`.
  auto next_send = [&](const wire::LinkId& link, PacketContext context) -> std::optional<Bytes> {
    // Blocks until a matching packet comes or the channel closes. Packets that do not match go to
    // kept and are not looked at again, so packets have to be asked for in the order in which they
    // are sent.
    while (auto m = rx.blocking_recv()) {
      std::optional<Bytes> packet;
      if (const auto* s = std::get_if<TransportMessage::SendLinkEndpoint>(&m->value)) packet = *s->packet.raw;
      kept.push_back(std::move(*m));
      if (packet && header_of(*packet)->link_id() == link && header_of(*packet)->context == context) return packet;
    }
    return std::nullopt;
  };
  auto keepalive = next_send(other_link, PacketContext::Keepalive);
  ASSERT_TRUE(keepalive.has_value());
  // 0xFF is the keepalive from the initiating side and 0xFE is the answer to it.
  EXPECT_EQ(payload_of(*keepalive)[0], 0xFE);
  // Checked before the release. Had the loop waited for the handler, the 5 s would have run out
  // first, the flag would be true and the keepalive would have come too late.
  ASSERT_FALSE(handler_returned->load()) << "the keepalive waited for the slow handler";

  release.set_value();
  auto response = next_send(slow_link, PacketContext::Response);
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(handler_returned->load());

  // Without events the manager shuts down; without the actor it gives up its endpoints' drain.
  events_tx = platform::mpsc::channel<DestinationEvent>(1).value().first;
  // Assigning a new half drops the old one and so closes the channel that the manager uses. Both
  // must be closed before the join, which would otherwise wait for a task that has no reason to
  // end.
  rx = platform::mpsc::channel<TransportMessage>(1).value().second;
  EXPECT_TRUE(task.join_blocking().has_value());
}

// Beyond the handler jobs that may run at once, calls wait in a bounded queue; a request past
// both gets no answer, and the refusals are counted.
TEST(LinkManagerRequests, HandlerCallsBeyondTheQueueBoundAreRefused) {
  // The manager has no running task, so nothing leaves the queue while requests come in, and the
  // bound is reached after an exact number of them.
  Managed m;
  m.manager->run_handlers_off_task = true;
  int calls = 0;
  m.manager->request_handler = [&calls](const wire::LinkId&, const link::PathHash&, Bytes data) {
    ++calls;
    return std::optional<Bytes>(std::move(data));
  };
  // Three more than fit, so three refusals are expected, and they must be the last three since the
  // queue takes calls until it is full.
  const std::size_t total = link_manager_limits::kQueuedHandlerCallLimit + 3;
  for (std::size_t k = 0; k < total; ++k) m.request("/any", opaque_bytes(4));
  EXPECT_EQ(m.manager->pending_handler_calls.size(), link_manager_limits::kQueuedHandlerCallLimit);
  EXPECT_EQ(m.manager->refused_handler_calls, 3u);
  // Filled inside the coroutine, between the start of the first jobs and the wait for the rest,
  // the one moment when both groups can be counted.
  std::size_t running = 0;
  std::size_t waiting = 0;
  auto job = m.f.rt.spawn([](LinkManager* self, std::size_t* running, std::size_t* waiting) -> asio::awaitable<void> {
    // Moves calls from the queue into running jobs until the job limit is reached. The handlers'
    // results come only after the coroutine suspends below.
    self->start_pending_handler_calls();
    *running = self->running_handler_calls.size();
    *waiting = self->pending_handler_calls.size();
    co_await LinkManager::run_pending_handler_calls(*self);
  }(m.manager.get(), &running, &waiting));
  m.f.rt.run_until_idle();
  EXPECT_TRUE(job.is_finished());
  EXPECT_EQ(running, link_manager_limits::kHandlerJobLimit);
  // Starting a job takes its call out of the queue, so what still waits is the queue's bound less
  // the jobs now running.
  EXPECT_EQ(waiting, link_manager_limits::kQueuedHandlerCallLimit - link_manager_limits::kHandlerJobLimit);
  // The refused calls are gone for good: room in the queue later on does not bring them back.
  EXPECT_EQ(calls, static_cast<int>(link_manager_limits::kQueuedHandlerCallLimit));
  EXPECT_EQ(m.take_sent().size(), link_manager_limits::kQueuedHandlerCallLimit);
}

// Waiting calls hold their requests' data. One peer's large requests fill its link's share, many
// peers' the queue's budget; the rest get no answer, and the warnings are thinned. The first call
// of an empty queue is taken whatever its size, so a request beyond a share can still be served.
TEST(LinkManagerRequests, QueuedHandlerCallsStayWithinTheirByteBudget) {
  using namespace link_manager_limits;
  // One request: the index of the link it comes from and the number of bytes it carries.
  struct Put {
    std::size_t link;
    std::size_t size;
  };
  struct Case {
    std::string name;
    std::vector<Put> puts;
    std::size_t accepted;
  };
  std::vector<Put> flood;
  // Each of ten links sends eight requests. Six hold 3,600,000 bytes and a seventh would pass the
  // 4,194,304 of a link. Nine links' six hold 32,400,000, one more makes 33,000,000, and the next
  // would pass the 33,554,432 of the queue. That gives 55 of 80.
  for (std::size_t i = 0; i < 10; ++i) {
    for (std::size_t k = 0; k < 8; ++k) flood.push_back(Put{i, 600'000});
  }
  // Six calls of 600,000 bytes fit a link's 4 MiB; nine links' six and one more fit the 32 MiB.
  const std::vector<Case> cases{
      {"Flood", flood, 9 * 6 + 1},
      {"OversizedFirst", {Put{0, 5 * kMiB}, Put{0, 1000}, Put{1, 600'000}}, 2},
  };
  // In "OversizedFirst" the 5 MiB request is taken because the queue is empty. It overfills link
  // 0's share, so even 1000 bytes more from that link are refused, while link 1 has its own share
  // and gets in: 2 of 3.
  for (const Case& c : cases) {
    Managed m({.links = 10});
    m.manager->run_handlers_off_task = true;
    std::size_t calls = 0;
    ASSERT_TRUE(m.manager->register_request_handler_boxed("/put", request_policy::kAllowAll, {}, 0,
                                                          [&calls](DestinationRequest) {
                                                            ++calls;
                                                            return RequestOutcome{RequestOutcome::Response{Bytes{1}}};
                                                          }));
    // Gives each request its own id, low byte first, so that no two of them look like the same
    // request.
    std::uint16_t n = 0;
    for (const Put& put : c.puts) {
      link::RequestId id{};
      id[0] = static_cast<std::uint8_t>(n);
      id[1] = static_cast<std::uint8_t>(n >> 8);
      ++n;
      // Enters past the packet and resource layers, so a request of several MiB needs no transfer
      // and the budget is all that can refuse it.
      m.manager->handle_parsed_request(
          m.link_id(put.link), id,
          link::ParsedRequest{.request_id = id, .path_hash = path_hash("/put"), .timestamp = 0, .data = Bytes(put.size, 0x42)});
    }
    const auto& queue = m.manager->pending_handler_calls;
    ASSERT_EQ(queue.size(), c.accepted) << c.name;
    // Left out for the other case, whose first call is allowed to exceed the link's share.
    if (c.name == "Flood") {
      std::uint64_t all = 0;
      for (std::size_t i = 0; i < 10; ++i) {
        std::uint64_t on_link = 0;
        // Sums what the queue has charged for each call, not the sizes the test sent, so the
        // limits are checked in the manager's own measure.
        for (const auto& call : queue) on_link += call.link_id == m.link_id(i) ? call.bytes : 0;
        EXPECT_LE(on_link, kQueuedHandlerCallBytesPerLink);
        all += on_link;
      }
      EXPECT_LE(all, kQueuedHandlerCallBytes);
    }
    const std::uint64_t refused = c.puts.size() - c.accepted;
    EXPECT_EQ(m.manager->refused_handler_calls, refused) << c.name;
    std::size_t warned = 0;
    // The first four refusals are logged, and after them those whose number is a power of two.
    // With 80 - 55 = 25 refused, that is numbers 1, 2, 3, 4, 8 and 16, so six warnings.
    for (std::uint64_t k = 1; k <= refused; ++k) warned += (k <= 4 || std::has_single_bit(k)) ? 1 : 0;
    EXPECT_EQ(m.sink.count("request dropped: handler call queue full"), warned) << c.name;

    auto job = m.f.rt.spawn(LinkManager::run_pending_handler_calls(*m.manager));
    m.f.rt.run_until_idle();
    EXPECT_TRUE(job.is_finished());
    EXPECT_EQ(calls, c.accepted) << c.name;
    // The budget decides at the door only: once a call is in the queue, it runs and is answered
    // whatever its size.
    EXPECT_EQ(m.take_sent().size(), c.accepted) << c.name << ": each taken call is answered";
  }
}

// A call waits under the registration of the handler that took it: deregistered or replaced
// meanwhile, the handler is not run for it, and the request gets no answer.
TEST(LinkManagerRequests, QueuedCallsOfADeregisteredHandlerDoNotRun) {
  // Requests are queued first and the handler table is changed before the queue runs, which is the
  // gap in which a call could reach a handler that is no longer registered.
  Managed m;
  m.manager->run_handlers_off_task = true;
  // Calls of /gone, /swapped, /kept, and of /swapped's second handler.
  std::array<int, 4> calls{};
  // Each handler counts in its own slot. The index is captured by value because the handlers
  // outlive the loop that creates them, while the array is shared by reference.
  auto counting = [&calls](std::size_t k) {
    return [&calls, k](DestinationRequest) {
      ++calls[k];
      return RequestOutcome{RequestOutcome::Response{Bytes{1}}};
    };
  };
  // Runs the queue to its end. It is called twice, since the first run must leave the manager able
  // to take and run later calls.
  auto run_queue = [&] {
    auto job = m.f.rt.spawn(LinkManager::run_pending_handler_calls(*m.manager));
    m.f.rt.run_until_idle();
    EXPECT_TRUE(job.is_finished());
  };
  const std::array<const char*, 3> paths{"/gone", "/swapped", "/kept"};
  for (std::size_t k = 0; k < paths.size(); ++k) {
    ASSERT_TRUE(m.manager->register_request_handler_boxed(paths[k], request_policy::kAllowAll, {}, 0, counting(k)));
  }
  for (const char* path : {"/gone", "/gone", "/swapped", "/swapped", "/kept"}) m.request(path, opaque_bytes(4));
  ASSERT_EQ(m.manager->pending_handler_calls.size(), 5u);
  // What the DeregisterRequestHandler command does to the table.
  ASSERT_EQ(m.manager->request_handlers.erase(path_hash("/gone")), 1u);
  // Registering the same path again replaces the entry. Looking up the path alone would find the
  // new handler, so the queued calls must be tied to the registration and not to the path.
  ASSERT_TRUE(m.manager->register_request_handler_boxed("/swapped", request_policy::kAllowAll, {}, 0,
                                                        counting(3)));
  run_queue();
  // Slot 1 shows that the old handler did not run, and slot 3 that the new one was not given
  // requests accepted for its predecessor.
  EXPECT_EQ(calls, (std::array<int, 4>{0, 0, 1, 0})) << "only /kept's handler ran";
  EXPECT_EQ(m.take_sent().size(), 1u) << "only the call whose handler stayed is answered";
  // Two calls of /gone and two of /swapped. A replaced handler is logged in the same words as a
  // removed one.
  EXPECT_EQ(m.sink.count("queued request dropped: its handler was deregistered"), 4u);

  // What comes after the new registration runs its handler.
  m.request("/swapped", opaque_bytes(4));
  run_queue();
  EXPECT_EQ(calls[3], 1);
}

// A handler job still running when the manager stops is waited for: the task, and the manager it
// owns, end only after the job. The actor is gone, so the shutdown has nothing else to wait for
// and the task would otherwise end before the job has even begun.
TEST(LinkManagerRequests, ShutdownWaitsForRunningHandlerJobs) {
  // The handler looks, from inside its job, at whether the manager still exists. The rest of the
  // test arranges for the request and the end of the events to reach the task together.
  Managed m;
  // The manager holds the only sender, so the receiver closes when the manager goes.
  auto [alive_tx, alive_rx] = platform::mpsc::channel<wire::LinkId>(1).value();
  m.manager->set_link_established_channel(std::move(alive_tx));
  // Empty until the handler runs, so a job that was dropped without running is told apart from one
  // that ran too late.
  std::optional<bool> manager_alive;
  ASSERT_TRUE(m.manager->register_request_handler_boxed(
      "/work", request_policy::kAllowAll, {}, 0, [&manager_alive, &alive_rx](DestinationRequest) {
        manager_alive = !alive_rx.is_closed();
        return RequestOutcome{RequestOutcome::Response{Bytes{1}}};
      }));
  // Built while the fixture still holds the manager; afterwards the packet can only be delivered
  // through the event channel.
  auto sent = m.peer().link().request(text("/work"), opaque_bytes(4), 30s);
  ASSERT_TRUE(sent.has_value());
  Bytes request = link_packet(m.link_id(), PacketType::Data, PacketContext::Request, sent->first);

  auto task = LinkManager::spawn(m.f.rt, std::move(m.manager));
  m.f.rt.run_until_idle();
  // Takes the sender out of the actor's table, so the test decides when the destination's events
  // end. Erasing the entry alone would end them at once.
  std::optional<transport::DestinationEventSender> events(std::move(m.f.actor.destinations.at(m.dest)));
  m.f.actor.destinations.erase(m.dest);
  m.f.actor.stop();
  m.f.rt.run_until_idle();
  // The actor has stopped, but the event channel is still open through the sender held here, and
  // so the manager must still be running.
  ASSERT_FALSE(task.is_finished());
  // The request, then the end of the destination's events, taken in one turn of the task.
  ASSERT_TRUE(events->try_send(DestinationEvent{DestinationEvent::InboundPacket{
      .raw = make_shared_bytes(std::move(request)), .interface_id = kInterface, .metrics = {}, .owner = kOwner}}));
  // Drops the last sender before the runtime gets a turn. Running it between the send and this
  // line would let the job finish before the shutdown began, and the test would show nothing.
  events.reset();
  m.f.rt.run_until_idle();
  ASSERT_TRUE(manager_alive.has_value()) << "the handler ran";
  EXPECT_TRUE(*manager_alive) << "the job ran while the manager's task still held it";
  EXPECT_TRUE(task.is_finished());
  // The manager owned the only sender, so a closed receiver proves that it was destroyed and not
  // merely that its task returned.
  EXPECT_TRUE(alive_rx.is_closed());
}

// ---------------------------------------------------------------- deferred answers

TEST(DeferredRequestBudget, ChargesTheRequestSixteenTimesAndBoundsTheAnswer) {
  struct Case {
    std::uint64_t request;
    std::uint64_t max_response;
    std::optional<std::uint64_t> allowance;
  };
  // The charge is 16 times the request plus 16 MiB plus 8 times the allowed answer, and may reach
  // 256 MiB. A request of 15 MiB - 1 leaves 16 bytes, so an answer of 2; an empty one leaves 240
  // MiB, so 30 MiB. No room for an answer means refusal, as does a product that overflows 64 bits.
  for (const Case c : {Case{15 * kMiB, 64 * kMiB, std::nullopt}, Case{15 * kMiB - 1, 64 * kMiB, 2},
                       Case{0, 64 * kMiB, 30 * kMiB}, Case{0, 100, 100}, Case{0, 0, std::nullopt},
                       Case{UINT64_MAX / 8, 1, std::nullopt}}) {
    platform::ManualClock clock;
    auto reserved = deferred_request::reserve(c.request, c.max_response, nullptr, clock);
    ASSERT_EQ(reserved.has_value(), c.allowance.has_value()) << c.request;
    if (!reserved) continue;
    EXPECT_EQ(reserved->first.allowance(), *c.allowance);
    // The counts belong to the process and not to a manager, so a charge left behind by one case
    // would show up in the next and in other tests.
    const auto& counts = deferred_request::process_counts();
    EXPECT_EQ(counts->bytes, 16 * c.request + 16 * kMiB + 8 * *c.allowance);
    reserved.reset();
    EXPECT_EQ(counts->bytes, 0u) << "the charge goes back with both halves";
    EXPECT_EQ(counts->reservations, 0u);
  }
}

// A manager whose /later handler answers nothing by itself. It stores each request with its
// responder, so a test decides when to answer, or drops the responder without answering.
struct Deferred : Managed {
  // Links without a measured round trip stay quiet for 720 s before they go stale.
  Deferred() : Managed(Options{.measured_rtt = false}) {
    // The handler captures this, so the object must stay where it was built; a moved or copied one
    // would leave the handler filling the old object's vectors.
    manager->request_handlers[path_hash("/later")] =
        handler_for("/later", RegisteredRequestHandler::Deferred{
                                  .handler = [this](DestinationRequest r, DeferredRequestResponder responder) {
                                    requests.push_back(std::move(r));
                                    responders.push_back(std::move(responder));
                                  },
                                  .max_response_size = kMiB});
  }
  // Filled in step with responders, so the same index in both vectors means the same request.
  std::vector<DestinationRequest> requests;
  std::vector<DeferredRequestResponder> responders;
};

TEST(LinkManagerDeferred, FifthConcurrentRequestIsDropped) {
  Deferred d;
  // Each request is charged 160 bytes plus 16 MiB plus 8 MiB. Five come to about 120 MiB, less
  // than one reservation may take in the test above, so it is the number of requests that stops
  // the fifth.
  for (int k = 0; k < 5; ++k) d.request("/later", opaque_bytes(10));
  EXPECT_EQ(d.responders.size(), 4u);
  EXPECT_EQ(d.manager->pending_deferred_requests.size(), 4u);
  EXPECT_EQ(deferred_request::process_counts()->reservations, 4u);
  EXPECT_TRUE(d.take_sent().empty()) << "the dropped request gets no answer";
  // Destroying a responder without answering is a valid end. The manager learns of it at the next
  // poll, and only then are its entry and charge released.
  d.responders.clear();
  d.manager->poll_deferred_requests();
  EXPECT_TRUE(d.manager->pending_deferred_requests.empty()) << "responders gone without answer";
  EXPECT_EQ(deferred_request::process_counts()->reservations, 0u);
  d.request("/later", opaque_bytes(10));
  EXPECT_EQ(d.responders.size(), 1u) << "room again";
}

// 16 times 15 MiB plus the fixed 16 MiB uses the whole 256 MiB, which leaves nothing for an
// answer, so the request is dropped before the handler sees it.
TEST(LinkManagerDeferred, FifteenMebibyteRequestIsDropped) {
  Deferred d;
  d.manager->handle_parsed_request(d.link_id(), link::RequestId{},
                                   link::ParsedRequest{{}, path_hash("/later"), 0.0, Bytes(15 * kMiB, 0)});
  EXPECT_TRUE(d.responders.empty());
  EXPECT_TRUE(d.manager->pending_deferred_requests.empty());
}

// Covers three ends of a request: an answer that is sent, a decision not to answer, and an answer
// above the limit. An accepted respond() gives back a receiver, and the receiver tells what became
// of the answer once the manager has polled.
TEST(LinkManagerDeferred, AnswersReportWhatBecameOfThem) {
  Deferred d;
  const link::RequestId first = d.request("/later", opaque_bytes(4));
  d.request("/later", opaque_bytes(4));
  d.request("/later", opaque_bytes(4));
  ASSERT_EQ(d.responders.size(), 3u);
  EXPECT_EQ(d.requests[0].path, "/later");
  EXPECT_EQ(d.requests[0].data, opaque_bytes(4));
  EXPECT_EQ(d.requests[0].request_id, first);

  auto sent = std::move(d.responders[0]).respond(RequestOutcome{RequestOutcome::Response{opaque_bytes(20)}});
  auto none = std::move(d.responders[1]).respond(RequestOutcome{});
  // One byte over the max_response_size of the registration. This is refused in respond() itself,
  // so the caller gets the error at once and no receiver.
  auto big = std::move(d.responders[2]).respond(RequestOutcome{RequestOutcome::Response{opaque_bytes(kMiB + 1)}});
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(none.has_value());
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), DeferredRespondError::TooLarge);
  // Until this poll the answers only wait with the manager; the outcomes read below do not exist
  // before it.
  d.manager->poll_deferred_requests();
  EXPECT_EQ(*sent->try_recv(), DeferredResponseOutcome::ResponseSent);
  EXPECT_EQ(*none->try_recv(), DeferredResponseOutcome::NoResponse);
  EXPECT_TRUE(d.manager->pending_deferred_requests.empty());
  auto packets = d.take_sent();
  ASSERT_EQ(packets.size(), 1u);
  auto response = d.peer().link().handle_response(payload_of(packets[0]));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->request_id, first);
  // The refused answer must give its charge back as well, although it never reached the link.
  EXPECT_EQ(deferred_request::process_counts()->reservations, 0u);
}

// The answer has been accepted by respond() but not yet polled when the link closes. Its sender
// must still hear of it, and the charge must go back without a further poll.
TEST(LinkManagerDeferred, AnswerWaitingWhenTheLinkClosesHearsLinkClosed) {
  Deferred d;
  d.request("/later", opaque_bytes(4));
  auto feedback = std::move(d.responders[0]).respond(RequestOutcome{RequestOutcome::Response{opaque_bytes(4)}});
  ASSERT_TRUE(feedback.has_value());
  d.manager->close_active_link_inner(d.link_id(), link::CloseReason::DestinationClosed, false, false);
  EXPECT_EQ(*feedback->try_recv(), DeferredResponseOutcome::LinkClosed);
  EXPECT_EQ(deferred_request::process_counts()->reservations, 0u);
}

TEST(LinkManagerDeferred, ResourceAnswerKeepsItsChargeUntilTheTransferEnds) {
  // The larger answer leaves as segments, named by the whole resource rather than the one in flight.
  for (const std::size_t size : {std::size_t{5000}, std::size_t{kMiB}}) {
    Deferred d;
    platform::log::MemorySink quiet{platform::log::Level::Warn};
    d.request("/later", opaque_bytes(4));
    // Neither size fits one packet, so both answers leave as resources. The second, 1048576 bytes
    // before packing, is also too long for a single segment.
    auto feedback = std::move(d.responders[0]).respond(RequestOutcome{RequestOutcome::Response{random_bytes(size)}});
    d.manager->poll_deferred_requests();
    EXPECT_EQ(*feedback->try_recv(), DeferredResponseOutcome::ResponseSent);
    // ResponseSent means that the transfer was started, not that it has arrived. From then on a
    // lease holds the charge in place of the pending request.
    EXPECT_EQ(d.manager->deferred_resource_leases.size(), 1u);
    // A second poll while the transfer runs must leave the lease alone; releasing it early would
    // admit new requests while this answer still takes up memory.
    d.manager->poll_deferred_requests();
    EXPECT_EQ(d.manager->deferred_resource_leases.size(), 1u) << size << ": still sending";
    EXPECT_EQ(d.active()->queued_segments.size(), size > 5000 ? 1u : 0u);
    EXPECT_EQ(deferred_request::process_counts()->reservations, 1u);
    PeerResources peer(d, 0);
    peer.pump();
    ASSERT_TRUE(peer.received.has_value());
    // The end of the transfer does not release the lease by itself; the poll after it notices that
    // the resource is gone.
    d.manager->poll_deferred_requests();
    EXPECT_TRUE(d.manager->deferred_resource_leases.empty()) << size << ": the proven transfer lets go";
    EXPECT_EQ(deferred_request::process_counts()->reservations, 0u);
  }
}

// The same deferred handler, with the manager running in its own task on the manual clock, for
// tests in which the manager's timers and wake-ups matter.
struct RunningDeferred {
  RunningDeferred() {
    // Taken before the move. The pointer is for looking at the manager's state, and is valid only
    // while the task that now owns the manager lives.
    manager = d.manager.get();
    task = LinkManager::spawn(d.f.rt, std::move(d.manager));
    d.f.rt.run_until_idle();
  }
  // The task owns the manager, so the request goes in through the destination's event channel like
  // a packet from the network. Its own timeout of 300 s is longer than the 120 s under test and
  // does not interfere.
  void request() {
    auto sent = d.peer().link().request(text("/later"), opaque_bytes(4), 300s);
    (void)d.f.actor.destinations.at(d.dest).try_send(DestinationEvent{DestinationEvent::InboundPacket{
        .raw = make_shared_bytes(link_packet(d.link_id(), PacketType::Data, PacketContext::Request, sent->first)),
        .interface_id = kInterface,
        .metrics = {},
        .owner = kOwner}});
    d.f.rt.run_until_idle();
  }
  // Declared first and so destroyed last: the task handle goes before the runtime inside d that it
  // belongs to.
  Deferred d;
  LinkManager* manager = nullptr;
  platform::JoinHandle<void> task;
};

TEST(LinkManagerDeferredTime, UnansweredRequestExpiresAtExactlyOneHundredTwentySeconds) {
  RunningDeferred r;
  r.d.f.rt.advance(300ms);  // off the 1 s tick
  const platform::Instant asked = r.d.f.clock().now();
  r.request();
  ASSERT_EQ(r.d.responders.size(), 1u);
  // One nanosecond before the deadline the request must still be open. With the step after it,
  // this pins the expiry to the exact instant, which a check on the whole-second tick would miss
  // by up to a second.
  r.d.f.rt.advance(120s - 1ns);
  EXPECT_EQ(r.manager->pending_deferred_requests.size(), 1u);
  EXPECT_FALSE(r.d.responders[0].is_cancelled());
  r.d.f.rt.advance(1ns);
  EXPECT_EQ(r.d.f.clock().now() - asked, 120s);
  EXPECT_TRUE(r.manager->pending_deferred_requests.empty());
  EXPECT_TRUE(r.d.responders[0].is_cancelled());
  // An answer after the expiry is refused in respond(), so the handler learns that it came too
  // late instead of waiting for an outcome.
  auto late = std::move(r.d.responders[0]).respond(RequestOutcome{RequestOutcome::Response{opaque_bytes(4)}});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), DeferredRespondError::Cancelled);
  EXPECT_EQ(deferred_request::process_counts()->reservations, 0u);
}

// The manager has to be woken by the answer itself. The clock stands at 300 ms and is not advanced
// after respond(), so no timer could have sent the packet.
TEST(LinkManagerDeferredTime, AnswerIsSentWhenItArrivesNotOnTheTick) {
  RunningDeferred r;
  r.request();
  r.d.f.rt.advance(300ms);
  const std::size_t before = r.d.f.actor.count<TransportMessage::SendLinkEndpoint>();
  auto feedback = std::move(r.d.responders[0]).respond(RequestOutcome{RequestOutcome::Response{opaque_bytes(4)}});
  r.d.f.rt.run_until_idle();
  EXPECT_EQ(r.d.f.actor.count<TransportMessage::SendLinkEndpoint>(), before + 1);
  EXPECT_EQ(*feedback->try_recv(), DeferredResponseOutcome::ResponseSent);
}

// ---------------------------------------------------------------- link timers and shutdown

TEST(LinkManagerLifecycle, SilentLinkGoesStaleAtSevenHundredTwentySecondsAndClosesNineLater) {
  // Without a measured round trip the link keeps its long default times, which give the 720 s used
  // here.
  Managed m({.measured_rtt = false});
  auto [closed_tx, closed_rx] = platform::mpsc::channel<wire::LinkId>(4).value();
  m.manager->link_closed_tx = std::move(closed_tx);
  const platform::Instant quiet_since = m.active()->link.keepalive().last_activity;
  // Ties the steps below to the link's last activity: if the clock had moved since then, each
  // boundary would be off by that amount.
  ASSERT_EQ(m.f.clock().now(), quiet_since);
  LinkManager* manager = m.manager.get();
  const wire::LinkId link_id = m.link_id();
  auto task = LinkManager::spawn(m.f.rt, std::move(m.manager));
  // Each limit is approached to within a nanosecond and then reached, so a timer that fires early
  // fails as surely as one that fires late.
  m.f.rt.advance(720s - 1ns);
  EXPECT_EQ(manager->active_links.at(link_id).link.state(), link::LinkState::Active);
  m.f.rt.advance(1ns);
  EXPECT_EQ(m.f.clock().now() - quiet_since, 720s);
  EXPECT_EQ(manager->active_links.at(link_id).link.state(), link::LinkState::Stale);
  EXPECT_EQ(m.sink.count("link transitioned to stale"), 1u);
  m.f.rt.advance(9s - 1ns);
  EXPECT_TRUE(manager->active_links.contains(link_id));
  m.f.rt.advance(1ns);
  EXPECT_EQ(m.f.clock().now() - quiet_since, 729s);
  EXPECT_FALSE(manager->active_links.contains(link_id));
  EXPECT_EQ(m.sink.count("link stale timeout, teardown sent"), 1u);
  // The close packet and the release of the endpoint travel in one message, so the endpoint cannot
  // be unbound before its last packet is sent.
  const auto finals = m.f.actor.all<TransportMessage::SendLinkEndpointAndUnbind>();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(header_of(*finals[0]->packet.raw)->context, PacketContext::LinkClose);
  // The peer's own link has to accept the teardown, which shows that it was made with this link's
  // keys and not just marked with the right context.
  EXPECT_TRUE(m.peer().link().receive_teardown(payload_of(*finals[0]->packet.raw)));
  EXPECT_EQ(closed_rx.try_recv(), link_id) << "the legacy close notice";
}

TEST(LinkManagerLifecycle, InitiatorLinkSendsItsKeepaliveAtThreeHundredSixtySeconds) {
  Managed m;
  const wire::LinkId link_id = m.link_id();
  // The manager drives the initiator's side of the link this time.
  link::Link& link = m.active()->link;
  // Replaces the manager's end of the link with the peer's, under the same link id. The peer's
  // object has been moved from and is not used again.
  link = std::move(m.peer().link());
  link.keepalive().interval = 360s;
  link.keepalive().stale_time = 720s;
  // Any jitter would shift the send time, and the check to the nanosecond needs it to be zero.
  link.keepalive().jitter = platform::Duration::zero();
  link.keepalive().last_activity = m.f.clock().now();
  link.keepalive().last_outbound = m.f.clock().now();
  const platform::Instant quiet_since = m.f.clock().now();
  // Counts the keepalives that an initiator sends, first byte 0xFF with the initiator role.
  // Answers to keepalives and other packets are left out.
  auto keepalives = [&] {
    std::size_t n = 0;
    for (const auto* s : m.f.actor.all<TransportMessage::SendLinkEndpoint>()) {
      const auto header = header_of(*s->packet.raw);
      if (header->context == PacketContext::Keepalive && payload_of(*s->packet.raw)[0] == 0xFF &&
          s->role == transport::LinkEndpointRole::Initiator) {
        ++n;
      }
    }
    return n;
  };
  LinkManager* manager = m.manager.get();
  auto task = LinkManager::spawn(m.f.rt, std::move(m.manager));
  m.f.rt.advance(360s - 1ns);
  EXPECT_EQ(keepalives(), 0u);
  m.f.rt.advance(1ns);
  EXPECT_EQ(m.f.clock().now() - quiet_since, 360s);
  EXPECT_EQ(keepalives(), 1u);
  EXPECT_EQ(manager->active_links.at(link_id).link.state(), link::LinkState::Active);
}

TEST(LinkManagerLifecycle, ResourceInFlightKeepsTheLinkFromGoingStale) {
  Managed m({.measured_rtt = false});
  // 5000 bytes that no peer takes up, so the transfer stays open and keeps the link busy.
  ASSERT_TRUE(m.manager->start_resource_transfer_inner(m.link_id(), outbound_data(random_bytes(5000))).has_value());
  LinkManager* manager = m.manager.get();
  auto task = LinkManager::spawn(m.f.rt, std::move(m.manager));
  // Quiet for longer than a link may be, but the advertisement is still being retried.
  manager->active_links.at(m.link_id()).link.keepalive().last_activity -= 2000s;
  // Moving the activity time back, instead of the clock forward, leaves the transfer's own
  // deadlines untouched. One second is enough for the manager to look at the link's timers.
  m.f.rt.advance(1s);
  EXPECT_EQ(manager->active_links.at(m.link_id()).link.state(), link::LinkState::Active);
}

// A peer that goes silent mid-transfer: the transfer is retried, then fails on its own, and the
// link, no longer busy, goes the way of any quiet link instead of living on for ever.
TEST(LinkManagerLifecycle, TransferWithASilentPeerFailsAndReleasesTheLink) {
  struct Case {
    bool outbound;
    std::string reason;
  };
  // The reason depends on the manager's part: as receiver it has asked for parts that never come,
  // as sender its advertisement was never taken up.
  for (const Case& c : {Case{false, "resource transfer timed out"}, Case{true, "resource advertisement timed out"}}) {
    Managed m({.measured_rtt = false});
    PeerResources peer(m, 0);
    if (c.outbound) {
      ASSERT_TRUE(m.manager->start_resource_transfer_inner(m.link_id(), outbound_data(random_bytes(5000))).has_value());
    } else {
      peer.offer(random_bytes(5000));
      ASSERT_EQ(m.active()->inbound_transfers.size(), 1u);
    }
    // Empties the list of packets sent so far, after checking that there was just one, so the
    // later count covers the retries alone.
    const std::size_t first_sent = m.take_sent().size();
    ASSERT_EQ(first_sent, 1u) << "the advertisement or the first request";
    const std::size_t sent_before = m.f.actor.count<TransportMessage::SendLinkEndpoint>();
    LinkManager* manager = m.manager.get();
    const wire::LinkId link_id = m.link_id();
    auto task = LinkManager::spawn(m.f.rt, std::move(m.manager));
    // Long enough for the retries to run out, yet below the 720 s at which the quiet link itself
    // would go stale, so the failure comes from the transfer and not from a closing link.
    m.f.rt.advance(300s);
    ASSERT_TRUE(manager->active_links.contains(link_id));
    EXPECT_TRUE(manager->active_links.at(link_id).inbound_transfers.empty()) << c.outbound;
    EXPECT_TRUE(manager->active_links.at(link_id).outbound_transfers.empty()) << c.outbound;
    EXPECT_GT(m.f.actor.count<TransportMessage::SendLinkEndpoint>() - sent_before, 1u)
        << "retried before giving up, then cancelled";
    auto events = m.events();
    ASSERT_FALSE(events.empty());
    const auto* concluded = std::get_if<LinkResourceEvent::Concluded>(&events.back().value);
    ASSERT_NE(concluded, nullptr) << c.outbound;
    const auto* failed = std::get_if<LinkResourceConclusion::Failed>(&concluded->conclusion.value);
    ASSERT_NE(failed, nullptr) << c.outbound;
    EXPECT_EQ(failed->reason, c.reason);
    EXPECT_EQ(events.back().outbound, c.outbound);
    // Well beyond the 720 s and 9 s of a quiet link, even if these are counted only from the end
    // of the transfer.
    m.f.rt.advance(2000s);
    EXPECT_FALSE(manager->active_links.contains(link_id)) << c.outbound;
  }
}

// Follows the shutdown through its steps in the actor: all endpoints are unbound at once, then
// deregistrations and barriers follow, and the task ends when the barriers are answered. The links
// are given back without telling the peers.
TEST(LinkManagerLifecycle, ShutdownUnbindsEveryBoundLinkWithoutClosePackets) {
  for (const std::size_t links : {std::size_t{1}, std::size_t{3}}) {
    Managed m({.links = links});
    auto task = LinkManager::spawn(m.f.rt, std::move(m.manager));
    m.f.rt.run_until_idle();
    const std::size_t before = m.f.actor.count<TransportMessage::UnbindLinkEndpoint>();
    // Erasing the entry drops the sender of the destination's events, and the end of that channel
    // is what tells the manager to stop.
    m.f.actor.destinations.erase(m.dest);
    m.f.rt.run_until_idle();
    EXPECT_EQ(m.f.actor.count<TransportMessage::UnbindLinkEndpoint>() - before, links) << "at once";
    // +1 ms: the answered unbinds bring deregistrations and barriers; +2 ms: the barriers answered.
    m.f.rt.advance(2ms - 1ns);
    EXPECT_FALSE(task.is_finished());
    m.f.rt.advance(1ns);
    EXPECT_TRUE(task.is_finished());
    // Counted again at the end, so that a second unbind for the same link during the drain would
    // be noticed.
    EXPECT_EQ(m.f.actor.count<TransportMessage::UnbindLinkEndpoint>() - before, links);
    EXPECT_EQ(m.f.actor.count<TransportMessage::SendLinkEndpointAndUnbind>(), 0u);
    EXPECT_EQ(m.f.actor.count<TransportMessage::DeregisterDestination>(), links);
  }
}

// An announce handler that throws is logged; the manager keeps running and, when its destination
// goes, still hands every endpoint back to the actor.
TEST(LinkManagerLifecycle, AnnounceHandlerThatThrowsLeavesTheManagerRunning) {
  Managed m({.links = 2});
  int calls = 0;
  // Throws on the manager's own task, where an exception that got through would end the loop and
  // leave the endpoints bound.
  m.manager->announce_handler = [&calls] {
    ++calls;
    throw std::runtime_error("no announce today");
  };
  auto task = LinkManager::spawn(m.f.rt, std::move(m.manager));
  m.f.rt.run_until_idle();
  ASSERT_TRUE(m.f.actor.destinations.at(m.dest).try_send(DestinationEvent{DestinationEvent::AnnounceRequested{}}));
  m.f.rt.run_until_idle();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(task.is_finished());
  EXPECT_EQ(m.sink.count("announce handler panicked"), 1u);
  const std::size_t unbinds = m.f.actor.count<TransportMessage::UnbindLinkEndpoint>();
  m.f.actor.destinations.erase(m.dest);
  // Waits for the end of the task with a limit of one second, so a drain that hangs fails here
  // instead of stopping the test run.
  ASSERT_TRUE(m.f.rt.run_until([&] { return task.is_finished(); }, 1s));
  EXPECT_EQ(m.f.actor.count<TransportMessage::UnbindLinkEndpoint>() - unbinds, 2u);
  EXPECT_EQ(m.f.actor.count<TransportMessage::DeregisterDestination>(), 2u);
}

TEST(LinkManagerLifecycle, LinkClosedNoticesWaitInOrderForAFullOutput) {
  // The output holds a single notice and nobody reads it during the closes. The first close fills
  // it, and the other two notices have to wait inside the manager.
  Managed m({.links = 3});
  auto [closed_tx, closed_rx] = platform::mpsc::channel<wire::LinkId>(1).value();
  m.manager->link_closed_tx = std::move(closed_tx);
  for (std::size_t k = 0; k < 3; ++k) {
    m.manager->close_active_link_inner(m.link_id(k), link::CloseReason::DestinationClosed, false, false);
  }
  EXPECT_EQ(m.manager->legacy_notifications.size(), 2u);
  // A false return means that no link was closed, so callers can repeat a close without causing a
  // second notice.
  EXPECT_FALSE(m.manager->close_active_link_inner(m.link_id(0), link::CloseReason::DestinationClosed, false, false));
  EXPECT_EQ(m.manager->legacy_notifications.size(), 2u) << "closing a closed link notices nothing";
  // Each read frees the one place and the flush moves the oldest waiting notice into it, so the
  // notices come out in closing order. After the last read there is nothing left to move.
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(closed_rx.try_recv(), m.link_id(k));
    m.manager->flush_pending_legacy_terminal_notifications();
  }
}

}  // namespace
}  // namespace cvn::linkengine::link_manager_requests_test
