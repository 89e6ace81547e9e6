// The message format against an independent Python sender, the parser's edge cases as one table,
// the id and signature rules, lossy titles, and the relay transfer wrapper.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/crypto/random.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"
#include "epistra/message/message.hpp"

namespace epistra::message::message_test {
namespace {

namespace hex = cvn::platform::hex;
using cvn::Bytes;

// The Python output is split on whitespace, where an empty field would vanish and shift the later
// ones, so "-" stands for empty bytes. Bad hex records a failure and yields empty bytes, so the
// calling test goes on running.
Bytes from_hex(const std::string& text) {
  if (text == "-") return {};
  auto b = hex::decode(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}

// Takes views and copies them before returning, so temporaries such as `Bytes{0x80}` in the
// argument list live long enough.
Bytes cat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (ByteSpan p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Destination 0x11.., source 0x22.., signature zeros, then the payload.
Bytes wire_with(const Bytes& payload) {
  // 16 + 16 + 64 = 96 header bytes, so the payload starts at offset 96. The zero signature is
  // enough for the parser tests, because unpack does not check it; verify does.
  Bytes out(16, 0x11);
  out.insert(out.end(), 16, 0x22);
  out.insert(out.end(), 64, 0x00);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

const Bytes kTimestamp{0xcb, 0x41, 0xd9, 0x54, 0xfc, 0x40, 0x00, 0x00, 0x00};  // 1700000000.0

// 0x94, timestamp, title bin, content bin, then `rest` (the fields element and anything after).
Bytes payload_with(const Bytes& rest, std::uint8_t header = 0x94) {
  // The fixed part is 1 + 9 + 3 + 4 = 17 bytes. The header byte is not derived from `rest`: 0x94
  // announces four elements, 0x95 five and 0x96 six, and the caller has to pass the elements to
  // match.
  Bytes p{header};
  p.insert(p.end(), kTimestamp.begin(), kTimestamp.end());
  p.insert(p.end(), {0xc4, 0x01, 'T', 0xc4, 0x02, 'h', 'i'});
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

// One-element arrays wrapped around an empty one, so three levels give 91 91 90. `levels` must be
// at least 1, since the count of outer arrays is `levels - 1` converted to an unsigned size.
Bytes nested_arrays(int levels) {
  Bytes out(static_cast<std::size_t>(levels - 1), 0x91);
  out.push_back(0x90);
  return out;
}

TEST(EpMessageCrossCheck, PythonMessagesParseAndVerifyWithTheirIds) {
  auto py = cvn::test::run_python("epistra_message_crosscheck.py", "messages");
  ASSERT_EQ(py.exit_code, 0) << py.output;
  std::istringstream lines(py.output);
  std::string wire_hex, id_hex, key_hex, stamp_hex;
  std::vector<EpMessage> parsed;
  // Two tokens are read first because the closing "foreign" line has just two. A message line has
  // four, and the remaining two are read once the line is known to be a message.
  while (lines >> wire_hex >> id_hex) {
    if (wire_hex == "foreign") {
      const Bytes foreign = from_hex(id_hex);
      // The foreign key comes last, after six messages have been collected. Without this count, a
      // script that printed too few messages would still pass the loop below.
      ASSERT_EQ(parsed.size(), 6u);
      for (const auto& m : parsed) {
        auto v = m.verify(foreign);
        ASSERT_FALSE(v);
        // A well-formed key of another identity fails at the binding to the source hash and is
        // reported as such, not as a bad signature.
        EXPECT_EQ(v.error().kind(), MessageError::Kind::SourceMismatch);
      }
      return;
    }
    lines >> key_hex >> stamp_hex;
    SCOPED_TRACE(parsed.size());
    auto m = EpMessage::unpack(from_hex(wire_hex));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(hex::encode(m->message_id()), id_hex);
    // An absent stamp has empty bytes, which encode to an empty string, while the script writes
    // "-" for it.
    EXPECT_EQ(hex::encode(m->recipient_stamp().bytes()), stamp_hex == "-" ? "" : stamp_hex);
    EXPECT_EQ(m->title_text(), "Title");
    EXPECT_EQ(std::string(m->content_bytes().begin(), m->content_bytes().end()), "content text");
    EXPECT_EQ(m->timestamp(), 1700000000.5);
    ASSERT_EQ(m->field_index().size(), 4u);
    // The index is ordered by signed id, so the negative id comes first.
    EXPECT_TRUE(m->field_index().front().id == -5);
    // A field is returned as its raw MessagePack element, marker included: c4 03 is a three-byte
    // bin, and 6f 6e 65 spells "one".
    EXPECT_EQ(hex::encode(*m->field(1)), "c4036f6e65");
    // A field holding nil (c0) is present, unlike field 2 below, which the message does not have.
    EXPECT_EQ(hex::encode(*m->field(-5)), "c0");
    EXPECT_FALSE(m->field(2));
    auto v = m->verify(from_hex(key_hex));
    ASSERT_TRUE(v) << v.error().message();
    // The verified result refers to the message it was made from and holds no copy, so that
    // message has to outlive it.
    EXPECT_EQ(&v->message, &*m);
    EXPECT_EQ(hex::encode(v->public_key), key_hex);
    // The id of a stamped message is the one of the same message without the stamp.
    EXPECT_EQ(message_id_from_payload(m->destination_hash(), m->source_hash(), m->wire().subspan(96)),
              m->message_id());
    // Kept so that the foreign key can be tried on each message after the loop has read them.
    parsed.push_back(*m);
  }
  // The passing path returns from inside the loop, so arriving here means the output ended before
  // the foreign key was seen.
  FAIL() << "no foreign key line";
}

TEST(EpMessageCrossCheck, TitleTextIsPythonsLossyDecoding) {
  auto py = cvn::test::run_python("epistra_message_crosscheck.py", "titles 300 7");
  ASSERT_EQ(py.exit_code, 0) << py.output;
  std::istringstream lines(py.output);
  std::string raw_hex, decoded_hex;
  int count = 0;
  while (lines >> raw_hex >> decoded_hex) {
    const Bytes raw = from_hex(raw_hex);
    // The title is written as bin 8 with a one-byte length, so the script's titles have to stay
    // below 256 bytes.
    Bytes rest{0xc4, static_cast<std::uint8_t>(raw.size())};
    rest.insert(rest.end(), raw.begin(), raw.end());
    // Empty content (c4 00) and an empty field map (80) complete the four elements.
    rest.insert(rest.end(), {0xc4, 0x00, 0x80});
    // Built by hand because payload_with fixes the title to "T".
    Bytes p{0x94};
    p.insert(p.end(), kTimestamp.begin(), kTimestamp.end());
    p.insert(p.end(), rest.begin(), rest.end());
    auto m = EpMessage::unpack(wire_with(p));
    ASSERT_TRUE(m) << m.error().message();
    const std::string text = m->title_text();
    // Compared as hex, so a mismatch in control bytes or replacement characters is readable in the
    // failure output.
    EXPECT_EQ(hex::encode(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
              decoded_hex == "-" ? "" : decoded_hex)
        << raw_hex;
    ++count;
  }
  // Output that stops early would simply end the loop, so the count proves that all the titles
  // were compared.
  EXPECT_EQ(count, 300);
}

struct ParseCase {
  const char* name;
  Bytes wire;
  MessageError expected;
};

// Each row breaks one rule and expects the exact error, text included. Several rows sit one step
// past a limit: 96 bytes is a header with no payload, and 65 nested levels fail where the next
// test accepts 64.
TEST(EpMessageUnpack, RefusesMalformedImagesWithTheirErrors) {
  auto unpack_failed = [](const char* t) { return MessageError::unpack_failed(t); };
  // Map 16 with count 0x1001 = 4097. No entry follows, so the count is also impossible for the
  // input; getting TooManyFields shows that the field limit is checked first.
  Bytes many_fields{0xde, 0x10, 0x01};  // 4097 entries, none present
  // An entry takes at least one key byte and one value byte, so four entries need eight bytes, and
  // two follow the map marker.
  Bytes impossible{0x84, 0x01, 0xc0};   // four entries in three bytes
  // In the "same id twice" row the keys are 0x0c and 0xcc 0x0c, two encodings of 12, so duplicates
  // are found by value and not by their bytes. The "missing stamp" row has a 0x95 header that
  // promises a fifth element but ends after the map. 0xc1 is the one marker MessagePack leaves
  // unused.
  const std::vector<ParseCase> cases = {
      {"96 bytes", Bytes(96, 0), MessageError::too_short(96)},
      {"array byte only", wire_with({0x94}), unpack_failed("truncated MessagePack attachment field")},
      {"three elements", wire_with({0x93, 0xcb, 0, 0, 0, 0, 0, 0, 0, 0}), unpack_failed("payload array too short")},
      {"payload not an array", wire_with({0x80}), unpack_failed("expected MessagePack array")},
      {"integer timestamp", wire_with({0x94, 0x01, 0xc0, 0xc0, 0xc0}), unpack_failed("timestamp is not float")},
      {"text key", wire_with(payload_with({0x81, 0xa1, 'k', 0x01})), unpack_failed("expected MessagePack integer")},
      {"same id twice", wire_with(payload_with({0x82, 0x0c, 0x01, 0xcc, 0x0c, 0x02})),
       MessageError(MessageError::Kind::DuplicateField)},
      {"4097 fields", wire_with(payload_with(many_fields)), MessageError(MessageError::Kind::TooManyFields)},
      {"impossible count", wire_with(payload_with(impossible)), unpack_failed("impossible field count")},
      {"65 levels", wire_with(payload_with(cat({Bytes{0x81, 0x01}, nested_arrays(65)}))),
       unpack_failed("MessagePack nesting exceeds limit")},
      {"reserved marker", wire_with(payload_with({0x81, 0x01, 0xc1})), unpack_failed("reserved MessagePack marker")},
      {"missing stamp", wire_with(payload_with({0x80}, 0x95)), unpack_failed("missing MessagePack stamp")},
      {"stamp array with text", wire_with(payload_with(cat({Bytes{0x80, 0xdc, 0x00, 0x10, 0xa1, 'x'}}), 0x95)),
       unpack_failed("expected MessagePack integer")},
      {"truncated title", wire_with({0x94, 0xcb, 0, 0, 0, 0, 0, 0, 0, 0, 0xc4, 0x05, 'a'}),
       unpack_failed("truncated MessagePack attachment field")},
      {"fields element missing", wire_with(payload_with({})), unpack_failed("truncated MessagePack attachment field")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = EpMessage::unpack(c.wire);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), c.expected) << m.error().debug();
  }
  // The payload is 17 fixed bytes plus one for the empty map, so the image is 96 + 18 = 114 bytes
  // against a limit of 100.
  auto big = EpMessage::unpack_owned(cvn::make_shared_bytes(wire_with(payload_with({0x80}))), 100, 10);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "message exceeds local profile: " + std::to_string(96 + 17 + 1) + " > 100");
}

// Odd title, content, fields and stamp elements do not make a message unreadable: they read as
// empty or as no stamp. A stamp is recognised by its form and length, and other forms are passed
// over.
TEST(EpMessageUnpack, ToleratesOddElementsAndReadsStampForms) {
  struct Case {
    const char* name;
    Bytes payload;
    RecipientStamp::Kind stamp;
  };
  Bytes ints32{0xdc, 0x00, 0x20};
  // Element 7 gets just the 0xcd marker here. Its two value bytes are inserted afterwards, which
  // keeps the loop at one byte per element.
  for (int i = 0; i < 32; ++i) ints32.push_back(i == 7 ? 0xcd : static_cast<std::uint8_t>(i));
  // Three header bytes and elements 0 to 7 come first, so offset 11 is right behind the 0xcd
  // marker. The array has 32 elements, but 256 does not fit a byte, so it yields no stamp and no
  // error.
  ints32.insert(ints32.begin() + 3 + 8, {0x01, 0x00});  // element 7 is 0xcd 0x01 0x00 = 256
  // Twenty bytes is neither the 16 of a ticket nor the 32 of a proof of work, so the element is
  // read and ignored.
  Bytes bin20{0xc4, 20};
  bin20.insert(bin20.end(), 20, 0xab);
  // Sixteen integers in an array are taken as the sixteen bytes of a ticket.
  Bytes int16{0xdc, 0x00, 0x10};
  int16.insert(int16.end(), 16, 0x05);
  // The array of three holds text and still parses, while the sixteen-element array with text in
  // the test above is refused: elements have to be integers once the length is that of a stamp.
  // The sixth element is tolerated too.
  const std::vector<Case> cases = {
      {"nil title, number content, nil fields", {0x94, 0xca, 0x3f, 0x80, 0, 0, 0xc0, 0x07, 0xc0},
       RecipientStamp::Kind::None},
      {"stamp of 20 bin bytes", payload_with(cat({Bytes{0x80}, bin20}), 0x95), RecipientStamp::Kind::None},
      {"array with a 256", payload_with(cat({Bytes{0x80}, ints32}), 0x95), RecipientStamp::Kind::None},
      {"sixteen integers", payload_with(cat({Bytes{0x80}, int16}), 0x95), RecipientStamp::Kind::Ticket},
      {"array of three, then a sixth element", payload_with({0x80, 0x93, 0x01, 0xa1, 'x', 0xc0, 0xc3}, 0x96),
       RecipientStamp::Kind::None},
      {"64 levels", payload_with(cat({Bytes{0x81, 0x01}, nested_arrays(64)})), RecipientStamp::Kind::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = EpMessage::unpack(wire_with(c.payload));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->recipient_stamp().kind(), c.stamp);
  }
  // Uses the first row by position, so the nil title case has to stay at index 0.
  auto odd = EpMessage::unpack(wire_with(cases[0].payload));
  EXPECT_EQ(odd->timestamp(), 1.0);  // float 32, widened
  EXPECT_TRUE(odd->title_bytes().empty());
  EXPECT_TRUE(odd->content_bytes().empty());
  EXPECT_TRUE(odd->field_index().empty());
  // The wire carries no metadata, so a parsed message starts with these defaults.
  EXPECT_EQ(odd->metadata().method, kMethodDirect);
  EXPECT_EQ(odd->metadata().state, 0);
}

TEST(EpMessageUnpack, FieldIdsSpanTheIntegerDomain) {
  // The wire order is largest, smallest, 12, so the index positions checked below also prove the
  // sorting. The two extremes need a signed and an unsigned 64-bit form, which no single 64-bit
  // integer type covers.
  Bytes fields{0x83, 0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01,  // 2^64 - 1
               0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x02,                            // -2^63
               0xd0, 0x0c, 0x03};                                                // 12 as int 8
  auto m = EpMessage::unpack(wire_with(payload_with(fields)));
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->field_index().size(), 3u);
  EXPECT_TRUE(m->field_index()[0].id == kFieldIdMin);
  EXPECT_TRUE(m->field_index()[2].id == kFieldIdMax);
  EXPECT_EQ(hex::encode(*m->field(kFieldIdMax)), "01");
  // The key was sent as int 8 (d0 0c), yet a lookup by plain 12 finds it, since ids compare by
  // value.
  EXPECT_EQ(hex::encode(*m->field(12)), "03");
}

// A sender of our own: the id and the signed data around a stamp and trailing bytes.
class SignedFixture : public ::testing::Test {
 protected:
  SignedFixture() : signing_(cvn::crypto::Ed25519PrivateKey::generate()) {
    public_key_ = cvn::crypto::random_bytes(32);  // the X25519 half is not checked here
    const auto key = signing_.public_key().to_bytes();
    // The Ed25519 half goes second, at bytes 32 to 63. VerifyRefusesBadKeysAndSignatures relies on
    // this position when it overwrites that half.
    public_key_.insert(public_key_.end(), key.begin(), key.end());
    // Derived from the finished 64-byte key. A source that did not match would make verify stop
    // with SourceMismatch before it reached the signature.
    source_ = source_for(public_key_);
  }

  // Both key halves enter the identity hash, which is combined with the name "epistra.delivery" to
  // give the source a receiver expects. The key must be one that from_public_key accepts.
  static Bytes source_for(const Bytes& public_key) {
    auto identity = cvn::identity::Identity::from_public_key(public_key);
    const auto hash = cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", identity->hash());
    return Bytes(hash.bytes.begin(), hash.bytes.end());
  }

  // Signs the payload as the id rule says; `stamp_and_trailing` goes after the signed part.
  Bytes sign(const Bytes& payload, const Bytes& after = {}) {
    // The id is computed from destination, source and payload, and the signature covers those
    // three followed by the id. The id itself is not sent, so the receiver recomputes it. `after`
    // lands on the wire outside both.
    const Bytes dest(16, 0x33);
    // `source_` is read at each call, so a test can replace it first and get a message under
    // another source.
    const auto id = message_id_from_payload(dest, source_, payload);
    const auto signature = signing_.sign(cat({dest, source_, payload, id}));
    return cat({dest, source_, signature, payload, after});
  }

  cvn::crypto::Ed25519PrivateKey signing_;
  Bytes public_key_;
  Bytes source_;
};

TEST_F(SignedFixture, StampDoesNotChangeTheIdAndTrailingBytesCountOnlyWithoutIt) {
  const Bytes four = payload_with({0x80});
  auto plain = EpMessage::unpack(sign(four));
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->verify(public_key_));

  Bytes stamped = sign(four);
  // Offset 96 is the array header, and 0x95 announces the stamp as a fifth element. The signature
  // was made over the 0x94 form, so verification succeeds only if the parser restores that header
  // for the id and the signed data.
  stamped[96] = 0x95;
  // c4 20 is a bin of 32 bytes, the form and length read as a proof of work.
  stamped.insert(stamped.end(), {0xc4, 0x20});
  stamped.insert(stamped.end(), 32, 0x5a);
  stamped.insert(stamped.end(), {0xc0, 0xc0});  // ignored after a five-element array
  auto s = EpMessage::unpack(stamped);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->message_id(), plain->message_id());
  EXPECT_EQ(s->recipient_stamp().kind(), RecipientStamp::Kind::ProofOfWork);
  EXPECT_TRUE(s->verify(public_key_));

  // After a four-element array, trailing bytes belong to the id and the signed data.
  Bytes appended = sign(four);
  // The signature was made without this byte. The source still matches the key, so the failure is
  // in the signature.
  appended.push_back(0xc0);
  auto a = EpMessage::unpack(appended);
  ASSERT_TRUE(a);
  EXPECT_NE(a->message_id(), plain->message_id());
  EXPECT_EQ(a->verify(public_key_).error().kind(), MessageError::Kind::InvalidSignature);
  // The same extra byte is accepted once it is part of what was signed.
  auto signed_with = EpMessage::unpack(sign(cat({four, Bytes{0xc0}})));
  ASSERT_TRUE(signed_with);
  EXPECT_TRUE(signed_with->verify(public_key_));
}

TEST_F(SignedFixture, VerifyRefusesBadKeysAndSignatures) {
  Bytes wire = sign(payload_with({0x80}));
  auto m = EpMessage::unpack(wire);
  ASSERT_TRUE(m);
  // A key one byte short is reported as an invalid signature, not as a source mismatch.
  EXPECT_EQ(m->verify(ByteSpan(public_key_).first(63)).error().kind(), MessageError::Kind::InvalidSignature);

  // Byte 40 lies in the signature, which fills bytes 32 to 95, so the source and the id stay as
  // they were.
  wire[40] ^= 0x01;
  EXPECT_EQ(EpMessage::unpack(wire)->verify(public_key_).error().kind(), MessageError::Kind::InvalidSignature);

  // A key that binds the source but whose Ed25519 half is no usable point fails at verification.
  Bytes bad_point = public_key_;
  std::fill(bad_point.begin() + 32, bad_point.end(), 0xff);
  // The source is recomputed for the damaged key so that the binding check passes and the Ed25519
  // half is reached. Otherwise the result would be SourceMismatch.
  source_ = source_for(bad_point);
  auto under_bad = EpMessage::unpack(sign(payload_with({0x80})));
  ASSERT_TRUE(under_bad);
  EXPECT_EQ(under_bad->verify(bad_point).error().kind(), MessageError::Kind::InvalidSignature);
}

TEST(EpMessageUnpack, LargestImageParsesAndOneByteMoreIsRefusedWithoutCopy) {
  constexpr std::size_t kLimit = kDefaultMaxBytes;
  // Header (96) + 0x94 + timestamp (9) + empty title (2) + bin 32 content (5 + n) + empty map (1).
  const std::size_t content = kLimit - 96 - 1 - 9 - 2 - 5 - 1;
  Bytes wire = wire_with(payload_with({}));
  wire.reserve(kLimit + 1);
  // Cuts away the "T" title and "hi" content that payload_with added, keeping the header, the
  // array byte and the timestamp.
  wire.resize(96 + 1 + 9);
  wire.insert(wire.end(), {0xc4, 0x00, 0xc6});
  // The bin 32 length is four big-endian bytes. `shift` has to be signed: it ends the loop by
  // going from 0 to -8.
  for (int shift = 24; shift >= 0; shift -= 8) wire.push_back(static_cast<std::uint8_t>(content >> shift));
  wire.resize(wire.size() + content, 0x61);
  wire.push_back(0x80);
  // Guards the arithmetic above; an image off by one would test the wrong side of the limit.
  ASSERT_EQ(wire.size(), kLimit);
  auto m = EpMessage::unpack(wire);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->content_bytes().size(), content);
  // After a four-element array a trailing byte is acceptable in itself, so the refusal comes from
  // the size alone.
  wire.push_back(0x00);
  auto over = EpMessage::unpack(wire);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), MessageError::too_large(kLimit + 1, kLimit));
}

