// The known-destinations file: both layouts with their skipping rules, malformed content reported
// instead of loading as an empty table, the retain-and-save path, and save/load round trips.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "cvn/identity/known_destinations.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/test/support.hpp"
#include "freed_memory_watch.hpp"

namespace cvn::identity::known_destinations_test {
namespace {

using cvn::test::get_file;
using cvn::test::put_file;

namespace fs = std::filesystem;
namespace mp = platform::msgpack;
using Kind = platform::IoError::Kind;

constexpr std::string_view kMalformed = "known-destinations file is malformed: ";

// Builds an array of one repeated byte. Hashes and keys made this way can be told apart by their
// first byte alone, which the checks on saved files below rely on.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t v) {
  std::array<std::uint8_t, N> a{};
  a.fill(v);
  return a;
}

wire::DestHash dest(std::uint8_t v) { return wire::DestHash(filled<16>(v)); }

// --- native layout builder ---------------------------------------------------------------------------

struct NativeEntry {
  // Besides filling the 16-byte destination hash, this byte gives the other two fixed fields their
  // content: native() fills the packet hash with hash_byte + 1 and the public key with hash_byte +
  // 2.
  std::uint8_t hash_byte;
  double timestamp;
  std::uint8_t flag;
  // Written as given, whatever the size of app_data, so that a case can make the two disagree.
  std::uint32_t length_field;
  Bytes app_data;  // written only when flag is 1
  // Written as a raw byte. The loader reads 0 as not retained, and the cases use both 1 and 7 for
  // retained.
  std::uint8_t retained;
};

// Appends the number with its lowest byte first, as the native layout stores it: 0x01020304 goes
// out as 04 03 02 01.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes an 8-byte header, the four magic bytes and the entry count, then the entries. The count
// is a separate argument so that it can claim more entries than follow. An entry without app data
// takes 16 + 8 + 32 + 64 + 1 + 4 + 1 = 126 bytes, and the cut positions used further down are
// worked out from that size.
Bytes native(std::uint32_t count, const std::vector<NativeEntry>& entries) {
  Bytes out = {'C', 'v', 'n', 0x03};
  put_u32(out, count);
  for (const auto& e : entries) {
    const auto h = filled<16>(e.hash_byte);
    out.insert(out.end(), h.begin(), h.end());
    // The timestamp is stored as the bit pattern of the double, lowest byte first, so no precision
    // is lost and the exact comparisons on load can hold.
    const auto bits = std::bit_cast<std::uint64_t>(e.timestamp);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    const auto ph = filled<32>(static_cast<std::uint8_t>(e.hash_byte + 1));
    out.insert(out.end(), ph.begin(), ph.end());
    const auto pk = filled<64>(static_cast<std::uint8_t>(e.hash_byte + 2));
    out.insert(out.end(), pk.begin(), pk.end());
    out.push_back(e.flag);
    put_u32(out, e.length_field);
    if (e.flag == 1) out.insert(out.end(), e.app_data.begin(), e.app_data.end());
    out.push_back(e.retained);
  }
  return out;
}

// A path with no file and a file of zero bytes both load successfully. A first start therefore
// needs no special handling by the caller, while content that cannot be parsed is an error.
TEST(KnownDestinationsLoad, MissingAndEmptyFilesAreEmptyTables) {
  test::TempDir dir;
  auto missing = KnownDestinations::load((dir.path() / "absent").string());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->entries().empty());
  put_file(dir.path() / "empty", {});
  auto empty = KnownDestinations::load((dir.path() / "empty").string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries().empty());
}

