// Propagation uploads: envelopes opened by an independent Python reader with the recipient's key,
// the upload's bin header forms at their boundaries, readiness as one table, the node's byte limit,
// stamp reuse and regeneration, and cancelled preparation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "cvn/crypto/random.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"
#include "epistra/propagation/propagation_send.hpp"

namespace epistra::propagation::propagation_send_test {
namespace {

namespace hex = cvn::platform::hex;
using cvn::Bytes;
using message::AdvertisedNodePolicy;
using message::EpMessage;
using message::MessageError;

// Builds random but parseable messages, turns each into an encrypted envelope, and packs that for
// a node described by a PropagationReady. The fixtures chain: make_message feeds prepare, which
// calls new_cancellable, and ready_for supplies the cost and size limit that pack_for then
// applies. Envelopes carry state between calls, because pack_for can replace the stamp and record
// the node's cost, so the order of steps within a test matters. Several tests overwrite envelope
// fields by hand to reach an exact size or stamp value. Readiness is a separate function, tested
// against the fixed time kNow rather than a real clock.
constexpr double kNow = 1'700'000'000.0;

cvn::wire::DestHash node_hash() {
  std::array<std::uint8_t, 16> b{};
  b.fill(0x4e);
  return cvn::wire::DestHash(b);
}

// A message image the parser takes: destination, source, signature, [time, title, content, {}].
EpMessage make_message(std::size_t content_size) {
  // The hashes and the signature are random bytes, so these messages work only because unpack
  // accepts a signature that does not verify.
  Bytes wire = cvn::crypto::random_bytes(16 + 16 + 64);
  // The nine bytes from 0xcb are 1700000000 as a big-endian double. The content always gets a
  // two-byte length after 0xc5, even when short: 300 gives 0x01 0x2c. A content_size above 65535
  // would lose its high bits here and no longer match the bytes appended below.
  wire.insert(wire.end(), {0x94, 0xcb, 0x41, 0xd9, 0x54, 0xfc, 0x40, 0x00, 0x00, 0x00, 0xc4, 0x02, 'h', 'i', 0xc5,
                           static_cast<std::uint8_t>(content_size >> 8), static_cast<std::uint8_t>(content_size)});
  const Bytes content = cvn::crypto::random_bytes(content_size);
  wire.insert(wire.end(), content.begin(), content.end());
  wire.push_back(0x80);
  auto m = EpMessage::unpack(wire);
  EXPECT_TRUE(m) << m.error().message();
  return std::move(*m);
}

std::array<std::uint8_t, 32> caller_key() {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x3c);
  return k;
}

// The policy counts as recorded ten seconds before kNow. The default limit of 1000 kB is 1,000,000
// bytes, well above the largest upload built here, so size matters only to a test that passes its
// own limit.
PropagationReady ready_for(std::uint8_t cost, double limit_kb = 1000.0) {
  return PropagationReady{node_hash(), limit_kb, kNow - 10.0, cost};
}

// The cancel flag stays false, so a failure here comes from the input or the search. Cost 0 gives
// the all-zero stamp without a search, which keeps tests that are not about stamps quick.
PropagationEnvelope prepare(std::uint8_t cost, const cvn::identity::Identity& recipient,
                            const std::optional<cvn::crypto::X25519PublicKey>& ratchet = std::nullopt,
                            std::size_t content_size = 300) {
  const std::atomic<bool> cancel{false};
  auto e = PropagationEnvelope::new_cancellable(make_message(content_size), caller_key(), cost,
                                                recipient.get_public_key(), ratchet, cancel);
  EXPECT_TRUE(e) << e.error().message();
  return std::move(*e);
}

TEST(PropagationEnvelope, OpensInPythonWithTheRecipientKeyWithAndWithoutARatchet) {
  const auto recipient = cvn::identity::Identity::generate();
  const auto ratchet = cvn::crypto::X25519PrivateKey::generate();
  for (bool with_ratchet : {false, true}) {
    SCOPED_TRACE(with_ratchet);
    auto envelope = prepare(6, recipient, with_ratchet ? std::optional(ratchet.public_key()) : std::nullopt);
    // Copied so the original message bytes can be compared with what the reader decrypts from the
    // upload.
    const Bytes wire(envelope.message.wire().begin(), envelope.message.wire().end());
    EXPECT_EQ(envelope.key, caller_key());
    EXPECT_EQ(envelope.stamp_cost, 6);
    EXPECT_GE(envelope.stamp_value, 6U);
    auto upload = envelope.pack_for(ready_for(6), 1'700'000'123.5);
    ASSERT_TRUE(upload) << upload.error().message();

    const auto secret = recipient.get_private_key();
    // With a ratchet the reader needs the ratchet's secret. Without one it needs the first 32
    // bytes of the recipient's private key, the half used for decryption.
    const std::string secret_hex =
        with_ratchet ? hex::encode(ratchet.secret_bytes()) : hex::encode(std::span(secret->data(), 32));
    auto opened = cvn::test::run_python("propagation_crosscheck.py", "open " + hex::encode(*upload) + " " +
                                                                          secret_hex + " " + recipient.hash().to_hex());
    ASSERT_EQ(opened.exit_code, 0) << opened.output;
    std::istringstream in(opened.output);
    std::string timestamp, destination, plaintext, transient;
    unsigned value = 0;
    in >> timestamp >> destination >> plaintext >> transient >> value;
    EXPECT_EQ(timestamp, "1700000123.5");
    // The first 16 bytes of the message come back as the destination and the rest as plaintext, so
    // the destination is not repeated inside the encrypted part.
    EXPECT_EQ(destination, hex::encode(cvn::ByteSpan(wire).first(16)));
    EXPECT_EQ(plaintext, hex::encode(cvn::ByteSpan(wire).subspan(16)));
    EXPECT_EQ(transient, hex::encode(envelope.transient_id));
    EXPECT_EQ(value, envelope.stamp_value);
    EXPECT_GE(value, 6U);
  }
}

TEST(PropagationUpload, BinHeaderFormsAtTheirBoundaries) {
  const auto recipient = cvn::identity::Identity::generate();
  auto envelope = prepare(0, recipient);
  cvn::test::TempDir dir;
  const auto upload_path = dir.path() / "upload";
  // The bin holds the packed data plus a 32-byte stamp, so each form changes 32 bytes earlier than
  // the packed size suggests. 223 + 32 = 255 still fits a one-byte length, and 224 + 32 = 256
  // needs two. The total adds the 11 bytes before the bin: 11 + 2 + 255 = 268, and for the last
  // row 11 + 5 + 65536 = 65552.
  struct Case {
    std::size_t packed;
    Bytes header_tail;  // after 0x92 0xcb <timestamp> 0x91
    std::size_t total;
  } cases[] = {
      {223, {0xc4, 0xff}, 268},
      {224, {0xc5, 0x01, 0x00}, 270},
      {65503, {0xc5, 0xff, 0xff}, 65549},
      {65504, {0xc6, 0x00, 0x01, 0x00, 0x00}, 65552},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packed);
    // Swapping the data leaves transient_id as it was. That is harmless at cost 0, where the
    // existing stamp suffices and no search over the id takes place.
    envelope.packed_data = cvn::crypto::random_bytes(c.packed);
    auto upload = envelope.pack_for(ready_for(0), 1'700'000'000.25);
    ASSERT_TRUE(upload) << upload.error().message();
    ASSERT_EQ(upload->size(), c.total);
    // The quarter second shows up as the 0x10 after 0x40, so a timestamp cut to whole seconds
    // would fail here.
    const Bytes head{0x92, 0xcb, 0x41, 0xd9, 0x54, 0xfc, 0x40, 0x10, 0x00, 0x00, 0x91};
    EXPECT_EQ(Bytes(upload->begin(), upload->begin() + 11), head);
    EXPECT_EQ(Bytes(upload->begin() + 11, upload->begin() + 11 + static_cast<long>(c.header_tail.size())),
              c.header_tail);

    // Handed over as a file because the largest case would be 131,104 hex digits on the command
    // line.
    cvn::test::put_file(upload_path, *upload);
    auto decoded = cvn::test::run_python("propagation_crosscheck.py", "wrapper '" + upload_path.string() + "'");
    ASSERT_EQ(decoded.exit_code, 0) << decoded.output;
    EXPECT_EQ(cvn::test::trimmed(decoded.output), "1700000000.25 1 " + std::to_string(c.packed + 32));

    auto wrapper = message::unpack_propagation_wrapper_owned(cvn::make_shared_bytes(*upload), upload->size());
    ASSERT_TRUE(wrapper) << wrapper.error().message();
    EXPECT_EQ(wrapper->timestamp, 1'700'000'000.25);
    ASSERT_EQ(wrapper->entries.size(), 1U);
    // The single entry must be the packed data followed directly by the stamp, with nothing
    // between them.
    Bytes expected = envelope.packed_data;
    expected.insert(expected.end(), envelope.node_stamp.begin(), envelope.node_stamp.end());
    const auto entry = wrapper->entries[0].bytes();
    EXPECT_EQ(Bytes(entry.begin(), entry.end()), expected);
  }
}

// The rows also fix which reason wins. An unknown node gives 0 although path, policy and recipient
// are missing too, and an unknown path gives 1 although policy and recipient are missing. The age
// limit is exclusive: 3,888,000 seconds is 45 days and already too old, while one second less is
// still usable.
TEST(PropagationReadiness, ReasonCodesAsOneTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto policy = [](double recorded_at, double limit = 256.0) {
    return std::optional(AdvertisedNodePolicy{16, limit, recorded_at});
  };
  struct Case {
    const char* name;
    bool node_known, path_known;
    std::optional<AdvertisedNodePolicy> policy;
    bool recipient_known;
    int code;  // -1: ready
  } cases[] = {
      {"usable one second before it expires", true, true, policy(kNow - 3'887'999.0), true, -1},
      {"recorded exactly 45 days ago", true, true, policy(kNow - 3'888'000.0), true, 2},
      {"recorded just now", true, true, policy(kNow), true, -1},
      {"recorded one second in the future", true, true, policy(kNow + 1.0), true, 2},
      {"negative transfer limit", true, true, policy(kNow - 5.0, -1.0), true, 2},
      {"infinite transfer limit", true, true, policy(kNow - 5.0, inf), true, 2},
      {"NaN transfer limit", true, true, policy(kNow - 5.0, nan), true, 2},
      {"NaN recording time", true, true, policy(nan), true, 2},
      {"zero transfer limit", true, true, policy(kNow - 5.0, 0.0), true, -1},
      {"no policy", true, true, std::nullopt, true, 2},
      {"node identity and path unknown", false, false, std::nullopt, false, 0},
      {"path unknown", true, false, std::nullopt, false, 1},
      {"recipient unknown", true, true, policy(kNow - 5.0), false, 3},
  };
  for (const Case& c : cases) {
    auto r = propagation_readiness(node_hash(), c.node_known, c.path_known, c.policy, c.recipient_known, kNow);
    if (c.code < 0) {
      ASSERT_TRUE(r) << c.name << ": code " << int(r.error());
      EXPECT_EQ(r->node, node_hash()) << c.name;
      EXPECT_EQ(r->stamp_cost, 16) << c.name;
      // Exact comparison works because the rows with NaN all expect code 2 and never get here; NaN
      // would not equal itself.
      EXPECT_EQ(r->recorded_at, c.policy->recorded_at) << c.name;
      EXPECT_EQ(r->transfer_limit_kb, c.policy->transfer_limit_kb) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.code) << c.name;
    }
  }
}

TEST(PropagationUpload, ByteLimitStampReuseAndRegeneration) {
  const auto recipient = cvn::identity::Identity::generate();
  auto envelope = prepare(0, recipient);
  // A cost-0 stamp is 32 zero bytes whose worth is measured afterwards.
  EXPECT_EQ(envelope.node_stamp, message::Stamp{});
  // The worth depends on the random message's transient id, so the expected value is recomputed
  // rather than written as a constant.
  EXPECT_EQ(envelope.stamp_value,
            message::stamp_value(message::stamp_workblock(envelope.transient_id, 1000), envelope.node_stamp));

  // 0.5 kB allow 500 bytes: 14 header bytes, 454 packed and the 32-byte stamp.
  envelope.packed_data = cvn::crypto::random_bytes(454);
  auto fits = envelope.pack_for(ready_for(0, 0.5), kNow);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->size(), 500U);
  envelope.packed_data.push_back(0x00);
  // The limit is inclusive: 500 bytes passed, and this one extra byte makes 501.
  auto over = envelope.pack_for(ready_for(0, 0.5), kNow);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), MessageError::too_large(501, 500));

  // A stamp worth more than the node asks is kept; the cost recorded is the node's.
  envelope = prepare(0, recipient);
  // The value 20 is simply claimed for a stamp that is then filled with 0x5d. pack_for must
  // compare the stored value with the cost, 20 against 16, and not measure the stamp again.
  envelope.stamp_value = 20;
  envelope.node_stamp.fill(0x5d);
  auto kept = envelope.pack_for(ready_for(16), kNow);
  ASSERT_TRUE(kept);
  EXPECT_EQ(Bytes(kept->end() - 32, kept->end()), Bytes(32, 0x5d));
  EXPECT_EQ(envelope.stamp_value, 20U);
  EXPECT_EQ(envelope.stamp_cost, 16);

  // A NaN timestamp fails before any search: a search at cost 58 would report its own failure.
  auto nan_time = envelope.pack_for(ready_for(58), std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(nan_time);
  EXPECT_EQ(nan_time.error().message(), "pack failed: propagation timestamp must be finite");
  // Still 16, not 58: a failed call must not record the cost it was asked for.
  EXPECT_EQ(envelope.stamp_cost, 16);
  auto unreachable = envelope.pack_for(ready_for(58), kNow);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "pack failed: PN stamp regeneration failed");
  // A failed search leaves the old stamp in place, so the envelope can still be packed for a node
  // that asks less.
  EXPECT_EQ(envelope.node_stamp, [] { message::Stamp s; s.fill(0x5d); return s; }());

  // A cost above the stamp's worth searches again over the transient id.
  envelope = prepare(0, recipient);
  // The measured worth varies from run to run, so the cost is set relative to it: a worth of 1
  // gives cost 5. Adding 4 guarantees that the present stamp falls short while keeping the new
  // search small.
  const std::uint8_t cost = static_cast<std::uint8_t>(envelope.stamp_value + 4);
  auto regenerated = envelope.pack_for(ready_for(cost), kNow);
  ASSERT_TRUE(regenerated) << regenerated.error().message();
  EXPECT_TRUE(message::validate_stamp(envelope.transient_id, envelope.node_stamp, cost, 1000));
  EXPECT_GE(envelope.stamp_value, cost);
  EXPECT_EQ(envelope.stamp_cost, cost);
  EXPECT_EQ(Bytes(regenerated->end() - 32, regenerated->end()), Bytes(envelope.node_stamp.begin(), envelope.node_stamp.end()));
}

