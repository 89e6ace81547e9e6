/*
 * Checks how identities are imported, exported, loaded, written, printed and looked up, along with
 * the text helpers that these steps use. Keys travel as raw 64-byte files or as hex, base32 or
 * URL-safe base64 text, and a round trip is judged mainly by the identity hash. Some calls print
 * to the console and return a status, while others return a Failure with status and message for
 * the caller to report. `obtain` runs the asynchronous lookup to its end, so those tests read as
 * plain calls.
 */
#include "cvn/tools/commands/cvnid/identity_files.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "cvn/platform/base64.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/support.hpp"

namespace cvnid_identity_files_test {

using namespace cvn::tools::cvnid;
using cvn::identity::Identity;
namespace msgpack = cvn::platform::msgpack;

namespace {

// Declaration order matters: `console` is built from the two streams, so they must exist first.
struct Captured {
  std::ostringstream out, err;
  Console console{out, err};
};

// A private key whose standard base64 text holds both "+" and "/" (so the URL-safe text differs).
cvn::Bytes fixed_private_key() {
  cvn::Bytes key(64);
  // The sum is cut to eight bits, so the values wrap: i = 1 gives 0x102, stored as 0x02 until it
  // is replaced below.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xfb + 7 * i);
  // These three bytes split into the six-bit values 62, 63, 62, 63, which is "+/+/" in standard
  // base64 and "-_-_" in the URL-safe form.
  key[0] = 0xfb;
  key[1] = 0xff;
  key[2] = 0xbf;
  return key;
}

// The working identity of a run, awaited on a one-worker runtime.
std::expected<std::optional<Identity>, Failure> obtain(const Args& args, bool needed, Console& console,
                                                       const IdentityLookup& lookup = {}) {
  // `block_on` returns after the coroutine has finished, so the references passed to it stay valid
  // throughout. The runtime lasts for this one call and shares nothing with the next.
  cvn::platform::Runtime rt(cvn::platform::Runtime::Options{.worker_threads = 1});
  return rt.block_on(get_operating_identity(args, needed, console, lookup));
}

std::string upper(std::string s) {
  // The cast matters because `toupper` is undefined for a negative char other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The text after the label of an export line.
std::string key_of(const std::string& line) { return cvn::test::trimmed(line.substr(line.find(": ") + 2)); }

}  // namespace

TEST(CvnidKeyText, Base32MatchesTheStandardVectors) {
  // Five bytes make eight characters, and a shorter last group is padded with "=" to eight:
  // "foobar" has one byte left over and ends in six pad signs.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},           {"f", "MY======"},         {"fo", "MZXQ===="},           {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI======"},
  };
  for (auto [plain, text] : vectors) {
    cvn::Bytes bytes(plain, plain + std::char_traits<char>::length(plain));
    EXPECT_EQ(encode_base32(bytes), text);
    EXPECT_EQ(decode_base32(text), bytes) << text;
  }
  // 60 of the 64 bytes fill twelve groups, or 96 characters, and the last 4 bytes take eight more
  // including one "=".
  EXPECT_EQ(encode_base32(cvn::Bytes(64, 0)).size(), 104u);
  // Lower case, blanks, line breaks and absent padding are accepted together.
  EXPECT_EQ(decode_base32("mzxw 6yt\nboi"), (cvn::Bytes{'f', 'o', 'o', 'b', 'a', 'r'}));
  // Decoding ends at the first "=", so what follows is not checked, not even "!".
  EXPECT_EQ(decode_base32("MZXW6YQ=ignored!"), (cvn::Bytes{'f', 'o', 'o', 'b'}));
  // The alphabet is A to Z and 2 to 7, so "1" is an error; unlike white space, a foreign character
  // is not skipped.
  EXPECT_FALSE(decode_base32("MZXW1"));
  EXPECT_FALSE(decode_base32("MZ-W6"));
}

TEST(CvnidImport, SameKeyInEveryEncodingImportsToTheSameIdentity) {
  const cvn::Bytes key = fixed_private_key();
  auto expected = Identity::from_private_key(key);
  ASSERT_TRUE(expected);
  const std::string hex = cvn::platform::hex::encode(key);
  const std::string b32 = encode_base32(key);
  const std::string b64 = cvn::platform::base64::encode_url(key);
  // 64 bytes are 21 groups of three and one byte over, so 22 groups of four characters; the count
  // shows that the padding is kept.
  ASSERT_EQ(b64.size(), 88u);
  std::string b32_spaced = b32.substr(0, 50) + "  " + b32.substr(50, 30) + "\n" + b32.substr(80);
  // A 64-byte key has a single "=" at its end, so this leaves 103 characters.
  std::string b32_bare = b32.substr(0, b32.find('='));

  // The encodings overlap: 128 hex digits are also valid URL-safe base64, but for 96 bytes. A
  // match therefore has to be judged by the decoded length of 64 as well as by the characters.
  for (const std::string& text : {hex, upper(hex), b32, lower(b32), b32_spaced, b32_bare, b64}) {
    Captured c;
    auto id = import_private_identity(text, c.console);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->hash(), expected->hash()) << text;
    EXPECT_TRUE(id->has_private_key());
    EXPECT_EQ(c.out.str(), "Corvane Identity imported\n");
  }
  // The standard alphabet's "+" and "/" are not accepted.
  const std::string standard = cvn::platform::base64::encode(key);
  // If the two texts were equal, the refusal below would prove nothing.
  ASSERT_NE(standard, b64);
  Captured c;
  auto refused = import_private_identity(standard, c.console);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 8);
  EXPECT_EQ(refused.error().message, "Could not decode specified data to a valid private Corvane Identity");
  EXPECT_EQ(c.out.str(), "");
  // A partial decode never counts.
  EXPECT_FALSE(decode_import_identity_data(hex.substr(0, 126) + "zz"));
  // 100 base32 characters carry 500 bits, which is 62 whole bytes, so valid characters alone are
  // not enough.
  EXPECT_FALSE(decode_import_identity_data(b32.substr(0, 100)));
}