TEST(KnownDestinationsLoad, NativeEntriesFollowTheFlagNotTheLengthField) {
  Bytes file = native(4, {
                             {1, 1700000000.25, 1, 3, {'a', 'b', 'c'}, 0},
                             {2, 1.5, 0, 99, {}, 7},  // length field ignored: occupies 126 bytes
                             {3, 2.0, 1, 0, {}, 1},   // present and empty
                             {1, 3.0, 2, 5, {}, 0},   // replaces the first; flag 2 is "none"
                         });
  file.insert(file.end(), {0xde, 0xad});  // after the last counted entry: ignored
  auto t = KnownDestinations::from_bytes(file);
  ASSERT_TRUE(t) << t.error().message();
  // Four entries were written, but two share hash byte 1, so three remain.
  ASSERT_EQ(t->entries().size(), 3u);
  const auto& first = t->entries().at(dest(1));
  EXPECT_EQ(first.timestamp, 3.0);
  EXPECT_FALSE(first.app_data);
  EXPECT_FALSE(first.retained);
  const auto& second = t->entries().at(dest(2));
  EXPECT_EQ(second.timestamp, 1.5);
  // Entry 2 was built with packet hash bytes 2 + 1 = 3 and public key bytes 2 + 2 = 4. Finding
  // them here also shows that the reader did not step over 99 bytes on account of the length
  // field.
  EXPECT_EQ(second.packet_hash, filled<32>(3));
  EXPECT_EQ(second.public_key, filled<64>(4));
  EXPECT_FALSE(second.app_data);
  EXPECT_TRUE(second.retained);
  const auto& third = t->entries().at(dest(3));
  ASSERT_TRUE(third.app_data);
  EXPECT_TRUE(third.app_data->empty());
  EXPECT_TRUE(third.retained);

  // The entry with "abc" above was replaced by a later one, so app data that is not empty needs a
  // table of its own.
  auto with_app = KnownDestinations::from_bytes(native(1, {{9, 0.0, 1, 3, {'x', 'y', 'z'}, 0}}));
  ASSERT_TRUE(with_app);
  EXPECT_EQ(with_app->entries().at(dest(9)).app_data, (Bytes{'x', 'y', 'z'}));
}

TEST(KnownDestinationsLoad, NativeContentThatDoesNotFitIsReportedNotEmptied) {
  // The whole file is 8 + 126 + 130 = 264 bytes: the second entry carries four bytes of app data
  // on top of its 126.
  const Bytes two = native(2, {{1, 1.0, 0, 0, {}, 0}, {2, 2.0, 1, 4, {1, 2, 3, 4}, 0}});
  struct Case {
    const char* what;
    Bytes content;
    std::string reason;  // empty: loads
  };
  // Entry numbers in the messages start at 1. The second case keeps 124 bytes of entry 2, one less
  // than the 125 that come before the app data, so it ends inside the length field. The first case
  // lacks just the closing retained byte. A count of zero is a valid table and not a truncated
  // one.
  const Case cases[] = {
      {"second entry cut short", Bytes(two.begin(), two.end() - 1), "native entry 2 of 2 is truncated"},
      {"second entry without its fixed part", Bytes(two.begin(), two.begin() + 8 + 126 + 124),
       "native entry 2 of 2 is truncated"},
      {"count larger than the entries", native(3, {{1, 1.0, 0, 0, {}, 0}}), "native entry 2 of 3 is truncated"},
      {"app data length past the end", native(1, {{1, 1.0, 1, 1000, {1}, 0}}), "native entry 1 of 1 is truncated"},
      {"header cut short", Bytes{'C', 'v', 'n', 0x03, 1, 0}, "native header is truncated"},
      {"magic alone", Bytes{'C', 'v', 'n', 0x03}, "native header is truncated"},
      {"count zero", native(0, {}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = KnownDestinations::from_bytes(c.content);
    if (c.reason.empty()) {
      ASSERT_TRUE(t);
      EXPECT_TRUE(t->entries().empty());
      continue;
    }
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), Kind::InvalidData);
    EXPECT_EQ(t.error().message(), std::string(kMalformed) + c.reason);
  }
}

// --- compatibility layout ---------------------------------------------------------------------------

// An entry array with the given elements, each written by `write`.
mp::Value entry(std::vector<mp::Value> fields) { return mp::Value(mp::Value::Array(std::move(fields))); }

// Makes an entry that loads, with the seed filling both the packet hash and the public key, and
// nil for app data. The fifth element, the retained marker, is left out unless asked for, since a
// four-element entry is valid too.
mp::Value valid_entry(std::uint8_t seed, bool with_marker = false) {
  std::vector<mp::Value> f = {mp::Value::f64(1700000000.5), mp::Value::bin(filled<32>(seed)),
                              mp::Value::bin(filled<64>(seed)), mp::Value()};
  if (with_marker) f.emplace_back(0);
  return entry(std::move(f));
}

// Takes a list of pairs instead of a map type so that a caller can give the same key twice and
// decide which pair comes last.
Bytes compat(std::vector<std::pair<mp::Value, mp::Value>> pairs) {
  return mp::encode(mp::Value(mp::Value::Map(std::move(pairs))));
}

std::string text_of(std::size_t n, char c) { return std::string(n, c); }

