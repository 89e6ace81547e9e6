// Ratchet rings (rotation, prepare/commit, packing, the signed ring file checked with nacl, legacy
// signatures, hostile ring files, the self-saving ring on a manual clock) and received ratchets
// (the 61-byte file read by Python's msgpack, expiry, tolerant loading and the directory sweep).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "cvn/identity/ratchet.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/test/support.hpp"
#include "freed_memory_watch.hpp"

namespace cvn::identity::ratchet_test {
namespace {

using cvn::test::get_file;
using cvn::test::put_file;
using cvn::test::trimmed;

namespace fs = std::filesystem;
namespace mp = platform::msgpack;
namespace hex = platform::hex;
using Kind = platform::IoError::Kind;

// Checks how ratchet key rings and received ratchets behave in memory and on disk. Ring tests
// rotate keys at chosen times, save them under an identity and load them back, then feed
// hand-built MessagePack files to the loader to pin the accepted forms and the error for each
// refused one. The self-saving ring sits on top of this: it prepares a rotation, saves, and
// changes its own state after the save has worked. Received ratchets go through the same pattern
// of writing, tolerant reading and refusal, plus expiry and a directory sweep. Times are seconds
// as doubles, mostly offsets from this base.
constexpr double kT = 1'700'000'000.0;

// Builds a repeatable private key whose 32 bytes all equal `v`, so a test can predict the packed
// bytes and recompute the public key that a fixture made by `packed_keys` must yield.
crypto::X25519PrivateKey key_of(std::uint8_t v) {
  std::array<std::uint8_t, 32> b{};
  b.fill(v);
  return crypto::X25519PrivateKey::from_bytes(b);
}

// The Python cross-check takes the signing public key as hex on its command line and verifies the
// ring file's signature against it.
std::string ed_public_hex(const Identity& id) { return hex::encode(id.ed25519_public_key().to_bytes()); }

// --- the ring in memory ------------------------------------------------------------------------------

TEST(RatchetRing, RotationPutsTheNewKeyFirstAndKeepsAtMost512) {
  // Fills the ring to its cap and then goes one past it. Index 0 is the newest key and the back is
  // the oldest, so eviction happens at the back.
  RatchetRing ring;
  EXPECT_FALSE(ring.current_public_key());
  const auto first = ring.rotate_at(kT);
  EXPECT_EQ(ring.current_public_key(), first);
  EXPECT_EQ(ratchet_public_bytes(ring.keys()[0].secret_bytes()), first);
  EXPECT_EQ(ring.last_rotation(), kT);
  // One key is already in the ring, so 511 more rotations bring it to exactly 512 with the first
  // key still at the back.
  for (int i = 1; i < 512; ++i) ring.rotate_at(kT + i);
  ASSERT_EQ(ring.keys().size(), 512u);
  EXPECT_EQ(ring.keys().back().public_key(), first);
  // At index 510 of 512 this key is next to last. It is noted now because the next rotation drops
  // the key behind it and makes this one the oldest.
  const auto second_oldest = ring.keys()[510].public_key();

  const auto newest = ring.rotate_at(kT + 512);
  ASSERT_EQ(ring.keys().size(), 512u);
  EXPECT_EQ(ring.keys().front().public_key(), newest);
  EXPECT_EQ(ring.keys().back().public_key(), second_oldest);
  for (const auto& k : ring.keys()) EXPECT_NE(k.public_key(), first);

  // A time that is no time is recorded as never.
  for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    // The last good time was kT + 512, so reading 0.0 afterwards shows that a bad time resets the
    // stored value rather than leaving the old one in place.
    ring.rotate_at(bad);
    EXPECT_EQ(ring.last_rotation(), 0.0);
  }
}

// Splitting a rotation in two lets a caller save the prepared ring before adopting it. The
// prepared value carries a whole ring, with the new key in front of the existing ones, and the
// live ring stays untouched until the commit.
TEST(RatchetRing, APreparedRotationChangesNothingUntilCommitted) {
  RatchetRing ring;
  ring.rotate_at(kT);
  const auto before = *ring.current_public_key();
  auto prepared = ring.prepare_rotation_at(kT + 1800);
  EXPECT_EQ(ring.keys().size(), 1u);
  EXPECT_EQ(ring.current_public_key(), before);
  EXPECT_EQ(ring.last_rotation(), kT);
  ASSERT_EQ(prepared.ring.keys().size(), 2u);
  EXPECT_EQ(prepared.ring.keys()[1].public_key(), before);

  // Copied out first because the commit takes `prepared` by move, after which its fields should
  // not be read.
  const auto expected = prepared.public_key;
  EXPECT_EQ(ring.commit_prepared_rotation(std::move(prepared)), expected);
  EXPECT_EQ(ring.current_public_key(), expected);
  EXPECT_EQ(ring.keys().size(), 2u);
  EXPECT_EQ(ring.last_rotation(), kT + 1800);
}

// Pins the packed layout byte for byte, since this byte string is what the ring signature covers.
// Any change in encoding would make existing signatures fail.
TEST(PackRatchetKeys, WritesAnArrayOfBin32AndRefusesOversizedRings) {
  std::vector<crypto::X25519PrivateKey> keys;
  keys.push_back(key_of(0xAA));
  keys.push_back(key_of(0xBB));
  auto two = pack_ratchet_keys(keys);
  ASSERT_TRUE(two);
  // 0x92 is a MessagePack array header for two elements, and 0xc4 0x20 introduces a byte string of
  // 32 bytes. Each key therefore takes 34 bytes.
  Bytes expected = {0x92, 0xc4, 0x20};
  expected.insert(expected.end(), 32, 0xAA);
  expected.insert(expected.end(), {0xc4, 0x20});
  expected.insert(expected.end(), 32, 0xBB);
  EXPECT_EQ(Bytes(two->span().begin(), two->span().end()), expected);

  while (keys.size() < 16) keys.push_back(key_of(static_cast<std::uint8_t>(keys.size())));
  auto sixteen = pack_ratchet_keys(keys);
  ASSERT_TRUE(sixteen);
  // The short array header holds at most 15 elements. With 16 keys the header grows to three
  // bytes, 0xdc and a big-endian count of 0x0010, giving 3 + 544 = 547 bytes.
  EXPECT_EQ(sixteen->size(), 3u + 16 * 34);
  EXPECT_EQ(Bytes(sixteen->span().begin(), sixteen->span().begin() + 3), (Bytes{0xdc, 0x00, 0x10}));

  while (keys.size() < 963) keys.push_back(key_of(1));
  // Packing is bounded by size, not by the 512-key cap of a ring, so 963 keys still pack.
  auto largest = pack_ratchet_keys(keys);  // 3 + 963 * 34 = 32745 bytes
  ASSERT_TRUE(largest);
  // One more key makes 3 + 964 * 34 = 32779 bytes, which is over the limit. The result is an
  // error, not a shortened ring.
  keys.push_back(key_of(1));
  auto over = pack_ratchet_keys(keys);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Kind::InvalidData);
  EXPECT_EQ(over.error().message(), "packed ratchet ring exceeds size limit");
}

