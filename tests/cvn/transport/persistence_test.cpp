// The routing actor's own files: the path and tunnel tables as Python's msgpack reads them, every
// form their readers accept or refuse (fixtures written by Python), the duplicate filter's raw file
// and its migration from the older files, and files that survive a writer killed at any moment.
#include "routing_files_contents.hpp"

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/support.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/persistence/codec.hpp"
#include "cvn/transport/persistence/hashlist.hpp"
#include "cvn/transport/persistence/legacy_tables.hpp"
#include "cvn/transport/persistence/path_table.hpp"
#include "cvn/transport/persistence/tunnel_table.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

// The declaration has to stand outside the namespaces: inside one it would name a different
// variable from the C library's. posix_spawn takes it below, so the runner gets this process's
// environment.
extern char** environ;

namespace cvn::transport::persistence_test {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using namespace persistence;
using routing_files_contents::filled;

// Interface 7 carries this name in the tests. Entries on an interface that is missing from the
// name map are left out of the table files.
const std::string kName = "Default Interface";

// Gives the interface hash that the files store beside the name. The tunnel test compares the same
// digest with Python's hashlib.
Bytes name_hash(const std::string& name) {
  const auto d = crypto::full_hash(ByteSpan(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  return Bytes(d.begin(), d.end());
}

// Writes bytes as a JSON array without spaces, the form the Python script's output is compared in:
// {1, 128} becomes "[1,128]" and no bytes become "[]".
std::string json_bytes(ByteSpan b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out.append(i ? "," : "").append(std::to_string(b[i]));
  return out + "]";
}

// A failed run is recorded without ending the test. The caller then compares whatever was printed,
// so the script's own message shows up in the failure.
std::string python_read(const fs::path& file) {
  auto read = test::run_python("routing_files_crosscheck.py", "read '" + file.string() + "'");
  EXPECT_EQ(read.exit_code, 0) << read.output;
  return test::trimmed(read.output);
}

// The name both selects the fixture in the script and names the file, so a caller that needs the
// file under a production name renames it afterwards.
fs::path python_write(const fs::path& dir, const std::string& name) {
  const fs::path file = dir / name;
  auto written = test::run_python("routing_files_crosscheck.py", "write " + name + " '" + file.string() + "'");
  EXPECT_EQ(written.exit_code, 0) << written.output;
  return file;
}

// The bytes count up from first, so blobs with different starts differ and a list of them shows
// both which ones were kept and in what order.
RandomBlob blob(std::uint8_t first) {
  RandomBlob b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

TEST(NativeTableFiles, EmptyTablesAreThreeBytesAndLoadBackEmpty) {
  test::TempDir dir;
  PathTable paths;
  const fs::path p = dir.path() / "path_table.msgpack";
  ASSERT_TRUE(save_path_table(paths, {{7, kName}}, p));
  // 0x92 opens an array of two, 0x90 is the empty entry list, and the format version 4 comes last.
  EXPECT_EQ(test::get_file(p), (Bytes{0x92, 0x90, 0x04}));
  // Paths, but no interface names: nothing to save.
  paths.insert(wire::DestHash(std::array<std::uint8_t, 16>{1}), PathEntry{.expires = 2e9, .interface_id = 7});
  ASSERT_TRUE(save_path_table(paths, {}, p));
  EXPECT_EQ(test::get_file(p), (Bytes{0x92, 0x90, 0x04}));
  auto loaded = load_path_table(p);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->empty());

  const fs::path t = dir.path() / "tunnel_table.msgpack";
  ASSERT_TRUE(save_tunnel_table(TunnelTable{}, {{7, kName}}, t));
  // The layout is that of the path table, but the tunnel file has a version number of its own, 3.
  EXPECT_EQ(test::get_file(t), (Bytes{0x92, 0x90, 0x03}));
  auto tunnels = load_tunnel_table(t);
  ASSERT_TRUE(tunnels) << tunnels.error().message();
  EXPECT_TRUE(tunnels->empty());

  // A missing file is an I/O error and not an empty table, so a caller can tell a first start from
  // a table that was saved empty.
  auto missing = load_path_table(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<PersistenceError::Io>()) << missing.error().message();
}

TEST(NativeTableFiles, PathFileReadsInPythonAsTenFieldsAndLoadsBack) {
  test::TempDir dir;
  PathTable table;
  const wire::DestHash dest(std::array<std::uint8_t, 16>{0x7F, 0x80, 0xFF});
  PathEntry on_named{.timestamp = 1700000000.5, .expires = 1700003600.25, .interface_id = 7, .hops = 3};
  // Forty blobs are more than the file keeps. Only the newest 32 are written, those starting with
  // 8 to 39, which is why the expected list below begins at 8.
  for (std::uint8_t i = 0; i < 40; ++i) on_named.random_blobs.push_back(blob(i));
  table.insert(dest, on_named);
  // Interface 9 has no name in the map passed to the save, so this path must be missing from the
  // file.
  table.insert(wire::DestHash(std::array<std::uint8_t, 16>{9}), PathEntry{.expires = 2e9, .interface_id = 9});
  const fs::path file = dir.path() / "path_table.msgpack";
  ASSERT_TRUE(save_path_table(table, {{7, kName}}, file));

  // Hash bytes from 0x80 take the 0xCC form.
  const Bytes bytes = test::get_file(file);
  // After the outer pair come one entry (0x91) and its ten fields (0x9A). The hash is an array of
  // numbers and not a byte string. Its 16 elements exceed the 15 a one-byte array header can hold,
  // hence 0xDC 0x00 0x10. 0x7F still fits in one byte.
  const Bytes head{0x92, 0x91, 0x9A, 0xDC, 0x00, 0x10, 0x7F, 0xCC, 0x80, 0xCC, 0xFF, 0x00};
  // The next check builds an iterator head.size() bytes into the file, which would run past the
  // end of a shorter one.
  ASSERT_GE(bytes.size(), head.size());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  EXPECT_EQ(bytes.back(), 0x04);

  std::string blobs = "[";
  for (std::uint8_t i = 8; i < 40; ++i) blobs.append(i > 8 ? "," : "").append(json_bytes(blob(i)));
  blobs += "]";
  // The order is destination, timestamp, next hop, hops, expiry, blobs, interface id, name and
  // hash, then packet hash. An absent next hop or packet hash is written as null, so the entry
  // keeps its ten places.
  const std::string expected = "[[[" + json_bytes(dest.span()) + ",1700000000.5,null,3,1700003600.25," + blobs +
                               ",7,\"Default Interface\"," + json_bytes(name_hash(kName)) + ",null]],4]";
  EXPECT_EQ(python_read(file), expected);

  // Back as written, with the next hop and packet hash of a second path carried too.
  PathEntry full = on_named;
  full.random_blobs.resize(5);
  full.next_hop = std::array<std::uint8_t, 16>{0xAA};
  full.packet_hash = wire::PacketHash{0xBB};
  table.insert(wire::DestHash(std::array<std::uint8_t, 16>{2}), full);
  ASSERT_TRUE(save_path_table(table, {{7, kName}}, file));
  auto loaded = load_path_table(file);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // build_path_table applies the same trimming and name filter as the save, so it gives what the
  // file should hold. The table itself would not match: it still has forty blobs and the path on
  // interface 9.
  EXPECT_EQ(*loaded, build_path_table(table, {{7, kName}}).entries);
  ASSERT_EQ(loaded->size(), 2u);
  // The second path is the one with a next hop, and its five blobs lie below the limit and stay as
  // they are. The first path comes back with the 32 that were kept.
  for (const auto& e : *loaded) EXPECT_EQ(e.random_blobs.size(), e.next_hop ? 5u : 32u);
}

TEST(NativeTableFiles, TunnelFileKeepsItsFieldOrdersInPython) {
  test::TempDir dir;
  TunnelTable table;
  // Three tunnels go in and two come out: one with a path, and one without paths that is still
  // written, with an empty list.
  TunnelEntry tunnel{.tunnel_id = TunnelId{0x22}, .interface_id = 7, .expires = 1700009000.5};
  TunnelPath path{.timestamp = 1700000000.5, .expires = 1700003600.25, .packet_hash = wire::PacketHash{0xEE}, .hops = 3};
  for (std::uint8_t i = 0; i < 5; ++i) path.random_blobs.push_back(blob(i));
  const wire::DestHash dest(std::array<std::uint8_t, 16>{5});
  tunnel.paths.emplace(dest, path);
  table.insert(tunnel);
  table.insert(TunnelEntry{.tunnel_id = TunnelId{0x33}, .interface_id = 9, .expires = 2e9});  // no name: left out
  table.insert(TunnelEntry{.tunnel_id = TunnelId{0x44}, .interface_id = 7, .expires = 2e9});  // no paths
  const fs::path file = dir.path() / "tunnel_table.msgpack";
  ASSERT_TRUE(save_tunnel_table(table, {{7, kName}}, file));

  std::string blobs = "[";
  for (std::uint8_t i = 0; i < 5; ++i) blobs.append(i ? "," : "").append(json_bytes(blob(i)));
  blobs += "]";
  const std::string hash = json_bytes(name_hash(kName));
  // Within a tunnel's path the expiry stands before the timestamp, the reverse of the path table's
  // order. Both are floats, so swapped fields would load without an error; only the distinct
  // values here reveal it. 2000000000.0 also shows that a whole-number time stays a float.
  const std::string expected =
      "[[[" + json_bytes(TunnelId{0x22}) + ",7,1700009000.5,[[" + json_bytes(dest.span()) +
      ",null,3,1700003600.25,1700000000.5," + blobs + "," + json_bytes(wire::PacketHash{0xEE}) +
      "]],\"Default Interface\"," + hash + "],[" + json_bytes(TunnelId{0x44}) + ",7,2000000000.0,[],\"Default Interface\"," +
      hash + "]],3]";
  EXPECT_EQ(python_read(file), expected);

  auto loaded = load_tunnel_table(file);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The tunnel on interface 9 is missing on both sides, because build_tunnel_table leaves out
  // unnamed interfaces just as the save does.
  EXPECT_EQ(*loaded, build_tunnel_table(table, {{7, kName}}).entries);
  // The interface hash is the SHA-256 of the name's 17 bytes, as Python's hashlib has it.
  auto sha = test::run_python("routing_files_crosscheck.py", "sha256 'Default Interface'");
  EXPECT_EQ(test::trimmed(sha.output), hash);
}

TEST(NativeTableFiles, ValueFilesKeepEachKindInItsOwnForm) {
  test::TempDir dir;
  namespace msgpack = platform::msgpack;
  const fs::path file = dir.path() / "value";
  // The file already exists with other content, so the write has to replace it and not append to
  // it.
  test::put_file(file, Bytes{0xC0});
  const msgpack::Value value(msgpack::Value::Map{{msgpack::Value("a"), msgpack::Value::bin(Bytes{1, 0x80})},
                                                 {msgpack::Value("b"), msgpack::Value(-1)},
                                                 {msgpack::Value("c"), msgpack::Value::f64(2.0)}});
  ASSERT_TRUE(write_value_file(file, value));
  // Byte strings stay bin here, unlike in the table files; a whole-number f64 stays a float.
  EXPECT_EQ(test::get_file(file), (Bytes{0x83, 0xA1, 'a', 0xC4, 0x02, 0x01, 0x80, 0xA1, 'b', 0xFF, 0xA1, 'c',
                                         0xCB, 0x40, 0x00, 0, 0, 0, 0, 0, 0}));
  // The writer does not create missing parent directories. It reports an I/O error to the caller.
  auto refused = write_value_file(dir.path() / "no-such-dir" / "value", value);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<PersistenceError::Io>());
}

// The values of the Python fixtures (tests/tools/routing_files_crosscheck.py).
PersistedPathEntry fixture_path() {
  // These values must agree with what the script writes. A change on one side alone makes the
  // comparisons below fail.
  return PersistedPathEntry{.destination_hash = filled(16, 0),
                            .timestamp = 1700000000.5,
                            .next_hop = filled(16, 0x80),
                            .hops = 3,
                            .expires = 1700003600.25,
                            .random_blobs = {filled(10, 0xB0)},
                            .interface_id = 7,
                            .interface_name = kName,
                            .interface_hash = Bytes(32, 0x11),
                            .packet_hash = Bytes(32, 0xEE)};
}

// Designated initialisers follow the order in which members are declared, so this shows a path
// inside a tunnel naming expires before timestamp, where PersistedPathEntry has them the other way
// round.
PersistedTunnelEntry fixture_tunnel() {
  return PersistedTunnelEntry{.tunnel_id = Bytes(32, 0x22),
                              .interface_id = 7,
                              .expires = 1700003600.25,
                              .paths = {PersistedTunnelPath{.destination_hash = filled(16, 0),
                                                            .next_hop = filled(16, 0x80),
                                                            .hops = 3,
                                                            .expires = 1700003600.25,
                                                            .timestamp = 1700000000.5,
                                                            .random_blobs = {filled(10, 0xB0)},
                                                            .packet_hash = Bytes(32, 0xEE)}},
                              .interface_name = kName,
                              .interface_hash = Bytes(32, 0x11)};
}

// One fixture file and what reading it should give: either an exact error text, or the shared
// fixture entry with this file's differences applied. Keeping only the differences in each row
// shows what a shorter or older form leaves out.
struct FileCase {
  // The defaults let a row stop after the name and the error. A null change means that the file
  // yields the fixture entry as it stands.
  FileCase(const char* n, std::string e, std::function<void(PersistedPathEntry&)> p = nullptr,
           std::function<void(PersistedTunnelEntry&)> t = nullptr, bool no_entries = false)
      : name(n), error(std::move(e)), path_change(std::move(p)), tunnel_change(std::move(t)), empty(no_entries) {}
  const char* name;
  std::string error;  // the whole display text; empty when the file loads
  std::function<void(PersistedPathEntry&)> path_change;  // the fixture's entry as this file gives it
  std::function<void(PersistedTunnelEntry&)> tunnel_change;
  // Marks a file that loads without error but yields no entries, as opposed to one that is
  // refused.
  bool empty;
};

TEST(NativeTableFiles, ReadersTakeEveryAcceptedFormAndNameWhatTheyRefuse) {
  const std::string de = "deserialization error: ";
  // The rows without an error are the accepted forms; the others pin the full message. The limits
  // are tested from both sides: nesting of 1023 loads while 1024 is refused, and seven fields load
  // while six do not. 300 hops fail because the field is a u8, which ends at 255.
  const std::vector<FileCase> path_cases = {
      {"path_map_str", ""},
      {"path_map_bin", ""},
      {"path_map_int", ""},
      {"path_trailing", ""},
      {"path_map_no_next_hop", "", [](auto& e) { e.next_hop.reset(); }},
      {"path_v1_seven", "", [](auto& e) {
         // Seven of the ten fields are present. The missing last three load as empty optionals and
         // do not make the entry invalid.
         e.interface_name.reset();
         e.interface_hash.reset();
         e.packet_hash.reset();
       }},
      {"path_bin_dest", "", [](auto& e) { e.timestamp = 1700000000; }},
      {"path_depth_1023", "", nullptr, nullptr, true},
      {"path_depth_1024", de + "depth limit exceeded"},
      {"path_map_no_version", de + "missing field `version`"},
      {"path_map_twice", de + "duplicate field `hops`"},
      {"path_eleven", de + "array had incorrect length, expected 10"},
      {"path_six", de + "invalid length 6, expected struct PersistedPathEntry with 10 elements"},
      {"path_hops_300", de + "invalid value: integer `300`, expected u8"},
      {"path_truncated_marker", de + "I/O error while reading marker byte: failed to fill whole buffer"},
      {"path_truncated_inside", de + "I/O error while reading non-marker bytes: failed to fill whole buffer"},
      {"path_version_0", "version mismatch: expected 4, found 0"},
      {"path_version_5", "version mismatch: expected 4, found 5"},
  };
  // Tunnel entries and the paths inside them have separate lower limits: an entry loads with four
  // of its six fields and a path with five of its seven, and one fewer is refused in both cases.
  const std::vector<FileCase> tunnel_cases = {
      {"tunnel_full", ""},
      {"tunnel_id_bin", ""},
      {"tunnel_entry_4", "", nullptr, [](auto& e) {
         e.interface_name.reset();
         e.interface_hash.reset();
       }},
      {"tunnel_path_5", "", nullptr, [](auto& e) {
         // A path cut to five fields ends after its timestamp. Missing blobs become an empty list,
         // a missing packet hash an empty optional.
         e.paths[0].random_blobs.clear();
         e.paths[0].packet_hash.reset();
       }},
      {"tunnel_map_path", "", nullptr,
       [](auto& e) {
         // In this form the path also lacks its next hop. That field is optional, whereas a
         // missing timestamp is an error, as a later row shows.
         e.interface_name.reset();
         e.interface_hash.reset();
         e.paths[0].next_hop.reset();
         e.paths[0].random_blobs.clear();
         e.paths[0].packet_hash.reset();
       }},
      {"tunnel_entry_3", de + "invalid length 3, expected struct PersistedTunnelEntry with 6 elements"},
      {"tunnel_entry_7", de + "array had incorrect length, expected 6"},
      {"tunnel_path_4", de + "invalid length 4, expected struct PersistedTunnelPath with 7 elements"},
      {"tunnel_map_no_timestamp", de + "missing field `timestamp`"},
      {"tunnel_version_0", "version mismatch: expected 3, found 0"},
      {"tunnel_version_4", "version mismatch: expected 3, found 4"},
  };
  test::TempDir dir;
  std::string names;
  for (const auto* cases : {&path_cases, &tunnel_cases}) {
    for (const auto& c : *cases) names.append(" ").append(c.name);
  }
  // One Python run writes the files for both tables, so the interpreter starts once and not once
  // per case. Without these files no case means anything, hence the assertion.
  auto written = test::run_python("routing_files_crosscheck.py", "write-all '" + dir.path().string() + "'" + names);
  ASSERT_EQ(written.exit_code, 0) << written.output;
  for (const auto& c : path_cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_path_table(dir.path() / c.name);
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), c.error);
      // A refused file has no value to dereference, so the case ends here.
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().message();
    PersistedPathEntry want = fixture_path();
    if (c.path_change) c.path_change(want);
    // The wanted list has exactly one entry, or none for a file marked empty, so an extra entry
    // fails the case as surely as a wrong field.
    EXPECT_EQ(*loaded, c.empty ? std::vector<PersistedPathEntry>{} : std::vector<PersistedPathEntry>{want});
  }
  for (const auto& c : tunnel_cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_tunnel_table(dir.path() / c.name);
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().message();
    PersistedTunnelEntry want = fixture_tunnel();
    if (c.tunnel_change) c.tunnel_change(want);
    EXPECT_EQ(*loaded, std::vector<PersistedTunnelEntry>{want});
  }
}

