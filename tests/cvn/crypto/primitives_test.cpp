// The primitives' own edge cases: bounds, error order and texts, refusals of weak curve values,
// and the handling of secrets.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "cvn/crypto/crypto.hpp"
#include "cvn/platform/hex.hpp"

namespace cvn::crypto::primitives_test {
namespace {

Bytes vec(ByteSpan s) { return Bytes(s.begin(), s.end()); }

TEST(Hkdf, LengthBounds) {
  const Bytes ikm(32, 0x11);
  auto max = hkdf_sha256(8160, ikm);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->size(), 8160u);

  auto over = hkdf_sha256(8161, ikm);
  ASSERT_FALSE(over.has_value());
  ASSERT_TRUE(over.error().is<HkdfError::OutputTooLong>());
  EXPECT_EQ(std::get<HkdfError::OutputTooLong>(over.error().variant()).length, 8161u);
  EXPECT_EQ(over.error().name(), "OutputTooLong");

  auto empty = hkdf_sha256(0, ikm);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// A shorter output is the prefix of a longer one with the same inputs, across block boundaries and
// up to the longest output, with keys and info longer than an HMAC block too.
TEST(Hkdf, ShorterOutputsArePrefixesOfLongerOnes) {
  const Bytes ikm(100, 0x21), salt(130, 0x35), info(90, 0x4c);
  auto longest = hkdf_sha256(kHkdfMaxLength, ikm, salt, info);
  ASSERT_TRUE(longest.has_value());
  const Bytes all = vec(longest->span());
  for (const std::size_t length : {1u, 31u, 32u, 33u, 64u, 65u, 4000u, 8159u}) {
    SCOPED_TRACE(length);
    auto okm = hkdf_sha256(length, ikm, salt, info);
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(vec(okm->span()), Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length)));
  }
  // Each input changes every block.
  auto other_info = hkdf_sha256(kHkdfMaxLength, ikm, salt, Bytes(90, 0x4d));
  ASSERT_TRUE(other_info.has_value());
  for (std::size_t block = 0; block < kHkdfMaxLength; block += 32) {
    EXPECT_FALSE(std::equal(all.begin() + static_cast<std::ptrdiff_t>(block), all.begin() + static_cast<std::ptrdiff_t>(block + 32),
                            other_info->span().begin() + static_cast<std::ptrdiff_t>(block)))
        << "block at " << block;
  }
}

// The published vectors stop at three blocks: the longest output, with salt, key and info all
// longer than an HMAC block, against values computed apart from this library (the last two
// blocks, whose counters are 254 and 255, and the digest of all 8160 bytes).
TEST(Hkdf, TheLongestOutputIsTheKnownOne) {
  const Bytes ikm(100, 0x21), salt(130, 0x35), info(90, 0x4c);
  auto okm = hkdf_sha256(kHkdfMaxLength, ikm, salt, info);
  ASSERT_TRUE(okm.has_value());
  const ByteSpan all = okm->span();
  EXPECT_EQ(platform::hex::encode(all.subspan(kHkdfMaxLength - 64, 32)),
            "b5c030081e8da60ee4cdea2f2254853124a70a37f562731078c0ae5ec07607bb");
  EXPECT_EQ(platform::hex::encode(all.last(32)), "d758518168b6f2c501eb1b73ce0beb8196bfbd1c62e81ae80e586576ffeebfc3");
  EXPECT_EQ(platform::hex::encode(sha256(all)), "84890081efa3358838a561a43534f8575c40a2d25f39c7bab6d63572454d0aaa");
}

TEST(Hkdf, DeriveKey64IsHkdfWithSaltAndNoInfo) {
  const Bytes ikm(32, 0x42);
  const Bytes salt(16, 0x07);
  auto key = derive_key_64(ikm, salt);
  auto reference = hkdf_sha256(64, ikm, salt, std::nullopt);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(reference.has_value());
  EXPECT_EQ(vec(key->span()), vec(reference->span()));
}

