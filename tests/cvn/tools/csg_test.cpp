/*
 * Signs content and checks the result, byte by byte and through the validator. A csg is a 64-byte
 * signature followed by a msgpack envelope that holds the content's hash and the signer's hash and
 * public key; the signature covers the envelope, and the envelope's hash ties it to the content.
 * Most tests start from one good csg and change one thing, so the error text shows which check
 * caught it. The last test covers bare signatures, which have no envelope and need the signer
 * given from outside.
 */
#include "cvn/tools/commands/cvnid/csg.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"

namespace cvnid_csg_test {

using namespace cvn::tools::cvnid;
using cvn::identity::Identity;
namespace msgpack = cvn::platform::msgpack;

namespace {

// Gives each test a fresh key pair and a file in its own temporary directory. Members are
// initialized in the order they are declared, so dir must stay ahead of file, which is built from
// its path.
class CvnidCsg : public ::testing::Test {
 protected:
  cvn::test::TempDir dir;
  Identity signer = Identity::generate();
  std::string file = (dir.path() / "notes.txt").string();
  cvn::Bytes content = cvn::Bytes(100'000, 0x5a);

  void SetUp() override {
    // One byte differs from the fill, so the content is not a single repeated value. It is changed
    // before the file is written, which keeps file and memory equal; tests use either as the
    // source.
    content[7] = 1;
    cvn::test::put_file(file, content);
  }
  // Each call opens the file anew, so no read position carries over from an earlier use.
  cvn::platform::Fd open_file() const { return *cvn::platform::file::open(file, O_RDONLY); }
  // Makes a detached csg: false leaves the message out of the envelope. A failure is recorded and
  // gives empty bytes, so the calling test goes on to its own checks.
  cvn::Bytes sign_file(const std::optional<MetaEntries>& meta = std::nullopt) {
    auto fd = open_file();
    auto csg = create_csg(signer, ContentSource(fd), false, meta);
    EXPECT_TRUE(csg) << csg.error().message();
    return csg ? *csg : cvn::Bytes{};
  }
  // Validates against the file on disk; by default any signer is accepted.
  std::expected<ValidatedCsg, CsgError> check(cvn::ByteSpan csg, const RequiredSigner& required = {}) {
    auto fd = open_file();
    return validate_csg(csg, ContentSource(fd), required);
  }
};

cvn::Bytes text_bytes(std::string_view s) { return cvn::Bytes(s.begin(), s.end()); }

}  // namespace

TEST_F(CvnidCsg, DetachedSignatureHasTheFixedLayout) {
  const cvn::Bytes csg = sign_file();
  // 64 bytes of signature and 160 of envelope. The offsets below count from the start of the csg,
  // so the envelope begins at 64.
  ASSERT_EQ(csg.size(), 224u);
  const auto at = [&](std::size_t off, std::size_t n) { return cvn::Bytes(csg.begin() + off, csg.begin() + off + n); };
  const auto pub = signer.get_public_key();
  // Compares a msgpack header and the body after it in one go; the length checked follows from the
  // two together.
  auto expect_prefixed = [&](std::size_t off, cvn::Bytes prefix, cvn::ByteSpan body) {
    prefix.insert(prefix.end(), body.begin(), body.end());
    EXPECT_EQ(at(off, prefix.size()), prefix) << "offset " << off;
  };
  // 0x83 opens a map of three entries. Below, 0xA0 plus a length starts a short string, and 0xC4
  // with a length byte starts binary data.
  EXPECT_EQ(csg[64], 0x83);
  expect_prefixed(65, {0xA8}, text_bytes("hashtype"));
  expect_prefixed(74, {0xA6}, text_bytes("sha256"));
  expect_prefixed(81, {0xA4}, text_bytes("hash"));
  // The two header bytes at 86 put the 32-byte digest at 88 to 119, the range compared with
  // sha256sum below.
  expect_prefixed(86, {0xC4, 0x20}, cvn::crypto::sha256(content));
  expect_prefixed(120, {0xA4}, text_bytes("meta"));
  EXPECT_EQ(csg[125], 0x82);
  expect_prefixed(126, {0xA6}, text_bytes("signer"));
  expect_prefixed(133, {0xC4, 0x10}, signer.hash().bytes);
  expect_prefixed(151, {0xA6}, text_bytes("pubkey"));
  // The 64 key bytes fill 160 to 223, the end of the csg.
  expect_prefixed(158, {0xC4, 0x40}, pub);

  // Bytes 88-119 are what sha256sum says of the file.
  auto sum = cvn::test::run_command("sha256sum '" + file + "'");
  ASSERT_EQ(sum.exit_code, 0);
  EXPECT_EQ(sum.output.substr(0, 64), cvn::platform::hex::encode(at(88, 32)));

  // Deterministic signatures: the same file signed twice gives the same bytes.
  EXPECT_EQ(sign_file(), csg);

  // An independent Ed25519 verifies the signature and reads the envelope.
  const std::string csg_path = file + ".csg";
  cvn::test::put_file(csg_path, csg);
  auto py = cvn::test::run_python("csg_crosscheck.py", "'" + csg_path + "' '" + file + "' " +
                                                           cvn::platform::hex::encode(pub));
  EXPECT_EQ(py.exit_code, 0) << py.output;
  EXPECT_EQ(cvn::test::trimmed(py.output), "ok");
  // The cross-check does refuse a signature over other bytes.
  cvn::Bytes forged = csg;
  // Byte 100 lies inside the digest, so the signed envelope changes while the signature stays as
  // it was.
  forged[100] ^= 1;
  cvn::test::put_file(csg_path, forged);
  EXPECT_NE(cvn::test::run_python("csg_crosscheck.py", "'" + csg_path + "' '" + file + "' " +
                                                           cvn::platform::hex::encode(pub))
                .exit_code,
            0);
}

TEST_F(CvnidCsg, ValidSignatureChecksWithAndWithoutRequirements) {
  const cvn::Bytes csg = sign_file();
  // The requirement can be absent, a whole identity held by reference, or just its hash; all three
  // must give the same result.
  for (const RequiredSigner& required :
       {RequiredSigner{}, RequiredSigner{std::cref(signer)}, RequiredSigner{signer.hash()}}) {
    auto ok = check(csg, required);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->signer, signer.hash().bytes);
    EXPECT_EQ(ok->hash, cvn::crypto::sha256(content));
    EXPECT_EQ(ok->pubkey, signer.get_public_key());
    // A csg made without extra metadata holds just signer and pubkey.
    ASSERT_EQ(ok->meta.size(), 2u);
  }
  // In-memory content checks the same way.
  auto mem = validate_csg(csg, ContentSource(content), {});
  EXPECT_TRUE(mem);
}

TEST_F(CvnidCsg, ChecksFailAtTheFirstFaultWithItsText) {
  const cvn::Bytes csg = sign_file();
  const Identity other = Identity::generate();

  // Exactly 64 bytes is a signature with no envelope after it, which gets its own text; one byte
  // less is merely too short.
  EXPECT_EQ(check(cvn::Bytes(64)).error().message(), "cannot validate legacy csg format");
  EXPECT_EQ(check(cvn::Bytes(63)).error().message(), "csg data is too short");
  EXPECT_EQ(check(csg, std::cref(other)).error().message(), "signature was not made by the required signer");
  EXPECT_EQ(check(csg, other.hash()).error().message(), "signature was not made by the required signer");

  // The signer is refused before the content is read: a source that cannot be read is never touched.
  auto unreadable = *cvn::platform::file::open(dir.path().string(), O_RDONLY);
  auto early = validate_csg(csg, ContentSource(unreadable), std::cref(other));
  EXPECT_TRUE(early.error().is<CsgError::WrongSigner>());
  // With no required signer nothing stops the check early, so the read is reached and its failure
  // comes back as Io.
  auto late = validate_csg(csg, ContentSource(unreadable), {});
  EXPECT_TRUE(late.error().is<CsgError::Io>()) << late.error().message();

  cvn::Bytes changed = content;
  changed[500] ^= 1;
  EXPECT_EQ(validate_csg(csg, ContentSource(changed), {}).error().message(), "csg hash does not match message");

  cvn::Bytes envelope_changed = csg;
  // The signer's hash is compared with the key before the signature is verified. The flip breaks
  // both, and the mismatch is what gets reported.
  envelope_changed[200] ^= 1;  // inside the public key: no longer the signer's
  EXPECT_EQ(check(envelope_changed).error().message(), "csg signer metadata does not match embedded public key");
  cvn::Bytes signature_changed = csg;
  // Here the envelope is intact, so every check on its fields passes and only the signature can
  // fail.
  signature_changed[3] ^= 1;
  EXPECT_EQ(check(signature_changed).error().message(), "csg signature is invalid");
  cvn::Bytes hashtype_changed = csg;
  // The text "sha256" fills bytes 75 to 80, so this replaces its last character. The signature no
  // longer fits either, but the hash type is refused first.
  hashtype_changed[80] = 'X';  // "sha25X"
  EXPECT_EQ(check(hashtype_changed).error().message(), "unsupported csg hash type: sha25X");
}

TEST_F(CvnidCsg, EnvelopeDecodingRefusals) {
  auto envelope_of = [](const msgpack::Value& v) { return msgpack::encode(v); };
  using M = msgpack::Value::Map;
  // The filler bytes need only the right lengths: parse_envelope checks shape and does not compare
  // the key with the signer or verify anything.
  const msgpack::Value hash = msgpack::Value::bin(cvn::Bytes(32, 1));
  const msgpack::Value good_meta =
      M{{"signer", msgpack::Value::bin(cvn::Bytes(16, 2))}, {"pubkey", msgpack::Value::bin(cvn::Bytes(64, 3))}};
  // A field of the wrong type or length gets the same text as a missing one: hashtype 5 reads as
  // missing, and so does a hash of 31 bytes instead of 32.
  const std::pair<msgpack::Value, const char*> cases[] = {
      {msgpack::Value(msgpack::Value::Array{}), "invalid csg envelope: top-level value is not a map"},
      {M{{"hash", hash}, {"meta", good_meta}}, "invalid csg envelope: missing hashtype"},
      {M{{"hashtype", 5}, {"hash", hash}, {"meta", good_meta}}, "invalid csg envelope: missing hashtype"},
      {M{{"hashtype", "sha256"}, {"hash", msgpack::Value::bin(cvn::Bytes(31))}, {"meta", good_meta}},
       "invalid csg envelope: missing or invalid hash"},
      {M{{"hashtype", "sha256"}, {"hash", hash}}, "invalid csg envelope: missing meta"},
      {M{{"hashtype", "sha256"}, {"hash", hash}, {"meta", 1}}, "invalid csg envelope: meta is not a map"},
      {M{{"hashtype", "sha256"}, {"hash", hash}, {"meta", M{{"pubkey", msgpack::Value::bin(cvn::Bytes(64))}}}},
       "invalid csg envelope: missing or invalid meta.signer"},
      {M{{"hashtype", "sha256"}, {"hash", hash}, {"meta", M{{"signer", msgpack::Value::bin(cvn::Bytes(16))}}}},
       "invalid csg envelope: missing or invalid meta.pubkey"},
  };
  for (const auto& [value, text] : cases) {
    auto r = parse_envelope(envelope_of(value));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), text);
  }
  // Nesting past the bound is a decoding failure, not a crash.
  cvn::Bytes deep(2000, 0x91);  // arrays of one element, each holding the next
  // The nil closes the innermost array, so the input is complete and its depth is the only reason
  // to refuse it.
  deep.push_back(0xC0);
  auto r = parse_envelope(deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<CsgError::Msgpack>());
  EXPECT_TRUE(r.error().message().starts_with("msgpack error: "));
}

