// The sending side: how a resource is cut, hashed and advertised, the size limits, and how the
// transfer answers requests, hash-map requests, acknowledgements, proofs and silence.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "cvn/crypto/random.hpp"
#include "cvn/protocol/compression.hpp"
#include "cvn/protocol/resource_control.hpp"
#include "cvn/protocol/resource_outbound.hpp"

namespace cvn::protocol::resource_outbound_test {
namespace {

using namespace std::chrono_literals;

// Splits 64 fresh random bytes into the two 32-byte halves that LinkKeys takes. Two calls give
// unrelated keys, so a test that also decrypts has to keep one result for both ends. The tests
// here look at the sizes and flags of encrypted resources and need no shared copy.
link::LinkKeys test_keys() {
  const Bytes material = crypto::random_bytes(64);
  return link::LinkKeys(ByteSpan(material).first(32), ByteSpan(material).subspan(32));
}

// Deterministic filler: a second call with the same length gives the same bytes, which the
// metadata test relies on to rebuild its stream. i * 31 alone repeats after 256 bytes, so i / 251
// shifts the pattern: byte 0 is 0, while byte 256 is 7936 + 1, which wraps to 1.
Bytes counting(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return out;
}

// A part request as a receiver writes it.
Bytes request_for(const OutboundResource& r, std::initializer_list<std::size_t> parts,
                  std::optional<std::size_t> exhausted_after = std::nullopt) {
  // The first byte tells the two layouts apart. 0x00 is followed by the resource hash and the
  // wanted map hashes; 0xFF puts the last map hash the receiver knows in front of the resource
  // hash. With 4-byte map hashes and a 32-byte resource hash, one wanted part takes 1 + 32 + 4 =
  // 37 bytes, or 41 in the 0xFF form.
  Bytes f{static_cast<std::uint8_t>(exhausted_after ? 0xFF : 0x00)};
  if (exhausted_after) f.insert(f.end(), r.map_hashes[*exhausted_after].begin(), r.map_hashes[*exhausted_after].end());
  f.insert(f.end(), r.resource_hash.begin(), r.resource_hash.end());
  // Map hashes go out in the order the test lists them, so a test can ask out of order and see
  // what order the answer takes.
  for (auto i : parts) f.insert(f.end(), r.map_hashes[i].begin(), r.map_hashes[i].end());
  return f;
}

// Drops updates, cancels and other actions and keeps the order of the parts, so an expectation on
// the result also checks the sending order.
std::vector<std::uint64_t> sent_indices(const std::vector<TransferAction>& actions) {
  std::vector<std::uint64_t> out;
  for (const auto& a : actions) {
    if (a.is<TransferAction::SendPart>()) out.push_back(a.as<TransferAction::SendPart>().index);
  }
  return out;
}

// The stream is 4 bytes of random hash plus 1000 bytes of data, so 1004 bytes are cut into 464 +
// 464 + 76. data_size stays at 1000 because it counts what the receiver gets back, while
// transfer_size counts what is cut into parts.
TEST(OutboundResource, CutsThePayloadIntoParts) {
  const Bytes data = counting(1000);
  auto plain = OutboundResource::create(data, false);
  ASSERT_TRUE(plain.has_value());
  std::vector<std::size_t> sizes;
  for (const auto& p : plain->parts) sizes.push_back(p.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{464, 464, 76}));
  EXPECT_EQ(plain->transfer_size, 1004u);
  EXPECT_EQ(plain->data_size, 1000u);
  EXPECT_EQ(plain->state, ResourceState::Prepared);
  EXPECT_FALSE(plain->flags.encrypted);
  // The random hash differs per resource, so the expected hashes are recomputed from the one this
  // resource holds. The proof in turn depends on the resource hash, which ties it to this one
  // resource.
  EXPECT_EQ(plain->resource_hash, compute_resource_hash(data, plain->random_hash));
  EXPECT_EQ(plain->expected_proof, compute_expected_proof(data, plain->resource_hash));
  for (std::size_t i = 0; i < plain->parts.size(); ++i) {
    EXPECT_EQ(plain->map_hashes[i], get_map_hash(plain->parts[i], plain->random_hash));
  }
  // The payload starts with the random hash.
  EXPECT_TRUE(std::equal(plain->random_hash.begin(), plain->random_hash.end(), plain->parts[0].begin()));