// A copy carries the absorbed prefix and is independent of the original afterwards; a finished
// stream starts over, also when it is copied after finishing.
TEST(Sha256Stream, CopiesShareThePrefixAndFinishIndependently) {
  const Bytes prefix(200, 0x5a), tail_a{1, 2, 3}, tail_b{9};
  Bytes joined_a = prefix, joined_b = prefix;
  joined_a.insert(joined_a.end(), tail_a.begin(), tail_a.end());
  joined_b.insert(joined_b.end(), tail_b.begin(), tail_b.end());

  Sha256Stream base;
  base.update(prefix);
  Sha256Stream a(base);
  Sha256Stream b;
  b.update(Bytes{7, 7});
  b = base;  // replaces what b had absorbed
  a.update(tail_a);
  b.update(tail_b);
  EXPECT_EQ(a.finish(), sha256(joined_a));
  EXPECT_EQ(b.finish(), sha256(joined_b));
  b = base;  // assignment into a finished stream
  b.update(tail_b);
  EXPECT_EQ(b.finish(), sha256(joined_b));
  EXPECT_EQ(base.finish(), sha256(prefix));

  Sha256Stream after(base);  // a copy of a finished stream starts over too
  after.update(tail_a);
  EXPECT_EQ(after.finish(), sha256(tail_a));
  EXPECT_EQ(base.finish(), sha256(Bytes{}));
}

TEST(Hmac, VerifyRefusesAnySingleByteDifference) {
  const Bytes key(20, 0x0b);
  const Bytes data{'H', 'i'};
  const HmacSha256Tag tag = hmac_sha256(key, data);
  EXPECT_TRUE(hmac_verify(key, data, tag));
  for (std::size_t i : {std::size_t{0}, std::size_t{15}, std::size_t{31}}) {
    HmacSha256Tag bad = tag;
    bad[i] ^= 0x01;
    EXPECT_FALSE(hmac_verify(key, data, bad)) << "byte " << i;
  }
}

// Keys on both sides of the 64-byte block: up to it a key is padded, past it hashed first. The
// published vectors have no key of 0, 63, 64 or 65 bytes.
TEST(Hmac, KeysAroundTheBlockSizeGiveTheKnownTags) {
  const std::string_view message = "The control key at the block boundary";
  const Bytes data(message.begin(), message.end());
  struct Case {
    std::size_t key_length;
    const char* tag;
  };
  const Case cases[] = {
      {0, "19356a5d00842198ad086e2550be2580bb6d83c71fb5f47fa292fb1a27b54d4b"},
      {63, "462d0356e9ed3343f47d1f21c685c5a71db4854924df711065d1329cbd2f3547"},
      {64, "fb96d562b34fcc81c95b23446962105cf79d00cb0723df0acd90612591d60758"},
      {65, "a8bcbb58ffef725ccffa5c9bfc08357ffc5770bc44cf4ee820a8b2911709dd66"},
      {200, "adb9d81fef7906488a754271987f9e49a75aed51fda717a95229d35835bb9614"},
  };
  for (const Case& c : cases) {
    Bytes key(c.key_length);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    EXPECT_EQ(platform::hex::encode(hmac_sha256(key, data)), c.tag) << "key length " << c.key_length;
  }
}

TEST(ConstantTimeEq, ComparesLengthThenEveryByte) {
  const Bytes a{1, 2, 3, 4};
  EXPECT_TRUE(constant_time_eq(a, Bytes{1, 2, 3, 4}));
  EXPECT_FALSE(constant_time_eq(a, Bytes{1, 2, 3, 5}));
  EXPECT_FALSE(constant_time_eq(a, Bytes{0, 2, 3, 4}));
  EXPECT_FALSE(constant_time_eq(a, Bytes{1, 2, 3}));
  EXPECT_FALSE(constant_time_eq(a, Bytes{1, 2, 3, 4, 5}));
  EXPECT_TRUE(constant_time_eq(ByteSpan(), Bytes{}));
}

TEST(Hmac, EmptyKeyIsAKeyNotThePreviousOne) {
  const Bytes data{1, 2, 3};
  const HmacSha256Tag keyed = hmac_sha256(Bytes(32, 0xAA), data);
  const HmacSha256Tag empty1 = hmac_sha256(ByteSpan(), data);
  const HmacSha256Tag empty2 = hmac_sha256(Bytes{}, data);
  EXPECT_NE(keyed, empty1);
  EXPECT_EQ(empty1, empty2);
  // HMAC zero-extends short keys, so one zero byte is the same key as none.
  EXPECT_EQ(empty1, hmac_sha256(Bytes{0}, data));
}

