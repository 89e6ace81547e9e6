// Identities: key forms and their errors, hashes, signatures and proofs, encryption with and
// without ratchets, weak peer values, and the identity file in its raw and record forms.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cvn/crypto/sha.hpp"
#include "cvn/crypto/token.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/test/support.hpp"

namespace cvn::identity::identity_test {
namespace {

using cvn::test::get_file;
using cvn::test::put_file;

namespace fs = std::filesystem;
namespace mp = platform::msgpack;

// Fills a buffer with start, start + 1 and so on, wrapping past 255: in seq_bytes(500), byte 254
// is 255 and byte 255 is 0. The result depends only on the arguments, so tests call it again
// instead of keeping a copy to compare with.
Bytes seq_bytes(std::size_t n, std::uint8_t start = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// Copies the private key out for comparison. EXPECT is used because gtest's ASSERT macros need a
// function returning void; it does not stop the code, so pass only an identity that holds a
// private key.
Bytes private_bytes(const Identity& id) {
  auto k = id.get_private_key();
  EXPECT_TRUE(k.has_value());
  return Bytes(k->span().begin(), k->span().end());
}

TEST(IdentityKeys, LengthErrorsCarryTheLengthGiven) {
  struct Case {
    bool is_private;
    std::size_t length;
    std::string message;
  };
  // Lengths one below and one above 64 catch a one-sided bound, and 0 covers an empty span. The
  // error must carry the given length both in its text and in its variant.
  for (const auto& c : std::vector<Case>{{true, 63, "invalid private key length: expected 64, got 63"},
                                         {true, 65, "invalid private key length: expected 64, got 65"},
                                         {true, 0, "invalid private key length: expected 64, got 0"},
                                         {false, 65, "invalid public key length: expected 64, got 65"},
                                         {false, 32, "invalid public key length: expected 64, got 32"}}) {
    SCOPED_TRACE(c.message);
    const Bytes b = seq_bytes(c.length);
    auto r = c.is_private ? Identity::from_private_key(b) : Identity::from_public_key(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    if (c.is_private) {
      // std::get throws if the variant holds another alternative, so this line also checks the
      // kind of error.
      EXPECT_EQ(std::get<IdentityError::InvalidPrivateKeyLength>(r.error().variant()).length, c.length);
    } else {
      EXPECT_EQ(std::get<IdentityError::InvalidPublicKeyLength>(r.error().variant()).length, c.length);
    }
  }
}

TEST(IdentityKeys, PrivateKeyHalvesAndHashAgreeWithThePublicForm) {
  const Bytes priv = seq_bytes(64);
  auto full = Identity::from_private_key(priv).value();
  EXPECT_TRUE(full.has_private_key());
  EXPECT_EQ(private_bytes(full), priv);
  const PublicKeyBytes pub = full.get_public_key();
  // The halves are the X25519 and Ed25519 public keys of the two private halves.
  EXPECT_TRUE(std::equal(pub.begin(), pub.begin() + 32, full.x25519_public_key().begin()));
  // Bytes 32 to 63 of the private key are the Ed25519 half. Deriving its public key here, apart
  // from Identity, would expose swapped or overlapping halves.
  EXPECT_EQ(crypto::Ed25519PrivateKey::from_bytes(std::span<const std::uint8_t, 32>(priv.data() + 32, 32))
                .public_key()
                .to_bytes(),
            full.ed25519_public_key().to_bytes());
  // The hash covers all 64 public bytes, both halves together, which is why an identity built from
  // the public key alone reaches the same value below.
  const auto expected_hash = crypto::truncated_hash(pub);
  EXPECT_EQ(full.hash().bytes, expected_hash);

  auto pub_only = Identity::from_public_key(pub).value();
  EXPECT_FALSE(pub_only.has_private_key());
  EXPECT_EQ(pub_only.hash(), full.hash());
  EXPECT_FALSE(pub_only.get_private_key().has_value());
  EXPECT_FALSE(pub_only.get_signing_key().has_value());
  EXPECT_EQ(full.get_signing_key()->public_key(), full.ed25519_public_key());
}

TEST(IdentitySignatures, SignVerifyAndProofs) {
  const auto id = Identity::generate();
  const auto pub_only = Identity::from_public_key(id.get_public_key()).value();
  const Bytes data = seq_bytes(100);
  const auto sig = id.sign(data).value();
  EXPECT_TRUE(pub_only.verify(data, sig));
  Bytes other = data;
  // One flipped bit in the middle of the message is enough to make the signature fail.
  other[50] ^= 1;
  EXPECT_FALSE(pub_only.verify(other, sig));
  // A signature one byte short of 64 must give a plain false rather than be read past its end.
  EXPECT_FALSE(pub_only.verify(data, ByteSpan(sig).first(63)));
  EXPECT_FALSE(pub_only.sign(data).has_value());

  const Bytes packet_hash = seq_bytes(32, 0x40);
  // The flag picks the form: false puts the 32-byte packet hash before the 64-byte signature, 96
  // bytes in all, and true gives the signature alone.
  auto explicit_proof = id.prove(packet_hash, false).value();
  auto implicit_proof = id.prove(packet_hash, true).value();
  ASSERT_EQ(explicit_proof.size(), 96u);
  ASSERT_EQ(implicit_proof.size(), 64u);
  EXPECT_TRUE(std::equal(packet_hash.begin(), packet_hash.end(), explicit_proof.begin()));
  // The two proofs come from separate signing calls, so this equality relies on Ed25519 signatures
  // being deterministic: same key and message, same 64 bytes.
  EXPECT_TRUE(std::equal(implicit_proof.begin(), implicit_proof.end(), explicit_proof.begin() + 32));
  EXPECT_TRUE(pub_only.verify(packet_hash, implicit_proof));
  // Proving without a private key reports the same "decryption failed" text as a failed
  // decryption, so the message alone does not tell the two apart.
  auto refused = pub_only.prove(packet_hash, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "decryption failed");
}

TEST(IdentitySignatures, PublicKeysThatAreNotUsablePointsVerifyNothing) {
  const auto signer = Identity::generate();
  const Bytes data = seq_bytes(40);
  const auto sig = signer.sign(data).value();
  // The small-order identity point, a non-canonical encoding, and bytes off the curve.
  std::array<std::uint8_t, 32> identity_point{};
  // Little-endian y = 1, the neutral element. With it as the key A, the hash term drops out of the
  // check [S]B = R + [h]A, so a signature could hold whatever the message is.
  identity_point[0] = 1;
  std::array<std::uint8_t, 32> non_canonical{};
  non_canonical.fill(0xFF);
  // Together with the 0xFF fill this encodes 2^255 - 1, which is above the field prime 2^255 - 19,
  // so the same y also has a smaller, canonical encoding.
  non_canonical[31] = 0x7F;
  std::array<std::uint8_t, 32> off_curve{};
  off_curve[0] = 2;
  for (const auto& ed : {identity_point, non_canonical, off_curve}) {
    Bytes pub(32, 0xAB);  // any X25519 half is taken as it is
    pub.insert(pub.end(), ed.begin(), ed.end());
    auto id = Identity::from_public_key(pub);
    // Construction accepts these keys, as only verify turns them down. Code that holds an Identity
    // therefore cannot conclude that its Ed25519 half is a usable point.
    ASSERT_TRUE(id.has_value());
    EXPECT_FALSE(id->verify(data, sig));
    EXPECT_FALSE(id->verify(data, crypto::Ed25519Signature{}));
  }
}

TEST(IdentityEncryption, RoundTripsAndRefusesDamage) {
  const auto id = Identity::generate();
  const auto pub_only = Identity::from_public_key(id.get_public_key()).value();
  const auto stranger = Identity::generate();

  auto empty = pub_only.encrypt({}).value();
  // An empty message still costs 96 bytes: the 32-byte ephemeral public key and a 64-byte token.
  EXPECT_EQ(empty.size(), 96u);
  EXPECT_TRUE(id.decrypt(empty).value().empty());

  // 15, 16 and 17 straddle a 16-byte boundary, where padding mistakes would show.
  for (std::size_t n : {1u, 15u, 16u, 17u, 500u}) {
    const Bytes plain = seq_bytes(n);
    auto ct = pub_only.encrypt(plain).value();
    EXPECT_EQ(ct.size(), 32 + crypto::token::token_size(n));
    auto opened = id.decrypt_with_ratchet_id(ct, std::nullopt, false).value();
    EXPECT_EQ(opened.plaintext, plain);
    EXPECT_FALSE(opened.ratchet_id.has_value());
    EXPECT_NE(pub_only.encrypt(plain).value(), ct) << "fresh ephemeral key each time";

    Bytes damaged = ct;
    // The middle byte lies past the leading 32-byte key whenever the token is at least 32 bytes
    // long, so this damages the token and leaves the key intact.
    damaged[damaged.size() / 2] ^= 0x10;
    // Damage, the wrong identity, a missing private key, a cut inside the ephemeral key (31 bytes)
    // and a key with no token after it (32 bytes) must all end in the same error.
    for (const auto& r : {id.decrypt(damaged), stranger.decrypt(ct), pub_only.decrypt(ct),
                          id.decrypt(ByteSpan(ct).first(31)), id.decrypt(ByteSpan(ct).first(32))}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is<IdentityError::DecryptionFailed>());
      EXPECT_EQ(r.error().message(), "decryption failed");
    }
  }
}

TEST(IdentityEncryption, RatchetsOpenOnlyWhatWasSentToThem) {
  const auto id = Identity::generate();
  std::vector<crypto::X25519PrivateKey> ring;
  for (int i = 0; i < 3; ++i) ring.push_back(crypto::X25519PrivateKey::generate());
  const auto r2_pub = ring[2].public_key();
  const Bytes plain = seq_bytes(33);
  const auto to_ratchet = id.encrypt(plain, r2_pub).value();
  const auto to_identity = id.encrypt(plain).value();
  // These spans only view ring, so ring must not grow or go away while the cases are in use.
  const std::span<const crypto::X25519PrivateKey> all(ring);
  // An empty list is a different input from std::nullopt, which means no list at all; the table
  // tries both.
  const std::span<const crypto::X25519PrivateKey> none;
  // Leaves out ring[2], the one ratchet that to_ratchet was encrypted for.
  const std::span<const crypto::X25519PrivateKey> first_two = all.first(2);

  struct Case {
    const char* name;
    const Bytes* ct;
    RatchetSecrets ratchets;
    bool enforce;
    bool opens;
    bool by_ratchet;
  };
  // Listed ratchets are tried first, and the identity's own key is the fallback unless enforce is
  // set. So to_identity opens with all three ratchets listed but fails once enforced, with or
  // without a list.
  const std::vector<Case> cases = {
      {"ratchet message, its ratchet listed", &to_ratchet, all, false, true, true},
      {"ratchet message, its ratchet listed, enforced", &to_ratchet, all, true, true, true},
      {"ratchet message, empty list", &to_ratchet, none, false, false, false},
      {"ratchet message, no list", &to_ratchet, std::nullopt, false, false, false},
      {"ratchet message, other ratchets", &to_ratchet, first_two, false, false, false},
      {"identity message, ratchets fail first", &to_identity, all, false, true, false},
      {"identity message, enforced", &to_identity, all, true, false, false},
      {"identity message, enforced without list", &to_identity, std::nullopt, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = id.decrypt_with_ratchet_id(*c.ct, c.ratchets, c.enforce);
    ASSERT_EQ(r.has_value(), c.opens);
    if (!c.opens) {
      EXPECT_TRUE(r.error().is<IdentityError::DecryptionFailed>());
      continue;
    }
    EXPECT_EQ(r->plaintext, plain);
    ASSERT_EQ(r->ratchet_id.has_value(), c.by_ratchet);
    if (c.by_ratchet) {
      // The ratchet id is the leading part of the SHA-256 of the ratchet's public key; std::equal
      // compares only as many digest bytes as the id has.
      const auto digest = crypto::sha256(r2_pub);
      EXPECT_TRUE(std::equal(r->ratchet_id->begin(), r->ratchet_id->end(), digest.begin()));
      EXPECT_EQ(*r->ratchet_id, ratchet_id(r2_pub));
    }
  }
}

TEST(IdentityEncryption, WeakPeerValuesFail) {
  const auto id = Identity::generate();
  // All zeros is a small-order X25519 value: the agreement would be all zeros.
  const crypto::X25519PublicKey zero{};
  // The identity's own key is sound here, so the failure can only come from the zero ratchet key
  // passed as the target.
  auto enc = id.encrypt(seq_bytes(10), zero);
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().message(), "decryption failed");

  Bytes ct = id.encrypt(seq_bytes(10)).value();
  // The first 32 bytes are the sender's ephemeral public key; zeroing them moves the weak value to
  // the decrypting side.
  std::fill(ct.begin(), ct.begin() + 32, 0);
  auto dec = id.decrypt(ct);
  ASSERT_FALSE(dec.has_value());
  EXPECT_TRUE(dec.error().is<IdentityError::DecryptionFailed>());

  // As with the Ed25519 half, a zero X25519 half is accepted on construction and refused only when
  // encrypt uses it.
  auto weak_target = Identity::from_public_key(Bytes(64, 0));
  ASSERT_TRUE(weak_target.has_value());
  EXPECT_FALSE(weak_target->encrypt(seq_bytes(3)).has_value());
}

TEST(IdentityEncryption, CloneIsIndependentAndEquivalent) {
  // Held in an optional so that reset() can destroy the original before the copy is used. A clone
  // that borrowed the original's key storage would then be reading freed or wiped memory.
  std::optional<Identity> original = Identity::generate();
  const Identity copy = original->clone();
  const auto ct = original->encrypt(seq_bytes(20)).value();
  const auto sig = original->sign(seq_bytes(5)).value();
  const auto hash = original->hash();
  original.reset();
  EXPECT_EQ(copy.hash(), hash);
  EXPECT_EQ(copy.decrypt(ct).value(), seq_bytes(20));
  EXPECT_EQ(copy.sign(seq_bytes(5)).value(), sig);
}

TEST(IdentityFile, WritesSixtyFourBytesMode0600AndLoadsBack) {
  test::TempDir dir;
  const auto id = Identity::generate();
  const fs::path p = dir.path() / "transport_identity";
  ASSERT_TRUE(id.to_file(p.string()).has_value());
  EXPECT_EQ(get_file(p), private_bytes(id));
  EXPECT_EQ(fs::file_size(p), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so any extra
  // mode bit fails the test.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Identity::from_file(p.string()).value().hash(), id.hash());

  const fs::path pub = dir.path() / "public";
  ASSERT_TRUE(id.pub_to_file(pub.string()).has_value());
  const PublicKeyBytes expected = id.get_public_key();
  EXPECT_EQ(get_file(pub), Bytes(expected.begin(), expected.end()));

  // Without a private key the call must fail before it creates anything, hence the check that no
  // file is left behind.
  auto refused = Identity::from_public_key(expected).value().to_file((dir.path() / "nope").string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<IdentityError::DecryptionFailed>());
  EXPECT_FALSE(fs::exists(dir.path() / "nope"));

  // to_file does not create missing parent directories; the caller has to make them first.
  auto no_dir = id.to_file((dir.path() / "missing" / "id").string());
  ASSERT_FALSE(no_dir.has_value());
  ASSERT_NE(no_dir.error().io_source(), nullptr);
  EXPECT_EQ(no_dir.error().io_source()->kind(), platform::IoError::Kind::NotFound);
}

TEST(IdentityFile, AbsentAndOversizedFilesAreIoErrors) {
  test::TempDir dir;
  auto absent = Identity::from_file((dir.path() / "none").string());
  ASSERT_FALSE(absent.has_value());
  ASSERT_NE(absent.error().io_source(), nullptr);
  EXPECT_EQ(absent.error().io_source()->kind(), platform::IoError::Kind::NotFound);
  EXPECT_EQ(absent.error().message(), "io error: No such file or directory (os error 2)");

  const fs::path big = dir.path() / "big";
  // One byte over the 4096-byte limit. The size error must win over the key length error that the
  // same content would otherwise give.
  put_file(big, Bytes(kIdentityFileLimit + 1, 0x11));
  auto oversized = Identity::from_file(big.string());
  ASSERT_FALSE(oversized.has_value());
  EXPECT_EQ(oversized.error().message(), "io error: file exceeds 4096-byte limit");
}

// Encodes the bytes as a MessagePack array of integers, the other way besides bin that a record
// may hold its key.
Bytes int_array(ByteSpan b) {
  mp::Writer w;
  w.array_header(static_cast<std::uint32_t>(b.size()));
  for (auto v : b) w.uint64(v);
  return w.take();
}

TEST(IdentityFile, RecordFormsLoadToTheSameIdentity) {
  const auto id = Identity::generate();
  const Bytes key = private_bytes(id);
  // raw() splices in a value that is already encoded, so one helper serves both the bin and the
  // integer form.
  auto map_of = [](ByteSpan encoded_value) {
    mp::Writer w;
    w.map_header(1).str("private_key").raw(encoded_value);
    return w.take();
  };
  auto array_of = [](ByteSpan encoded_value) {
    mp::Writer w;
    // The key is found by position, as the first element; the second is there to show that further
    // elements are passed over.
    w.array_header(2).raw(encoded_value).str("ignored");
    return w.take();
  };
  const Bytes bin = mp::Writer().bin(key).take();
  const Bytes ints = int_array(key);
  Bytes trailing = map_of(bin);
  // 0xC1 is the one byte MessagePack never assigns, so a loader that went on parsing after the
  // record would fail here.
  trailing.insert(trailing.end(), {0xC1, 0xC1, 0x00});

  mp::Writer two_fields;
  // The key comes second, so the loader has to step over an unknown field and its value to reach
  // it.
  two_fields.map_header(2).str("other").uint64(7).str("private_key").bin(key);

  test::TempDir dir;
  for (const auto& [name, content] : std::vector<std::pair<std::string, Bytes>>{
           {"raw", key}, {"map of bin", map_of(bin)}, {"map of integers", map_of(ints)},
           {"array of bin", array_of(bin)}, {"array of integers", array_of(ints)},
           {"trailing bytes", trailing}, {"map with another field", two_fields.take()}}) {
    SCOPED_TRACE(name);
    const fs::path p = dir.path() / "id";
    put_file(p, content);
    auto loaded = Identity::from_file(p.string());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->hash(), id.hash());
    EXPECT_EQ(private_bytes(*loaded), key);
  }
}

TEST(IdentityFile, ContentThatHoldsNoSixtyFourByteKeyFails) {
  const Bytes key63 = seq_bytes(63);
  mp::Writer short_record;
  short_record.map_header(1).str("private_key").bin(key63);
  Bytes big_int = int_array(seq_bytes(64));
  // The array header for 64 elements takes 3 bytes, so index 5 is the third element, with value 3.
  // Its one byte becomes 0xCD 0x01 0x00, which makes the content 3 + 64 + 2 = 69 bytes.
  big_int[5] = 0xCD;  // a uint16 (256) where a byte value belongs: not a record, read raw
  big_int.insert(big_int.begin() + 6, {0x01, 0x00});
  Bytes not_msgpack = {0xC1, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    std::string name;
    Bytes content;
    std::size_t length;
  };
  // The reported length shows which reading was used. The record is 1 + 12 + 65 = 78 bytes but
  // reports 63, the size of the key inside it; content that is no record reports its own full
  // size.
  for (const auto& c : std::vector<Case>{{"ten bytes that are not MessagePack", not_msgpack, 10},
                                         {"record with a 63-byte key", short_record.take(), 63},
                                         {"byte value out of range", big_int, big_int.size()},
                                         {"empty", {}, 0}}) {
    SCOPED_TRACE(c.name);
    auto r = Identity::from_file_content(c.content);
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<IdentityError::InvalidPrivateKeyLength>()) << r.error().message();
    EXPECT_EQ(std::get<IdentityError::InvalidPrivateKeyLength>(r.error().variant()).length, c.length);
  }
}

// The 64-byte length has to decide before any parsing. The first prefix is the sharpest case: 0x91
// 0xC4 0x3D announces a 61-byte bin, and 3 + 61 = 64, so the whole key is also a well-formed
// record with a key of the wrong length.
TEST(IdentityFile, RawKeysThatLookLikeRecordsStillLoad) {
  // Raw keys whose first bytes read as a one-element array holding a shorter bin, or an empty
  // array: no record form is 64 bytes long, so these are always raw keys.
  for (const Bytes& prefix : {Bytes{0x91, 0xC4, 0x3D}, Bytes{0x91, 0x90}, Bytes{0x81, 0xA1, 0x61, 0x01}}) {
    Bytes key = seq_bytes(64, 0x20);
    // Only the first bytes are overwritten, so the size stays 64 and the content differs from an
    // ordinary raw key in nothing but its start.
    std::copy(prefix.begin(), prefix.end(), key.begin());
    auto loaded = Identity::from_file_content(key);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(private_bytes(*loaded), key);
  }
}

}  // namespace
}  // namespace cvn::identity::identity_test