TEST(EpMessageMetadata, MarkFailedRunsTheCallbackAndSurvivesItsException) {
  auto m = EpMessage::unpack(wire_with(payload_with({0x80})));
  ASSERT_TRUE(m);
  int calls = 0;
  // The callback already sees the failed state, so mark_failed has to set it before calling. An
  // exception that left mark_failed would end this test, so it has to be caught there, and the
  // state must stay failed afterwards.
  m->metadata().failed_callback = [&](const EpMessage& failed) {
    ++calls;
    EXPECT_EQ(failed.metadata().state, kStateFailed);
    throw std::runtime_error("callback failure");
  };
  m->mark_failed();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m->metadata().state, kStateFailed);
}

// Pins the exact wording of both forms. The parser tables above compare whole errors and print
// debug() when a row fails.
TEST(MessageErrorText, DisplayAndDebugForms) {
  EXPECT_EQ(MessageError::too_large(5, 4).message(), "message exceeds local profile: 5 > 4");
  EXPECT_EQ(MessageError::too_large(5, 4).debug(), "TooLarge { size: 5, limit: 4 }");
  EXPECT_EQ(MessageError::too_short(96).message(), "message too short: 96 bytes");
  EXPECT_EQ(MessageError::pack_failed("x").message(), "pack failed: x");
  EXPECT_EQ(MessageError(MessageError::Kind::SourceMismatch).debug(), "SourceMismatch");
  EXPECT_EQ(MessageError(MessageError::Kind::HistoricalHashMismatch).message(),
            "stored message hash differs from its historical filename; original retained");
}

