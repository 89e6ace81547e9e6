// Challenge-response: message shapes, answer forms against the published HMAC vectors, and the
// verification rules (form from the answer, exact lengths).
#include <gtest/gtest.h>

#include "cvn/crypto/sha.hpp"
#include "cvn/rpc/auth.hpp"
#include "rpc_test_util.hpp"
#include "vector_file.hpp"

namespace cvn::rpc::auth_test {
namespace {

using test::text_bytes;

// Covers the two challenge shapes: the modern one is 48 bytes, the 8-byte "{sha256}" tag and 40
// more, while the legacy one is 20 bytes. Two modern challenges must differ, since a repeated one
// would let an old answer fit again.
TEST(RpcAuth, ChallengeShapesAndFormDetection) {
  const Bytes a = new_legacy_challenge();
  const Bytes b = new_legacy_challenge_for(true);
  ASSERT_EQ(a.size(), 48u);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 8), text_bytes("{sha256}"));
  EXPECT_NE(a, b);
  EXPECT_TRUE(detect_legacy_auth_protocol(a));
  const Bytes legacy = new_legacy_challenge_for(false);
  EXPECT_EQ(legacy.size(), 20u);

  // Detection looks at the leading tag alone and is case-sensitive. The bare 8-byte tag already
  // counts as modern, while the same text without its closing brace (7 bytes), an upper-case tag
  // and an empty message do not.
  EXPECT_TRUE(detect_legacy_auth_protocol(text_bytes("{sha256}")));
  EXPECT_FALSE(detect_legacy_auth_protocol(text_bytes("{sha256")));
  EXPECT_FALSE(detect_legacy_auth_protocol(text_bytes("{SHA256}xxxx")));
  EXPECT_FALSE(detect_legacy_auth_protocol({}));
}

// Both answer forms over the published vectors (which include keys longer than the 64-byte block).
TEST(RpcAuth, AnswersMatchPublishedHmacVectors) {
  for (const auto& r : crypto::testing::read_vector_file("HMAC/rfc-4231-sha256.txt")) {
    const Bytes key = r.bytes("Key"), msg = r.bytes("Msg"), md = r.bytes("MD");
    // The modern answer is the 8-byte tag followed by the 32-byte HMAC-SHA256, so 40 bytes in all.
    Bytes expected = text_bytes("{sha256}");
    expected.insert(expected.end(), md.begin(), md.end());
    EXPECT_EQ(compute_legacy_auth_response_for(true, key, msg), expected) << "key length " << key.size();
    EXPECT_TRUE(verify_legacy_auth_response_for(true, key, msg, expected));
    // This overload is not told the form and has to find it from the answer itself.
    EXPECT_TRUE(verify_legacy_auth_response(key, msg, expected));
  }
  for (const auto& r : crypto::testing::read_vector_file("HMAC/rfc-2202-md5.txt")) {
    const Bytes key = r.bytes("Key"), msg = r.bytes("Msg"), md = r.bytes("MD");
    // The legacy answer is the raw 16-byte HMAC-MD5 with no tag, so it is compared with the
    // vector's digest directly.
    EXPECT_EQ(compute_legacy_auth_response_for(false, key, msg), md) << "key length " << key.size();
    EXPECT_TRUE(verify_legacy_auth_response_for(false, key, msg, md));
    EXPECT_TRUE(verify_legacy_auth_response(key, msg, md));
  }
}

// HMAC replaces a key longer than its 64-byte block by the key's hash, so a 100-byte key and its
// digest must give the same tag. Each variant needs the digest of its own hash: SHA-256 for the
// first, MD5 for the second.
TEST(RpcAuth, LongKeyActsAsItsDigest) {
  const Bytes key(100, 0x5A);
  const Bytes msg = text_bytes("challenge");
  const auto sha = crypto::sha256(key);
  const auto md5 = crypto::md5(key);
  EXPECT_EQ(compute_auth_hmac(key, msg), compute_auth_hmac(sha, msg));
  EXPECT_EQ(compute_legacy_auth_hmac(key, msg), compute_legacy_auth_hmac(md5, msg));
}

TEST(RpcAuth, VerificationTable) {
  const Bytes key = text_bytes("shared key");
  const Bytes challenge = new_legacy_challenge();
  const Bytes modern = compute_legacy_auth_response_for(true, key, challenge);
  const Bytes legacy = compute_legacy_auth_response_for(false, key, challenge);
  const auto tag = compute_auth_hmac(key, challenge);
  // 32 bytes with a correct tag value, but this matches neither the 40-byte modern form nor the
  // 16-byte legacy one.
  const Bytes bare_sha(tag.begin(), tag.end());
  Bytes longer = modern;
  longer.push_back(0);
  Bytes flipped_last = modern;
  flipped_last.back() ^= 1;
  Bytes flipped_first = legacy;
  flipped_first.front() ^= 0x80;
  Bytes wrong_prefix = modern;
  // Turns the tag into "{Sha256}" and keeps the length at 40, so the prefix is the one thing
  // wrong.
  wrong_prefix[1] = 'S';

  struct Case {
    const char* name;
    // A reference to one of the locals above, so the table must not outlive them.
    const Bytes& answer;
    bool accepted;
  };
  const Case cases[] = {
      {"modern", modern, true},
      {"legacy MD5 of the modern challenge", legacy, true},
      {"bare HMAC-SHA256 without prefix", bare_sha, false},
      {"41 bytes, first 40 right", longer, false},
      {"last byte flipped", flipped_last, false},
      {"legacy first byte flipped", flipped_first, false},
      {"prefix altered", wrong_prefix, false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_legacy_auth_response(key, challenge, c.answer), c.accepted) << c.name;

  // With the form fixed by the caller, the other form is refused.
  EXPECT_FALSE(verify_legacy_auth_response_for(false, key, challenge, modern));
  EXPECT_FALSE(verify_legacy_auth_response_for(true, key, challenge, legacy));
  EXPECT_FALSE(verify_legacy_auth_response(text_bytes("other key"), challenge, modern));
}

TEST(RpcAuth, DerivedKeyIsSha256OfTheMaterial) {
  // The material is longer than the 32-byte key, so a plain copy or truncation would not pass.
  const Bytes material(64, 0x11);
  const auto key = derive_rpc_key(material);
  const auto digest = crypto::sha256(material);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), key.span().begin()));
}

}  // namespace
}  // namespace cvn::rpc::auth_test
