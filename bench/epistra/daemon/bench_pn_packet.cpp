// Relayed packets admitted per second through `execute_pn_packet_job` (wrapper, stamp check, plan,
// durable write, commit), beside the raw work of the same blobs: the stamp check and the store's
// `publish_object` called directly. Each packet carries one 4 KiB message; both run in a fresh
// store under the working directory, so they measure the disk the benchmark is started on.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cvn/crypto/random.hpp"
#include "cvn/platform/clock.hpp"
#include "epistra/daemon/pn_packet_pool.hpp"
#include "epistra/message/message.hpp"
#include "epistra/message/stamper.hpp"
#include "epistra/relay/propagation_store_v2/layout.hpp"
#include "epistra/relay/propagation_store_v2/operations.hpp"
#include "epistra/relay/store_path.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = epistra::relay::propagation_store_v2;

struct PnBenchDir {
  fs::path path;
  PnBenchDir() {
    std::string tmpl = (fs::current_path() / "bench-pn-packet-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~PnBenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

constexpr std::size_t kMessageSize = 4096;
constexpr std::size_t kBatch = 64;

// One message (random bytes, the last 32 its stamp; cost 0 takes any stamp, but the check still
// builds the 1000-round workblock) as a transfer wrapper.
cvn::Bytes packet_of(const cvn::Bytes& blob) {
  cvn::Bytes out{0x92, 0xCB, 0x41, 0xD9, 0x54, 0xFC, 0x40, 0x00, 0x00, 0x00, 0x91, 0xC5,
                 static_cast<std::uint8_t>(blob.size() >> 8), static_cast<std::uint8_t>(blob.size())};
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

std::vector<cvn::Bytes> fresh_blobs() {
  std::vector<cvn::Bytes> out(kBatch, cvn::Bytes(kMessageSize));
  for (auto& b : out) cvn::crypto::fill_random(b);
  return out;
}

std::shared_ptr<epistra::propagation::SharedPropagationNode> open_node(const PnBenchDir& dir) {
  epistra::propagation::PropagationNodeSettings s;
  s.storage_limit = 1ULL << 40;
  s.message_expiry = 2'592'000;
  s.max_message_size = 1'000'000;
  s.sync_transfer_limit = 1'000'000;
  auto node = epistra::propagation::PropagationNode::with_storage(s, {}, (dir.path / "relay").string());
  if (!node) std::abort();
  return std::make_shared<epistra::propagation::SharedPropagationNode>(std::move(*node));
}

template <class F>
void each_blob(benchmark::State& state, F&& f) {
  auto pool = fresh_blobs();
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == pool.size()) {
      state.PauseTiming();
      pool = fresh_blobs();
      next = 0;
      state.ResumeTiming();
    }
    f(pool[next++]);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ExecutePnPacketJob(benchmark::State& state) {
  PnBenchDir dir;
  auto node = open_node(dir);
  each_blob(state, [&](const cvn::Bytes& blob) {
    state.PauseTiming();
    epistra::daemon::PnPacketValidationJob job;
    job.payload = cvn::make_shared_bytes(packet_of(blob));
    job.node = node;
    job.max_wrapper_bytes = 1'000'000;
    state.ResumeTiming();
    auto execution = epistra::daemon::execute_pn_packet_job(std::move(job));
    if (!execution.result.stored || execution.result.committed.size() != 1) std::abort();
  });
}
BENCHMARK(BM_ExecutePnPacketJob)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StampCheckAndPublishObject(benchmark::State& state) {
  PnBenchDir dir;
  const auto objects =
      epistra::relay::store_path::join(open_node(dir)->with([](auto& n) { return n.store_root(); }), store::kObjectsDir);
  each_blob(state, [&](const cvn::Bytes& blob) {
    auto stamped = epistra::message::validate_pn_stamp(blob, 0);
    if (!stamped) std::abort();
    epistra::message::PropagationEntry entry;
    entry.transient_id = stamped->transient_id;
    entry.secondary_id = stamped->transient_id;
    std::copy_n(blob.begin(), 16, entry.destination_hash.begin());
    entry.received = cvn::platform::now_f64();
    entry.size = blob.size();
    entry.stamp_value = static_cast<std::uint8_t>(std::min(stamped->value, 255U));
    entry.stamped = true;
    const auto m = store::EntryManifest::from_entry(entry, blob);
    auto published = store::publish_object(epistra::relay::store_path::join(objects, m.filename()), m, blob);
    if (!published) std::abort();
    benchmark::DoNotOptimize(published);
  });
}
BENCHMARK(BM_StampCheckAndPublishObject)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