// --- the ring file -----------------------------------------------------------------------------------

TEST(RatchetRingFile, SavedRingsVerifyWithNaclAndLoadBackInOrder) {
  // Runs the plain and the durable save through the same checks, because both must produce a file
  // that the loader and the Python side accept.
  test::TempDir dir;
  const Identity id = Identity::generate();
  RatchetRing ring;
  for (int i = 0; i < 3; ++i) ring.rotate_at(kT + i);
  for (bool durable : {false, true}) {
    SCOPED_TRACE(durable);
    const fs::path path = dir.path() / (durable ? "durable.ratchets" : "ratchets");
    ASSERT_TRUE(durable ? ring.save_verified_durable(path, id) : ring.save_verified(path, id));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well, so the mode must be exactly owner read
    // and write. The file holds private keys in the clear.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    auto checked = test::run_python("ratchet_crosscheck.py", "ring '" + path.string() + "' " + ed_public_hex(id));
    ASSERT_EQ(checked.exit_code, 0) << checked.output;
    // The script prints the number of keys and the hex of the newest public key, which also
    // confirms from outside that the first packed key is the current one.
    EXPECT_EQ(trimmed(checked.output), "3 " + hex::encode(*ring.current_public_key()));

    auto loaded = RatchetRing::load_verified(path, id);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_FALSE(loaded->legacy);
    // The rotation time does not survive a save: the ring rotated at kT + 2, yet it loads back
    // with 0.0. `PersistentRatchetRing` therefore rotates a reloaded ring on first use.
    EXPECT_EQ(loaded->ring.last_rotation(), 0.0);
    ASSERT_EQ(loaded->ring.keys().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(loaded->ring.keys()[i].public_key(), ring.keys()[i].public_key());

    // Someone else's identity does not vouch for it.
    auto foreign = RatchetRing::load_verified(path, Identity::generate());
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), "invalid ratchet ring signature");
  }
}

