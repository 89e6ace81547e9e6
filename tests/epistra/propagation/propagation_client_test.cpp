// The propagation client's download protocol on a manual clock: requests as the node received
// them, responses answered through the client's handlers, the
// admission hand-off with real tokens and the raw budget, abandonment at exact instants, durable
// haves and retry suppression.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "client_access.hpp"
#include "client_node.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/runtime.hpp"
#include "epistra/relay/admission/budget.hpp"

namespace epistra::propagation::propagation_client_test {
namespace {

using namespace propagation_client;
namespace gr = get_responses;
namespace admission = relay::admission;
using cvn::Bytes;
using State = PropagationTransferState;
using Access = ClientTestAccess;
using message::admission::AdmissionRecord;
using message::admission::DurableDisposition;

// Joins the parts in order into one buffer, which lets a case append stray bytes to an otherwise
// well-formed value.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fills the message with the low byte of n, then writes n little-endian over the first four bytes,
// so n = 1,000,004 starts 44 42 0f 00. The fill alone would repeat after 256 values; the prefix
// keeps the messages, and so their ids, distinct. A len below 4 would write past the end.
Bytes message_bytes(std::uint32_t n, std::size_t len = 60) {
  Bytes b(len, static_cast<std::uint8_t>(n));
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}
// The id is the SHA-256 of the whole message. The tests compare it with the id in the token's
// scope, so a body cut at the wrong offset shows up as a wrong id.
TransientId id_of(const Bytes& m) { return cvn::crypto::sha256(m); }

// Writes the shortest MessagePack array header for n: one byte up to 15, three up to 65,535, five
// above. 10 gives 9a and 4,097 gives dc 10 01. The elements must follow separately, so a header
// can also promise more than the value holds.
Bytes array_header(std::size_t n) {
  if (n < 16) return {static_cast<std::uint8_t>(0x90 | n)};
  if (n <= 0xFFFF) return {0xdc, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  return {0xdd, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// Encodes a list response: each id is a bin8 of length 32 (c4 20), so an entry takes 34 bytes.
// That stride is also what ids_in steps by when it reads the client's own bodies.
Bytes list_value(const std::vector<TransientId>& ids) {
  Bytes b = array_header(ids.size());
  for (const auto& id : ids) {
    b.insert(b.end(), {0xc4, 0x20});
    b.insert(b.end(), id.begin(), id.end());
  }
  return b;
}

// Encodes a want response with a bin16 header for each message, even a short one: 60 bytes become
// c5 00 3c and the body, 63 bytes in all. The length has two bytes, so messages must stay below
// 65,536 bytes.
Bytes want_value(const std::vector<Bytes>& messages) {
  Bytes b = array_header(messages.size());
  for (const auto& m : messages) {
    b.insert(b.end(), {0xc5, static_cast<std::uint8_t>(m.size() >> 8), static_cast<std::uint8_t>(m.size())});
    b.insert(b.end(), m.begin(), m.end());
  }
  return b;
}

// The ids a report or want body carries, in order.
// A request as the node received it, with the kind the client sent it as.
struct SentRequest {
  GetRequestKind kind = GetRequestKind::List;
  // The count the client recorded for the request, kept apart from the ids in the body so that a
  // test can check one against the other.
  std::uint64_t id_count = 0;
  Bytes body;
};

// Reads the ids back out of a want or report body. The body must have arrived and must hold an id
// array with a one-byte or 16-bit header; an empty body, or the body of a list request, cannot be
// read this way.
std::vector<TransientId> ids_in(const SentRequest& r) {
  cvn::ByteSpan cur(r.body);
  cur = cur.subspan(r.kind == GetRequestKind::Want ? 1 : 2);  // the outer header (and the nil)
  std::size_t n = 0;
  if ((cur[0] & 0xF0) == 0x90) {
    n = cur[0] & 0x0F;
    cur = cur.subspan(1);
  } else {
    // A 16-bit header, as for a full chunk: dc 10 00 gives 0x10 << 8 = 4,096 ids.
    n = (static_cast<std::size_t>(cur[1]) << 8) | cur[2];
    cur = cur.subspan(3);
  }
  std::vector<TransientId> out(n);
  // Entry i starts at 34 * i and its two header bytes are skipped, so the second id is copied from
  // offsets 36 to 67.
  for (std::size_t i = 0; i < n; ++i) std::copy_n(cur.data() + 34 * i + 2, 32, out[i].begin());
  return out;
}

// Builds the record an admission stage would hand back. The commit time matters for a
// PolicyDiscard, whose have expires a fixed time after it; a Committed record can keep the default
// 0 because its have does not expire.
AdmissionRecord record_for(const admission::AdmissionScope& scope, DurableDisposition d, std::uint64_t at = 0) {
  AdmissionRecord r;
  r.scope = scope;
  r.disposition = d;
  r.committed_at = at;
  return r;
}

// Members are built in the order they are declared, and the client needs the node's actor and the
// clock, so the clock must stay first and the client last. Destruction runs the other way, which
// keeps both alive for as long as the client refers to them.
struct Harness {
  cvn::platform::ManualClock clock{1'800'000'000.0};
  ClientNode node{clock};
  // The suppression tests derive the identity of their scopes from this same key. If it changes
  // here, their ledger records no longer match the client's scope and suppress nothing.
  PropagationClient client{node.actor.first, message::PublicKey64{7}, std::nullopt, clock};

  // Without an outbound node start_download refuses, so each harness begins with the responder's
  // destination already chosen.
  Harness() { client.outbound_node = node.responder.destination().bytes; }

  // One pass of the owner: the actor and the node answer, the client takes its events and ticks.
  void tick() {
    // The order matters: the first pump produces the answers that drain_events then takes, and the
    // second carries what the tick has just sent to the node. A step of the protocol that waits
    // for an answer therefore needs a further tick.
    node.pump();
    client.drain_events(node.known);
    client.tick();
    node.pump();
  }
  // Closing packets and unbinds the actor was asked for.
  std::size_t teardowns() {
    // Pumps first so that commands issued by the last call are counted. The count runs over the
    // whole life of the harness, so a second download's teardown adds to the first.
    node.pump();
    return node.count("SendLinkEndpointAndUnbind") + node.count("UnbindLinkEndpoint");
  }

  // Lets a request that travels as a resource reach the node (its parts go out as the node asks).
  void settle() {
    // Ends once the node receives no request, the client has no request resource and nothing is
    // staged. Until then it ticks the client, so sent(), last() and kinds() can move the client
    // forward too. The clock stands still here, and the 2,000 rounds turn a stuck transfer into a
    // test failure instead of a hang.
    for (int i = 0; i < 2000; ++i) {
      node.pump();
      if (!node.receiving_request() && !Access::request_resource(client) && Access::staged(client) == 0) return;
      client.drain_events(node.known);
      client.tick();
    }
    ADD_FAILURE() << "request traffic did not settle";
  }
  // The requests the client sent, each with its body as the node received it (none when it was
  // answered before it arrived).
  std::vector<SentRequest> sent() {
    settle();
    std::vector<SentRequest> out;
    // Walks the client's record and looks each body up by request id, not by position, because the
    // node may have received fewer requests than the client recorded. The body stays empty if no
    // id matches.
    for (const auto& r : Access::sent(client)) {
      Bytes body;
      for (const auto& taken : node.requests) {
        if (taken.request_id == r.request_id) body = taken.body;
      }
      out.push_back({r.kind, r.id_count, std::move(body)});
    }
    return out;
  }
  // Needs at least one sent request, since back() on an empty vector is undefined. It returns a
  // copy, so the result stays valid after further requests.
  SentRequest last() { return sent().back(); }

  // Starts a download and brings it over the node's proof and the endpoint binding to the list request.
  void list_requested(std::optional<std::uint64_t> limit = std::nullopt) {
    // A failed ASSERT in a helper leaves the helper, not the test that called it, so the checks of
    // the calling test still run afterwards.
    ASSERT_TRUE(client.start_download_with_limit(limit));
    ASSERT_EQ(client.state(), State::LinkRequested);
    // The first tick brings the node's proof and the state does not change yet; the second brings
    // the endpoint binding, and the list request goes out.
    tick();
    ASSERT_EQ(client.state(), State::LinkRequested);
    tick();
    ASSERT_EQ(client.state(), State::ListRequested);
    ASSERT_EQ(last().kind, GetRequestKind::List);
    ASSERT_EQ(last().body, gr::list_body());
  }
  void answer_want(const std::vector<Bytes>& messages) {
    // The response is passed as a shared buffer because the bodies handed over later are views
    // into it and not copies.
    const auto value = cvn::make_shared_bytes(want_value(messages));
    // True means that the client took the response as the answer to its open request. It says
    // nothing about the content: a malformed value also returns true and leaves the state at
    // Failed.
    ASSERT_TRUE(client.handle_get_response_owned(message::SharedSlice(value)));
  }
  // The reply to a report is an empty array, which is enough to let the client go on to its next
  // request.
  void answer_report() { ASSERT_TRUE(client.handle_response_data(Bytes{0x90})); }
  std::vector<GetRequestKind> kinds() {
    std::vector<GetRequestKind> out;
    for (const auto& r : sent()) out.push_back(r.kind);
    return out;
  }
  // Resolves the token only; the body stays with the caller.
  void resolve(DownloadedPropagationMessage& m, const admission::AdmissionOutcome& outcome) {
    // The token is moved out and cannot be used again, so callers read its scope first. The body
    // in m stays alive and with it the share of the raw budget.
    ASSERT_TRUE(admission::DownloadAdmissionToken::resolve(std::move(m.token), outcome));
  }
};

using K = GetRequestKind;

TEST(PropagationClientDownload, AnEmptyListCompletesAfterOneRequest) {
  Harness h;
  h.list_requested();
  // 0x90 is an array of no elements: nothing to report and nothing to want, so the download
  // completes inside this call without another request.
  ASSERT_TRUE(h.client.handle_response_data(Bytes{0x90}));
  EXPECT_EQ(h.client.state(), State::Complete);
  EXPECT_EQ(h.client.status().messages_admitted, 0u);
  EXPECT_EQ(h.client.status().progress, 1.0);
  EXPECT_EQ(h.sent().size(), 1u);
  // The finished download is torn down on the next tick and acknowledged into Idle.
  h.tick();
  EXPECT_EQ(h.teardowns(), 1u);
  EXPECT_TRUE(h.client.acknowledge_transfer());
  EXPECT_EQ(h.client.status(), PropagationTransferStatus{});
}

TEST(PropagationClientDownload, HeldIdsAreReportedBeforeTheRestIsWanted) {
  for (const bool disabled : {false, true}) {
    Harness h;
    std::vector<TransientId> ids;
    for (std::uint32_t n = 0; n < 10; ++n) ids.push_back(id_of(message_bytes(n)));
    // Ids 1, 4 and 8 of the ten are held, with no expiry. Being scattered, they show that the
    // split keeps the listed order on both sides: three to report and seven to want.
    for (const std::size_t i : {1u, 4u, 8u}) h.client.remember_durable_have({ids[i], std::nullopt});
    // The switch leaves out the report but not the filter: the held ids are still kept out of the
    // want.
    h.client.report_held_disabled = disabled;
    h.list_requested();
    ASSERT_TRUE(h.client.handle_response_data(list_value(ids)));
    std::vector<TransientId> unheld;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i != 1 && i != 4 && i != 8) unheld.push_back(ids[i]);
    }
    if (!disabled) {
      ASSERT_EQ(h.kinds(), (std::vector{K::List, K::ReportHeld})) << disabled;
      EXPECT_EQ(h.client.state(), State::HavesSent);
      EXPECT_EQ(ids_in(h.last()), (std::vector{ids[1], ids[4], ids[8]}));
      EXPECT_EQ(h.last().id_count, 3u);
      // The want waits for the reply to the report; until then the client stays in HavesSent.
      h.answer_report();
      ASSERT_EQ(h.kinds(), (std::vector{K::List, K::ReportHeld, K::Want}));
    } else {
      ASSERT_EQ(h.kinds(), (std::vector{K::List, K::Want})) << disabled;
    }
    EXPECT_EQ(h.client.state(), State::MessagesRequested);
    EXPECT_EQ(ids_in(h.last()), unheld);
    // Both paths must end in the same want body, byte for byte, whether or not a report came
    // first.
    EXPECT_EQ(h.last().body, gr::want_body(unheld, 1000.0));
  }
}

TEST(PropagationClientDownload, HeldIdsBeyondOneChunkAreEachReportedOnce) {
  Harness h;
  std::vector<TransientId> ids;
  // 4,096 of 9,000 taken leaves the consumed part the smaller one, so the queue keeps it in place.
  for (std::uint32_t n = 0; n < 9'000; ++n) {
    ids.push_back(id_of(message_bytes(n)));
    h.client.remember_durable_have({ids.back(), std::nullopt});
  }
  h.list_requested();
  ASSERT_TRUE(h.client.handle_response_data(list_value(ids)));
  std::vector<TransientId> reported;
  // 9,000 held ids go out as 4,096, 4,096 and 808, each chunk sent after the reply to the one
  // before.
  while (h.client.state() == State::HavesSent) {
    ASSERT_EQ(h.last().kind, K::ReportHeld);
    const auto chunk = ids_in(h.last());
    reported.insert(reported.end(), chunk.begin(), chunk.end());
    // Bounds the loop: a client that repeated a chunk would otherwise keep the test running
    // without end.
    ASSERT_LE(reported.size(), ids.size());
    h.answer_report();
  }
  EXPECT_EQ(reported, ids);
  EXPECT_EQ(h.kinds(), (std::vector{K::List, K::ReportHeld, K::ReportHeld, K::ReportHeld}));
  // Every listed id was held, so nothing is left to want and the download completes after the last
  // report.
  EXPECT_EQ(h.client.state(), State::Complete);
}

TEST(PropagationClientDownload, WantedIdsFollowTheLimitAndTheChunkBound) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::uint32_t listed;
    std::vector<std::uint64_t> want_counts;
  };
  // With a limit of 2 the remaining three ids are not asked for in a later request either, while
  // 5,000 ids without a limit need a second request for the 904 beyond the first 4,096.
  const Case cases[] = {
      {2, 5, {2}},
      {0, 5, {5}},  // 0 is no limit
      {std::nullopt, 5'000, {4'096, 904}},
  };
  for (const auto& c : cases) {
    Harness h;
    std::vector<TransientId> ids;
    for (std::uint32_t n = 0; n < c.listed; ++n) ids.push_back(id_of(message_bytes(n)));
    ids.push_back(ids.front());  // listed twice, wanted once
    h.list_requested(c.limit);
    ASSERT_TRUE(h.client.handle_response_data(list_value(ids)));
    std::vector<std::uint64_t> counts;
    std::size_t offset = 0;
    while (h.client.state() == State::MessagesRequested) {
      // Each request must carry the next unbroken slice of the listed ids. For 5,000 ids the
      // second one runs from index 4,096 to 4,999, and the repeated first id does not appear again
      // at the end.
      EXPECT_EQ(ids_in(h.last()), std::vector(ids.begin() + static_cast<std::ptrdiff_t>(offset),
                                               ids.begin() + static_cast<std::ptrdiff_t>(offset + h.last().id_count)));
      counts.push_back(h.last().id_count);
      offset += h.last().id_count;
      // An empty want response is a valid answer: it finishes the chunk without failures, and the
      // client asks for the next one or completes.
      h.answer_want({});  // the node had none of them after all
    }
    EXPECT_EQ(counts, c.want_counts) << c.listed;
    EXPECT_EQ(h.client.state(), State::Complete);
  }
}

TEST(PropagationClientDownload, MessagesAreHandedOverAndTheirOutcomesReportedAndRecorded) {
  Harness h;
  const std::vector<Bytes> msgs{message_bytes(1), message_bytes(2), message_bytes(3), message_bytes(4)};
  std::vector<TransientId> ids;
  for (const auto& m : msgs) ids.push_back(id_of(m));
  h.list_requested();
  ASSERT_TRUE(h.client.handle_response_data(list_value(ids)));
  ASSERT_EQ(h.last().kind, K::Want);
  // The budget is shared by the whole process, so the test compares against a reading taken before
  // the response and not against a fixed number.
  const auto budget_before = admission::raw_budget::budget().available_permits();
  // The node answers in another order than it was asked. The client has to match messages by their
  // hash, and it hands them over in the order of the response.
  const auto value = cvn::make_shared_bytes(want_value({msgs[2], msgs[0], msgs[1], msgs[3]}));
  ASSERT_TRUE(h.client.handle_get_response_owned(message::SharedSlice(value, 0, value->size())));
  EXPECT_EQ(h.client.state(), State::AwaitingAdmission);
  EXPECT_EQ(h.client.status().messages_received, 4u);
  // The charge is the size of the whole response and not the sum of the bodies: four entries of 63
  // bytes and a one-byte header make 253.
  EXPECT_EQ(admission::raw_budget::budget().available_permits(), budget_before - value->size());

  auto downloaded = h.client.take_downloaded();
  ASSERT_EQ(downloaded.size(), 4u);
  const std::vector<Bytes> order{msgs[2], msgs[0], msgs[1], msgs[3]};
  for (std::size_t i = 0; i < downloaded.size(); ++i) {
    const auto body = downloaded[i].body.bytes();
    EXPECT_EQ(Bytes(body.begin(), body.end()), order[i]);
    EXPECT_EQ(downloaded[i].body.owner(), downloaded[0].body.owner());  // one retained buffer
    // The body points into the response buffer itself, so nothing was copied on the way to the
    // owner.
    EXPECT_GE(body.data(), value->data());
    EXPECT_EQ(downloaded[i].token.scope().transient_id, id_of(order[i]));
  }
  const auto committed_at = static_cast<std::uint64_t>(h.clock.now_f64());
  // Read before the token is moved away by resolve; the same holds for the other scopes below.
  const auto committed_scope = downloaded[0].token.scope();
  h.resolve(downloaded[0],
            admission::AdmissionOutcome::admitted(record_for(committed_scope, DurableDisposition::Committed)));
  // A later token may be resolved by a stage before the earlier ones; the batch waits for all.
  const auto discard_scope = downloaded[1].token.scope();
  h.resolve(downloaded[1], admission::AdmissionOutcome::admitted(
                                          record_for(discard_scope, DurableDisposition::PolicyDiscard, committed_at)));
  h.resolve(downloaded[2], admission::AdmissionOutcome::failed(admission::SuppressionReason::StorageBusy));
  // Three of four tokens are resolved, yet no report goes out: outcomes are reported for the batch
  // as a whole.
  h.tick();
  EXPECT_EQ(h.client.state(), State::AwaitingAdmission);
  const auto failed_scope = downloaded[3].token.scope();
  h.resolve(downloaded[3], admission::AdmissionOutcome::failed(admission::SuppressionReason::Malformed));
  // The bodies hold the one buffer until the last of them is gone.
  downloaded.erase(downloaded.begin(), downloaded.begin() + 3);
  EXPECT_EQ(admission::raw_budget::budget().available_permits(), budget_before - value->size());
  downloaded.clear();
  EXPECT_EQ(admission::raw_budget::budget().available_permits(), budget_before);
  h.tick();
  // Both admitted ids are reported back; both failures are in the ledger.
  ASSERT_EQ(h.last().kind, K::ReportAdmitted);
  // The report lists a policy discard beside the committed message, because the node need not
  // offer either again. They stand in the order they were handed over.
  EXPECT_EQ(ids_in(h.last()), (std::vector{id_of(msgs[2]), id_of(msgs[0])}));
  const auto& s = h.client.status();
  EXPECT_EQ(s.committed, 1u);
  EXPECT_EQ(s.policy_discarded, 1u);
  EXPECT_EQ(s.failed, 2u);
  EXPECT_EQ(s.failed_locally, 1u);  // StorageBusy is the daemon's own; Malformed is the message's
  // Counts the commit and the discard together, so admitted 2 and failed 2 add up to the four
  // messages received.
  EXPECT_EQ(s.messages_admitted, 2u);
  EXPECT_EQ(h.client.suppression_ledger().records.size(), 2u);
  ASSERT_NE(h.client.suppression_ledger().get(failed_scope), nullptr);
  EXPECT_TRUE(h.client.suppression_dirty);
  const auto revision = h.client.suppression_revision();
  EXPECT_GE(revision, 2u);
  h.answer_report();
  // The ledger is not saved yet: nothing more happens until the owner has saved it.
  EXPECT_EQ(h.client.state(), State::AwaitingAdmission);
  h.tick();
  EXPECT_EQ(h.client.state(), State::AwaitingAdmission);
  // Clearing the flag is the owner's part, done once the ledger is stored. The client sets it and
  // holds the download back while it stays set.
  h.client.suppression_dirty = false;
  h.tick();
  EXPECT_EQ(h.client.state(), State::CompleteWithFailures);
  EXPECT_EQ(h.client.status().progress, 1.0);
  EXPECT_EQ(admission::raw_budget::budget().available_permits(), budget_before);

  // The haves: the discard expires 7,776,000 s after its commit, the committed one never.
  EXPECT_TRUE(h.client.holds_durable_have(id_of(msgs[0])));
  EXPECT_TRUE(h.client.holds_durable_have(id_of(msgs[2])));
  // The discard was committed at 1,800,000,000, so it is still held at 1,807,775,999 and gone at
  // 1,807,776,000: an entry expires at its instant and not one second later.
  h.client.prune_expired_haves(committed_at + 7'775'999);
  EXPECT_TRUE(h.client.holds_durable_have(id_of(msgs[0])));
  h.client.prune_expired_haves(committed_at + 7'776'000);
  EXPECT_FALSE(h.client.holds_durable_have(id_of(msgs[0])));
  // Even the largest possible time removes nothing here, since the committed have carries no
  // expiry to compare with.
  h.client.prune_expired_haves(std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(h.client.holds_durable_have(id_of(msgs[2])));
}

TEST(PropagationClientDownload, RefusedWantResponsesHandNothingOver) {
  const std::vector<Bytes> msgs{message_bytes(1), message_bytes(2), message_bytes(3)};
  struct Case {
    const char* name;
    Bytes value;
  };
  // A header alone, dc 10 01, with no elements behind it.
  Bytes over_4096 = array_header(4'097);
  // Three ids are requested in each case. One bad element spoils the whole response: the good
  // message beside the unknown one is not handed over either.
  const Case cases[] = {
      {"an id outside the request", want_value({msgs[0], message_bytes(9)})},
      {"an id twice", want_value({msgs[0], msgs[0]})},
      {"more than requested", want_value({msgs[0], msgs[1], msgs[2], msgs[2]})},
      {"more than 4,096", over_4096},
      {"a trailing byte", cat({want_value({msgs[0]}), {0xc0}})},
      {"a str element", {0x91, 0xa1, 0x00}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.list_requested();
    ASSERT_TRUE(h.client.handle_response_data(list_value({id_of(msgs[0]), id_of(msgs[1]), id_of(msgs[2])})));
    const auto budget_before = admission::raw_budget::budget().available_permits();
    const auto value = cvn::make_shared_bytes(c.value);
    // The call returns true although the content is refused, because the response did belong to
    // the open request; the refusal shows in the state.
    ASSERT_TRUE(h.client.handle_get_response_owned(message::SharedSlice(value))) << c.name;
    EXPECT_EQ(h.client.state(), State::Failed) << c.name;
    EXPECT_TRUE(h.client.take_downloaded().empty()) << c.name;
    EXPECT_EQ(h.client.status().messages_received, 0u) << c.name;
    // A refused response must give back whatever it was charged, or each bad answer would shrink
    // the budget for later downloads.
    EXPECT_EQ(admission::raw_budget::budget().available_permits(), budget_before) << c.name;
    h.tick();
    EXPECT_EQ(h.teardowns(), 1u) << c.name;
    EXPECT_EQ(h.client.state(), State::Failed) << c.name;  // kept until acknowledged
  }
  // A good response the raw budget has no room for fails the same way.
  Harness h;
  h.list_requested();
  ASSERT_TRUE(h.client.handle_response_data(list_value({id_of(msgs[0])})));
  const auto value = cvn::make_shared_bytes(want_value({msgs[0]}));
  auto& budget = admission::raw_budget::budget();
  // Takes all but size - 1 permits, which leaves room one byte short of the response: 63 permits
  // for 64 bytes. The guard must outlive the call below, since the permits return when it goes.
  auto held = budget.try_acquire(budget.available_permits() - value->size() + 1);
  ASSERT_TRUE(held);
  ASSERT_TRUE(h.client.handle_get_response_owned(message::SharedSlice(value)));
  EXPECT_EQ(h.client.state(), State::Failed);
  EXPECT_TRUE(h.client.take_downloaded().empty());
  EXPECT_EQ(Access::in_flight(h.client), 0u);
}

// A failed download keeps its request until the next tick tears it down; a response arriving in
// between (a second list, the want the node still sends) must not revive it.
TEST(PropagationClientDownload, AResponseAfterAFailureIsRefused) {
  const std::vector<Bytes> msgs{message_bytes(1), message_bytes(2)};
  for (const bool want : {false, true}) {
    Harness h;
    h.list_requested();
    if (want) {
      ASSERT_TRUE(h.client.handle_response_data(list_value({id_of(msgs[0]), id_of(msgs[1])})));
      ASSERT_EQ(h.last().kind, K::Want);
      // 0x91 promises one element and the value ends there, so the response is malformed and the
      // download fails.
      ASSERT_TRUE(h.client.handle_get_response_owned(message::SharedSlice(cvn::make_shared_bytes(Bytes{0x91}))));
    } else {
      ASSERT_TRUE(h.client.handle_response_data(Bytes{0x91}));
    }
    ASSERT_EQ(h.client.state(), State::Failed) << want;
    const auto budget_before = admission::raw_budget::budget().available_permits();
    if (want) {
      // This response would have been accepted before the failure: both ids were requested and the
      // encoding is right. What refuses it is the state of the download alone.
      const auto value = cvn::make_shared_bytes(want_value(msgs));
      EXPECT_FALSE(h.client.handle_get_response_owned(message::SharedSlice(value)));
    } else {
      // An empty list would complete a running download, so a client that still listened would
      // turn Failed into Complete here. False tells the caller that the response was not taken.
      EXPECT_FALSE(h.client.handle_response_data(Bytes{0x90}));
    }
    EXPECT_EQ(h.client.state(), State::Failed) << want;
    EXPECT_TRUE(h.client.take_downloaded().empty()) << want;
    EXPECT_EQ(Access::in_flight(h.client), 0u) << want;
    EXPECT_EQ(admission::raw_budget::budget().available_permits(), budget_before) << want;
    h.tick();
    EXPECT_EQ(h.client.state(), State::Failed) << want;
    EXPECT_EQ(h.teardowns(), 1u) << want;
  }
}

TEST(PropagationClientDownload, StaleResolutionsChangeNothing) {
  Harness h;
  const std::vector<Bytes> msgs{message_bytes(1), message_bytes(2)};
  h.list_requested();
  ASSERT_TRUE(h.client.handle_response_data(list_value({id_of(msgs[0]), id_of(msgs[1])})));
  h.answer_want(msgs);
  // The tokens stay unresolved in this vector until the test ends. Dropping them earlier would
  // send cancellations of their own and disturb the counts.
  auto downloaded = h.client.take_downloaded();
  const auto generation = Access::generation(h.client);
  // Sending on the channel directly goes round the tokens, which makes it possible to forge
  // generations and scopes that a token would not produce.
  auto tx = Access::resolutions(h.client);
  const auto scope = downloaded[0].token.scope();
  auto other = scope;
  // One flipped bit gives an id that is not in this batch.
  other.transient_id[0] ^= 1;
  const auto admitted = admission::AdmissionOutcome::admitted(record_for(scope, DurableDisposition::Committed));
  // Three mismatches: an earlier generation, an unknown scope in the current generation, and a
  // later generation that carries a failure. The last would leave a ledger record if it were
  // counted.
  ASSERT_TRUE(tx.send({scope, generation - 1, admitted}));
  ASSERT_TRUE(tx.send({other, generation, admitted}));
  ASSERT_TRUE(tx.send({scope, generation + 1, admission::AdmissionOutcome::failed(admission::SuppressionReason::Quota)}));
  // A copy and not a reference, so that the comparison after the tick sees any change.
  const auto status = h.client.status();
  h.tick();
  EXPECT_EQ(h.client.status(), status);
  EXPECT_EQ(Access::in_flight(h.client), 2u);
  EXPECT_TRUE(h.client.suppression_ledger().records.empty());
  EXPECT_EQ(h.client.durable_have_count(), 0u);
  // The same scope in its own generation counts, once.
  ASSERT_TRUE(tx.send({scope, generation, admitted}));
  // The first of the two takes the scope out of flight, so the second finds nothing to settle:
  // committed is 1 and one of the two messages remains.
  ASSERT_TRUE(tx.send({scope, generation, admitted}));
  h.tick();
  EXPECT_EQ(h.client.status().committed, 1u);
  EXPECT_EQ(Access::in_flight(h.client), 1u);
}

TEST(PropagationClientDownload, DiscardedTokensReportCancellationsThatAreStale) {
  // The tokens are dropped either by the client while it cancels or by the owner afterwards. Both
  // ways must release the budget and leave nothing behind for the next download.
  for (const bool owner_holds : {false, true}) {
    Harness h;
    const std::vector<Bytes> msgs{message_bytes(1), message_bytes(2), message_bytes(3)};
    std::vector<TransientId> ids;
    for (const auto& m : msgs) ids.push_back(id_of(m));
    h.list_requested();
    ASSERT_TRUE(h.client.handle_response_data(list_value(ids)));
    const auto budget_before = admission::raw_budget::budget().available_permits();
    h.answer_want(msgs);
    std::vector<DownloadedPropagationMessage> held;
    if (owner_holds) held = h.client.take_downloaded();
    h.client.cancel_download();  // revokes: the client's own list goes, with its tokens
    EXPECT_EQ(h.client.state(), State::Idle);
    // Without the owner's list this does nothing; with it, the bodies and unresolved tokens go
    // only now, after the cancel.
    held.clear();
    EXPECT_EQ(admission::raw_budget::budget().available_permits(), budget_before) << owner_holds;
    // Three cancellations wait on the channel; the next download ignores them as stale.
    ASSERT_TRUE(h.client.start_download());
    h.tick();
    // If the old cancellations counted, three failures would appear here in a download that has
    // not listed anything yet.
    EXPECT_EQ(h.client.status().failed, 0u) << owner_holds;
    EXPECT_TRUE(h.client.suppression_ledger().records.empty()) << owner_holds;
  }
}

TEST(PropagationClientDownload, BatchesAreAbandonedAtExactInstants) {
  struct Case {
    const char* name;
    std::chrono::seconds resolve_every;  // 0: no resolutions at all
    std::chrono::seconds kept_until;     // the last tick that still waits
  };
  // The first case resolves nothing and gives up at 120 s. The second resolves a token at 100,
  // 200, 300, 400 and 500 s, so no gap reaches 120 s and the limit of 600 s for the batch ends it
  // with three messages left.
  const Case cases[] = {
      {"120 s without a resolution", std::chrono::seconds(0), std::chrono::seconds(119)},
      {"600 s since the batch started", std::chrono::seconds(100), std::chrono::seconds(599)},
  };
  for (const auto& c : cases) {
    Harness h;
    std::vector<Bytes> msgs;
    std::vector<TransientId> ids;
    for (std::uint32_t n = 0; n < 8; ++n) {
      msgs.push_back(message_bytes(n));
      ids.push_back(id_of(msgs.back()));
    }
    h.list_requested();
    ASSERT_TRUE(h.client.handle_response_data(list_value(ids)));
    h.answer_want(msgs);
    auto downloaded = h.client.take_downloaded();
    // The manual clock has not moved since the response was answered, so this is the very instant
    // the batch started.
    const auto start = h.clock.now();
    std::size_t next = 0;
    std::uint64_t resolved = 0;
    for (auto t = std::chrono::seconds(1); t <= c.kept_until; ++t) {
      // Advances one second at a time and ticks at each, because the client notices a resolution
      // or a limit only when it is ticked.
      h.clock.advance_to(start + t);
      if (c.resolve_every.count() != 0 && t.count() % c.resolve_every.count() == 0) {
        const auto scope = downloaded[next].token.scope();
        h.resolve(downloaded[next],
                  admission::AdmissionOutcome::admitted(record_for(scope, DurableDisposition::Duplicate)));
        ++next;
        ++resolved;
      }
      h.tick();
      ASSERT_EQ(h.client.state(), State::AwaitingAdmission) << c.name << " at " << t.count();
    }
    h.clock.advance_to(start + c.kept_until + std::chrono::seconds(1));
    const auto generation = Access::generation(h.client);
    h.tick();
    // A new generation is what makes the tokens still held outside stale; the client does not have
    // to reach them.
    EXPECT_GT(Access::generation(h.client), generation) << c.name;
    const auto abandoned = 8 - resolved;
    EXPECT_EQ(h.client.status().failed, abandoned) << c.name;
    // An abandoned message counts as a local failure and leaves no ledger record, so a later
    // download may ask for it again.
    EXPECT_EQ(h.client.status().failed_locally, abandoned) << c.name;
    EXPECT_EQ(Access::in_flight(h.client), 0u) << c.name;
    // The download goes on: the admitted ids are reported, or it ends with its failures.
    EXPECT_EQ(h.last().kind, resolved != 0 ? K::ReportAdmitted : K::Want) << c.name;
    // Five admitted ids in the second case still have to be reported, so that download is in
    // HavesSent. The first has nothing to report and ends at once.
    EXPECT_EQ(h.client.state(), resolved != 0 ? State::HavesSent : State::CompleteWithFailures) << c.name;
    // Tokens resolved after the abandonment are stale.
    for (std::size_t i = next; i < downloaded.size(); ++i) {
      // False tells the stage that its outcome no longer reaches the batch.
      EXPECT_FALSE(admission::DownloadAdmissionToken::resolve(
          std::move(downloaded[i].token), admission::AdmissionOutcome::failed(admission::SuppressionReason::Quota)));
    }
    h.tick();
    EXPECT_EQ(h.client.status().failed, abandoned) << c.name;
    EXPECT_TRUE(h.client.suppression_ledger().records.empty()) << c.name;
  }
}

TEST(PropagationClientDownload, SuppressedIdsWaitForTheirEpochToChange) {
  Harness h;
  const auto suppressed = id_of(message_bytes(1));
  const auto free = id_of(message_bytes(2));
  admission::AdmissionScope scope;
  // The scope's identity is the first 16 bytes of the SHA-256 of the client's key. It has to equal
  // the one the client derives, or the record would not apply to this download.
  const auto key_hash = cvn::crypto::sha256(message::PublicKey64{7});
  std::copy_n(key_hash.begin(), 16, scope.identity.begin());
  scope.node = *h.client.outbound_node;
  scope.transient_id = suppressed;
  admission::SuppressionLedger ledger;
  admission::AdmissionEpochs epochs;
  ASSERT_TRUE(ledger.record_failure(scope, admission::SuppressionReason::Malformed, epochs,
                                    static_cast<std::uint64_t>(h.clock.now_f64())));
  h.client.set_suppression_ledger(ledger, epochs);
  h.list_requested();
  ASSERT_TRUE(h.client.handle_response_data(list_value({suppressed, free})));
  // The suppressed id is dropped from the want without failing the download, which goes on with
  // the other one.
  EXPECT_EQ(ids_in(h.last()), std::vector{free});
  h.answer_want({});
  ASSERT_TRUE(h.client.acknowledge_transfer());

  // Another epoch of another reason keeps it back; its own lets it go.
  epochs.keys.fill(1);
  // A Malformed record does not depend on the keys epoch, so it survives this change and the
  // ledger needs no saving.
  h.client.update_admission_epochs(epochs);
  EXPECT_EQ(h.client.suppression_ledger().records.size(), 1u);
  EXPECT_FALSE(h.client.suppression_dirty);
  // Read after the keys change, so that the difference below counts the policy change alone.
  const auto revision = h.client.suppression_revision();
  // The policy epoch is the one a Malformed record waits for, so the same update now prunes it.
  epochs.policy.fill(1);
  h.client.update_admission_epochs(epochs);
  EXPECT_TRUE(h.client.suppression_ledger().records.empty());
  EXPECT_TRUE(h.client.suppression_dirty);
  EXPECT_EQ(h.client.suppression_revision(), revision + 2);  // the epochs, then the prune
  EXPECT_FALSE(h.client.start_download());                   // not until the ledger is saved
  h.client.suppression_dirty = false;
  h.list_requested();
  ASSERT_TRUE(h.client.handle_response_data(list_value({suppressed, free})));
  EXPECT_EQ(ids_in(h.last()), (std::vector{suppressed, free}));
}

TEST(PropagationClientDownload, AFullLedgerWantsNothingAndARefusingOneStopsTheDownload) {
  Harness h;
  // One record short of the bound for this identity and node.
  admission::SuppressionLedger ledger;
  admission::AdmissionEpochs epochs;
  admission::AdmissionScope scope;
  const auto key_hash = cvn::crypto::sha256(message::PublicKey64{7});
  std::copy_n(key_hash.begin(), 16, scope.identity.begin());
  scope.node = *h.client.outbound_node;
  const auto now = static_cast<std::uint64_t>(h.clock.now_f64());
  // n + 1 < MAX leaves room for exactly one more record. The ids start at message 1,000,000 so
  // that they do not meet messages 1 to 3 used below.
  for (std::uint32_t n = 0; n + 1 < admission::SuppressionLedger::MAX_PER_IDENTITY_NODE; ++n) {
    scope.transient_id = id_of(message_bytes(1'000'000 + n));
    ASSERT_TRUE(ledger.record_failure(scope, admission::SuppressionReason::Malformed, epochs, now));
  }
  h.client.set_suppression_ledger(ledger, epochs);
  const std::vector<Bytes> msgs{message_bytes(1), message_bytes(2)};
  h.list_requested();
  ASSERT_TRUE(h.client.handle_response_data(list_value({id_of(msgs[0]), id_of(msgs[1])})));
  h.answer_want(msgs);
  auto downloaded = h.client.take_downloaded();
  // Both failures are queued before the tick, so one pass meets the last free place and the
  // refusal after it.
  for (auto& m : downloaded) h.resolve(m, admission::AdmissionOutcome::failed(admission::SuppressionReason::Malformed));
  h.tick();
  // The first failure filled the ledger, the second was refused.
  EXPECT_TRUE(h.client.suppression_dirty);
  EXPECT_TRUE(h.client.suppression_unavailable);
  // Both messages count as failed although just one of them could be recorded.
  EXPECT_EQ(h.client.status().failed, 2u);
  EXPECT_EQ(h.client.state(), State::AwaitingAdmission);
  h.client.suppression_dirty = false;  // saved, but the ledger still cannot be relied on
  // The two flags hold the download back separately: saving clears the first, but the refused
  // record still blocks completion.
  h.tick();
  EXPECT_EQ(h.client.state(), State::AwaitingAdmission);
  EXPECT_EQ(h.kinds(), (std::vector{K::List, K::Want}));
  // Installing a ledger clears the unavailable mark, even with the same records, and the next tick
  // finishes the download.
  h.client.set_suppression_ledger(h.client.suppression_ledger(), epochs);  // the owner installs a ledger
  h.tick();
  EXPECT_EQ(h.client.state(), State::CompleteWithFailures);
  ASSERT_TRUE(h.client.acknowledge_transfer());

  // Now saturated: a listed id is not even asked for.
  h.list_requested();
  ASSERT_TRUE(h.client.handle_response_data(list_value({id_of(message_bytes(3))})));
  // Complete and not CompleteWithFailures: the id is held back before it is requested, and the
  // failures of the earlier download do not carry over.
  EXPECT_EQ(h.client.state(), State::Complete);
  // The record of sent requests spans both downloads, so the second one adds a list and no want.
  EXPECT_EQ(h.kinds(), (std::vector{K::List, K::Want, K::List}));
}

TEST(PropagationClientDownload, AcknowledgeIsRefusedWhileADownloadRuns) {
  Harness h;
  h.list_requested();
  ASSERT_TRUE(h.client.handle_response_data(list_value({id_of(message_bytes(1))})));
  ASSERT_EQ(h.client.state(), State::MessagesRequested);
  const auto status = h.client.status();
  const auto generation = Access::generation(h.client);
  // A refused acknowledgement must have no side effect. A raised generation would make the running
  // download's tokens stale, and a teardown would cut its link.
  EXPECT_FALSE(h.client.acknowledge_transfer());
  EXPECT_EQ(h.client.status(), status);
  EXPECT_EQ(Access::generation(h.client), generation);
  EXPECT_EQ(h.teardowns(), 0u);
  EXPECT_FALSE(h.client.start_download());  // one download at a time
}

TEST(PropagationClientDownload, StartsAreRefusedWithoutANodeOrALedger) {
  struct Case {
    const char* name;
    void (*prepare)(PropagationClient&);
  };
  // Each case spoils one condition of an otherwise ready client, so the refusal can be laid to
  // that condition.
  const Case cases[] = {
      {"no node", [](PropagationClient& c) { c.outbound_node.reset(); }},
      {"ledger unsaved", [](PropagationClient& c) { c.suppression_dirty = true; }},
      {"ledger unavailable", [](PropagationClient& c) { c.suppression_unavailable = true; }},
  };
  for (const auto& c : cases) {
    Harness h;
    c.prepare(h.client);
    EXPECT_FALSE(h.client.start_download()) << c.name;
    EXPECT_EQ(h.client.state(), State::Idle) << c.name;
    // The refusal comes before a link is opened, so there is nothing to tear down.
    EXPECT_EQ(Access::link(h.client).opened, 0u) << c.name;
  }
}

TEST(PropagationClientDownload, TheLinkSetupFailsAfterMoreThan120Seconds) {
  Harness h;
  // Answers the bind request with nothing, which keeps the client in LinkRequested where the two
  // ticks below would otherwise lead to the list request.
  h.node.bind_answers = {std::nullopt};  // proven, but never bound
  ASSERT_TRUE(h.client.start_download());
  const auto start = h.clock.now();
  h.tick();
  h.tick();
  ASSERT_EQ(h.node.count("BindLinkEndpoint"), 1u);
  // Exactly 120 s still waits and one nanosecond more fails: the comparison is strict, unlike the
  // batch limits, which strike at their instant.
  h.clock.advance_to(start + std::chrono::seconds(120));
  h.tick();
  EXPECT_EQ(h.client.state(), State::LinkRequested);
  h.clock.advance_to(start + std::chrono::seconds(120) + std::chrono::nanoseconds(1));
  h.tick();
  EXPECT_EQ(h.client.state(), State::Failed);
  EXPECT_EQ(h.teardowns(), 1u);
  // A finished download is torn down before the next one starts.
  ASSERT_TRUE(h.client.start_download());
  EXPECT_EQ(Access::link(h.client).opened, 2u);
}

TEST(PropagationClientDownload, AListOf128MibOfNilsFinishesWithoutIdsAndBoundedRoom) {
  Harness h;
  h.list_requested();
  const std::size_t len = gr::kMaxListResponse - 1;
  Bytes value(len, 0xc0);
  // A nil takes one byte and the header five (dd and a 32-bit count), so the elements fill the
  // rest of the value exactly.
  const std::size_t count = len - 5;
  value[0] = 0xdd;
  // Writes the count big-endian: shifts of 24, 16, 8 and 0 for bytes 1 to 4.
  for (int i = 0; i < 4; ++i) value[static_cast<std::size_t>(1 + i)] = static_cast<std::uint8_t>(count >> (24 - 8 * i));
  ASSERT_TRUE(h.client.handle_response_data(value));
  EXPECT_EQ(h.client.state(), State::Complete);
  EXPECT_EQ(h.client.status().messages_admitted, 0u);
  // An id takes 34 bytes on the wire, so a list of len bytes cannot hold more than len / 34 of
  // them. Room taken from the header's count instead would be about 128 million ids of 32 bytes,
  // some 4 GiB for a response without a single id.
  EXPECT_LE(Access::last_list_reserved(h.client), len / 34);
  EXPECT_GT(Access::last_list_reserved(h.client), 0u);
  // One byte more is refused before anything is read.
  ASSERT_TRUE(h.client.acknowledge_transfer());
  h.list_requested();
  value.push_back(0xc0);
  ASSERT_TRUE(h.client.handle_response_data(value));
  EXPECT_EQ(h.client.state(), State::Failed);
}

TEST(PropagationClientDownload, ReplacedHavesArePrunedAtOnce) {
  Harness h;
  const auto now = static_cast<std::uint64_t>(h.clock.now_f64());
  const TransientId a = id_of(message_bytes(1)), b = id_of(message_bytes(2)), c = id_of(message_bytes(3));
  h.client.remember_durable_have({c, std::nullopt});
  // One entry expires exactly now, and b appears twice with different expiries, so the list tests
  // the boundary and the order of duplicates together.
  const DurableHave haves[] = {{a, now}, {b, now + 1}, {b, std::nullopt}};
  h.client.replace_durable_haves(haves);
  EXPECT_FALSE(h.client.holds_durable_have(a));  // expired at now
  EXPECT_FALSE(h.client.holds_durable_have(c));  // not in the list
  EXPECT_TRUE(h.client.holds_durable_have(b));
  // Had the first entry for b won, its expiry at now + 1 would remove it here.
  h.client.prune_expired_haves(std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(h.client.holds_durable_have(b));  // the later entry took its expiry away
}

// The download stages resolve tokens and drop bodies on the blocking pool while the runner goes on
// ticking the client (and may cancel the download): the generation, the resolution channel and the
// raw budget are the only state they share, which ThreadSanitizer watches here.
TEST(PropagationClientPool, TokensResolvedOnPoolThreadsWhileTheClientTicks) {
  for (const bool cancel_midway : {false, true}) {
    // Two blocking threads let two tokens resolve at the same moment, beside the test thread that
    // ticks the client.
    cvn::platform::Runtime rt(cvn::platform::Runtime::Options{.worker_threads = 1, .blocking_threads = 2});
    Harness h;
    std::vector<Bytes> msgs;
    std::vector<TransientId> ids;
    for (std::uint32_t i = 0; i < 64; ++i) {
      msgs.push_back(message_bytes(i + 1));
      ids.push_back(id_of(msgs.back()));
    }
    h.list_requested();
    ASSERT_TRUE(h.client.handle_response_data(list_value(ids)));
    const auto budget_before = admission::raw_budget::budget().available_permits();
    h.answer_want(msgs);
    auto downloaded = h.client.take_downloaded();
    ASSERT_EQ(downloaded.size(), 64u);
    std::vector<cvn::platform::JoinHandle<void>> jobs;
    for (auto& m : downloaded) {
      // The message moves into the job, so token and body are used and released on the pool
      // thread. After a cancel the resolve may return false, which is expected and therefore
      // ignored.
      jobs.push_back(rt.spawn_blocking([m = std::move(m)]() mutable {
        const auto scope = m.token.scope();
        (void)admission::DownloadAdmissionToken::resolve(
            std::move(m.token),
            admission::AdmissionOutcome::admitted(record_for(scope, DurableDisposition::Committed)));
        // The body goes after the token is resolved, so the client may act on an outcome while the
        // buffer is still held.
        m.body = {};
      }));
    }
    // The elements were moved from, so clearing them drops no live token and sends no
    // cancellation.
    downloaded.clear();
    for (int i = 0; i < 32; ++i) {
      h.tick();
      // Cancels after the ninth tick, while jobs may still be waiting or running; whatever they
      // resolve from then on is stale.
      if (cancel_midway && i == 8) h.client.cancel_download();
    }
    // The budget can be compared only after all jobs are done, because the last body to go
    // releases the shared buffer.
    for (auto& j : jobs) ASSERT_TRUE(std::move(j).join_blocking());
    // Takes the resolutions that arrived after the loop's last tick; without it the committed
    // count could fall short of 64.
    h.tick();
    EXPECT_EQ(admission::raw_budget::budget().available_permits(), budget_before) << cancel_midway;
    if (cancel_midway) {
      EXPECT_EQ(h.client.state(), State::Idle);
    } else {
      EXPECT_EQ(h.client.status().committed, 64u);
      ASSERT_EQ(h.last().kind, K::ReportAdmitted);
      // Compares the number of ids and not their order, since two threads resolve the tokens in no
      // fixed sequence.
      EXPECT_EQ(ids_in(h.last()).size(), 64u);
    }
  }
}

}  // namespace
}  // namespace epistra::propagation::propagation_client_test
