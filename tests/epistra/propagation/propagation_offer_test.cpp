// "/offer" bodies from an independent Python msgpack and by hand (longer headers, hostile forms)
// through decode and evaluate, with the reply each evaluation becomes; a peering key found by an
// independent Python search.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"
#include "epistra/propagation/propagation_offer.hpp"

namespace epistra::propagation::propagation_offer_test {
namespace {

using cvn::Bytes;
namespace hex = cvn::platform::hex;
using EvalKind = PnOfferEvaluation::Kind;
using ErrKind = PnOfferError::Kind;
using ReplyKind = OfferResponse::Kind;

// The bound for cases that set none. It is far above their body sizes, so length plays no part in
// those results.
constexpr std::size_t kMaxLen = 1'000'000;

std::array<std::uint8_t, 16> node_hash() {
  std::array<std::uint8_t, 16> h{};
  h.fill(0x42);
  return h;
}

std::array<std::uint8_t, 16> peer_hash() {
  std::array<std::uint8_t, 16> h{};
  h.fill(0x24);
  return h;
}

TransientId ident(std::uint8_t n) {
  TransientId id{};
  id.fill(n);
  return id;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// value() throws on bad hex, so a typing error in a body ends the test instead of passing as a
// malformed offer.
Bytes h(const std::string& text) { return hex::decode(text).value(); }
// The parentheses matter: this is len copies of n, while braces would give a list of two bytes.
// Lengths other than 32 build the ids that the decoder has to refuse.
Bytes id_bytes(std::uint8_t n, std::size_t len = 32) { return Bytes(len, n); }
// An id as a msgpack bin 8: two header bytes and 32 of content, 34 in total.
Bytes bin8(std::uint8_t n) { return cat({h("c420"), id_bytes(n)}); }

// Name and hex body are split by whitespace, so a body of no bytes could not come through here;
// the case table writes that one by hand.
std::map<std::string, Bytes> python_bodies() {
  auto py = cvn::test::run_python("offer_crosscheck.py", "bodies");
  EXPECT_EQ(py.exit_code, 0) << py.output;
  std::map<std::string, Bytes> out;
  std::istringstream lines(py.output);
  for (std::string name, body; lines >> name >> body;) out[name] = h(body);
  return out;
}

// When error is set, check ignores the other two fields. For AllWanted and NoneWanted the wanted
// list stays empty, because an evaluation lists ids just for a partial answer.
struct Expect {
  std::optional<ErrKind> error;
  EvalKind kind = EvalKind::NoneWanted;
  std::vector<std::uint8_t> wanted = {};  // Wanted: the ids' fill bytes
};

Expect refused(ErrKind e) { return Expect{e}; }
Expect gives(EvalKind k, std::vector<std::uint8_t> wanted = {}) { return Expect{std::nullopt, k, std::move(wanted)}; }

struct Case {
  std::string name;
  Bytes body;
  std::uint8_t cost;
  std::set<std::uint8_t> held;  // ids the node holds, by fill byte
  Expect expect;
  std::size_t max_len = kMaxLen;
};

// Puts one case through evaluate, decode and the reply. A failed ASSERT returns from this function
// alone, so the caller's loop goes on to the next case.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  // Counts how often evaluate calls the callback below, which answers true for an id the node
  // wants, that is, one whose fill byte is not in held.
  std::size_t asked = 0;
  auto result = propagation_offer::evaluate(c.body, node_hash(), peer_hash(), c.cost, c.max_len,
                                            [&](const TransientId& id) {
                                              ++asked;
                                              return !c.held.contains(id[0]);
                                            });
  // Decoding must fail exactly where InvalidData is expected. A bad peering key is found later, by
  // evaluate, so such a body still decodes. With no error expected, the comparison is false and
  // decode has to succeed.
  EXPECT_EQ(propagation_offer::decode(c.body, c.max_len).has_value(), !(c.expect.error == ErrKind::InvalidData));
  if (c.expect.error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), *c.expect.error);
    // A refused offer must not have caused a single lookup: form and key are settled before the
    // ids are checked against the store.
    EXPECT_EQ(asked, 0u);
    return;
  }
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->kind(), c.expect.kind);
  std::vector<std::uint8_t> wanted;
  for (const auto& id : result->wanted()) wanted.push_back(id[0]);
  // Order and repeats count in this comparison, so an evaluation that sorted the ids or dropped
  // duplicates would fail.
  EXPECT_EQ(wanted, c.expect.wanted);
  // The reply: true, false or the ids as byte strings.
  const OfferResponse reply = PnOfferEvaluation(*result).into_wire_response();
  switch (c.expect.kind) {
    case EvalKind::AllWanted: EXPECT_EQ(reply.kind(), ReplyKind::AllWanted); break;
    case EvalKind::NoneWanted: EXPECT_EQ(reply.kind(), ReplyKind::NoneWanted); break;
    case EvalKind::Wanted: {
      ASSERT_EQ(reply.kind(), ReplyKind::WantedIds);
      std::vector<Bytes> expected;
      // The table names ids by fill byte, so they are widened to the 32 bytes that the reply
      // carries.
      for (auto b : c.expect.wanted) expected.push_back(id_bytes(b));
      EXPECT_EQ(reply.ids(), expected);
    }
  }
}