// --- the duplicate filter's files ------------------------------------------------------------------

wire::PacketHash filled_hash(std::uint8_t v) {
  // One byte value gives one hash, so at most 256 different hashes can be made this way. The test
  // with 3000 hashes counts on that.
  wire::PacketHash h{};
  h.fill(v);
  return h;
}

// The tests share a directory that stands in for the actor's storage, a clock under their control,
// and a sink they search for messages by exact text. The clock must outlive the actors made from
// it, which it does because they are locals of the test bodies.
struct HashlistFixture : ::testing::Test {
  test::TempDir dir;
  platform::ManualClock clock;
  log::MemorySink sink{log::Level::Debug};

  // Assigns the fields directly, since set_transport_enabled can itself start the load. A test
  // thus decides when the file is read by calling maybe_load_hashlist.
  std::unique_ptr<TransportActor> actor(bool enabled = true) {
    auto created = TransportActor::create_with_capacity(16, 1000, clock);
    created.actor->transport_enabled = enabled;
    created.actor->storage_path = dir.path();
    return std::move(created.actor);
  }
  fs::path raw() const { return dir.path() / kRawHashlistFile; }
};

TEST_F(HashlistFixture, RawFileLoadsItsWholeHashesOnceAndNamesTheRest) {
  Bytes content;
  for (std::uint8_t v : {1, 2, 3}) {
    const auto h = filled_hash(v);
    content.insert(content.end(), h.begin(), h.end());
  }
  // Three hashes make 96 bytes, and these four are too few for another. The loader must keep the
  // whole hashes, skip the tail and report its length.
  content.insert(content.end(), {9, 9, 9, 9});
  test::put_file(raw(), content);
  auto a = actor();
  a->maybe_load_hashlist();
  for (std::uint8_t v : {1, 2, 3}) EXPECT_TRUE(a->packet_hashlist.contains(filled_hash(v)));
  auto warned = sink.find("ignored partial packet hash at end of canonical hashlist");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->field("ignored_bytes"), "4");
  EXPECT_EQ(sink.find("loaded canonical packet hashlist from disk")->field("count"), "3");

  // A repeated hash counts once; the loader reads through its buffer in 32-byte pieces.
  Bytes twice(content.begin(), content.begin() + 32);
  twice.insert(twice.end(), content.begin(), content.begin() + 32);
  // The cast wraps at 256, so the 3000 hashes take only 256 different values, among them the hash
  // that already stands twice in front.
  for (int i = 0; i < 3000; ++i) {
    const auto h = filled_hash(static_cast<std::uint8_t>(i));
    twice.insert(twice.end(), h.begin(), h.end());
  }
  test::put_file(raw(), twice);
  auto read = load_hashlist_raw(raw());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->hashes.size(), 256u);
  // The file holds 2 + 3000 = 3002 hashes, of which 256 are distinct, so 2746 are repeats, the
  // same as 3001 - 255.
  EXPECT_EQ(read->duplicates, 3001u - 255u);
  EXPECT_EQ(read->ignored_bytes, 0u);
  // The loader that reads through a buffer and the decoder that works on bytes in memory must
  // agree on the result.
  EXPECT_EQ(read->hashes, decode_hashlist_raw(twice).hashes);

  // The job writes the current generation back and frees the next save.
  auto coordination = std::make_shared<SaveCoordination>();
  // The flag is set as if a save had been started, so finding it false afterwards proves that the
  // job cleared it. If it stayed set, the next save would never be let through.
  coordination->hashlist_save_in_flight = true;
  run_hashlist_save_job(dir.path(), a->packet_hashlist.current().list(), coordination);
  EXPECT_FALSE(coordination->hashlist_save_in_flight.load());
  EXPECT_EQ(sink.find("flushed hashlist")->field("entries"), "3");
  // The actor still holds the three hashes it loaded first, and 3 * 32 = 96. The job replaced the
  // long file as a whole and did not add to it.
  EXPECT_EQ(test::get_file(raw()).size(), 96u);
}

