// The compatibility-format routing files (`destination_table`, `tunnels`, cached announce files
// and their index) and the announce cache file: what Python's msgpack packs, what the readers
// skip or refuse, the records rebuilt from cached packets, the older layout's migration and the
// restore step of the routing-state load.
#include "announce_node.hpp"

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/test/support.hpp"
#include "cvn/transport/path_table.hpp"
#include "cvn/transport/persistence/announce_cache.hpp"
#include "cvn/transport/persistence/cached_announce.hpp"
#include "cvn/transport/persistence/codec.hpp"
#include "cvn/transport/persistence/legacy_tables.hpp"
#include "cvn/transport/tunnel.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace cvn::transport::legacy_files_test {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
namespace msgpack = platform::msgpack;
using namespace persistence;
using testing::Announcer;

// Decoding errors carry this prefix in their text; version mismatches do not, which is why some
// expected texts below lack it.
const std::string kDe = "deserialization error: ";

// A failing script is recorded as a test failure along with its output, but the call still
// returns, so the caller's own comparison runs too.
std::string python(const std::string& args) {
  auto run = test::run_python("legacy_files_crosscheck.py", args);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  return test::trimmed(run.output);
}

// Replaces whatever the file held. The directory must exist already, as opening a stream does not
// create it.
void put(const fs::path& path, ByteSpan bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty, so it shows up as a failed comparison in the
// caller.
Bytes get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Filling a whole field with one byte lets the tests give fields different values, so a value that
// lands in the wrong field is noticed.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::uint8_t v) {
  std::array<std::uint8_t, N> a{};
  a.fill(v);
  return a;
}