TEST(CvnidImport, ExportAndImportRoundTripInEachEncoding) {
  const Identity original = Identity::generate();
  for (int enc = 0; enc < 3; ++enc) {
    Args args;
    // Round 0 sets neither flag and gives hex, round 1 base64 and round 2 base32.
    args.base64 = enc == 1;
    args.base32 = enc == 2;
    Captured exported;
    ASSERT_EQ(export_private_identity(original, args, exported.console), 0);
    // Both exports go to the same stream, private first, and the two `getline` calls below depend
    // on that order.
    ASSERT_EQ(export_public_identity(original, args, exported.console), 0);
    std::istringstream lines(exported.out.str());
    std::string prv_line, pub_line;
    std::getline(lines, prv_line);
    std::getline(lines, pub_line);
    EXPECT_TRUE(prv_line.starts_with("Private Identity Keys : ")) << prv_line;
    EXPECT_TRUE(pub_line.starts_with("Public Identity Keys  : ")) << pub_line;
    // The 64 key bytes take 128 hex, 88 base64 or 104 base32 characters.
    EXPECT_EQ(key_of(prv_line).size(), enc == 0 ? 128u : enc == 1 ? 88u : 104u);

    Captured c;
    auto prv = import_private_identity(key_of(prv_line), c.console);
    ASSERT_TRUE(prv);
    EXPECT_EQ(prv->hash(), original.hash());
    // The hash also matches for a public-only identity, as shown below, so it cannot prove that
    // the private bytes came through. One of them is compared directly.
    EXPECT_EQ(prv->get_private_key()->span()[5], original.get_private_key()->span()[5]);
    auto pub = import_public_identity(key_of(pub_line), c.console);
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->hash(), original.hash());
    EXPECT_FALSE(pub->has_private_key());
  }
  Captured c;
  auto pub_only = Identity::from_public_key(original.get_public_key());
  EXPECT_EQ(export_private_identity(*pub_only, Args{}, c.console), 4);
  EXPECT_EQ(c.err.str(), "Identity doesn't hold a private key, cannot export\n");
}

TEST(CvnidImport, AFileOfExactly64BytesIsReadElseThePathTextIsDecoded) {
  cvn::test::TempDir dir;
  const Identity id = Identity::generate();
  const auto pub = id.get_public_key();
  cvn::test::put_file(dir.path() / "key64", pub);
  cvn::Bytes longer(pub.begin(), pub.end());
  // With 65 bytes the file no longer counts as a key, so the path itself is decoded as key text,
  // which fails with status 8.
  longer.push_back(0);
  cvn::test::put_file(dir.path() / "key65", longer);
  Captured c;
  auto imported = import_public_identity((dir.path() / "key64").string(), c.console);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->hash(), id.hash());
  auto refused = import_public_identity((dir.path() / "key65").string(), c.console);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 8);
  EXPECT_EQ(refused.error().message, "Could not decode specified data to a valid public Corvane Identity");
}