// --- relay transfer wrapper ---

Bytes bin_entry(std::size_t n, std::uint8_t fill) {
  // Bin 16: a marker and a two-byte big-endian length, so 150 bytes start with c5 00 96. The data
  // begins three bytes in.
  Bytes out{0xc5, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), n, fill);
  return out;
}

Bytes legacy_entry(std::size_t n, std::uint16_t value_at_3) {
  // The older form spells the bytes out as an array of integers. A value above 255 is written as
  // uint 16, so 300 becomes cd 01 2c. Smaller values are pushed as a single byte, which is an
  // integer in MessagePack up to 127; from 128 on it would be read as a marker.
  Bytes out{0xdc, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 3 && value_at_3 > 255) {
      out.insert(out.end(), {0xcd, static_cast<std::uint8_t>(value_at_3 >> 8), static_cast<std::uint8_t>(value_at_3)});
    } else {
      out.push_back(static_cast<std::uint8_t>(i == 3 ? value_at_3 : 0x07));
    }
  }
  return out;
}

TEST(PropagationWrapper, BinEntriesShareTheBufferAndLegacyEntriesAreCopied) {
  // The prefix is array of two, uint 16 timestamp 256 (cd 01 00) and array of two: five bytes.
  // With the three-byte bin header, the first entry's data starts at offset 8.
  const Bytes input = cat({Bytes{0x92, 0xcd, 0x01, 0x00, 0x92}, bin_entry(150, 0xee), legacy_entry(145, 9)});
  auto data = cvn::make_shared_bytes(input);
  auto w = unpack_propagation_wrapper_owned(data, 1 << 20);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->timestamp, 256.0);  // an integer timestamp
  ASSERT_EQ(w->entries.size(), 2u);
  EXPECT_EQ(w->entries[0].owner(), data);
  EXPECT_EQ(w->entries[0].bytes().data(), data->data() + 8);
  EXPECT_EQ(w->entries[0].size(), 150u);
  // An integer can take more than one byte on the wire, so a legacy entry cannot be a slice of the
  // input in general and gets a buffer of its own.
  EXPECT_NE(w->entries[1].owner(), data);
  ASSERT_EQ(w->entries[1].size(), 145u);
  EXPECT_EQ(w->entries[1].bytes()[3], 9);
  // Drops the test's own reference, leaving the slice as an owner of the buffer read below.
  data.reset();  // the slices keep the buffer alive
  EXPECT_EQ(w->entries[0].bytes()[149], 0xee);
}

