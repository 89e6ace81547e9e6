// Size rules of the control frames, the sender's preflight, and the hash-map update codec.
#include <gtest/gtest.h>

#include "cvn/platform/msgpack.hpp"
#include "cvn/protocol/resource_control.hpp"

namespace cvn::protocol::resource_control_test {
namespace {

namespace msgpack = platform::msgpack;
using wire::PacketContext;

// Pins the packet size arithmetic for control frames, the checks a sender runs before it builds a
// resource, and the byte layout of a hash-map update. The preflight tests rest on the same
// arithmetic as check_control_frame, so the sizes they expect (403, 419, 515) follow from the
// frame's plaintext length. Errors are compared as whole values, with context, needed size and
// MTU, so a change in which frame is refused first shows up as well.
TEST(CheckControlFrame, CountsTheTokenOverheadAndTheHeader) {
  using resource_control::check_control_frame;
  // 431 bytes encrypted: 416 + 64 + 19 = 499.
  EXPECT_TRUE(check_control_frame(PacketContext::ResourceAdv, 431, true, 19, 500).has_value());
  // One more plaintext byte crosses a 16-byte block, so the packet grows by 16, from 499 to 515.
  auto refused = check_control_frame(PacketContext::ResourceAdv, 432, true, 19, 500);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ResourceError(ResourceError::ControlFrameTooLarge{PacketContext::ResourceAdv, 515, 500}));
  EXPECT_EQ(refused.error().message(), "resource control ResourceAdv requires 515 packet bytes, MTU is 500");
  // Unencrypted frames count as they are.
  EXPECT_TRUE(check_control_frame(PacketContext::ResourcePrf, 481, false, 19, 500).has_value());
  // The limit is inclusive: 481 + 19 is exactly 500 and passes, 482 + 19 is 501.
  EXPECT_FALSE(check_control_frame(PacketContext::ResourcePrf, 482, false, 19, 500).has_value());
  // Arithmetic that would overflow is TooLarge, never a wrapped small number.
  EXPECT_EQ(check_control_frame(PacketContext::ResourceReq, UINT64_MAX, true, 19, 500).error(),
            ResourceError(ResourceError::TooLarge{}));
  // Here the plaintext is small and adding the header length is what overflows.
  EXPECT_EQ(check_control_frame(PacketContext::ResourceReq, 10, false, UINT64_MAX, 500).error(),
            ResourceError(ResourceError::TooLarge{}));
}

TEST(Preflight, AppliesTheSizeRulesInOrder) {
  using resource_control::preflight_outbound;
  using resource_control::preflight_outbound_with_sdu;
  const std::uint64_t full = 128 * 1'048'575ull;  // 128 full segments
  const ResourceError too_large = ResourceError::TooLarge{};
  EXPECT_TRUE(preflight_outbound(full, false, 0, std::nullopt, false, true, 500).has_value());
  // One byte over 128 full segments would need a 129th.
  EXPECT_EQ(preflight_outbound(full + 1, false, 0, std::nullopt, false, true, 500).error(), too_large);
  EXPECT_EQ(preflight_outbound(0x7FFFFFF + 1ull, false, 0, std::nullopt, false, true, 500).error(), too_large);
  // Metadata carries a 3-byte length prefix, and 1,048,572 + 3 is exactly one full segment of
  // 1,048,575; one byte more is refused.
  EXPECT_EQ(preflight_outbound(10, true, 1'048'573, std::nullopt, false, true, 500).error(),
            ResourceError(ResourceError::MetadataTooLarge{}));
  EXPECT_TRUE(preflight_outbound(10, true, 1'048'572, std::nullopt, false, true, 500).has_value());
  // A part size of zero cannot yield a part count, so it is refused as an error.
  EXPECT_EQ(preflight_outbound_with_sdu(10, false, 0, std::nullopt, false, true, 0, 500).error(),
            ResourceError(ResourceError::InvalidAdvertisement{}));

  // A request id whose own frame would not fit.
  auto refused = preflight_outbound(10, false, 0, Bytes(432, 1), false, true, 500);
  ASSERT_FALSE(refused.has_value());
  // 515 is the packet size for 432 plaintext bytes, the length of the id alone.
  EXPECT_EQ(refused.error(), ResourceError(ResourceError::ControlFrameTooLarge{PacketContext::ResourceAdv, 515, 500}));
}

TEST(Preflight, ChecksEveryControlFrameAgainstTheMtu) {
  using resource_control::preflight_outbound;
  // A request id that fits alone but makes the worst-case advertisement too large.
  auto adv = preflight_outbound(1'000'000, false, 0, Bytes(100, 1), false, true, 500);
  ASSERT_FALSE(adv.has_value());
  ASSERT_TRUE(adv.error().is<ResourceError::ControlFrameTooLarge>());
  EXPECT_EQ(adv.error().as<ResourceError::ControlFrameTooLarge>().context, PacketContext::ResourceAdv);
  // Only a lower bound is pinned. 74 map hashes and the id take 296 + 100 = 396 of the 431 bytes
  // that fit, and the 35 left cannot even hold the two 32-byte hashes.
  EXPECT_GT(adv.error().as<ResourceError::ControlFrameTooLarge>().encoded_len, 500u);

  // MTU 400: the full hash-map update (333 plaintext bytes, 403 in a packet) is checked first.
  auto small = preflight_outbound(10, false, 0, std::nullopt, false, true, 400);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error(), ResourceError(ResourceError::ControlFrameTooLarge{PacketContext::ResourceHmu, 403, 400}));
  // Between 403 and 418 only the request frame (419) fails.
  for (std::uint64_t mtu : {403u, 410u, 418u}) {
    auto req = preflight_outbound(10, false, 0, std::nullopt, false, true, mtu);
    ASSERT_FALSE(req.has_value()) << mtu;
    // 419 stands for 336 to 351 plaintext bytes: 336 + 64 + 19. An exhausted request for 75 parts
    // falls in that range, with 5 + 32 + 300 = 337 bytes.
    EXPECT_EQ(req.error(), ResourceError(ResourceError::ControlFrameTooLarge{PacketContext::ResourceReq, 419, mtu}));
  }
  // Even a 10-byte transfer must leave room for the full-size update and request frames, so 419 is
  // the smallest MTU that passes here.
  EXPECT_TRUE(preflight_outbound(10, false, 0, std::nullopt, false, true, 419).has_value());
}

