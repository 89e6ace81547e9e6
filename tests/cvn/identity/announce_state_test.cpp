// The ratchet control state: the signed file read by nacl, a flipped bit in the body, bindings to
// identity and destination, hostile bodies, the 40-bit announce time and strictly later announces.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cvn/identity/announce_state.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/test/support.hpp"

namespace cvn::identity::announce_state_test {
namespace {

using cvn::test::get_file;
using cvn::test::put_file;
using cvn::test::trimmed;

namespace fs = std::filesystem;
namespace mp = platform::msgpack;
namespace hex = platform::hex;
using Kind = platform::IoError::Kind;

// Exercises saving a ratchet control state, loading it back and moving its announce time forward.
// The fixture gives each test its own identity, a destination and a path in a temporary directory.
// States from `state()` go through the save methods, while `envelope()` and the body helpers build
// file contents by hand, so `load_verified` can be given contents that saving would not produce.
// Refusals are told apart by kind: InvalidData is compared with its exact text, Other by a part of
// it. The constant is 2^40, the first time that no longer fits the 40-bit announce field.
constexpr std::uint64_t k2pow40 = 1'099'511'627'776;

wire::DestHash dest(std::uint8_t v) {
  std::array<std::uint8_t, 16> b{};
  b.fill(v);
  return wire::DestHash(b);
}

// GoogleTest builds a new fixture for each test, so no identity or file carries over from one test
// to the next.
struct ControlStateFixture : ::testing::Test {
  test::TempDir dir;
  // Must stay below `dir`: members are initialised in declaration order and this initialiser reads
  // it.
  fs::path path = dir.path() / "ratchet_control";
  Identity id = Identity::generate();
  wire::DestHash destination = dest(0x42);

  // Sets both times, to different values, so a round trip that dropped one or swapped the two
  // would show.
  RatchetControlState state() const {
    RatchetControlState s(id.hash(), destination);
    s.last_rotation_wall = 1'700'000'000;
    s.last_announce_wire = 1'700'000'123;
    return s;
  }

  // An envelope around an arbitrary body, signed by `signer`.
  Bytes envelope(const mp::Value& body, const Identity& signer) const {
    // The body is encoded once and the same bytes are both signed and embedded. The signature
    // covers these exact bytes, not the values they decode to.
    const Bytes body_bytes = mp::encode(body);
    // Dereferenced without a check, so `signer` must hold a private key; the callers pass
    // generated identities.
    const auto sig = *signer.sign(body_bytes);
    mp::Writer w;
    w.map_header(2).str("signature").bin(sig).str("state").bin(body_bytes);
    return w.take();
  }