TEST_F(CvnidCsg, ForeignKeyOrderAndExtraKeysVerifyAsSigned) {
  // Another producer: keys in another order, extra keys at both levels.
  const auto digest = cvn::crypto::sha256(content);
  msgpack::Writer w;
  // The header announces the number of pairs and must match what is written: extra, meta, hash and
  // hashtype here, and three pairs inside meta.
  w.map_header(4);
  w.str("extra").int64(-1);
  w.str("meta").map_header(3);
  w.str("pubkey").bin(signer.get_public_key());
  w.str("note").str("n");
  w.str("signer").bin(signer.hash().bytes);
  w.str("hash").bin(digest);
  w.str("hashtype").str("sha256");
  const cvn::Bytes envelope = w.take();
  // The signature is made over these exact bytes. A validator that rebuilt the envelope in its own
  // key order would verify different bytes and refuse this csg.
  const auto signature = *signer.sign(envelope);
  cvn::Bytes csg(signature.begin(), signature.end());
  csg.insert(csg.end(), envelope.begin(), envelope.end());
  auto ok = validate_csg(csg, ContentSource(content), signer.hash());
  ASSERT_TRUE(ok) << ok.error().message();
  // The unknown "note" is kept next to signer and pubkey rather than dropped.
  EXPECT_EQ(ok->meta.size(), 3u);
}