// The files identify an interface by the hash of its name, and this works that hash out separately
// from the code under test.
std::array<std::uint8_t, 32> sha(const std::string& text) {
  const auto d = crypto::full_hash(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::array<std::uint8_t, 32> out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// Blob number i is ten bytes of value i, so a blob shows its position in the list. The times end
// in .5 and .25, which a double holds exactly at this size, so they can be compared with plain
// equality after a round trip.
PathEntry live_path(std::uint64_t interface_id, std::optional<wire::PacketHash> packet_hash,
                    std::optional<std::array<std::uint8_t, 16>> next_hop, std::size_t blobs) {
  PathEntry e;
  e.timestamp = 1'700'000'000.5;
  e.expires = 1'700'604'800.25;
  e.interface_id = interface_id;
  e.next_hop = next_hop;
  e.packet_hash = packet_hash;
  e.hops = 200;
  for (std::size_t i = 0; i < blobs; ++i) e.random_blobs.push_back(arr<10>(static_cast<std::uint8_t>(i)));
  return e;
}

TEST(CompatibilityFiles, WritersLeaveWhatPythonPacksAndTheReadersTakeItBack) {
  test::TempDir dir;
  const InterfaceNames names{{7, "uplink"}};
  const wire::DestHash a(arr<16>(0xA1)), b(arr<16>(0xB2)), c(arr<16>(0xC3)), d(arr<16>(0xD4));
  PathTable paths;
  paths.insert(a, live_path(7, arr<32>(0x01), arr<16>(0x99), 40));  // written with its last 32 blobs
  paths.insert(b, live_path(7, std::nullopt, std::nullopt, 1));     // no packet hash: left out
  paths.insert(c, live_path(8, arr<32>(0x03), std::nullopt, 1));    // unnamed interface: left out
  paths.insert(d, live_path(7, arr<32>(0x04), std::nullopt, 0));    // no next hop: itself as received-from

  const fs::path table = dir.path() / "destination_table";
  ASSERT_TRUE(save_legacy_destination_table(paths, names, table));
  // The script's answer "identical" is what ties the written bytes to Python's own packing;
  // reading the file back below could not show that, since writer and reader might share a
  // mistake.
  EXPECT_EQ(python("repack '" + table.string() + "'"), "identical");
  auto read = load_legacy_destination_table(table);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 2u);
  // Sorting makes the checks independent of the order in which the table was written: 0xA1 comes
  // before 0xD4, so index 0 is `a` and index 1 is `d`.
  std::sort(read->begin(), read->end(), [](const auto& x, const auto& y) { return x.destination_hash < y.destination_hash; });
  const auto& first = (*read)[0];
  EXPECT_EQ(first.destination_hash, a.bytes);
  EXPECT_EQ(first.next_hop(), arr<16>(0x99));
  EXPECT_EQ(first.hops, 200);
  EXPECT_EQ(first.timestamp, 1'700'000'000.5);
  EXPECT_EQ(first.expires, 1'700'604'800.25);
  ASSERT_EQ(first.random_blobs.size(), 32u);
  // Of the 40 blobs numbered 0 to 39 the last 32 remain, so the first one kept is 40 - 32 = 8.
  EXPECT_EQ(first.random_blobs.front(), arr<10>(8));
  EXPECT_EQ(first.random_blobs.back(), arr<10>(39));
  EXPECT_EQ(first.interface_hash, sha("uplink"));
  EXPECT_EQ(first.packet_hash, arr<32>(0x01));
  // A path without a next hop is stored with its own destination as received-from, and
  // `next_hop()` turns that back into none.
  EXPECT_EQ((*read)[1].received_from, d.bytes);
  EXPECT_FALSE((*read)[1].next_hop());

  // Without names every path is left out, and the save still succeeds and replaces the old file
  // with an empty array, the single byte 0x90.
  ASSERT_TRUE(save_legacy_destination_table(paths, {}, table));
  EXPECT_EQ(get(table), Bytes{0x90});

  TunnelTable tunnels;
  TunnelEntry named;
  named.tunnel_id = arr<32>(0x51);
  named.interface_id = 7;
  named.expires = 1'700'100'000.0;
  TunnelPath with_hash;
  with_hash.packet_hash = arr<32>(0x61);
  with_hash.hops = 4;
  with_hash.expires = 1'700'200'000.0;
  with_hash.random_blobs.push_back(arr<10>(0x71));
  named.paths.emplace(a, with_hash);
  named.paths.emplace(b, TunnelPath{});  // no packet hash: left out
  // No name is known for interface 9, yet this tunnel is expected back with its path and without
  // an interface hash. That differs from the destination table, where a path on an unnamed
  // interface is left out.
  TunnelEntry unnamed;
  unnamed.tunnel_id = arr<32>(0x52);
  unnamed.interface_id = 9;
  unnamed.paths.emplace(c, with_hash);
  tunnels.insert(named);
  tunnels.insert(unnamed);
  const fs::path tunnels_file = dir.path() / "tunnels";
  ASSERT_TRUE(save_legacy_tunnel_table(tunnels, names, tunnels_file));
  EXPECT_EQ(python("repack '" + tunnels_file.string() + "'"), "identical");
  auto tread = load_legacy_tunnel_table(tunnels_file);
  ASSERT_TRUE(tread) << tread.error().message();
  ASSERT_EQ(tread->size(), 2u);
  EXPECT_EQ((*tread)[0].interface_hash, sha("uplink"));
  ASSERT_EQ((*tread)[0].paths.size(), 1u);
  // The file keeps an interface hash for a tunnel path as well as for the tunnel, and both come
  // from the same interface name.
  EXPECT_EQ((*tread)[0].paths[0].interface_slot, sha("uplink"));
  EXPECT_EQ((*tread)[0].paths[0].packet_hash, arr<32>(0x61));
  EXPECT_FALSE((*tread)[0].paths[0].next_hop());
  EXPECT_FALSE((*tread)[1].interface_hash);
  ASSERT_EQ((*tread)[1].paths.size(), 1u);
  EXPECT_FALSE((*tread)[1].paths[0].interface_slot);

  // A cached announce file of a raw packet of 300 bytes (bin 16) and a name of 40 bytes (str 8).
  const wire::PacketHash h = arr<32>(0x0F);
  ASSERT_TRUE(write_legacy_cached_announce_if_absent(dir.path() / "cache", h, Bytes(300, 0x42), std::string(40, 'n')));
  const fs::path cached = cached_announce_path(dir.path() / "cache", h);
  EXPECT_EQ(python("repack '" + cached.string() + "'"), "identical");
  const Bytes written = get(cached);
  // 0x92 opens an array of two, 0xC5 announces a bin 16, and 0x01 0x2C is its length of 300, high
  // byte first.
  EXPECT_EQ(Bytes(written.begin(), written.begin() + 4), (Bytes{0x92, 0xC5, 0x01, 0x2C}));
  // The content is written under a temporary name first; after a successful write that name must
  // be gone.
  EXPECT_FALSE(fs::exists(cached.string() + ".tmp"));
}

// A destination entry or tunnel path of 8 items, with any item replaced.
void write_path(msgpack::Writer& w, std::size_t items, const std::function<bool(msgpack::Writer&, std::size_t)>& item = nullptr) {
  // The header promises `items` values, so each slot must get exactly one. A callback that returns
  // true has written the value for its slot; one that returns false must have written nothing, or
  // the array would run over into what follows.
  w.array_header(static_cast<std::uint32_t>(items));
  for (std::size_t i = 0; i < items; ++i) {
    if (item && item(w, i)) continue;
    switch (i) {
      case 0: w.bin(arr<16>(0x0D)); break;
      case 1: w.f64(100.5); break;
      case 2: w.bin(arr<16>(0x0E)); break;
      case 3: w.uint64(3); break;
      case 4: w.f64(2000.0); break;
      // The middle blob has nine bytes instead of ten. The readers are expected to drop it and
      // keep its neighbours, which leaves the blobs of 1 and 3.
      case 5: w.array_header(3).bin(arr<10>(1)).bin(Bytes(9, 2)).bin(arr<10>(3)); break;
      case 6: w.bin(arr<32>(0x1F)); break;
      case 7: w.bin(arr<32>(0xEE)); break;
      default: w.nil(); break;
    }
  }
}

TEST(CompatibilityFiles, ReadersSkipWhatDoesNotQualifyAndRefuseWhatTheyCannotRead) {
  struct Case {
    const char* name;
    std::function<void(msgpack::Writer&)> write;
    std::string error;               // the display text when the file is refused
    std::vector<double> timestamps = {};  // of the entries returned, in order
  };
  // Builds a callback that puts its own value at index `at` and leaves the other slots to
  // `write_path`. It captures copies, because the returned callback is called after `replace` has
  // ended.
  auto replace = [](std::size_t at, std::function<void(msgpack::Writer&)> with) {
    return [at, with](msgpack::Writer& w, std::size_t i) {
      if (i != at) return false;
      with(w);
      return true;
    };
  };
  const std::vector<Case> destination_cases = {
      {"good, hops 300, 15-byte bin, not an array",
       [&](msgpack::Writer& w) {
         // Four items are written and one comes back: 300 does not qualify as a hop count, a
         // 15-byte destination has the wrong length, and a string is no entry. None of these makes
         // the reader refuse the file.
         w.array_header(4);
         write_path(w, 8);
         write_path(w, 8, replace(3, [](auto& x) { x.uint64(300); }));
         write_path(w, 8, replace(0, [](auto& x) { x.bin(Bytes(15, 1)); }));
         w.str("not an entry");
       },
       "",
       {100.5}},
      {"integer and string times, a nine-item entry",
       [&](msgpack::Writer& w) {
         // Both entries are kept: the integer time 90 reads as 90.0 and the string time as 0.0,
         // and the ninth item is ignored.
         w.array_header(2);
         write_path(w, 8, replace(1, [](auto& x) { x.uint64(90); }));
         write_path(w, 9, replace(1, [](auto& x) { x.str("100"); }));
       },
       "",
       {90.0, 0.0}},
      {"a seven-item entry fails the file",
       [&](msgpack::Writer& w) {
         // One short entry refuses the whole file, even with a good entry before it. In the tunnel
         // file a short path is merely dropped.
         w.array_header(2);
         write_path(w, 8);
         write_path(w, 7);
       },
       kDe + "short destination_table entry",
       {}},
      {"top-level map", [](msgpack::Writer& w) { w.map_header(1).str("a").uint64(1); },
       kDe + "expected destination_table array, got map(1 pairs)",
       {}},
      {"truncated", [](msgpack::Writer& w) { w.array_header(2).uint64(1); }, "error", {}},
  };
  for (const auto& c : destination_cases) {
    SCOPED_TRACE(c.name);
    msgpack::Writer w;
    c.write(w);
    auto read = decode_legacy_destination_table(w.bytes());
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      // The bare word `error` in a row means that any refusal will do, so no text is compared.
      if (c.error != "error") {
        EXPECT_EQ(read.error().message(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->size(), c.timestamps.size());
    for (std::size_t i = 0; i < read->size(); ++i) EXPECT_EQ((*read)[i].timestamp, c.timestamps[i]);
    // Each accepted case returns at least one entry, so index 0 exists here; the size was asserted
    // above.
    EXPECT_EQ((*read)[0].random_blobs, (std::vector<LegacyBlob>{arr<10>(1), arr<10>(3)}));
    EXPECT_EQ((*read)[0].interface_hash, arr<32>(0x1F));
  }

  // Tunnels: the slot fallback, paths that are not an array, short entries and paths.
  msgpack::Writer w;
  // The count has to match the five tunnels written below, and each tunnel is its id, interface
  // hash, paths and expiry in that order.
  w.array_header(5);
  w.array_header(4).bin(arr<32>(1)).nil().array_header(3);
  // The tunnel itself has no interface hash, so one is looked for among its paths. The first has a
  // nil slot, the second expired at 50, and the third supplies 0x2F.
  write_path(w, 8, replace(6, [](auto& x) { x.nil(); }));
  write_path(w, 8, replace(4, [](auto& x) { x.f64(50.0); }));  // expired at 100: its slot is passed over
  write_path(w, 8, replace(6, [](auto& x) { x.bin(arr<32>(0x2F)); }));
  w.f64(3000.0);
  // The tunnel is kept with no paths, and its own hash 0x3F answers without a fallback.
  w.array_header(4).bin(arr<32>(2)).bin(arr<32>(0x3F)).uint64(5).f64(1.0);  // paths not an array
  w.array_header(3).bin(arr<32>(3)).nil().array_header(0);                   // too short: skipped
  w.array_header(4).bin(Bytes(31, 4)).nil().array_header(0).f64(1.0);        // id not bin 32: skipped
  // A string is no interface hash, so it reads as none. Both paths are dropped, but the tunnel
  // stays with an empty list and the integer expiry 7 read as 7.0.
  w.array_header(4).bin(arr<32>(5)).str("x").array_header(2);
  write_path(w, 7);                                                          // short path: dropped
  write_path(w, 8, replace(3, [](auto& x) { x.int64(-1); }));                // bad hops: dropped
  w.uint64(7);
  auto tunnels = decode_legacy_tunnel_table(w.bytes());
  ASSERT_TRUE(tunnels) << tunnels.error().message();
  // Five tunnels were written and two skipped. Indexes 0, 1 and 2 below are therefore the tunnels
  // with ids 1, 2 and 5.
  ASSERT_EQ(tunnels->size(), 3u);
  // The expired path is still returned by the decoder; its expiry counts only when an interface
  // hash is asked for at a given time.
  ASSERT_EQ((*tunnels)[0].paths.size(), 3u);
  EXPECT_FALSE((*tunnels)[0].interface_hash);
  EXPECT_EQ((*tunnels)[0].interface_hash_at(100.0), arr<32>(0x2F));
  EXPECT_EQ((*tunnels)[0].expires, 3000.0);
  EXPECT_TRUE((*tunnels)[1].paths.empty());
  EXPECT_EQ((*tunnels)[1].interface_hash_at(100.0), arr<32>(0x3F));
  EXPECT_EQ((*tunnels)[2].tunnel_id, arr<32>(5));
  EXPECT_FALSE((*tunnels)[2].interface_hash);
  EXPECT_TRUE((*tunnels)[2].paths.empty());
  EXPECT_EQ((*tunnels)[2].expires, 7.0);
  msgpack::Writer map;
  map.map_header(0);
  auto refused = decode_legacy_tunnel_table(map.bytes());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kDe + "expected tunnels array, got map(0 pairs)");
}

TEST(CompatibilityFiles, CachedAnnounceFilesAndTheirIndex) {
  test::TempDir dir;
  const fs::path cache = dir.path() / "announces";
  fs::create_directories(cache);
  struct Case {
    std::uint8_t hash_byte;
    Bytes content;
    std::string error;                // empty when it reads
    std::optional<std::string> name;  // when it reads
  };
  auto packed = [](auto fill) {
    msgpack::Writer w;
    fill(w);
    return w.take();
  };
  // An array of one or a raw packet that is not binary is refused. A third item is ignored, and a
  // name that is not a string reads as no name, even when it is a bin holding a printable letter.
  const std::vector<Case> cases = {
      {1, packed([](auto& w) { w.array_header(1).bin(Bytes{1}); }), kDe + "expected cached announce array, got array(1 items)", std::nullopt},
      {2, packed([](auto& w) { w.array_header(2).str("raw").nil(); }), kDe + "cached announce raw packet was not binary",
       std::nullopt},
      {3, packed([](auto& w) { w.array_header(2).bin(Bytes{1, 2}).uint64(5); }), "", std::nullopt},
      {4, packed([](auto& w) { w.array_header(3).bin(Bytes{1, 2}).str("radio").nil(); }), "", "radio"},
      {5, packed([](auto& w) { w.array_header(2).bin(Bytes{1, 2}).bin(Bytes{0x72}); }), "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.hash_byte));
    const wire::PacketHash h = arr<32>(c.hash_byte);
    put(cached_announce_path(cache, h), c.content);
    auto read = load_legacy_cached_announce(cache, h);
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
      continue;
    }
    // The result has two levels: the outer says whether reading worked, the inner whether there
    // was a file. The message picks its text by level, since `error()` may be asked for only after
    // a failure.
    ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().message());
    EXPECT_EQ((*read)->raw, (Bytes{1, 2}));
    EXPECT_EQ((*read)->interface_name, c.name);
  }
  // Written once: an existing file stays whatever it holds.
  ASSERT_TRUE(write_legacy_cached_announce_if_absent(cache, arr<32>(2), Bytes{9}, "late"));
  // Row index 1 is the file for hash byte 2. Its content does not even read as a cached announce,
  // and the write still reports success and leaves it alone.
  EXPECT_EQ(get(cached_announce_path(cache, arr<32>(2))), cases[1].content);
  // A hash without a file is a successful read of nothing, not an error.
  EXPECT_FALSE(*load_legacy_cached_announce(cache, arr<32>(0x77)));

  // The index: only names of 64 hex digits, lower-cased.
  const fs::path listed = dir.path() / "listed";
  fs::create_directories(listed);
  const std::string upper(64, 'A');
  // The first three names fail for a suffix after 64 digits, for having 63 digits and for the
  // letter g. The fourth qualifies and is listed in lower case.
  for (const std::string& name : {std::string(64, 'a') + ".tmp", std::string(63, 'b'), std::string(63, 'c') + "g", upper}) {
    // These bytes are an array of two: a bin of one byte, 0x07, and a nil name.
    put(listed / name, Bytes{0x92, 0xC4, 0x01, 0x07, 0xC0});
  }
  auto index = legacy_announce_cache_index(listed);
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, (CachedAnnounceIndex{std::string(64, 'a')}));
  // A missing directory counts as an empty index, while a plain file in its place, tried next, is
  // an error.
  EXPECT_EQ(legacy_announce_cache_index(dir.path() / "missing"), CachedAnnounceIndex{});
  put(dir.path() / "plain", Bytes{1});
  EXPECT_FALSE(legacy_announce_cache_index(dir.path() / "plain"));
  // A listed hash is opened by its lower-case name; one not listed is none without a look.
  fs::rename(listed / upper, listed / std::string(64, 'a'));
  // 32 bytes of 0xAA are 64 letters a in hex, the one name the index holds.
  auto hit = load_indexed_legacy_cached_announce(listed, &*index, arr<32>(0xAA));
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ((*hit)->raw, Bytes{0x07});
  // This file is made after the index was built, so the index does not know it. The lookup must
  // answer none although the file is there.
  put(cached_announce_path(listed, arr<32>(0xBB)), Bytes{0x92, 0xC4, 0x00, 0xC0});
  auto miss = load_indexed_legacy_cached_announce(listed, &*index, arr<32>(0xBB));
  ASSERT_TRUE(miss);
  EXPECT_FALSE(*miss);
  // A null index means no filter, so the lookup goes to the directory and finds the file.
  EXPECT_TRUE(load_indexed_legacy_cached_announce(listed, nullptr, arr<32>(0xBB)).value());
}

// The runner writes one round of the compatibility files (a cached announce among them) under
// strace: the descriptor of the cached announce's temporary file is flushed before the rename
// that gives the file its name.
TEST(CompatibilityFiles, CachedAnnounceIsFlushedBeforeItIsNamed) {
  // The test needs the tracer to see the order of system calls, so it is skipped where the tracer
  // is not installed.
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  test::TempDir dir;
  const fs::path trace = dir.path() / "trace";
  fs::create_directories(dir.path() / "files");
  // LeakSanitizer cannot run under ptrace; the trace is all this run is for.
  auto run = test::run_command("ASAN_OPTIONS=detect_leaks=0 /usr/bin/strace -f -e trace=openat,fsync,fdatasync,rename -o '" +
                               trace.string() + "' '" CVN_ROUTING_FILES_RUNNER "' '" + (dir.path() / "files").string() +
                               "' legacy < /dev/null");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::ifstream in(trace);
  std::string line;
  std::string temp_fd;  // the descriptor of the cached announce's temporary file, once opened
  bool flushed = false;
  bool renamed = false;
  while (std::getline(in, line)) {
    // Matches trace lines that mention a temporary file of a cached announce, so the flushes and
    // renames of the other files written in the same round are not taken for it.
    const bool cached_temp = line.find("cache/announces/") != std::string::npos && line.find(".tmp\"") != std::string::npos;
    if (cached_temp && line.find("openat(") != std::string::npos) {
      // The text after the last "= " is the return value of `openat`, the descriptor that the
      // later flush calls show as their argument.
      temp_fd = line.substr(line.rfind("= ") + 2);
      // Starts over for each temporary file. Descriptor numbers are reused, so an earlier file's
      // flush must not count for this one.
      flushed = false;
    } else if (!temp_fd.empty() && (line.find("fsync(" + temp_fd + ")") != std::string::npos ||
                                    line.find("fdatasync(" + temp_fd + ")") != std::string::npos)) {
      flushed = true;
    } else if (cached_temp && line.find("rename(") != std::string::npos) {
      // At the rename the flush must already have been seen; one that came later would leave a
      // moment in which the final name stands for data not yet on disk.
      EXPECT_TRUE(flushed) << line;
      renamed = true;
    }
  }
  // Without this, a trace with no matching rename would pass with nothing checked.
  EXPECT_TRUE(renamed);
}

// An announce for `dest` whose signature is `signer`'s over `dest`: valid, but the destination does
// not follow from the key.
Bytes foreign_signed(const Announcer& owner, const identity::Identity& signer) {
  // The data carries the signer's public key under the owner's name. The signature is then made
  // again over the owner's destination, so the signature check passes and what fails is the step
  // from key to destination.
  auto data = identity::AnnounceData::create_at(signer, owner.name, std::nullopt, std::nullopt, 1'700'000'000).value();
  Bytes signed_data;
  identity::announce::signed_data_into(owner.dest, data.public_key, data.name_hash, data.random_hash, std::nullopt,
                                       std::nullopt, signed_data);
  data.signature = *signer.sign(signed_data);
  wire::PacketHeader h;
  h.packet_type = wire::PacketType::Announce;
  h.destination_hash = owner.dest.bytes;
  // The packet is put together by hand from a packed header followed by the payload, since the
  // owner's destination and the signer's key do not belong together.
  Bytes raw = h.pack();
  const Bytes payload = data.pack();
  raw.insert(raw.end(), payload.begin(), payload.end());
  return raw;
}

TEST(CompatibilityFiles, CachedPacketGivesARecordOfWhatItProves) {
  const Announcer owner;
  const Announcer other;
  const Bytes good = owner.packet(1'700'000'000, 2, std::nullopt, wire::PacketContext::None, Bytes{0xAD});
  const Bytes response = owner.packet(1'700'000'000, 0, arr<16>(0x33), wire::PacketContext::PathResponse);
  Bytes flipped = good;
  // The sum is 107. The header takes 19 bytes, and the key, name hash and random hash add 64 + 10
  // + 10, so the signature starts at 103 and this byte lies within it.
  flipped[2 + 16 + 64 + 10 + 10 + 5] ^= 0x01;  // a byte of the signature
  Bytes data = owner.packet(1'700'000'000);
  // The low two bits of the first byte hold the packet type, and zero there means data. The rest
  // of the packet stays as it was.
  data[0] = static_cast<std::uint8_t>(data[0] & ~0x03);  // a data packet
  // Keeps the 19 header bytes and 40 bytes of payload, less than the 64-byte key alone. The header
  // can still be read, so the packet hash is expected but nothing from the payload.
  const Bytes short_payload(good.begin(), good.begin() + 19 + 40);
  // The flags form two steps. `hashed` needs an announce header for the destination asked about;
  // `keyed` also needs a good signature and a key that makes that destination. No row is keyed
  // without being hashed.
  struct Case {
    const char* name;
    Bytes raw;
    bool hashed;
    bool keyed;
    bool path_response;
  };
  const std::vector<Case> cases = {
      {"signed announce", good, true, true, false},
      {"relayed path response", response, true, true, true},
      {"flipped signature byte", flipped, true, false, false},
      {"valid signature, another identity's key", foreign_signed(owner, other.id), true, false, false},
      {"too short a payload", short_payload, true, false, false},
      {"another destination", other.packet(1'700'000'000), false, false, false},
      {"not an announce", data, false, false, false},
      {"no header", Bytes{0x01}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hops and the received time in the record are the arguments given here, so they are
    // expected in every row, even for a packet without a header.
    const RecentAnnounce r = recent_announce_from_cached_packet(owner.dest, 5, LegacyCachedAnnounce{c.raw, "radio"}, 1234.5);
    EXPECT_EQ(r.destination, owner.dest);
    EXPECT_EQ(r.hops, 5);
    EXPECT_EQ(r.received, 1234.5);
    EXPECT_FALSE(r.retained);
    EXPECT_FALSE(r.last_used);
    EXPECT_EQ(r.packet_hash.has_value(), c.hashed);
    if (c.hashed) {
      // Unpacking is done only for hashed rows, as one of the others has no header to unpack. The
      // header type goes into the hash call because a relayed packet has a longer header than a
      // direct one.
      const auto header = wire::PacketHeader::unpack(c.raw).value().first;
      EXPECT_EQ(*r.packet_hash, wire::hash::packet_hash(c.raw, header.header_type()));
    }
    EXPECT_EQ(r.is_path_response, c.path_response);
    EXPECT_EQ(r.public_key.has_value(), c.keyed);
    if (c.keyed) {
      EXPECT_EQ(*r.public_key, owner.id.get_public_key());
      EXPECT_EQ(r.name_hash, identity::name_hash::name_hash(owner.name));
    } else {
      // When the key is not proven, the name hash stays zero and the app data and ratchet are left
      // out, so nothing from an unproven payload enters the record.
      EXPECT_EQ(r.name_hash, (std::array<std::uint8_t, 10>{}));
      EXPECT_FALSE(r.app_data);
      EXPECT_FALSE(r.ratchet);
    }
  }
  EXPECT_EQ(recent_announce_from_cached_packet(owner.dest, 0, LegacyCachedAnnounce{good, {}}, 0).app_data, Bytes{0xAD});
}

// --- the announce cache file ----------------------------------------------------------------------

// An entry of `items` fields as the older release's writer would leave it.
void write_announce_entry(msgpack::Writer& w, std::size_t items, std::uint8_t fill = 1) {
  // Fields without a case are written as nil. The list is cut at `items`, so nine items end with
  // the name hash, ten add the path-response flag and eleven add the time of last use.
  w.array_header(static_cast<std::uint32_t>(items));
  for (std::size_t i = 0; i < items; ++i) {
    switch (i) {
      case 0: w.bin(arr<16>(fill)); break;
      case 1: w.uint64(2); break;
      case 3: w.f64(1000.0); break;
      case 6: w.bin(arr<32>(fill)); break;
      case 7: w.boolean(true); break;
      case 8: w.bin(arr<10>(fill)); break;
      case 9: w.boolean(true); break;
      case 10: w.f64(1500.0); break;
      default: w.nil(); break;
    }
  }
}

TEST(AnnounceCacheFile, WrittenAsElevenFieldArraysAndReadInEveryLength) {
  // An empty cache is an array of two: the entries, 0x90, and then the version, 6.
  EXPECT_EQ(encode(build_announce_cache({})), (Bytes{0x92, 0x90, 0x06}));
  RecentAnnounce bare;
  bare.destination = wire::DestHash(arr<16>(0x81));
  bare.hops = 200;
  bare.received = 1.5;
  bare.name_hash = arr<10>(0x02);
  // One entry of eleven fields (0x9B) follows the outer array. The destination is an array of 16
  // integers (0xDC 0x00 0x10) and not a bin.
  Bytes expected{0x92, 0x91, 0x9B, 0xDC, 0x00, 0x10};
  // Integers above 127 need the 0xCC prefix, so each destination byte of 0x81 takes two bytes in
  // the file. The name hash bytes of 0x02 further down take one each.
  for (int i = 0; i < 16; ++i) expected.insert(expected.end(), {0xCC, 0x81});
  // In order: hops 200 as 0xCC 0xC8, nil app data, the time 1.5 as an eight-byte float, three
  // nils, false for retained, and the header of the ten-item name hash.
  expected.insert(expected.end(), {0xCC, 0xC8, 0xC0, 0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 0xC0, 0xC0, 0xC0, 0xC2, 0x9A});
  for (int i = 0; i < 10; ++i) expected.push_back(0x02);
  // The entry ends with false for the path response and nil for the last use; the final 0x06 is
  // the file's version.
  expected.insert(expected.end(), {0xC2, 0xC0, 0x06});
  EXPECT_EQ(encode(build_announce_cache(std::span(&bare, 1))), expected);

  RecentAnnounce full = bare;
  full.app_data = Bytes(20, 0xAB);
  full.public_key = arr<64>(0x04);
  full.ratchet = arr<32>(0x05);
  full.packet_hash = arr<32>(0x06);
  full.retained = true;
  full.is_path_response = true;
  full.last_used = 9.25;
  // With all optional fields set, the decoded entries must equal the ones that were encoded, so a
  // field lost or swapped on either side shows up here.
  auto back = decode_announce_cache(encode(build_announce_cache(std::span(&full, 1))));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, build_announce_cache(std::span(&full, 1)).entries);

  struct Case {
    std::size_t items;
    std::uint32_t version;
    std::string v6;  // the reading under the current layout: "" loads, else the error text
    // Left empty when the row does not try the older layout; the loop then skips that reading.
    std::string v5;
  };
  // The number put in for % is the index of the first required field that is missing, not the
  // count of items. With six items the packet hash at index 6 may be absent but index 7 may not,
  // so the text says 7, as it does with seven items.
  const std::string v6_len = kDe + "invalid length %, expected struct PersistedAnnounceEntry with 11 elements";
  auto len = [](std::string text, std::size_t n) { return text.replace(text.find('%'), 1, std::to_string(n)); };
  // Entries are decoded before the version is compared. Under the older layout eleven items
  // therefore fail on their length, while nine items fit and fail on the version.
  const std::vector<Case> cases = {
      {11, 6, "", kDe + "array had incorrect length, expected 9"},
      {10, 6, "", kDe + "array had incorrect length, expected 9"},
      {9, 6, "", "version mismatch: expected 5, found 6"},
      {12, 6, kDe + "array had incorrect length, expected 11", kDe + "array had incorrect length, expected 9"},
      {8, 6, len(v6_len, 8), kDe + "invalid length 8, expected struct LegacyPersistedAnnounceEntryV5 with 9 elements"},
      {7, 6, len(v6_len, 7), ""},
      {6, 6, len(v6_len, 7), ""},
      {11, 7, "version mismatch: expected 6, found 7", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.items) + " items, version " + std::to_string(c.version));
    msgpack::Writer w;
    w.array_header(2).array_header(1);
    write_announce_entry(w, c.items);
    w.uint64(c.version);
    auto v6 = decode_announce_cache(w.bytes());
    if (c.v6.empty()) {
      ASSERT_TRUE(v6) << v6.error().message();
      const auto& e = v6->at(0);
      EXPECT_EQ(e.hops, 2);
      EXPECT_EQ(e.timestamp, 1000.0);
      EXPECT_TRUE(e.retained);
      // A field beyond the end of a short entry takes its default: false for the path response and
      // none for the last use.
      EXPECT_EQ(e.is_path_response, c.items >= 10);
      EXPECT_EQ(e.last_used, c.items >= 11 ? std::optional<double>(1500.0) : std::nullopt);
    } else {
      ASSERT_FALSE(v6);
      EXPECT_EQ(v6.error().message(), c.v6);
    }
    if (!c.v5.empty()) {
      auto v5 = decode_announce_cache_legacy_v5(w.bytes());
      ASSERT_FALSE(v5);
      EXPECT_EQ(v5.error().message(), c.v5);
    }
  }
  // Map form needs only its five required fields; a bin of entries is an array of its bytes.
  msgpack::Writer map;
  // The version stands before the entries here, the reverse of the array form, so the fields must
  // be found by key and not by position.
  map.map_header(2).str("version").uint64(6).str("entries").array_header(1).map_header(5);
  map.str("destination_hash").bin(arr<16>(3)).str("hops").uint64(1).str("timestamp").uint64(7);
  map.str("retained").boolean(false).str("name_hash").bin(arr<10>(3));
  auto mapped = decode_announce_cache(map.bytes());
  ASSERT_TRUE(mapped) << mapped.error().message();
  EXPECT_EQ(mapped->at(0).timestamp, 7.0);
  msgpack::Writer bin;
  // The single byte 5 of the bin is taken as the first entry, and the error complains of an
  // integer where an entry belongs.
  bin.array_header(2).bin(Bytes{0x05}).uint64(6);
  EXPECT_EQ(decode_announce_cache(bin.bytes()).error().message(),
            kDe + "invalid type: integer `5`, expected struct PersistedAnnounceEntry");
}

// The sink takes records down to trace because a failed load is reported at that level. `table` is
// filled by the restore and may hold entries beforehand, which the second test uses.
struct RestoreFixture : ::testing::Test {
  test::TempDir dir;
  log::MemorySink sink{log::Level::Trace};
  std::unordered_map<wire::DestHash, RecentAnnounce> table;
  fs::path file() const { return dir.path() / "announce_cache.msgpack"; }
};

TEST_F(RestoreFixture, OlderLayoutMovesItsPacketsIntoFilesNamedByTheirHashes) {
  const Announcer owner;
  const Bytes response = owner.packet(1'700'000'000, 1, std::nullopt, wire::PacketContext::PathResponse);
  const Bytes ordinary = owner.packet(1'700'000'001, 2);
  // The script writes a version 5 file of three entries, the first without a packet, and prints
  // the packets' hashes, which the names of the migrated files are compared with.
  const std::string hashes = python("write-v5 '" + file().string() + "' 1700000000 - " + platform::hex::encode(response) +
                                    " " + platform::hex::encode(ordinary));
  const Bytes before = get(file());

  // The restore runs 100 seconds after the time handed to the script, so no entry is old enough to
  // expire.
  auto restored = restore_announce_cache(dir.path(), 1'700'000'100.0, table);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->count, 3u);
  EXPECT_EQ(restored->expired, 0u);
  auto migrated = sink.find("migrated legacy announce cache to disk-backed v6");
  ASSERT_TRUE(migrated);
  EXPECT_EQ(migrated->level, log::Level::Debug);
  EXPECT_EQ(migrated->field("count"), "3");
  ASSERT_TRUE(sink.find("loaded announce cache entries from disk"));

  std::set<std::string> files;
  for (const auto& f : fs::directory_iterator(dir.path() / "cache" / "announces")) files.insert(f.path().filename().string());
  // Drops the first line of the output; the two hashes follow, 64 digits each with one character
  // between them, so the second starts at 65.
  const std::string python_hashes = hashes.substr(hashes.find('\n') + 1);
  std::set<std::string> expected{python_hashes.substr(0, 64), python_hashes.substr(65, 64)};
  // Comparing whole sets also shows that no temporary file was left behind and that the entry
  // without a packet made no file.
  EXPECT_EQ(files, expected);
  EXPECT_EQ(get(file()), before);  // still version 5 until the next save

  const auto& empty = table.at(wire::DestHash(arr<16>(0)));
  EXPECT_FALSE(empty.packet_hash);
  const auto& second = table.at(wire::DestHash(arr<16>(1)));
  EXPECT_TRUE(second.is_path_response);
  EXPECT_EQ(platform::hex::encode(*second.packet_hash), python_hashes.substr(0, 64));
  EXPECT_FALSE(second.public_key);  // [1]*64 does not make the destination
  EXPECT_FALSE(table.at(wire::DestHash(arr<16>(2))).is_path_response);
  // The restored record keeps the hash alone, and that hash must lead back to the full packet on
  // disk.
  auto raw = load_legacy_cached_announce(announce_cache_dir(dir.path()), *second.packet_hash);
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ((*raw)->raw, response);
  // The migrated files carry no interface name, and reading gives none.
  EXPECT_FALSE((*raw)->interface_name);

  // Where the directory cannot be made every entry is restored without a packet hash.
  test::TempDir blocked;
  fs::copy_file(file(), blocked.path() / "announce_cache.msgpack");
  // A plain file called `cache` stands where the directory would go, so creating `cache/announces`
  // under it fails.
  put(blocked.path() / "cache", Bytes{1});
  sink.clear();
  std::unordered_map<wire::DestHash, RecentAnnounce> second_table;
  ASSERT_TRUE(restore_announce_cache(blocked.path(), 1'700'000'100.0, second_table));
  // A failed migration costs the packets but not the entries: all three are restored, and both
  // messages are still logged.
  EXPECT_EQ(second_table.size(), 3u);
  for (const auto& [d, r] : second_table) EXPECT_FALSE(r.packet_hash);
  EXPECT_TRUE(sink.find("migrated legacy announce cache to disk-backed v6"));
  EXPECT_TRUE(sink.find("loaded announce cache entries from disk"));
}

TEST_F(RestoreFixture, RestoreKeepsTheFirstFreshEntryOfEachDestinationAndOnlyKeysThatMakeIt) {
  const double now = 1'800'000'000.0;
  const Announcer owner;
  const Announcer stranger;
  // Every entry gets a ratchet, so the checks can tell whether it was dropped together with a key
  // that did not fit.
  auto entry = [&](std::uint8_t d, double age) {
    PersistedAnnounceEntry e;
    e.destination_hash = Bytes(16, d);
    e.timestamp = now - age;
    e.name_hash = Bytes(10, d);
    e.ratchet = Bytes(32, 0x55);
    return e;
  };
  const auto owner_public = owner.id.get_public_key();
  const Bytes owner_key(owner_public.begin(), owner_public.end());
  const auto owner_name = identity::name_hash::name_hash(owner.name);
  PersistedAnnounceCache cache;
  cache.entries.push_back(entry(1, 604'800.0));  // exactly seven days: restored
  cache.entries.push_back(entry(2, 604'801.0));  // dropped, counted
  // Ten years old, far beyond the seven-day limit; the next line exempts it.
  cache.entries.push_back(entry(3, 10 * 365 * 86'400.0));
  cache.entries.back().retained = true;  // retained: never too old
  cache.entries.push_back(entry(1, 0.0));  // second of a destination: discarded, not counted
  cache.entries.back().hops = 9;
  cache.entries.push_back(entry(4, 900'000.0));  // already in the table: kept, not counted
  cache.entries.push_back(entry(5, 0.0));
  cache.entries.back().destination_hash = Bytes(15, 5);  // dropped, not counted
  cache.entries.push_back(entry(6, 0.0));
  // Key, name hash and packet hash are each one byte short. The bad fields are expected to be
  // dropped one by one while the entry itself stays.
  cache.entries.back().public_key = Bytes(63, 6);
  cache.entries.back().name_hash = Bytes(9, 6);
  cache.entries.back().packet_hash = Bytes(31, 6);
  PersistedAnnounceEntry owned = entry(0, 0.0);
  owned.destination_hash.assign(owner.dest.bytes.begin(), owner.dest.bytes.end());
  owned.name_hash.assign(owner_name.begin(), owner_name.end());
  owned.public_key = owner_key;
  owned.packet_hash = Bytes(32, 0x77);
  owned.last_used = now - 5;
  cache.entries.push_back(owned);
  PersistedAnnounceEntry impostor = owned;  // another identity's key under the owner's name
  impostor.destination_hash = Bytes(stranger.dest.bytes.begin(), stranger.dest.bytes.end());
  cache.entries.push_back(impostor);
  ASSERT_TRUE(atomic_write(file(), cache));
  // In the table before the restore, with 42 hops, so an overwrite by the file's entry for the
  // same destination would show as 0.
  RecentAnnounce existing;
  existing.destination = wire::DestHash(arr<16>(4));
  existing.hops = 42;
  table.emplace(existing.destination, existing);

  auto restored = restore_announce_cache(dir.path(), now, table);
  ASSERT_TRUE(restored);
  // The count covers all nine entries of the file, including those not restored.
  EXPECT_EQ(restored->count, 9u);
  // Just the entry for 2 counts as expired. The one for 4 is also older than seven days, but its
  // destination is already in the table.
  EXPECT_EQ(restored->expired, 1u);
  auto loaded = sink.find("loaded announce cache entries from disk");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->field("count"), "9");
  EXPECT_EQ(loaded->field("expired"), "1");
  struct Expect {
    std::uint8_t d;
    bool present;
  };
  for (const auto& [d, present] : std::vector<Expect>{{1, true}, {2, false}, {3, true}, {5, false}, {6, true}}) {
    EXPECT_EQ(table.contains(wire::DestHash(arr<16>(d))), present) << int(d);
  }
  // Zero hops shows that the first entry won; the later one has 9 hops and a newer time, so the
  // order in the file decides and not the age.
  EXPECT_EQ(table.at(wire::DestHash(arr<16>(1))).hops, 0);
  EXPECT_EQ(table.at(wire::DestHash(arr<16>(4))).hops, 42);
  const auto& malformed = table.at(wire::DestHash(arr<16>(6)));
  EXPECT_FALSE(malformed.public_key);
  EXPECT_FALSE(malformed.packet_hash);
  EXPECT_EQ(malformed.name_hash, (std::array<std::uint8_t, 10>{}));
  const auto& good = table.at(owner.dest);
  EXPECT_EQ(good.public_key, owner.id.get_public_key());
  EXPECT_EQ(good.ratchet, arr<32>(0x55));
  EXPECT_EQ(good.packet_hash, arr<32>(0x77));
  EXPECT_EQ(good.last_used, now - 5);
  // The key has the right length but does not make this destination, so it is dropped together
  // with the ratchet. The packet hash does not depend on the key and stays.
  const auto& bad = table.at(stranger.dest);
  EXPECT_FALSE(bad.public_key);
  EXPECT_FALSE(bad.ratchet);
  EXPECT_EQ(bad.packet_hash, arr<32>(0x77));
  // Destinations 1, 3 and 6, the owner and the stranger: five of the nine entries entered the
  // table.
  EXPECT_EQ(restored->restored.size(), 5u);

  // A later version restores nothing and says why at trace; an empty table reports zeros; no file, nothing.
  sink.clear();
  table.clear();
  msgpack::Writer v7;
  // The entries are an empty array, so nothing but the version can make this load fail.
  v7.array_header(2).array_header(0).uint64(7);
  put(file(), v7.bytes());
  EXPECT_FALSE(restore_announce_cache(dir.path(), now, table));
  auto failed = sink.find("failed to load announce cache: version mismatch: expected 6, found 7");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, log::Level::Trace);
  // Saving an empty cache replaces the version 7 file, and the next restore succeeds with a count
  // of 0.
  ASSERT_TRUE(save_announce_cache({}, file()));
  auto none = restore_announce_cache(dir.path(), now, table);
  ASSERT_TRUE(none);
  EXPECT_EQ(sink.find("loaded announce cache entries from disk")->field("count"), "0");
  fs::remove(file());
  sink.clear();
  EXPECT_FALSE(restore_announce_cache(dir.path(), now, table));
  // A missing file is an ordinary first start: nothing is returned and nothing is logged, not even
  // at trace.
  EXPECT_TRUE(sink.records().empty());
}

}  // namespace
}  // namespace cvn::transport::legacy_files_test