  // Takes ready-made values rather than hashes, so a test can put in a wrong version or a hash of
  // the wrong length. Neither time is written, which loading accepts as absent.
  mp::Value body(mp::Value version, mp::Value identity_hash, mp::Value destination_hash) const {
    return mp::Value(mp::Value::Map{{mp::Value("version"), std::move(version)},
                                    {mp::Value("identity_hash"), std::move(identity_hash)},
                                    {mp::Value("destination_hash"), std::move(destination_hash)}});
  }
  mp::Value good_body() const { return body(mp::Value(1), mp::Value::bin(id.hash().span()), mp::Value::bin(destination.span())); }
};

TEST_F(ControlStateFixture, SavedStateVerifiesWithNaclAndLoadsBack) {
  ASSERT_TRUE(state().save_verified_durable(path.string(), id));
  auto checked = test::run_python("ratchet_crosscheck.py",
                                  "control '" + path.string() + "' " + hex::encode(id.ed25519_public_key().to_bytes()));
  ASSERT_EQ(checked.exit_code, 0) << checked.output;
  // The whole line is compared, so the script must read the same version, hashes and times that
  // were saved here.
  EXPECT_EQ(trimmed(checked.output), "version=1 identity_hash=" + id.hash().to_hex() +
                                         " destination_hash=" + destination.to_hex() +
                                         " last_rotation_wall=1700000000 last_announce_wire=1700000123");

  auto loaded = RatchetControlState::load_verified(path.string(), id, destination);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // `state()` builds an equal value on each call within a test, because it uses only fixed times
  // and the fixture's own identity and destination.
  EXPECT_EQ(*loaded, state());

  // Absent times are written as nil and read back absent; the crash-safe writer is the other mode.
  const RatchetControlState fresh(id.hash(), destination);
  // The file still holds the first state, so reading `fresh` back also shows that this save
  // replaced it.
  ASSERT_TRUE(fresh.save_verified_impl(path.string(), id, false));
  auto back = RatchetControlState::load_verified(path.string(), id, destination);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, fresh);
  EXPECT_FALSE(back->last_rotation_wall);
}

TEST_F(ControlStateFixture, AFlippedBitInTheStateBytesBreaksTheSignature) {
  ASSERT_TRUE(state().save_verified_durable(path.string(), id));
  const Bytes good = get_file(path);
  // The state bytes are the last field of the envelope, so they end the file.
  auto state_bytes = mp::decode(good, mp::Limits{4096, 4})->find("state")->as_bin();
  ASSERT_TRUE(state_bytes);
  // Counting back from the end needs no knowledge of the envelope's headers: if a 200-byte file
  // ended in 110 state bytes, they would start at offset 90.
  const std::size_t state_start = good.size() - state_bytes->size();
  // First, middle and last byte of the state; for 110 state bytes these are their offsets 0, 55
  // and 109.
  for (std::size_t at : {state_start, state_start + state_bytes->size() / 2, good.size() - 1}) {
    Bytes damaged = good;
    // Flips a single bit and keeps the length, so the envelope still decodes. A damaged body may
    // no longer be valid MessagePack, yet the signature error is expected each time, so the
    // signature has to be checked before the body is read.
    damaged[at] ^= 0x04;
    put_file(path, damaged);
    auto r = RatchetControlState::load_verified(path.string(), id, destination);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::InvalidData);
    EXPECT_EQ(r.error().message(), "invalid ratchet control-state signature");
    EXPECT_EQ(get_file(path), damaged);  // a failed load leaves the file alone
  }
}

