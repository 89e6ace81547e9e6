// Per-packet access codes: both directions checked against an independent implementation (Python
// nacl and HKDF) for every code size, the refusals of verification, and the limits of signing.
#include "cvn/identity/ifac.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"
#include "cvn/transport/ifac.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace cvn::transport::ifac::ifac_test {
namespace {

namespace hex = platform::hex;

// The two keys share the network name and differ only in the passphrase, so a refusal under
// `other` shows that the passphrase alone separates two networks.
struct Fixture {
  identity::ifac::IfacKey key = identity::ifac::derive_ifac_key("mesh-net", "secret words");
  identity::ifac::IfacKey other = identity::ifac::derive_ifac_key("mesh-net", "other words");
};

// The bytes depend only on length and seed, so a test can build the expected packet again instead
// of keeping it: length 3 and seed 1 give 31, 38, 45. The length must be at least 1, because the
// first byte is written unconditionally.
Bytes sample_packet(std::size_t length, std::uint8_t seed = 1) {
  Bytes p(length);
  for (std::size_t i = 0; i < length; ++i) p[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  p[0] &= 0x7f;  // a plain flags byte never has the code flag
  return p;
}

// A newline at the end of the text adds no empty entry, so 64 printed lines come back as exactly
// 64 strings.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(IfacCrosscheck, SignedHereVerifiesThereAndBackForEveryCodeSize) {
  Fixture f;
  const Bytes packet = sample_packet(83);
  const std::string key_hex = hex::encode(f.key.span());

  std::string sizes;
  std::string ours_for_python;
  std::vector<Bytes> ours;
  for (std::size_t n = 1; n <= 64; ++n) {
    auto coded = try_ifac_sign(packet, f.key.span(), n);
    ASSERT_TRUE(coded) << coded.error().message();
    ASSERT_EQ(coded->size(), packet.size() + n);
    // Each argument pairs a code size with the coded packet in hex. It has to be built before the
    // move below takes the bytes out of `coded`.
    ours_for_python += " " + std::to_string(n) + ":" + hex::encode(*coded);
    sizes += " " + std::to_string(n);
    ours.push_back(std::move(*coded));
  }

  // Ours opened there.
  auto verified = test::run_python("announce_crosscheck.py", "ifac-verify " + key_hex + ours_for_python);
  ASSERT_EQ(verified.exit_code, 0) << verified.output;
  auto opened = lines(verified.output);
  ASSERT_EQ(opened.size(), 64u);
  for (const auto& line : opened) EXPECT_EQ(line, hex::encode(packet));

  // Theirs opened here; signing is deterministic, so both sides also produce the same bytes.
  auto signed_there = test::run_python("announce_crosscheck.py", "ifac-sign " + key_hex + " " + hex::encode(packet) + sizes);
  ASSERT_EQ(signed_there.exit_code, 0) << signed_there.output;
  auto theirs = lines(signed_there.output);
  // The count is asserted first because the loop below indexes `theirs` by code size; shortened
  // output would otherwise be read past its end.
  ASSERT_EQ(theirs.size(), 64u);
  for (std::size_t n = 1; n <= 64; ++n) {
    SCOPED_TRACE(n);
    const Bytes coded = hex::decode(theirs[n - 1]).value();
    EXPECT_EQ(coded, ours[n - 1]);
    auto plain = ifac_verify(coded, f.key.span(), n);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, packet);
    EXPECT_FALSE(ifac_verify(coded, f.other.span(), n).has_value()) << "another network's key";
  }
}

