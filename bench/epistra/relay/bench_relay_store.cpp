// Relay store publication (object, manifest and index, each through the durable writer) beside a
// raw write, fsync and rename of the same three files' bytes; verified reads beside a plain read
// and two SHA-256 of the same object. Runs in a fresh directory under the working directory, so it
// measures the disk the benchmark is started on.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cvn/crypto/random.hpp"
#include "cvn/crypto/sha.hpp"
#include "epistra/relay/propagation_store_v2/layout.hpp"
#include "epistra/relay/propagation_store_v2/operations.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = epistra::relay::propagation_store_v2;

// Measures publishing and reading store objects, each beside a hand-written counterpart that does
// the same basic file work. sample makes random bytes and a manifest whose hashes match them, and
// the object's path comes from the manifest's file name. The two write benchmarks make a new
// sample per iteration with the clock paused. The two read benchmarks publish one object before
// the loop and read it again and again, so they mostly measure reads from the page cache plus
// hashing. Each benchmark has its own scratch directory, removed when it ends.
struct BenchDir {
  fs::path root;
  std::string objects;
  BenchDir() {
    std::string pattern = (fs::current_path() / "bench-relay-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    objects = (root / "relay.v2" / "objects").string();
    fs::create_directories(objects);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

struct Sample {
  cvn::Bytes bytes;
  // Describes exactly the bytes beside it; a change to the bytes after sample returns would break
  // its hashes.
  store::EntryManifest manifest;
};

// A distinct stamped message per counter value.
Sample sample(std::size_t size, std::uint64_t counter) {
  Sample s;
  // The size must be at least 32, the length of the stamp that is cut off for the transient id.
  s.bytes.resize(size);
  cvn::crypto::fill_random(s.bytes);
  // The counter takes bytes 16 to 23, just after the destination, and is written before either
  // hash is computed.
  for (int i = 0; i < 8; ++i) s.bytes[16 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  auto& m = s.manifest;
  cvn::crypto::fill_random(m.admission_id);
  m.transient_id = cvn::crypto::sha256(cvn::ByteSpan(s.bytes).first(size - 32));
  m.content_hash = cvn::crypto::sha256(s.bytes);
  std::copy_n(s.bytes.begin(), 16, m.destination.begin());
  m.size = size;
  m.stamp_value = 12;
  m.stored_at = 1'700'000'000.0;
  m.stamped = true;
  return s;
}

void BM_PublishObject(benchmark::State& state) {
  BenchDir dir;
  const auto size = static_cast<std::size_t>(state.range(0));
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Random filling and the two hashes of the sample stay out of the measurement.
    state.PauseTiming();
    const Sample s = sample(size, n++);
    state.ResumeTiming();
    auto r = store::publish_object(dir.objects + "/" + s.manifest.filename(), s.manifest, s.bytes);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// A short write counts as a failure. The file is flushed before the rename; the directory isn't
// flushed.
void raw_write(const std::string& path, cvn::ByteSpan bytes) {
  const std::string temp = path + ".raw-tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
    std::abort();
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) std::abort();
}

// The same three files' bytes (object, encoded manifest, encoded index) with write, fsync, rename.
void BM_RawThreeFiles(benchmark::State& state) {
  BenchDir dir;
  const auto size = static_cast<std::size_t>(state.range(0));
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Sample s = sample(size, n++);
    state.ResumeTiming();
    const std::string object = dir.objects + "/" + s.manifest.filename();
    // Encoding is timed, as it is part of publishing too. The manifest is encoded before the index
    // is built because the index holds the SHA-256 of those encoded bytes.
    const cvn::Bytes entry = s.manifest.encode();
    raw_write(object, s.bytes);
    raw_write(object + ".entry", entry);
    const store::ActiveIndex index{2, s.manifest.filename(), cvn::crypto::sha256(entry)};
    raw_write(*store::index_path(object, s.manifest), index.encode());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VerifiedRead(benchmark::State& state) {
  BenchDir dir;
  const Sample s = sample(static_cast<std::size_t>(state.range(0)), 1);
  const std::string object = dir.objects + "/" + s.manifest.filename();
  if (!store::publish_object(object, s.manifest, s.bytes)) std::abort();
  for (auto _ : state) {
    // The read is bounded by the store's own object limit, far from the sizes used here only if
    // that limit exceeds 64 KiB.
    auto r = store::read_validated_file_bounded(object, store::kMaxObjectBytes);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// The object read whole, then hashed whole and without its stamp.
void BM_PlainReadTwoSha(benchmark::State& state) {
  BenchDir dir;
  const Sample s = sample(static_cast<std::size_t>(state.range(0)), 1);
  const std::string object = dir.objects + "/" + s.manifest.filename();
  if (!store::publish_object(object, s.manifest, s.bytes)) std::abort();
  // Allocated once outside the loop, so the baseline pays for reading and hashing but not for
  // memory.
  cvn::Bytes buf(s.bytes.size());
  for (auto _ : state) {
    const int fd = ::open(object.c_str(), O_RDONLY);
    if (fd < 0 || ::read(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) std::abort();
    ::close(fd);
    auto a = cvn::crypto::sha256(buf);
    // Leaves out the 32 stamp bytes, as the transient id does; buf.size() is at least 4,096 here.
    auto b = cvn::crypto::sha256(cvn::ByteSpan(buf).first(buf.size() - 32));
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Publishing waits for flushes, so wall time is used for this pair. The read pair below keeps the
// default CPU time, the same for both halves.
BENCHMARK(BM_PublishObject)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_RawThreeFiles)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_VerifiedRead)->Arg(4096)->Arg(65536);
BENCHMARK(BM_PlainReadTwoSha)->Arg(4096)->Arg(65536);