TEST(CvnidIdentityFile, PubExtensionLoadsPublicOnlyOtherNamesLoadPrivate) {
  cvn::test::TempDir dir;
  const Identity id = Identity::generate();
  const auto pub = id.get_public_key();
  // The upper-case extension shows that the comparison ignores case.
  cvn::test::put_file(dir.path() / "key.PUB", pub);
  // The same public bytes go under a name without the extension, to show that the name decides how
  // they are read.
  cvn::test::put_file(dir.path() / "key", pub);

  auto as_pub = load_identity_file((dir.path() / "key.PUB").string());
  ASSERT_TRUE(as_pub);
  EXPECT_FALSE(as_pub->has_private_key());
  EXPECT_EQ(as_pub->hash(), id.hash());
  Captured printed;
  print_identity(*as_pub, Args{}, printed.console);
  // The whole text is compared, so a public-only identity must print no line for a private key.
  EXPECT_EQ(printed.out.str(), "Identity Hash : " + pretty_hash(id.hash().bytes) +
                                   "\nPublic Key    : " + cvn::platform::hex::encode(pub) + "\n");

  auto as_prv = load_identity_file((dir.path() / "key").string());
  ASSERT_TRUE(as_prv);
  EXPECT_TRUE(as_prv->has_private_key());
  // Raw key bytes carry no mark of their kind. The public bytes were taken as a private key, which
  // loads without error but gives a different identity.
  EXPECT_NE(as_prv->hash(), id.hash());

  cvn::test::put_file(dir.path() / "short.pub", cvn::Bytes(10, 1));
  auto bad = load_identity_file((dir.path() / "short.pub").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 8);
  EXPECT_TRUE(bad.error().message.starts_with("Could not decode public Identity from specified file: "));
  cvn::test::put_file(dir.path() / "short", cvn::Bytes(10, 1));
  bad = load_identity_file((dir.path() / "short").string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("Could not decode Identity from specified file: "));
  // Without the public extension, the message also reports why the bytes failed as a public key.
  EXPECT_NE(bad.error().message.find("; public key: "), std::string::npos);
}

TEST(CvnidIdentityFile, PrintingHidesThePrivateKeyUnlessAsked) {
  const Identity id = Identity::generate();
  Args args;
  Captured hidden;
  print_identity(id, args, hidden.console);
  EXPECT_NE(hidden.out.str().find("Private Key   : Hidden\n"), std::string::npos);
  args.print_private = true;
  // The encoding flag applies to both keys, as the two checks below show.
  args.base32 = true;
  Captured shown;
  print_identity(id, args, shown.console);
  EXPECT_NE(shown.out.str().find("Private Key   : " + encode_base32(id.get_private_key()->span()) + "\n"),
            std::string::npos);
  EXPECT_NE(shown.out.str().find("Public Key    : " + encode_base32(id.get_public_key()) + "\n"), std::string::npos);
}

TEST(CvnidIdentityFile, GenerateRefusesAnExistingFileUnlessForced) {
  cvn::test::TempDir dir;
  const std::string path = (dir.path() / "id").string();
  // Three known bytes stand in the way, so a write despite the refusal would show in the contents.
  cvn::test::put_file(path, cvn::Bytes{1, 2, 3});
  Captured c;
  auto refused = generate_identity(path, false, c.console);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 11);
  EXPECT_EQ(refused.error().message, "Output file " + path + " already exists. Not overwriting.");
  EXPECT_EQ(cvn::test::get_file(path), (cvn::Bytes{1, 2, 3}));

  auto made = generate_identity(path, true, c.console);
  ASSERT_TRUE(made);
  // The refusal came back as a Failure and printed nothing to this stream, so the success line is
  // its whole content. The hash is bare hex here, without the angle brackets of `pretty_hash`.
  EXPECT_EQ(c.out.str(), "New identity " + made->hash().to_hex() + " written to " + path + "\n");
  auto loaded = load_identity_file(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->hash(), made->hash());
}