// An empty key passes at cost 0 and is refused at 18, 16 bytes are refused even at cost 0, and 32
// bytes of whatever content pass at cost 0. A key of another msgpack type, such as nil or text,
// counts as InvalidData instead.
TEST(OfferEvaluate, DecodesAndEvaluatesEveryBodyForm) {
  auto py = python_bodies();
  // Indexing the map with a missing name would insert an empty body without a word, so the count
  // of bodies is checked first.
  ASSERT_EQ(py.size(), 6u);
  const Bytes two_ids = cat({h("92c40092"), bin8(1), bin8(2)});  // 68 bytes after the id header
  const Bytes exact = py["no_key_three"];
  // The cut and nil ids fill 34 bytes, as a whole bin 8 id does: 5 + 29 and 1 + 33. A check of the
  // bytes left would pass them, so the decoder must look at the id itself. Duplicates are judged
  // one by one: ids 1, 1, 2 with 2 held give 1, 1. Sixteen ids need the array 16 header, as the
  // one-byte form stops at 15.
  std::vector<Case> cases = {
      {"empty offer, cost 0", py["no_key_no_ids"], 0, {}, gives(EvalKind::NoneWanted)},
      {"empty offer, cost 18", py["no_key_no_ids"], 18, {}, refused(ErrKind::InvalidPeeringKey)},
      {"the same by hand", h("92c40090"), 0, {}, gives(EvalKind::NoneWanted)},
      {"nil key", h("92c090"), 0, {}, refused(ErrKind::InvalidData)},
      {"text key", h("92a090"), 0, {}, refused(ErrKind::InvalidData)},
      {"16-byte key at cost 0", py["key16_no_ids"], 0, {}, refused(ErrKind::InvalidPeeringKey)},
      {"any 32-byte key at cost 0", py["key32_one"], 0, {}, gives(EvalKind::AllWanted)},
      {"any 32-byte key at cost 18", py["key32_one"], 18, {9}, refused(ErrKind::InvalidPeeringKey)},
      {"three elements", h("93c40090c0"), 0, {}, refused(ErrKind::InvalidData)},
      {"one element", h("91c400"), 0, {}, refused(ErrKind::InvalidData)},
      {"a trailing byte", h("92c4009000"), 0, {}, refused(ErrKind::InvalidData)},
      {"a map", h("82c400900190"), 0, {}, refused(ErrKind::InvalidData)},
      {"ids as a bin", h("92c400c400"), 0, {}, refused(ErrKind::InvalidData)},
      {"empty body", {}, 0, {}, refused(ErrKind::InvalidData)},
      {"two ids, 68 bytes left", two_ids, 0, {}, gives(EvalKind::AllWanted)},
      {"two ids, 67 bytes left", Bytes(two_ids.begin(), two_ids.end() - 1), 0, {}, refused(ErrKind::InvalidData)},
      {"two ids declared, one present", cat({h("92c40092"), bin8(1)}), 0, {}, refused(ErrKind::InvalidData)},
      {"id as bin 16", cat({h("92c40091c50020"), id_bytes(5)}), 0, {}, gives(EvalKind::AllWanted)},
      {"id as bin 32", cat({h("92c40091c600000020"), id_bytes(5)}), 0, {}, gives(EvalKind::AllWanted)},
      {"id of 31 bytes", cat({h("92c40091c5001f"), id_bytes(5, 31)}), 0, {}, refused(ErrKind::InvalidData)},
      {"id of 33 bytes", cat({h("92c40091c421"), id_bytes(5, 33)}), 0, {}, refused(ErrKind::InvalidData)},
      {"id cut short", cat({h("92c40091c600000020"), id_bytes(5, 29)}), 0, {}, refused(ErrKind::InvalidData)},
      {"id as a nil", cat({h("92c40091c0"), id_bytes(0, 33)}), 0, {}, refused(ErrKind::InvalidData)},
      {"outer array 16, key bin 16, ids array 16",
       cat({h("dc0002c50000dc0001"), bin8(7)}), 0, {}, gives(EvalKind::AllWanted)},
      {"outer array 32, key bin 32, ids array 32",
       cat({h("dd00000002c600000000dd00000001"), bin8(7)}), 0, {7}, gives(EvalKind::NoneWanted)},
      {"array 16 of 3 elements", h("dc0003c40090c0"), 0, {}, refused(ErrKind::InvalidData)},
      {"exactly max_len", exact, 0, {}, gives(EvalKind::AllWanted), exact.size()},
      {"one over max_len", exact, 0, {}, refused(ErrKind::InvalidData), exact.size() - 1},
      {"none held", exact, 0, {}, gives(EvalKind::AllWanted)},
      {"all held", exact, 0, {1, 2, 3}, gives(EvalKind::NoneWanted)},
      {"second held", exact, 0, {2}, gives(EvalKind::Wanted, {1, 3})},
      {"a duplicate, none held", py["no_key_duplicate"], 0, {}, gives(EvalKind::AllWanted)},
      {"a duplicate, the other held", py["no_key_duplicate"], 0, {2}, gives(EvalKind::Wanted, {1, 1})},
      {"sixteen ids (array 16 header)", py["no_key_sixteen"], 0, {0}, gives(EvalKind::Wanted,
                                                                             {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                                              12, 13, 14, 15})},
  };
  for (const auto& c : cases) check(c);
  // The decoder keeps the wire order and the key field's three states.
  auto decoded = propagation_offer::decode(py["key32_one"], kMaxLen);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->peering_key, DecodedOffer::PeeringKey::Present);
  // Checking the last byte shows that the key was copied to its full length.
  EXPECT_EQ(decoded->key[31], 31);
  EXPECT_EQ(decoded->transient_ids, std::vector<TransientId>{ident(9)});
  EXPECT_EQ(propagation_offer::decode(py["key16_no_ids"], kMaxLen)->peering_key, DecodedOffer::PeeringKey::Malformed);
  EXPECT_EQ(propagation_offer::decode(py["no_key_duplicate"], kMaxLen)->transient_ids,
            (std::vector<TransientId>{ident(1), ident(1), ident(2)}));
}

