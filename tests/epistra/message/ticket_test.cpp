// Reply tickets: the field-12 value as Python's msgpack reads it and the tolerant reader's cases,
// the store's issue, re-use and load-time clean-up rules, preparation that blocks signing until the
// ticket is durable, learning from inbound messages, and the stamp check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/test/support.hpp"
#include "values.hpp"
#include "epistra/message/persist.hpp"
#include "epistra/message/stamper.hpp"
#include "epistra/message/ticket.hpp"

namespace epistra::message::ticket_test {
namespace {

using test_values::f64_bits;
using test_values::filled_hash;

namespace hex = cvn::platform::hex;
namespace mp = cvn::platform::msgpack;
namespace fs = std::filesystem;
using cvn::Bytes;

// Each store, codec and ticket call here is handed its time as an argument, so nothing depends on
// the real clock. A double holds this whole number of seconds and the offsets used with it
// exactly, so expiries can be compared with EXPECT_EQ.
constexpr double kNow = 1'700'000'000.0;

// Encodes one ticket, checks the layout byte by byte, has Python read it back, then decodes it
// again. After that, hand-built fields probe which deviations from that layout the decoder still
// accepts.
TEST(TicketField, WrittenAsPythonReadsItAndReadTolerantly) {
  const Ticket t{TicketToken{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, filled_hash(0xaa), kNow + 0.5};
  const Bytes field = t.encode_field();
  // 28 bytes are 1 for the two-element array header (0x92), 9 for the float 64 expiry (0xcb at
  // offset 1 plus 8 bytes), 2 for the bin 8 header (0xc4 and length 0x10, at offsets 10 and 11)
  // and 16 for the token.
  ASSERT_EQ(field.size(), 28u);
  EXPECT_EQ(field[0], 0x92);
  EXPECT_EQ(field[1], 0xcb);
  EXPECT_EQ(field[10], 0xc4);
  EXPECT_EQ(field[11], 0x10);
  auto py = cvn::test::run_python("router_state_crosscheck.py", "field " + hex::encode(field));
  ASSERT_EQ(py.exit_code, 0) << py.output;
  EXPECT_EQ(cvn::test::trimmed(py.output), f64_bits(t.expires) + " " + hex::encode(t.token));
  // The field carries expiry and token but no destination, so the caller supplies the hash. The
  // full comparison below holds because the same 0xaa hash is passed in.
  auto back = Ticket::decode_field(field, filled_hash(0xaa), kNow);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);

  // 0x41 is the letter A, so the sixteen-letter text token among the cases has these same bytes
  // and one expected token serves each accepted case.
  const Bytes token16(16, 0x41);
  auto make = [](auto build) {
    mp::Writer w;
    build(w);
    return w.take();
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<double> expires;  // a ticket with this expiry, or none
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A field decodes if it is exactly two elements with nothing after them, the expiry is a finite
  // number later than now, and the token has 16 bytes. The encodings may vary: integer or float 32
  // expiry, token as text. "third element" puts the extra nil inside the array, "trailing byte"
  // puts it after a complete two-element array.
  const Case cases[] = {
      {"expiry equal to now", make([&](mp::Writer& w) { w.array_header(2).f64(kNow).bin(token16); }), {}},
      {"infinite expiry", make([&](mp::Writer& w) { w.array_header(2).f64(inf).bin(token16); }), {}},
      {"NaN expiry", make([&](mp::Writer& w) { w.array_header(2).f64(std::nan("")).bin(token16); }), {}},
      {"15-byte token", make([&](mp::Writer& w) { w.array_header(2).f64(kNow + 1).bin(Bytes(15, 1)); }), {}},
      {"17-byte token", make([&](mp::Writer& w) { w.array_header(2).f64(kNow + 1).bin(Bytes(17, 1)); }), {}},
      {"third element", make([&](mp::Writer& w) { w.array_header(3).f64(kNow + 1).bin(token16).nil(); }), {}},
      {"trailing byte", make([&](mp::Writer& w) { w.array_header(2).f64(kNow + 1).bin(token16).nil(); }), {}},
      {"token as integers", make([&](mp::Writer& w) { w.array_header(2).f64(kNow + 1).array_header(0); }), {}},
      {"expiry as text", make([&](mp::Writer& w) { w.array_header(2).str("1").bin(token16); }), {}},
      {"integer expiry, text token",
       make([&](mp::Writer& w) { w.array_header(2).uint64(1'800'000'000).str("AAAAAAAAAAAAAAAA"); }),
       1'800'000'000.0},
      {"float 32 expiry", make([&](mp::Writer& w) { w.array_header(2).f32(2.0e9f).bin(token16); }),
       static_cast<double>(2.0e9f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Ticket::decode_field(c.bytes, filled_hash(0x01), kNow);
    // Asserting that both sides agree on having a value means that c.expires is set whenever the
    // block below reads it.
    ASSERT_EQ(got.has_value(), c.expires.has_value());
    if (got) {
      EXPECT_EQ(got->expires, *c.expires);
      EXPECT_EQ(got->destination_hash, filled_hash(0x01));
      EXPECT_EQ(Bytes(got->token.begin(), got->token.end()), token16);
    }
  }
}

// Each case starts from a store holding one issued ticket and, for some, a recorded delivery, then
// asks for a ticket for the same peer. The outcome is nothing, the held ticket, or a new one.
TEST(TicketStore, IssueReuseAndTheOneDayRule) {
  const Hash16 peer = filled_hash(0x21);
  struct Case {
    const char* name;
    double left;                    // validity left on the issued ticket already held
    std::optional<double> delivered;  // seconds since a ticket delivery to the peer
    bool none;                      // issue_for gives nothing
    bool reused;                    // else: the held ticket comes back (or a new one is appended)
  };
  // The limits are sharp to the second. Re-use needs strictly more than 14 days left (14 * 86,400
  // = 1,209,600 s), so exactly that much yields a new ticket. A delivery blocks the peer while
  // fewer than 86,400 s have passed, and this is decided before re-use: 20 days left does not help
  // at 86,399 s.
  const Case cases[] = {
      {"20 days left is re-used", 20 * 86'400.0, {}, false, true},
      {"exactly 14 days left is not re-used", 1'209'600.0, {}, false, false},
      {"a second more is re-used", 1'209'601.0, {}, false, true},
      {"delivered 86,399 s ago: none even with 20 days left", 20 * 86'400.0, 86'399.0, true, false},
      {"delivered 86,400 s ago: the held ticket", 20 * 86'400.0, 86'400.0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TicketStore store;
    const Ticket held{TicketToken{9}, peer, kNow + c.left};
    TicketStoreSnapshot s;
    s.inbound = {held};
    if (c.delivered) s.last_deliveries[peer] = kNow - *c.delivered;
    store.replace_snapshot(s);
    auto got = store.issue_for(peer, kTicketExpirySeconds, kNow);
    ASSERT_EQ(!got, c.none);
    if (c.none) {
      // A refusal must not leave a ticket behind that was never handed out, so the list still has
      // just the held one.
      EXPECT_EQ(store.inbound().size(), 1u);
      continue;
    }
    if (c.reused) {
      EXPECT_EQ(*got, held);
      EXPECT_EQ(store.inbound().size(), 1u);
    } else {
      EXPECT_NE(got->token, held.token);
      // A new ticket runs 21 days from now: 21 * 86,400 = 1,814,400 s.
      EXPECT_EQ(got->expires, kNow + 1'814'400.0);
      // The new ticket is appended and the old one stays, so a peer that already has the old token
      // can go on using it until it expires.
      ASSERT_EQ(store.inbound().size(), 2u);
      EXPECT_EQ(store.inbound().back(), *got);
    }
  }
  // Fresh tokens come from the random source: two destinations never share one.
  TicketStore store;
  auto a = store.issue_for(filled_hash(1), kTicketExpirySeconds, kNow);
  auto b = store.issue_for(filled_hash(2), kTicketExpirySeconds, kNow);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->token, b->token);
}

// Loads tickets and delivery times on either side of each clean-up limit, culls, and then loads
// the older form over the result to show that nothing of the previous state survives.
TEST(TicketStore, LoadTimeCullAndReplacement) {
  TicketStore store;
  TicketStoreSnapshot s;
  // Issued tickets outlive their expiry by a grace of five days (5 * 86,400 = 432,000 s): one
  // second less is kept, one second more is removed.
  const Ticket kept{TicketToken{1}, filled_hash(1), kNow - 431'999.0};
  const Ticket gone{TicketToken{2}, filled_hash(1), kNow - 432'001.0};
  const Ticket live{TicketToken{3}, filled_hash(1), kNow + 10.0};
  s.inbound = {gone, kept, live};
  // Learned tickets get no such grace; this one is a single second past its expiry and is removed
  // by the cull.
  const Ticket learned_old{TicketToken{4}, filled_hash(2), kNow - 1.0};
  const Ticket learned_live{TicketToken{5}, filled_hash(3), kNow + 1.0};
  const Ticket learned_later{TicketToken{6}, filled_hash(3), kNow + 2.0};
  s.outbound = {learned_old, learned_live, learned_later};
  // Delivery times are dropped once they are 86,400 s old, the same age at which issue_for stops
  // heeding them, so culling them changes no later answer.
  s.last_deliveries = {{filled_hash(7), kNow - 86'399.0}, {filled_hash(8), kNow - 86'400.0}};
  store.replace_snapshot(s);
  // A later ticket of one correspondent wins.
  ASSERT_EQ(store.outbound().size(), 2u);
  // Three tickets went in for two correspondents. Hash 3 had expiries of now + 1 and now + 2, and
  // the later is held. The expired one for hash 2 is still counted, since loading does not cull.
  EXPECT_EQ(store.outbound().at(filled_hash(3)), learned_later);

  store.cull(kNow);
  EXPECT_EQ(store.inbound(), (std::vector<Ticket>{kept, live}));
  EXPECT_EQ(store.outbound().size(), 1u);
  EXPECT_TRUE(store.outbound().contains(filled_hash(3)));
  EXPECT_EQ(store.last_deliveries().size(), 1u);
  EXPECT_TRUE(store.last_deliveries().contains(filled_hash(7)));
  // A kept ticket past its expiry no longer authorises stamps.
  EXPECT_EQ(store.inbound_tokens(filled_hash(1), kNow), std::vector<TicketToken>{live.token});

  // The older file form: every ticket is issued and learned, delivery times are dropped.
  store.replace_legacy({kept, live, learned_live});
  EXPECT_EQ(store.inbound().size(), 3u);
  // Both kept and live are filed under hash 1, and the later expiry wins. Hash 3 goes back to the
  // earlier learned_live because the load replaces the store and does not merge with it.
  EXPECT_EQ(store.outbound().at(filled_hash(1)), live);
  EXPECT_EQ(store.outbound().at(filled_hash(3)), learned_live);
  EXPECT_TRUE(store.last_deliveries().empty());
}

// Learned tickets come from peers, one per source: a flood of new sources stops at the bound, a
// known source still renews its ticket.
TEST(TicketStore, LearnedTicketsStopAtTheirBound) {
  TicketStore store;
  // Copies the index into the front of an otherwise zero hash, so different indexes give different
  // sources.
  auto source = [](std::size_t i) {
    Hash16 h{};
    std::memcpy(h.data(), &i, sizeof i);
    return h;
  };
  for (std::size_t i = 0; i < kMaxLearnedTickets; ++i) {
    ASSERT_TRUE(store.learn(source(i), Ticket{TicketToken{1}, source(i), kNow + 10.0}));
  }
  // The loop used indexes 0 to kMaxLearnedTickets - 1, so this index is the first source the full
  // store has not seen.
  const Hash16 one_more = source(kMaxLearnedTickets);
  EXPECT_FALSE(store.learn(one_more, Ticket{TicketToken{2}, one_more, kNow + 10.0}));
  EXPECT_EQ(store.outbound().size(), kMaxLearnedTickets);
  EXPECT_FALSE(store.outbound().contains(one_more));
  const Ticket renewed{TicketToken{3}, source(5), kNow + 20.0};
  EXPECT_TRUE(store.learn(source(5), renewed));
  EXPECT_EQ(store.outbound().at(source(5)), renewed);
}

// The drafts of one test share the store and the barrier pointer, so preparing one can hold up
// another just as it would in a router using both.
class TicketPreparation : public ::testing::Test {
 protected:
  TicketPreparation() : signing_(cvn::crypto::Ed25519PrivateKey::generate()), clock_(kNow) {}

  EpMessageDraft draft(std::uint8_t to, bool include_ticket = true) {
    // The destination varies by test while the source is 0x33 throughout, which is the hash that
    // learned tickets are later filed under.
    auto d = EpMessageDraft::create(filled_hash(to), filled_hash(0x33), Bytes{'t'}, Bytes{'c'}, kMethodDirect, clock_);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(d) << d.error().message();
    d->include_ticket = include_ticket;
    return std::move(*d);
  }

  std::expected<OutboundTicketIntent, TicketPreparationError> prepare(EpMessageDraft& d) {
    return ticket::prepare_outbound(store_, latest_, d, kNow);
  }

  cvn::crypto::Ed25519PrivateKey signing_;
  cvn::platform::ManualClock clock_;
  cvn::test::TempDir dir_;
  TicketStore store_;
  // A weak pointer, so remembering the latest barrier does not keep it alive. Once its owners are
  // gone it lapses and the next draft can be prepared; a shared pointer here would block them for
  // good.
  std::weak_ptr<const TicketBarrier> latest_;
};

TEST_F(TicketPreparation, SigningWaitsForTheDurableTicketAndOneDraftAtATime) {
  const std::string state = (dir_.path() / "state").string();
  EpMessageDraft first = draft(0x51);
  auto intent = prepare(first);
  ASSERT_TRUE(intent) << intent.error().message();
  // A newly issued ticket brings all three together: the ticket itself, the store snapshot to
  // write, and the barrier that stays up until the write succeeds.
  ASSERT_TRUE(intent->ticket() && intent->snapshot() && intent->barrier());
  const Ticket issued = *intent->ticket();
  EXPECT_EQ(issued.destination_hash, filled_hash(0x51));
  EXPECT_EQ(issued.expires, kNow + 1'814'400.0);
  ASSERT_TRUE(first.fields().contains(FieldId{12}));
  const ByteSpan field = first.fields().at(FieldId{12}).bytes();
  ASSERT_EQ(field.size(), 28u);
  auto py = cvn::test::run_python("router_state_crosscheck.py", "field " + hex::encode(field));
  ASSERT_EQ(py.exit_code, 0) << py.output;
  EXPECT_EQ(cvn::test::trimmed(py.output), f64_bits(issued.expires) + " " + hex::encode(issued.token));

  // Not signable yet; another draft asking for a ticket waits; a draft with its own field 12 and a
  // draft asking for none prepare without error.
  auto refused = sign(first, signing_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "reply ticket has not been durably committed");
  EpMessageDraft second = draft(0x52);
  auto pending = prepare(second);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message(), "another reply-ticket draft is awaiting durable persistence");
  EpMessageDraft own_field = draft(0x53);
  // 0xc0 is msgpack nil, not a ticket. The presence of field 12 alone is enough for prepare to
  // leave the draft as it is, even while another ticket is pending.
  ASSERT_TRUE(own_field.set_msgpack_field(12, Bytes{0xc0}));
  auto plain = prepare(own_field);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->snapshot() || plain->ticket());
  EpMessageDraft no_ticket = draft(0x54, false);
  ASSERT_TRUE(prepare(no_ticket));

  // Persisting with another draft is refused and clears nothing.
  auto wrong = OutboundTicketIntent::persist(*intent, state, no_ticket);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "reply ticket intent belongs to a different draft");
  EXPECT_TRUE(first.pending_ticket());

  ASSERT_TRUE(OutboundTicketIntent::persist(std::move(*intent), state, first));
  EXPECT_FALSE(first.pending_ticket());
  // Reading the file back shows that the ticket reached the disk before signing was allowed, not
  // just that the mark was cleared.
  auto saved = persist::load_tickets(state);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->snapshot.inbound, std::vector<Ticket>{issued});
  auto signed_first = sign(std::move(first), signing_);
  ASSERT_TRUE(signed_first) << signed_first.error().message();
  auto carried = Ticket::decode_field(*signed_first->message().field(FieldId{12}), filled_hash(0x33), kNow);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->token, issued.token);

  // The next draft now gets its ticket; dropping it with its intent frees the way again.
  {
    // The inner scope matters: third and its intent are destroyed at its end without being
    // persisted, which releases the barrier that refuses fourth.
    EpMessageDraft third = draft(0x52);
    auto next = prepare(third);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_TRUE(next->snapshot());
    EpMessageDraft fourth = draft(0x55);
    EXPECT_FALSE(prepare(fourth));
  }
  EpMessageDraft fifth = draft(0x55);
  EXPECT_TRUE(prepare(fifth));
}

TEST_F(TicketPreparation, ADraftWhoseTicketFailedToPersistIsNeverSignable) {
  // A file where the state directory should be: the directory cannot be made.
  const fs::path blocked = dir_.path() / "blocked";
  cvn::test::put_file(blocked, Bytes{'x'});
  EpMessageDraft d = draft(0x61);
  auto intent = prepare(d);
  ASSERT_TRUE(intent && intent->snapshot());
  auto failed = OutboundTicketIntent::persist(std::move(*intent), (blocked / "state").string(), d);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(d.pending_ticket());
  EpMessageDraft other = draft(0x62);
  EXPECT_FALSE(prepare(other));

  // Preparing it again: field 12 is there, so nothing to persist, and the mark stays.
  auto again = prepare(d);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->snapshot());
  // Success here means there was nothing to write. A writable directory does not rescue the draft,
  // because its field 12 still holds a ticket that was never saved.
  ASSERT_TRUE(OutboundTicketIntent::persist(std::move(*again), (dir_.path() / "ok").string(), d));
  EXPECT_TRUE(d.pending_ticket());
  EXPECT_FALSE(sign(std::move(d), signing_));
  // Once it is gone, another draft may take a ticket.
  EXPECT_TRUE(prepare(other));
}

TEST_F(TicketPreparation, LearnedTicketsStampOutboundAndInboundStampsCheckedByLength) {
  // A message carrying a ticket is learned under its source; the next draft to that source takes it.
  EpMessageDraft carrier = draft(0x71, false);
  // The zero destination is a dummy: it is not encoded, and learning files the ticket under the
  // message's source, 0x33.
  const Ticket offered{TicketToken{7, 7, 7}, filled_hash(0), kNow + 100.0};
  ASSERT_TRUE(carrier.set_msgpack_field(12, offered.encode_field()));
  auto message = sign(std::move(carrier), signing_);
  ASSERT_TRUE(message);
  EXPECT_TRUE(ticket::learn_from_inbound(store_, message->message(), kNow));
  ASSERT_TRUE(store_.outbound().contains(filled_hash(0x33)));
  EXPECT_EQ(store_.outbound().at(filled_hash(0x33)).token, offered.token);
  EXPECT_FALSE(ticket::learn_from_inbound(store_, message->message(), kNow + 100.0));  // expired by then
  EpMessageDraft reply = draft(0x33, false);
  ticket::apply_outbound_ticket(store_, reply, kNow);
  EXPECT_EQ(reply.outbound_ticket, offered.token);
  EpMessageDraft late = draft(0x33, false);
  // Expiry equal to now already counts as expired, so the draft is left without a ticket.
  ticket::apply_outbound_ticket(store_, late, kNow + 100.0);
  EXPECT_FALSE(late.outbound_ticket);

  // A delivered message with field 12 holds back new tickets to its destination for a day.
  ticket::record_delivery(store_, message->message(), kNow);
  // The delivery is filed under the message's destination, 0x71, since that is the peer issue_for
  // will be asked about.
  EXPECT_EQ(store_.last_deliveries().at(filled_hash(0x71)), kNow);
  EpMessageDraft no_field = draft(0x72, false);
  auto plain = sign(std::move(no_field), signing_);
  ticket::record_delivery(store_, plain->message(), kNow);
  EXPECT_FALSE(store_.last_deliveries().contains(filled_hash(0x72)));

  // Stamps of a message from 0x81, whose issued ticket this store holds.
  const Hash16 source = filled_hash(0x81);
  auto issued = store_.issue_for(source, kTicketExpirySeconds, kNow);
  ASSERT_TRUE(issued);
  MessageId id{};
  id.fill(0x3c);
  // A ticket stamp is the truncated hash of the token followed by the message id, in that order.
  // It needs no search, just knowledge of the token.
  Bytes material(issued->token.begin(), issued->token.end());
  material.insert(material.end(), id.begin(), id.end());
  const auto ticket_stamp = cvn::crypto::truncated_hash(material);
  Bytes as_work(ticket_stamp.begin(), ticket_stamp.end());
  as_work.resize(32, 0);
  struct Case {
    const char* name;
    Bytes stamp;
    std::uint8_t cost;
    Hash16 from;
    double now;
    bool valid;
  };
  // The stamp's length picks the check: 16 bytes are compared with the source's unexpired tickets,
  // 32 bytes are tested as work, other lengths are refused. Cost 250 shows that a ticket stamp
  // skips the work, and that the zero-padded copy gains nothing from its ticket. Cost 0 would
  // accept any work stamp, so the refused 16- and 17-byte cases show they never reach that test.
  const Case cases[] = {
      {"ticket stamp", Bytes(ticket_stamp.begin(), ticket_stamp.end()), 250, source, kNow, true},
      {"ticket stamp of another source", Bytes(ticket_stamp.begin(), ticket_stamp.end()), 0, filled_hash(0x82), kNow,
       false},
      {"ticket stamp after expiry", Bytes(ticket_stamp.begin(), ticket_stamp.end()), 0, source,
       issued->expires, false},
      {"16 bytes never go to proof of work, even at cost 0", Bytes(16, 0), 0, source, kNow, false},
      {"32 bytes at cost 0 are work", Bytes(32, 0), 0, source, kNow, true},
      {"32 bytes holding the ticket stamp are not compared with tickets", as_work, 250, source, kNow, false},
      {"17 bytes", Bytes(17, 0), 0, source, kNow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ticket::validate_stamp_with_tickets(store_, id, c.stamp, c.cost, c.from, c.now), c.valid);
  }
}

}  // namespace
}  // namespace epistra::message::ticket_test