// Only a regular file is the raw list: a FIFO at its name would hold the loader (and the routing
// actor that calls it at start-up) in `open` until some writer came, and a device such as
// /dev/zero linked there would be read without end. Here a writer is waiting, so a loader that
// opens the FIFO reads what it sends and reports it as a loaded list.
TEST_F(HashlistFixture, RawListThatIsAFifoIsRefusedWithoutBeingOpenedForReading) {
  ASSERT_EQ(::mkfifo(raw().c_str(), 0600), 0);
  const auto sent = filled_hash(7);
  // The thread gets its own copies of the path and the hash. Opening a FIFO for writing blocks
  // until a reader appears, so this has to run beside the loader.
  std::thread writer([path = raw(), sent] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
    if (fd < 0) return;
    (void)!::write(fd, sent.data(), sent.size());
    ::close(fd);
  });
  auto loaded = load_hashlist_raw(raw());
  // Lets the writer through when the loader did not open the FIFO; held open until the writer is
  // done, so its write always has a reader.
  const int release = ::open(raw().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // The join must come after the FIFO was opened for reading above, or a writer still waiting in
  // open would never return. O_NONBLOCK keeps that open itself from waiting. The assertions follow
  // only now, because leaving the test with the thread unjoined would end the process.
  writer.join();
  if (release >= 0) ::close(release);
  ASSERT_FALSE(loaded) << "a FIFO loaded as a list of " << loaded->hashes.size() << " hashes";
  const auto* io = loaded.error().get<PersistenceError::Io>();
  ASSERT_NE(io, nullptr);
  // The kind tells a refusal of the file type from an open or read that failed for some other
  // reason.
  EXPECT_EQ(io->error.kind(), platform::IoError::Kind::InvalidInput);
}