// Covers the opposite direction to the test above: Python writes and signs, and this code
// verifies.
TEST(RatchetRingFile, LoadsARingWrittenByPythonAndSignedWithTheIdentitySeed) {
  test::TempDir dir;
  const Identity id = Identity::generate();
  const auto priv = id.get_private_key().value();
  const fs::path path = dir.path() / "ratchets";
  // The 64-byte private key is split in halves, and the script receives the bytes from offset 32
  // on as the signing seed. The load below succeeds only if that half matches the identity's
  // signing public key.
  auto made = test::run_python("ratchet_crosscheck.py",
                               "make-ring '" + path.string() + "' " + hex::encode(priv.span().subspan(32)) + " 20");
  ASSERT_EQ(made.exit_code, 0) << made.output;
  auto loaded = RatchetRing::load_verified(path, id);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->ring.keys().size(), 20u);
  EXPECT_EQ(hex::encode(*loaded->ring.current_public_key()), trimmed(made.output));
}

// A ring file with the given fields, as a map or as an array.
Bytes ring_file(const std::optional<Bytes>& signature, const std::optional<Bytes>& packed,
                const std::optional<mp::Value>& last_rotation = std::nullopt, bool as_array = false) {
  // The array form has no field names, so position decides: signature, packed keys, then an
  // optional time. Both optionals must be set here, because they are dereferenced without a check.
  // In the map form a missing one just leaves its field out.
  if (as_array) {
    mp::Value::Array a{mp::Value::bin(*signature), mp::Value::bin(*packed)};
    if (last_rotation) a.push_back(*last_rotation);
    return mp::encode(mp::Value(std::move(a)));
  }
  mp::Value::Map m;
  if (signature) m.emplace_back(mp::Value("signature"), mp::Value::bin(*signature));
  if (packed) m.emplace_back(mp::Value("ratchets"), mp::Value::bin(*packed));
  if (last_rotation) m.emplace_back(mp::Value("last_rotation"), *last_rotation);
  return mp::encode(mp::Value(std::move(m)));
}

// Key number i is filled with the byte i + 1, so the first, and thus newest, key equals
// `key_of(1)`. The byte wraps for large n, which does not matter where only the count is under
// test. A `key_len` other than 32 gives keys of a wrong length.
Bytes packed_keys(std::size_t n, std::size_t key_len = 32) {
  mp::Value::Array a;
  for (std::size_t i = 0; i < n; ++i) a.push_back(mp::Value::bin(Bytes(key_len, static_cast<std::uint8_t>(i + 1))));
  return mp::encode(mp::Value(std::move(a)));
}

Bytes sig_of(const Identity& id, ByteSpan data) {
  // The result is dereferenced unchecked, so `id` must hold its private key.
  const auto s = *id.sign(data);
  return Bytes(s.begin(), s.end());
}

// The loader has to keep reading files in several shapes: map or array, loosely typed fields,
// extra bytes at the end, and the legacy signature. `legacy` tells the caller which signature
// scheme matched.
TEST(RatchetRingFile, AcceptsTheOlderFormsOfTheFile) {
  test::TempDir dir;
  const Identity id = Identity::generate();
  const Bytes packed = packed_keys(2);
  const Bytes sig = sig_of(id, packed);
  const auto newest_public = key_of(1).public_key();
  // A current signature covers the whole packed key array. The legacy one covers just the public
  // key of the newest ratchet, so it says nothing about the older keys.
  const Bytes legacy_sig = sig_of(id, newest_public);

  struct Case {
    const char* what;
    Bytes content;
    bool legacy;
  };
  Bytes with_trailing = ring_file(sig, packed, std::nullopt, false);
  // 0xc1 is never valid in MessagePack, so a loader that tried to read on past the first value
  // would fail here.
  with_trailing.insert(with_trailing.end(), {0xc1, 0x00});
  // Mixes several deviations in one file: an unknown field, the packed keys as a string, the
  // signature's name as a byte string, and its value as an array of 64 integers. Field order is
  // reversed too.
  mp::Value::Map loose{
      {mp::Value("comment"), mp::Value("skipped")},
      {mp::Value("ratchets"), mp::Value::str(std::string(packed.begin(), packed.end()))},
      {mp::Value::bin(Bytes{'s', 'i', 'g', 'n', 'a', 't', 'u', 'r', 'e'}), [&] {
         mp::Value::Array ints;
         for (auto b : sig) ints.emplace_back(b);
         return mp::Value(std::move(ints));
       }()},
  };
  const Case cases[] = {
      {"array of two", ring_file(sig, packed, std::nullopt, true), false},
      {"array of three", ring_file(sig, packed, mp::Value(5), true), false},
      {"trailing bytes", with_trailing, false},
      {"loose field types and order", mp::encode(mp::Value(std::move(loose))), false},
      {"legacy map", ring_file(legacy_sig, packed, mp::Value::f64(kT), false), true},
      {"legacy array", ring_file(legacy_sig, packed, mp::Value(1700000000), true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir.path() / "ring";
    put_file(path, c.content);
    auto loaded = RatchetRing::load_verified(path, id);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->legacy, c.legacy);
    ASSERT_EQ(loaded->ring.keys().size(), 2u);
    // The key order inside the packed array must survive whichever outer form was read, so the
    // first packed key is the current one.
    EXPECT_EQ(loaded->ring.current_public_key(), newest_public);
  }

  // The legacy signature counts only when the file carries a last rotation time.
  for (std::optional<mp::Value> last : {std::optional<mp::Value>(), std::optional<mp::Value>(mp::Value())}) {
    const fs::path path = dir.path() / "ring";
    // The two rounds leave the field out and write it as nil, and both count as no time. The same
    // signature loads in the legacy cases above once a time is present.
    put_file(path, ring_file(legacy_sig, packed, last, false));
    auto loaded = RatchetRing::load_verified(path, id);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), Kind::InvalidData);
    EXPECT_EQ(loaded.error().message(), "invalid ratchet ring signature");
  }
}

