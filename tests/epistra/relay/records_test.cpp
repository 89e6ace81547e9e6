// The relay store's records against an independent Python msgpack: byte-exact writing, the forms a
// reader takes and refuses, object names, and the manifest's check against its object.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"
#include "epistra/relay/propagation_store_v2/records.hpp"

namespace epistra::relay::records_test {
namespace {

using namespace epistra::relay::propagation_store_v2;
using cvn::Bytes;
namespace hex = cvn::platform::hex;

// A string that is no hex makes value() throw, so a mistyped literal fails the test at once
// instead of turning into empty input.
Bytes from_hex(const std::string& h) { return hex::decode(h).value(); }

// Counts up from `first` and wraps at 256, so neighbouring bytes differ and a shifted field shows.
// filled<32>(250, 3) starts 250, 253, 0, 3; step 0 repeats `first` in every place.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t first, std::uint8_t step = 1) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i * step);
  return out;
}

// The manifest Python's "forms" are built from.
EntryManifest python_base() {
  // Origin, protocol, version and publication keep the type's own defaults, and the Python side
  // must hold the same values, so a change here needs one in the script too. The ranges straddle
  // msgpack's one-byte integers: of the transient id's 100 to 131, 28 values fit in one byte and
  // the last four need a cc prefix, while the content hash's 200 to 231 all need it.
  EntryManifest m;
  m.admission_id = filled<16>(0);
  m.transient_id = filled<32>(100);
  m.content_hash = filled<32>(200);
  m.destination.fill(0xff);
  m.size = 1234;
  m.stamp_value = 12;
  m.stored_at = 7.25;
  m.stamped = true;
  return m;
}

// "%a" writes the double exactly, so it crosses the command line without rounding and keeps the
// sign of zero; 7.25 becomes 0x1.dp+2. The longest finite double takes 24 characters, well inside
// the buffer.
std::string hex_float(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", d);
  return buf;
}

// An object and its manifest as the store makes them, stamped unless said otherwise.
struct Stored {
  // The whole image; when stamped, its last 32 bytes stand for the stamp.
  Bytes object;
  EntryManifest manifest;
};

// `size` must be at least 16, because the destination is copied from the first 16 bytes. The
// object's content depends on the size alone, so two calls with equal arguments differ just in
// what from_entry draws for itself.
Stored stored_object(std::size_t size, bool stamped) {
  Stored s;
  s.object.resize(size);
  for (std::size_t i = 0; i < size; ++i) s.object[i] = static_cast<std::uint8_t>(i * 7 + 3);
  message::PropagationEntry entry;
  std::copy_n(s.object.begin(), 16, entry.destination_hash.begin());
  // The transient id covers the body without the stamp: a stamped object of 49 bytes has a body of
  // 17. The test for 32 keeps the unsigned subtraction from wrapping on a shorter object.
  const std::size_t body = size >= 32 && stamped ? size - 32 : size;
  entry.transient_id = cvn::crypto::sha256(cvn::ByteSpan(s.object).first(body));
  entry.secondary_id = entry.transient_id;
  entry.received = 1700000000.5;
  entry.size = size;
  // The value is simply declared. The last 32 bytes are pattern, not a stamp that was searched
  // for, and the manifest's check is expected to accept them.
  entry.stamp_value = 9;
  entry.stamped = stamped;
  s.manifest = EntryManifest::from_entry(entry, s.object);
  return s;
}

// Each manifest is compared twice: Python builds it from its field values and must reach the same
// bytes, and later Python reads our bytes and packs them again. The first catches a wrong value or
// field order, the second a form that Python would write otherwise.
TEST(RelayRecordsCrossCheck, PythonRepacksEveryRecordWeWriteAndBuildsTheSameManifest) {
  std::vector<EntryManifest> manifests;
  manifests.push_back(python_base());
  EntryManifest edge = python_base();
  // The upper ends of the integer fields: the largest 64-bit size takes msgpack's nine-byte form,
  // and 255 is the largest stamp value that a u8 holds.
  edge.size = std::numeric_limits<std::uint64_t>::max();
  edge.stamp_value = 255;
  // Negative zero compares equal to zero, so a lost sign goes unnoticed unless the bits are
  // compared, as they are below.
  edge.stored_at = -0.0;
  edge.stamped = false;
  edge.origin = OpaqueIngress::TrustedRecovery;
  edge.protocol = AdmissionProtocol::ExplicitTrustedRecovery;
  manifests.push_back(edge);
  EntryManifest small = python_base();
  small.size = 0;
  small.stamp_value = 0;
  // A time beyond the 64-bit integer range still has to travel as a float. With the admission id
  // all 0x80, that field consists of the first value past msgpack's one-byte integers.
  small.stored_at = 1e20;
  small.admission_id.fill(0x80);
  manifests.push_back(small);
  manifests.push_back(stored_object(300, true).manifest);

  // Collects every record's hex for one Python run at the end; the order of the arguments is the
  // order of the answers.
  std::string args = "reencode";
  for (const auto& m : manifests) {
    args += " " + hex::encode(m.encode());
    auto py = cvn::test::run_python(
        "relay_store_crosscheck.py",
        "manifest " + hex::encode(m.admission_id) + " " + hex::encode(m.transient_id) + " " +
            hex::encode(m.content_hash) + " " + hex::encode(m.destination) + " " + std::to_string(m.size) + " " +
            std::to_string(m.stamp_value) + " " + hex_float(m.stored_at) + " " + (m.stamped ? "1" : "0") + " " +
            std::string(to_string(m.origin)) + " " + std::string(to_string(m.protocol)));
    ASSERT_EQ(py.exit_code, 0) << py.output;
    EXPECT_EQ(cvn::test::trimmed(py.output), hex::encode(m.encode()));
    auto back = EntryManifest::decode(m.encode());
    ASSERT_TRUE(back) << back.error().message();
    // Compares bit patterns, since operator== on doubles would take 0.0 for the -0.0 of the second
    // manifest.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->stored_at), std::bit_cast<std::uint64_t>(m.stored_at));
    EXPECT_EQ(*back, m);
  }
  // The digest in the index is taken over the encoded manifest, not over the object the manifest
  // describes.
  ActiveIndex index{2, manifests.back().filename(), cvn::crypto::sha256(manifests.back().encode())};
  DeletionRecord deletion{2, manifests.back().filename(), filled<32>(250, 3), filled<32>(0, 9)};
  args += " " + hex::encode(index.encode()) + " " + hex::encode(deletion.encode());
  EXPECT_EQ(ActiveIndex::decode(index.encode()).value(), index);
  EXPECT_EQ(DeletionRecord::decode(deletion.encode()).value(), deletion);
  // Byte fields are integer arrays under the 16-bit array header, never bin.
  EXPECT_NE(hex::encode(index.encode()).find("dc0020"), std::string::npos);
  // dc is msgpack's array header with a 16-bit count, here 16 for the 16-byte ids; 32-byte fields
  // give dc0020. Sixteen is the first length that no longer fits the one-byte array header, which
  // ends at 15.
  EXPECT_NE(hex::encode(manifests[0].encode()).find("dc0010"), std::string::npos);

  auto py = cvn::test::run_python("relay_store_crosscheck.py", args);
  ASSERT_EQ(py.exit_code, 0) << py.output;
  // One line for each argument: four manifests, the index and the deletion record.
  EXPECT_EQ(py.output, "same\nsame\nsame\nsame\nsame\nsame\n");
}

// Every form Python makes, with "" for a record that reads as Python's base and otherwise the error.
TEST(RelayRecordsCrossCheck, ReadersTakeAndRefuseThePythonForms) {
  // Keyed by the record and form names as the script prints them. The table must match the script
  // both ways: a form missing here stops the loop, and a form the script no longer prints leaves
  // the count short. The nesting rows sit on either side of the limit, 1024 taken and 1025
  // refused.
  const std::map<std::string, std::string> expected = {
      {"EntryManifest map", ""},
      {"EntryManifest array", ""},
      {"EntryManifest positions", ""},
      {"EntryManifest bin_keys", ""},
      {"EntryManifest extra_note", ""},
      {"EntryManifest enums_by_index", ""},
      {"EntryManifest enums_as_maps", ""},
      {"EntryManifest bytes_as_bin", ""},
      {"EntryManifest integral_stored_at", "stored_at 7"},
      {"EntryManifest nesting_1024", ""},
      {"EntryManifest missing_publication", "missing field `publication`"},
      {"EntryManifest signed_form_key", "invalid type: integer `0` in signed form, expected field identifier"},
      {"EntryManifest duplicate_version", "duplicate field `version`"},
      {"EntryManifest enum_index_2", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"EntryManifest enum_boolean", "invalid type: boolean `true`, expected variant identifier"},
      {"EntryManifest enum_unknown_name",
       "unknown variant `Stamped`, expected one of `StampedPropagation`, `ExplicitTrustedRecovery`"},
      {"EntryManifest hash_bin_33", "invalid length 33, expected 32 bytes"},
      {"EntryManifest stamped_integer", "invalid type: integer `1`, expected a boolean"},
      {"EntryManifest stamp_value_256", "invalid value: integer `256`, expected u8"},
      {"EntryManifest nesting_1025", "depth limit exceeded"},
      {"ActiveIndex map", ""},
      {"ActiveIndex object_as_bin", ""},
      {"ActiveIndex array_of_2", "invalid length 2, expected struct ActiveIndex with 3 elements"},
      {"ActiveIndex array_of_4", "array length mismatch: 4 items, struct ActiveIndex has 3 elements"},
      {"ActiveIndex object_not_utf8", "invalid value: bytes that are no UTF-8, expected a string"},
      {"DeletionRecord map", ""},
      {"DeletionRecord array_of_3", "invalid length 3, expected struct DeletionRecord with 4 elements"},
      {"DeletionRecord hash_array_31", "invalid length 31, expected an array of 32 bytes"},
      {"DeletionRecord hash_byte_256", "invalid value: integer `256`, expected u8"},
  };
  auto py = cvn::test::run_python("relay_store_crosscheck.py", "forms");
  ASSERT_EQ(py.exit_code, 0) << py.output;
  std::istringstream lines(py.output);
  std::string record, name, data;
  std::size_t seen = 0;
  const EntryManifest base = python_base();
  // These two must equal what the script builds its index and deletion forms from, as
  // python_base() does for the manifest.
  const ActiveIndex index{2, "name", filled<32>(0)};
  const DeletionRecord deletion{2, "name", filled<32>(0), filled<32>(100)};
  // Reads three words at a time, so neither names nor data may hold a space; the loop ends at the
  // first incomplete triple.
  while (lines >> record >> name >> data) {
    const std::string key = record + " " + name;
    SCOPED_TRACE(key);
    auto it = expected.find(key);
    ASSERT_NE(it, expected.end());
    // Counted before the record is read, so that the early `continue` below does not leave a form
    // out of the total.
    ++seen;
    const Bytes bytes = from_hex(data);
    std::string error;
    if (record == "EntryManifest") {
      auto m = EntryManifest::decode(bytes);
      // This form alone reads well yet differs from the base, holding 7 where the base has 7.25,
      // so it gets its own comparison. If it failed to read, the error would be compared with
      // "stored_at 7" below and the test would fail.
      if (m && it->second == "stored_at 7") {
        EXPECT_EQ(m->stored_at, 7.0);
        continue;
      }
      if (m) {
        EXPECT_EQ(*m, base);
      }
      // An empty error stands for success, so a form that reads although it should be refused also
      // fails the comparison after the branches.
      error = m ? "" : m.error().message();
    } else if (record == "ActiveIndex") {
      auto a = ActiveIndex::decode(bytes);
      if (a) {
        EXPECT_EQ(*a, index);
      }
      error = a ? "" : a.error().message();
    } else {
      auto d = DeletionRecord::decode(bytes);
      if (d) {
        EXPECT_EQ(*d, deletion);
      }
      error = d ? "" : d.error().message();
    }
    EXPECT_EQ(error, it->second);
  }
  EXPECT_EQ(seen, expected.size());
}

// Forms Python's packer does not make: signed encodings of values, floats of either width, a
// map-form enum with a value, trailing bytes, a record cut short.
TEST(RelayRecordsDecode, TakesAnyIntegerFormForValuesButRefusesOddShapes) {
  // The record opens with the byte 83 for a map of three, then a7 and the seven letters of
  // "version" at offsets 1 to 8, which puts the version's own byte at offset 9.
  const Bytes good = ActiveIndex{2, "n", filled<32>(0)}.encode();
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // "" when it reads as the index above
  };
  Bytes signed_version = good;  // "version" 2 as d0 02
  signed_version.erase(signed_version.begin() + 9);
  signed_version.insert(signed_version.begin() + 9, {0xd0, 0x02});
  Bytes wide_version = good;  // as cf 00..02
  wide_version.erase(wide_version.begin() + 9);
  // The 64-bit form is big-endian, so the 2 comes last, after seven zero bytes.
  wide_version.insert(wide_version.begin() + 9, {0xcf, 0, 0, 0, 0, 0, 0, 0, 2});
  Bytes trailing = good;
  trailing.push_back(0xc0);
  const Bytes cut(good.begin(), good.end() - 1);
  // The last rows are maps of one entry. Keys may be positions 0 to 2; position 3 is unknown, so
  // its empty array (90) is skipped and the reader then misses `version`. ff is msgpack's one-byte
  // -1, refused as a key although signed forms are fine for values.
  const std::vector<Case> cases = {
      {"signed 2", signed_version, ""},
      {"u64 2", wide_version, ""},
      {"trailing", trailing, "1 trailing bytes after the record"},
      {"cut", cut, "unexpected end of data"},
      {"not a record", {0xc3}, "invalid type: boolean `true`, expected struct ActiveIndex"},
      {"nil key", {0x81, 0xc0, 0xc0}, "invalid type: nil, expected field identifier"},
      {"negative key", {0x81, 0xff, 0xc0}, "invalid type: integer `-1` in signed form, expected field identifier"},
      {"position past the last field skipped", {0x81, 0x03, 0x90}, "missing field `version`"},
  };
  // Confirms the offset that the edits above relied on; if the layout of the record changed, their
  // results would mean nothing.
  ASSERT_EQ(good[9], 2);
  for (const auto& c : cases) {
    auto a = ActiveIndex::decode(c.bytes);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(a) << c.name << ": " << a.error().message();
      EXPECT_EQ(a->version, 2) << c.name;
    } else {
      ASSERT_FALSE(a) << c.name;
      EXPECT_EQ(a.error().message(), c.error) << c.name;
    }
  }

  // Enumerations: a map with a value other than nil, or with two entries; a float32 stored_at.
  EntryManifest m = python_base();
  Bytes bytes = m.encode();
  const std::string h = hex::encode(bytes);
  const std::string committed = hex::encode(cvn::platform::msgpack::encode("Committed"));
  // Swaps the last encoded "Committed" for another form. The new form may be longer or shorter,
  // because the map around it counts entries and not bytes.
  auto with_publication = [&](const std::string& form) {
    std::string out = h;
    out.replace(out.rfind(committed), committed.size(), form);
    return from_hex(out);
  };
  // A unit variant may also come as a map of one entry with nil as its value, keyed by name or, in
  // the next check, by index 0.
  EXPECT_EQ(EntryManifest::decode(with_publication("81" + committed + "c0")).value(), m);
  EXPECT_EQ(EntryManifest::decode(with_publication("8100c0")).value(), m);
  EXPECT_EQ(EntryManifest::decode(with_publication("81" + committed + "01")).error().message(),
            "invalid type: integer `1`, expected unit variant");
  EXPECT_EQ(EntryManifest::decode(with_publication("82" + committed + "c000c0")).error().message(),
            "invalid length 2, expected map with a single key");
  EXPECT_EQ(EntryManifest::decode(with_publication("01")).error().message(),
            "invalid value: integer `1`, expected variant index 0 <= i < 1");
  std::string f32 = h;
  const std::string f64 = hex::encode(cvn::platform::msgpack::encode(cvn::platform::msgpack::Value::f64(7.25)));
  // 7.25 is 1.8125 times 4 and fits a float32 exactly as 40e80000, so widening it gives back the
  // base's value with no rounding.
  f32.replace(f32.find(f64), f64.size(), "ca40e80000");
  EXPECT_EQ(EntryManifest::decode(from_hex(f32)).value(), m);
}