TEST_F(CvnidCsg, ByteFieldsMayBeUtf8Strings) {
  using M = msgpack::Value::Map;
  // A std::string is encoded as msgpack str, not bin. At 32 and 16 ASCII characters the lengths
  // are right, so the text is taken as the bytes themselves.
  const std::string hash(32, 'h');
  const std::string signer_text(16, 's');
  const msgpack::Value envelope = M{{"hashtype", "sha256"},
                                    {"hash", hash},
                                    {"meta", M{{"signer", signer_text}, {"pubkey", msgpack::Value::bin(cvn::Bytes(64, 3))}}}};
  auto parsed = parse_envelope(msgpack::encode(envelope));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->hash[0], 'h');
  EXPECT_EQ(parsed->signer[15], 's');
  // A str that is not valid UTF-8 is not bytes.
  std::string bad_hash = hash;
  // 0xff never occurs in UTF-8. The length is still 32, so the encoding alone causes the refusal.
  bad_hash[0] = '\xff';
  const msgpack::Value bad = M{{"hashtype", "sha256"},
                               {"hash", bad_hash},
                               {"meta", M{{"signer", signer_text}, {"pubkey", msgpack::Value::bin(cvn::Bytes(64, 3))}}}};
  EXPECT_EQ(parse_envelope(msgpack::encode(bad)).error().message(), "invalid csg envelope: missing or invalid hash");
}