// The flipped key differs from the found one by a single bit. The third row accepts it at cost 0,
// which shows that the refusal at cost 8 comes from the key's value and not from its form.
TEST(OfferEvaluate, TakesAPeeringKeyFoundByAnIndependentSearch) {
  auto py = cvn::test::run_python("offer_crosscheck.py",
                                  "key " + hex::encode(node_hash()) + " " + hex::encode(peer_hash()) + " 8");
  ASSERT_EQ(py.exit_code, 0) << py.output;
  std::istringstream words(py.output);
  std::string key, flipped;
  words >> key >> flipped;
  const Bytes ids = cat({h("92"), bin8(1), bin8(2)});
  std::vector<Case> cases = {
      {"the key at cost 8", cat({h("c420"), h(key), ids}), 8, {1}, gives(EvalKind::Wanted, {2})},
      {"one bit flipped", cat({h("c420"), h(flipped), ids}), 8, {}, refused(ErrKind::InvalidPeeringKey)},
      {"the flipped key at cost 0", cat({h("c420"), h(flipped), ids}), 0, {}, gives(EvalKind::AllWanted)},
  };
  for (auto& c : cases) {
    // The rows hold the key and the ids without the outer header. The byte 92, a list of two, goes
    // in front here, which is why the loop needs a mutable reference.
    c.body.insert(c.body.begin(), 0x92);
    check(c);
  }
}

}  // namespace
}  // namespace epistra::propagation::propagation_offer_test
