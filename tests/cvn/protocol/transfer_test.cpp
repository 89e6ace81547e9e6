// Whole transfers between an outbound and an inbound side over a simulated link that loses parts
// and loses, duplicates and reorders requests: data of
// every size class arrives byte-identical, in segments when larger than one resource, and a
// response too large for one packet crosses a real link pair as a resource.
#include <gtest/gtest.h>

#include <random>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/crypto/random.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/link/link.hpp"
#include "relay.hpp"

namespace cvn::protocol::transfer_test {
namespace {

using namespace std::chrono_literals;
using test_support::Relay;
using test_support::RelayOptions;

// Noise that hardly compresses, one byte per generator draw. The same seed gives the same bytes on
// each run, so a failing case can be repeated.
Bytes seeded_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The keys are new on each call, so a transfer has to take its encryptor and its decryptor from
// one result; two calls would give keys that cannot open each other's data.
link::LinkKeys test_keys() {
  const Bytes material = crypto::random_bytes(64);
  return link::LinkKeys(ByteSpan(material).first(32), ByteSpan(material).subspan(32));
}

// What the receiving side ended up with. When a step fails, send_segmented returns early with what
// it has so far, so data can be empty after a failure.
struct Received {
  Bytes data;
  std::optional<Bytes> metadata;
  std::uint64_t segments = 0;
  // Counts lost parts; lost, doubled and late requests are counted in disorder.
  std::size_t dropped = 0;
  test_support::RelayStats disorder;  // summed over the segments
};

// Sends `data` segment by segment, each as its own resource through a relay, and collects the
// segments on the receiving side the way an owner would.
Received send_segmented(ByteSpan data, const std::optional<Bytes>& metadata, bool compress, double drop_rate,
                        platform::ManualClock& clock) {
  Received got;
  const auto keys = test_keys();
  auto sender = LazyMultiSegmentOutbound::with_options(data, compress, metadata, std::nullopt, false);
  EXPECT_TRUE(sender.has_value());
  // EXPECT reports a failure but goes on, and ASSERT cannot be used in a function that returns a
  // value. Each check is therefore followed by an explicit return before the missing value is
  // used.
  if (!sender) return got;
  // Created from the first advertisement, because the receiver learns the number of segments and
  // the hash of the whole from there and not from the sender object.
  std::optional<MultiSegmentInbound> collected;
  std::uint64_t seed = 7;
  for (;;) {
    auto segment = sender->next_segment(link_encryptor(keys));
    EXPECT_TRUE(segment.has_value());
    // Ends the loop on an error as well as after the last segment; the check above has already
    // reported the error.
    if (!segment || !*segment) break;
    // An RTT of 0 leaves the sender to measure it from the first request.
    auto out = OutboundTransfer::from_resource(std::move(**segment), 0ms, clock);
    auto adv_action = out.tick();
    EXPECT_TRUE(adv_action.is<TransferAction::SendAdvertisement>());
    if (!adv_action.is<TransferAction::SendAdvertisement>()) return got;
    auto adv = ResourceAdvertisement::unpack(adv_action.as<TransferAction::SendAdvertisement>().bytes);
    EXPECT_TRUE(adv.has_value());
    if (!adv) return got;
    if (!collected) {
      auto made = MultiSegmentInbound::create(adv->total_segments, adv->original_hash);
      EXPECT_TRUE(made.has_value());
      collected.emplace(std::move(*made));
    }
    // The index is checked before any part moves, so a segment that does not belong to the
    // collection is noticed ahead of the transfer.
    EXPECT_TRUE(collected->check_segment_index(adv->segment_index).has_value());
    auto in = InboundTransfer::from_advertisement(*adv, 0ms, clock);
    EXPECT_TRUE(in.has_value());
    if (!in) return got;
    // Each segment gets its own seed, counting up from 7, so the disorder differs between segments
    // but is the same on every run.
    Relay relay(out, *in, clock, test_support::disorderly(drop_rate, seed++));
    std::string why;
    EXPECT_TRUE(relay.run(why)) << why;
    got.dropped += relay.stats().parts_dropped;
    got.disorder.requests_dropped += relay.stats().requests_dropped;
    got.disorder.requests_duplicated += relay.stats().requests_duplicated;
    got.disorder.requests_late += relay.stats().requests_late;
    auto done = in->complete(link_decryptor(keys));
    // The message is evaluated only when the check fails, so error() is not called on a successful
    // result.
    EXPECT_TRUE(done.has_value()) << done.error().message();
    if (!done) return got;
    // The proof comes from completing the inbound side, and the sender reaches Complete only
    // through it. Delivering all parts is not enough.
    EXPECT_TRUE(out.handle_proof(done->proof));
    EXPECT_EQ(out.state(), ResourceState::Complete);
    // Only the segment that carries metadata sets it, so later segments do not overwrite it with
    // nothing.
    if (in->resource().metadata) collected->set_metadata(*in->resource().metadata);
    EXPECT_TRUE(collected->set_segment_data(adv->segment_index, std::move(done->data)).has_value());
  }
  EXPECT_TRUE(collected.has_value());
  if (!collected) return got;
  // The count comes from the receiver's collection, so the tests compare what was advertised and
  // not what the sender planned.
  got.segments = collected->total_segments();
  auto whole = collected->reassemble();
  EXPECT_TRUE(whole.has_value());
  if (whole) got.data = std::move(*whole);
  got.metadata = collected->metadata();
  return got;
}

// One size class. name becomes part of the test's name, segments is the count the receiver should
// see, and drop_rate goes to the simulated link.
struct SizeCase {
  const char* name;
  std::size_t size;
  std::uint64_t segments;
  double drop_rate;
};

class SegmentedTransfer : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SegmentedTransfer, ArrivesByteIdentical) {
  const auto& c = GetParam();
  platform::ManualClock clock;
  const Bytes data = seeded_bytes(c.size, c.size + 1);
  const auto got = send_segmented(data, std::nullopt, true, c.drop_rate, clock);
  EXPECT_EQ(got.segments, c.segments);
  // The size is checked first and stops the test, so the digests are compared only for data of
  // equal length.
  ASSERT_EQ(got.data.size(), data.size());
  EXPECT_EQ(crypto::sha256(got.data), crypto::sha256(data));
  if (c.size > 100'000) {  // enough parts and requests that each kind of disorder surely happened
    EXPECT_GT(got.dropped, 0u);
    EXPECT_GT(got.disorder.requests_dropped, 0u);
    EXPECT_GT(got.disorder.requests_duplicated, 0u);
    EXPECT_GT(got.disorder.requests_late, 0u);
  }
}

// The sizes sit on the edges of the 1,048,575-byte segment. Empty data still travels as one
// segment, 1,048,576 bytes leave a single byte for the second, and 5 MiB is five full segments
// plus 5 bytes. The last argument names the cases; googletest needs those names to be unique.
INSTANTIATE_TEST_SUITE_P(Sizes, SegmentedTransfer,
                         ::testing::Values(SizeCase{"Empty", 0, 1, 0.1}, SizeCase{"OneResource", 1'048'575, 1, 0.1},
                                           SizeCase{"TwoSegments", 1'048'576, 2, 0.1},
                                           SizeCase{"FiveMiB", 5 * 1024 * 1024, 6, 0.1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The prefix is 3 length bytes plus 300 bytes of metadata, so the first segment holds 1,048,272
// bytes of data and the last 303 move to the second. The receiver has to take the prefix off again
// for data and metadata to match separately.
TEST(SegmentedTransfer, MetadataTravelsWithTheFirstSegment) {
  platform::ManualClock clock;
  const Bytes data = seeded_bytes(1'048'575, 3);  // the prefix pushes the last bytes into segment 2
  const Bytes meta = seeded_bytes(300, 4);
  const auto got = send_segmented(data, meta, false, 0.1, clock);
  EXPECT_EQ(got.segments, 2u);
  EXPECT_EQ(got.data, data);
  EXPECT_EQ(got.metadata, meta);
}

TEST(SegmentedTransfer, CompressibleDataTravelsCompressed) {
  platform::ManualClock clock;
  Bytes data(600'000);
  // Taking the index modulo 8 repeats the eight characters and never reaches the terminating zero
  // of the literal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>("corvane "[i % 8]);
  const auto keys = test_keys();
  auto resource = OutboundResource::create(data, true, link_encryptor(keys));
  ASSERT_TRUE(resource.has_value());
  EXPECT_TRUE(resource->flags.compressed);
  // 600,000 bytes shrink to less than 10,000 before encryption, so this bound fails if the data
  // were encrypted first or not compressed at all.
  EXPECT_LT(resource->transfer_size, 10'000u);
  auto out = OutboundTransfer::from_resource(std::move(*resource), 0ms, clock);
  auto adv = ResourceAdvertisement::unpack(out.tick().as<TransferAction::SendAdvertisement>().bytes);
  ASSERT_TRUE(adv.has_value());
  auto in = InboundTransfer::from_advertisement(*adv, 0ms, clock);
  ASSERT_TRUE(in.has_value());
  // Here a plain lossy link is used in place of the disorderly one; the point is that decryption
  // and decompression undo each other's order on arrival.
  Relay relay(out, *in, clock, test_support::lossy(0.1, 11));
  std::string why;
  ASSERT_TRUE(relay.run(why)) << why;
  auto done = in->complete(link_decryptor(keys));
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->data, data);
  EXPECT_TRUE(out.handle_proof(done->proof));
}

// --- over a real link pair ----------------------------------------------------------------------

class LinkResourceTest : public ::testing::Test {
 protected:
  // Both ends are given the same fixed destination hash, while the key pair is new for every test.
  LinkResourceTest() : dest_key(crypto::Ed25519PrivateKey::generate()) { dest_hash.bytes.fill(0x42); }

  // Runs the handshake in the order it depends on: the responder is built from the initiator's
  // payload, the initiator checks the responder's proof, and the RTT packet from that check goes
  // back to the responder. Both links are returned by move.
  std::pair<link::Link, link::Link> establish() {
    link::Link initiator = link::Link::new_initiator(dest_hash, 1, clock);
    auto responder = link::Link::new_responder(initiator.handshake_payload(), dest_key, dest_hash, 1, clock);
    EXPECT_TRUE(responder.has_value());
    // Time has to pass between the request and the proof for the initiator to see a round trip
    // that is not zero.
    clock.advance(200ms);
    auto rtt = initiator.validate_proof(responder->handshake_payload(), dest_key.public_key(),
                                        dest_key.public_key().to_bytes());
    EXPECT_TRUE(rtt.has_value());
    EXPECT_TRUE(responder->receive_rtt_packet(*rtt).has_value());
    return {std::move(initiator), std::move(*responder)};
  }

  // Carries one resource from `from` to `to` with every control frame encrypted on the link;
  // returns the received plaintext and whether the sender saw the proof.
  std::optional<Bytes> carry(OutboundResource resource, const link::Link& from, const link::Link& to,
                             std::optional<ResourceAdvertisement>* seen_adv = nullptr) {
    // The link's measured RTT gives the transfer its starting value; without one, 0 makes the
    // transfer measure its own.
    auto out = OutboundTransfer::from_resource(std::move(resource), from.rtt().value_or(0ms), clock);
    auto adv_token = from.encrypt(out.tick().as<TransferAction::SendAdvertisement>().bytes);
    EXPECT_TRUE(adv_token.has_value());
    auto adv_plain = to.decrypt(*adv_token);
    EXPECT_TRUE(adv_plain.has_value());
    auto adv = ResourceAdvertisement::unpack(*adv_plain);
    EXPECT_TRUE(adv.has_value());
    if (!adv) return std::nullopt;
    // Copied out before any part is sent, so the caller can inspect the advertisement even if the
    // transfer fails later.
    if (seen_adv != nullptr) *seen_adv = *adv;
    auto in = InboundTransfer::from_advertisement(*adv, to.rtt().value_or(0ms), clock);
    EXPECT_TRUE(in.has_value());
    if (!in) return std::nullopt;
    // Both directions use the same link keys, so either end's encrypt/decrypt serves.
    RelayOptions options = test_support::lossy(0.1, 5);
    // The lambdas hold the links by reference, which works because the relay does not outlive this
    // call.
    options.seal = [&](ByteSpan b) { return from.encrypt(b).value(); };
    options.open = [&](ByteSpan b) { return to.decrypt(b).value(); };
    Relay relay(out, *in, clock, options);
    std::string why;
    EXPECT_TRUE(relay.run(why)) << why;
    // Parts carry ciphertext made when the resource was created, so the caller must have used
    // session keys of this same link pair; otherwise the receiver cannot open the payload.
    auto done = in->complete(link_decryptor(*to.session_keys()));
    EXPECT_TRUE(done.has_value());
    if (!done) return std::nullopt;
    // The proof travels against the direction of the data, so `to` encrypts it and `from` decrypts
    // it.
    auto proof_token = to.encrypt(done->proof).value();
    EXPECT_TRUE(out.handle_proof(from.decrypt(proof_token).value()));
    return std::move(done->data);
  }

  // One clock drives both links and the transfers between them, so time spent relaying also passes
  // for the links.
  platform::ManualClock clock;
  crypto::Ed25519PrivateKey dest_key;
  wire::DestHash dest_hash;
};

// A small request goes out as an ordinary packet, and the answer of 40,000 bytes comes back as a
// resource. The request ID links the two: it is in the advertisement and again in the packed
// response, and the initiator uses it to find the waiting request.
TEST_F(LinkResourceTest, ResponseTooLargeForAPacketCrossesAsAResource) {
  auto [initiator, responder] = establish();
  auto sent = initiator.request(Bytes{'/', 'f', 'i', 'l', 'e'}, std::nullopt, 30s);
  ASSERT_TRUE(sent.has_value());
  const link::RequestId id = sent->second;
  Bytes delivered;
  // The callback writes into `delivered` by reference, so that variable has to live until the
  // response is handed over.
  ASSERT_TRUE(initiator.set_request_callbacks(
      id, link::RequestCallbacks{[&](const link::RequestReceipt& r) { delivered = *r.response; }, nullptr}));

  auto request = responder.handle_request(sent->first);
  ASSERT_TRUE(request.has_value());
  const Bytes big = seeded_bytes(40'000, 9);
  auto plain = link::Link::pack_response(request->request_id, big);
  ASSERT_TRUE(plain.has_value());
  // Makes sure the case is real: a response that fits into one packet would not need a resource.
  ASSERT_GT(plain->size(), responder.mdu());

  auto resource = OutboundResource::create(*plain, true, link_encryptor(*responder.session_keys()));
  ASSERT_TRUE(resource.has_value());
  // The ID and the flag have to be set before the resource is moved into its transfer, because the
  // first tick already packs them into the advertisement.
  resource->request_id = Bytes(request->request_id.begin(), request->request_id.end());
  resource->flags.is_response = true;

  std::optional<ResourceAdvertisement> adv;
  auto received = carry(std::move(*resource), responder, initiator, &adv);
  ASSERT_TRUE(received.has_value());
  ASSERT_TRUE(adv.has_value());
  EXPECT_TRUE(adv->flags.is_response);
  EXPECT_EQ(adv->request_id, Bytes(id.begin(), id.end()));

  auto parsed = link::Link::parse_response_plaintext(*received);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->request_id, id);
  // The resource arrives outside the link's packet path, so the response has to be handed to the
  // initiator explicitly. This runs the callback and removes the request from the pending list.
  EXPECT_TRUE(initiator.deliver_response_data(parsed->request_id, parsed->data));
  EXPECT_EQ(delivered, big);
  EXPECT_TRUE(initiator.pending_requests().empty());
}

// The opposite direction: prepare_request returns the plaintext and ID without a packet to send.
// The request is marked as sending before the transfer and as sent after it, and the responder
// must read the same ID from the received plaintext.
TEST_F(LinkResourceTest, RequestTooLargeForAPacketCrossesAsAResource) {
  auto [initiator, responder] = establish();
  const Bytes payload = seeded_bytes(5'000, 10);
  auto prepared = initiator.prepare_request(Bytes{'/', 'u', 'p'}, payload, 30s);
  ASSERT_TRUE(prepared.has_value());
  // These names refer into `prepared`, so it has to stay alive as long as they are used.
  const auto& [plain, id] = *prepared;
  ASSERT_GT(plain.size(), initiator.mdu());
  ASSERT_TRUE(initiator.mark_request_resource_sending(id));

  auto resource = OutboundResource::create(plain, false, link_encryptor(*initiator.session_keys()));
  ASSERT_TRUE(resource.has_value());
  resource->request_id = Bytes(id.begin(), id.end());
  resource->flags.is_request = true;
  std::optional<ResourceAdvertisement> adv;
  auto received = carry(std::move(*resource), initiator, responder, &adv);
  ASSERT_TRUE(received.has_value());
  EXPECT_TRUE(adv->flags.is_request);
  ASSERT_TRUE(initiator.mark_request_resource_sent(id));

  auto request = link::Link::parse_request(*received);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->request_id, id);
  EXPECT_EQ(request->data, payload);
}

}  // namespace
}  // namespace cvn::protocol::transfer_test
