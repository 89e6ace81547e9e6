// The announce cache on disk: accepted announces are stored once under their packet hash with the
// receiving interface's name, read back for cache requests, and bad or missing files read as
// nothing. Files are cross-checked with Python's msgpack.
#include "announce_node.hpp"

#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"
#include "cvn/transport/persistence/cached_announce.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace cvn::transport::announce_cache_test {
namespace {

using testing::Announcer;
using testing::Node;
namespace fs = std::filesystem;

struct CacheFixture : ::testing::Test {
  test::TempDir dir;
  Node n;
  Announcer a;
  fs::path cache() const { return persistence::announce_cache_dir(dir.path()); }
  fs::path file_of(const Bytes& raw) const {
    return persistence::cached_announce_path(cache(), wire::hash::packet_hash(raw, wire::HeaderType::Header1));
  }
};

TEST_F(CacheFixture, AcceptedAnnounceIsStoredOnceWithItsInterfaceName) {
  cvn::test::FakeInterface::Options o;
  o.name = "eth-uplink";
  n.add(5, o);
  n.actor.storage_path = dir.path();
  const Bytes raw = a.packet(n.wall());
  n.receive(5, raw);

  const fs::path stored = file_of(raw);
  ASSERT_TRUE(fs::exists(stored));
  EXPECT_EQ(stored.filename().string().size(), 64u);
  auto read = test::run_python("cached_announce_crosscheck.py", "read '" + stored.string() + "'");
  ASSERT_EQ(read.exit_code, 0) << read.output;
  EXPECT_EQ(test::trimmed(read.output), platform::hex::encode(raw) + " eth-uplink");
  EXPECT_FALSE(fs::exists(stored.string() + ".tmp"));
  EXPECT_EQ(n.actor.cached_announce_raw(wire::hash::packet_hash(raw, wire::HeaderType::Header1)), raw);

  // The same packet again (a second path) finds the file present and leaves it alone.
  test::put_file(stored, Bytes{0x92, 0xC4, 0x01, 0x00, 0xC0});
  n.actor.path_table.clear();
  n.receive(5, raw);
  EXPECT_EQ(test::get_file(stored), (Bytes{0x92, 0xC4, 0x01, 0x00, 0xC0}));
}

// One peer announcing ever new identities: the path table keeps its bound by dropping the paths
// closest to expiry, and the cache keeps the files of the paths it holds plus a bounded number of
// others, each bound with thinned warnings.
TEST_F(CacheFixture, AFloodOfNewDestinationsStopsAtThePathAndCacheBounds) {
  n.add(5);
  n.actor.storage_path = dir.path();
  n.actor.path_table = PathTable(n.clock, 10);
  n.actor.max_cached_announces = 20;
  std::vector<Announcer> announcers(50);
  std::vector<Bytes> sent;
  for (const Announcer& each : announcers) {
    n.clock.advance_secs(1);
    sent.push_back(each.packet(n.wall()));
    n.receive(5, sent.back());
  }
  EXPECT_EQ(n.actor.path_table.size(), 10u);
  for (std::size_t i = 0; i < announcers.size(); ++i) {
    EXPECT_EQ(n.actor.path_table.get(announcers[i].dest) != nullptr, i >= 40) << i;
    EXPECT_EQ(fs::exists(file_of(sent[i])), i >= 30) << i;
  }
  std::size_t files = 0;
  for (const auto& f : fs::directory_iterator(cache())) files += f.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 20u);
  // 40 paths and 30 files made room: 8 warnings, then the 16th and 32nd; 8, then the 16th.
  EXPECT_EQ(n.sink.count("path table full: the path closest to expiry dropped"), 10u);
  EXPECT_EQ(n.sink.count("announce cache full: oldest cached announce removed"), 9u);
  EXPECT_EQ(constants::kMaxPaths, 100'000u);
  EXPECT_EQ(kMaxCachedAnnounces, 100'000u);
}

TEST_F(CacheFixture, FilesWrittenElsewhereAndBadFilesReadBack) {
  n.actor.storage_path = dir.path();
  ASSERT_TRUE(platform::file::create_dir_all(cache().string(), 0700));
  const Bytes raw = a.packet(n.wall());
  const wire::PacketHash hash = wire::hash::packet_hash(raw, wire::HeaderType::Header1);
  const fs::path path = persistence::cached_announce_path(cache(), hash);

  EXPECT_FALSE(n.actor.cached_announce_raw(hash)) << "no file";
  auto written = test::run_python("cached_announce_crosscheck.py",
                                  "write '" + path.string() + "' " + platform::hex::encode(raw));
  ASSERT_EQ(written.exit_code, 0) << written.output;
  EXPECT_EQ(n.actor.cached_announce_raw(hash), raw);

  struct Case {
    const char* name;
    Bytes content;
    std::string error;  // empty: reads, with no interface name
  };
  const std::vector<Case> cases = {
      {"one item", Bytes{0x91, 0xC4, 0x01, 0x00}, "deserialization error: expected cached announce array"},
      {"a map", Bytes{0x80}, "deserialization error: expected cached announce array"},
      {"text first", Bytes{0x92, 0xA1, 0x41, 0xC0}, "deserialization error: cached announce raw packet was not binary"},
      {"truncated", Bytes{0x92, 0xC4, 0x09, 0x00}, "deserialization error: "},
      {"integer name", Bytes{0x92, 0xC4, 0x01, 0x07, 0x05}, ""},
      {"name not UTF-8", Bytes{0x92, 0xC4, 0x01, 0x07, 0xA2, 0xC3, 0x28}, ""},
      {"larger than any cached announce", Bytes(persistence::kCachedAnnounceFileLimit + 1, 0xC0), "I/O error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::put_file(path, c.content);
    auto loaded = persistence::load_legacy_cached_announce(cache(), hash);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded && *loaded);
      EXPECT_EQ((*loaded)->raw, Bytes{0x07});
      EXPECT_FALSE((*loaded)->interface_name);
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message().rfind(c.error, 0), 0u) << loaded.error().message();
    n.sink.clear();
    EXPECT_FALSE(n.actor.cached_announce_raw(hash));
    ASSERT_EQ(n.sink.records().size(), 1u);
    EXPECT_EQ(n.sink.records()[0].message.rfind("failed to load cached announce: ", 0), 0u);
  }
}

// A FIFO put at a cached announce's name is refused by name at once: opening it for reading would
// hold the routing actor (at the next path request answered from that file) until someone wrote.
TEST_F(CacheFixture, AFifoInPlaceOfACachedAnnounceIsRefusedNotWaitedOn) {
  n.actor.storage_path = dir.path();
  ASSERT_TRUE(platform::file::create_dir_all(cache().string(), 0700));
  const Bytes raw = a.packet(n.wall());
  const wire::PacketHash hash = wire::hash::packet_hash(raw, wire::HeaderType::Header1);
  const fs::path path = persistence::cached_announce_path(cache(), hash);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

  auto loaded = persistence::load_legacy_cached_announce(cache(), hash);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "I/O error: not a regular file: " + path.string() + " (a FIFO)");
  n.sink.clear();
  EXPECT_FALSE(n.actor.cached_announce_raw(hash));
  ASSERT_EQ(n.sink.records().size(), 1u);
  EXPECT_NE(n.sink.records()[0].message.find(path.string()), std::string::npos);
}

TEST_F(CacheFixture, NothingIsWrittenWithoutAStorageDirectoryOrAsASharedInstanceClient) {
  n.add(5);
  const Bytes first = a.packet(n.wall());
  n.receive(5, first);
  EXPECT_FALSE(n.actor.cached_announce_raw(wire::hash::packet_hash(first, wire::HeaderType::Header1)));

  n.actor.storage_path = dir.path();
  n.actor.shared_instance_client = true;
  n.receive(5, a.packet(n.wall() + 1));
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(CacheFixture, AFailedWriteIsLoggedAndTheAnnounceIsStillLearnt) {
  n.add(5);
  n.actor.storage_path = dir.path();
  test::put_file(dir.path() / "cache", Bytes{1});  // a file where the directory belongs
  n.receive(5, a.packet(n.wall()));
  EXPECT_NE(n.actor.path_table.get(a.dest), nullptr);
  EXPECT_TRUE(n.actor.recent_announces.contains(a.dest));
  bool logged = false;
  for (const auto& r : n.sink.records()) {
    logged = logged || r.message.rfind("failed to write announce cache file: I/O error: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace cvn::transport::announce_cache_test
