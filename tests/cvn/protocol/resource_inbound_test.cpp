// The receiving side: which advertisements it accepts, how it requests parts in a window, takes
// parts and hash-map updates, retries on silence, and assembles, verifies and proves the data;
// and the collector of segments.
#include <gtest/gtest.h>

#include "cvn/platform/log.hpp"
#include "cvn/protocol/compression.hpp"
#include "cvn/protocol/resource_control.hpp"
#include "cvn/protocol/resource_inbound.hpp"
#include "cvn/protocol/resource_outbound.hpp"

namespace cvn::protocol::resource_inbound_test {
namespace {

using namespace std::chrono_literals;

// Drives the receiving side of a transfer without a network: tests build a resource with
// OutboundResource, or cut one by hand with craft, and feed its parts to an InboundTransfer. Each
// call returns a TransferAction, and the tests follow that chain from request_next through
// receive_part, hashmap_update or check_timeout to Complete, Failed or a cancel. A request must go
// out before parts are taken, and complete works only once every part is held. Time comes from the
// fixture's manual clock, so rates and timeouts are exact. The last test covers the collector that
// joins finished segments.
Bytes counting(std::size_t n) {
  Bytes out(n);
  // i * 13 alone repeats every 256 bytes, which would make 464-byte parts that lie 16 apart
  // identical, with equal map hashes. The slowly growing second term keeps them distinct.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + i / 253);
  return out;
}

// The map hashes a request frame asks for.
std::vector<MapHash> requested(const TransferAction& a) {
  const auto& f = a.as<TransferAction::SendRequest>().bytes;
  // A frame starting with 0xFF carries the last known 4-byte map hash after the flag, so the
  // 32-byte resource hash starts at 5 instead of 1. The wanted hashes follow it.
  const std::size_t at = (f[0] == 0xFF ? 5 : 1) + 32;
  std::vector<MapHash> out;
  for (std::size_t off = at; off + 4 <= f.size(); off += 4) out.push_back({f[off], f[off + 1], f[off + 2], f[off + 3]});
  return out;
}

// The range is half open: from 4 to 7 gives the hashes of parts 4, 5 and 6.
std::vector<MapHash> hashes_of(const OutboundResource& r, std::size_t from, std::size_t to) {
  return {r.map_hashes.begin() + static_cast<std::ptrdiff_t>(from), r.map_hashes.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Each test gets a fresh fixture and so a clock of its own. Transfers see later advances of that
// clock, so it has to outlive them; as a fixture member it does.
class InboundTest : public ::testing::Test {
 protected:
  // An inbound transfer for `resource` as its advertisement describes it.
  InboundTransfer receiver_for(const OutboundResource& r, platform::Duration rtt = 100ms) {
    // Goes through the encoded form, so the receiver learns no more than the sender's frame
    // carries, at most 74 map hashes for a long resource.
    auto adv = ResourceAdvertisement::unpack(r.advertisement().pack()).value();
    return InboundTransfer::from_advertisement(adv, rtt, clock).value();
  }
  platform::ManualClock clock;
};

TEST_F(InboundTest, RefusesAdvertisementsBeyondOneResource) {
  const ResourceHash h{};
  const Bytes r{1, 2, 3, 4};
  struct Case {
    std::uint64_t parts;
    std::uint64_t transfer;
    std::optional<ResourceError> error;
  };
  // 1,048,643 is the largest transfer accepted. It needs 2,261 parts of 464 bytes, since 2,260
  // hold only 1,048,640. The second limit ties the part count to the transfer size: 1,000 bytes
  // allow 32 + 16 = 48 parts, so a small transfer cannot claim a huge count.
  const std::vector<Case> cases = {
      {0, 1000, ResourceError::InvalidAdvertisement{}},
      {1, 1'048'644, ResourceError::TooLarge{}},
      {2261, 1'048'643, std::nullopt},
      {48, 1000, std::nullopt},  // ceil(1000 / 32) + 16
      {49, 1000, ResourceError::TooLarge{}},
      {UINT64_MAX, UINT64_MAX, ResourceError::TooLarge{}},
  };
  for (const auto& c : cases) {
    auto t = InboundTransfer::from_advertisement(c.parts, c.transfer, c.transfer, r, h, {}, {}, 1s, clock);
    if (c.error) {
      ASSERT_FALSE(t.has_value()) << c.parts;
      EXPECT_EQ(t.error(), *c.error);
    } else {
      ASSERT_TRUE(t.has_value()) << c.parts;
      EXPECT_EQ(t->resource().part_count, c.parts);
      // The advertised count is only a claim, so no memory is set aside for it.
      EXPECT_EQ(t->resource().parts.capacity(), 0u) << "no slot before a part arrives";
    }
  }
  // Map hashes beyond the part count are not kept.
  auto t = InboundTransfer::from_advertisement(2, 900, 900, r, h, {}, std::vector<MapHash>(74, {1, 1, 1, 1}), 1s,
                                               clock);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->resource().map_hashes.size(), 2u);
  EXPECT_EQ(t->hashmap_height(), 2u);
}

TEST_F(InboundTest, RequestsAWindowTakesPartsOnceAndCompletes) {
  auto r = OutboundResource::create(counting(3000), false).value();  // 7 parts
  auto in = receiver_for(r);
  EXPECT_EQ(in.state(), ResourceState::Transferring);
  auto first = in.request_next();
  ASSERT_TRUE(first.is<TransferAction::SendRequest>());
  EXPECT_EQ(first.as<TransferAction::SendRequest>().bytes[0], 0x00);
  // The first window is 4 parts.
  EXPECT_EQ(requested(first), hashes_of(r, 0, 4));
  EXPECT_EQ(in.outstanding(), 4u);

  clock.advance(50ms);
  EXPECT_TRUE(in.receive_part(r.parts[1]).is<TransferAction::None>());
  // Measured from the request to the first part, replacing the 100 ms the transfer was created
  // with.
  EXPECT_EQ(in.rtt(), 50ms);
  EXPECT_EQ(in.timeout_factor(), 2.0);
  EXPECT_TRUE(in.receive_part(r.parts[1]).is<TransferAction::None>());  // duplicate: stored once
  EXPECT_EQ(in.resource().received_count(), 1u);
  EXPECT_TRUE(in.receive_part(r.parts[5]).is<TransferAction::None>());  // beyond the window: dropped
  EXPECT_EQ(in.resource().received_count(), 1u);
  // Real parts start with the random hash, which shifts the data by 4 bytes, so these 464 bytes
  // match no map hash.
  EXPECT_TRUE(in.receive_part(counting(464)).is<TransferAction::None>());  // foreign
  in.receive_part(r.parts[0]);
  in.receive_part(r.parts[2]);
  // The height counts parts held without a gap from the start; with 0, 1 and 2 held it is 3.
  EXPECT_EQ(in.resource().height, 3u);
  auto next = in.receive_part(r.parts[3]);  // the window is done: a larger one follows
  ASSERT_TRUE(next.is<TransferAction::SendRequest>());
  // The window is now 5, but only parts 4 to 6 are left to ask for.
  EXPECT_EQ(requested(next), hashes_of(r, 4, 7));
  EXPECT_EQ(in.resource().window, 5u);
  in.receive_part(r.parts[4]);
  in.receive_part(r.parts[5]);
  EXPECT_TRUE(in.receive_part(r.parts[6]).is<TransferAction::Complete>());
  EXPECT_DOUBLE_EQ(in.progress(), 1.0);
  EXPECT_TRUE(in.request_next().is<TransferAction::None>());

  auto done = in.complete(nullptr);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->data, counting(3000));
  // The proof frame is the resource hash followed by the 32-byte proof that the sender computed in
  // advance.
  ASSERT_EQ(done->proof.size(), 64u);
  EXPECT_TRUE(std::equal(r.resource_hash.begin(), r.resource_hash.end(), done->proof.begin()));
  EXPECT_TRUE(std::equal(r.expected_proof.begin(), r.expected_proof.end(), done->proof.begin() + 32));
  EXPECT_EQ(in.state(), ResourceState::Complete);
  // A late part after completion is ignored and does not reopen the transfer.
  EXPECT_TRUE(in.receive_part(r.parts[0]).is<TransferAction::None>());
}

TEST_F(InboundTest, PartSlotsGrowWithThePartsThatCame) {
  auto r = OutboundResource::create(counting(60 * 464), false).value();  // 61 parts
  auto in = receiver_for(r);
  EXPECT_EQ(in.resource().parts.capacity(), 0u);
  in.request_next();
  const MapHash second = get_map_hash(r.parts[2], r.random_hash);
  EXPECT_TRUE(in.expects_part(second));
  EXPECT_FALSE(in.expects_part(get_map_hash(r.parts[9], r.random_hash))) << "beyond the window";
  EXPECT_FALSE(in.expects_part(get_map_hash(r.parts[2], Bytes{9, 9, 9, 9}))) << "another resource's hash";
  // This overload takes the map hash the caller has already computed.
  in.receive_part(r.parts[2], second);
  // Storing part 2 creates slots 0 to 2; the first two stay empty until their parts come.
  EXPECT_EQ(in.resource().parts.size(), 3u);
  EXPECT_LE(in.resource().parts.capacity(), 4u);
  EXPECT_FALSE(in.expects_part(second)) << "a filled slot takes nothing more";
  // Delivered in request order, the slots never run ahead of the window.
  TransferAction next = in.receive_part(r.parts[0]);
  // Part 2 is delivered a second time here and counts as a duplicate.
  for (std::size_t i = 1; i < r.parts.size() && !next.is<TransferAction::Complete>(); ++i) {
    next = in.receive_part(r.parts[i]);
    EXPECT_LE(in.resource().parts.size(), in.resource().height + in.resource().window);
  }
  ASSERT_TRUE(next.is<TransferAction::Complete>());
  EXPECT_EQ(in.resource().parts.size(), r.parts.size());
  // Plain doubling from 4 would end at 64 slots; the growth must stop at the 61 parts advertised.
  EXPECT_EQ(in.resource().parts.capacity(), r.parts.size()) << "never past the advertised count";
  auto done = in.complete(nullptr);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->data, counting(60 * 464));
}

TEST_F(InboundTest, FastDeliveriesGrowTheWindowTo75) {
  auto r = OutboundResource::create(counting(74 * 464), false).value();  // 75 parts, 74 map hashes known
  auto in = receiver_for(r);
  auto req = in.request_next();
  std::size_t rounds = 0;
  // Parts arrive 10 ms after each request: far above 6,250 bytes per second.
  while (req.is<TransferAction::SendRequest>() && requested(req).size() > 0 && rounds < 20) {
    // The first round already brings 4 x 464 bytes in 10 ms, about 185,600 bytes per second.
    clock.advance(10ms);
    TransferAction last;
    for (const auto& h : requested(req)) {
      // Looks up each part by the hash requested, as a sender would, instead of assuming an order.
      auto it = std::find(r.map_hashes.begin(), r.map_hashes.end(), h);
      last = in.receive_part(r.parts[static_cast<std::size_t>(it - r.map_hashes.begin())]);
    }
    // The answer to the last part of a window is the next request, which drives the loop. A
    // request without hashes ends it.
    req = last;
    ++rounds;
  }
  EXPECT_EQ(in.resource().window_max, 75u);
  EXPECT_GT(in.resource().fast_rounds, 3u);
  EXPECT_TRUE(in.waiting_for_hashmap());  // part 75 needs a hash-map update
  // The bitrate is in bits per second, hence the factor 8 on the byte threshold.
  EXPECT_GT(in.bitrate().value(), 8 * 6250.0);
}

TEST_F(InboundTest, HashmapUpdatesUnlockFurtherPartsAndGapsCancel) {
  // The 4-byte random hash goes in front of the data, so 4 bytes less fill exactly 200 parts.
  auto r = OutboundResource::create(counting(200 * 464 - 4), false).value();  // 200 parts
  ASSERT_EQ(r.parts.size(), 200u);
  auto adv = r.advertisement();
  EXPECT_EQ(adv.get_map_hashes().size(), 74u);
  auto in = receiver_for(r);
  EXPECT_EQ(in.hashmap_height(), 74u);
  in.request_next();
  // Deliver everything that can be requested without a hash-map update.
  TransferAction last;
  for (std::size_t i = 0; i < 74; ++i) {
    clock.advance(1ms);
    last = in.receive_part(r.parts[i]);
    // The transfer can start waiting while known parts are still outstanding, because the window
    // reaches past the last known hash first. The second loop delivers those.
    if (in.waiting_for_hashmap()) break;
  }
  // Everything held, the next request says the map is exhausted and names the 74th hash.
  for (std::size_t i = 0; i < 74; ++i) in.receive_part(r.parts[i]);
  ASSERT_TRUE(in.waiting_for_hashmap());
  EXPECT_EQ(in.resource().height, 74u);
  // Parts 0 to 73 are held, and index 74 is the first without a hash.
  EXPECT_FALSE(in.resource().map_hash_known(74));

  // An update that brings nothing new changes nothing.
  Bytes seg0;
  for (const auto& h : hashes_of(r, 0, 74)) seg0.insert(seg0.end(), h.begin(), h.end());
  // The replay is harmless, but the transfer is still waiting for segment 1 afterwards.
  EXPECT_TRUE(in.hashmap_update(0, seg0).is<TransferAction::None>());

  auto other = receiver_for(r);
  other.request_next();
  for (std::size_t i = 0; i < 74; ++i) other.receive_part(r.parts[i]);
  ASSERT_TRUE(other.waiting_for_hashmap());
  // Segments hold 74 hashes each, so segment 2 would start at 148 and leave 74 to 147 unknown.
  auto cancel = other.hashmap_update(2, Bytes(296, 1));  // segment 2 before segment 1
  ASSERT_TRUE(cancel.is<TransferAction::SendCancel>());
  EXPECT_EQ(cancel.as<TransferAction::SendCancel>().type, CancelType::Rcl);
  EXPECT_EQ(other.state(), ResourceState::Failed);

  for (const Bytes& bad : {Bytes{}, Bytes(3, 1), Bytes(6, 1)}) {
    // A fresh receiver for each frame, because a refused update ends the transfer. The frames are
    // empty or not a multiple of 4 bytes long.
    auto again = receiver_for(r);
    again.request_next();
    for (std::size_t i = 0; i < 74; ++i) again.receive_part(r.parts[i]);
    EXPECT_TRUE(again.hashmap_update(1, bad).is<TransferAction::SendCancel>()) << bad.size();
  }

  Bytes seg1;
  // Segment 1 covers hashes 74 to 147, which brings the known count to 148.
  for (const auto& h : hashes_of(r, 74, 148)) seg1.insert(seg1.end(), h.begin(), h.end());
  auto next = in.hashmap_update(1, seg1);
  ASSERT_TRUE(next.is<TransferAction::SendRequest>());
  EXPECT_EQ(in.hashmap_height(), 148u);
  EXPECT_FALSE(in.waiting_for_hashmap());
  EXPECT_EQ(requested(next).front(), r.map_hashes[74]);
  EXPECT_TRUE(in.receive_part(r.parts[74]).is<TransferAction::None>() ||
              in.resource().received_count() == 75u);
  EXPECT_EQ(in.resource().received_count(), 75u);
}

// A sender's updates may zero hashes it sent before; the known count must follow, or the next
// exhausted request names a map hash past the end of the list.
TEST_F(InboundTest, HashmapUpdatesThatZeroKnownHashesKeepTheKnownCountExact) {
  // Recounts from the map itself, as an independent check on the count the transfer keeps.
  auto known_count = [](const InboundTransfer& t) {
    std::uint64_t n = 0;
    for (std::uint64_t i = 0; i < t.resource().part_count; ++i) n += t.resource().map_hash_known(i) ? 1 : 0;
    return n;
  };
  // Builds the hashes of an update with one entry all zero, which the receiver treats as not
  // known.
  auto update = [](std::size_t count, std::uint8_t fill, std::size_t zero_at) {
    Bytes b(count * 4, fill);
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(zero_at * 4), 4, 0);
    return b;
  };
  // Ten parts with only hash 0 known, so the first window of 4 already runs past the map.
  auto in = InboundTransfer::from_advertisement(10, 4000, 4000, Bytes{1, 2, 3, 4}, ResourceHash{}, {},
                                                {MapHash{9, 9, 9, 9}}, 1s, clock)
                .value();
  ASSERT_TRUE(in.request_next().is<TransferAction::SendRequest>());
  ASSERT_TRUE(in.waiting_for_hashmap());
  // Segment 0 with hash 0 zeroed, then with hash 1 zeroed and one entry past the part count.
  for (const Bytes& frame : {update(10, 5, 0), update(11, 6, 1)}) {
    const auto action = in.hashmap_update(0, frame);
    EXPECT_EQ(in.hashmap_height(), known_count(in));
    EXPECT_LE(in.hashmap_height(), in.resource().map_hashes.size());
    ASSERT_TRUE(action.is<TransferAction::SendRequest>());
    const auto& f = action.as<TransferAction::SendRequest>().bytes;
    ASSERT_EQ(f[0], 0xFF);  // exhausted at the zeroed hash
  }
}