TEST(KnownDestinationsLoad, CompatibilityEntriesAcceptLooseFormsAndSkipOddKeys) {
  // Sixteen ASCII characters make a text key of the right length for a destination hash, so this
  // pair is loaded and not skipped.
  const std::string str_hash = text_of(16, 'k');
  const Bytes content = compat({
      {mp::Value::bin(filled<15>(1)), mp::Value("anything at all")},  // 15-byte key: skipped with its value
      {mp::Value::bin(filled<17>(1)), mp::Value(42)},
      {mp::Value::bin(filled<16>(2)), valid_entry(2)},
      {mp::Value::str(str_hash),
       entry({mp::Value(1700000001), mp::Value::str(text_of(32, 'p')), mp::Value::str(text_of(64, 'q')),
              mp::Value::str("hello"), mp::Value::f32(-0.5f), mp::Value("ignored extra")})},
      {mp::Value::bin(filled<16>(4)),
       entry({mp::Value::f32(2.5f), mp::Value::bin(filled<32>(4)), mp::Value::bin(filled<64>(4)),
              mp::Value::bin(Bytes{}), mp::Value(-1)})},
      {mp::Value::bin(filled<16>(2)), valid_entry(5)},  // replaces the earlier pair with this key
  });
  auto t = KnownDestinations::from_bytes(content);
  ASSERT_TRUE(t) << t.error().message();
  // Of the six pairs, two are skipped for their key length and two share a key, which leaves three
  // entries.
  ASSERT_EQ(t->entries().size(), 3u);
  EXPECT_EQ(t->entries().at(dest(2)).packet_hash, filled<32>(5));
  // The entry has no fifth element, which counts as not retained.
  EXPECT_FALSE(t->entries().at(dest(2)).retained);

  // The text key's characters are used directly as the 16 hash bytes, so the entry is found under
  // them. The slice has the right length, which makes it valid to dereference the result.
  const auto& loose = t->entries().at(*wire::DestHash::from_slice(Bytes(str_hash.begin(), str_hash.end())));
  EXPECT_EQ(loose.timestamp, 1700000001.0);
  EXPECT_EQ(loose.packet_hash, filled<32>('p'));
  EXPECT_EQ(loose.app_data, (Bytes{'h', 'e', 'l', 'l', 'o'}));
  // The marker was -0.5 as a float32. It has to be judged as a fraction: cut down to an integer it
  // would be 0, which means not retained.
  EXPECT_TRUE(loose.retained);

  const auto& marked = t->entries().at(dest(4));
  EXPECT_EQ(marked.timestamp, 2.5);
  ASSERT_TRUE(marked.app_data);
  // A bin of length zero is app data that is present and empty, which differs from nil.
  EXPECT_TRUE(marked.app_data->empty());
  EXPECT_TRUE(marked.retained);
}

