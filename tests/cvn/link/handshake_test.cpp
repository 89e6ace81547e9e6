// Handshake payload codecs, link ids, key derivation and link encryption: the pieces resources
// and channels build on. Keys are checked against an independent derivation in Python.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cvn/crypto/sha.hpp"
#include "cvn/link/encryption.hpp"
#include "cvn/link/handshake.hpp"
#include "cvn/link/key_derivation.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

namespace cvn::link::handshake_test {
namespace {

using cvn::test::trimmed;

using platform::hex::encode;

// Builds the request layout by hand: 32 bytes of X25519 key, 32 bytes of Ed25519 key, then the
// trailer. Three trailer bytes make 67 in total.
Bytes request_of(const EphemeralKeys& k, std::initializer_list<std::uint8_t> trailer) {
  Bytes r(k.x25519_public.begin(), k.x25519_public.end());
  r.insert(r.end(), k.ed25519_public.begin(), k.ed25519_public.end());
  r.insert(r.end(), trailer);
  return r;
}

// Repeats one byte 16 times, so two different values give two different destinations without any
// keys.
wire::DestHash dest_of(std::uint8_t v) {
  std::array<std::uint8_t, 16> b{};
  b.fill(v);
  return wire::DestHash(b);
}

TEST(LinkRequestUnpack, LengthsAndSignalling) {
  struct Case {
    std::size_t length;
    std::array<std::uint8_t, 3> trailer;  // used for 67-byte payloads
    std::string error;                    // empty: accepted
    std::uint32_t mtu;
    std::uint8_t mode;
  };
  // The trailer is a big-endian 24-bit number with the mode in the top 3 bits and the MTU in the
  // low 21. 0x20 0x01 0xF4 is mode 1 and 0x1F4 = 500; 0x3F 0xFF 0xFF is mode 1 and the largest
  // MTU, 2097151. Without a trailer the result is MTU 500 and mode 1.
  const Case cases[] = {
      {10, {}, "handshake data too short", 0, 0},
      {63, {}, "handshake data too short", 0, 0},
      {65, {}, "invalid handshake data length: 65", 0, 0},
      {66, {}, "invalid handshake data length: 66", 0, 0},
      {68, {}, "invalid handshake data length: 68", 0, 0},
      {64, {}, "", 500, 1},
      {67, {0x20, 0x01, 0xF4}, "", 500, 1},
      {67, {0x00, 0x01, 0xF4}, "", 500, 0},  // mode 0 parses; the responder refuses it later
      {67, {0x20, 0x00, 0x00}, "", 0, 1},    // a signalled 0 stays 0 here
      {67, {0x20, 0x01, 0xF3}, "invalid Link MTU 499; expected zero or 500..=2097151", 0, 0},
      {67, {0x3F, 0xFF, 0xFF}, "", 0x1FFFFF, 1},
  };
  for (const auto& c : cases) {
    Bytes payload(c.length);
    // Each key byte holds its own offset, so the checks below on values 31 and 32 prove that the
    // split between the two keys falls at byte 32.
    for (std::size_t i = 0; i < std::min<std::size_t>(c.length, 64); ++i) payload[i] = static_cast<std::uint8_t>(i);
    if (c.length == 67) std::copy(c.trailer.begin(), c.trailer.end(), payload.begin() + 64);
    auto r = LinkRequestData::unpack(payload);
    SCOPED_TRACE(c.length);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->mtu, c.mtu);
    EXPECT_EQ(r->mode, c.mode);
    EXPECT_EQ(r->x25519_public[31], 31);
    EXPECT_EQ(r->ed25519_public[0], 32);
  }
  // Below 64 bytes the error kind is TooShort; from 64 up, a length other than 64 or 67 is
  // InvalidLength.
  EXPECT_TRUE(LinkRequestData::unpack(Bytes(66)).error().is<HandshakeError::InvalidLength>());
  EXPECT_TRUE(LinkRequestData::unpack(Bytes(10)).error().is<HandshakeError::TooShort>());
}

TEST(LinkProofCodec, PackUnpackAndLengths) {
  LinkProofData d;
  for (std::size_t i = 0; i < 64; ++i) d.signature[i] = static_cast<std::uint8_t>(i);
  d.x25519_public.fill(0xAB);
  // The MTU and mode of d are not set here, so the trailer checked next comes from the defaults:
  // mode 1, MTU 500. It sits at offset 96, after 64 bytes of signature and 32 of key.
  const auto packed = LinkProofData::pack(d);
  EXPECT_EQ(Bytes(packed.end() - 3, packed.end()), (Bytes{0x20, 0x01, 0xF4}));
  auto back = LinkProofData::unpack(packed);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->signature, d.signature);
  EXPECT_EQ(back->x25519_public, d.x25519_public);
  EXPECT_EQ(back->mtu, 500u);
  EXPECT_EQ(back->mode, 1);