// Each file breaks one rule, and the expected text shows which check caught it. For instance,
// `sig` does not cover the 513-key array, so getting the key-count error means the count is
// checked before the signature.
TEST(RatchetRingFile, RefusesHostileRingFiles) {
  test::TempDir dir;
  const Identity id = Identity::generate();
  const Bytes packed = packed_keys(2);
  const Bytes sig = sig_of(id, packed);
  // 0x90 is an empty array, so the first byte would decode well; the load has to fail on length.
  const Bytes big_packed(kPackedRatchetRingLimit + 1, 0x90);
  // Built by hand because `ring_file` writes each field at most once. `Map` is an ordered list of
  // pairs and so can carry the same name twice.
  Bytes duplicate = mp::encode(mp::Value(mp::Value::Map{{mp::Value("signature"), mp::Value::bin(sig)},
                                                        {mp::Value("ratchets"), mp::Value::bin(packed)},
                                                        {mp::Value("signature"), mp::Value::bin(sig)}}));
  struct Case {
    const char* what;
    Bytes content;
    // The kind also selects the comparison below: InvalidData texts must match in full, while
    // Other texts need only contain the given part, as decoder errors may carry more detail around
    // it.
    Kind kind;
    std::string text;  // for Other, a part of the text
  };
  const Case cases[] = {
      {"signature of 63 bytes", ring_file(Bytes(63, 1), packed), Kind::InvalidData,
       "invalid signature length in ratchet file"},
      {"513 keys", ring_file(sig, packed_keys(513)), Kind::InvalidData,
       "ratchet ring contains 513 keys; maximum is 512"},
      {"a 31-byte key", ring_file(sig, packed_keys(3, 31)), Kind::InvalidData,
       "ratchet private key must be exactly 32 bytes"},
      {"packed keys over their bound", ring_file(sig, big_packed), Kind::InvalidData,
       "packed ratchet ring exceeds size limit"},
      {"file over its bound", Bytes(kRatchetRingFileLimit + 1, 0x90), Kind::InvalidData,
       "file exceeds 65536-byte limit"},
      {"ratchets missing", ring_file(sig, std::nullopt), Kind::Other, "missing field `ratchets`"},
      {"signature missing", ring_file(std::nullopt, packed), Kind::Other, "missing field `signature`"},
      {"signature twice", duplicate, Kind::Other, "duplicate field `signature`"},
      {"array of four", mp::encode(mp::Value(mp::Value::Array{mp::Value::bin(sig), mp::Value::bin(packed),
                                                              mp::Value(1), mp::Value(2)})),
       Kind::Other, "invalid length 4"},
      {"last rotation as text", ring_file(sig, packed, mp::Value("yesterday")), Kind::Other,
       "invalid type for field `last_rotation`"},
      {"packed keys not an array", ring_file(sig, mp::encode(mp::Value(7))), Kind::Other,
       "expected an array of byte strings"},
      {"a packed key that is a number", ring_file(sig, mp::encode(mp::Value(mp::Value::Array{mp::Value(7)}))),
       Kind::Other, "expected an array of byte strings"},
      {"packed keys cut short", ring_file(sig, Bytes(packed.begin(), packed.end() - 1)), Kind::Other,
       "truncated"},
      {"not MessagePack", Bytes{0xc1}, Kind::Other, "invalid ratchet ring file"},
      {"a number", Bytes{0x05}, Kind::Other, "expected a map or an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir.path() / "ring";
    put_file(path, c.content);
    auto loaded = RatchetRing::load_verified(path, id);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), c.kind);
    if (c.kind == Kind::Other) {
      EXPECT_NE(loaded.error().message().find(c.text), std::string::npos) << loaded.error().message();
    } else {
      EXPECT_EQ(loaded.error().message(), c.text);
    }
  }
  auto absent = RatchetRing::try_load(dir.path() / "absent");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), Kind::NotFound);
}