TEST(KnownDestinationsLoad, CompatibilityViolationsAreReportedWithTheirReason) {
  const auto key = mp::Value::bin(filled<16>(7));
  // An error inside an entry names that entry by the hex of its key, so an operator can find it in
  // the file. Errors about a key or about the top level have no such prefix.
  const std::string entry_prefix = "entry " + dest(7).to_hex() + ": ";
  // Two invalid bytes and fourteen letters give 16 bytes, the right length for a key, so the
  // encoding is the one thing left to refuse.
  const std::string bad_utf8 = "\xff\xfe" + text_of(14, 'a');
  // Starts from a valid five-element entry and replaces one element, so a case breaks one rule and
  // its message can be tied to that rule. The index follows the element order: 0 time, 1 packet
  // hash, 2 public key, 3 app data, 4 marker.
  auto with = [](std::size_t index, mp::Value v) {
    auto e = valid_entry(7, true);
    (*e.as_array())[index] = std::move(v);
    return e;
  };
  struct Case {
    const char* what;
    Bytes content;
    std::string reason;
  };
  // One bad entry fails the whole file instead of being dropped, unlike a key of the wrong length.
  // The public key with invalid UTF-8 is 2 + 62 = 64 bytes long, so its length is right and its
  // encoding alone is refused.
  const Case cases[] = {
      {"public key of 63 bytes", compat({{key, with(2, mp::Value::bin(filled<63>(1)))}}),
       entry_prefix + "public key is not 64 bytes of bin or UTF-8 str"},
      {"packet hash of 31 bytes", compat({{key, with(1, mp::Value::bin(filled<31>(1)))}}),
       entry_prefix + "packet hash is not 32 bytes of bin or UTF-8 str"},
      {"packet hash as a number", compat({{key, with(1, mp::Value(5))}}), entry_prefix + "packet hash is not 32 bytes of bin or UTF-8 str"},
      {"time as text", compat({{key, with(0, mp::Value("noon"))}}), entry_prefix + "time is not a number"},
      {"marker nil", compat({{key, with(4, mp::Value())}}), entry_prefix + "retained marker is not a number"},
      {"app data as a number", compat({{key, with(3, mp::Value(1))}}),
       entry_prefix + "app data is neither nil, bin nor UTF-8 str"},
      {"public key as invalid UTF-8", compat({{key, with(2, mp::Value::str("\xc0\xaf" + text_of(62, 'a')))}}),
       entry_prefix + "public key is not 64 bytes of bin or UTF-8 str"},
      {"three elements", compat({{key, entry({mp::Value(1), mp::Value::bin(filled<32>(1)), mp::Value::bin(filled<64>(1))})}}),
       entry_prefix + "not an array of at least 4 elements"},
      {"value a map", compat({{key, mp::Value(mp::Value::Map{})}}), entry_prefix + "not an array of at least 4 elements"},
      {"integer key", compat({{mp::Value(3), valid_entry(1)}}), "a key is neither bin nor UTF-8 str"},
      {"key as invalid UTF-8", compat({{mp::Value::str(bad_utf8), valid_entry(1)}}), "a key is neither bin nor UTF-8 str"},
      {"array at the top", mp::encode(mp::Value(mp::Value::Array{valid_entry(1)})), "the top level is not a map"},
      {"a bare number", Bytes{0x07}, "the top level is not a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = KnownDestinations::from_bytes(c.content);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), Kind::InvalidData);
    EXPECT_EQ(t.error().message(), std::string(kMalformed) + c.reason);
  }
  // Undecodable bytes name the decoder's complaint.
  for (const Bytes& junk : {Bytes{0xc1}, Bytes{0x81, 0xc4, 0x10, 1, 2}, Bytes{0xdf, 0xff, 0xff, 0xff, 0xff}}) {
    // The three inputs are a byte that MessagePack never assigns, a 16-byte key of which two bytes
    // are there, and a map header that claims 4294967295 pairs with nothing after it. The last
    // must fail on the missing data and not first reserve room for the claimed count.
    auto t = KnownDestinations::from_bytes(junk);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), Kind::InvalidData);
    EXPECT_TRUE(t.error().message().starts_with(std::string(kMalformed) + "not MessagePack (")) << t.error().message();
  }
}

// --- saving and retaining -----------------------------------------------------------------------------

KnownDestination sample(std::uint8_t seed, std::optional<Bytes> app, const PublicKeyBytes& key) {
  // Dividing by 7 gives the time a fraction that has no exact binary form, such as
  // 1700000000.142857 for seed 1. Equality after a round trip then shows that the full double was
  // kept.
  return KnownDestination{1700000000.0 + seed / 7.0, filled<32>(seed), key, std::move(app), false};
}

TEST(KnownDestinationsSave, RoundTripsEveryEntryInTheCompatibilityLayout) {
  test::TempDir dir;
  const fs::path path = dir.path() / "known_destinations";
  KnownDestinations t;
  // The three entries cover absent, empty and filled app data, which must still differ after
  // loading.
  t.entries()[dest(1)] = sample(1, std::nullopt, filled<64>(1));
  t.entries()[dest(2)] = sample(2, Bytes{}, filled<64>(2));
  t.entries()[dest(3)] = sample(3, Bytes{9, 8, 7}, filled<64>(3));
  t.entries()[dest(3)].retained = true;
  ASSERT_TRUE(t.save(path.string()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits, so the file must be
  // readable and writable by its owner and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto back = KnownDestinations::load(path.string());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->entries(), t.entries());

  // Written exactly: bin keys, float64 time, bin hashes, nil or bin app data, 0 or -1.
  auto v = mp::decode(get_file(path), mp::Limits{1 << 20, 8});
  ASSERT_TRUE(v);
  const auto* m = v->as_map();
  ASSERT_NE(m, nullptr);
  for (const auto& [key, value] : *m) {
    ASSERT_TRUE(key.is_bin());
    const auto& f = *value.as_array();
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0].type(), mp::Value::Type::Float64);
    EXPECT_TRUE(f[1].is_bin() && f[2].is_bin());
    // The samples' keys are filled with their seed, so the first byte tells which entry this is: 3
    // is the retained one, and 1 is the one without app data.
    const bool third = key.as_bin()->front() == 3;
    EXPECT_EQ(f[3].is_nil(), key.as_bin()->front() == 1);
    EXPECT_EQ(f[4], mp::Value(third ? -1 : 0));
  }
}

