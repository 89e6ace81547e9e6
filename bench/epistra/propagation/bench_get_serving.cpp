// Serving one "/get" plan of 100 stored 10 KiB messages (each read through the store's checked
// read and appended to the reply) beside a raw loop over the same object files: open, read,
// close, append to one buffer; and beside the checked reads alone. Runs in a fresh directory under
// the working directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cvn/crypto/random.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/platform/msgpack.hpp"
#include "epistra/propagation/propagation_node.hpp"
#include "epistra/relay/propagation_store_v2/layout.hpp"
#include "epistra/relay/propagation_store_v2/operations.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = epistra::relay::propagation_store_v2;
using namespace epistra::propagation;

// A temporary store is filled with messages for one client, and a single get request is turned
// into a plan that can be served again and again. Three loops then read the same objects: through
// the plan, through the store's checked read, and with plain system calls. They share one fixture,
// built on first use, which keeps the object paths for the two direct loops. The messages must be
// published before the serving node is opened, as it finds them when it loads the store.
constexpr std::size_t kMessages = 100;
constexpr std::size_t kMessageBytes = 10 * 1024;
// Well above the roughly 1 MB of the 100 messages, so the bound does not cut the reply short.
constexpr std::uint64_t kBound = 64ULL * 1024 * 1024;

struct ServeFixture {
  fs::path root;
  // Declared before the node that is opened with it, so it is built first and destroyed later. It
  // starts at the same time the messages carry as their storage time, so they have no age to set
  // against the expiry.
  cvn::platform::ManualClock clock{1'800'000'000.0};
  std::optional<PropagationNode> node;
  std::vector<std::string> objects;
  std::optional<GetServePlan> plan;

  ServeFixture() {
    std::string pattern = (fs::current_path() / "bench-get-serving-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    const std::string store_path = (root / "relay").string();
    epistra::message::DestinationHash client{};
    client.fill(0xA1);
    // An open creates the store; the serving node opens it once the messages are in, and loads them.
    if (!PropagationNode::with_storage(settings(), client, store_path, clock)) std::abort();
    cvn::platform::msgpack::Writer body;
    // The request is a two-element array: the list of 100 wanted ids, then nil.
    body.array_header(2).array_header(kMessages);
    for (std::size_t i = 0; i < kMessages; ++i) {
      cvn::Bytes bytes(kMessageBytes);
      cvn::crypto::fill_random(bytes);
      // The message begins with its destination hash. Here that is the client which later makes
      // the request.
      std::copy(client.begin(), client.end(), bytes.begin());
      store::EntryManifest m;
      cvn::crypto::fill_random(m.admission_id);
      // The id leaves out the last 32 bytes, covering 10208 of the 10240, while the content hash
      // covers them all.
      m.transient_id = cvn::crypto::sha256(cvn::ByteSpan(bytes).first(kMessageBytes - 32));
      m.content_hash = cvn::crypto::sha256(bytes);
      m.destination = client;
      m.size = kMessageBytes;
      m.stamp_value = 16;
      m.stored_at = 1'800'000'000.0;
      m.stamped = true;
      auto published = store::publish_object((root / "relay.v2" / "objects" / m.filename()).string(), m, bytes);
      if (!published) std::abort();
      // Keeps the path the store reported, so the direct loops open exactly the files the plan
      // serves.
      objects.push_back(published->object);
      body.bin(m.transient_id);
    }
    body.nil();
    auto opened = PropagationNode::with_storage(settings(), client, store_path, clock);
    if (!opened) std::abort();
    node.emplace(std::move(*opened));
    auto action = node->handle_get_request_bounded(body.bytes(), client, kBound);
    // Aborts unless the plan covers all 100 messages; otherwise the loops would not read the same
    // amount.
    if (action.plan() == nullptr || action.plan()->reads().size() != kMessages) std::abort();
    // Copies the plan out, because the action that holds it ends with the constructor.
    plan.emplace(*action.plan());
  }
  ~ServeFixture() {
    // The plan and the node are released before their directory is removed.
    plan.reset();
    node.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static PropagationNodeSettings settings() {
    PropagationNodeSettings s;
    s.storage_limit = 1'000'000'000;
    s.message_expiry = 2'592'000;
    return s;
  }
};

ServeFixture& fixture() {
  // Built once by whichever benchmark runs first, outside its timed loop, and destroyed at program
  // exit.
  static ServeFixture f;
  return f;
}

void BM_ServeGetPlan(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto [reply, count] = f.plan->serve_with_count_bounded(kBound);
    if (count != kMessages) state.SkipWithError("not every message served");
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessages * kMessageBytes));
}

void BM_RawReadLoop(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    cvn::Bytes out;
    // Reserves 100 * (10240 + 5) + 5 = 1024505 bytes up front, so appending the 1024000 bytes of
    // messages never reallocates.
    out.reserve(kMessages * (kMessageBytes + 5) + 5);
    for (const auto& object : f.objects) {
      const int fd = ::open(object.c_str(), O_RDONLY);
      if (fd < 0) std::abort();
      const std::size_t at = out.size();
      out.resize(at + kMessageBytes);
      // A short read aborts too, since the file must hold the full message.
      if (::read(fd, out.data() + at, kMessageBytes) != static_cast<ssize_t>(kMessageBytes)) std::abort();
      ::close(fd);
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessages * kMessageBytes));
}

// The store's checked reads alone, appended to one buffer: what serving costs beyond them.
void BM_CheckedReadLoop(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    cvn::Bytes out;
    out.reserve(kMessages * (kMessageBytes + 5) + 5);
    for (const auto& object : f.objects) {
      // The limit equals the exact file size, so these objects just fit.
      auto bytes = store::read_validated_file_bounded(object, kMessageBytes);
      if (!bytes) std::abort();
      out.insert(out.end(), bytes->begin(), bytes->end());
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessages * kMessageBytes));
}

}  // namespace

BENCHMARK(BM_ServeGetPlan);
BENCHMARK(BM_CheckedReadLoop);
BENCHMARK(BM_RawReadLoop);