TEST_F(InboundTest, SilenceShrinksTheWindowRetriesAndFinallyFails) {
  auto r = OutboundResource::create(counting(5000), false).value();
  auto in = receiver_for(r, 1s);
  in.request_next();
  // No measured rate: 4,800 b/s from the 1 s RTT, wait 3 x 464 / 4800 x 4 + 0.25 = 1.41 s.
  clock.advance(1400ms);
  EXPECT_TRUE(in.check_timeout().is<TransferAction::None>());
  clock.advance(20ms);
  auto retry = in.check_timeout();
  ASSERT_TRUE(retry.is<TransferAction::SendRequest>());
  // The transfer starts with 16 retries and this one used the first.
  EXPECT_EQ(in.retries_left(), 15u);
  EXPECT_EQ(in.resource().window, 3u);
  EXPECT_EQ(in.resource().window_max, 8u);  // 9 still exceeds the window by 4 or more
  // The retry asks again from the first missing part, now with the smaller window of 3.
  EXPECT_EQ(requested(retry), hashes_of(r, 0, 3));

  // A part replenishes the retries.
  in.receive_part(r.parts[0]);
  EXPECT_EQ(in.retries_left(), 16u);

  int retries = 0;
  TransferAction a;
  // The bound of 1,000 steps only keeps a transfer that never fails from looping forever.
  for (int step = 0; step < 1000; ++step) {
    clock.advance(1s);
    a = in.check_timeout();
    if (a.is<TransferAction::SendRequest>()) ++retries;
    if (a.is<TransferAction::Failed>()) break;
  }
  // The part restored all 16 retries, so 16 more requests go out before the next silence fails the
  // transfer.
  EXPECT_EQ(retries, 16);
  ASSERT_TRUE(a.is<TransferAction::Failed>());
  EXPECT_EQ(a.as<TransferAction::Failed>().text, "resource transfer timed out");
  EXPECT_EQ(in.state(), ResourceState::Failed);
  EXPECT_EQ(in.resource().window, in.resource().window_min);
}

