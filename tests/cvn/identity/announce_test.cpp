// Announce data: length checks, exact round trips, wire times, every signed field, the binding and
// collision checks, and announces exchanged with an independent Ed25519 implementation (Python nacl).
#include <gtest/gtest.h>

#include "cvn/crypto/random.hpp"
#include "cvn/identity/announce.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/support.hpp"

namespace cvn::identity::announce_test {
namespace {

using cvn::test::trimmed;

namespace hex = platform::hex;
namespace log = platform::log;

// Follows announce data along its whole path: `create_at` signs it, `pack` lays it out as bytes,
// `unpack` splits those again, `verify_signature` returns the announcer's identity, and
// `validate_destination_binding` ties that identity to the destination. The payload does not say
// whether it holds a ratchet, so the caller has to give `unpack` the same flag that was used when
// packing. Most tests start from a sound announce, change one thing between two of these steps and
// check which step refuses it. The last test runs both directions against a Python script, so an
// error shared by signing and verifying here would still show.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Fixes the wire time so that tests do not depend on the clock. `id` must hold a private key, or
// there is no value to return.
AnnounceData make_announce(const Identity& id, std::string_view name, std::optional<Bytes> app,
                           std::optional<crypto::X25519PublicKey> ratchet) {
  return AnnounceData::create_at(id, name, std::move(app), ratchet, 1'700'000'000).value();
}

TEST(AnnounceUnpack, LengthBoundsAndTheirTexts) {
  struct Case {
    std::size_t size;
    bool flag;
    std::optional<std::string> error;
  };
  // 148 is 64 bytes of public key, 10 of name hash, 10 of random hash and 64 of signature. A
  // ratchet adds 32, so 179 bytes are one short of 180 when the flag is set, while the text names
  // 148 in both cases.
  for (const auto& c : std::vector<Case>{{147, false, "announce data too short: 147 bytes (minimum 148)"},
                                         {170, true, "announce data too short: 170 bytes (minimum 148)"},
                                         {179, true, "announce data too short: 179 bytes (minimum 148)"},
                                         {0, false, "announce data too short: 0 bytes (minimum 148)"},
                                         {148, false, std::nullopt},
                                         {180, true, std::nullopt}}) {
    SCOPED_TRACE(c.size);
    // Random bytes will do, because unpacking only splits by length and leaves the signature to
    // `verify_signature`.
    const Bytes payload = crypto::random_bytes(c.size);
    auto r = AnnounceData::unpack(payload, c.flag);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), *c.error);
      EXPECT_EQ(std::get<AnnounceError::TooShort>(r.error().variant()).length, c.size);
    } else {
      ASSERT_TRUE(r.has_value());
      // At exactly the minimum length nothing follows the signature, which reads as absent app
      // data rather than empty.
      EXPECT_FALSE(r->app_data.has_value());
      EXPECT_EQ(r->ratchet.has_value(), c.flag);
      EXPECT_EQ(r->pack(), payload);
    }
  }
}

TEST(AnnounceUnpack, PackGivesTheSameBytesBack) {
  const auto id = Identity::generate();
  const crypto::X25519PublicKey ratchet = crypto::X25519PrivateKey::generate().public_key();
  for (bool with_ratchet : {false, true}) {
    // Empty but present app data is left out on purpose: it adds no bytes, so it would come back
    // as absent and the comparison with `a` would fail.
    for (std::optional<Bytes> app : {std::optional<Bytes>(), std::optional<Bytes>(bytes_of("x")),
                                     std::optional<Bytes>(Bytes(500, 0xAA))}) {
      auto a = make_announce(id, "app.x", app, with_ratchet ? std::optional(ratchet) : std::nullopt);
      const Bytes packed = a.pack();
      // With 500 bytes of app data this gives 648 without a ratchet and 680 with one.
      EXPECT_EQ(packed.size(), (with_ratchet ? 180u : 148u) + (app ? app->size() : 0));
      auto back = AnnounceData::unpack(packed, with_ratchet).value();
      EXPECT_EQ(back, a);
      EXPECT_EQ(back.pack(), packed);
      // Layout: the signature sits right after the random hash or the ratchet.
      const std::size_t sig_at = with_ratchet ? 116 : 84;
      // 64 + 10 + 10 = 84 bytes come before the signature, and a ratchet puts 32 more in front of
      // it, giving 116.
      EXPECT_TRUE(std::equal(a.signature.begin(), a.signature.end(), packed.begin() + static_cast<std::ptrdiff_t>(sig_at)));
    }
  }
}