TEST(CvnidIdentityFile, WriteNamesPublicFilesAndRefusesToOverwrite) {
  cvn::test::TempDir dir;
  const Identity id = Identity::generate();
  // `name` is the path asked for and `written` the file expected. A public export adds ".pub"
  // unless the name already ends in it in either case; a private export keeps the name.
  struct Case {
    const char* name;
    bool export_prv;
    const char* written;
    const char* line;
  };
  for (const Case& k : {Case{"out", false, "out.pub", "Wrote public identity to "},
                        Case{"out.PUB", false, "out.PUB", "Wrote public identity to "},
                        Case{"full", true, "full", "Wrote private identity to "}}) {
    Args args;
    args.write = (dir.path() / k.name).string();
    args.export_prv = k.export_prv;
    const std::string written = (dir.path() / k.written).string();
    Captured c;
    ASSERT_EQ(write_identity(id, args, c.console), 0) << c.err.str();
    EXPECT_EQ(c.out.str(), k.line + written + "\n");
    auto back = load_identity_file(written);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->hash(), id.hash());
    EXPECT_EQ(back->has_private_key(), k.export_prv);

    Captured again;
    // The existence check must use the final name: for "out" the file in the way is out.pub, and
    // "out" itself does not exist.
    EXPECT_EQ(write_identity(id, args, again.console), 11);
    EXPECT_EQ(again.err.str(), "Output file " + written + " already exists. Not overwriting.\n");
    args.force = true;
    EXPECT_EQ(write_identity(id, args, again.console), 0);
  }
  // A public-only identity writes the public file even with -X.
  Args args;
  args.write = (dir.path() / "pubonly").string();
  args.export_prv = true;
  Captured c;
  EXPECT_EQ(write_identity(*Identity::from_public_key(id.get_public_key()), args, c.console), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "pubonly.pub"));
  // With no output path there is nothing to write, and that counts as success.
  EXPECT_EQ(write_identity(id, Args{}, c.console), 0);
}

TEST(CvnidWorkingIdentity, SourcesAndHashTextRules) {
  cvn::test::TempDir dir;
  const Identity id = Identity::generate();
  ASSERT_TRUE(id.to_file((dir.path() / "idfile").string()));
  // `found` is separate from `status` because a lookup can succeed and still yield no identity.
  struct Case {
    std::string identity;
    bool no_cache;
    bool needed;
    int status;  // 0: success
    std::string message;
    bool found;
  };
  const std::string hex32 = id.hash().to_hex();
  // An existing file is loaded. Other text must be 32 characters, else status 2, and hexadecimal,
  // else status 8. A well-formed but unknown hash is an error just when the identity is needed.
  // With `no_cache` the length is not complained about: "short" gives an empty result, or status 2
  // if needed.
  const std::vector<Case> cases = {
      {(dir.path() / "idfile").string(), false, true, 0, "", true},
      {std::string(31, 'a'), false, false, 2, "Could not get working identity", false},
      {std::string(33, 'a'), false, false, 2, "Could not get working identity", false},
      {std::string(32, 'x'), false, false, 8, "Invalid hexadecimal hash provided", false},
      {hex32, false, false, 0, "", false},
      {hex32, false, true, 2,
       "Could not recall Identity for <" + hex32 +
           ">.\nYou can query the network for unknown Identities with the -R option.",
       false},
      {"short", true, false, 0, "", false},
      {"short", true, true, 2, "Could not resolve identity", false},
  };
  for (const Case& k : cases) {
    Args args;
    args.identity = k.identity;
    args.no_cache = k.no_cache;
    Captured c;
    // No lookup is passed, so the hash of `id` stays unknown even though its file lies in the
    // directory.
    auto r = obtain(args, k.needed, c.console);
    if (k.status == 0) {
      ASSERT_TRUE(r) << k.identity << ": " << r.error().message;
      EXPECT_EQ(r->has_value(), k.found) << k.identity;
    } else {
      ASSERT_FALSE(r) << k.identity;
      EXPECT_EQ(r.error().status, k.status) << k.identity;
      EXPECT_EQ(r.error().message, k.message);
    }
  }
  Captured c;
  // With no identity named, the result is empty without an error, even though one is needed.
  auto none = obtain(Args{}, true, c.console);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(CvnidWorkingIdentity, ARecalledIdentityIsAnnouncedAndRetained) {
  const Identity id = Identity::generate();
  const Hash16 destination{1, 2, 3};
  std::vector<cvn::wire::IdentityHash> retained;
  IdentityLookup lookup;
  // The stub answers whatever hash it is given, so the same identity comes back for its own hash
  // and for a destination. It returns a clone because `id` is still used for the checks.
  lookup.recall = [&](const Hash16&, const Args&) -> std::expected<std::optional<Identity>, Failure> {
    return std::optional<Identity>(id.clone());
  };
  // A coroutine lambda reads its captures through the closure object, so `lookup` must outlive the
  // call; `obtain` finishes before it goes away.
  lookup.retain = [&](const Args&, const cvn::wire::IdentityHash& h) -> asio::awaitable<void> {
    retained.push_back(h);
    co_return;
  };
  for (bool by_identity_hash : {true, false}) {
    Args args;
    args.identity = cvn::platform::hex::encode(by_identity_hash ? id.hash().bytes : destination);
    Captured c;
    auto r = obtain(args, true, c.console, lookup);
    // Both layers are tested: the call must not have failed, and it must have found an identity.
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->hash(), id.hash());
    // The destination is named just when the text given was not the identity's own hash.
    EXPECT_EQ(c.out.str(), by_identity_hash ? "Recalled Identity " + pretty_hash(id.hash().bytes) + "\n"
                                            : "Recalled Identity " + pretty_hash(id.hash().bytes) +
                                                  " for destination " + pretty_hash(destination) + "\n");
  }
  // One entry per round: an identity found through a destination is retained too.
  EXPECT_EQ(retained.size(), 2u);
  // A failing recall ends the lookup with its status.
  lookup.recall = [](const Hash16&, const Args&) -> std::expected<std::optional<Identity>, Failure> {
    return std::unexpected(Failure{8, "Invalid hexadecimal hash provided: bad key"});
  };
  Args args;
  args.identity = id.hash().to_hex();
  Captured c;
  // The identity is not needed here, yet the call fails: an error from `recall` is not treated as
  // "not found".
  auto r = obtain(args, false, c.console, lookup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 8);
}