TEST_F(HashlistFixture, OlderFilesMigrateOnceToTheRawFile) {
  for (const char* form : {"hashes_list", "hashes_record_array", "hashes_record_map"}) {
    SCOPED_TRACE(form);
    // The raw file takes precedence, so the one written by the previous round would be loaded and
    // the older form never looked at.
    fs::remove(raw());
    sink.clear();
    const fs::path older = python_write(dir.path(), form);
    fs::rename(older, dir.path() / kLegacyHashlistFile);
    // Kept to show that migration only reads the older file: its bytes must be the same
    // afterwards.
    const Bytes before = test::get_file(dir.path() / kLegacyHashlistFile);
    auto a = actor();
    a->maybe_load_hashlist();
    EXPECT_TRUE(a->packet_hashlist.contains(filled_hash(1)));
    EXPECT_TRUE(a->packet_hashlist.contains(filled_hash(2)));
    auto migrated = sink.find("migrated legacy packet hashlist");
    ASSERT_TRUE(migrated);
    EXPECT_EQ(migrated->field("count"), "2");
    EXPECT_EQ(test::get_file(dir.path() / kLegacyHashlistFile), before);
    const Bytes raw_content = test::get_file(raw());
    // Two hashes of 32 bytes each, with neither header nor count. The actor wrote this during the
    // load, without a separate save.
    ASSERT_EQ(raw_content.size(), 64u);
    EXPECT_EQ(load_hashlist_raw(raw())->hashes.size(), 2u);

    // The next actor reads the raw file and leaves the older one alone.
    sink.clear();
    auto again = actor();
    again->maybe_load_hashlist();
    // The older file is still in place, so only the presence of the raw file can have stopped a
    // second migration.
    EXPECT_EQ(sink.count("migrated legacy packet hashlist"), 0u);
    EXPECT_EQ(sink.find("loaded canonical packet hashlist from disk")->field("count"), "2");
  }
}

