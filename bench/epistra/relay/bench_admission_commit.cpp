// Admission commits per second of 4 KiB and 64 KiB messages on a disk-backed directory, beside a
// raw baseline that writes the same intent, archive and commit bytes with write, fsync and rename
// (and a flush of each directory). Every iteration admits a new message under a new scope.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/hex.hpp"
#include "epistra/relay/admission_store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace epistra::relay::admission_store;

// A scratch directory beside the working directory (on disk, not tmpfs), removed at the end.
struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string tmpl = (fs::current_path() / "bench-admission-XXXXXX").string();
    // mkdtemp fills in the X characters in the string itself, hence the writable data().
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A message of about `size` bytes: destination, source, 64 signature bytes, then the payload
// [timestamp, title, content, {}]; `n` makes the timestamp, hence the id, differ.
struct BenchMessage {
  cvn::SharedBytes wire;
  // SHA-256 over destination, source and payload, without the signature bytes.
  Id32 id{};
};

// The size must be at least 115, the bytes around the content: 96 in front, 13 up to the title, a
// 5-byte content header and the closing empty map. A size of 4,096 leaves 3,981 content bytes, and
// the message is then exactly 4,096 long.
BenchMessage bench_message(std::size_t size, std::uint64_t n) {
  std::vector<std::uint8_t> head(96, 0x5a);
  std::vector<std::uint8_t> payload{0x94, 0xcb};
  // Whole numbers of this size are exact in a double, so consecutive n give different timestamps.
  const double at = 1.7e9 + static_cast<double>(n);
  std::uint64_t bits = 0;
  std::memcpy(&bits, &at, sizeof bits);
  // MessagePack stores a float64 with its highest byte first.
  for (int i = 7; i >= 0; --i) payload.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  payload.insert(payload.end(), {0xc4, 0x01, 'T'});
  const std::size_t content = size - 96 - payload.size() - 5 - 1;
  // The top length byte is fixed at zero, so the content must stay below 16 MiB.
  payload.insert(payload.end(), {0xc6, 0, static_cast<std::uint8_t>(content >> 16), static_cast<std::uint8_t>(content >> 8),
                                 static_cast<std::uint8_t>(content)});
  payload.insert(payload.end(), content, 0x61);
  payload.push_back(0x80);
  // Skips the 64 signature bytes of head, which the id doesn't cover.
  std::vector<std::uint8_t> signed_part(head.begin(), head.begin() + 32);
  signed_part.insert(signed_part.end(), payload.begin(), payload.end());
  BenchMessage m;
  m.id = cvn::crypto::sha256(signed_part);
  head.insert(head.end(), payload.begin(), payload.end());
  m.wire = cvn::make_shared_bytes(std::move(head));
  return m;
}

epistra::relay::admission::AdmissionRecord bench_record(std::uint64_t n, const Id32& id) {
  epistra::relay::admission::AdmissionRecord r;
  r.scope.identity.fill(1);
  r.scope.node.fill(2);
  // The counter goes in lowest byte first: n = 258 gives 2, 1, then zeros. This makes the scope,
  // and the admission id derived from it, new each time.
  for (int i = 0; i < 8; ++i) r.scope.transient_id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  r.message_id = id;
  r.committed_at = 1'700'000'000;
  return r;
}

void bench_commit(benchmark::State& state) {
  BenchDir dir;
  auto store = FileAdmissionStore::open((dir.path / "epistra").string(), (dir.path / "messages").string()).value();
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Building and hashing the message is timed here and in bench_raw alike, so it weighs on both
    // results.
    const BenchMessage m = bench_message(static_cast<std::size_t>(state.range(0)), ++n);
    auto got = store.prepare(bench_record(n, m.id), m.wire, true).commit();
    if (!got) state.SkipWithError(got.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// The data is flushed before the rename, so the final name can't appear after a crash with its
// contents still unwritten. The temporary file lies in the target's directory, which keeps the
// rename within one file system.
void bench_raw_put(const fs::path& target, cvn::ByteSpan bytes) {
  const fs::path temp = target.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
    std::abort();
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) std::abort();
  // Flushing the directory makes the rename itself durable.
  const int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) std::abort();
  ::close(dfd);
}

void bench_raw(benchmark::State& state) {
  BenchDir dir;
  const fs::path state_dir = dir.path / "state", inbox = dir.path / "messages";
  fs::create_directories(state_dir);
  fs::create_directories(inbox);
  std::uint64_t n = 0;
  for (auto _ : state) {
    const BenchMessage m = bench_message(static_cast<std::size_t>(state.range(0)), ++n);
    AdmissionIntent intent;
    intent.record = bench_record(n, m.id);
    intent.record.received_wire_hash = cvn::crypto::sha256(*m.wire);
    // The message is archived as received, so both hashes are the same.
    intent.record.stored_message_wire_hash = intent.record.received_wire_hash;
    // One id, derived from the scope, serves as admission id, hook event and name of the intent
    // and commit files.
    intent.admission_id = admission_id(intent.record.scope);
    intent.hook_event = intent.admission_id;
    const fs::path archive = inbox / (cvn::platform::hex::encode(m.id) + ".epm");
    intent.body_path = archive.string();
    const std::string name = cvn::platform::hex::encode(intent.admission_id);
    // Intent, archive, commit: each is on disk before the next begins, which costs three file
    // flushes and three directory flushes per message.
    bench_raw_put(state_dir / (name + ".intent"), encode(intent).value());
    bench_raw_put(archive, *m.wire);
    bench_raw_put(state_dir / (name + ".commit"), encode(AdmissionCommit{intent, false}).value());
  }
  state.SetItemsProcessed(state.iterations());
}

// Most of the time goes into waiting for the disk, which CPU time would leave out, so the rates
// are based on wall time.
BENCHMARK(bench_raw)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(bench_commit)->Arg(4096)->Arg(65536)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