// A ring file that fails to decode partway has already decoded some of its keys (the packed ring
// of the file, or keys of the packed ring); those partial values are wiped before they are freed.
TEST(RatchetRingFile, APartialDecodeIsWipedBeforeItIsFreed) {
  // The check depends on seeing memory at the moment it is freed, which needs the sanitizer's
  // hook; without it the test is skipped instead of passing without proof.
  if (!test::FreedMemoryWatch::available()) GTEST_SKIP() << "needs AddressSanitizer's free hook";
  Bytes secret(32);
  // Gives 32 different byte values, starting 0xA5, 0xA8, so a chance match in unrelated freed
  // memory is very unlikely.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 13));
  // No real signature is needed: `decode_file` takes no identity, and both inputs fail while still
  // being decoded.
  const Bytes sig(64, 7);
  mp::Writer keys;
  keys.array_header(2).bin(secret).bin(secret);
  const Bytes packed = keys.take();

  // The packed keys decode, then the file ends inside `last_rotation`.
  mp::Writer outer;
  outer.map_header(3).str("signature").bin(sig).str("ratchets").bin(packed).str("last_rotation");
  Bytes cut_file = outer.take();
  // 0xcb announces a float64, which needs eight bytes, but only two follow. By then the packed
  // keys have already been read into memory.
  cut_file.insert(cut_file.end(), {0xcb, 0x41, 0xd9});
  // The file decodes; inside the packed ring the first key decodes and the second is cut short.
  Bytes cut_packed = packed;
  // Leaves 27 of the second key's 32 bytes. `ring_file` then wraps the cut array with its correct
  // new length, so the outer file is whole and the failure comes from the inner decode.
  cut_packed.resize(cut_packed.size() - 5);
  const Bytes cut_ring = ring_file(sig, cut_packed);

  for (const auto& [what, content] : {std::pair{"file cut short", cut_file}, std::pair{"packed ring cut short", cut_ring}}) {
    SCOPED_TRACE(what);
    std::size_t hits = 0;
    {
      // The watch starts after the inputs are built, and they outlive it, so freeing the test's
      // own copies of the secret cannot add hits.
      test::FreedMemoryWatch watch(secret);
      auto decoded = RatchetRing::decode_file(content);
      ASSERT_FALSE(decoded);
      EXPECT_NE(decoded.error().message().find("truncated"), std::string::npos) << decoded.error().message();
      // Read while the watch is still alive, so the count can be checked after its scope has
      // closed.
      hits = watch.hits();
    }
    EXPECT_EQ(hits, 0u);
  }
}

// Signing comes before writing: an identity made from a public key alone is refused with
// PermissionDenied by both save paths, and no file appears at the target.
TEST(RatchetRingFile, OnlyAnIdentityWithItsPrivateKeyCanSave) {
  test::TempDir dir;
  const Identity id = Identity::generate();
  auto public_only = Identity::from_public_key(id.get_public_key());
  ASSERT_TRUE(public_only);
  RatchetRing ring;
  ring.rotate_at(kT);
  const fs::path path = dir.path() / "ring";
  for (bool durable : {false, true}) {
    auto r = durable ? ring.save_verified_durable(path, *public_only) : ring.save_verified(path, *public_only);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::PermissionDenied);
    EXPECT_EQ(r.error().message(), "identity cannot sign ratchet ring");
  }
  EXPECT_FALSE(fs::exists(path));

  // A durable writer's failure comes back with its own text.
  auto missing = ring.save_verified_durable(dir.path() / "missing" / "ring", id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::Other);
  EXPECT_TRUE(missing.error().message().starts_with("durable storage NotCommitted (Io): ")) << missing.error().message();
}

// --- the self-saving ring ----------------------------------------------------------------------------

