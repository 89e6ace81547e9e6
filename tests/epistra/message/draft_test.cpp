// Drafts and signing: messages signed here checked by an independent Python verifier (signature,
// id, ticket stamp, work stamp), the transactional field rules as one table, the size boundaries,
// the pending-ticket marker and the stamp choice.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/crypto/random.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"
#include "epistra/message/draft.hpp"
#include "epistra/message/stamper.hpp"

namespace epistra::message::draft_test {
namespace {

namespace hex = cvn::platform::hex;
using cvn::Bytes;
using cvn::ByteSpan;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

class DraftFixture : public ::testing::Test {
 protected:
  DraftFixture() : signing_(cvn::crypto::Ed25519PrivateKey::generate()), clock_(1'700'000'000.25) {
    public_key_ = cvn::crypto::random_bytes(32);  // the X25519 half is not checked by `verify`
    const auto key = signing_.public_key().to_bytes();
    public_key_.insert(public_key_.end(), key.begin(), key.end());
    auto identity = cvn::identity::Identity::from_public_key(public_key_);
    const auto hash = cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", identity->hash());
    std::copy(hash.bytes.begin(), hash.bytes.end(), source_.begin());
    destination_.fill(0x5a);
  }

  EpMessageDraft draft(std::string_view title, std::string_view content, std::size_t max_bytes = kDefaultMaxBytes,
                       std::size_t max_fields = kDefaultMaxFields) {
    auto d = EpMessageDraft::create_with_limits(destination_, source_, bytes_of(title), bytes_of(content),
                                                kMethodDirect, max_bytes, max_fields, clock_);
    EXPECT_TRUE(d) << d.error().message();
    return std::move(*d);
  }

  cvn::crypto::Ed25519PrivateKey signing_;
  cvn::platform::ManualClock clock_;
  Bytes public_key_;
  Hash16 source_{};
  Hash16 destination_{};
};

TEST_F(DraftFixture, SignedAndStampedMessagesVerifyInPython) {
  TicketToken ticket{};
  ticket.fill(0x7c);
  std::vector<std::string> wires;
  std::vector<EpMessage> messages;
  for (int variant = 0; variant < 3; ++variant) {
    auto d = draft("Greetings", "content with fields");
    d.metadata().method = kMethodPropagated;
    ASSERT_TRUE(d.set_field(1, bytes_of("raw bytes")));
    ASSERT_TRUE(d.set_msgpack_field(12, Bytes{0x92, 0xc4, 0x02, 0xab, 0xcd, 0xcd, 0x01, 0x2c}));
    ASSERT_TRUE(d.set_field(200, Bytes(300, 0x11)));  // id 0xcc 0xc8, value in bin 16
    if (variant == 1) {
      d.outbound_ticket = ticket;
      d.recipient_stamp_cost = 58;  // a search at this cost would fail: the ticket must win
    }
    if (variant == 2) d.recipient_stamp_cost = 6;
    auto s = sign(std::move(d), signing_);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->message().metadata().state, kStateOutbound);
    EXPECT_EQ(s->message().metadata().method, kMethodPropagated);
    const MessageId id = s->message().message_id();
    const std::size_t unstamped = s->message().wire().size();
    auto stamp = s->generate_recipient_stamp();
    ASSERT_TRUE(stamp) << stamp.error().message();
    const std::size_t grows[] = {0, 18, 34};
    auto m = SignedEpMessage::finalize(std::move(*s), *stamp);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->wire().size(), unstamped + grows[variant]);
    EXPECT_EQ(m->message_id(), id);
    EXPECT_EQ(m->metadata().state, kStateOutbound);
    auto v = m->verify(public_key_);
    EXPECT_TRUE(v) << v.error().message();
    EXPECT_EQ(m->field_index().size(), 3u);
    EXPECT_EQ(hex::encode(*m->field(12)), "92c402abcdcd012c");
    wires.push_back(hex::encode(m->wire()));
    messages.push_back(std::move(*m));
  }
  std::string args = "signed " + hex::encode(signing_.public_key().to_bytes()) + " " + hex::encode(ticket) + " 6";
  for (const auto& w : wires) args += " " + w;
  auto py = cvn::test::run_python("epistra_announce_crosscheck.py", args);
  ASSERT_EQ(py.exit_code, 0) << py.output;
  const std::string kinds[] = {"none", "ticket", "work"};
  std::string expected;
  for (std::size_t i = 0; i < messages.size(); ++i) expected += hex::encode(messages[i].message_id()) + " " + kinds[i] + "\n";
  EXPECT_EQ(py.output, expected);
}