TEST(AnnounceCreate, WireTimesAndSigningKey) {
  const auto id = Identity::generate();
  // The limit is 2^40, so one less sets all 40 bits and the five time bytes, which follow five
  // others in the random hash, are all 0xFF.
  auto top = AnnounceData::create_at(id, "n", std::nullopt, std::nullopt, kWireTimeLimit - 1).value();
  EXPECT_TRUE(std::all_of(top.random_hash.begin() + 5, top.random_hash.end(), [](auto b) { return b == 0xFF; }));
  auto zero = AnnounceData::create_at(id, "n", std::nullopt, std::nullopt, 0).value();
  EXPECT_TRUE(std::all_of(zero.random_hash.begin() + 5, zero.random_hash.end(), [](auto b) { return b == 0; }));
  // Five different byte values show the order: the most significant byte comes first.
  auto some = AnnounceData::create_at(id, "n", std::nullopt, std::nullopt, 0x0102030405).value();
  EXPECT_EQ(Bytes(some.random_hash.begin() + 5, some.random_hash.end()), (Bytes{1, 2, 3, 4, 5}));

  auto over = AnnounceData::create_at(id, "n", std::nullopt, std::nullopt, kWireTimeLimit);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "announce wire time exceeds 40-bit field: 1099511627776");

  auto now = AnnounceData::create(id, "n", Bytes{}, std::nullopt).value();
  EXPECT_EQ(now.app_data, Bytes{}) << "supplied empty app data stays present";
  std::uint64_t t = 0;
  // Rebuilds the time from bytes 5 to 9, most significant first. The shift binds tighter than the
  // `|`, so each step is (t << 8) | byte; bytes 1, 2, 3, 4, 5 would give 0x0102030405.
  for (int i = 5; i < 10; ++i) t = t << 8 | now.random_hash[i];
  // A loose lower bound: enough to show that `create` takes wall time in seconds, without tying
  // the test to the moment it runs.
  EXPECT_GT(t, 1'600'000'000u);

  auto unsigned_attempt = AnnounceData::create_at(Identity::from_public_key(id.get_public_key()).value(), "n",
                                                  std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(unsigned_attempt.has_value());
  EXPECT_EQ(unsigned_attempt.error().message(), "identity has no private key for signing");
}

TEST(AnnounceVerify, EverySignedByteCounts) {
  const auto id = Identity::generate();
  const crypto::X25519PublicKey ratchet = crypto::X25519PrivateKey::generate().public_key();
  const auto a = make_announce(id, "app.signed", bytes_of("application data"), ratchet);
  // The destination hash is part of the signed data but not of the payload, so the verifier has to
  // supply it.
  const wire::DestHash dest = Destination::hash_from_name_and_identity("app.signed", id.hash());
  auto ok = a.verify_signature(dest);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->hash(), id.hash());
  // The identity is rebuilt from the public key carried in the announce, so it can check
  // signatures but not make them.
  EXPECT_FALSE(ok->has_private_key());

  // With a ratchet the offsets are: 0 to 63 public key, 64 to 73 name hash, 74 to 83 random hash,
  // 84 to 115 ratchet, 116 to 179 signature, and app data from 180.
  const Bytes packed = a.pack();
  // One byte in each field: X25519 half, Ed25519 half, name hash, random hash (random and time
  // parts), ratchet, signature R and S, app data.
  for (std::size_t at : std::vector<std::size_t>{0, 40, 64, 74, 83, 84, 115, 116, 179, 180, packed.size() - 1}) {
    SCOPED_TRACE(at);
    Bytes damaged = packed;
    damaged[at] ^= 0x01;
    // Unpacking still succeeds because the length is unchanged. Damage to byte 0, in the X25519
    // half, fails too: that half plays no part in the Ed25519 check itself but is covered by the
    // signed data.
    auto r = AnnounceData::unpack(damaged, true).value().verify_signature(dest);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<AnnounceError::BadSignature>());
    EXPECT_EQ(r.error().message(), "signature verification failed");
  }
  wire::DestHash other = dest;
  other.bytes[15] ^= 0x80;
  EXPECT_TRUE(a.verify_signature(other).error().is<AnnounceError::BadSignature>());
  // Dropping the app data or the ratchet changes the signed data too.
  AnnounceData no_app = a;
  no_app.app_data.reset();
  EXPECT_FALSE(no_app.verify_signature(dest).has_value());
  AnnounceData no_ratchet = a;
  no_ratchet.ratchet.reset();
  EXPECT_FALSE(no_ratchet.verify_signature(dest).has_value());
}