TEST(PersistentRatchetRing, RotatesOnFirstUseAndExactlyAtTheIntervalOnAManualClock) {
  test::TempDir dir;
  const Identity id = Identity::generate();
  const fs::path path = dir.path() / "ring";
  platform::ManualClock clock(kT);
  // The ring keeps its path and reads time from the injected clock, so the interval can be tested
  // to the millisecond without waiting.
  PersistentRatchetRing ring(RatchetRing(), path.string(), clock);

  auto first = ring.ensure_current(id);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(ring.ring().keys().size(), 1u);
  EXPECT_EQ(ring.ring().last_rotation(), kT);
  // `ensure_current` must have saved before it returned, so that a key handed to the caller can
  // also be found in the file.
  auto on_disk = RatchetRing::load_verified(path, id);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->ring.current_public_key(), *first);

  // One millisecond short of the 1800-second interval keeps the key; at exactly 1800 seconds it is
  // replaced, so the bound is inclusive.
  clock.set_wall(kT + 1799.999);
  EXPECT_EQ(ring.ensure_current(id), *first);
  EXPECT_EQ(ring.ring().keys().size(), 1u);

  clock.set_wall(kT + 1800);
  auto second = ring.ensure_current(id);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(ring.ring().keys().size(), 2u);
  EXPECT_EQ(ring.ring().last_rotation(), kT + 1800);
  EXPECT_EQ(RatchetRing::load_verified(path, id)->ring.keys().size(), 2u);

  // A clock that went back never rotates a ring that has a key.
  clock.set_wall(kT);
  EXPECT_EQ(ring.ensure_current(id), *second);
  EXPECT_EQ(ring.ring().keys().size(), 2u);
}

// Uses the variants that take an explicit time. After a rotation at 1000, the time 2799 is 1799
// seconds on and keeps the key, while 2800 reaches the interval and rotates.
TEST(PersistentRatchetRing, RotationTimesFollowTheLastRotation) {
  test::TempDir dir;
  const Identity id = Identity::generate();
  PersistentRatchetRing ring(RatchetRing(), (dir.path() / "ring").string());
  ASSERT_TRUE(ring.rotate_at(id, 1000));
  const auto current = *ring.ring().current_public_key();
  EXPECT_EQ(ring.ensure_current_at(id, 2799), current);
  // A NaN time must not trigger a rotation when a key already exists.
  EXPECT_EQ(ring.ensure_current_at(id, std::nan("")), current);
  auto rotated = ring.ensure_current_at(id, 2800);
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, current);

  // The self-saving ring rejects a bad time with an error, unlike `RatchetRing::rotate_at`, which
  // still rotates and records 0.0.
  auto bad = ring.rotate_at(id, -1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::InvalidInput);
  EXPECT_EQ(bad.error().message(), "ratchet rotation time must be finite and non-negative");

  // A ring read from a file has never rotated, so its first use rotates at once.
  auto loaded = RatchetRing::load_verified(dir.path() / "ring", id);
  ASSERT_TRUE(loaded);
  PersistentRatchetRing reopened(std::move(loaded->ring), (dir.path() / "ring").string());
  // Only one second has passed since the rotation at 2800, but the file did not bring that time
  // back. The old keys are kept, so the ring now holds those from 1000, 2800 and 2801.
  auto fresh = reopened.ensure_current_at(id, 2801);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *rotated);
  EXPECT_EQ(reopened.ring().keys().size(), 3u);
}

// A key must not become current unless it is on disk, otherwise a restart would lose a private key
// already in use. Both a write failure and a signing failure leave the ring empty with its time at
// 0.0.
TEST(PersistentRatchetRing, AFailedSaveLeavesTheRingAsItWas) {
  test::TempDir dir;
  const Identity id = Identity::generate();
  PersistentRatchetRing ring(RatchetRing(), (dir.path() / "missing" / "ring").string());
  auto r = ring.ensure_current_at(id, kT);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::NotFound);
  EXPECT_TRUE(ring.ring().empty());
  EXPECT_EQ(ring.ring().last_rotation(), 0.0);

  PersistentRatchetRing unsigned_ring(RatchetRing(), (dir.path() / "ring").string());
  auto public_only = Identity::from_public_key(id.get_public_key());
  auto denied = unsigned_ring.ensure_current_at(*public_only, kT);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), Kind::PermissionDenied);
  EXPECT_TRUE(unsigned_ring.ring().empty());
}

// --- received ratchets -------------------------------------------------------------------------------

crypto::X25519PublicKey some_ratchet(std::uint8_t v) {
  // Any 32 bytes will do as a received public key, since these tests store and compare it but do
  // no key agreement with it.
  crypto::X25519PublicKey k{};
  k.fill(v);
  return k;
}