TEST(KnownDestinationsRetain, MarksEntriesOfTheIdentityAndSavesThemAsRetained) {
  test::TempDir dir;
  const fs::path path = dir.path() / "known_destinations";
  const Identity ours = Identity::generate();
  const Identity theirs = Identity::generate();
  // Four-element entries, as an older writer stored them.
  auto four = [](const Identity& id, std::uint8_t seed) {
    const auto key = id.get_public_key();
    return entry({mp::Value::f64(seed), mp::Value::bin(filled<32>(seed)), mp::Value::bin(key), mp::Value()});
  };
  put_file(path, compat({{mp::Value::bin(filled<16>(1)), four(ours, 1)},
                         {mp::Value::bin(filled<16>(2)), four(theirs, 2)},
                         {mp::Value::bin(filled<16>(3)), four(ours, 3)}}));

  auto t = KnownDestinations::load(path.string());
  ASSERT_TRUE(t);
  for (const auto& [h, d] : t->entries()) EXPECT_FALSE(d.retained);
  // The match is made on the identity hash that belongs to an entry's public key, not on the
  // entry's own destination hash. Entries 1 and 3 carry the key of ours, hence 2.
  EXPECT_EQ(t->retain_identity(ours.hash()), 2u);
  EXPECT_EQ(t->retain_identity(ours.hash()), 2u);  // already retained entries count again
  ASSERT_TRUE(t->save(path.string()));

  auto v = mp::decode(get_file(path), mp::Limits{1 << 20, 8});
  ASSERT_TRUE(v);
  for (const auto& [key, value] : *v->as_map()) {
    // Entry 2 belongs to the other identity and has to keep 0. The four-element entries read from
    // the file come back with a fifth element.
    const bool mine = key.as_bin()->front() != 2;
    EXPECT_EQ((*value.as_array())[4], mp::Value(mine ? -1 : 0));
  }

  // The single call covers loading, marking and saving. Entries 1 and 3 were retained by the
  // earlier save, so all three are retained afterwards; losing their marks on this second pass
  // would show in the loop below.
  EXPECT_EQ(KnownDestinations::retain_identity_in_file(path.string(), theirs.hash()), 1u);
  auto after = KnownDestinations::load(path.string());
  ASSERT_TRUE(after);
  for (const auto& [h, d] : after->entries()) EXPECT_TRUE(d.retained);
}

// Saving a table that was loaded from damaged content would destroy what is still in the file. The
// load error must therefore end the call before anything is written.
TEST(KnownDestinationsRetain, RefusesToOverwriteAFileItCouldNotParse) {
  test::TempDir dir;
  const Identity id = Identity::generate();
  const Bytes valid = compat({{mp::Value::bin(filled<16>(1)), valid_entry(1)}});
  struct Case {
    const char* what;
    Bytes content;
  };
  // The cases cover both layouts and both kinds of damage: data that stops early, and data that
  // decodes but breaks an entry's rules.
  const Case cases[] = {
      {"cut short", Bytes(valid.begin(), valid.end() - 10)},
      {"native cut short", Bytes(native(2, {{1, 1.0, 0, 0, {}, 0}}))},
      {"public key too short", compat({{mp::Value::bin(filled<16>(1)),
                                        entry({mp::Value(1), mp::Value::bin(filled<32>(1)),
                                               mp::Value::bin(filled<63>(1)), mp::Value()})}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir.path() / c.what;
    put_file(path, c.content);
    auto r = KnownDestinations::retain_identity_in_file(path.string(), id.hash());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::InvalidData);
    // The comparison covers the whole content, so a partial rewrite would be noticed as well.
    EXPECT_EQ(get_file(path), c.content);
  }
}

TEST(KnownDestinationsLoad, RefusesAFileOverTheByteBound) {
  test::TempDir dir;
  const fs::path path = dir.path() / "huge";
  { std::ofstream(path, std::ios::binary) << ""; }
  // Growing an empty file with truncate gives it the wanted size without writing 64 MiB. One byte
  // over the bound is the smallest size that must be refused.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kKnownDestinationsFileLimit + 1)), 0);  // sparse
  auto t = KnownDestinations::load(path.string());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), Kind::InvalidData);
  // The bound is spelled out as a number, so a change to kKnownDestinationsFileLimit needs a
  // change here too. 67108864 is 64 * 1024 * 1024.
  EXPECT_EQ(t.error().message(), "file exceeds 67108864-byte limit");
}