TEST_F(ControlStateFixture, RefusesStatesOfOthersAndHostileBodies) {
  const Identity other = Identity::generate();
  // Returns a good body with one field changed: an existing key gets the new value in place, a key
  // that is not there is appended.
  auto with = [&](std::string_view key, mp::Value v) {
    auto b = good_body();
    for (auto& [k, val] : *b.as_map()) {
      if (k.as_str() == key) {
        // Moving `v` inside the loop is fine because the function returns straight away, so the
        // append below cannot see a moved-from value.
        val = std::move(v);
        return b;
      }
    }
    // Reached for the two time fields, which `good_body()` leaves out.
    b.as_map()->emplace_back(mp::Value(key), std::move(v));
    return b;
  };
  // Written by hand because `envelope()` makes a real signature of full length. One byte short of
  // 64 must be reported as a length error, not as a failed verification.
  Bytes sig63;
  {
    mp::Writer w;
    w.map_header(2).str("signature").bin(Bytes(63, 1)).str("state").bin(mp::encode(good_body()));
    sig63 = w.take();
  }
  struct Case {
    const char* what;
    Bytes content;
    Kind kind;
    std::string text;  // for Other, a part of the text
  };
  // Rows built with `envelope()` are signed by `id`, save the one signed by `other`. Their
  // signature therefore holds, and the refusal has to come from the rule that the row names.
  const Case cases[] = {
      {"another destination", envelope(good_body(), id), Kind::InvalidData, ""},  // filled below
      {"another identity's hash, our signature",
       envelope(with("identity_hash", mp::Value::bin(other.hash().span())), id), Kind::InvalidData,
       "control state belongs to another identity"},
      {"signed by another identity", envelope(good_body(), other), Kind::InvalidData,
       "invalid ratchet control-state signature"},
      {"version 2", envelope(with("version", mp::Value(2)), id), Kind::InvalidData,
       "unsupported ratchet control-state version 2"},
      {"identity hash of 15 bytes", envelope(with("identity_hash", mp::Value::bin(Bytes(15, 1))), id),
       Kind::InvalidData, "invalid control-state identity hash"},
      {"destination hash of 17 bytes", envelope(with("destination_hash", mp::Value::bin(Bytes(17, 1))), id),
       Kind::InvalidData, "invalid control-state destination hash"},
      {"announce time of 2^40", envelope(with("last_announce_wire", mp::Value(k2pow40)), id), Kind::InvalidData,
       "stored announce time exceeds 40-bit field"},
      {"signature of 63 bytes", sig63, Kind::InvalidData, "invalid control-state signature length"},
      {"version missing",
       envelope(mp::Value(mp::Value::Map{{mp::Value("identity_hash"), mp::Value::bin(id.hash().span())},
                                         {mp::Value("destination_hash"), mp::Value::bin(destination.span())}}),
                id),
       Kind::Other, "missing field `version`"},
      {"body array of four",
       envelope(mp::Value(mp::Value::Array{mp::Value(1), mp::Value::bin(id.hash().span()),
                                           mp::Value::bin(destination.span()), mp::Value()}),
                id),
       Kind::Other, "invalid length 4"},
      {"announce time as text", envelope(with("last_announce_wire", mp::Value("soon")), id), Kind::Other,
       "invalid type for field `last_announce_wire`"},
      {"negative rotation time", envelope(with("last_rotation_wall", mp::Value(-1)), id), Kind::Other,
       "invalid type for field `last_rotation_wall`"},
      {"state missing", [] {
         mp::Writer w;
         // The signature has its full 64 bytes, so its length cannot be what gets reported; the
         // absent `state` key is.
         w.map_header(1).str("signature").bin(Bytes(64, 1));
         return w.take();
       }(),
       Kind::Other, "missing field `state`"},
      {"not MessagePack", Bytes{0xc1}, Kind::Other, "invalid control-state file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_file(path, c.content);
    // Wrapping in string_view compares the characters; comparing two `const char*` would compare
    // addresses. The file in that row is sound for 0x42 and is refused because the caller asks for
    // 0x43.
    const auto expected_destination = std::string_view(c.what) == "another destination" ? dest(0x43) : destination;
    auto r = RatchetControlState::load_verified(path.string(), id, expected_destination);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    const std::string text = c.text.empty() ? "control state belongs to another destination" : c.text;
    // Decoding errors may carry more words around the part that matters, so only that part is
    // looked for.
    if (c.kind == Kind::Other) {
      EXPECT_NE(r.error().message().find(text), std::string::npos) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), text);
    }
  }
  // A file that does not exist has its own kind, so a caller can tell a first start from a damaged
  // state.
  auto absent = RatchetControlState::load_verified((dir.path() / "absent").string(), id, destination);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), Kind::NotFound);
}

TEST_F(ControlStateFixture, AcceptsOlderBodyAndEnvelopeForms) {
  struct Case {
    const char* what;
    Bytes content;
    std::optional<std::uint64_t> rotation;
    std::optional<std::uint64_t> announce;
  };
  const Bytes body_bytes = mp::encode(good_body());
  // Signed directly because one case needs the signature outside the map that `envelope()` writes.
  const auto sig = *id.sign(body_bytes);
  mp::Value::Array sig_ints;
  // Each byte becomes an integer of its own, so the signature is stored as an array of 64 numbers
  // instead of one binary value.
  for (auto b : sig) sig_ints.emplace_back(b);
  Bytes trailing = envelope(good_body(), id);
  // 0xc1 is the one byte that MessagePack leaves unassigned, so a reader that tried to decode past
  // the envelope would fail here.
  trailing.push_back(0xc1);
  // Array bodies go by position: version, identity hash, destination hash, rotation, announce. The
  // nil in fourth place reads as an absent rotation time and 77 as the announce time; an array of
  // four is refused in the test above.
  const Case cases[] = {
      {"map without the times", envelope(good_body(), id), std::nullopt, std::nullopt},
      {"array with all five",
       envelope(mp::Value(mp::Value::Array{mp::Value(1), mp::Value::bin(id.hash().span()),
                                           mp::Value::bin(destination.span()), mp::Value(), mp::Value(77)}),
                id),
       std::nullopt, 77},
      {"envelope as an array with the signature as byte values",
       mp::encode(mp::Value(mp::Value::Array{mp::Value(sig_ints), mp::Value::bin(body_bytes)})), std::nullopt,
       std::nullopt},
      {"bytes after the envelope", trailing, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_file(path, c.content);
    auto r = RatchetControlState::load_verified(path.string(), id, destination);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->last_rotation_wall, c.rotation);
    EXPECT_EQ(r->last_announce_wire, c.announce);
  }
}