TEST(ReceivedRatchetFile, IsExactly61BytesAndReadsInPythonsMsgpack) {
  test::TempDir dir;
  // A quarter second is exact in binary, so the time can be compared for equality after the round
  // trip and printed by Python without rounding noise.
  platform::ManualClock clock(kT + 0.25);
  const ReceivedRatchet r(some_ratchet(0x5A), clock);
  EXPECT_EQ(r.received(), kT + 0.25);
  const fs::path path = dir.path() / "ratchet";
  ASSERT_TRUE(r.save_durable(path.string()));
  // The size is fixed: 1 byte for the map header, 8 for the name `ratchet`, 34 for the key, 9 for
  // the name `received` and 9 for a float64 make 61.
  EXPECT_EQ(get_file(path).size(), 61u);
  auto checked = test::run_python("ratchet_crosscheck.py", "received '" + path.string() + "'");
  ASSERT_EQ(checked.exit_code, 0) << checked.output;
  EXPECT_EQ(trimmed(checked.output), hex::encode(some_ratchet(0x5A)) + " 1700000000.25");

  auto back = ReceivedRatchet::load(path.string());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ratchet(), r.ratchet());
  EXPECT_EQ(back->received(), r.received());
}

// Thirty days are 2,592,000 seconds. An age of exactly that is still valid and half a second more
// is expired; a clock behind the stamp gives a negative age, which does not expire.
TEST(ReceivedRatchet, ExpiresStrictlyAfterThirtyDaysAndNeverOnABackwardClock) {
  platform::ManualClock clock(kT);
  const ReceivedRatchet r(some_ratchet(1), clock);
  const std::pair<double, bool> cases[] = {
      {kT, false}, {kT + 2'592'000.0, false}, {kT + 2'592'000.5, true}, {kT - 5'000'000.0, false},
  };
  for (const auto& [now, expired] : cases) {
    clock.set_wall(now);
    EXPECT_EQ(r.is_expired(clock), expired) << std::fixed << now;
  }
  // A clock before the epoch stamps 0.
  platform::ManualClock before_epoch(-5.0);
  EXPECT_EQ(ReceivedRatchet(some_ratchet(1), before_epoch).received(), 0.0);

  // The purge has to work on both an ordered and a hashed map. At purge time the ages are
  // 2,592,001 seconds and 1 second, so one entry of each map goes.
  std::map<std::string, ReceivedRatchet> ordered;
  std::unordered_map<std::string, ReceivedRatchet> hashed;
  clock.set_wall(kT);
  ordered.emplace("old", ReceivedRatchet(some_ratchet(1), clock));
  hashed.emplace("old", ReceivedRatchet(some_ratchet(1), clock));
  clock.set_wall(kT + 2'592'000.0);
  ordered.emplace("new", ReceivedRatchet(some_ratchet(2), clock));
  hashed.emplace("new", ReceivedRatchet(some_ratchet(2), clock));
  clock.set_wall(kT + 2'592'001.0);
  purge_expired_ratchets_in_memory(ordered, clock);
  purge_expired_ratchets_in_memory(hashed, clock);
  EXPECT_EQ(ordered.size(), 1u);
  EXPECT_TRUE(ordered.contains("new"));
  EXPECT_EQ(hashed.size(), 1u);
  EXPECT_TRUE(hashed.contains("new"));
}

// Takes both values as they are, so a caller can pass any MessagePack type for either field to
// test what the loader tolerates.
Bytes received_file(mp::Value ratchet, mp::Value received) {
  return mp::encode(mp::Value(mp::Value::Map{{mp::Value("ratchet"), std::move(ratchet)},
                                             {mp::Value("received"), std::move(received)}}));
}