  // Without its trailer the proof is still complete, and the missing values are filled in as MTU
  // 500 and mode 1.
  auto legacy = LinkProofData::unpack(ByteSpan(packed).first(96));
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->mtu, 500u);
  EXPECT_EQ(legacy->mode, 1);

  for (std::size_t bad : {0u, 95u}) {
    EXPECT_TRUE(LinkProofData::unpack(Bytes(bad)).error().is<HandshakeError::TooShort>()) << bad;
  }
  // 97 and 98 are an incomplete trailer and 100 is one byte too many; only 96 and 99 are accepted.
  for (std::size_t bad : {97u, 98u, 100u}) {
    auto e = LinkProofData::unpack(Bytes(bad));
    ASSERT_TRUE(e.error().is<HandshakeError::InvalidLength>()) << bad;
    EXPECT_EQ(e.error().message(), "invalid handshake data length: " + std::to_string(bad));
  }
}

TEST(LinkId, SignallingDoesNotChangeIdAndBothFormulasAgree) {
  const auto keys = EphemeralKeys::generate();
  const auto dest = dest_of(0x5A);
  const Bytes full = request_of(keys, {0x20, 0x01, 0xF4});
  const Bytes legacy(full.begin(), full.begin() + 64);
  const auto id = compute_link_id(dest, full);
  // The id must depend on the 64 key bytes and the destination, not on the trailer, or ends that
  // send and omit it would disagree on the link.
  EXPECT_EQ(id, compute_link_id(dest, legacy));
  EXPECT_NE(id, compute_link_id(dest_of(0x5B), full));

  // The transport hashes the packet it sees; for a link request to a single destination with
  // context None, forwarded or not, both give the same id.
  wire::PacketHeader h;
  h.packet_type = wire::PacketType::LinkRequest;
  h.destination_type = 0;
  h.context = wire::PacketContext::None;
  h.destination_hash = dest.bytes;
  // compute_link_id is not given a hop count, so a non-zero one here has to leave the id as it is.
  h.hops = 3;
  Bytes raw = h.pack();
  raw.insert(raw.end(), full.begin(), full.end());
  EXPECT_EQ(wire::hash::link_id_from_raw(raw, wire::HeaderType::Header1), id);
  // A transport id moves the packet to the Header2 layout. The header type has to be passed along
  // so that the hash skips those 16 bytes.
  h.transport_id = std::array<std::uint8_t, 16>{};
  h.transport_type = 1;
  Bytes forwarded = h.pack();
  forwarded.insert(forwarded.end(), full.begin(), full.end());
  EXPECT_EQ(wire::hash::link_id_from_raw(forwarded, wire::HeaderType::Header2), id);
}

TEST(LinkKeysDerive, BothEndsAgreeAndMatchIndependentDerivation) {
  const auto a = EphemeralKeys::generate();
  const auto b = EphemeralKeys::generate();
  const auto id = compute_link_id(dest_of(1), request_of(a, {0x20, 0x01, 0xF4}));
  for (std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{1}}) {
    SCOPED_TRACE(int(mode));
    auto ab = LinkKeys::derive(a.x25519, b.x25519_public, id, mode);
    // One end goes through derive and the other through perform_handshake, so this also checks
    // that both entry points produce the same key.
    auto ba = perform_handshake(b.x25519, a.x25519_public, id, mode);
    ASSERT_TRUE(ab.has_value());
    ASSERT_TRUE(ba.has_value());
    // Mode 1 uses two 32-byte halves and mode 0 two 16-byte halves.
    const std::size_t half = mode == 1 ? 32 : 16;
    EXPECT_EQ(ab->first_half().size(), half);
    EXPECT_EQ(ab->second_half().size(), half);
    EXPECT_TRUE(std::ranges::equal(ab->token_key(), ba->token_key()));

    // The script gets one secret, the other end's public key, the link id and the mode, and prints
    // both halves as one hex string.
    auto py = test::run_python("link_crosscheck.py", "derive " + encode(a.x25519.secret_bytes()) + " " +
                                                         encode(b.x25519_public) + " " + encode(id.bytes) + " " +
                                                         std::to_string(mode));
    ASSERT_EQ(py.exit_code, 0) << py.output;
    EXPECT_EQ(trimmed(py.output), encode(ab->first_half()) + encode(ab->second_half()));
  }
  // A different link id salts a different key.
  auto other = LinkKeys::derive(a.x25519, b.x25519_public, compute_link_id(dest_of(2), Bytes(64)), 1);
  auto same = LinkKeys::derive(a.x25519, b.x25519_public, id, 1);
  EXPECT_FALSE(std::ranges::equal(other->token_key(), same->token_key()));
}