TEST_F(HashlistFixture, DamagedOlderFileGivesWayToTheNextWithAWarning) {
  // Both older names are in use: the damaged file under the one tried first, a good one under the
  // other.
  fs::rename(python_write(dir.path(), "hashes_damaged"), dir.path() / kLegacyHashlistFile);
  fs::rename(python_write(dir.path(), "hashes_record_map"), dir.path() / kOlderHashlistFile);
  auto a = actor();
  a->maybe_load_hashlist();
  auto warned = sink.find("failed to load legacy packet hashlist");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->field("path"), (dir.path() / kLegacyHashlistFile).string());
  // Both readings are named: the list form's and the record's.
  EXPECT_EQ(warned->field("error"), "deserialization error: wrong msgpack marker Reserved(0xc1); wrong msgpack marker Reserved(0xc1)");
  // The failure of the first file costs only a warning. The search goes on, and the source field
  // names the file that was really used.
  EXPECT_EQ(sink.find("migrated legacy packet hashlist")->field("source"), (dir.path() / kOlderHashlistFile).string());
  EXPECT_TRUE(a->packet_hashlist.contains(filled_hash(2)));

  // Short items load nothing, yet the migration still writes an empty raw file.
  fs::remove(raw());
  // This rename puts the new fixture in the place of the damaged file. The raw file had to go
  // first, or it would have been loaded and no migration tried.
  fs::rename(python_write(dir.path(), "hashes_short_items"), dir.path() / kLegacyHashlistFile);
  sink.clear();
  auto b = actor();
  b->maybe_load_hashlist();
  EXPECT_EQ(sink.find("migrated legacy packet hashlist")->field("count"), "0");
  EXPECT_TRUE(fs::exists(raw()));
  EXPECT_EQ(fs::file_size(raw()), 0u);
}