TEST_F(CvnidCsg, MetadataCannotReplaceTheFixedKeysAndEmbeddedMessagesCarryTheMessage) {
  // Two entries try to take the fixed keys and one repeats "title". Those three are dropped, and
  // title and ratio join the real signer and pubkey, which makes the four counted below.
  MetaEntries meta = {{"signer", msgpack::Value("forged")},
                      {"title", msgpack::Value("t")},
                      {"pubkey", msgpack::Value("forged")},
                      {"title", msgpack::Value("second")},
                      {"ratio", msgpack::Value::f64(2.0)}};
  const cvn::Bytes message = text_bytes("a message");
  auto csg = create_csg(signer, ContentSource(message), true, meta);
  ASSERT_TRUE(csg);
  // The embedded message is a fourth entry, so the map header is 0x84 instead of 0x83.
  EXPECT_EQ((*csg)[64], 0x84);
  auto value = extract_signed_csg_data(*csg);
  ASSERT_TRUE(value);
  // top refers into value, and so do the pointers map_get returns; value has to outlive them.
  const auto& top = *value->as_map();
  const auto* m = map_get(*map_get(top, "meta")->as_map(), "title");
  ASSERT_NE(m, nullptr);
  // Of two entries with the same key, the first one wins.
  EXPECT_EQ(*m, msgpack::Value("t"));
  EXPECT_EQ(map_get(top, "meta")->as_map()->size(), 4u);
  EXPECT_EQ(*map_get(*map_get(top, "meta")->as_map(), "signer"), msgpack::Value::bin(signer.hash().bytes));
  // A whole-number float stays a float and is not shortened to the integer 2.
  EXPECT_EQ(*map_get(*map_get(top, "meta")->as_map(), "ratio"), msgpack::Value::f64(2.0));
  // The message is stored as binary data, although its bytes are plain text.
  EXPECT_EQ(*map_get(top, "message"), msgpack::Value::bin(message));
  auto ok = validate_csg(*csg, ContentSource(message), std::cref(signer));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(extract_signed_csg_data(cvn::Bytes(63)));
}

// A raw signature is made over the file itself and names no signer, so the identity to check
// against is passed in. Each call gets its own descriptor, opened at the start of the file, as the
// one used before may already have been read to its end.
TEST_F(CvnidCsg, RawSignaturesCoverTheWholeFile) {
  auto fd = open_file();
  auto raw = create_raw_signature(signer, fd);
  ASSERT_TRUE(raw);
  auto again = open_file();
  EXPECT_TRUE(validate_legacy_signature(*raw, again, signer));
  auto third = open_file();
  // One byte short of a signature is refused for its length, with the text a short csg gets.
  EXPECT_EQ(validate_legacy_signature(cvn::ByteSpan(*raw).first(63), third, signer).error().message(),
            "csg data is too short");
  cvn::Bytes bad(raw->begin(), raw->end());
  bad[0] ^= 1;
  auto fourth = open_file();
  EXPECT_EQ(validate_legacy_signature(bad, fourth, signer).error().message(), "csg signature is invalid");

  // An identity built from the public key can check signatures but not make them. Both ways of
  // signing must report that as an error with the same text.
  const Identity public_only = *Identity::from_public_key(signer.get_public_key());
  auto fifth = open_file();
  EXPECT_EQ(create_raw_signature(public_only, fifth).error().message(),
            "signing identity does not hold a private key");
  EXPECT_EQ(create_csg(public_only, ContentSource(content), false, std::nullopt).error().message(),
            "signing identity does not hold a private key");
}

}  // namespace cvnid_csg_test