  // Encryption runs over the whole stream before it is cut: the 1004 bytes grow to 1056, and the
  // extra 52 all land in the last part, which goes from 76 to 128 bytes.
  auto encrypted = OutboundResource::create(data, false, link_encryptor(test_keys()));
  ASSERT_TRUE(encrypted.has_value());
  sizes.clear();
  for (const auto& p : encrypted->parts) sizes.push_back(p.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{464, 464, 128}));
  EXPECT_EQ(encrypted->transfer_size, 1056u);
  EXPECT_TRUE(encrypted->flags.encrypted);

  // An explicit part size of 100 cuts 1004 bytes into ten full parts and one of 4 bytes. With the
  // same flag set, a size of 0 is refused; the metadata test passes 0 with the flag off and
  // succeeds.
  auto custom = OutboundResource::with_options(data, false, std::nullopt, true, 100, nullptr);
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->parts.size(), 11u);
  EXPECT_EQ(OutboundResource::with_options(data, false, std::nullopt, true, 0, nullptr).error(),
            ResourceError(ResourceError::InvalidAdvertisement{}));
}

// The prefix is a 3-byte length, high byte first, followed by the metadata: 3 + 4 = 7 bytes for
// "meta". It sits in front of the data, so both data_size (100 + 7) and the resource hash include
// it.
TEST(OutboundResource, MetadataPrefixCountsTowardTheLimit) {
  const Bytes meta{'m', 'e', 't', 'a'};
  auto r = OutboundResource::with_options(counting(100), false, meta, false, 0, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->flags.has_metadata);
  EXPECT_EQ(r->metadata_prefix, (Bytes{0, 0, 4, 'm', 'e', 't', 'a'}));
  EXPECT_EQ(r->data_size, 107u);
  Bytes stream = *r->metadata_prefix;
  const Bytes data = counting(100);
  stream.insert(stream.end(), data.begin(), data.end());
  EXPECT_EQ(r->resource_hash, compute_resource_hash(stream, r->random_hash));

  // Data of 1,048,575 - 7 bytes plus the 7-byte prefix lands exactly on the limit and passes; one
  // byte more is refused as TooLarge.
  EXPECT_TRUE(OutboundResource::with_options(Bytes(1'048'575 - 7, 1), false, meta, false, 0, nullptr).has_value());
  EXPECT_EQ(OutboundResource::with_options(Bytes(1'048'575 - 6, 1), false, meta, false, 0, nullptr).error(),
            ResourceError(ResourceError::TooLarge{}));
  // Metadata that cannot fit by itself gets its own error, even with no data at all: 1,048,573 + 3
  // length bytes is 1,048,576, one over the limit.
  EXPECT_EQ(OutboundResource::with_options({}, false, Bytes(1'048'573, 0), false, 0, nullptr).error(),
            ResourceError(ResourceError::MetadataTooLarge{}));
}

