// The primitives against the published vectors, read from python3-cryptography-vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "cvn/crypto/crypto.hpp"
#include "vector_file.hpp"

namespace cvn::crypto::vectors_test {
namespace {

using testing::read_vector_file;
using testing::VectorRecord;

// The tests decode hex fields from vector files and compare each primitive's output byte for byte
// with the recorded answer. Most take their records from read_vector_file; the Ed25519 file has
// one colon-separated case per line and is split in its own test. A loop over no records would
// pass, so every test also checks how many records or cases it got. Fixed-size values go through
// arr, which reports a wrong length as a failure but still returns a cut or zero-filled array, so
// the test runs on instead of reading out of bounds.
template <std::size_t N>
std::array<std::uint8_t, N> arr(const Bytes& b) {
  EXPECT_EQ(b.size(), N);
  std::array<std::uint8_t, N> a{};
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

Bytes vec(ByteSpan s) { return Bytes(s.begin(), s.end()); }

// NIST message files write the empty message as "00" with Len = 0.
Bytes nist_message(const VectorRecord& r) {
  Bytes msg = r.bytes("Msg");
  // Without this the empty message would be hashed as a single zero byte. Len must be present,
  // because text() throws on an absent field.
  if (std::stoul(r.text("Len")) == 0) msg.clear();
  return msg;
}

TEST(Vectors, X25519Rfc7748) {
  const auto records = read_vector_file("asymmetric/X25519/rfc7748.txt");
  ASSERT_GE(records.size(), 3u);
  for (const auto& r : records) {
    SCOPED_TRACE("COUNT " + r.text("COUNT"));
    const auto scalar = arr<32>(r.bytes("INPUT_SCALAR"));
    const auto key = X25519PrivateKey::from_bytes(scalar);
    // The peer value is used as the u coordinate as it stands, so exchange is the bare scalar
    // multiplication that the file records.
    auto shared = key.exchange(arr<32>(r.bytes("INPUT_U")));
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(vec(shared->span()), r.bytes("OUTPUT_U"));
    // The stored secret is exported exactly as given, unclamped.
    EXPECT_EQ(vec(key.secret_bytes()), vec(scalar));
    // The file's third case multiplies the base point, which is what public_key computes.
    if (r.bytes("INPUT_U") == Bytes{9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) {
      EXPECT_EQ(vec(key.public_key()), r.bytes("OUTPUT_U"));
    }
  }
}

// Each line: secret (seed ‖ public key) : public key : message : signature ‖ message.
TEST(Vectors, Ed25519SignInput) {
  std::ifstream in(testing::kVectorRoot / "asymmetric/Ed25519/sign.input");
  ASSERT_TRUE(in) << "sign.input missing";
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, ':')) f.push_back(part);
    // An empty message still yields its empty field between two colons, and a closing colon adds
    // none, since getline finds nothing after it.
    ASSERT_GE(f.size(), 4u) << line;
    SCOPED_TRACE("line " + std::to_string(count + 1));
    const Bytes sk = *platform::hex::decode(f[0]);
    const Bytes pk = *platform::hex::decode(f[1]);
    const Bytes msg = *platform::hex::decode(f[2]);
    const Bytes sig_msg = *platform::hex::decode(f[3]);
    ASSERT_EQ(sk.size(), 64u);
    // Just the seed half goes in; the public key is derived from it and compared with the file's
    // own field below.
    const auto key = Ed25519PrivateKey::from_bytes(std::span<const std::uint8_t, 32>(sk.data(), 32));
    EXPECT_EQ(vec(key.public_key().to_bytes()), pk);
    const Ed25519Signature sig = key.sign(msg);
    // Signatures can be compared exactly because Ed25519 signing is deterministic. The first 64
    // bytes are the signature and the rest repeats the message.
    EXPECT_EQ(vec(sig), Bytes(sig_msg.begin(), sig_msg.begin() + 64));
    auto pub = Ed25519PublicKey::from_bytes(pk);
    ASSERT_TRUE(pub.has_value());
    EXPECT_TRUE(pub->verify(msg, sig).has_value());
    ++count;
  }
  // An exact count, so that a shortened file cannot pass.
  EXPECT_EQ(count, 1024);
}

TEST(Vectors, HmacSha256Rfc4231) {
  const auto records = read_vector_file("HMAC/rfc-4231-sha256.txt");
  ASSERT_FALSE(records.empty());
  bool saw_131_byte_key = false;
  for (const auto& r : records) {
    const Bytes key = r.bytes("Key");
    const Bytes msg = r.bytes("Msg");
    // 131 bytes is more than the 64-byte HMAC block, so this key is hashed before use; the flag
    // proves that a record took that path.
    saw_131_byte_key |= key.size() == 131;
    const auto expected = arr<32>(r.bytes("MD"));
    EXPECT_EQ(hmac_sha256(key, msg), expected) << "key length " << key.size();
    EXPECT_TRUE(hmac_verify(key, msg, expected));
  }
  EXPECT_TRUE(saw_131_byte_key);
}

TEST(Vectors, HmacMd5Rfc2202) {
  const auto records = read_vector_file("HMAC/rfc-2202-md5.txt");
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    // MD5 tags have 16 bytes, half the size of the SHA-256 ones.
    EXPECT_EQ(hmac_md5(r.bytes("Key"), r.bytes("Msg")), arr<16>(r.bytes("MD")));
  }
}

