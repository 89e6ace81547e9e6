// The blackhole table on a manual clock, its two file layouts (exact bytes, the reader's accepted
// forms, the directory read back by Python's msgpack) and manifests: building, the decoder's faults
// (repeated keys written by Python's msgpack) and applying under the publisher's name.
#include "cvn/platform/clock.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/test/support.hpp"
#include "cvn/transport/blackhole.hpp"
#include "cvn/transport/blackhole_manifest.hpp"
#include "cvn/transport/persistence/blackhole.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cvn::transport::blackhole_test {
namespace {

namespace fs = std::filesystem;
namespace mp = platform::msgpack;
using namespace persistence;
using namespace blackhole_manifest;

constexpr double kWall = 1'700'000'000.0;

// Repeats b through all 16 bytes, so ident(1) is "01" sixteen times in hex and a smaller b sorts
// first.
wire::IdentityHash ident(std::uint8_t b) {
  std::array<std::uint8_t, 16> a{};
  a.fill(b);
  return wire::IdentityHash(a);
}

// Hex with spaces between groups for reading.
Bytes unhex(std::string text) {
  std::erase(text, ' ');
  // A typo in a test's hex throws here and so fails that test, rather than passing a shorter or
  // empty buffer on to a decoder.
  auto bytes = platform::hex::decode(text);
  if (!bytes) throw std::invalid_argument("bad hex in test: " + text);
  return *bytes;
}

// Replaces a file that is already there. The stream is closed when the function returns, so a
// reader may open the path straight afterwards. Binary mode keeps the bytes free of newline
// translation.
void put_file(const fs::path& path, ByteSpan bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened reads as empty Bytes, so a missing file shows up as a failed
// comparison with the expected content.
Bytes get_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lets a second msgpack implementation read the file, so a mistake shared by this project's writer
// and reader can't hide. EXPECT is used because gtest's ASSERT macros return without a value and
// don't compile in a function that returns one.
std::string shown_by_python(const fs::path& path) {
  auto run = test::run_python("legacy_files_crosscheck.py", "show '" + path.string() + "'");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  return test::trimmed(run.output);
}

// One manifest or directory record: "source" bin, "until" as given, "reason" as given.
void write_record(mp::Writer& w, const wire::IdentityHash& identity, const mp::Value& source, const mp::Value& until,
                  const mp::Value& reason) {
  // Writes a key and its value but not the map around them. The caller must first write a
  // map_header whose count matches the records that follow, because msgpack stores the count in
  // front.
  w.bin(identity.span()).map_header(3);
  w.str("source").value(source).str("until").value(until).str("reason").value(reason);
}

Bytes f64_bytes(double d) {
  Bytes out(8);
  const auto bits = std::bit_cast<std::uint64_t>(d);
  // Most significant byte first, the order msgpack uses after its 0xCB float marker. For 1.0 the
  // bits are 0x3FF0000000000000: i = 0 shifts by 56 and gives 3F, i = 1 shifts by 48 and gives F0.
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  return out;
}


// An entry is in force only while its age is strictly below its ttl; without a ttl it never
// expires. Lookup and culling are checked against the same case table, so the two can't drift
// apart in what they call expired.
TEST(BlackholeTable, ExpiryIsStrictAndNaNExpires) {
  platform::ManualClock clock(kWall);
  BlackholeTable table(clock);
  EXPECT_FALSE(table.is_blackholed(ident(1)));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::optional<double> ttl;
    double created;
    bool in_force;
  };
  // With ttl 10, an age of exactly 10 has expired, while the next double after kWall - 10 is still
  // in force. Comparisons with NaN are false, so a NaN in either field must end up on the expired
  // side. A created time 100 seconds ahead with ttl 1 runs until kWall + 101.
  const Case cases[] = {
      {"permanent", std::nullopt, kWall - 1e9, true},
      {"ttl equal to now - created", 10.0, kWall - 10.0, false},
      {"a little younger", 10.0, std::nextafter(kWall - 10.0, kWall), true},
      {"ttl 0", 0.0, kWall, false},
      {"negative ttl", -5.0, kWall, false},
      {"NaN ttl", nan, kWall, false},
      {"NaN created", 10.0, nan, false},
      {"future created", 1.0, kWall + 100.0, true},
  };
  std::uint8_t id = 1;
  for (const Case& c : cases) {
    // insert keeps the created time it is given, which lets a case start in the past or future;
    // add_with_reason_label takes it from the clock instead.
    table.insert(ident(id++), BlackholeEntry{c.ttl, std::nullopt, c.created, std::nullopt, BlackholeReason::Manual});
  }
  // Restarts the numbering so that the nth case is looked up under the identity it was inserted
  // with.
  id = 1;
  std::size_t expired = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Asked before any cull, while the expired entries are still stored: the lookup itself has to
    // apply the ttl and may not rely on cull_expired having run.
    EXPECT_EQ(table.is_blackholed(ident(id++)), c.in_force);
    expired += c.in_force ? 0 : 1;
  }
  // Five of the eight cases have expired, so the cull reports 5 and leaves 3. The second call
  // finds nothing more to remove.
  EXPECT_EQ(table.cull_expired(), expired);
  EXPECT_EQ(table.entries().size(), std::size(cases) - expired);
  EXPECT_EQ(table.cull_expired(), 0u);