// The limit applies to the data without the 4-byte random hash: 1,048,575 bytes are accepted
// although 1,048,579 are cut. One byte more is refused by create, and the segmented sender takes
// over with two segments.
TEST(OutboundResource, OneResourceHoldsAtMost1048575Bytes) {
  const Bytes limit(1'048'575, 7);
  auto one = OutboundResource::create(limit, false);
  ASSERT_TRUE(one.has_value());
  // Adding 463 before dividing rounds up: 1,048,579 / 464 gives 2259 full parts and a rest of 403
  // bytes, so 2260 parts.
  EXPECT_EQ(one->parts.size(), (1'048'575u + 4 + 463) / 464);
  const Bytes over(1'048'576, 7);
  EXPECT_EQ(OutboundResource::create(over, false).error(), ResourceError(ResourceError::TooLarge{}));

  auto lazy = LazyMultiSegmentOutbound::create(over, false);
  ASSERT_TRUE(lazy.has_value());
  EXPECT_EQ(lazy->total_segments(), 2u);
  // The result has two layers: the outer one reports an error, the inner one is empty once the
  // segments are used up. The third call therefore succeeds and holds nothing.
  auto first = lazy->next_segment();
  auto second = lazy->next_segment();
  auto end = lazy->next_segment();
  ASSERT_TRUE(first.has_value() && *first && second.has_value() && *second && end.has_value());
  EXPECT_FALSE(end->has_value());
  EXPECT_EQ((*first)->data.size(), 1'048'575u);
  EXPECT_EQ((*second)->data.size(), 1u);
  // Segments describe the whole as well as themselves: data_size and whole_data_hash are the same
  // in both, although the second carries a single byte.
  for (const auto* seg : {&**first, &**second}) {
    EXPECT_TRUE(seg->flags.split);
    EXPECT_EQ(seg->total_segments, 2u);
    EXPECT_EQ(seg->data_size, 1'048'576u);
    EXPECT_EQ(seg->whole_data_hash, lazy->whole_data_hash());
  }
  EXPECT_EQ((*second)->segment_index, 2u);
  const auto adv = (*second)->advertisement();
  EXPECT_EQ(adv.segment_index, 2u);
  EXPECT_EQ(adv.total_segments, 2u);
  // The receiver groups segments by original_hash, so it has to be the hash of the whole data and
  // differ from the segment's own resource_hash.
  EXPECT_EQ(adv.original_hash, lazy->whole_data_hash());
  EXPECT_NE(adv.original_hash, adv.resource_hash);
}

TEST(OutboundResource, SegmentedSendersRefuseWhatCannotBeSent) {
  // One byte more than 128 full segments is refused before any segment is handed out.
  EXPECT_EQ(LazyMultiSegmentOutbound::create(Bytes(128 * 1'048'575ull + 1, 0), false).error(),
            ResourceError(ResourceError::TooLarge{}));
  EXPECT_EQ(LazyMultiSegmentOutbound::with_options(Bytes(10, 0), false, Bytes(1'048'573, 0), std::nullopt, false)
                .error(),
            ResourceError(ResourceError::MetadataTooLarge{}));
  // A 432-byte request ID would make the advertisement too large for a packet. The segmented
  // sender reports that at construction, so no segment is started.
  EXPECT_TRUE(
      LazyMultiSegmentOutbound::with_options(Bytes(10, 0), false, std::nullopt, Bytes(432, 0), false).error().is<
          ResourceError::ControlFrameTooLarge>());

  const Bytes id(16, 0x33);
  // The 2 metadata bytes and their 3-byte length count too: 2,500,005 bytes need three segments.
  // The first gives up 5 bytes to the prefix and carries 1,048,570 bytes of data, the second
  // 1,048,575 and the third the remaining 402,855.
  auto all = MultiSegmentOutbound::with_options(Bytes(2'500'000, 5), false, Bytes{1, 2}, id, true,
                                                link_encryptor(test_keys()));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_TRUE((*all)[0].flags.has_metadata);
  EXPECT_FALSE((*all)[1].flags.has_metadata);
  EXPECT_EQ((*all)[0].data.size(), 1'048'575u - 5);
  for (std::size_t i = 0; i < all->size(); ++i) {
    const auto& seg = (*all)[i];
    EXPECT_EQ(seg.segment_index, i + 1);
    // The request ID and the response flag are repeated in every segment, since each is advertised
    // as a resource of its own; metadata travels in the first alone.
    EXPECT_EQ(seg.request_id, id);
    EXPECT_TRUE(seg.flags.is_response);
    EXPECT_FALSE(seg.flags.is_request);
    EXPECT_TRUE(seg.flags.encrypted);
    EXPECT_EQ(seg.data_size, 2'500'005u);
  }
}