// A 16 MiB compatibility-layout file made of one-byte elements loads within a few times its size:
// the loader reads entry by entry and never builds a tree of the whole file (about fifty bytes of
// memory per element). Each shape is exactly 16 MiB; the peak counts the read buffer too.
TEST(KnownDestinationsLoad, PeakMemoryStaysWithinFourTimesTheFileSize) {
  if (!test::HeapPeakWatch::available()) GTEST_SKIP() << "needs AddressSanitizer's allocation hooks";
  constexpr std::size_t kSize = 16 * 1024 * 1024;
  // MessagePack stores lengths with the highest byte first, the reverse of put_u32 above.
  const auto u32_be = [](Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  // Takes its input by value, so the shared beginning stays as it is, and pads the copy with
  // one-byte elements up to kSize.
  const auto fill_to_size = [&](Bytes out, std::uint8_t element) {
    out.resize(kSize, element);
    return out;
  };
  // One valid entry whose array goes on with one-byte elements after the fifth.
  Bytes entry = {0x81, 0xc4, 0x10};
  entry.insert(entry.end(), 16, 0x11);
  // Counts the bytes that are not extra elements: 19 so far for map header and key, then 5 for the
  // array header, 9 for the time, 34 and 66 for the two bins with their 2-byte headers, and 1 each
  // for nil and the marker. That makes 135, so the array is declared with 5 + 16777081 elements.
  const std::size_t fixed = entry.size() + 5 + 9 + 34 + 66 + 1 + 1;
  entry.push_back(0xdd);
  u32_be(entry, static_cast<std::uint32_t>(5 + (kSize - fixed)));
  mp::Writer fields;
  fields.f64(1.5).bin(filled<32>(2)).bin(filled<64>(3)).nil().int64(0);
  entry.insert(entry.end(), fields.bytes().begin(), fields.bytes().end());
  // A map of one-byte-text keys (skipped: not 16 bytes) with one-byte values.
  Bytes skipped = {0xdf};
  // A pair takes three bytes, so (16777216 - 5) / 3 gives 5592403 pairs and leaves two bytes over.
  // Padding puts those after the map, and the case expects the file to load regardless.
  u32_be(skipped, static_cast<std::uint32_t>((kSize - 5) / 3));
  for (std::size_t i = 0; i < (kSize - 5) / 3; ++i) skipped.insert(skipped.end(), {0xa1, 0x78, 0x01});
  // A top-level array of one-byte elements.
  Bytes array = {0xdd};
  u32_be(array, static_cast<std::uint32_t>(kSize - 5));

  struct Case {
    const char* what;
    Bytes content;
    std::optional<std::size_t> entries;  // nullopt: malformed
  };
  const Case cases[] = {
      {"an entry with 16 million extra elements", fill_to_size(entry, 0x00), 1},
      {"5.6 million skipped keys", fill_to_size(skipped, 0x00), 0},
      {"a top-level array", fill_to_size(array, 0x00), std::nullopt},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.content.size(), kSize);
    const auto path = (dir.path() / "known").string();
    put_file(path, c.content);
    std::size_t peak = 0;
    // Declared outside the watched block so that the result can be examined after the watch has
    // ended. The block itself holds little more than the load, which keeps the allocations of the
    // checks out of the peak.
    std::expected<KnownDestinations, platform::IoError> table = KnownDestinations();
    {
      test::HeapPeakWatch watch;
      table = KnownDestinations::load(path);
      peak = watch.peak_bytes();
    }
    if (c.entries) {
      ASSERT_TRUE(table.has_value()) << table.error().message();
      EXPECT_EQ(table->entries().size(), *c.entries);
    } else {
      ASSERT_FALSE(table.has_value());
      EXPECT_EQ(table.error().message(), std::string(kMalformed) + "the top level is not a map");
    }
    std::cout << c.what << ": peak " << peak << " bytes, " << static_cast<double>(peak) / kSize << " x the file\n";
    // The limit is 64 MiB. At about fifty bytes an element, a tree of the 16 million elements
    // would take roughly 800 MiB, so the bound separates the two ways of loading by a wide margin.
    EXPECT_LT(peak, 4 * kSize);
  }
}

}  // namespace
}  // namespace cvn::identity::known_destinations_test