TEST(CvnidHelpers, HashTextsAndNames) {
  // The 14 bytes not listed are zero, hence the run of zeros in the text.
  const Hash16 h{0xab, 0xcd};
  EXPECT_EQ(pretty_hash(h), "<abcd0000000000000000000000000000>");
  EXPECT_EQ(parse_hash16("ABCD0000000000000000000000000000"), h);
  EXPECT_FALSE(parse_hash16("abcd"));
  EXPECT_FALSE(parse_hash16(std::string(32, 'g')));
  EXPECT_EQ(hash16_from_slice(h), h);
  EXPECT_FALSE(hash16_from_slice(cvn::Bytes(15)));
  EXPECT_EQ(append_extension("a/b.txt", "cxe"), "a/b.txt.cxe");
  // The byte 0xff is not valid UTF-8 and becomes U+FFFD, encoded as EF BF BD, so the resulting
  // name differs from the input bytes.
  EXPECT_EQ(append_extension(std::string("x\xff", 2), "pub"), "x\xEF\xBF\xBD.pub");
  // The bound rules out a clock that counts from system start instead of from the Unix epoch.
  EXPECT_GT(now_epoch(), 1.7e9);
}

TEST(CvnidHelpers, LegacyValueTexts) {
  // The texts follow Python's `str`: a whole float keeps ".0", and the exponent form starts at
  // 1e16, just above 9999999999999998.0. A string is bare on its own but quoted and escaped inside
  // an array. Bytes that are not valid UTF-8 give an empty text.
  const std::pair<msgpack::Value, const char*> cases[] = {
      {msgpack::Value(), "None"},
      {msgpack::Value(true), "True"},
      {msgpack::Value(false), "False"},
      {msgpack::Value(-42), "-42"},
      {msgpack::Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {msgpack::Value::f64(3.0), "3.0"},
      {msgpack::Value::f64(-3.0), "-3.0"},
      {msgpack::Value::f32(2.5f), "2.5"},
      {msgpack::Value::f64(0.1), "0.1"},
      {msgpack::Value::f64(1e16), "1e+16"},
      {msgpack::Value::f64(9999999999999998.0), "9999999999999998.0"},
      {msgpack::Value("text"), "text"},
      {msgpack::Value(std::string("\xff", 1)), ""},
      {msgpack::Value(msgpack::Value::Array{msgpack::Value("it's"), msgpack::Value(1), msgpack::Value("a\\b")}),
       "['it\\'s', 1, 'a\\\\b']"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(legacy_str_value(value), text);
  // Here a string is quoted even on its own, and an invalid one leaves just the quotes.
  EXPECT_EQ(legacy_repr_value(msgpack::Value("it's")), "'it\\'s'");
  EXPECT_EQ(legacy_repr_value(msgpack::Value(std::string("\xff", 1))), "''");
  EXPECT_EQ(legacy_repr_value(msgpack::Value(7)), "7");
}

TEST(CvnidHelpers, WriteOutputCreatesOrTruncates) {
  cvn::test::TempDir dir;
  const std::string path = (dir.path() / "o").string();
  // The old content is longer than the new, so without truncation 98 old bytes would remain after
  // the write.
  cvn::test::put_file(path, cvn::Bytes(100, 7));
  ASSERT_TRUE(write_output(path, cvn::Bytes{1, 2}));
  EXPECT_EQ(cvn::test::get_file(path), (cvn::Bytes{1, 2}));
  // The parent directory does not exist and is not created; the error comes back as text that
  // names the path.
  auto failed = write_output((dir.path() / "missing" / "o").string(), cvn::Bytes{1});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not open output file " + (dir.path() / "missing" / "o").string() +
                                         " for writing: "));
}

}  // namespace cvnid_identity_files_test