TEST_F(HashlistFixture, LateLoadKeepsWhatTheFilterSawAndHappensOnce) {
  const std::vector<wire::PacketHash> stored = {filled_hash(0xA1), filled_hash(0xA2)};
  ASSERT_TRUE(save_raw_hashes(stored, raw()));
  // Transport is off although the storage path is known, so the stored hashes have to wait until
  // it is switched on.
  auto a = actor(false);
  a->set_storage_paths(dir.path());  // transport off: nothing is loaded
  EXPECT_FALSE(a->packet_hashlist.contains(filled_hash(0xA1)));
  // Packets seen before transport is switched on, over both generations.
  for (std::uint8_t v = 1; v <= 40; ++v) {
    a->packet_hashlist.insert(filled_hash(v));
    // The rotation after the twentieth hash puts the earlier ones in the previous generation,
    // while the later ones go into the current one. The load must not push out either.
    if (v == 20) a->packet_hashlist.rotate();
  }
  ASSERT_GT(a->packet_hashlist.previous_size(), 0u);

  // Switching transport on triggers the late load. It adds the stored hashes to what the filter
  // holds; replacing the contents would let packets already seen pass as new.
  a->set_transport_enabled(true);
  for (std::uint8_t v = 1; v <= 40; ++v) EXPECT_TRUE(a->packet_hashlist.contains(filled_hash(v))) << int(v);
  for (const auto& h : stored) EXPECT_TRUE(a->packet_hashlist.contains(h));

  // Once only: a later storage change does not read the file again.
  ASSERT_TRUE(save_raw_hashes(std::vector<wire::PacketHash>{filled_hash(0xB0)}, raw()));
  a->set_storage_paths(dir.path());
  // The sink was never cleared, so the count of one below covers the whole test and shows that the
  // second call did not read the file again.
  EXPECT_FALSE(a->packet_hashlist.contains(filled_hash(0xB0)));
  EXPECT_EQ(sink.count("loaded canonical packet hashlist from disk"), 1u);

  // A shared-instance client never loads.
  auto client = actor();
  // This actor has transport enabled and a storage path holding a raw file, so the client flag
  // alone must keep it from loading.
  client->shared_instance_client = true;
  client->maybe_load_hashlist();
  EXPECT_FALSE(client->packet_hashlist.contains(filled_hash(0xB0)));
}