TEST(LinkKeysDerive, RefusesOtherModesAndWeakPeerValues) {
  const auto a = EphemeralKeys::generate();
  const wire::LinkId id;
  // The key agreement itself would work here, so the refusal can only come from the mode.
  auto bad = LinkKeys::derive(a.x25519, a.x25519_public, id, 2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unsupported encryption mode: 2");

  // The all-zero value has small order: the agreement would be all zeros.
  auto weak = LinkKeys::derive(a.x25519, crypto::X25519PublicKey{}, id, 1);
  ASSERT_FALSE(weak.has_value());
  // A refused agreement is reported as HkdfFailed, and HandshakeError puts its own prefix in front
  // of that message.
  EXPECT_TRUE(weak.error().is<LinkKeyError::HkdfFailed>());
  EXPECT_EQ(HandshakeError(HandshakeError::KeyDerivation{weak.error()}).message(),
            "key derivation failed: HKDF key derivation failed");
}

TEST(LinkEncryption, RoundTripAndEveryTamperRefused) {
  const auto a = EphemeralKeys::generate();
  const auto b = EphemeralKeys::generate();
  for (std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{1}}) {
    auto keys = LinkKeys::derive(a.x25519, b.x25519_public, wire::LinkId{}, mode).value();
    // The lengths sit on both sides of a block edge; 431 is the largest plaintext for MTU 500.
    for (std::size_t n : {0u, 1u, 15u, 16u, 431u}) {
      Bytes plain(n, 0x42);
      auto token = link_encrypt(keys, plain);
      ASSERT_TRUE(token.has_value());
      // 16 bytes lead, 32 trail, and the padding adds at least one byte. So 15 bytes give a
      // 64-byte token, 16 give 80 and 431 give 480.
      EXPECT_EQ(token->size(), 16 + 16 * (n / 16 + 1) + 32);
      EXPECT_EQ(link_decrypt(keys, *token).value(), plain);
      // One position in each part of the token: the leading 16 bytes, the first ciphertext block
      // and the trailing 32 bytes. The error is the same for all three, so it does not tell which
      // part was damaged.
      for (std::size_t pos : {std::size_t{0}, std::size_t{16}, token->size() - 1}) {
        Bytes bad = *token;
        bad[pos] ^= 0x01;
        auto r = link_decrypt(keys, bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "decryption failed");
      }
      // Cutting a whole block keeps the length a multiple of 16, so a check of the block size
      // alone would not catch it.
      EXPECT_FALSE(link_decrypt(keys, ByteSpan(*token).first(token->size() - 16)).has_value());
    }
    // A copy decrypts what the original encrypted; a key of the other mode does not.
    auto copy = keys.clone();
    EXPECT_EQ(link_decrypt(copy, link_encrypt(keys, Bytes{1, 2, 3}).value()).value(), (Bytes{1, 2, 3}));
  }
  auto k0 = LinkKeys::derive(a.x25519, b.x25519_public, wire::LinkId{}, 0).value();
  auto k1 = LinkKeys::derive(a.x25519, b.x25519_public, wire::LinkId{}, 1).value();
  EXPECT_FALSE(link_decrypt(k0, link_encrypt(k1, Bytes{9}).value()).has_value());

  // Halves of unequal length are never used as a token key.
  LinkKeys odd(Bytes(16, 1), Bytes(48, 2));
  EXPECT_EQ(link_encrypt(odd, Bytes{1}).error(), LinkCryptoError::EncryptionFailed);
}

}  // namespace
}  // namespace cvn::link::handshake_test
