// The discovered-interface store on real files: names and modes, ages on a manual clock over
// records Python wrote, sort order and read-back defaults, upserts, the mends (read failures keep
// a record, the temporary file is never inherited) and a writer killed at any moment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cvn/platform/clock.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"
#include "cvn/transport/discovery/storage.hpp"

// Handed to posix_spawn below so that the runner gets this process's environment.
extern char** environ;

namespace cvn::transport::storage_test {
namespace {

namespace fs = std::filesystem;
using namespace cvn::transport::discovery;

// A fixed present for the manual clock, so that record ages come out exact to the second.
constexpr double kNow = 2'000'000'000.0;
const std::string kTid = "00112233445566778899aabbccddeeff";
// Differs from kTid so that tests can tell network id from transport id; it also serves as the
// transport id of a second node.
const std::string kNet = "ffeeddccbbaa99887766554433221100";

// Writes a record with Python into the store directory; returns its file name.
std::string python_record(const fs::path& dir, const std::string& json) {
  // Both arguments stand in single quotes on a shell command line, so neither the path nor the
  // JSON may contain one.
  auto r = test::run_python("discovery_crosscheck.py", "record '" + dir.string() + "' '" + json + "'");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return test::trimmed(r.output);
}

// Nothing is escaped, so names must be free of quotes and backslashes, and `extra` has to begin
// with a comma because it is pasted in before the closing brace.
std::string record_json(const std::string& name, std::uint64_t last_heard, unsigned value = 0,
                        const std::string& extra = "") {
  return "{\"name\":\"" + name + "\",\"transport_id\":\"" + kTid + "\",\"network_id\":\"" + kNet +
         "\",\"last_heard\":" + std::to_string(last_heard) + ",\"value\":" + std::to_string(value) + extra + "}";
}

// A record as first heard, with discovered and last_heard equal. Name and kTid decide the file, so
// two samples of one name share it.
DiscoveredInterface sample(const std::string& name, std::uint64_t heard) {
  DiscoveredInterface r;
  r.info.interface_type = "TCPServerInterface";
  r.info.name = name;
  r.info.transport_id = wire::IdentityHash::from_hex(kTid).value();
  r.info.ifac_netkey = "secret passphrase";
  r.network_id = wire::IdentityHash::from_hex(kNet).value();
  r.stamp = Bytes(32, 7);
  r.discovered = heard;
  r.last_heard = heard;
  return r;
}

// Gives the permissions in octal without a leading zero, such as 600. stat does not follow links,
// so a link would report its own mode.
std::string mode_of(const fs::path& p) {
  return test::trimmed(test::run_command("stat -c %a '" + p.string() + "'").output);
}

TEST(DiscoveryStore, FileNamesModesAndAgesOnAManualClock) {
  test::TempDir storage;
  platform::ManualClock clock(kNow);
  auto store = DiscoveryStore::open(storage.path().string(), clock);
  ASSERT_TRUE(store) << store.error().message();
  const fs::path dir = storage.path() / "discovery" / "interfaces";
  EXPECT_EQ(store->path(), dir.string());

  ASSERT_TRUE(store->upsert(sample("North relay", 1'999'999'000)));
  // Works out the expected name outside the store's code: SHA-256 over the transport id as hex
  // text followed directly by the name, with no separator.
  const std::string want = test::trimmed(
      test::run_command("printf '%s%s' " + kTid + " 'North relay' | sha256sum | cut -d' ' -f1").output);
  ASSERT_TRUE(fs::exists(dir / want)) << want;
  EXPECT_EQ(mode_of(dir / want), "600");
  fs::remove(dir / want);

  const auto now = static_cast<std::uint64_t>(kNow);
  // Each limit belongs to the younger side: 86400 seconds is still available and 86401 is not,
  // 604800 is still kept and 604801 is deleted. The future row guards the subtraction, since an
  // unsigned age taken from a later time would wrap to a huge number and look expired.
  const struct {
    std::string name;
    std::uint64_t last_heard;
    std::optional<std::uint8_t> status;  // none: deleted
  } cases[] = {
      {"aged 86400", now - 86'400, DiscoveredInterface::kAvailable},
      {"aged 86401", now - 86'401, DiscoveredInterface::kUnknown},
      {"aged 259200", now - 259'200, DiscoveredInterface::kUnknown},
      {"aged 604800", now - 604'800, DiscoveredInterface::kStale},
      {"aged 604801", now - 604'801, std::nullopt},
      {"in the future", now + 100, DiscoveredInterface::kAvailable},
  };
  std::vector<std::string> files;
  for (const auto& c : cases) files.push_back(python_record(dir, record_json(c.name, c.last_heard)));
  auto listed = store->list(std::nullopt);
  ASSERT_TRUE(listed) << listed.error().message();
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    // Looked up by name because list sorts what it returns, so positions do not match the table.
    const auto it = std::find_if(listed->begin(), listed->end(),
                                 [&](const DiscoveredInterface& r) { return r.info.name == cases[k].name; });
    EXPECT_EQ(it != listed->end(), cases[k].status.has_value());
    if (it != listed->end()) {
      EXPECT_EQ(it->status, *cases[k].status);
    }
    // An expired record must be gone from disk too, not just left out of the result.
    EXPECT_EQ(fs::exists(dir / files[k]), cases[k].status.has_value());
  }

  // A source list keeps only records of its sources and deletes the rest.
  auto other = store->list(std::vector<wire::IdentityHash>{wire::IdentityHash::from_hex(kTid).value()});
  ASSERT_TRUE(other);
  // The list names kTid, which is these records' transport id. Their network id is kNet, and that
  // is what is compared, so none matches and all are deleted.
  EXPECT_TRUE(other->empty());
  EXPECT_TRUE(fs::is_empty(dir));

  // A store whose directory has vanished lists as empty rather than failing.
  fs::remove_all(storage.path() / "discovery");
  auto gone = store->list(std::nullopt);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_TRUE(gone->empty());
}

TEST(DiscoveryStore, SortOrderReadBackDefaultsAndUpserts) {
  test::TempDir storage;
  platform::ManualClock clock(kNow);
  auto store = DiscoveryStore::open(storage.path().string(), clock).value();
  const fs::path dir = store.path();
  const auto now = static_cast<std::uint64_t>(kNow);
  // Status first, then value, then the latest heard; names give the expected order.
  python_record(dir, record_json("5 stale high value", now - 300'000, 200));
  // The highest value of all, yet it comes after every available record, since status is compared
  // first.
  python_record(dir, record_json("3 unknown", now - 100'000, 250));
  python_record(dir, record_json("2 available low older", now - 50, 8));
  // Heard longest ago of the available ones, but value 9 beats 8 and 7 before time is looked at.
  python_record(dir, record_json("1 available high", now - 4000, 9));
  python_record(dir, record_json("4 available low newest", now - 10, 7));
  python_record(dir, record_json("2b available low older", now - 50, 8));
  auto listed = store.list(std::nullopt).value();
  std::vector<std::string> names;
  for (const auto& r : listed) names.push_back(r.info.name);
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names[0], "1 available high");
  EXPECT_EQ(names[3], "4 available low newest");
  EXPECT_EQ(names[4], "3 unknown");
  EXPECT_EQ(names[5], "5 stale high value");
  // These two tie on status, value and time, so their order is left open and they are compared as
  // a set.
  EXPECT_EQ(std::set<std::string>(names.begin() + 1, names.begin() + 3),
            (std::set<std::string>{"2 available low older", "2b available low older"}));
  fs::remove_all(dir);
  // Put back because the Python script writes straight into this directory.
  fs::create_directories(dir);

  // Read-back defaults of a sparse record Python wrote.
  const std::string sparse = python_record(
      dir, "{\"name\":\"sparse\",\"hops\":-3,\"port\":70000,\"sf\":-1,\"drop\":[\"stamp\",\"transport_id\"]}");
  auto raw = store.load_raw((dir / sparse).string());
  ASSERT_TRUE(raw) << raw.error().message();
  // The two dropped keys read back as 32 zero bytes and an empty transport id. Numbers out of
  // range do not fail the load: port 70000 becomes 65535, hops -3 becomes 0, and sf -1 reads as
  // not set.
  EXPECT_EQ(raw->stamp, Bytes(32, 0));
  EXPECT_EQ(raw->info.transport_id, wire::IdentityHash{});
  EXPECT_EQ(raw->info.port, 65535);
  EXPECT_FALSE(raw->info.sf);
  EXPECT_EQ(raw->hops, 0);
  // load_raw leaves the status unrated; the age ratings in the first test came from list.
  EXPECT_EQ(raw->status, DiscoveredInterface::kUnrated);
  fs::remove(dir / sparse);

  // An array is no record: load_raw says so and list deletes it.
  test::put_file(dir / "00aa", Bytes{0x91, 0x01});
  // The two bytes are valid msgpack, an array holding 1, so it is the shape that is refused and
  // not the decoding.
  EXPECT_EQ(store.load_raw((dir / "00aa").string()).error().message(), "unexpected top-level msgpack shape");
  EXPECT_TRUE(store.list(std::nullopt)->empty());
  EXPECT_FALSE(fs::exists(dir / "00aa"));

  // Two upserts of one interface; other names and other nodes get files of their own.
  ASSERT_TRUE(store.upsert(sample("North", now - 100)));
  auto second = sample("North", now - 5);
  // A later discovery time, which the merge must not take over: the stored record keeps now - 100
  // from the first upsert, while last_heard and value follow the second.
  second.discovered = now - 5;
  second.value = 17;
  ASSERT_TRUE(store.upsert(second));
  auto other_node = sample("North", now);
  // Same name under another transport id, so it hashes to a different file and must not count as a
  // hearing of the first.
  other_node.info.transport_id = wire::IdentityHash::from_hex(kNet).value();
  ASSERT_TRUE(store.upsert(other_node));
  ASSERT_TRUE(store.upsert(sample("South", now)));
  auto all = store.list(std::nullopt).value();
  ASSERT_EQ(all.size(), 3u);
  // Value 17 puts the merged record first even though the other two were heard later.
  EXPECT_EQ(all[0].info.name, "North");
  EXPECT_EQ(all[0].heard_count, 2u);
  EXPECT_EQ(all[0].discovered, now - 100);
  EXPECT_EQ(all[0].last_heard, now - 5);
  EXPECT_EQ(all[0].value, 17);
  EXPECT_EQ(all[0].info.ifac_netkey, "secret passphrase");
  for (std::size_t k = 1; k < 3; ++k) EXPECT_EQ(all[k].heard_count, 1u);
}

TEST(DiscoveryStore, ReadFailuresKeepRecordsAndTheTemporaryFileIsNeverInherited) {
  test::TempDir storage;
  platform::ManualClock clock(kNow);
  const auto now = static_cast<std::uint64_t>(kNow);
  std::string failing;
  // The store reads through this function. It holds `failing` by reference, so the test can make
  // one path fail and later work again without reopening the store.
  auto store = DiscoveryStore::open(storage.path().string(), clock, [&](const std::string& path)
                                        -> std::expected<Bytes, platform::IoError> {
                                      if (path == failing) return std::unexpected(platform::IoError::from_errno(EIO));
                                      return platform::file::read_regular_file(path, kRecordFileBound);
                                    }).value();
  const fs::path dir = store.path();
  const std::string kept = python_record(dir, record_json("kept", now));
  // 0xc1 is the one byte msgpack never assigns, so this file can be read but not decoded.
  test::put_file(dir / "badbad", Bytes{0xc1});
  failing = (dir / kept).string();
  auto listed = store.list(std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // A read error says nothing about the content, so the file stays; the undecodable one beside it
  // is deleted.
  EXPECT_TRUE(fs::exists(dir / kept));
  EXPECT_FALSE(fs::exists(dir / "badbad"));
  failing.clear();
  // With reads working again the record is back, so the failed listing cost nothing.
  EXPECT_EQ(store.list(std::nullopt)->size(), 1u);

  // A leftover temporary file of mode 644, and a link at the temporary name.
  const auto record = sample("Leftover", now);
  const std::string name = platform::hex::encode(discovery_hash(record.info.transport_id, record.info.name));
  const fs::path tmp = dir / (name + ".tmp");
  test::put_file(tmp, Bytes{1, 2, 3});
  ::chmod(tmp.c_str(), 0644);
  // Had the upsert reused the leftover, its mode 644 would have carried over to the finished
  // record.
  ASSERT_TRUE(store.upsert(record));
  EXPECT_EQ(mode_of(dir / name), "600");
  EXPECT_FALSE(fs::exists(tmp));

  const fs::path target = storage.path() / "elsewhere";
  test::put_file(target, Bytes{9, 9});
  ::chmod(target.c_str(), 0644);
  fs::create_symlink(target, tmp);
  // Opening the temporary name through the link would write the record into `elsewhere`; its bytes
  // and mode are checked next to show it was not touched.
  ASSERT_TRUE(store.upsert(record));
  EXPECT_EQ(test::get_file(target), (Bytes{9, 9}));
  EXPECT_EQ(mode_of(target), "644");
  EXPECT_EQ(mode_of(dir / name), "600");
  EXPECT_FALSE(fs::is_symlink(dir / name));
  // Two upserts in this test, two hearings: replacing the file kept the count.
  EXPECT_EQ(store.load_raw((dir / name).string())->heard_count, 2u);
}

// Reads one line of at most 63 characters. End of input gives an empty string, which matches none
// of the expected replies.
std::string storage_line(FILE* in) {
  std::array<char, 64> buf{};
  if (std::fgets(buf.data(), static_cast<int>(buf.size()), in) == nullptr) return {};
  return test::trimmed(buf.data());
}

TEST(DiscoveryStoreCrashSafety, EveryRecordDecodesAfterAWriterIsKilledAtAnyMoment) {
  test::TempDir storage;
  int to_runner[2], from_runner[2];
  // Close-on-exec: the runner must hold no end but the two it is given, or its input never ends.
  ASSERT_EQ(::pipe2(to_runner, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_runner, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not inherit close-on-exec, so the runner keeps exactly these two
  // ends as its standard input and output.
  posix_spawn_file_actions_adddup2(&actions, to_runner[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_runner[1], STDOUT_FILENO);
  std::string program = CVN_DISCOVERY_STORE_RUNNER;
  std::string target = storage.path().string();
  char* argv[] = {program.data(), target.data(), nullptr};
  pid_t runner = 0;
  ASSERT_EQ(posix_spawn(&runner, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_runner[0]);
  ::close(from_runner[1]);
  // The parent has closed its copies of the runner's ends, so once no other process holds the
  // writing end a read reports end of input instead of blocking.
  FILE* out = ::fdopen(from_runner[0], "r");
  ASSERT_NE(out, nullptr);
  // The directory is not opened here until the runner says it is ready.
  ASSERT_EQ(storage_line(out), "ready");
  auto store = DiscoveryStore::open(storage.path().string()).value();

  // A fixed seed repeats the same delays on each run, though where in a write the kill lands still
  // depends on scheduling.
  std::mt19937 rng(20261218);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  constexpr int kKills = 200;
  for (int kill = 0; kill < kKills; ++kill) {
    // One byte asks for one round: the runner answers with the writer's process id, and with
    // "killed" once that writer is gone.
    ASSERT_EQ(::write(to_runner[1], "g", 1), 1);
    const pid_t writer = static_cast<pid_t>(std::stol(storage_line(out)));
    // The moment of the kill is the test's input: any point of the write loop.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    // The loop counter hides the function of the same name, hence the leading colons.
    ASSERT_EQ(::kill(writer, SIGKILL), 0);
    // The test did not start the writer itself and cannot wait for it, so this reply is what makes
    // it right to read the directory now.
    ASSERT_EQ(storage_line(out), "killed");
    std::size_t records = 0;
    for (const auto& e : fs::directory_iterator(store.path())) {
      // A kill may leave a half-written .tmp file behind, which is no record. Finished records
      // have plain hex names without an extension.
      if (e.path().has_extension()) continue;
      auto r = store.load_raw(e.path().string());
      ASSERT_TRUE(r) << "after kill " << kill << ": " << e.path() << ": " << r.error().message();
      EXPECT_EQ(r->info.ifac_netkey, "secret passphrase");
      ++records;
    }
    // Exactly three after each kill, the first included, so an interrupted write neither loses a
    // record nor adds one.
    EXPECT_EQ(records, 3u);
  }
  ::close(to_runner[1]);
  std::fclose(out);
  int status = 0;
  // Closing the pipe above ended the runner's input, which is its signal to stop; waiting here
  // collects its exit status.
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace cvn::transport::storage_test