// Raises a flag at its n-th reading. The search reads the clock once when it starts and again
// once it has found a stamp, so the flag comes up either before its first look at the flag or
// after its last one.
class FlagRaisingClock final : public cvn::platform::Clock {
 public:
  // Readings count from 1, so an `at` of 0 never matches and the flag is left alone. The flag is
  // held by reference and must outlive the clock.
  FlagRaisingClock(std::atomic<bool>& flag, int at) : flag_(flag), at_(at) {}
  cvn::platform::Instant now() const override {
    if (++readings_ == at_) flag_.store(true);
    return inner_.now();
  }
  // Not counted as a reading, so calls to this one do not shift the moment at which the flag is
  // raised.
  double now_f64() const override { return inner_.now_f64(); }

 private:
  std::atomic<bool>& flag_;
  int at_;
  // Mutable because now() is const yet has to count its calls.
  mutable int readings_ = 0;
  cvn::platform::ManualClock inner_{1'700'000'000.0};
};

TEST(PropagationEnvelope, PreparationFailuresAndCancellation) {
  const auto recipient = cvn::identity::Identity::generate();
  const Bytes short_key(63, 0x01);
  // Reading 1 raises the flag before the search first looks at it, which is reported as a failed
  // generation. Reading 2 comes after a stamp was found and is reported as cancelled. A flag
  // already up fails even cost 0, which needs no search.
  struct Case {
    const char* name;
    std::uint8_t cost;
    bool raised_before;
    int raise_at_reading;  // 0: never
    bool bad_key;
    std::string text;
  } cases[] = {
      {"raised after a stamp was found", 4, false, 2, false, "pack failed: PN stamp generation cancelled"},
      {"raised while searching", 4, false, 1, false, "pack failed: PN stamp generation failed"},
      {"raised before, cost 0", 0, true, 0, false, "pack failed: PN stamp generation failed"},
      {"unreachable cost", 58, false, 0, false, "pack failed: PN stamp generation failed"},
      {"public key of 63 bytes", 0, false, 0, true, "pack failed: "},
  };
  for (const Case& c : cases) {
    // Flag and clock are made anew for each row, so neither a raised flag nor a reading count
    // carries over.
    std::atomic<bool> flag{c.raised_before};
    FlagRaisingClock clock(flag, c.raise_at_reading);
    auto e = PropagationEnvelope::new_cancellable(
        make_message(40), caller_key(), c.cost,
        c.bad_key ? cvn::ByteSpan(short_key) : cvn::ByteSpan(recipient.get_public_key()), std::nullopt, flag, clock);
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().kind(), MessageError::Kind::PackFailed) << c.name;
    // rfind from position 0 is a prefix test. The short-key row relies on it, since it fixes only
    // the "pack failed: " start and leaves the rest of the text open.
    EXPECT_EQ(e.error().message().rfind(c.text, 0), 0U) << c.name << ": " << e.error().message();
  }
}

}  // namespace
}  // namespace epistra::propagation::propagation_send_test