TEST_F(ControlStateFixture, SavingRefusesAForeignBindingAnUnsignableIdentityAndOversizedTimes) {
  const Identity other = Identity::generate();
  // The state is bound to the hash of `id`, so a save signed by `other` would make a file that
  // could not be loaded; it is refused up front.
  auto mismatch = state().save_verified_durable(path.string(), other);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), Kind::InvalidData);
  EXPECT_EQ(mismatch.error().message(), "control state identity binding mismatch");

  // Has the same hash as `id`, so the binding check passes and the missing private key is what
  // stops the save.
  auto public_only = Identity::from_public_key(id.get_public_key());
  auto unsignable = state().save_verified_durable(path.string(), *public_only);
  ASSERT_FALSE(unsignable);
  EXPECT_EQ(unsignable.error().kind(), Kind::PermissionDenied);
  EXPECT_EQ(unsignable.error().message(), "identity cannot sign ratchet control state");

  auto too_late = state();
  too_late.last_announce_wire = k2pow40;
  auto r = too_late.save_verified_impl(path.string(), id, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stored announce time exceeds 40-bit field");
  EXPECT_EQ(too_late.validate().error().message(), "stored announce time exceeds 40-bit field");
  // The three refused saves above all aimed at this path, so this one check shows that none of
  // them left a file behind.
  EXPECT_FALSE(fs::exists(path));

  // The parent directory does not exist. Only the start of the message is compared, since the rest
  // comes from the underlying I/O error.
  auto durable_failure = state().save_verified_durable((dir.path() / "missing" / "state").string(), id);
  ASSERT_FALSE(durable_failure);
  EXPECT_EQ(durable_failure.error().kind(), Kind::Other);
  EXPECT_TRUE(durable_failure.error().message().starts_with("durable storage NotCommitted (Io): "));
}

// Three outcomes are kept apart: a new state, a success that holds nothing when the time is not
// later, and an error when the time does not fit.
TEST_F(ControlStateFixture, PrepareAnnounceOnlyMovesForward) {
  auto s = state();
  s.last_announce_wire = 1000;
  auto same = s.prepare_announce(1000);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  auto earlier = s.prepare_announce(999);
  ASSERT_TRUE(earlier);
  EXPECT_FALSE(*earlier);

  auto next = s.prepare_announce(1001);
  // Two layers to test: the call succeeded, and it holds a state.
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->last_announce_wire, 1001u);
  EXPECT_EQ((*next)->last_rotation_wall, s.last_rotation_wall);
  // The new time is only in the returned copy; `s` stays at 1000, so the calls below still compare
  // against 1000.
  EXPECT_EQ(s.last_announce_wire, 1000u);

  // 2^40 - 1 = 1099511627775 is the largest time that fits; one more is an error even though it is
  // later.
  auto largest = s.prepare_announce(k2pow40 - 1);
  ASSERT_TRUE(largest && *largest);
  auto over = s.prepare_announce(k2pow40);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Kind::InvalidData);
  EXPECT_EQ(over.error().message(), "wall time 1099511627776 exceeds 40-bit announce field");

  const RatchetControlState fresh(id.hash(), destination);
  // With no stored time there is nothing to be later than, so even 0 is accepted and an absent
  // time is not treated as 0.
  auto first = fresh.prepare_announce(0);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->last_announce_wire, 0u);
}

}  // namespace
}  // namespace cvn::identity::announce_state_test