struct AesErrorCase {
  const char* name;
  std::size_t key_len, iv_len, data_len;
  const char* expected;  // variant name
  std::size_t carried;
};

TEST(AesCbc, ChecksIvThenDataThenKey) {
  const AesErrorCase cases[] = {
      {"24-byte key", 24, 16, 32, "InvalidKeyLength", 24},
      {"15-byte IV and bad key", 24, 15, 32, "InvalidIvLength", 15},
      {"empty data", 16, 16, 0, "InvalidDataLength", 0},
      {"partial block", 32, 16, 17, "InvalidDataLength", 0},
      {"empty data and bad key", 7, 16, 0, "InvalidDataLength", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes key(c.key_len, 1), iv(c.iv_len, 2), data(c.data_len, 3);
    for (bool enc : {true, false}) {
      auto r = enc ? aes_cbc::encrypt(key, iv, data) : aes_cbc::decrypt(key, iv, data);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().name(), c.expected);
      if (auto* k = std::get_if<AesCbcError::InvalidKeyLength>(&r.error().variant())) {
        EXPECT_EQ(k->length, c.carried);
      }
      if (auto* v = std::get_if<AesCbcError::InvalidIvLength>(&r.error().variant())) {
        EXPECT_EQ(v->length, c.carried);
      }
    }
  }
}

TEST(AesCbc, RoundTripLeavesInputUntouched) {
  for (std::size_t key_len : {16u, 32u}) {
    const Bytes key(key_len, 0x5A), iv(16, 0x01), data(48, 0x33);
    const auto ct = aes_cbc::encrypt(key, iv, data).value();
    EXPECT_EQ(ct.size(), data.size());
    EXPECT_NE(ct, data);
    EXPECT_EQ(aes_cbc::decrypt(key, iv, ct).value(), data);
    EXPECT_EQ(data, Bytes(48, 0x33));
  }
}

TEST(Ed25519, ErrorTexts) {
  EXPECT_EQ(Ed25519Error(Ed25519Error::VerificationFailed).message(), "signature verification failed");
  EXPECT_EQ(Ed25519Error(Ed25519Error::InvalidPublicKey).message(), "invalid public key bytes");
  EXPECT_EQ(Ed25519Error(Ed25519Error::InvalidSignature).message(), "invalid signature bytes");
}

TEST(Ed25519, SignatureVerifiesAndAnyFlippedBitFails) {
  const auto key = Ed25519PrivateKey::generate();
  const auto pub = key.public_key();
  const Bytes msg{'c', 'o', 'r', 'v', 'a', 'n', 'e'};
  const Ed25519Signature sig = key.sign(msg);
  ASSERT_TRUE(pub.verify(msg, sig).has_value());
  EXPECT_EQ(key.sign(msg), sig);  // deterministic

  for (std::size_t bit = 0; bit < msg.size() * 8; ++bit) {
    Bytes bad = msg;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(pub.verify(bad, sig).error(), Ed25519Error::VerificationFailed) << "message bit " << bit;
  }
  for (std::size_t bit = 0; bit < sig.size() * 8; ++bit) {
    Ed25519Signature bad = sig;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(pub.verify(msg, bad).error(), Ed25519Error::VerificationFailed) << "signature bit " << bit;
  }
}