// Builds parts from a payload of our choosing, so assembly meets streams no honest sender makes.
struct Crafted {
  std::vector<Bytes> parts;
  std::vector<MapHash> hashes;
  Bytes random{7, 7, 7, 7};
};

// The payload must already begin with the random hash; it is cut every 464 bytes, and the last
// part may be shorter.
Crafted craft(ByteSpan payload) {
  Crafted c;
  for (std::size_t off = 0; off < payload.size(); off += 464) {
    c.parts.emplace_back(payload.begin() + static_cast<std::ptrdiff_t>(off),
                         payload.begin() + static_cast<std::ptrdiff_t>(std::min(payload.size(), off + 464)));
    // Hashed with the random value stored in the result, which the test must also advertise, or no
    // part would be recognised.
    c.hashes.push_back(get_map_hash(c.parts.back(), c.random));
  }
  return c;
}

TEST_F(InboundTest, AssemblyRefusesBadStreams) {
  struct Case {
    const char* name;
    Bytes stream;  // after the random hash
    ResourceFlags flags;
    bool hash_matches;
    ResourceError error;
    ResourceState state;
  };
  // 3 MiB of zeros compress to very little but unpack to far more than one segment may hold.
  const Bytes bomb = compression::bz2_compress(Bytes(3 * 1024 * 1024, 0));
  // Metadata starts with a 3-byte length. The prefix 0, 0, 9 claims 9 bytes where 3 follow, which
  // the error reports as {9, 3}; a prefix of 2 bytes cannot be read and gives {0, 0}. A failed
  // decompression leaves the state at Assembling, while the other cases end as Corrupt.
  const std::vector<Case> cases = {
      {"HashMismatch", counting(900), {}, false, ResourceError::HashMismatch{}, ResourceState::Corrupt},
      {"MetadataBeyondStream", Bytes{0, 0, 9, 1, 2, 3}, {.has_metadata = true}, true,
       ResourceError::InvalidMetadata{9, 3}, ResourceState::Corrupt},
      {"MetadataPrefixCut", Bytes{0, 1}, {.has_metadata = true}, true, ResourceError::InvalidMetadata{0, 0},
       ResourceState::Corrupt},
      {"Bomb", bomb, {.compressed = true}, true, ResourceError::DecompressionFailed{}, ResourceState::Assembling},
      {"NotBzip2", counting(500), {.compressed = true}, true, ResourceError::DecompressionFailed{},
       ResourceState::Assembling},
  };
  for (const auto& c : cases) {
    // The leading four 7s have to equal Crafted::random.
    Crafted k = craft([&] {
      Bytes p{7, 7, 7, 7};
      p.insert(p.end(), c.stream.begin(), c.stream.end());
      return p;
    }());
    // The hash covers the stream without the random bytes in front of it, so a matching hash
    // leaves the metadata as the only fault in those cases.
    ResourceHash h = compute_resource_hash(c.stream, k.random);  // of what the hash covers
    if (!c.hash_matches) h[0] ^= 1;
    auto in = InboundTransfer::from_advertisement(k.parts.size(), k.parts.size() * 464, 0, k.random, h, c.flags,
                                                  k.hashes, 1s, clock);
    ASSERT_TRUE(in.has_value()) << c.name;
    in->request_next();
    // Feed in request order, a window at a time.
    for (std::size_t round = 0; round < k.parts.size(); ++round) {
      // Parts beyond the window are dropped, so the set is sent repeatedly; parts already held are
      // ignored as duplicates.
      for (const auto& p : k.parts) in->receive_part(p);
    }
    ASSERT_EQ(in->resource().received_count(), k.parts.size()) << c.name;
    auto out = in->complete(nullptr);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name << ": " << out.error().message();
    EXPECT_EQ(in->state(), c.state) << c.name;
  }

  // Fewer than 4 bytes after decryption.
  Crafted tiny = craft(Bytes{1, 2, 3});
  auto in = InboundTransfer::from_advertisement(1, 3, 0, tiny.random, ResourceHash{}, {}, tiny.hashes, 1s, clock);
  ASSERT_TRUE(in.has_value());
  in->request_next();
  in->receive_part(tiny.parts[0]);
  // Three bytes cannot hold the 4-byte random hash, so assembly stops before there is any data to
  // hash.
  EXPECT_EQ(in->complete(nullptr).error(), ResourceError(ResourceError::Corrupt{}));
  EXPECT_EQ(in->state(), ResourceState::Corrupt);

  // A decryptor's failure is passed on; incomplete stores refuse to assemble.
  auto r = OutboundResource::create(counting(2000), false).value();
  auto partial = receiver_for(r);
  // No part has been received yet.
  EXPECT_EQ(partial.complete(nullptr).error(), ResourceError(ResourceError::Incomplete{}));
  auto whole = receiver_for(r);
  whole.request_next();
  for (int k = 0; k < 3; ++k) {
    for (const auto& p : r.parts) whole.receive_part(p);
  }
  auto failing = [](ByteSpan) -> std::expected<Bytes, ResourceError> {
    return std::unexpected(ResourceError::DecryptFailed{});
  };
  // The caller sees the decryptor's own error, not a general Corrupt.
  EXPECT_EQ(whole.complete(failing).error(), ResourceError(ResourceError::DecryptFailed{}));
}