// One draft, changed step by step; each failure leaves the payload exactly as before.
TEST_F(DraftFixture, FieldChangesAreTransactional) {
  // Wire: 96 + 0x94 + 9 + bin "T" (3) + bin "" (2) + map header (1) = 112 bytes without fields.
  // Field 1 with 3 raw bytes adds 1 + 2 + 3 = 6; max_bytes leaves room for exactly 6 more after it.
  auto d = draft("T", "", 112 + 6 + 6, 2);
  struct Step {
    std::string label;
    bool encoded;
    std::uint8_t id;
    Bytes value;
    std::string error;  // empty: accepted
  };
  const std::vector<Step> steps = {
      {"field 1", false, 1, Bytes(3, 0xa1), ""},
      {"field 2", false, 2, Bytes(3, 0xa2), ""},
      {"a third field", false, 3, Bytes{}, "too many EPISTRA fields"},
      {"field 1 one byte over", false, 1, Bytes(4, 0xb1), "message exceeds local profile: 125 > 124"},
      {"field 1 replaced within the limit", false, 1, Bytes(2, 0xc1), ""},
      {"encoded 0x92 0x01", true, 1, Bytes{0x92, 0x01}, "unpack failed: truncated MessagePack attachment field"},
      {"encoded 0x01 0x02", true, 1, Bytes{0x01, 0x02}, "unpack failed: trailing field bytes"},
      {"encoded too deep", true, 2, Bytes(65, 0x91), "unpack failed: MessagePack nesting exceeds limit"},
      {"encoded replacement", true, 2, Bytes{0x92, 0x01, 0x02}, ""},
  };
  Bytes before;
  ASSERT_TRUE(d.write_payload(before));
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    auto r = s.encoded ? d.set_msgpack_field(s.id, s.value) : d.set_field(s.id, s.value);
    Bytes after;
    ASSERT_TRUE(d.write_payload(after));
    if (s.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), s.error);
      EXPECT_EQ(hex::encode(after), hex::encode(before));
    }
    before = after;
  }
  // What remains: field 1 as bin c1c1, field 2 as the encoded array.
  EXPECT_EQ(hex::encode(ByteSpan(before).last(10)), "8201c402c1c1" "02920102");
  EXPECT_EQ(*d.checked_wire_len(), 96 + before.size());
}

TEST_F(DraftFixture, SizeBoundariesOfNewDrafts) {
  const std::string content(65536, 'c');
  // 96 + 1 + 9 + 2 (empty title) + 5 + 65,536 (content in bin 32) + 1 (empty map) = 65,650.
  auto exact = EpMessageDraft::create_with_limits(destination_, source_, {}, bytes_of(content), kMethodDirect, 65650,
                                                  4096, clock_);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(*exact->checked_wire_len(), 65650u);
  // One byte less passes the quick check (65,646) but not the exact length.
  auto under = EpMessageDraft::create_with_limits(destination_, source_, {}, bytes_of(content), kMethodDirect, 65649,
                                                  4096, clock_);
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error(), MessageError::too_large(65650, 65649));
  auto quick = EpMessageDraft::create_with_limits(destination_, source_, bytes_of("ab"), {}, kMethodDirect, 111,
                                                  4096, clock_);
  ASSERT_FALSE(quick);
  EXPECT_EQ(quick.error(), MessageError::too_large(112, 111));
  // A stamp that does not fit the limit fails at finalising.
  auto s = sign(std::move(*exact), signing_);
  ASSERT_TRUE(s) << s.error().message();
  std::array<std::uint8_t, 16> t{};
  auto m = SignedEpMessage::finalize(std::move(*s), RecipientStamp::ticket(t));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), MessageError::too_large(65668, 65650));
}

TEST_F(DraftFixture, PendingTicketBlocksSigningUntilItsOwnMarkerIsCleared) {
  auto issued = std::make_shared<const TicketBarrier>();
  std::weak_ptr<const TicketBarrier> latest = issued;
  auto d = draft("t", "c");
  d.mark_ticket_pending(issued);
  issued.reset();
  EXPECT_FALSE(latest.expired());  // the draft keeps the marker alive
  const auto other = std::make_shared<const TicketBarrier>();
  EXPECT_FALSE(d.clear_ticket_pending(other.get()));
  {
    auto copy = d;
    auto refused = sign(std::move(copy), signing_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), MessageError::Kind::TicketNotCommitted);
  }
  EXPECT_TRUE(d.clear_ticket_pending(latest.lock().get()));
  EXPECT_TRUE(latest.expired());
  EXPECT_TRUE(sign(std::move(d), signing_));
}

TEST_F(DraftFixture, StampChoiceAndTimestamps) {
  auto first = sign(draft("same", "parts"), signing_);
  clock_.advance_secs(1.5);
  auto second = sign(draft("same", "parts"), signing_);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->message().message_id(), second->message().message_id());
  EXPECT_EQ(first->message().timestamp(), 1'700'000'000.25);
  EXPECT_EQ(second->message().timestamp(), 1'700'000'001.75);

  // No ticket and no cost: no stamp, and finalising leaves the message as it was.
  auto none = first->generate_recipient_stamp();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_none());
  // Cost 0: 32 zero bytes without a search; a cost no search may take fails.
  second->recipient_stamp_cost = 0;
  auto zero = second->generate_recipient_stamp();
  ASSERT_TRUE(zero);
  EXPECT_EQ(hex::encode(zero->bytes()), std::string(64, '0'));
  second->recipient_stamp_cost = 58;
  auto refused = second->generate_recipient_stamp();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "pack failed: recipient stamp generation failed");
  const Bytes wire(first->message().wire().begin(), first->message().wire().end());
  auto unchanged = SignedEpMessage::finalize(std::move(*first), *none);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(hex::encode(unchanged->wire()), hex::encode(wire));
}

}  // namespace
}  // namespace epistra::message::draft_test