  // A clock before the epoch reads as 0: a positive ttl made then is in force.
  clock.set_wall(-50.0);
  table.add_with_reason_label(ident(40), 1.0, BlackholeReason::Malformed, "bad");
  // The stored time is 0.0, not -50.0. The lookup sees the same clamped clock, so the age is 0 and
  // below the ttl of 1.
  EXPECT_EQ(table.entries().at(ident(40)).created, 0.0);
  EXPECT_TRUE(table.is_blackholed(ident(40)));

  // Local over learned: a fresh created, the old label gone; system reasons cleared, Manual kept.
  table.insert(ident(41), BlackholeEntry{std::nullopt, "old", 5.0, ident(9), BlackholeReason::RateLimit});
  table.add_with_reason_label(ident(41), std::nullopt, BlackholeReason::Manual, std::nullopt);
  EXPECT_EQ(table.entries().at(ident(41)).source, std::nullopt);
  EXPECT_EQ(table.entries().at(ident(41)).reason_label, std::nullopt);
  // ident(41) began as RateLimit but became Manual through the local add, and the three survivors
  // of the case table are Manual too. Only the Malformed entry is left to clear.
  EXPECT_EQ(table.clear_system_entries(), 1u);  // ident(40)
  EXPECT_EQ(table.clear_system_entries(), 0u);
  EXPECT_TRUE(table.remove(ident(41)));
  EXPECT_FALSE(table.remove(ident(41)));
}