TEST(HashmapUpdate, EncodesAndParsesBack) {
  ResourceHash h;
  h.fill(0xAB);
  const Bytes hashes(296, 0x11);
  const Bytes frame = resource_control::encode_hashmap_update(h, 3, hashes);
  // The resource hash, the array header, the segment number as a one-byte integer, a 3-byte bin
  // header because 296 exceeds 255, and the hashes.
  EXPECT_EQ(frame.size(), 32u + 1 + 1 + 3 + 296);
  auto parsed = parse_hashmap_update(frame);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->resource_hash, h);
  EXPECT_EQ(parsed->segment, 3u);
  EXPECT_EQ(parsed->map_hashes, hashes);

  // A str holding the map hashes is read as bytes too.
  msgpack::Writer w(Bytes(h.begin(), h.end()));
  // The writer starts out holding the raw 32-byte hash, and the array is appended right behind it.
  w.array_header(2).uint64(1).str("abcd");
  auto loose = parse_hashmap_update(w.bytes());
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(loose->map_hashes, (Bytes{'a', 'b', 'c', 'd'}));
}

TEST(HashmapUpdate, RefusesAnythingElseAsCorrupt) {
  const ResourceError corrupt = ResourceError::Corrupt{};
  const Bytes prefix(32, 0);
  // Puts a valid 32-byte hash in front of each body, so only the msgpack part can be the reason
  // for the refusal.
  auto with = [&](msgpack::Writer w) {
    Bytes f = prefix;
    const auto& b = w.bytes();
    f.insert(f.end(), b.begin(), b.end());
    return f;
  };
  msgpack::Writer three;
  // The first two elements are valid; the array length alone is wrong.
  three.array_header(3).uint64(0).bin(Bytes(4, 0)).nil();
  msgpack::Writer negative;
  negative.array_header(2).int64(-1).bin(Bytes(4, 0));
  msgpack::Writer not_bytes;
  not_bytes.array_header(2).uint64(0).uint64(5);
  msgpack::Writer a_map;
  // The same two values as a valid update, but inside a map of one entry.
  a_map.map_header(1).uint64(0).bin(Bytes(4, 0));
  msgpack::Writer trailing;
  // The array is complete and valid, and the nil after it must still refuse the frame.
  trailing.array_header(2).uint64(0).bin(Bytes(4, 0)).nil();
  // The first two frames have no body: 31 bytes are too short for the hash, and the bare prefix
  // ends where the array should start.
  for (const Bytes& frame : {Bytes(31, 0), prefix, with(three), with(negative), with(not_bytes), with(a_map),
                             with(trailing)}) {
    auto parsed = parse_hashmap_update(frame);
    ASSERT_FALSE(parsed.has_value()) << frame.size();
    EXPECT_EQ(parsed.error(), corrupt);
  }
}

}  // namespace
}  // namespace cvn::protocol::resource_control_test