TEST_F(InboundTest, MetadataIsSplitOffAndProvedWithTheData) {
  const Bytes meta{'n', 'a', 'm', 'e'};
  auto r = OutboundResource::with_options(counting(1500), true, meta, false, 0, nullptr).value();
  auto in = receiver_for(r);
  in.request_next();
  for (int k = 0; k < 3; ++k) {
    for (const auto& p : r.parts) in.receive_part(p);
  }
  auto done = in.complete(nullptr);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // complete returns the data alone; the metadata is left in the resource, without its length
  // prefix.
  EXPECT_EQ(done->data, counting(1500));
  EXPECT_EQ(in.resource().metadata, meta);
  // The receiver has to arrive at the same proof as the sender although data and metadata were
  // split apart.
  EXPECT_TRUE(std::equal(r.expected_proof.begin(), r.expected_proof.end(), done->proof.begin() + 32));
}

TEST_F(InboundTest, TraceDiagnosticsDescribeEachPart) {
  // The sink has to exist before the part arrives, and its level must be Trace, or the records
  // looked up below would not be captured.
  platform::log::MemorySink sink(platform::log::Level::Trace);
  auto r = OutboundResource::create(counting(100), false).value();
  auto in = receiver_for(r);
  in.request_next();
  in.receive_part(r.parts[0]);
  auto rec = sink.find("resource part map hash");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->span, "resource.receive_part");
  EXPECT_EQ(rec->field("data_len"), std::to_string(r.parts[0].size()));
  EXPECT_EQ(rec->field("random_len"), "4");
  // Only the presence of these two is checked, as their values depend on the resource's random
  // hash.
  EXPECT_TRUE(rec->field("result").has_value());
  EXPECT_TRUE(rec->field("data_first16").has_value());
  auto expected = sink.find("resource part expected hash");
  ASSERT_TRUE(expected.has_value());
  // 100 bytes and the random hash fit one part, so there is one expected hash.
  EXPECT_EQ(expected->field("num_hashes"), "1");
}