TEST(BlackholeReason, TextsAndSerialisedForms) {
  // Parsing ignores case and accepts the two-word names with or without the underscore, but not
  // with a hyphen. It has no failure result: text it doesn't know becomes Manual, so Manual alone
  // doesn't show that the text said "manual".
  const std::pair<const char*, BlackholeReason> parsed[] = {
      {"malformed", BlackholeReason::Malformed},        {"RATE_LIMIT", BlackholeReason::RateLimit},
      {"RateLimit", BlackholeReason::RateLimit},        {"PROTOCOLVIOLATION", BlackholeReason::ProtocolViolation},
      {"protocol_violation", BlackholeReason::ProtocolViolation},
      {"rate-limit", BlackholeReason::Manual},          {"", BlackholeReason::Manual},
      {"manual", BlackholeReason::Manual},              {"spam", BlackholeReason::Manual},
  };
  for (const auto& [text, reason] : parsed) EXPECT_EQ(parse_blackhole_reason(text), reason) << text;

  // The native file's reason field: names (str or bin), numbers 0-3, a one-name map; others fail.
  struct Case {
    const char* reason_hex;
    // nullopt means that the whole file must be refused, not that the entry falls back to Manual.
    std::optional<BlackholeReason> read;
  };
  // The first byte gives type and length: a6 is a 6-byte string, b1 a 17-byte string, c409 a
  // 9-byte bin and 81 a map with one pair. Unlike parse_blackhole_reason, this field is matched by
  // exact case, so "manual" fails where "Manual" loads.
  const Case cases[] = {
      {"a64d616e75616c", BlackholeReason::Manual},                       // "Manual"
      {"b150726f746f636f6c56696f6c6174696f6e", BlackholeReason::ProtocolViolation},
      {"c40952617465 4c696d6974", BlackholeReason::RateLimit},           // bin "RateLimit"
      {"01", BlackholeReason::Malformed},
      {"03", BlackholeReason::ProtocolViolation},
      {"81a952617465 4c696d6974c0", BlackholeReason::RateLimit},         // {"RateLimit": nil}
      {"04", std::nullopt},
      {"ff", std::nullopt},                                              // -1
      {"a66d616e75616c", std::nullopt},                                  // "manual"
      {"82a64d616e75616cc0a94d616c666f726d6564c0", std::nullopt},        // two names
      {"81a64d616e75616c01", std::nullopt},                              // value not nil
      {"c3", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string reason_hex(c.reason_hex);
    std::erase(reason_hex, ' ');
    SCOPED_TRACE(reason_hex);
    // [[[16 zeros...], created 1, nil, reason]], version 2, with the identity as bin.
    const Bytes file = unhex("9291 94 c410" + std::string(32, '0') + "01c0" + reason_hex + "02");
    // The entry's array header is 94, four fields, so the fifth, the label, is absent. The decoder
    // has to accept that for the reason to be the only thing under test.
    auto decoded = decode_blackhole_table(file);
    // Must be an ASSERT: the lines below use the value or the error according to c.read, and going
    // on after a mismatch would access the wrong one.
    ASSERT_EQ(decoded.has_value(), c.read.has_value()) << (decoded ? "" : decoded.error().message());
    if (c.read) {
      EXPECT_EQ((*decoded)[0].reason, *c.read);
    } else {
      EXPECT_TRUE(decoded.error().is<PersistenceError::Deserialization>());
    }
  }
  for (auto r : {BlackholeReason::Manual, BlackholeReason::Malformed, BlackholeReason::RateLimit,
                 BlackholeReason::ProtocolViolation}) {
    // Each reason must come back from its own serial name; otherwise a saved table could not be
    // read again.
    EXPECT_EQ(blackhole_reason_from_serial_name(blackhole_reason_serial_name(r)), r);
  }
}

TEST(BlackholeFiles, NativeFileBytesAndAcceptedForms) {
  platform::ManualClock clock(kWall + 0.25);
  BlackholeTable table(clock);
  // 92 is the outer pair, 90 the empty list of entries and 02 the format version.
  EXPECT_EQ(encode_blackhole_table(table), unhex("929002"));

  table.add_with_reason_label(ident(0xAB), std::nullopt, BlackholeReason::Manual, std::nullopt);
  // 92 opens the pair, 91 a list of one entry, 95 its five fields, and dc0010 an array of 16
  // elements: the identity is written as an array of numbers, not as bin.
  Bytes expected = unhex("929195dc0010");
  // 0xAB is above 127, so msgpack needs the prefix CC before each byte and the identity takes 32
  // bytes. Bytes up to 0x7F would take one each.
  for (int i = 0; i < 16; ++i) expected.insert(expected.end(), {0xCC, 0xAB});
  expected.push_back(0xCB);
  const Bytes created = f64_bytes(kWall + 0.25);
  expected.insert(expected.end(), created.begin(), created.end());
  // What follows created, in order: ttl nil, the 6-byte string "Manual", label nil, then version
  // 02 outside the entry.
  const Bytes tail = unhex("c0a64d616e75616cc002");
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(encode_blackhole_table(table), expected);

  // Round trip through the file, a learned entry coming back without its source.
  test::TempDir dir;
  table.insert(ident(2), BlackholeEntry{60.0, "flood", kWall, ident(9), BlackholeReason::RateLimit});
  ASSERT_TRUE(save_blackhole_table(table, dir.path() / kBlackholeTableFile));
  auto loaded = load_blackhole_table(dir.path() / kBlackholeTableFile);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 2u);
  for (const PersistedBlackholeEntry& e : *loaded) {
    // Entries are paired by identity, not position, so the test doesn't depend on the order in
    // which the table was written.
    const auto& original = table.entries().at(*wire::IdentityHash::from_slice(e.identity_hash));
    EXPECT_EQ(e.created, original.created);
    EXPECT_EQ(e.ttl, original.ttl);
    EXPECT_EQ(e.reason, original.reason);
    EXPECT_EQ(e.reason_label, original.reason_label);
  }

  const std::string zeros16 = "dc0010" + std::string(32, '0');
  struct Case {
    const char* what;
    std::string hex;
    std::string error;  // empty: loads
  };
  // The 3-element and map cases carry version 1, which still loads: reason, label and, in the map,
  // ttl are left out and take their defaults. The map case also holds an identity of only three
  // bytes, so this decoder doesn't enforce the length; conversion through from_slice is a separate
  // step. Versions 0 and 3 are refused.
  const Case cases[] = {
      {"3-element entry", "9291 93" + zeros16 + "01c0 01", ""},
      {"6-element entry", "9291 96" + zeros16 + "01c0a64d616e75616cc0c0 02",
       "deserialization error: invalid length 6, expected fewer elements in array"},
      {"version 3", "9290 03", "version mismatch: expected 2, found 3"},
      {"version 0", "9290 00", "version mismatch: expected 2, found 0"},
      {"map forms", "82a7656e74726965739182ad6964656e746974795f68617368c403010203a763726561746564cb3ff8000000000000"
                    "a776657273696f6e01",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string hex = c.hex;
    std::erase(hex, ' ');
    auto decoded = decode_blackhole_table(unhex(hex));
    if (c.error.empty()) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
      ASSERT_EQ(decoded->size(), 1u);
      EXPECT_EQ((*decoded)[0].reason, BlackholeReason::Manual);
      EXPECT_EQ((*decoded)[0].reason_label, std::nullopt);
      EXPECT_EQ((*decoded)[0].ttl, std::nullopt);
    } else {
      ASSERT_FALSE(decoded.has_value());
      // Deserialization failures are compared by kind only, with the message printed if that
      // fails; version mismatches are compared by their full text.
      if (c.error.starts_with("deserialization")) {
        EXPECT_TRUE(decoded.error().is<PersistenceError::Deserialization>()) << decoded.error().message();
      } else {
        EXPECT_EQ(decoded.error().message(), c.error);
      }
    }
  }
}