TEST(IfacVerify, RefusesWhatIsNotACodedPacketForThisKey) {
  Fixture f;
  const Bytes packet = sample_packet(40);
  const Bytes coded = try_ifac_sign(packet, f.key.span(), 8).value();
  // The untouched packet must open, otherwise the refusals below would prove nothing.
  ASSERT_EQ(ifac_verify(coded, f.key.span(), 8), packet);

  auto flipped = [&](std::size_t at, std::uint8_t bits) {
    Bytes b = coded;
    b[at] ^= bits;
    return b;
  };
  struct Case {
    const char* name;
    Bytes raw;
    // The size handed to verification, which in three cases is not the 8 used for signing.
    std::size_t n;
  };
  // The code sits behind the two leading header bytes, so with size 8 it fills offsets 2 to 9:
  // offset 5 is a code byte, offset 30 is payload, and the first 10 bytes are header and code with
  // nothing after them. Flipping 0x80 in byte 0 clears the flag that signing set.
  const std::vector<Case> cases = {
      {"payload byte flipped", flipped(30, 0x01), 8},
      {"hops byte flipped", flipped(1, 0x40), 8},
      {"code byte flipped", flipped(5, 0x01), 8},
      {"code flag cleared", flipped(0, 0x80), 8},
      {"other code size", coded, 7},
      {"code size 0", coded, 0},
      {"code size 65", coded, 65},
      {"nothing after the code", Bytes(coded.begin(), coded.begin() + 10), 8},
      {"empty", Bytes{}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ifac_verify(c.raw, f.key.span(), c.n).has_value());
  }
  EXPECT_FALSE(ifac_verify(coded, f.other.span(), 8).has_value());
}

TEST(IfacSign, KeysUsedInTurnEachKeepTheirOwnCodes) {
  Fixture f;
  const Bytes packet = sample_packet(40);
  const Bytes first = try_ifac_sign(packet, f.key.span(), 8).value();
  const Bytes under_other = try_ifac_sign(packet, f.other.span(), 8).value();
  EXPECT_NE(under_other, first);
  // Signing with the first key again, after the other has been used, must repeat the first result;
  // state carried over from one key to the next would show up here.
  EXPECT_EQ(try_ifac_sign(packet, f.key.span(), 8).value(), first);
  EXPECT_EQ(ifac_verify(under_other, f.other.span(), 8), packet);
  EXPECT_FALSE(ifac_verify(under_other, f.key.span(), 8).has_value());
  EXPECT_EQ(ifac_verify(first, f.key.span(), 8), packet);
}

TEST(IfacSign, LimitsAndTheFlagBit) {
  Fixture f;
  EXPECT_TRUE(try_ifac_sign(sample_packet(10), f.key.span(), 0).error().is<IfacSignError::CodeSizeOutOfRange>());
  EXPECT_TRUE(try_ifac_sign(sample_packet(10), f.key.span(), 65).error().is<IfacSignError::CodeSizeOutOfRange>());
  EXPECT_TRUE(try_ifac_sign(sample_packet(1), f.key.span(), 8).error().is<IfacSignError::PacketTooShort>());
  // With a 64-byte code, 8096 bytes is the longest packet accepted, 8160 once coded; one byte more
  // is refused.
  EXPECT_TRUE(try_ifac_sign(sample_packet(8097), f.key.span(), 64).error().is<IfacSignError::PacketTooLong>());
  auto largest = try_ifac_sign(sample_packet(8096), f.key.span(), 64);
  ASSERT_TRUE(largest);
  EXPECT_EQ(ifac_verify(*largest, f.key.span(), 64), sample_packet(8096));

  // A 2-byte packet can be coded but leaves nothing after the code to verify.
  auto two = try_ifac_sign(sample_packet(2), f.key.span(), 4);
  ASSERT_TRUE(two);
  EXPECT_FALSE(ifac_verify(*two, f.key.span(), 4).has_value());

  // Each round changes the length (3 to 66), the contents and the code size (1 to 64) together.
  for (std::uint8_t seed = 0; seed < 64; ++seed) {
    const Bytes p = sample_packet(3 + seed, seed);
    const Bytes c = try_ifac_sign(p, f.key.span(), 1 + seed % 64).value();
    ASSERT_NE(c[0] & kCodeFlag, 0) << "the flag survives masking";
    ASSERT_EQ(ifac_verify(c, f.key.span(), 1 + seed % 64), p);
  }
}

}  // namespace
}  // namespace cvn::transport::ifac::ifac_test
