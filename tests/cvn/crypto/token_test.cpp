// The authenticated token: sizes, round trips, the single decryption failure, and agreement with
// an independent implementation.
#include <gtest/gtest.h>

#include <string>

#include "cvn/crypto/crypto.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"

namespace cvn::crypto::token_test {
namespace {

using cvn::test::trimmed;

// Tokens here are made in two ways: through token::encrypt, and by hand from AES-CBC and HMAC, so
// that a valid tag can cover a body that is wrong in another way. Both follow one layout: a
// 16-byte IV, the ciphertext, then a 32-byte tag over the two, with the first half of the key for
// the tag and the second half for AES. Damage, a wrong signing key and bad padding must all end in
// the same InvalidToken, while a bad key length has an error of its own. The last test swaps
// tokens with a Python script, passing key and data as hex arguments.
Bytes key_of(std::size_t n, std::uint8_t start = 1) {
  Bytes k(n);
  for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}

// The has_value test must come first, since calling error() on a std::expected that holds a value
// is undefined.
bool is_invalid_token(const std::expected<Bytes, TokenError>& r) {
  return !r.has_value() && r.error().is<TokenError::InvalidToken>();
}

// A token made by hand from the primitives, so tests can place a chosen last plaintext block
// under a valid tag.
Bytes hand_made_token(const Bytes& key, const Bytes& padded_plaintext) {
  // A 32-byte key gives two 16-byte halves and so AES-128; a 64-byte key gives two 32-byte halves
  // and so AES-256.
  const std::size_t half = key.size() / 2;
  const Bytes iv(16, 0x24);
  Bytes out = iv;
  // aes_cbc::encrypt adds no padding and refuses partial or empty data, so the caller must pass
  // whole 16-byte blocks; value() throws otherwise.
  const Bytes ct = aes_cbc::encrypt(ByteSpan(key).subspan(half), iv, padded_plaintext).value();
  out.insert(out.end(), ct.begin(), ct.end());
  // The tag has to be taken now, while out holds just the IV and the ciphertext.
  const auto tag = hmac_sha256(ByteSpan(key).first(half), out);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

TEST(Token, SizesAndRoundTripForBothKeyLengths) {
  for (std::size_t key_len : {32u, 64u}) {
    const Bytes key = key_of(key_len);
    // Lengths 0 to 49 fall on both sides of the block boundaries at 16, 32 and 48.
    for (std::size_t n = 0; n <= 49; ++n) {
      SCOPED_TRACE("key " + std::to_string(key_len) + ", plaintext " + std::to_string(n));
      const Bytes plain = key_of(n, 0x80);
      const Bytes tok = token::encrypt(plain, key).value();
      // Padding adds 1 to 16 bytes, so a full last block gains another: n = 15 gives 16 + 16 + 32
      // = 64, n = 16 gives 16 + 32 + 32 = 80.
      EXPECT_EQ(tok.size(), 16 + 16 * (n / 16 + 1) + 32);
      EXPECT_EQ(token::decrypt(tok, key).value(), plain);
    }
  }
  EXPECT_EQ(token::encrypt(Bytes{}, key_of(64)).value().size(), 64u);
  EXPECT_EQ(token::encrypt(Bytes(16, 1), key_of(64)).value().size(), 80u);
}

TEST(Token, EveryTokenHasAFreshIv) {
  const Bytes key = key_of(64), plain(20, 7);
  const Bytes a = token::encrypt(plain, key).value(), b = token::encrypt(plain, key).value();
  EXPECT_NE(a, b);
  // Comparing the first 16 bytes ties the difference to the IV itself.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(b.begin(), b.begin() + 16));
}

TEST(Token, KeyLengthIsTheOnlyDistinctFailure) {
  for (std::size_t len : {0u, 16u, 31u, 48u, 65u}) {
    const Bytes key(len, 1);
    auto e = token::encrypt(Bytes{1}, key);
    // 64 bytes is the size of the smallest token, so it is the key length and not the token's size
    // that has to be reported.
    auto d = token::decrypt(Bytes(64, 0), key);
    for (const auto* r : {&e, &d}) {
      ASSERT_FALSE(r->has_value());
      ASSERT_TRUE(r->error().is<TokenError::InvalidKeyLength>());
      EXPECT_EQ(std::get<TokenError::InvalidKeyLength>(r->error().variant()).length, len);
    }
  }
}

TEST(Token, WrongKeysAreRefused) {
  const Bytes key = key_of(64);
  const Bytes tok = token::encrypt(Bytes{'s', 'e', 'c', 'r', 'e', 't'}, key).value();
  // The right 64 bytes with the halves exchanged: the signing key and the AES key trade roles, so
  // the tag cannot match.
  Bytes swapped(key.begin() + 32, key.end());
  swapped.insert(swapped.end(), key.begin(), key.begin() + 32);
  Bytes hmac_bit = key;
  hmac_bit[0] ^= 1;
  for (const Bytes& other : {swapped, hmac_bit, key_of(64, 9)}) EXPECT_TRUE(is_invalid_token(token::decrypt(tok, other)));
  // key_of(32) equals the first 32 bytes of the real key, but its signing half is bytes 1 to 16
  // instead of 1 to 32.
  EXPECT_TRUE(is_invalid_token(token::decrypt(tok, key_of(32))));
  // A key whose signing half is right passes the tag; its other half then decrypts to noise, whose
  // padding is valid about once in 256 random IVs. Never the secret, whichever way it ends.
  Bytes aes_bit = key;
  // Byte 63 lies in the AES half (32 to 63), so the tag still matches.
  aes_bit[63] ^= 1;
  for (int i = 0; i < 64; ++i) {
    const Bytes again = token::encrypt(Bytes{'s', 'e', 'c', 'r', 'e', 't'}, key).value();
    const auto d = token::decrypt(again, aes_bit);
    if (d.has_value()) {
      EXPECT_NE(*d, (Bytes{'s', 'e', 'c', 'r', 'e', 't'}));
    }
  }
}

TEST(Token, DamagedTokensAreRefused) {
  const Bytes key = key_of(32);
  const Bytes tok = token::encrypt(Bytes(20, 0x61), key).value();
  // 20 bytes of plaintext pad to 32, so the token has 80 bytes and the 640 flips reach the IV, the
  // ciphertext and the tag.
  for (std::size_t bit = 0; bit < tok.size() * 8; ++bit) {
    Bytes bad = tok;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_TRUE(is_invalid_token(token::decrypt(bad, key))) << "bit " << bit;
  }
  Bytes appended = tok;
  appended.push_back(0);
  EXPECT_TRUE(is_invalid_token(token::decrypt(appended, key)));
  // One byte short of the smallest token.
  EXPECT_TRUE(is_invalid_token(token::decrypt(Bytes(tok.begin(), tok.begin() + 63), key)));
  EXPECT_TRUE(is_invalid_token(token::decrypt(Bytes{}, key)));
}

TEST(Token, MisalignedTokenWithValidTagIsRefused) {
  const Bytes key = key_of(64);
  Bytes body(16 + 17, 0x11);  // IV and 17 bytes of "ciphertext"
  // The tag is right and the 65 bytes exceed the minimum, so the refusal has to come from 17 not
  // being a multiple of 16.
  const auto tag = hmac_sha256(ByteSpan(key).first(32), body);
  body.insert(body.end(), tag.begin(), tag.end());
  EXPECT_TRUE(is_invalid_token(token::decrypt(body, key)));
}

TEST(Token, BadPaddingUnderValidTagIsRefused) {
  const Bytes key = key_of(64);
  struct Case {
    const char* name;
    Bytes block;
    bool accepted;
  };
  // The last byte claims four padding bytes, 12 to 15, and byte 13 breaks the claim.
  Bytes inconsistent(16, 0x04);
  inconsistent[13] = 0x05;
  // 0x11 claims 17 bytes, more than a block holds. The two accepted blocks are the extremes: 0x10
  // leaves an empty plaintext, and 0x01 leaves 15 bytes that happen to be 0x01 as well.
  const Case cases[] = {
      {"last byte 0", Bytes(16, 0x00), false},
      {"last byte 17", Bytes(16, 0x11), false},
      {"last byte 0xFF", Bytes(16, 0xFF), false},
      {"padding bytes disagree", inconsistent, false},
      {"full block of 0x10", Bytes(16, 0x10), true},
      {"one byte of 0x01", Bytes(16, 0x01), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = token::decrypt(hand_made_token(key, c.block), key);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(is_invalid_token(r));
    }
  }
}

TEST(TokenCrossCheck, OpensAndIsOpenedByAnIndependentImplementation) {
  for (std::size_t key_len : {32u, 64u}) {
    SCOPED_TRACE("key " + std::to_string(key_len));
    const Bytes key = random_bytes(key_len);
    const Bytes plain = random_bytes(45);
    const std::string key_hex = platform::hex::encode(key);

    // Made here, opened there.
    const Bytes ours = token::encrypt(plain, key).value();
    auto opened = test::run_python("token_crosscheck.py", "decrypt " + key_hex + " " + platform::hex::encode(ours));
    // Stop here on a failed script, whose output would be its error text and not a plaintext.
    ASSERT_EQ(opened.exit_code, 0) << opened.output;
    EXPECT_EQ(trimmed(opened.output), platform::hex::encode(plain));

    // Made there, opened here.
    auto made = test::run_python("token_crosscheck.py", "encrypt " + key_hex + " " + platform::hex::encode(plain));
    ASSERT_EQ(made.exit_code, 0) << made.output;
    auto theirs = platform::hex::decode(trimmed(made.output));
    ASSERT_TRUE(theirs.has_value()) << made.output;
    EXPECT_EQ(token::decrypt(*theirs, key).value(), plain);

    // And a token damaged there is refused here.
    (*theirs)[20] ^= 0x01;
    // Index 20 is past the 16-byte IV, so the flipped bit is in the ciphertext.
    EXPECT_TRUE(is_invalid_token(token::decrypt(*theirs, key)));
  }
}

}  // namespace
}  // namespace cvn::crypto::token_test