// --- crash safety ----------------------------------------------------------------------------------

// A directory in memory where the system has one: the kills test what a crash of the process
// leaves, not the disk, and flushes to a disk would make each round slow.
class ScratchDir {
 public:
  ScratchDir() {
    // With an error code, is_directory answers false and does not throw on systems without
    // /dev/shm, and the temporary directory is used.
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "cvn-routing-files-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so pattern holds the real name afterwards.
    // On failure path_ stays empty, which the test checks before it uses the directory.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // The error code keeps remove_all from throwing, since an exception leaving a destructor would
  // end the process. With an empty path there is nothing to remove.
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // A copy would delete the directory while the other object still used it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns an empty string at the end of the stream, so a runner that died fails the comparison
// with the expected word and does not leave the test waiting. The answers are short: "ready", a
// process id, or "killed".
std::string line_from(FILE* in) {
  std::array<char, 64> buf{};
  if (std::fgets(buf.data(), static_cast<int>(buf.size()), in) == nullptr) return {};
  return test::trimmed(buf.data());
}

// The native files, or (legacy) the compatibility tables and the write-once cached announce files.
class RoutingFileCrashSafety : public ::testing::TestWithParam<bool> {};

// The test steers a runner process through pipes. It sends '0' or '1' to start a writer, reads the
// writer's process id, kills that writer, and waits for the runner to confirm the death. Only then
// does it load the files and compare them with the two contents a writer can leave.
TEST_P(RoutingFileCrashSafety, AWriterKilledAtAnyMomentLeavesOneOfTwoWholeContents) {
  const bool legacy = GetParam();
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  namespace contents = routing_files_contents;
  // The expected contents are held as entries, the form the loaders return, so a load can be
  // compared as a whole with either of the two.
  const std::vector<PersistedPathEntry> paths[2] = {contents::path_content(0).entries, contents::path_content(1).entries};
  const std::vector<PersistedTunnelEntry> tunnels[2] = {contents::tunnel_content(0).entries,
                                                       contents::tunnel_content(1).entries};
  const std::vector<wire::PacketHash> hashes[2] = {contents::hash_content(0), contents::hash_content(1)};
  const std::vector<LegacyDestinationEntry> destinations[2] = {contents::legacy_destination_content(0),
                                                               contents::legacy_destination_content(1)};
  const std::vector<LegacyTunnelEntry> legacy_tunnels[2] = {contents::legacy_tunnel_content(0),
                                                           contents::legacy_tunnel_content(1)};

  // In each pair, index 0 is the end to read from and index 1 the end to write to.
  int to_runner[2];
  int from_runner[2];
  int rounds[2];  // a byte for every round a writer finished
  ASSERT_EQ(::pipe(to_runner), 0);
  ASSERT_EQ(::pipe(from_runner), 0);
  ASSERT_EQ(::pipe(rounds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_runner[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_runner[1], STDOUT_FILENO);
  // Descriptor 3 is where the round marks are expected, apart from stdout, so they cannot mix with
  // the lines the test reads as answers.
  posix_spawn_file_actions_adddup2(&actions, rounds[1], 3);
  // The child must not keep the parent's ends. Were it to hold the writing end of its own input,
  // closing ours would never show up as end of input and the final waitpid would hang.
  posix_spawn_file_actions_addclose(&actions, to_runner[1]);
  posix_spawn_file_actions_addclose(&actions, from_runner[0]);
  posix_spawn_file_actions_addclose(&actions, rounds[0]);
  std::string program = CVN_ROUTING_FILES_RUNNER;
  std::string target = dir.path().string();
  std::string mode = "legacy";
  // In native mode the third element is null and ends the list early, so the runner gets only the
  // directory.
  char* argv[] = {program.data(), target.data(), legacy ? mode.data() : nullptr, nullptr};
  pid_t runner = 0;
  ASSERT_EQ(posix_spawn(&runner, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_runner[0]);
  ::close(from_runner[1]);
  ::close(rounds[1]);
  // The stream takes over the descriptor, and fclose at the end closes both. The parent's copy of
  // the writing end is already closed, so the stream ends if the runner dies.
  FILE* out = ::fdopen(from_runner[0], "r");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(line_from(out), "ready");

  // The fixed seed gives the same sequence of delays in every run. Where a kill lands in the
  // writer's work still depends on scheduling.
  std::mt19937 rng(20261218);
  std::uniform_int_distribution<int> delay_us(0, 2000);
  std::bernoulli_distribution after_a_round(1.0 / 3);
  std::size_t seen[2] = {0, 0};
  constexpr int kKills = 200;
  for (int kill = 0; kill < kKills; ++kill) {
    // The starting content alternates, so each of the two begins 100 of the 200 rounds.
    const char start = (kill % 2 == 0) ? '0' : '1';
    ASSERT_EQ(::write(to_runner[1], &start, 1), 1);
    // A kill may come before the writer has finished even one round, and the files must load then
    // too. The test therefore relies on whole files being in place by the time it has this process
    // id.
    const pid_t writer = static_cast<pid_t>(std::stol(line_from(out)));
    // The kill lands at a random point of the rewrite loop, a third of the time after a whole
    // round: the moment is the test's input, so the writer is caught in both contents and at every
    // step.
    if (after_a_round(rng)) {
      char done = 0;
      // This read blocks until the writer has finished one round, and the random delay counts from
      // there.
      ASSERT_EQ(::read(rounds[0], &done, 1), 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(writer, SIGKILL), 0);
    // kill only sends the signal. Waiting for the runner's word makes sure that the writer is gone
    // before its files are read.
    ASSERT_EQ(line_from(out), "killed");
    int left = 0;  // marks of rounds this writer finished before the kill
    // Marks left in the pipe would satisfy the blocking read of a later kill before its own writer
    // had finished a round. Asking for the number first lets the test take exactly that many,
    // since reading from the empty pipe would block.
    ASSERT_EQ(::ioctl(rounds[0], FIONREAD, &left), 0);
    std::vector<char> drained(static_cast<std::size_t>(left));
    if (left > 0) {
      ASSERT_EQ(::read(rounds[0], drained.data(), drained.size()), left);
    }

    if (legacy) {
      auto d = load_legacy_destination_table(dir.path() / "destination_table");
      ASSERT_TRUE(d) << d.error().message();
      ASSERT_TRUE(*d == destinations[0] || *d == destinations[1]) << "kill " << kill;
      // Counts which content was found, judged by the first file of the round only. The total is
      // checked after the loop.
      ++seen[*d == destinations[0] ? 0 : 1];
      auto t = load_legacy_tunnel_table(dir.path() / "tunnels");
      ASSERT_TRUE(t) << t.error().message();
      // Each file is judged alone. A kill between two files may leave the first with one content
      // and the second with the other, and that is allowed.
      ASSERT_TRUE(*t == legacy_tunnels[0] || *t == legacy_tunnels[1]) << "kill " << kill;
      continue;
    }
    auto p = load_path_table(dir.path() / "path_table.msgpack");
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(*p == paths[0] || *p == paths[1]) << "kill " << kill;
    ++seen[*p == paths[0] ? 0 : 1];
    auto t = load_tunnel_table(dir.path() / "tunnel_table.msgpack");
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE(*t == tunnels[0] || *t == tunnels[1]) << "kill " << kill;
    auto h = load_hashlist_raw(dir.path() / kRawHashlistFile);
    ASSERT_TRUE(h) << h.error().message();
    // The raw list carries no count or checksum, so a file cut at a multiple of 32 bytes would
    // still load. Only comparing it with the whole contents reveals the loss; a cut inside a hash
    // shows in ignored_bytes.
    ASSERT_TRUE(h->hashes == hashes[0] || h->hashes == hashes[1]) << "kill " << kill;
    EXPECT_EQ(h->ignored_bytes, 0u);
  }
  ::close(to_runner[1]);  // the runner ends at the end of its input
  ::close(rounds[0]);
  std::fclose(out);
  int status = 0;
  // The runner's input was closed above, so it should end by itself. Reaping it here also gives
  // the exit status, which must be a normal exit with 0.
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Both contents were found after some kill: the kills caught the loop in more than one round.
  EXPECT_GT(seen[0], 0u);
  EXPECT_GT(seen[1], 0u);
  if (legacy) {
    // A cached announce file is never replaced, so what each kill left is still there to read:
    // every file under its final name is whole.
    auto checked = test::run_python("cached_announce_crosscheck.py",
                                    "check-dir '" + (dir.path() / "cache" / "announces").string() + "'");
    EXPECT_EQ(checked.exit_code, 0) << checked.output;
    // An exit code of 0 is not taken as enough: the script's output must also report something as
    // whole.
    EXPECT_NE(checked.output.find("whole"), std::string::npos) << checked.output;
  }
}

// The parameter becomes part of the test's name, so a failure says which set of files broke.
// GoogleTest allows only letters, digits and underscores in such a name.
INSTANTIATE_TEST_SUITE_P(Files, RoutingFileCrashSafety, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Compatibility" : "Native"; });

}  // namespace
}  // namespace cvn::transport::persistence_test
