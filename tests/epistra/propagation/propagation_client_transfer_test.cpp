// The propagation client's "/get" request and its response on the link: a request as one packet or
// as a resource and the id its response must echo, the packed size bound, the response resource's
// advertisements checked against the request and each other, segments counted only once their
// proof's send is confirmed, and the response and between-segment timeouts at exact instants.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client_access.hpp"
#include "client_node.hpp"
#include "cvn/crypto/random.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/protocol/resource_outbound.hpp"

namespace epistra::propagation::propagation_client_transfer_test {
namespace {

using namespace propagation_client;
using namespace std::chrono_literals;
namespace gr = get_responses;
namespace protocol = cvn::protocol;
using cvn::Bytes;
using cvn::wire::PacketContext;
using State = PropagationTransferState;
using Access = ClientTestAccess;

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  cvn::crypto::fill_random(b);
  return b;
}

// Encodes the ids as a MessagePack array of 32-byte binaries. Up to 15 ids fit the one-byte
// header, so 3 ids start with 0x93; from 16 on, 0xdc and a two-byte big-endian count follow, so 64
// ids start with dc 00 40. Each id adds 34 bytes: c4, 20 and the id itself. The count has to fit
// 16 bits.
Bytes list_of(const std::vector<TransientId>& ids) {
  Bytes b;
  b.push_back(ids.size() < 16 ? static_cast<std::uint8_t>(0x90 | ids.size()) : 0xdc);
  if (ids.size() >= 16) b.insert(b.end(), {static_cast<std::uint8_t>(ids.size() >> 8), static_cast<std::uint8_t>(ids.size())});
  for (const auto& id : ids) {
    b.insert(b.end(), {0xc4, 0x20});
    b.insert(b.end(), id.begin(), id.end());
  }
  return b;
}

// The member order matters: the node is built on the clock, and the client on the node's actor and
// the clock, so both go away before what they were built from. No helper here moves the clock, so
// a test can run hundreds of passes without a timeout coming due.
struct Harness {
  cvn::platform::ManualClock clock{1'800'000'000.0};
  ClientNode node{clock, 64};
  PropagationClient client{node.actor.first, message::PublicKey64{7}, std::nullopt, clock};

  Harness() { client.outbound_node = node.responder.destination().bytes; }

  // One round of the exchange. The first pump moves what is waiting, the client then handles its
  // events before its tick acts on them, and the second pump carries what the tick sent, so the
  // node can see it within the same pass.
  void pass() {
    node.pump();
    client.drain_events(node.known);
    client.tick();
    node.pump();
  }
  // Stops early once the client is finished. A case expected to stay in an unfinished state
  // therefore uses up all n passes, which shows that the state holds and was not merely sampled
  // too soon.
  void passes(int n) {
    for (int i = 0; i < n && !is_finished(client.state()); ++i) pass();
  }
  // The download started, its link up and the list request taken by the node.
  void list_requested() {
    // A fatal assertion leaves only this helper, not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(client.start_download());
    for (int i = 0; i < 4 && client.state() != State::ListRequested; ++i) pass();
    ASSERT_EQ(client.state(), State::ListRequested);
    node.pump();
    // Exactly one request here means that request() names the list request for whatever the test
    // does next.
    ASSERT_EQ(node.requests.size(), 1u);
  }
  // The newest request, so the result changes as the client sends more: the list request at first,
  // then the report once that has arrived. At least one request must have been taken.
  const NodeRequest& request() const { return node.requests.back(); }
  Bytes request_id_bytes() const { return Bytes(request().request_id.begin(), request().request_id.end()); }

  // A real resource of `data` under the current request, with the fields a test sets.
  protocol::OutboundResource segment(const Bytes& data, std::uint64_t index, std::uint64_t total,
                                     std::uint64_t declared_size, const ResourceHash& original) {
    // The parts are encrypted with the session keys of the node's own link, so the link has to be
    // up: call this after list_requested().
    auto keys = *node.responder.link().session_keys();
    auto r = protocol::OutboundResource::create(data, false, protocol::link_encryptor(keys));
    EXPECT_TRUE(r.has_value());
    r->request_id = request_id_bytes();
    r->flags.is_response = true;
    // Derived from the count, so that a segment built here agrees with itself; a count above one
    // without this flag makes the client fail the download.
    r->flags.split = total > 1;
    r->segment_index = index;
    r->total_segments = total;
    // The size declared for the whole response, not for this segment. It is independent of
    // data.size() so that a test can declare too much or too little.
    r->data_size = declared_size;
    r->whole_data_hash = original;
    return std::move(*r);
  }
  // Delivers the advertisement alone. Nothing is handed to the node to serve its parts, so a
  // transfer that the client accepts from it stays in progress.
  void advertise(const protocol::ResourceAdvertisement& adv) {
    ASSERT_TRUE(node.deliver_encrypted(PacketContext::ResourceAdv, adv.pack()));
  }
  // Passes until the node saw `proofs` proofs of its response resources (or the download ended).
  void until_proofs(std::size_t proofs) {
    // The count is a total since the harness was made, not since this call. Running out of the 200
    // passes is silent, so a test that depends on the proof checks for it afterwards.
    for (int i = 0; i < 200 && node.response_proofs < proofs && !is_finished(client.state()); ++i) pass();
  }
};

TEST(PropagationClientTransfer, ARequestGoesAsOnePacketOrAResourceAndItsResponseEchoesTheRightId) {
  struct Case {
    std::string name;
    std::size_t held;        // ids the client holds, reported in one request after the list
    bool other_id;           // the list's response carries an id of no request
    bool report_as_resource;
    State end;
  };
  const std::vector<Case> cases = {
      {"the list fits one packet: its response names the packet", 0, false, false, State::Complete},
      {"a response under another id is ignored", 0, true, false, State::ListRequested},
      {"a report of 3 ids fits one packet", 3, false, false, State::Complete},
      {"a report of 64 ids goes as a resource: its response echoes the prepared id", 64, false, true,
       State::Complete},
  };
  for (const auto& c : cases) {
    Harness h;
    // The ids are recorded as held before the download starts. When the node then lists exactly
    // these, the client has nothing to fetch and answers with a report of them, which is the
    // second request this test measures.
    std::vector<TransientId> ids(c.held);
    for (auto& id : ids) {
      cvn::crypto::fill_random(id);
      h.client.remember_durable_have({id, std::nullopt});
    }
    // Tells the two requests apart by body: the list request gets the ids, and the report that
    // follows gets an empty array (0x90), which ends the download. With no ids held, the list
    // itself is empty and no report is sent.
    h.node.answer = [&](const NodeRequest& r) -> std::optional<Bytes> {
      if (r.body == gr::list_body()) return c.held == 0 ? Bytes{0x90} : list_of(ids);
      return Bytes{0x90};
    };
    if (c.other_id) h.node.answer = nullptr;
    ASSERT_NO_FATAL_FAILURE(h.list_requested()) << c.name;
    EXPECT_FALSE(h.request().as_resource) << c.name;
    if (c.other_id) {
      NodeRequest stranger = h.request();
      // One flipped bit is enough to make the id match no request, while the rest of the response
      // stays valid. The change is made on a copy, so the node's record keeps the real id.
      stranger.request_id[0] ^= 1;
      h.node.respond(stranger, Bytes{0x90});
    }
    h.passes(400);
    EXPECT_EQ(h.client.state(), c.end) << c.name;
    if (c.held != 0) {
      ASSERT_EQ(h.node.requests.size(), 2u) << c.name;
      EXPECT_EQ(h.request().as_resource, c.report_as_resource) << c.name;
      EXPECT_EQ(h.request().body, gr::report_body(ids)) << c.name;
      // A resource's id is the one the link prepared; the client's log holds what it expects.
      EXPECT_EQ(Access::sent(h.client).back().request_id, h.request().request_id) << c.name;
    }
  }
}

TEST(PropagationClientTransfer, APackedRequestOfExactlyTheBoundIsSentAndOneByteMoreFails) {
  // [f64 time, bin 8 path hash, body]: 28 bytes around a body, a bin 32 body 5 bytes around its data.
  for (const std::size_t packed : {gr::kMaxPackedRequest, gr::kMaxPackedRequest + 1}) {
    Harness h;
    h.node.answer = nullptr;
    ASSERT_NO_FATAL_FAILURE(h.list_requested());
    // Clears the pending list request so that the one built below is the only one the client
    // tracks.
    Access::drop_request(h.client);
    // The 28 bytes are a 1-byte array header, 9 for the float, and 2 + 16 for the path hash. The 5
    // are the bin 32 marker and its four-byte length. Taking both off leaves n data bytes, so the
    // packed request hits the wanted size exactly.
    const std::size_t n = packed - 28 - 5;
    Bytes body = {0xc6, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    // Keeps the five header bytes and fills up behind them, giving a body of 5 + n bytes.
    body.resize(5 + n, 0x5A);
    Access::send_get(h.client, std::move(body), GetRequestKind::ReportHeld, 0);
    if (packed == gr::kMaxPackedRequest) {
      EXPECT_EQ(h.client.state(), State::HavesSent);
      EXPECT_TRUE(Access::request_resource(h.client));
      h.node.pump();
      EXPECT_EQ(h.node.endpoint_contexts.back(), PacketContext::ResourceAdv);
    } else {
      EXPECT_EQ(h.client.state(), State::Failed);
      // The oversized request is refused before it is tracked, and the failure stays local: no
      // request is left pending and the node still has its link.
      EXPECT_FALSE(Access::request(h.client).has_value());
      EXPECT_TRUE(h.node.responder.has_link());
    }
  }
}

TEST(PropagationClientTransfer, ResponseAdvertisementsAsOneTable) {
  using Adv = protocol::ResourceAdvertisement;
  struct Case {
    std::string name;
    // Runs the case on a list request that waits for its response.
    std::function<void(Harness&)> run;
    State end;
  };
  // Shared by the segments in this table, so that they count as parts of one response and a case
  // fails for the field it changes, not for a differing whole-data hash.
  const ResourceHash original = [] {
    ResourceHash o;
    cvn::crypto::fill_random(o);
    return o;
  }();
  const Bytes piece = random_bytes(1'000);
  const Bytes large = random_bytes(40'000);  // takes more than a few passes
  // Segment 1 of 3 of a response of three such pieces, advertised by the node and received by the client.
  auto first_of_three = [&](Harness& h, const Bytes& data) {
    h.node.push_resource(h.segment(data, 1, 3, 3 * data.size(), original));
    h.pass();
    ASSERT_EQ(h.client.state(), State::ReceivingResponse);
  };
  // Starts from a valid advertisement, segment 1 of 3 with 3,000 bytes declared, and applies a
  // single edit, so the resulting state can be put down to that one field.
  auto crafted = [&](Harness& h, const std::function<void(Adv&)>& edit) {
    Adv adv = h.segment(piece, 1, 3, 3'000, original).advertisement();
    edit(adv);
    h.advertise(adv);
    h.pass();
  };
  const std::vector<Case> cases = {
      {"segment 2 while segment 1 is received",
       [&](Harness& h) {
         first_of_three(h, large);
         h.advertise([&] {
           Adv adv = h.node.sent_adverts.back();
           // Index 2 under a changed hash looks like the next segment, but segment 1 is still
           // arriving, and the client does not accept segments that overlap.
           adv.segment_index = 2;
           adv.resource_hash[0] ^= 1;
           return adv;
         }());
         h.pass();
       },
       State::Failed},
      {"another resource as segment 1 while segment 1 is received (no second transfer is held)",
       [&](Harness& h) {
         first_of_three(h, large);
         h.advertise([&] {
           Adv adv = h.node.sent_adverts.back();
           // The same index with another hash is a conflict, unlike the exact repeat in the next
           // case. The download fails, and the transfer already under way is dropped with it.
           adv.resource_hash[0] ^= 1;
           return adv;
         }());
         h.pass();
         EXPECT_EQ(Access::inbound_transfers(h.client), 0u);
       },
       State::Failed},
      {"segment 1 again while it is received",
       [&](Harness& h) {
         first_of_three(h, large);
         h.advertise(h.node.sent_adverts.back());
         h.pass();
         // An exact repeat is harmless: it neither starts a second transfer nor disturbs the one
         // in progress.
         EXPECT_EQ(Access::inbound_transfers(h.client), 1u);
         EXPECT_TRUE(Access::request(h.client)->response->segment_in_progress);
       },
       State::ReceivingResponse},
      {"segment 1 again after its confirmation",
       [&](Harness& h) {
         first_of_three(h, piece);
         h.until_proofs(1);
         // The proof has been seen by the node, but the client counts the segment only after it
         // learns that the send went through; this extra pass lets it do so.
         h.pass();
         ASSERT_EQ(Access::request(h.client)->response->received_bytes, piece.size());
         h.advertise(h.node.sent_adverts.back());
         h.pass();
         // A repeat of a segment already counted must not open a transfer again, or its 1,000
         // bytes could be counted twice.
         EXPECT_EQ(Access::inbound_transfers(h.client), 0u);
       },
       State::ReceivingResponse},
      {"segment 3 right after segment 1",
       [&](Harness& h) {
         first_of_three(h, piece);
         h.until_proofs(1);
         h.pass();
         h.advertise([&] {
           Adv adv = h.node.sent_adverts.back();
           // After segment 1 the client expects 2, so index 3 leaves a gap and ends the download.
           adv.segment_index = 3;
           adv.resource_hash[0] ^= 1;
           return adv;
         }());
         h.pass();
       },
       State::Failed},
      {"a first segment with index 2",
       [&](Harness& h) { crafted(h, [](Adv& a) { a.segment_index = 2; }); }, State::Failed},
      {"a segment beyond the declared size",
       [&](Harness& h) {
         // The advertisement is consistent in itself; only the 1,000 bytes that arrive exceed the
         // declared 999, so the failure comes after the transfer and not on the advertisement.
         h.node.push_resource(h.segment(piece, 1, 3, 999, original));
         h.until_proofs(1);
         h.passes(3);
       },
       State::Failed},
      {"a last segment short of the declared size",
       [&](Harness& h) {
         // The only segment brings 1,000 of 1,001 declared bytes. No further segment could supply
         // the missing one, so the response cannot complete.
         h.node.push_resource(h.segment(piece, 1, 1, 1'001, original));
         h.until_proofs(1);
         h.passes(3);
       },
       State::Failed},
      {"the metadata flag", [&](Harness& h) { crafted(h, [](Adv& a) { a.flags.has_metadata = true; }); },
       State::Failed},
      {"129 segments", [&](Harness& h) { crafted(h, [](Adv& a) { a.total_segments = 129; }); }, State::Failed},
      {"128 segments", [&](Harness& h) { crafted(h, [](Adv& a) { a.total_segments = 128; }); },
       State::ReceivingResponse},
      {"a request flag", [&](Harness& h) { crafted(h, [](Adv& a) { a.flags.is_request = true; }); }, State::Failed},
      {"not encrypted", [&](Harness& h) { crafted(h, [](Adv& a) { a.flags.encrypted = false; }); }, State::Failed},
      {"two segments without the split flag",
       [&](Harness& h) { crafted(h, [](Adv& a) { a.flags.split = false; }); }, State::Failed},
      {"a data size of 128 MiB",
       [&](Harness& h) { crafted(h, [](Adv& a) { a.data_size = 134'217'728; }); }, State::Failed},
      {"a random hash of 5 bytes",
       [&](Harness& h) { crafted(h, [](Adv& a) { a.random_hash.push_back(0); }); }, State::Failed},
      {"the id of an earlier request",
       [&](Harness& h) { crafted(h, [](Adv& a) { (*a.request_id)[0] ^= 1; }); }, State::ListRequested},
      {"no response flag", [&](Harness& h) { crafted(h, [](Adv& a) { a.flags.is_response = false; }); },
       State::ListRequested},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, since many of them end the download or leave a transfer open.
    Harness h;
    h.node.answer = nullptr;
    ASSERT_NO_FATAL_FAILURE(h.list_requested());
    c.run(h);
    EXPECT_EQ(h.client.state(), c.end);
  }
}

TEST(PropagationClientTransfer, ASegmentCountsOnlyOnceItsProofSendIsConfirmed) {
  struct Case {
    std::string name;
    std::optional<cvn::transport::LinkEndpointSendResult> answer;  // none: never answered
    State end;
  };
  using R = cvn::transport::LinkEndpointSendResult;
  const std::vector<Case> cases = {
      {"confirmed", R(R::Sent{}), State::Complete},
      {"queued", R(R::Queued{3}), State::Complete},
      {"rejected", R(R::DroppedBackpressure{}), State::Failed},
      {"never answered", std::nullopt, State::ReceivingResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.node.answer = nullptr;
    // Keeps the sends of the proofs unanswered in held_sends, so the test decides when, and with
    // what result, the client hears about them.
    h.node.hold_proofs = true;
    ASSERT_NO_FATAL_FAILURE(h.list_requested());
    // An empty list as a resource: the whole response in one segment.
    auto packed = cvn::link::Link::pack_response(h.request().request_id, Bytes{0x90});
    ASSERT_TRUE(packed.has_value());
    h.node.push_resource(h.segment(*packed, 1, 1, packed->size(), {}));
    h.until_proofs(1);
    ASSERT_EQ(h.node.response_proofs, 1u);
    // Extra passes give the client every chance to count the segment too early; the checks below
    // would then see a changed state or byte count.
    h.passes(5);
    // Assembled and proven, but not counted while its send waits.
    EXPECT_EQ(h.client.state(), State::ReceivingResponse);
    EXPECT_EQ(Access::request(h.client)->response->received_bytes, 0u);
    ASSERT_EQ(h.node.held_sends.size(), 1u);
    // Answering uses up the held send. A queued proof counts like a sent one, a dropped one fails
    // the download, and without an answer the segment stays uncounted.
    if (c.answer) std::move(h.node.held_sends.back()).send(*c.answer);
    h.pass();
    EXPECT_EQ(h.client.state(), c.end);
  }
}

TEST(PropagationClientTransfer, TheResponseAndBetweenSegmentTimeoutsExpireAtExactInstants) {
  for (const bool between_segments : {false, true}) {
    SCOPED_TRACE(between_segments ? "between segments" : "response");
    Harness h;
    h.node.answer = nullptr;
    ASSERT_NO_FATAL_FAILURE(h.list_requested());
    h.pass();  // the request's send confirmed: the response timeout runs
    ASSERT_TRUE(Access::request(h.client)->sent_at.has_value());
    // The response timeout is measured from the confirmed send, not from the moment the request
    // was made.
    cvn::platform::Instant from = *Access::request(h.client)->sent_at;
    if (between_segments) {
      ResourceHash original;
      cvn::crypto::fill_random(original);
      // The first 600 of 1,200 declared bytes, so the client is left waiting for segment 2, which
      // never comes.
      h.node.push_resource(h.segment(random_bytes(600), 1, 2, 1'200, original));
      h.until_proofs(1);
      h.pass();
      ASSERT_EQ(Access::request(h.client)->response->next_segment, 2u);
      // With the first segment in, the response timeout no longer applies; the wait for the next
      // segment is measured from the last activity instead.
      EXPECT_FALSE(Access::request(h.client)->sent_at.has_value());
      from = Access::request(h.client)->response->last_activity;
    }
    const auto timeout = Access::request(h.client)->timeout;
    EXPECT_EQ(timeout, std::chrono::seconds(60));
    // The limit itself is still in time: at exactly 60 seconds the tick must not fail the
    // download, and one nanosecond later it must. Both instants are computed from the client's own
    // starting point, so no tolerance is needed.
    h.clock.advance_to(from + timeout);
    h.client.tick();
    EXPECT_NE(h.client.state(), State::Failed);
    h.clock.advance_to(from + timeout + 1ns);
    h.client.tick();
    EXPECT_EQ(h.client.state(), State::Failed);
  }
}

}  // namespace
}  // namespace epistra::propagation::propagation_client_transfer_test