TEST(AnnounceVerify, UnusableEd25519KeysFailAsBadSignature) {
  auto a = make_announce(Identity::generate(), "n", std::nullopt, std::nullopt);
  // The Ed25519 key is the second half of the 64 bytes, from offset 32.
  std::fill(a.public_key.begin() + 32, a.public_key.end(), 0);
  a.public_key[32] = 1;  // the small-order identity point
  std::fill(a.signature.begin(), a.signature.end(), 0);
  a.signature[0] = 1;  // R = identity point, S = 0: "valid" for every message under a lax check
  // The key is accepted here, so the refusal has to come from `verify_signature`.
  const auto announcer = Identity::from_public_key(a.public_key).value();
  // Derived from the altered key, so the destination matches the announce and cannot be the reason
  // for the failure.
  const wire::DestHash dest = Destination::hash_from_name_hash(a.name_hash, announcer.hash());
  auto r = a.verify_signature(dest);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<AnnounceError::BadSignature>());
}

TEST(AnnounceBinding, RefusesForeignDestinationsAndChangedKeys) {
  const auto victim = Identity::generate();
  const auto attacker = Identity::generate();
  const wire::DestHash victim_dest = Destination::hash_from_name_and_identity("bank.service", victim.hash());

  // The attacker signs an announce naming the victim's destination with its own key: the
  // signature holds, the binding does not.
  AnnounceData forged = make_announce(attacker, "bank.service", std::nullopt, std::nullopt);
  {
    Bytes signed_data;
    // `make_announce` signed for the signer's own destination, so the signed data is built again
    // with the other hash in front; the result goes into the last argument.
    announce::signed_data_into(victim_dest, forged.public_key, forged.name_hash, forged.random_hash, forged.ratchet,
                               forged.app_data, signed_data);
    forged.signature = attacker.sign(signed_data).value();
  }
  // Passes because the signature is checked against the key that the announce itself carries. A
  // valid signature alone therefore says nothing about who owns the destination.
  auto announcer = forged.verify_signature(victim_dest);
  ASSERT_TRUE(announcer.has_value());
  log::MemorySink sink;
  auto mismatch = forged.validate_destination_binding(victim_dest, *announcer);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "destination hash mismatch");
  auto rec = sink.find("announce: destination hash mismatch");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->level, log::Level::Trace);
  // `actual` is the hash that the caller passed in; `expected` is the one worked out from the
  // announce's name hash and the announcer's identity.
  EXPECT_EQ(rec->field("actual"), victim_dest.to_hex());
  EXPECT_EQ(rec->field("expected"), Destination::hash_from_name_and_identity("bank.service", attacker.hash()).to_hex());
  EXPECT_EQ(rec->field("identity_hash"), attacker.hash().to_hex());
  EXPECT_EQ(rec->field("name_hash"), hex::encode(forged.name_hash));

  // An honest announce binds; against a different known key for the same destination it is a collision.
  const auto honest = make_announce(victim, "bank.service", std::nullopt, std::nullopt);
  const auto honest_id = honest.verify_signature(victim_dest).value();
  // Without a known key only the destination hash is compared; the third argument of the next call
  // adds the comparison of keys.
  EXPECT_TRUE(honest.validate_destination_binding(victim_dest, honest_id).has_value());
  EXPECT_TRUE(honest.validate_destination_binding(victim_dest, honest_id, victim.get_public_key()).has_value());
  // First and last byte of the X25519 half, then of the Ed25519 half, so a comparison that covered
  // just one half would be caught.
  for (std::size_t at : {0u, 31u, 32u, 63u}) {
    PublicKeyBytes known = victim.get_public_key();
    known[at] ^= 0x01;
    auto collision = honest.validate_destination_binding(victim_dest, honest_id, known);
    ASSERT_FALSE(collision.has_value());
    EXPECT_EQ(collision.error().message(), "hash collision detected for destination");
  }
  auto err = sink.find(
      "announce has valid signature and destination hash, but public key differs from already known key — possible "
      "hash collision attack, rejecting");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->level, log::Level::Error);
  EXPECT_EQ(err->field("dest"), victim_dest.to_hex());
}

TEST(AnnounceVerify, TraceEventDescribesTheSignedData) {
  const auto id = Identity::generate();
  const auto a = make_announce(id, "n", bytes_of("abc"), std::nullopt);
  const wire::DestHash dest = Destination::hash_from_name_and_identity("n", id.hash());
  // Must exist before the call below, since the event is logged during verification.
  log::MemorySink sink(log::Level::Trace);
  ASSERT_TRUE(a.verify_signature(dest).has_value());
  auto rec = sink.find("announce: verifying signature");
  ASSERT_TRUE(rec.has_value());
  Bytes signed_data;
  // Builds the signed data again from the fields, so the expected values do not come from the log
  // record under test.
  announce::signed_data_into(dest, a.public_key, a.name_hash, a.random_hash, a.ratchet, a.app_data, signed_data);
  // Destination hash, public key, name hash, random hash and "abc" make 103 bytes. The signature
  // is not part of them, and there is no ratchet.
  EXPECT_EQ(signed_data.size(), 16u + 64 + 10 + 10 + 3);
  EXPECT_EQ(rec->field("signed_data_len"), std::to_string(signed_data.size()));
  EXPECT_EQ(rec->field("signed_data_head"), hex::encode(ByteSpan(signed_data).first(32)));
  // The last 16 of 103 bytes start at offset 87: three bytes of name hash, ten of random hash and
  // the three of "abc".
  EXPECT_EQ(rec->field("signed_data_tail"), hex::encode(ByteSpan(signed_data).last(16)));
  EXPECT_EQ(rec->field("identity_hash"), id.hash().to_hex());
}