TEST(BlackholeFiles, DirectoryLayoutAndReader) {
  platform::ManualClock clock(kWall);
  BlackholeTable table(clock);
  const wire::IdentityHash local = ident(0x10);
  // The hex of 0xE1 contains a letter, so upper-casing the file name further down really changes
  // it. An identity made of digits alone would leave that step without effect.
  const wire::IdentityHash followed = ident(0xE1);
  test::TempDir tmp;
  // Neither "storage" nor the directory below it exists yet, so the first save also has to create
  // both levels.
  const fs::path dir = tmp.path() / "storage" / kBlackholeDir;

  // An empty table: "local" is the empty map, no source files.
  ASSERT_TRUE(save_legacy_blackhole_files(table, local, dir));
  EXPECT_EQ(get_file(dir / kLocalBlackholeFile), Bytes{0x80});
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  table.add_with_reason_label(ident(1), 3600.0, BlackholeReason::RateLimit, std::nullopt);
  table.insert(ident(2), BlackholeEntry{std::nullopt, "Spam", kWall, followed, BlackholeReason::Manual});
  ASSERT_TRUE(save_legacy_blackhole_files(table, local, dir));
  const std::string l = local.to_hex(), f = followed.to_hex();
  // The file stores an absolute end time: 1700000000 + 3600 = 1700003600. The entry has no source
  // or label of its own, so the local identity and the reason's text are written in their place.
  EXPECT_EQ(shown_by_python(dir / kLocalBlackholeFile),
            "{h:" + ident(1).to_hex() + ":{\"source\":h:" + l + ",\"until\":1700003600.0,\"reason\":\"rate_limit\"}}");
  // A learned entry goes to a file named by its source in lower-case hex. Its label "Spam" is
  // written as it stands, in place of the reason's name.
  EXPECT_EQ(shown_by_python(dir / f),
            "{h:" + ident(2).to_hex() + ":{\"source\":h:" + f + ",\"until\":nil,\"reason\":\"Spam\"}}");

  // The reader: source files first, then "local"; records each judged alone.
  mp::Writer w;
  // Counts every pair written below, the skipped ones too: five full records, the short key and
  // the non-map value. Adding or removing a record means changing this 7.
  w.map_header(7);
  const mp::Value src = mp::Value::bin(followed.span());
  write_record(w, ident(3), src, mp::Value(std::int64_t{1'600'000'000}), mp::Value("manual"));  // past: skipped
  // An "until" that is not a number makes the entry permanent here, whereas decode_manifest
  // refuses the same kind of value.
  write_record(w, ident(4), src, mp::Value("soon"), mp::Value());                  // permanent, Manual, no label
  write_record(w, ident(5), src, mp::Value(std::uint64_t{1'800'000'000}), mp::Value("RATE_LIMIT"));
  write_record(w, ident(6), src, mp::Value(kWall), mp::Value("x"));                // until == now: skipped
  w.bin(ByteSpan(ident(7).bytes).first(15)).map_header(0);                         // 15-byte key: skipped
  w.bin(ident(8).span()).array_header(0);                                          // not a map: skipped
  write_record(w, ident(1), src, mp::Value(), mp::Value("learned"));               // the local file wins
  // Removes the lower-case file from the save above. Left in place, it would be a second file for
  // the same source and would bring ident(2) into the result.
  fs::remove(dir / f);
  const std::string upper = [&] {
    std::string s = f;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // Upper-case name for a followed source: the reader must recognise the identity, not compare the
  // file name with to_hex().
  put_file(dir / upper, w.bytes());
  put_file(dir / ident(0x77).to_hex(), w.bytes());  // a source not followed
  // Not a 16-byte hash in hex, so it must be passed over without an error, as must the
  // subdirectory created next.
  put_file(dir / "abc", w.bytes());
  fs::create_directory(dir / "sub");

  const std::vector<wire::IdentityHash> sources{followed};
  auto loaded = load_legacy_blackhole_dir(dir, local, sources, kWall);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // Three come from the source file, ident(4), ident(5) and ident(1), and one from "local".
  // ident(1) is listed twice because the reader doesn't merge; its local record comes last, so a
  // caller that inserts in order ends with the local one.
  ASSERT_EQ(loaded->size(), 4u);
  const LegacyBlackholeEntry& permanent = (*loaded)[0];
  EXPECT_EQ(permanent.identity_hash, ident(4));
  EXPECT_EQ(permanent.source, followed);
  EXPECT_EQ(permanent.ttl, std::nullopt);
  EXPECT_EQ(permanent.label, std::nullopt);
  EXPECT_EQ(permanent.reason, BlackholeReason::Manual);
  const LegacyBlackholeEntry& capitals = (*loaded)[1];
  EXPECT_EQ(capitals.identity_hash, ident(5));
  // The end time is turned back into a ttl counted from the time passed in: 1800000000 -
  // 1700000000 = 100000000 seconds. created is set to that same time, so created + ttl is again
  // the end time in the file.
  EXPECT_EQ(capitals.ttl, 1'800'000'000.0 - kWall);
  EXPECT_EQ(capitals.label, "RATE_LIMIT");
  EXPECT_EQ(capitals.reason, BlackholeReason::RateLimit);
  EXPECT_EQ(capitals.created, kWall);
  EXPECT_EQ((*loaded)[2].identity_hash, ident(1));
  EXPECT_EQ((*loaded)[2].source, followed);
  const LegacyBlackholeEntry& own = (*loaded)[3];
  EXPECT_EQ(own.identity_hash, ident(1));
  EXPECT_EQ(own.source, local);
  EXPECT_EQ(own.ttl, 3600.0);
  // The entry was saved without a label, but the file has one field for both, so the reason's text
  // comes back as the label.
  EXPECT_EQ(own.label, "rate_limit");

  // No longer followed: only "local"; no directory at all: nothing and no error.
  auto unfollowed = load_legacy_blackhole_dir(dir, local, {}, kWall);
  ASSERT_TRUE(unfollowed.has_value());
  ASSERT_EQ(unfollowed->size(), 1u);
  EXPECT_EQ((*unfollowed)[0].source, local);
  auto missing = load_legacy_blackhole_dir(tmp.path() / "none", local, sources, kWall);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

TEST(BlackholeManifest, BuildsLocalEntriesUnderThePublisher) {
  // The half second shows that "until" keeps its fraction: 1700000000.5 + 3600 = 1700003600.5.
  platform::ManualClock clock(1'700'000'000.5);
  BlackholeTable table(clock);
  const wire::IdentityHash publisher = ident(0x50);
  // Learned from another source, so it must stay out of the manifest: only entries without a
  // source are published.
  table.insert(ident(9), BlackholeEntry{std::nullopt, std::nullopt, kWall, ident(0x60), BlackholeReason::Manual});
  EXPECT_EQ(build_local_manifest(table, publisher, nullptr), Bytes{0x80});

  table.add_with_reason_label(ident(1), 3600.0, BlackholeReason::Malformed, "garbage");
  const std::unordered_set<wire::IdentityHash> none;
  // An empty set and a null pointer mean opposite things: null turns the filter off, while an
  // empty set lets no identity through.
  EXPECT_EQ(build_local_manifest(table, publisher, &none), Bytes{0x80});
  auto one = build_local_manifest(table, publisher, nullptr);
  ASSERT_TRUE(one.has_value());
  // 81 is a map of one pair, c410 a 16-byte bin key and 83 a record of three fields. Then come
  // "source" with the publisher, and "until" up to its float marker cb.
  Bytes expected = unhex("81c410" + ident(1).to_hex() + "83a6736f75726365c410" + publisher.to_hex() +
                         "a5756e74696ccb");
  const Bytes until = f64_bytes(1'700'003'600.5);
  expected.insert(expected.end(), until.begin(), until.end());
  const Bytes reason = unhex("a6726561736f6e" "a7676172626167" "65");  // "reason": "garbage"
  expected.insert(expected.end(), reason.begin(), reason.end());
  EXPECT_EQ(*one, expected);

  table.add_with_reason_label(ident(2), std::nullopt, BlackholeReason::RateLimit, std::nullopt);
  // ident(1) is local but not listed, ident(9) is listed but learned. Only ident(2) meets both
  // conditions, so it alone may appear.
  const std::unordered_set<wire::IdentityHash> known{ident(2), ident(9)};
  auto filtered = build_local_manifest(table, publisher, &known);
  ASSERT_TRUE(filtered.has_value());
  test::TempDir tmp;
  put_file(tmp.path() / "m", *filtered);
  EXPECT_EQ(shown_by_python(tmp.path() / "m"), "{h:" + ident(2).to_hex() + ":{\"source\":h:" + publisher.to_hex() +
                                                   ",\"until\":nil,\"reason\":\"rate_limit\"}}");
  auto decoded = decode_manifest(*filtered);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ((*decoded)[0].second.reason, "rate_limit");
}

TEST(BlackholeManifest, DecoderRejectsTheFirstFault) {
  const wire::IdentityHash a = ident(0xA0), b = ident(0xB0);
  const mp::Value src = mp::Value::bin(a.span());
  // Builds a manifest with one complete record, so a case can spoil a single field and know that
  // the error comes from it.
  auto one = [&](const mp::Value& source, const mp::Value& until, const mp::Value& reason) {
    mp::Writer w;
    w.map_header(1);
    write_record(w, ident(1), source, until, reason);
    return w.take();
  };
  auto raw = [](std::string hex) {
    std::erase(hex, ' ');
    return unhex(hex);
  };
  const std::string key = "c410" + ident(1).to_hex();
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;  // empty: decodes
  };
  // An absent "until" is a fault, while a nil one means permanent. The text key holds 32
  // characters, the length of an identity in hex, and is still refused because keys must be bin.
  // Unknown fields are ignored, a nil reason is accepted, and bytes after the root map are not
  // read: c1 is not a valid msgpack type, yet that case decodes.
  const Case cases[] = {
      {"empty map", Bytes{0x80}, ""},
      {"array root", Bytes{0x90}, "manifest root is not a map"},
      {"truncated", Bytes{0x81}, "msgpack decode error: "},
      {"text key", raw("81 d920" + std::string(64, '6') + "80"), "manifest key is not 16-byte identity hash"},
      {"15-byte key", raw("81 c40f" + std::string(30, '1') + "80"), "manifest key is not 16-byte identity hash"},
      {"array value", raw("81" + key + "90"), "manifest entry is not a map"},
      {"no until", raw("81" + key + "82 a6736f75726365c410" + a.to_hex() + "a6726561736f6ec0"),
       "manifest entry missing required field: until"},
      {"no source", raw("81" + key + "82 a5756e74696cc0 a6726561736f6ec0"),
       "manifest entry missing required field: source"},
      {"no reason", raw("81" + key + "82 a6736f75726365c410" + a.to_hex() + "a5756e74696cc0"),
       "manifest entry missing required field: reason"},
      {"until nil", one(src, mp::Value(), mp::Value("x")), ""},
      {"until true", one(src, mp::Value(true), mp::Value("x")), "manifest entry has malformed field: until"},
      {"until text", one(src, mp::Value("1"), mp::Value("x")), "manifest entry has malformed field: until"},
      {"source 15 bytes", one(mp::Value::bin(ByteSpan(a.bytes).first(15)), mp::Value(), mp::Value("x")),
       "manifest entry has malformed field: source"},
      {"reason number", one(src, mp::Value(), mp::Value(std::int64_t{2})), "manifest entry has malformed field: reason"},
      {"extra note", raw("81" + key + "84 a6736f75726365c410" + a.to_hex() +
                         "a5756e74696cc0 a6726561736f6ec0 a46e6f7465a3616263"),
       ""},
      {"trailing bytes", raw("80 c1"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode_manifest(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
    } else {
      ASSERT_FALSE(decoded.has_value());
      // Compared by prefix because the text after "msgpack decode error: " comes from the msgpack
      // layer and is not fixed here.
      EXPECT_TRUE(decoded.error().message().starts_with(c.error)) << decoded.error().message();
    }
  }

  // Repeated keys, as Python's msgpack writes them: the later pair wins, the list comes sorted.
  auto python = [&](const char* cmd) {
    // The script gets both identities as arguments and prints the manifest as hex, so its records
    // can name a and b as sources and the checks below can tell which pair won.
    auto run = test::run_python("blackhole_crosscheck.py", std::string(cmd) + " " + a.to_hex() + " " + b.to_hex());
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return unhex(test::trimmed(run.output));
  };
  auto repeated_identity = decode_manifest(python("repeated-identity"));
  ASSERT_TRUE(repeated_identity.has_value());
  ASSERT_EQ(repeated_identity->size(), 2u);
  EXPECT_EQ((*repeated_identity)[0].first, ident(1));
  EXPECT_EQ((*repeated_identity)[0].second.source, b);
  EXPECT_EQ((*repeated_identity)[0].second.reason, "second");
  EXPECT_EQ((*repeated_identity)[1].first, ident(2));
  auto repeated_field = decode_manifest(python("repeated-field"));
  ASSERT_TRUE(repeated_field.has_value());
  ASSERT_EQ(repeated_field->size(), 1u);
  EXPECT_EQ((*repeated_field)[0].second.source, b);
  EXPECT_EQ((*repeated_field)[0].second.reason, "second");
  EXPECT_EQ((*repeated_field)[0].second.until, std::nullopt);
}

// One manifest holds a record for each rule, so the returned count and the table's content
// together show which were taken. Two of the five go in: ident(2) as new and ident(5) as a
// replacement.
TEST(BlackholeManifest, ApplyTakesOnlyThePublishersOwnUnexpiredEntries) {
  platform::ManualClock clock(kWall);
  BlackholeTable table(clock);
  const wire::IdentityHash publisher = ident(0x50), other = ident(0x60);
  EXPECT_EQ(apply_manifest(table, *decode_manifest(Bytes{0x80}), publisher, kWall), 0u);

  // ident(4) is held as a local entry and ident(5) as one learned from another source. The
  // manifest names both: the local one must stay, the learned one must change hands.
  table.add_with_reason_label(ident(4), std::nullopt, BlackholeReason::Manual, std::nullopt);
  table.insert(ident(5), BlackholeEntry{std::nullopt, "old", 1.0, other, BlackholeReason::Malformed});
  // ident(1) ends exactly at the current time and so counts as expired, while ident(2) has one
  // second left, which becomes its ttl. ident(3) names a source other than the publisher the
  // manifest is applied for and is not taken.
  const DecodedManifest manifest{
      {ident(1), {publisher, kWall, "expired"}},
      {ident(2), {publisher, kWall + 1.0, "RATE_LIMIT"}},
      {ident(3), {other, std::nullopt, "planted"}},
      {ident(4), {publisher, std::nullopt, "over local"}},
      {ident(5), {publisher, std::nullopt, ""}},
  };
  EXPECT_EQ(apply_manifest(table, manifest, publisher, kWall), 2u);
  EXPECT_FALSE(table.entries().contains(ident(1)));
  const BlackholeEntry& limited = table.entries().at(ident(2));
  EXPECT_EQ(limited.ttl, 1.0);
  EXPECT_EQ(limited.reason, BlackholeReason::RateLimit);
  EXPECT_EQ(limited.reason_label, "RATE_LIMIT");
  EXPECT_EQ(limited.source, publisher);
  EXPECT_EQ(limited.created, kWall);
  EXPECT_FALSE(table.entries().contains(ident(3)));
  EXPECT_EQ(table.entries().at(ident(4)).source, std::nullopt);
  const BlackholeEntry& replaced = table.entries().at(ident(5));
  EXPECT_EQ(replaced.source, publisher);
  EXPECT_EQ(replaced.reason, BlackholeReason::Manual);
  // An empty reason text is kept as an empty label, distinct from no label, and parses to Manual.
  EXPECT_EQ(replaced.reason_label, "");
  EXPECT_EQ(replaced.ttl, std::nullopt);
}

// A followed source that names new identities at every pull: the table stops taking new ones at
// its bound, while entries it already holds are still renewed and local entries still go in.
TEST(BlackholeManifest, FloodOfNewIdentitiesStopsAtTheLearnedBound) {
  platform::ManualClock clock(kWall);
  BlackholeTable table(clock);
  const wire::IdentityHash publisher = ident(0x50);
  // Spreads i over the first eight bytes, lowest first: 258 gives 02 01 00 and so on. The fixed
  // last byte keeps these identities apart from the ident() values used for the local entries.
  auto numbered = [](std::size_t i) {
    std::array<std::uint8_t, 16> a{};
    for (std::size_t k = 0; k < 8; ++k) a[k] = static_cast<std::uint8_t>(i >> (8 * k));
    a[15] = 0xF1;
    return wire::IdentityHash(a);
  };
  auto pull = [&](std::size_t first, std::size_t count, std::optional<double> until) {
    DecodedManifest m;
    m.reserve(count);
    for (std::size_t i = first; i < first + count; ++i) m.push_back({numbered(i), {publisher, until, "flood"}});
    return m;
  };
  // A local entry present from the start: it accounts for the + 1 in the sizes below.
  table.add_with_reason_label(ident(1), std::nullopt, BlackholeReason::Manual, std::nullopt);

  // The pull offers 100 more than the bound and the return value counts only those taken. They are
  // taken in manifest order, so the first one past the bound, checked below, is absent.
  EXPECT_EQ(apply_manifest(table, pull(0, kMaxLearnedBlackholeEntries + 100, std::nullopt), publisher, kWall),
            kMaxLearnedBlackholeEntries);
  EXPECT_EQ(table.entries().size(), kMaxLearnedBlackholeEntries + 1);
  EXPECT_FALSE(table.entries().contains(numbered(kMaxLearnedBlackholeEntries)));

  // The next pull names others again: none is taken; the ones held are renewed.
  EXPECT_EQ(apply_manifest(table, pull(kMaxLearnedBlackholeEntries, 1000, std::nullopt), publisher, kWall), 0u);
  // With the table full, these ten still count as applied because they are already held. Their ttl
  // changes from none to 60 and the size stays the same.
  EXPECT_EQ(apply_manifest(table, pull(0, 10, kWall + 60.0), publisher, kWall), 10u);
  EXPECT_EQ(table.entries().at(numbered(3)).ttl, 60.0);
  EXPECT_EQ(table.entries().size(), kMaxLearnedBlackholeEntries + 1);

  // Room made by a removal is taken again; local entries never count against the bound.
  EXPECT_TRUE(table.remove(numbered(0)));
  // Removing one learned entry frees one place, so only the first of the five new identities gets
  // in and the learned entries are back at the bound.
  EXPECT_EQ(apply_manifest(table, pull(kMaxLearnedBlackholeEntries, 5, std::nullopt), publisher, kWall), 1u);
  table.add_with_reason_label(ident(2), std::nullopt, BlackholeReason::Manual, std::nullopt);
  EXPECT_TRUE(table.is_blackholed(ident(2)));
  // The full set of learned entries plus two local ones, the second added after the bound had been
  // reached.
  EXPECT_EQ(table.entries().size(), kMaxLearnedBlackholeEntries + 2);
}

}  // namespace
}  // namespace cvn::transport::blackhole_test