TEST(MultiSegmentInbound, CollectsSegmentsInIndexOrder) {
  ResourceHash whole;
  whole.fill(9);
  auto m = MultiSegmentInbound::create(2, whole);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->is_complete());
  EXPECT_EQ(m->reassemble().error(), ResourceError(ResourceError::Incomplete{}));
  // Segment indexes run from 1 to the count, so 3 and 0 are both out of range here.
  EXPECT_EQ(m->set_segment_data(3, Bytes{1}).error(), ResourceError(ResourceError::InvalidAdvertisement{}));
  EXPECT_EQ(m->set_segment_data(0, Bytes{1}).error(), ResourceError(ResourceError::InvalidAdvertisement{}));
  // Segment 2 comes first, and reassembly must still put segment 1 before it.
  ASSERT_TRUE(m->set_segment_data(2, Bytes{3, 4}).has_value());
  EXPECT_EQ(m->check_segment_index(2).error(), ResourceError(ResourceError::DuplicateSegment{}));
  ASSERT_TRUE(m->set_segment_data(1, Bytes{1, 2}).has_value());
  // The refused duplicate must not replace the stored bytes; reassembly below still gives 1, 2 for
  // this segment.
  EXPECT_EQ(m->set_segment_data(1, Bytes{9}).error(), ResourceError(ResourceError::DuplicateSegment{}));
  m->set_metadata(Bytes{'a'});
  // The first metadata wins and the second call changes nothing.
  m->set_metadata(Bytes{'b'});
  EXPECT_TRUE(m->is_complete());
  EXPECT_EQ(m->assembled_count(), 2u);
  EXPECT_EQ(m->total_bytes(), 4u);
  EXPECT_EQ(m->reassemble().value(), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(m->metadata(), Bytes{'a'});

  // With no segments to wait for, the collector is complete from the start.
  EXPECT_TRUE(MultiSegmentInbound::create(0, whole)->is_complete());
  EXPECT_TRUE(MultiSegmentInbound::create(128, whole).has_value());
  // A peer's segment count beyond what any sender may cut is refused before any slot exists.
  EXPECT_EQ(MultiSegmentInbound::create(129, whole).error(), ResourceError(ResourceError::TooLarge{}));
  EXPECT_EQ(MultiSegmentInbound::create(UINT64_MAX, whole).error(), ResourceError(ResourceError::TooLarge{}));
}

}  // namespace
}  // namespace cvn::protocol::resource_inbound_test