TEST(Ed25519, FromBytesChecksTheLengthOnly) {
  for (std::size_t len : {0u, 31u, 33u, 64u}) {
    auto r = Ed25519PublicKey::from_bytes(Bytes(len, 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Ed25519Error::InvalidPublicKey);
  }
  const auto key = Ed25519PrivateKey::from_bytes(std::array<std::uint8_t, 32>{7});
  auto round = Ed25519PublicKey::from_bytes(key.public_key().to_bytes());
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(*round, key.public_key());
}

// Keys that are not usable points decode, but nothing ever verifies under them.
TEST(Ed25519, UnusableKeysFailAtVerification) {
  std::array<std::uint8_t, 32> not_on_curve{};
  not_on_curve[0] = 2;  // y = 2 has no x on the curve
  std::array<std::uint8_t, 32> non_canonical{};
  non_canonical.fill(0xFF);
  non_canonical[31] = 0x7F;  // y = 2^255 - 1, not reduced
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;  // the neutral element: small order

  // With the neutral element as key and as R and S = 0, the cofactorless equation holds for every
  // message; the strict check must refuse it.
  Ed25519Signature small_order_sig{};
  small_order_sig[0] = 1;

  const Bytes msg{'x'};
  for (const auto& bytes : {not_on_curve, non_canonical, identity}) {
    auto pub = Ed25519PublicKey::from_bytes(bytes);
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(pub->verify(msg, small_order_sig).error(), Ed25519Error::VerificationFailed);
    EXPECT_EQ(pub->verify(msg, Ed25519Signature{}).error(), Ed25519Error::VerificationFailed);
  }
}

TEST(Ed25519, SeedExportsUnchangedAndRebuildsTheSameKey) {
  const auto key = Ed25519PrivateKey::generate();
  const auto again = Ed25519PrivateKey::from_bytes(key.seed());
  EXPECT_EQ(again.public_key(), key.public_key());
  EXPECT_EQ(vec(again.seed()), vec(key.seed()));
  EXPECT_EQ(again.sign(Bytes{1}), key.sign(Bytes{1}));
}

TEST(X25519, GeneratedKeysAgree) {
  const auto a = X25519PrivateKey::generate();
  const auto b = X25519PrivateKey::generate();
  auto ab = a.exchange(b.public_key());
  auto ba = b.exchange(a.public_key());
  ASSERT_TRUE(ab.has_value());
  ASSERT_TRUE(ba.has_value());
  EXPECT_EQ(vec(ab->span()), vec(ba->span()));
}

TEST(X25519, ExchangeRefusesSmallOrderPeerValues) {
  const auto key = X25519PrivateKey::generate();
  X25519PublicKey zero{};
  X25519PublicKey one{};
  one[0] = 1;
  for (const auto& peer : {zero, one}) {
    auto r = key.exchange(peer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "key agreement refused a weak public key");
  }
}

TEST(X25519, StoredSecretIsNotClamped) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(0xFF);
  const auto key = X25519PrivateKey::from_bytes(raw);
  EXPECT_EQ(vec(key.secret_bytes()), vec(raw));
  // Clamping happens inside: the same value with the clamped bits already cleared agrees.
  std::array<std::uint8_t, 32> clamped = raw;
  clamped[0] &= 248;
  clamped[31] = static_cast<std::uint8_t>((clamped[31] & 127) | 64);
  EXPECT_EQ(key.public_key(), X25519PrivateKey::from_bytes(clamped).public_key());
}

TEST(Secrets, MovedFromHoldersAreWiped) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(0xAB);
  SecretArray<32> a(raw);
  SecretArray<32> b(std::move(a));
  EXPECT_EQ(vec(b.span()), vec(raw));
  EXPECT_TRUE(std::all_of(a.span().begin(), a.span().end(), [](auto x) { return x == 0; }));  // NOLINT

  SecretBytes s{ByteSpan(raw)};
  SecretBytes t(std::move(s));
  EXPECT_EQ(vec(t.span()), vec(raw));
  EXPECT_EQ(s.size(), 0u);  // NOLINT
}

TEST(Misc, HexRandomAndEmptyHash) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xFF}), "00ff");
  EXPECT_EQ(hex_encode(Bytes{0x0A}), "0a");
  EXPECT_EQ(random_bytes(0).size(), 0u);
  const Bytes r1 = random_bytes(32), r2 = random_bytes(32);
  EXPECT_EQ(r1.size(), 32u);
  EXPECT_NE(r1, r2);
  const auto full = sha256(ByteSpan());
  const auto trunc = truncated_hash(ByteSpan());
  EXPECT_TRUE(std::equal(trunc.begin(), trunc.end(), full.begin()));
  EXPECT_EQ(sha256_concat({Bytes{1, 2}, ByteSpan(), Bytes{3}}), sha256(Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace cvn::crypto::primitives_test
