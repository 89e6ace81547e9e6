// "/get" planning and serving over a real store: list order and bounds, had ids retired before
// anything is read, other destinations kept out, the client's size limit, stamps cut off, array
// header forms, vanished objects, failed retirements; every reply read by an independent Python msgpack.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/platform/hex.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/test/support.hpp"
#include "relay_fixture.hpp"

namespace epistra::propagation::propagation_get_test {
namespace {

namespace fs = std::filesystem;
namespace hex = cvn::platform::hex;
namespace mp = cvn::platform::msgpack;
namespace strict = cvn::identity::persistence::strict;
using namespace relay_fixture;
using cvn::Bytes;
using message::TransientId;

constexpr double kNow = 1'800'000'000.0;
const message::DestinationHash kClient = destination(0xA1);
const message::DestinationHash kOther = destination(0xB2);

// Python's reading of each reply: "[<bin hex>,...]" or "nil", then whether it packs back the same.
std::vector<std::string> python_reads(const std::vector<Bytes>& replies) {
  // All replies go to one Python process as hex arguments. Each yields two words without spaces
  // inside, so reading word pairs gives one line a reply, in the order given.
  std::string args = "decode";
  for (const auto& r : replies) args += " " + hex::encode(r);
  auto py = cvn::test::run_python("offer_crosscheck.py", args);
  EXPECT_EQ(py.exit_code, 0) << py.output;
  std::vector<std::string> lines;
  std::istringstream in(py.output);
  for (std::string value, shortest; in >> value >> shortest;) lines.push_back(value + " " + shortest);
  return lines;
}

// The exact line Python prints for a list of these ids. The closing "yes" demands that packing the
// value again gives the same bytes, so a reply with a longer header than needed would fail. No ids
// gives "[] yes".
std::string listed(const std::vector<TransientId>& ids) {
  std::string s = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + hex::encode(ids[i]);
  return s + "] yes";
}

// What the client receives of a stored message: the object without its stamp.
std::string served(const std::vector<const Stored*>& messages) {
  std::string s = "[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& b = messages[i]->bytes;
    // Cuts 32 bytes without looking at whether there is a stamp, so it suits stamped messages
    // only; the unstamped one below is compared with its full bytes.
    s += (i ? "," : "") + hex::encode(cvn::ByteSpan(b).first(b.size() - 32));
  }
  return s + "] yes";
}

// Packs [wanted, had] or [wanted, had, limit], the limit in units of 1000 bytes. Empty vectors
// become empty arrays and not nil, which keeps these requests apart from the [nil, nil] that asks
// for a list.
Bytes get_body(const std::vector<TransientId>& wanted, const std::vector<TransientId>& had,
               std::optional<std::uint64_t> limit_kb = std::nullopt) {
  mp::Writer w;
  w.array_header(limit_kb ? 3 : 2);
  w.array_header(static_cast<std::uint32_t>(wanted.size()));
  for (const auto& id : wanted) w.bin(id);
  w.array_header(static_cast<std::uint32_t>(had.size()));
  for (const auto& id : had) w.bin(id);
  if (limit_kb) w.uint64(*limit_kb);
  return w.take();
}

// Asks as `kClient` and uses one bound for planning and serving. Serving carries out the
// retirements, so a call can change the node for the calls after it.
std::pair<Bytes, std::uint64_t> answer(const PropagationNode& node, cvn::ByteSpan body, std::uint64_t bound = 100'000) {
  return node.handle_get_request_bounded(body, kClient, bound).into_response_with_served_count_bounded(bound);
}

Bytes hexb(const std::string& h) { return hex::decode(h).value(); }

TEST(GetList, SmallestFirstWithinTheBoundAndNilForBadRequests) {
  RelayDir dir;
  cvn::platform::ManualClock clock(kNow);
  ASSERT_TRUE(open_relay(dir, clock).has_value());
  const auto m300 = publish(dir, kClient, 300, kNow);
  const auto m100 = publish(dir, kClient, 100, kNow);
  const auto m200 = publish(dir, kClient, 200, kNow);
  // The smallest message of all, so it would head the list if another destination's messages were
  // let in.
  publish(dir, kOther, 50, kNow);
  auto node = open_relay(dir, clock);
  ASSERT_TRUE(node.has_value());

  const std::string all = listed({m100.transient_id, m200.transient_id, m300.transient_id});
  struct Row {
    std::string name;
    Bytes body;
    std::uint64_t bound;
    std::string python;
  };
  // An id costs 34 bytes, a 2-byte header and 32 of hash, and 5 bytes are set aside for the
  // largest array header. Three ids need 5 + 3 x 34 = 107, so a bound of 106 lists two; one needs
  // 39, so 38 lists none. A bound of 4 cannot hold the header allowance and gives nil, as do
  // malformed bodies.
  const std::vector<Row> rows = {
      {"[nil, nil]", hexb("92c0c0"), 1000, all},
      {"bound 106 lists two", hexb("92c0c0"), 106, listed({m100.transient_id, m200.transient_id})},
      {"bound 39 lists one", hexb("92c0c0"), 39, listed({m100.transient_id})},
      {"bound 38 lists none", hexb("92c0c0"), 38, "[] yes"},
      {"[nil, nil, 10]", hexb("93c0c00a"), 1000, all},
      {"[nil, nil, -1]", hexb("93c0c0ff"), 1000, "nil yes"},
      {"[nil, nil, \"10\"]", hexb("93c0c0a23130"), 1000, "nil yes"},
      {"31-byte id", hexb("9291c41f" + std::string(62, '1') + "c0"), 1000, "nil yes"},
      {"trailing byte", hexb("92c0c000"), 1000, "nil yes"},
      {"bound 4", hexb("92c0c0"), 4, "nil yes"},
  };
  std::vector<Bytes> replies;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto action = node->handle_get_request_bounded(row.body, kClient, row.bound);
    // Lists and refusals are complete at planning and need no file to be read, so they come back
    // ready and count no message as served.
    ASSERT_TRUE(action.is_ready());
    auto [reply, count] = std::move(action).into_response_with_served_count_bounded(row.bound);
    EXPECT_EQ(count, 0U);
    EXPECT_LE(reply.size(), std::max<std::uint64_t>(row.bound, 1));
    replies.push_back(reply);
  }
  const auto reads = python_reads(replies);
  ASSERT_EQ(reads.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(reads[i], rows[i].python) << rows[i].name;

  // A destination with nothing waiting gets the empty array; a ready reply over the serving bound, nil.
  auto none = node->handle_get_request_bounded(hexb("92c0c0"), destination(0xC3), 1000);
  EXPECT_EQ(hex::encode(std::move(none).into_response_with_served_count_bounded(1000).first), "90");
  // Planned for 1000, the reply takes 1 + 3 x 34 = 103 bytes. Served with 50 it is replaced by nil
  // as a whole, not shortened to the ids that would fit.
  auto too_long = node->handle_get_request_bounded(hexb("92c0c0"), kClient, 1000);
  EXPECT_EQ(hex::encode(std::move(too_long).into_response_with_served_count_bounded(50).first), "c0");
}

TEST(GetList, ManyWaitingMessagesListOnlyWhatTheBoundHolds) {
  RelayDir dir;
  cvn::platform::ManualClock clock(kNow);
  ASSERT_TRUE(open_relay(dir, clock).has_value());
  std::vector<Stored> stored;
  // Sizes run from 100 to 106 and repeat: six messages each of 100 to 104 bytes, five each of 105
  // and 106. The first 17 by size end inside the group of 102 bytes, so the cut depends on the
  // order among equals.
  for (int i = 0; i < 40; ++i) stored.push_back(publish(dir, kClient, 100 + static_cast<std::size_t>(i % 7), kNow));
  auto node = open_relay(dir, clock);
  ASSERT_TRUE(node.has_value());
  // The order the list must follow: size first, then transient id among messages of the same size.
  std::sort(stored.begin(), stored.end(), [](const Stored& a, const Stored& b) {
    return a.bytes.size() != b.bytes.size() ? a.bytes.size() < b.bytes.size() : a.transient_id < b.transient_id;
  });
  const std::uint64_t bound = 5 + 17 * 34;  // 17 ids: the array 16 header
  auto reply = std::move(node->handle_get_request_bounded(hexb("92c0c0"), kClient, bound))
                   .into_response_with_served_count_bounded(bound)
                   .first;
  std::vector<TransientId> expected;
  for (int i = 0; i < 17; ++i) expected.push_back(stored[static_cast<std::size_t>(i)].transient_id);
  // An array 16 header for 0x11 = 17 entries. The reply is 3 + 578 = 581 bytes, under the bound of
  // 583 because planning allows 5 for the header; an eighteenth id would need 617.
  EXPECT_EQ(hex::encode(cvn::ByteSpan(reply).first(3)), "dc0011");
  EXPECT_EQ(python_reads({reply}), std::vector<std::string>{listed(expected)});
}

TEST(GetServe, HadRetiredFirstOtherDestinationsUntouchedLimitAndStamps) {
  RelayDir dir;
  cvn::platform::ManualClock clock(kNow);
  ASSERT_TRUE(open_relay(dir, clock).has_value());
  const auto m600 = publish(dir, kClient, 600, kNow);
  const auto m300 = publish(dir, kClient, 300, kNow);
  const auto m100 = publish(dir, kClient, 100, kNow);
  const auto m500 = publish(dir, kClient, 500, kNow);
  const auto both = publish(dir, kClient, 200, kNow);
  const auto foreign = publish(dir, kOther, 150, kNow);
  const auto unstamped = publish(dir, kClient, 120, kNow, false);
  auto node = open_relay(dir, clock);
  ASSERT_TRUE(node.has_value());

  // 24 + 616 = 640 and 640 + 316 = 956 fit a limit of 1 (1000 bytes); 956 + 116 = 1072 does not.
  auto [limited, limited_count] = answer(*node, get_body({m600.transient_id, m300.transient_id, m100.transient_id}, {}, 1));
  EXPECT_EQ(limited_count, 2U);
  // The 500-byte message goes out as its 468 bytes before the stamp.
  auto [stamp_cut, stamp_cut_count] = answer(*node, get_body({m500.transient_id}, {}));
  EXPECT_EQ(stamp_cut_count, 1U);
  // 91 is an array of one, c5 a bin with a 2-byte length, and 01d4 is 468, which is 500 less the
  // 32 of the stamp.
  EXPECT_EQ(hex::encode(cvn::ByteSpan(stamp_cut).first(4)), "91c501d4");
  // Another destination's message, wanted or had, is neither served nor retired.
  auto [foreign_reply, foreign_count] = answer(*node, get_body({foreign.transient_id}, {foreign.transient_id}));
  EXPECT_EQ(foreign_count, 0U);
  EXPECT_TRUE(fs::exists(foreign.object));
  EXPECT_TRUE(node->contains(foreign.transient_id));
  const auto unstamped_reply = answer(*node, get_body({unstamped.transient_id}, {})).first;

  // Taken after the calls above, which retire nothing, so the differences checked below come from
  // the next request alone.
  const auto count_before = node->message_count();
  const auto generation_before = node->offer_generation();
  // Wanted and had at once: retired, not served, and gone from the counts before any reaping.
  auto [had_reply, had_count] = answer(*node, get_body({both.transient_id, m100.transient_id}, {both.transient_id}));
  EXPECT_EQ(had_count, 1U);
  EXPECT_FALSE(fs::exists(both.object));
  EXPECT_FALSE(node->contains(both.transient_id));
  EXPECT_EQ(node->message_count(), count_before - 1);
  EXPECT_EQ(node->offer_generation(), generation_before + 1);
  // The index entry outlives the retirement. `contains` and `message_count` already leave it out,
  // so code that walks the entries directly must expect retired ones among them.
  EXPECT_TRUE(node->index().entries.contains(both.transient_id));
  // Asked for again, it is gone from lists and gets alike.
  EXPECT_EQ(answer(*node, get_body({both.transient_id}, {})).second, 0U);

  const auto reads = python_reads({limited, stamp_cut, foreign_reply, unstamped_reply, had_reply});
  const std::vector<std::string> expected = {
      served({&m600, &m300}), served({&m500}), "[] yes",
      "[" + hex::encode(unstamped.bytes) + "] yes", served({&m100})};
  EXPECT_EQ(reads, expected);
}

TEST(GetServe, ArrayHeaderFormsAndTheBoundSkipsOnlyWhatDoesNotFit) {
  RelayDir dir;
  cvn::platform::ManualClock clock(kNow);
  ASSERT_TRUE(open_relay(dir, clock).has_value());
  std::vector<Stored> sixteen;
  // 64 bytes with the stamp leave 32 to send, and a 2-byte bin header makes 34 a message, the
  // figure used in the sums below.
  for (int i = 0; i < 16; ++i) sixteen.push_back(publish(dir, kClient, 64, kNow));
  auto node = open_relay(dir, clock);
  ASSERT_TRUE(node.has_value());
  std::vector<TransientId> ids;
  std::vector<const Stored*> all;
  for (const auto& s : sixteen) {
    ids.push_back(s.transient_id);
    all.push_back(&s);
  }
  auto [reply, count] = answer(*node, get_body(ids, {}));
  EXPECT_EQ(count, 16U);
  EXPECT_EQ(hex::encode(cvn::ByteSpan(reply).first(3)), "dc0010");
  EXPECT_EQ(reply.size(), 3U + 16 * 34);
  EXPECT_EQ(python_reads({reply}), std::vector<std::string>{served(all)});

  // Fifteen fit a fixarray exactly at 1 + 15 x 34 bytes; the sixteenth would need 3 + 16 x 34.
  auto [fifteen, fifteen_count] = answer(*node, get_body(ids, {}), 1 + 15 * 34);
  EXPECT_EQ(fifteen_count, 15U);
  EXPECT_EQ(fifteen.size(), 1U + 15 * 34);
  EXPECT_EQ(fifteen[0], 0x9f);
  // One byte short of the 547 that sixteen need. The sixteenth costs 36 and not 34, because the
  // header grows from 1 byte to 3 with it; once it is left out the header shrinks back and the
  // reply is 511 bytes.
  auto [tight, tight_count] = answer(*node, get_body(ids, {}), 3 + 16 * 34 - 1);
  EXPECT_EQ(tight_count, 15U);
  EXPECT_EQ(tight.size(), 1U + 15 * 34);
}

TEST(GetServe, SmallerLaterMessagesStillTriedAndVanishedOnesLeftOut) {
  RelayDir dir;
  cvn::platform::ManualClock clock(kNow);
  ASSERT_TRUE(open_relay(dir, clock).has_value());
  const auto big = publish(dir, kClient, 400, kNow);
  const auto small = publish(dir, kClient, 100, kNow);
  const auto vanished = publish(dir, kClient, 100, kNow);
  const auto changed = publish(dir, kClient, 100, kNow);
  auto node = open_relay(dir, clock);
  ASSERT_TRUE(node.has_value());
  // Removed and altered after the node has built its index, so both are still planned and the
  // trouble shows only when the files are read.
  fs::remove(vanished.object);
  Bytes altered = changed.bytes;
  // One flipped bit in the part before the stamp. The size stays the same, so the object differs
  // from its manifest by content alone.
  altered[40] ^= 1;
  cvn::test::put_file(changed.object, altered);
  // 70 + 1 = 71 bytes for the small one; the big one (3 + 368 + 1) does not fit 300.
  auto [reply, count] = answer(
      *node, get_body({big.transient_id, vanished.transient_id, changed.transient_id, small.transient_id}, {}), 300);
  // Three of the four wanted ids fail for different reasons, yet the reply is not nil: each is
  // skipped and the last is still reached.
  EXPECT_EQ(count, 1U);
  EXPECT_EQ(python_reads({reply}), std::vector<std::string>{served({&small})});
}

TEST(GetServe, FailedRetirementAnswersNilAndReadsNothing) {
  RelayDir dir;
  cvn::platform::ManualClock clock(kNow);
  ASSERT_TRUE(open_relay(dir, clock).has_value());
  const auto had = publish(dir, kClient, 100, kNow);
  const auto wanted = publish(dir, kClient, 100, kNow);
  auto node = open_relay(dir, clock);
  ASSERT_TRUE(node.has_value());
  auto action = node->handle_get_request_bounded(get_body({wanted.transient_id}, {had.transient_id}), kClient, 1000);
  ASSERT_TRUE(action.plan() != nullptr);
  // Planning only names the object to retire; nothing on disk changes until the plan is served.
  EXPECT_EQ(action.plan()->retirement().objects(), std::vector<std::string>{had.object});
  strict::DurableOps failing = strict::DurableOps::system();
  // The other operations stay the system's own, so the failure comes from the rename the
  // retirement depends on.
  failing.rename = [](const std::string&, const std::string&) -> std::expected<void, IoError> {
    return std::unexpected(IoError(IoError::Kind::Other, "injected"));
  };
  auto [reply, count] = std::move(action).into_response_with_served_count_bounded(1000, failing);
  // Retirement runs before the reads, so its failure drops the wanted message too, although that
  // one could have been sent. The had message stays held, and the client can report it again.
  EXPECT_EQ(hex::encode(reply), "c0");
  EXPECT_EQ(count, 0U);
  EXPECT_TRUE(node->contains(had.transient_id));
  // A plan served with a bound under 5 retires nothing either.
  auto small = node->handle_get_request_bounded(get_body({}, {had.transient_id}), kClient, 1000);
  // The bound is checked before the retirement, so a request that cannot be answered leaves the
  // store as it was.
  EXPECT_EQ(hex::encode(small.plan()->serve_with_count_bounded(4).first), "c0");
  EXPECT_TRUE(fs::exists(had.object));
}

TEST(GetServe, FloodOfUnknownAndRepeatedIdsPlansOnlyWhatIsHeld) {
  RelayDir dir;
  cvn::platform::ManualClock clock(kNow);
  ASSERT_TRUE(open_relay(dir, clock).has_value());
  const auto held = publish(dir, kClient, 100, kNow);
  auto node = open_relay(dir, clock);
  ASSERT_TRUE(node.has_value());
  std::vector<TransientId> wanted, had;
  // Odd numbers repeat the one held id 15,000 times in `wanted`; even ones give an unknown id with
  // the counter in its first four bytes. `had` gets 30,000 distinct unknown ids.
  for (std::uint32_t i = 0; i < 30'000; ++i) {
    TransientId id{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&i), 4, id.begin());
    wanted.push_back(i % 2 ? held.transient_id : id);
    had.push_back(id);
  }
  auto action = node->handle_get_request_bounded(get_body(wanted, had), kClient, 1'000'000);
  ASSERT_TRUE(action.plan() != nullptr);
  // Repeats fold into one read and unknown ids are dropped at planning, so the work on disk
  // follows what is held for this client and not the length of the request.
  EXPECT_EQ(action.plan()->reads().size(), 1U);
  EXPECT_TRUE(action.plan()->retirement().empty());
  EXPECT_EQ(std::move(action).into_response_with_served_count_bounded(1'000'000).second, 1U);
}

}  // namespace
}  // namespace epistra::propagation::propagation_get_test