TEST(Vectors, HkdfSha256Rfc5869) {
  const auto records = read_vector_file("KDF/rfc-5869-HKDF-SHA256.txt");
  ASSERT_GE(records.size(), 3u);
  for (const auto& r : records) {
    SCOPED_TRACE("COUNT " + r.text("COUNT"));
    // The name may be absent or stand with no value; has() comes first because text() throws on an
    // absent name.
    const Bytes salt = r.has("salt") && !r.text("salt").empty() ? r.bytes("salt") : Bytes{};
    const Bytes info = r.has("info") && !r.text("info").empty() ? r.bytes("info") : Bytes{};
    // L is a decimal count of output bytes, unlike the hex fields around it.
    const std::size_t length = std::stoul(r.text("L"));
    auto okm = hkdf_sha256(length, r.bytes("IKM"), salt, info);
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(vec(okm->span()), r.bytes("OKM"));
    // HKDF's default salt is 32 zero bytes, and HMAC pads short keys with zeros to 64 bytes, so
    // both salts become the same HMAC key.
    if (salt.empty()) {
      // An absent salt is the default salt; it must give the same key as the empty one.
      auto absent = hkdf_sha256(length, r.bytes("IKM"), std::nullopt, info);
      ASSERT_TRUE(absent.has_value());
      EXPECT_EQ(vec(absent->span()), r.bytes("OKM"));
    }
  }
}

TEST(Vectors, AesCbcNist) {
  int checked = 0;
  for (const char* kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"}) {
    // There is no "192" here, since aes_cbc refuses 24-byte keys. Names are built as in
    // CBCGFSbox128.rsp.
    for (const char* bits : {"128", "256"}) {
      const std::string file = std::string("ciphers/AES/CBC/CBC") + kind + bits + ".rsp";
      SCOPED_TRACE(file);
      const auto records = read_vector_file(file);
      ASSERT_FALSE(records.empty());
      for (const auto& r : records) {
        // A record without a key is passed over and not counted; bytes() would throw on it.
        if (!r.has("KEY")) continue;
        const Bytes key = r.bytes("KEY");
        const Bytes iv = r.bytes("IV");
        const Bytes pt = r.bytes("PLAINTEXT");
        const Bytes ct = r.bytes("CIPHERTEXT");
        // The section decides the direction, and whatever is not ENCRYPT is run as decryption. The
        // vectors are whole blocks without padding, which is what aes_cbc takes and returns.
        if (r.section == "ENCRYPT") {
          EXPECT_EQ(aes_cbc::encrypt(key, iv, pt).value(), ct) << "COUNT " << r.text("COUNT");
        } else {
          EXPECT_EQ(aes_cbc::decrypt(key, iv, ct).value(), pt) << "COUNT " << r.text("COUNT");
        }
        ++checked;
      }
    }
  }
  // Counted over all ten files, this catches files that open and parse but hold too few cases.
  EXPECT_GT(checked, 1000);
}

TEST(Vectors, Sha256Nist) {
  for (const char* file : {"hashes/SHA2/SHA256ShortMsg.rsp", "hashes/SHA2/SHA256LongMsg.rsp"}) {
    SCOPED_TRACE(file);
    const auto records = read_vector_file(file);
    // Both files must pass this bound separately, so a good one cannot hide a short one.
    ASSERT_GT(records.size(), 60u);
    for (const auto& r : records) {
      if (!r.has("Msg")) continue;
      const Bytes msg = nist_message(r);
      const auto expected = arr<32>(r.bytes("MD"));
      EXPECT_EQ(sha256(msg), expected) << "Len " << r.text("Len");
      EXPECT_EQ(full_hash(msg), expected);
      // The truncated hash is the first 16 of the 32 digest bytes, so the same vector checks it
      // too.
      EXPECT_EQ(vec(truncated_hash(msg)), Bytes(expected.begin(), expected.begin() + 16));
    }
  }
}

TEST(Vectors, Md5Rfc1321) {
  const auto records = read_vector_file("hashes/MD5/rfc-1321.txt");
  ASSERT_FALSE(records.empty());
  // These records need a Len field as well, because nist_message reads it to recognise the empty
  // message.
  for (const auto& r : records) EXPECT_EQ(md5(nist_message(r)), arr<16>(r.bytes("MD")));
}

}  // namespace
}  // namespace cvn::crypto::vectors_test