TEST(AnnounceCrossCheck, ExchangedWithPythonNacl) {
  const auto id = Identity::generate();
  const crypto::X25519PublicKey ratchet = crypto::X25519PrivateKey::generate().public_key();
  const std::string name = "epistra.delivery";
  for (bool with_ratchet : {false, true}) {
    for (bool with_app : {false, true}) {
      SCOPED_TRACE(std::to_string(with_ratchet) + std::to_string(with_app));
      // The control bytes at the end show that app data is handled as raw bytes, not as text.
      const std::optional<Bytes> app = with_app ? std::optional<Bytes>(bytes_of("hello \x01\x02")) : std::nullopt;
      const std::optional<crypto::X25519PublicKey> r = with_ratchet ? std::optional(ratchet) : std::nullopt;
      // Handed to the script because the payload alone does not show whether bytes 84 to 115 are a
      // ratchet or part of the signature.
      const std::string flag = with_ratchet ? "1" : "0";

      // Built here, checked there over signed data Python assembles itself.
      const auto ours = make_announce(id, name, app, r);
      const wire::DestHash dest = Destination::hash_from_name_and_identity(name, id.hash());
      auto checked = test::run_python("announce_crosscheck.py",
                                      "verify " + dest.to_hex() + " " + hex::encode(ours.pack()) + " " + flag);
      ASSERT_EQ(checked.exit_code, 0) << checked.output;
      EXPECT_EQ(trimmed(checked.output), "valid " + id.hash().to_hex());
      Bytes damaged = ours.pack();
      // Offset 70 lies in the name hash in both layouts, so the same index serves with and without
      // a ratchet.
      damaged[70] ^= 1;
      EXPECT_EQ(test::run_python("announce_crosscheck.py",
                                 "verify " + dest.to_hex() + " " + hex::encode(damaged) + " " + flag)
                    .exit_code,
                1);

      // Built there from the same private key, validated here.
      const auto priv = id.get_private_key().value();
      // Name and app data travel as hex so that any byte survives the command line; "-" stands for
      // an absent ratchet or app data.
      auto made = test::run_python("announce_crosscheck.py",
                                   "make " + hex::encode(priv.span()) + " " + hex::encode(bytes_of(name)) +
                                       " 1700000123 " + (r ? hex::encode(*r) : std::string("-")) + " " +
                                       (app ? hex::encode(*app) : std::string("-")));
      ASSERT_EQ(made.exit_code, 0) << made.output;
      const std::string out = trimmed(made.output);
      // The script prints the destination hash, a space, then the payload, both in hex.
      const auto space = out.find(' ');
      ASSERT_NE(space, std::string::npos) << out;
      const auto their_dest = wire::DestHash::from_hex(out.substr(0, space));
      const auto their_payload = hex::decode(out.substr(space + 1));
      // Stops here if either part is not valid hex, since both are dereferenced below.
      ASSERT_TRUE(their_dest && their_payload) << out;
      EXPECT_EQ(*their_dest, dest);
      auto theirs = AnnounceData::unpack(*their_payload, with_ratchet).value();
      EXPECT_EQ(theirs.ratchet, r);
      EXPECT_EQ(theirs.app_data, app);
      auto announcer = theirs.verify_signature(*their_dest);
      ASSERT_TRUE(announcer.has_value()) << announcer.error().message();
      EXPECT_EQ(announcer->hash(), id.hash());
      EXPECT_TRUE(theirs.validate_destination_binding(*their_dest, *announcer, id.get_public_key()).has_value());
      Bytes their_damaged = *their_payload;
      // The random hash covers 74 to 83 and its time part 79 to 83, with or without a ratchet, so
      // this is the second time byte.
      their_damaged[80] ^= 1;  // the wire time
      EXPECT_FALSE(AnnounceData::unpack(their_damaged, with_ratchet).value().verify_signature(*their_dest).has_value());
    }
  }
}

}  // namespace
}  // namespace cvn::identity::announce_test
