// Relay admissions per second of 4 KiB stamped blobs through the node's plan, write and commit,
// beside `publish_object` of the same kind of blobs called directly. Both run in a fresh store under
// the working directory, so they measure the disk the benchmark is started on. The stamp check is
// done before timing: it is the same for both.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cvn/crypto/random.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/platform/clock.hpp"
#include "epistra/propagation/propagation_admission.hpp"
#include "epistra/propagation/propagation_node.hpp"
#include "epistra/relay/propagation_store_v2/layout.hpp"
#include "epistra/relay/propagation_store_v2/operations.hpp"
#include "epistra/relay/store_path.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = epistra::relay::propagation_store_v2;
using epistra::propagation::PropagationNode;
using epistra::propagation::ValidatedOpaquePropagationBlob;

// Random blobs go into a temporary store by two routes: the node's plan, persist and commit, and a
// direct publish into the objects directory. A shared driver hands out prepared blobs one at a
// time and makes new ones with the timer paused. The directory object is declared before the node
// that uses it, so the node is gone before the files are removed.
struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string tmpl = (fs::current_path() / "bench-pn-admission-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~BenchDir() {
    // The overload with an error code is used so that a failed removal does not throw from the
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

constexpr std::size_t kBlobSize = 4096;
// One pool holds 256 * 4096 bytes, which is 1 MiB of blobs.
constexpr std::size_t kBatch = 256;

std::vector<ValidatedOpaquePropagationBlob> blobs(std::size_t n) {
  std::vector<ValidatedOpaquePropagationBlob> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    cvn::Bytes b(kBlobSize);
    cvn::crypto::fill_random(b);
    // Validation takes over the bytes and gives back the blob together with its id and stamp
    // value, which the direct route later copies into its entry.
    auto v = ValidatedOpaquePropagationBlob::validate(std::move(b), 0);
    if (!v) std::abort();
    out.push_back(std::move(*v));
  }
  return out;
}

epistra::propagation::PropagationNodeSettings bench_settings() {
  epistra::propagation::PropagationNodeSettings s;
  // With 4096-byte blobs, 2^40 bytes leaves room for about 268 million of them, so the quota is
  // not what a run measures.
  s.storage_limit = 1ULL << 40;
  s.message_expiry = 2'592'000;
  s.max_message_size = 1'000'000;
  s.sync_transfer_limit = 1'000'000;
  return s;
}

PropagationNode open_node(const BenchDir& dir, const cvn::platform::Clock& clock) {
  std::array<std::uint8_t, 16> own{};
  own.fill(0x42);
  auto node = PropagationNode::with_storage(bench_settings(), own, (dir.path / "relay").string(), clock);
  if (!node) std::abort();
  return std::move(*node);
}

// Refills the pool outside the timed region when it runs dry.
template <class F>
void each_blob(benchmark::State& state, F&& f) {
  // Each blob is handed out once. Fresh random content gives each admission a new id; reusing a
  // blob would ask the node to admit what it already holds.
  auto pool = blobs(kBatch);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == pool.size()) {
      state.PauseTiming();
      pool = blobs(kBatch);
      next = 0;
      state.ResumeTiming();
    }
    f(pool[next++]);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AdmitPlanWriteCommit(benchmark::State& state) {
  BenchDir dir;
  auto node = open_node(dir, cvn::platform::system_clock());
  each_blob(state, [&](const ValidatedOpaquePropagationBlob& b) {
    auto a = node.plan_opaque_admission(b);
    auto* plan = a.write();
    // There is no write plan unless the node decided to store the blob, so anything else ends the
    // run.
    if (!plan) std::abort();
    // Persisting consumes the plan and does the disk write. The result must then go back to the
    // node, as only the commit gives it the outcome of the write.
    auto written = std::move(*plan).persist();
    if (!written || !node.commit_store_write(std::move(*written))) std::abort();
  });
}
// Wall time is reported because waiting for the disk does not show up as CPU time.
BENCHMARK(BM_AdmitPlanWriteCommit)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PublishObjectDirect(benchmark::State& state) {
  BenchDir dir;
  // The node here is a temporary, opened to create the store and give its root path. It is gone
  // before the loop starts, so the objects are published with no node involved.
  const auto objects = epistra::relay::store_path::join(open_node(dir, cvn::platform::system_clock()).store_root(),
                                                        store::kObjectsDir);
  each_blob(state, [&](const ValidatedOpaquePropagationBlob& b) {
    // Building the entry and its manifest is part of the timed work. The manifest also supplies
    // the file name, so it has to exist before the path can be joined.
    epistra::message::PropagationEntry entry;
    entry.transient_id = b.transient_id;
    entry.secondary_id = b.transient_id;
    std::copy_n(b.blob.begin(), 16, entry.destination_hash.begin());
    entry.received = cvn::platform::now_f64();
    entry.size = b.blob.size();
    entry.stamp_value = b.stamp_value;
    entry.stamped = true;
    const auto m = store::EntryManifest::from_entry(entry, b.blob);
    auto published = store::publish_object(epistra::relay::store_path::join(objects, m.filename()), m, b.blob);
    if (!published) std::abort();
    benchmark::DoNotOptimize(published);
  });
}
BENCHMARK(BM_PublishObjectDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