TEST(PropagationWrapper, RefusesMalformedTransfers) {
  // Errors of the wrapper's own rules carry this prefix. The last two rows fail in the shared
  // MessagePack reading, whose errors come without it.
  auto wrapper_text = [](const char* d) { return MessageError::unpack_failed(std::string("propagation wrapper: ") + d); };
  // Array of two and a float 64 timestamp of zero, ten bytes in all. The rows add the entry list.
  const Bytes head{0x92, 0xcb, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes input;
    std::size_t max_bytes;
    MessageError expected;
  };
  // An entry of 144 bytes is refused in both forms, while the "trailing data" row has a valid
  // 145-byte entry and fails only for the byte after it. The forged count claims 4294967295
  // entries with no data behind it, so it has to be checked against the remaining size first.
  // "over the limit" is 10 + 1 + 153 = 164 bytes against 100.
  const std::vector<Case> cases = {
      {"144-byte entry", cat({head, Bytes{0x91}, bin_entry(144, 1)}), 1 << 20,
       wrapper_text("entry below minimum message size")},
      {"legacy byte 300", cat({head, Bytes{0x91}, legacy_entry(145, 300)}), 1 << 20,
       MessageError(MessageError::Kind::InvalidByte)},
      {"legacy too short", cat({head, Bytes{0x91}, legacy_entry(144, 1)}), 1 << 20,
       wrapper_text("invalid legacy byte-array length")},
      {"over the limit", cat({head, Bytes{0x91}, bin_entry(150, 1)}), 100, wrapper_text("wire image exceeds transfer limit")},
      {"three elements", {0x93, 0x01, 0x90, 0xc0}, 1 << 20, wrapper_text("expected timestamp and entries")},
      {"forged count", cat({head, Bytes{0xdd, 0xff, 0xff, 0xff, 0xff}}), 1 << 20,
       wrapper_text("entry count exceeds possible transfer size")},
      {"trailing data", cat({head, Bytes{0x91}, bin_entry(145, 1), Bytes{0xc0}}), 1 << 20,
       wrapper_text("trailing wrapper data")},
      {"text timestamp", {0x92, 0xa1, 'x', 0x90}, 1 << 20, MessageError::unpack_failed("expected MessagePack integer")},
      {"empty", {}, 1 << 20, MessageError::unpack_failed("truncated MessagePack attachment field")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = unpack_propagation_wrapper_owned(cvn::make_shared_bytes(c.input), c.max_bytes);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), c.expected) << w.error().debug();
  }
}

TEST(MessageLayer, NowIsZeroBeforeTheEpochAndEncodeValueIsSmallest) {
  // A wall clock before the epoch gives zero and not a negative timestamp.
  cvn::platform::ManualClock clock(-5.0);
  EXPECT_EQ(now_f64(clock), 0.0);
  clock.set_wall(1700000000.25);
  EXPECT_EQ(now_f64(clock), 1700000000.25);
  // 130 is past the one-byte integers, which end at 127, so it takes uint 8: cc 82.
  EXPECT_EQ(hex::encode(encode_value(cvn::platform::msgpack::Value(130))), "cc82");
  // One-byte negatives end at -32, so -33 takes int 8, where 0xdf is 223 - 256 = -33.
  EXPECT_EQ(hex::encode(encode_value(cvn::platform::msgpack::Value(-33))), "d0df");
}

}  // namespace
}  // namespace epistra::message::message_test