// Records of later stores take a longer bin for a byte field and keep its first bytes; the relay
// store's records do not.
TEST(RecordCodecBytes, ALongerBinFillsTheFieldOnlyWhereTheRecordAllowsIt) {
  namespace codec = message::record_codec;
  // c4 is a bin with a one-byte length: 21 hex is 33 bytes, 20 is 32 and 1f is 31, and each pair
  // of sevens is one byte. AtLeast lets a bin be longer but not shorter, and it does not loosen
  // the array form (dc), which must have exactly 32 items.
  const struct {
    Bytes input;
    codec::BinLength mode;
    const char* error;
  } cases[] = {
      {from_hex("c421" + std::string(66, '7')), codec::BinLength::AtLeast, ""},
      {from_hex("c420" + std::string(64, '7')), codec::BinLength::AtLeast, ""},
      {from_hex("c41f" + std::string(62, '7')), codec::BinLength::AtLeast, "invalid length 31, expected 32 bytes"},
      {from_hex("c421" + std::string(66, '7')), codec::BinLength::Exact, "invalid length 33, expected 32 bytes"},
      {from_hex("dc0021" + std::string(66, '7')), codec::BinLength::AtLeast,
       "invalid length 33, expected an array of 32 bytes"},
  };
  for (const auto& c : cases) {
    codec::RecordReader r(c.input, 4);
    std::array<std::uint8_t, 32> out{};
    auto got = r.read_bytes(0, out, c.mode);
    EXPECT_EQ(got ? "" : got.error().message(), c.error) << cvn::platform::hex::encode(c.input);
    if (got) {
      EXPECT_EQ(out, filled<32>(0x77, 0));
    }
  }
}

// Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -1.5 gives -2. The sign of zero
// stays, and 1e20 is written out in full.
TEST(EntryManifestFilename, PrintsStoredAtRoundedHalfToEvenWithoutExponent) {
  const struct {
    double stored_at;
    const char* text;
  } cases[] = {
      {2.5, "2"},   {3.5, "4"},  {0.5, "0"}, {7.25, "7"}, {-0.0, "-0"}, {1e20, "100000000000000000000"},
      {1700000000.5, "1700000000"}, {-1.5, "-2"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  EntryManifest m = python_base();
  for (const auto& c : cases) {
    m.stored_at = c.stored_at;
    // The 12 is the stamp value from python_base(); the time is the one part of the name that
    // varies between rows.
    EXPECT_EQ(m.filename(), hex::encode(m.transient_id) + "_" + c.text + "_12_" + hex::encode(m.admission_id))
        << c.stored_at;
    // The store's other files are named with dotted suffixes such as .entry, so the name itself
    // must hold no dot.
    EXPECT_EQ(m.filename().find('.'), std::string::npos);
  }
}

TEST(EntryManifestFromEntry, CopiesTheEntryAndDrawsAFreshAdmissionId) {
  const Stored a = stored_object(100, true);
  const Stored b = stored_object(100, true);
  // The two entries are equal in everything else, so the admission id alone keeps the file names
  // of two admissions apart.
  EXPECT_NE(a.manifest.admission_id, b.manifest.admission_id);
  EXPECT_NE(a.manifest.filename(), b.manifest.filename());
  // The content hash covers all 100 bytes, stamp included, while the transient id covers the first
  // 68.
  EXPECT_EQ(a.manifest.content_hash, cvn::crypto::sha256(a.object));
  EXPECT_EQ(a.manifest.size, 100u);
  EXPECT_EQ(a.manifest.stamp_value, 9);
  EXPECT_EQ(a.manifest.stored_at, 1700000000.5);
  EXPECT_EQ(a.manifest.origin, OpaqueIngress::ValidatedPropagation);
  EXPECT_EQ(a.manifest.protocol, AdmissionProtocol::StampedPropagation);
  EXPECT_TRUE(a.manifest.validate(a.object));

  // The entry's own constructor reads the clock it is given and starts unstamped.
  cvn::platform::ManualClock clock(1234.75);
  const message::PropagationEntry e(filled<32>(1), filled<32>(1), filled<16>(5), 77, 3, clock);
  EXPECT_EQ(e.received, 1234.75);
  EXPECT_FALSE(e.stamped);
  EXPECT_EQ(e.size, 77u);
}

TEST(EntryManifestValidate, RefusesEveryMismatchInOrder) {
  using Change = void (*)(Stored&);
  // Each row starts from a matching pair and applies its change after the manifest was made, so
  // the row's name tells the one reason for the result. The lengths show that a body must be
  // longer than its 16-byte destination: 49 less a 32-byte stamp leaves 17 and passes, 48 leaves
  // 16 and fails.
  const struct {
    const char* name;
    std::size_t size;
    bool stamped;
    Change change;
    bool valid;
  } cases[] = {
      {"stamped 49 bytes", 49, true, [](Stored&) {}, true},
      {"stamped 48 bytes", 48, true, [](Stored&) {}, false},
      {"unstamped 17 bytes, recovered", 17, false,
       [](Stored& s) {
         // Origin and protocol go together: a later row changes the origin alone and is refused.
         // Being unstamped is accepted for this pair, not for the default one.
         s.manifest.origin = OpaqueIngress::TrustedRecovery;
         s.manifest.protocol = AdmissionProtocol::ExplicitTrustedRecovery;
       },
       true},
      {"unstamped 16 bytes, recovered", 16, false,
       [](Stored& s) {
         s.manifest.origin = OpaqueIngress::TrustedRecovery;
         s.manifest.protocol = AdmissionProtocol::ExplicitTrustedRecovery;
       },
       false},
      {"validated but unstamped", 100, false, [](Stored&) {}, false},
      {"recovered under the stamped protocol", 100, true,
       [](Stored& s) { s.manifest.origin = OpaqueIngress::TrustedRecovery; }, false},
      {"recovered and stamped", 100, true,
       [](Stored& s) {
         s.manifest.origin = OpaqueIngress::TrustedRecovery;
         s.manifest.protocol = AdmissionProtocol::ExplicitTrustedRecovery;
       },
       true},
      {"negative zero stored_at", 100, true, [](Stored& s) { s.manifest.stored_at = -0.0; }, true},
      {"stored_at -1", 100, true, [](Stored& s) { s.manifest.stored_at = -1.0; }, false},
      {"stored_at infinite", 100, true,
       [](Stored& s) { s.manifest.stored_at = std::numeric_limits<double>::infinity(); }, false},
      {"stored_at NaN", 100, true,
       [](Stored& s) { s.manifest.stored_at = std::numeric_limits<double>::quiet_NaN(); }, false},
      {"version 3", 100, true, [](Stored& s) { s.manifest.version = 3; }, false},
      {"size off by one", 100, true, [](Stored& s) { s.manifest.size = 99; }, false},
      {"destination differs", 100, true, [](Stored& s) { s.manifest.destination[15] ^= 1; }, false},
      {"one object byte changed", 100, true, [](Stored& s) { s.object[50] ^= 1; }, false},
      {"stamp changed, content hash updated", 100, true,
       [](Stored& s) {
         // Byte 99 lies in the stamp, bytes 68 to 99, which the transient id does not cover; with
         // the content hash brought up to date nothing disagrees.
         s.object[99] ^= 1;
         s.manifest.content_hash = cvn::crypto::sha256(s.object);
       },
       true},
      {"body changed, content hash updated", 100, true,
       [](Stored& s) {
         // Byte 20 lies in the body but past the destination, so the transient id is what no
         // longer matches.
         s.object[20] ^= 1;
         s.manifest.content_hash = cvn::crypto::sha256(s.object);
       },
       false},
  };
  for (const auto& c : cases) {
    Stored s = stored_object(c.size, c.stamped);
    c.change(s);
    EXPECT_EQ(s.manifest.validate(s.object), c.valid) << c.name;
  }

  // A size of 2^27 is refused even when it matches the bytes; one byte less is taken.
  {
    // The block frees these 128 MiB before the second large object is allocated.
    Stored big = stored_object(134'217'728, true);
    EXPECT_FALSE(big.manifest.validate(big.object));
  }
  Stored largest = stored_object(134'217'727, true);
  EXPECT_TRUE(largest.manifest.validate(largest.object));
}

}  // namespace
}  // namespace epistra::relay::records_test