// The loader is lenient about how a value is encoded but strict about what it holds: a key of 32
// bytes, and a time that is finite and not negative.
TEST(ReceivedRatchetFile, LoadsTolerantFormsAndRefusesBadOnes) {
  const auto key = some_ratchet(7);
  mp::Value::Array key_ints;
  for (auto b : key) key_ints.emplace_back(b);
  struct Good {
    const char* what;
    Bytes content;
    double received;
  };
  const Good good[] = {
      {"received as an integer", received_file(mp::Value::bin(key), mp::Value(1'700'000'000)), 1'700'000'000.0},
      {"received as float32", received_file(mp::Value::bin(key), mp::Value::f32(2.5f)), 2.5},
      {"ratchet as an array of byte values", received_file(mp::Value(key_ints), mp::Value::f64(3.0)), 3.0},
      {"ratchet as a string", received_file(mp::Value::str(std::string(key.begin(), key.end())), mp::Value(4)), 4.0},
      {"array form", mp::encode(mp::Value(mp::Value::Array{mp::Value::bin(key), mp::Value::f64(5.0)})), 5.0},
      {"other order and other keys",
       mp::encode(mp::Value(mp::Value::Map{{mp::Value("received"), mp::Value(6)},
                                           {mp::Value("note"), mp::Value("x")},
                                           {mp::Value("ratchet"), mp::Value::bin(key)}})),
       6.0},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.what);
    auto r = ReceivedRatchet::from_bytes(g.content);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ratchet(), key);
    EXPECT_EQ(r->received(), g.received);
  }

  struct Bad {
    const char* what;
    Bytes content;
    Kind kind;
    std::string text;  // for Other, a part of the text
  };
  const Bad bad[] = {
      {"31-byte ratchet", received_file(mp::Value::bin(Bytes(31, 1)), mp::Value(1)), Kind::InvalidData,
       "invalid ratchet public key length"},
      {"negative time", received_file(mp::Value::bin(key), mp::Value(-1)), Kind::InvalidData,
       "invalid received-ratchet timestamp"},
      {"infinite time", received_file(mp::Value::bin(key), mp::Value::f64(INFINITY)), Kind::InvalidData,
       "invalid received-ratchet timestamp"},
      {"received missing", mp::encode(mp::Value(mp::Value::Map{{mp::Value("ratchet"), mp::Value::bin(key)}})),
       Kind::Other, "missing field `received`"},
      {"ratchet twice",
       mp::encode(mp::Value(mp::Value::Map{{mp::Value("ratchet"), mp::Value::bin(key)},
                                           {mp::Value("ratchet"), mp::Value::bin(key)},
                                           {mp::Value("received"), mp::Value(1)}})),
       Kind::Other, "duplicate field `ratchet`"},
      {"received as text", received_file(mp::Value::bin(key), mp::Value("now")), Kind::Other,
       "invalid type for field `received`"},
      {"a byte over 255", received_file(mp::Value(mp::Value::Array{mp::Value(256)}), mp::Value(1)), Kind::Other,
       "invalid type for field `ratchet`"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    auto r = ReceivedRatchet::from_bytes(b.content);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), b.kind);
    if (b.kind == Kind::Other) {
      EXPECT_NE(r.error().message().find(b.text), std::string::npos) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), b.text);
    }
  }
}

// A file is removed if its ratchet has expired or if it cannot be loaded. Directories and what
// they contain are left alone.
TEST(CleanReceivedRatchetsDir, RemovesExpiredAndUnreadableFilesOnly) {
  test::TempDir dir;
  platform::ManualClock clock(kT);
  const ReceivedRatchet fresh(some_ratchet(1), clock);
  // Turning the clock back stamps this ratchet one second beyond the thirty-day limit, as seen
  // from kT, to which the clock is then returned.
  clock.set_wall(kT - 2'592'001.0);
  const ReceivedRatchet old(some_ratchet(2), clock);
  clock.set_wall(kT);

  const fs::path d = dir.path();
  ASSERT_TRUE(fresh.save_durable((d / "fresh").string()));
  ASSERT_TRUE(old.save_durable((d / "expired").string()));
  put_file(d / "short_key", received_file(mp::Value::bin(Bytes(31, 1)), mp::Value(1)));
  put_file(d / "oversized", Bytes(1025, 0x90));
  put_file(d / "garbage", Bytes{0xc1});
  fs::create_directory(d / "subdir");
  ASSERT_TRUE(fresh.save_durable((d / "subdir" / "inner").string()));
  fs::create_symlink(d / "fresh", d / "link_to_fresh");
  // Confirms that this file is refused for its size, one byte over the limit, before the sweep is
  // tried on it.
  auto oversized = ReceivedRatchet::load((d / "oversized").string());
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().message(), "file exceeds 1024-byte limit");

  // The four are `expired`, `short_key`, `oversized` and `garbage`; the return value counts files
  // removed, not files looked at.
  EXPECT_EQ(clean_received_ratchets_dir(d.string(), clock), 4u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(d)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"fresh", "subdir", "link_to_fresh"}));
  EXPECT_TRUE(fs::exists(d / "subdir" / "inner"));

  // A second sweep finds nothing more to remove, and a directory that does not exist counts as
  // zero instead of failing.
  EXPECT_EQ(clean_received_ratchets_dir(d.string(), clock), 0u);
  EXPECT_EQ(clean_received_ratchets_dir((d / "absent").string(), clock), 0u);
}

}  // namespace
}  // namespace cvn::identity::ratchet_test