TEST(OutboundResource, CompressesOnlyWhenItHelps) {
  Bytes text(50'000);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>('a' + i % 5);
  auto packed = OutboundResource::create(text, true);
  ASSERT_TRUE(packed.has_value());
  EXPECT_TRUE(packed->flags.compressed);
  EXPECT_LT(packed->transfer_size, 1'000u);
  // The resource hash covers the plaintext, not the compressed form.
  EXPECT_EQ(packed->resource_hash, compute_resource_hash(text, packed->random_hash));

  // bzip2 output made from seeded noise hardly shrinks again. The sender then keeps the original
  // form and leaves the compressed flag off, so the transfer size is the input plus the 4-byte
  // random hash.
  Bytes noise(50'000);
  std::mt19937_64 rng(17);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  const Bytes already = compression::bz2_compress(noise);
  auto kept = OutboundResource::create(already, true);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->flags.compressed);
  EXPECT_EQ(kept->transfer_size, already.size() + 4);
}

class OutboundTransferTest : public ::testing::Test {
 protected:
  // All transfers made in one test share the fixture's clock, so advancing it ages each of them. A
  // transfer created later starts counting from the time the clock shows then.
  OutboundTransfer make(std::size_t size, platform::Duration rtt = 1s) {
    return OutboundTransfer::from_resource(OutboundResource::create(counting(size), false).value(), rtt, clock);
  }
  platform::ManualClock clock;
};

TEST_F(OutboundTransferTest, UnansweredAdvertisementIsSentFiveTimesThenFails) {
  auto t = make(1000, 2s);  // 6 x 2 s + 1 s = 13 s between advertisements
  auto first = t.tick();
  ASSERT_TRUE(first.is<TransferAction::SendAdvertisement>());
  EXPECT_EQ(t.state(), ResourceState::Advertised);
  auto adv = ResourceAdvertisement::unpack(first.as<TransferAction::SendAdvertisement>().bytes);
  ASSERT_TRUE(adv.has_value());
  EXPECT_EQ(adv->part_count, 3u);
  EXPECT_EQ(adv->get_map_hashes(), t.resource().map_hashes);
  // The window given to the owner spans all five advertisements: 5 x 13 s = 65 s.
  EXPECT_EQ(t.timeout_window()->second, 65s);

  int sent = 1;
  for (int round = 0; round < 4; ++round) {
    clock.advance(13s);
    // The limit is exclusive: at exactly 13 s nothing happens, and the next nanosecond triggers
    // the repeat. The wait after the fifth advertisement ends in failure instead of a sixth.
    EXPECT_TRUE(t.tick().is<TransferAction::None>());
    clock.advance(1ns);
    auto again = t.tick();
    ASSERT_TRUE(again.is<TransferAction::SendAdvertisement>()) << round;
    ++sent;
  }
  EXPECT_EQ(sent, 5);
  clock.advance(13s + 1ns);
  auto failed = t.tick();
  ASSERT_TRUE(failed.is<TransferAction::Failed>());
  EXPECT_EQ(failed.as<TransferAction::Failed>().text, "resource advertisement timed out");
  EXPECT_EQ(t.state(), ResourceState::Failed);
  // Failure is final. Later ticks report a general text in place of the first reason, so an owner
  // has to keep the text of the first failure.
  EXPECT_EQ(t.tick().as<TransferAction::Failed>().text, "transfer failed");
  EXPECT_FALSE(t.timeout_window().has_value());
}

TEST_F(OutboundTransferTest, AnAdvertisementThatCannotFitFailsTheTransfer) {
  // The oversized ID is set after create, so nothing has checked it yet. The size first shows when
  // the first tick packs the advertisement: 515 bytes against an MTU of 500.
  auto r = OutboundResource::create(counting(100), false).value();
  r.request_id = Bytes(432, 1);
  auto t = OutboundTransfer::from_resource(std::move(r), 1s, clock);
  auto a = t.tick();
  ASSERT_TRUE(a.is<TransferAction::Failed>());
  EXPECT_EQ(a.as<TransferAction::Failed>().text, "resource control ResourceAdv requires 515 packet bytes, MTU is 500");
  EXPECT_EQ(t.state(), ResourceState::Failed);
}

TEST_F(OutboundTransferTest, AnswersRequestsWithPartsOnceAndCompletesOnTheProof) {
  // 2004 bytes make five parts. The RTT of 0 means unknown, so the transfer takes it from the time
  // between its advertisement and the first request.
  auto t = make(2000, 0s);
  ASSERT_TRUE(t.tick().is<TransferAction::SendAdvertisement>());
  clock.advance(300ms);
  const auto& r = t.resource();
  ResourceHash packet{};
  packet.fill(1);
  auto actions = t.handle_request_packet(packet, request_for(r, {2, 0}));
  // Parts 2 and 0 were requested, but 0 goes out first: the answer follows part order, not request
  // order.
  EXPECT_EQ(sent_indices(actions), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(actions[0].as<TransferAction::SendPart>().bytes, r.parts[0]);
  EXPECT_EQ(t.state(), ResourceState::Transferring);
  EXPECT_EQ(t.rtt(), 300ms);  // measured from the advertisement when none was given
  EXPECT_DOUBLE_EQ(t.progress(), 2.0 / 5.0);
  // Duplicates are recognised by the packet hash and not by the content: this request names part
  // 1, which was never sent, and still gets no answer.
  EXPECT_TRUE(t.handle_request_packet(packet, request_for(r, {1})).empty());  // same packet: answered once

  packet.fill(2);
  EXPECT_EQ(sent_indices(t.handle_request_packet(packet, request_for(r, {1, 3, 4}))),
            (std::vector<std::uint64_t>{1, 3, 4}));
  // Five of five parts have gone out at least once, so the sender stops expecting new requests and
  // waits for the proof.
  EXPECT_EQ(t.state(), ResourceState::AwaitingProof);

  Bytes proof(r.resource_hash.begin(), r.resource_hash.end());
  Bytes wrong = proof;
  // A proof is the resource hash followed by 32 proof bytes. A wrong second half or a length of 63
  // is turned down without a state change, so the correct 64 bytes can still complete the transfer
  // afterwards.
  wrong.insert(wrong.end(), 32, 0);
  EXPECT_FALSE(t.handle_proof(wrong));
  EXPECT_EQ(t.state(), ResourceState::AwaitingProof);
  proof.insert(proof.end(), r.expected_proof.begin(), r.expected_proof.end());
  EXPECT_FALSE(t.handle_proof(ByteSpan(proof).first(63)));
  EXPECT_TRUE(t.handle_proof(proof));
  EXPECT_EQ(t.state(), ResourceState::Complete);
  EXPECT_TRUE(t.tick().is<TransferAction::Complete>());
  // Once complete, the transfer sends no more parts and does not accept the same proof twice.
  EXPECT_TRUE(t.handle_request(request_for(r, {0})).empty());
  EXPECT_FALSE(t.handle_proof(proof));
}

TEST_F(OutboundTransferTest, IgnoresMalformedAndForeignRequests) {
  auto t = make(2000);
  t.tick();
  const auto& r = t.resource();
  Bytes foreign = request_for(r, {0});
  // Byte 5 lies inside the resource hash, which starts at byte 1, so the request names another
  // resource.
  foreign[5] ^= 1;
  Bytes bad_flag = request_for(r, {0});
  bad_flag[0] = 0x01;
  Bytes ragged = request_for(r, {0});
  ragged.push_back(0);
  // The 0xFF form needs at least 1 + 4 + 32 = 37 bytes; 36 is one short. The 32-byte frame in the
  // list below misses the shorter form's minimum of 33 in the same way.
  const Bytes short_ff = Bytes(36, 0xFF);
  for (const Bytes& f : {Bytes{}, Bytes(32, 0), foreign, bad_flag, ragged, short_ff}) {
    EXPECT_TRUE(t.handle_request(f).empty()) << f.size();
  }
  // A request that is dropped must not count as the receiver's answer, or the advertisement would
  // no longer be repeated.
  EXPECT_EQ(t.state(), ResourceState::Advertised);
}

TEST_F(OutboundTransferTest, ScansOnly224PartsPastTheSearchStart) {
  auto t = make(300 * 464);  // 301 parts
  t.tick();
  const auto& r = t.resource();
  // The search starts at part 0 and covers 0 to 223. Parts 224 and 250 exist but lie outside it,
  // so they are skipped without an error.
  EXPECT_EQ(sent_indices(t.handle_request(request_for(r, {223, 224, 250}))), (std::vector<std::uint64_t>{223}));
}

TEST_F(OutboundTransferTest, HashmapRequestsGetTheNextSegmentOrCancel) {
  auto t = make(200 * 464);  // 201 parts
  t.tick();
  const auto& r = t.resource();
  // Map hashes are handed out in segments of 74. Index 73 closes segment 0, so the sender first
  // answers the wanted part and then sends segment 1, which begins at map hash 74.
  auto actions = t.handle_request(request_for(r, {72}, 73));  // the 74th map hash
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(sent_indices(actions), (std::vector<std::uint64_t>{72}));
  ASSERT_TRUE(actions[1].is<TransferAction::SendHmu>());
  auto update = parse_hashmap_update(actions[1].as<TransferAction::SendHmu>().bytes);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->segment, 1u);
  ASSERT_EQ(update->map_hashes.size(), 74u * 4);
  EXPECT_TRUE(std::equal(r.map_hashes[74].begin(), r.map_hashes[74].end(), update->map_hashes.begin()));

  // The last segment is short: 201 - 148 = 53 map hashes.
  actions = t.handle_request(request_for(r, {}, 147));
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(parse_hashmap_update(actions[0].as<TransferAction::SendHmu>().bytes)->map_hashes.size(), 53u * 4);

  // A map hash that does not close a segment shows that the two sides disagree: 70 is no multiple
  // of 74, so there is no next segment to send and the transfer is cancelled.
  auto other = make(200 * 464);
  other.tick();
  actions = other.handle_request(request_for(other.resource(), {1}, 69));  // the 70th map hash
  ASSERT_EQ(actions.size(), 2u);
  ASSERT_TRUE(actions[1].is<TransferAction::SendCancel>());
  EXPECT_EQ(actions[1].as<TransferAction::SendCancel>().type, CancelType::Icl);
  EXPECT_EQ(actions[1].as<TransferAction::SendCancel>().resource_hash, other.resource().resource_hash);
  // The cancel stands even though the same request sent a part.
  EXPECT_EQ(other.state(), ResourceState::Failed);
  EXPECT_TRUE(other.handle_request(request_for(other.resource(), {2})).empty());
}

// Hash-map requests arrive late or out of order over a real link. One whose last map hash lies
// before the search start is stale: it sends no update and leaves the search start alone (else the
// start would jump past parts still needed and an update nobody asked for would go out). One that
// is found but older than the latest never moves the search start back.
TEST_F(OutboundTransferTest, LateHashmapRequestsNeitherSkipPartsNorSendUnaskedUpdates) {
  auto t = make(400 * 464);  // 401 parts
  t.tick();
  const auto& r = t.resource();
  // Returns the segment numbers of the updates and fails the test on a cancel. Parts in the same
  // answer are ignored, so a request may name some without changing the result.
  const auto hmu_segments = [](const std::vector<TransferAction>& actions) {
    std::vector<std::uint64_t> out;
    for (const auto& a : actions) {
      EXPECT_FALSE(a.is<TransferAction::SendCancel>());
      if (a.is<TransferAction::SendHmu>()) {
        out.push_back(parse_hashmap_update(a.as<TransferAction::SendHmu>().bytes)->segment);
      }
    }
    return out;
  };
  using Segments = std::vector<std::uint64_t>;
  EXPECT_EQ(hmu_segments(t.handle_request(request_for(r, {}, 73))), Segments{1});
  EXPECT_EQ(hmu_segments(t.handle_request(request_for(r, {}, 147))), Segments{2});
  EXPECT_EQ(hmu_segments(t.handle_request(request_for(r, {}, 221))), Segments{3});  // searches from 146

  // Stale: map hash 73 is behind the search start.
  EXPECT_EQ(hmu_segments(t.handle_request(request_for(r, {150}, 73))), Segments{});
  EXPECT_NE(t.state(), ResourceState::Failed);
  // These two parts pin the search start from both sides: above 146 it would miss part 146, and
  // below 77 the 224-part scan would end before part 300.
  EXPECT_EQ(sent_indices(t.handle_request(request_for(r, {146, 300}))), (std::vector<std::uint64_t>{146, 300}));

  // Late but still in range: its update is answered, the search start stays.
  EXPECT_EQ(hmu_segments(t.handle_request(request_for(r, {}, 147))), Segments{2});
  EXPECT_EQ(sent_indices(t.handle_request(request_for(r, {146, 300}))), (std::vector<std::uint64_t>{146, 300}));
  // The search start still moves forward after the late request: map hash 295 closes segment 3 and
  // 369 closes segment 4, so segments 4 and 5 follow.
  EXPECT_EQ(hmu_segments(t.handle_request(request_for(r, {}, 295))), Segments{4});
  EXPECT_EQ(hmu_segments(t.handle_request(request_for(r, {}, 369))), Segments{5});
  EXPECT_NE(t.state(), ResourceState::Failed);
}

// A request can arrive before the owner's first tick; the tick then advertises without undoing
// the state that request set.
TEST_F(OutboundTransferTest, ARequestBeforeTheFirstTickKeepsItsState) {
  auto t = make(2000);
  EXPECT_EQ(t.state(), ResourceState::Prepared);
  EXPECT_EQ(sent_indices(t.handle_request(request_for(t.resource(), {0}))), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(t.state(), ResourceState::Transferring);
  EXPECT_TRUE(t.tick().is<TransferAction::SendAdvertisement>());
  EXPECT_EQ(t.state(), ResourceState::Transferring);

  // 404 bytes fit in one part, so a single request already leads to AwaitingProof. Falling back to
  // Advertised on the first tick would make the sender forget that everything was sent.
  auto all = make(400);  // one part
  all.handle_request(request_for(all.resource(), {0}));
  EXPECT_EQ(all.state(), ResourceState::AwaitingProof);
  all.tick();
  EXPECT_EQ(all.state(), ResourceState::AwaitingProof);
}

TEST_F(OutboundTransferTest, SilenceDuringTheTransferFailsItAfterTheLimit) {
  auto t = make(5000, 1s);
  t.tick();
  const auto& r = t.resource();
  // Two of eleven parts are out, so silence is judged by the limit for part requests and not by
  // the one for the proof.
  ASSERT_EQ(sent_indices(t.handle_request(request_for(r, {0, 1}))).size(), 2u);
  // (2 + 16) x 4 x 1 s + 78 s = 150 s after the last new part.
  EXPECT_EQ(t.timeout_window()->second, 150s);
  clock.advance(150s);
  EXPECT_TRUE(t.tick().is<TransferAction::None>());
  clock.advance(1ns);
  EXPECT_EQ(t.tick().as<TransferAction::Failed>().text, "resource part requests timed out");

  // This transfer starts on the clock already advanced by the first half, and its limit runs from
  // its own last part.
  auto all = make(1000, 1s);
  all.tick();
  all.handle_request(request_for(all.resource(), {0, 1, 2}));
  EXPECT_EQ(all.state(), ResourceState::AwaitingProof);
  clock.advance(154s + 1ns);  // (3 + 16) x 4 s + 78 s
  EXPECT_EQ(all.tick().as<TransferAction::Failed>().text, "resource proof timed out");
}

TEST_F(OutboundTransferTest, AcknowledgementsMarkHeldPartsAndPaceTheWindow) {
  // The transfer moves ahead here through handle_hmu alone: it takes a frame in request format and
  // reads the parts of the current window that are not listed as held.
  auto t = make(20 * 464);  // 21 parts
  t.tick();
  const auto& r = t.resource();
  // The receiver still asks for part 1: parts 0, 2 and 3 of the window of 4 are held.
  t.handle_hmu(request_for(r, {1}));
  // The height counts held parts without a gap from the start, so the missing part 1 stops it at 1
  // although 2 and 3 have arrived. The round still widens the window from 4 to 5.
  EXPECT_EQ(t.acknowledged_height(), 1u);
  EXPECT_EQ(r.window, 5u);
  EXPECT_EQ(r.fast_rounds, 1u);  // no time has passed: counted as fast
  t.handle_hmu(request_for(r, {}));
  // With nothing missing, the window of 5 that starts at part 1 is held up to part 5, so the
  // height becomes 1 + 5 = 6.
  EXPECT_EQ(t.acknowledged_height(), 6u);

  Bytes foreign = request_for(r, {});
  foreign[1] ^= 1;
  t.handle_hmu(foreign);
  EXPECT_EQ(t.acknowledged_height(), 6u);

  clock.advance(100s);  // slow: 464 bytes in 100 s
  t.handle_hmu(request_for(r, {}));
  t.handle_hmu(request_for(r, {}));
  EXPECT_EQ(r.slow_rounds, 2u);
  // Two slow rounds lower the upper bound to 4, and the window, which had grown past that, is
  // brought down with it.
  EXPECT_EQ(r.window_max, 4u);
  EXPECT_LE(r.window, 4u);

  // The 0xFF form is accepted as well. Map hash 0 closes no segment, yet this path does not cancel
  // as handle_request does. A height of 21 covers all parts, so the transfer waits for the proof
  // without having answered a single part request.
  t.handle_hmu(request_for(r, {}, 0));
  EXPECT_EQ(t.acknowledged_height(), 21u);
  EXPECT_EQ(t.state(), ResourceState::AwaitingProof);
}

TEST_F(OutboundTransferTest, RemembersABoundedNumberOfRequestPackets) {
  auto t = make(2000, 0s);
  ASSERT_TRUE(t.tick().is<TransferAction::SendAdvertisement>());
  const auto& r = t.resource();
  // Spreads the counter over the first four bytes, low byte first, so different counters always
  // give different packet hashes.
  auto hash_of = [](std::uint32_t i) {
    ResourceHash h{};
    for (int b = 0; b < 4; ++b) h[b] = static_cast<std::uint8_t>(i >> (8 * b));
    return h;
  };
  // A flood of distinct request packets: each is answered once, memory stays bounded.
  const std::uint32_t flood = OutboundTransfer::kMaxRememberedRequests + 100;
  for (std::uint32_t i = 0; i < flood; ++i) {
    EXPECT_FALSE(t.handle_request_packet(hash_of(i), request_for(r, {0})).empty()) << i;
  }
  EXPECT_TRUE(t.handle_request_packet(hash_of(flood - 1), request_for(r, {0})).empty());  // recent: still a duplicate
  EXPECT_FALSE(t.handle_request_packet(hash_of(0), request_for(r, {0})).empty());         // forgotten: answered again
}

}  // namespace
}  // namespace cvn::protocol::resource_outbound_test
