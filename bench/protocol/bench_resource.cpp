// A 1,048,575-byte resource sent in memory from an outbound to an inbound transfer (compression
// attempted, link encryption, every request, part and proof), next to bzip2 compressing and
// decompressing the same data, so the protocol's own share of the transfer time is visible.
// Data: 0 incompressible (random), 1 compressible (text drawn from a small vocabulary).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <deque>
#include <random>
#include <string_view>

#include "cvn/crypto/random.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/protocol/compression.hpp"
#include "cvn/protocol/resource_control.hpp"
#include "cvn/protocol/resource_inbound.hpp"
#include "cvn/protocol/resource_outbound.hpp"

namespace {

using namespace cvn;
using namespace cvn::protocol;
using namespace std::chrono_literals;

// One byte short of 1 MiB (2^20 = 1,048,576).
constexpr std::size_t kSize = 1'048'575;

// The first call builds both buffers, whichever kind was asked for, and later calls only return a
// reference. Fixed generator seeds give every run the same bytes. Any kind other than 0 selects
// the text.
const Bytes& data(std::int64_t kind) {
  static const Bytes random = [] {
    std::mt19937_64 rng(1);
    Bytes b(kSize);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }();
  static const Bytes text = [] {
    constexpr std::string_view words[] = {"resource ", "part ", "link ", "mesh ", "segment ", "proof ",
                                          "window ", "request ", "hash ", "map ", "the ", "of ",
                                          "a ", "node\n", "transfer ", "corvane "};
    std::mt19937_64 rng(2);
    Bytes b;
    // The loop can overshoot kSize: the last word starts at kSize - 1 at the latest and the
    // longest has 9 characters, so the buffer reaches at most kSize + 8. The 16 spare bytes
    // therefore rule out a reallocation.
    b.reserve(kSize + 16);
    while (b.size() < kSize) {
      const auto w = words[rng() % std::size(words)];
      b.insert(b.end(), w.begin(), w.end());
    }
    // Cuts off whatever the last word added beyond kSize, so both kinds have exactly the same
    // length.
    b.resize(kSize);
    return b;
  }();
  return kind == 0 ? random : text;
}

// One random key set per process, made from 64 bytes split into two halves of 32. Sender and
// receiver both call this function, which is how the decryptor gets the keys the encryptor used.
const link::LinkKeys& keys() {
  static const link::LinkKeys k = [] {
    const Bytes m = crypto::random_bytes(64);
    return link::LinkKeys(ByteSpan(m).first(32), ByteSpan(m).subspan(32));
  }();
  return k;
}

// One whole transfer; aborts if anything goes wrong, so a broken build cannot report a fast time.
void transfer_once(const Bytes& payload, platform::ManualClock& clock, bool compress = true) {
  auto resource = OutboundResource::create(payload, compress, link_encryptor(keys()));
  if (!resource) std::abort();
  auto out = OutboundTransfer::from_resource(std::move(*resource), 0ms, clock);
  // The receiver is built from the advertisement's packed bytes alone, as a remote peer would be.
  // The two transfers share only the clock and the link keys.
  auto adv = ResourceAdvertisement::unpack(out.tick().as<TransferAction::SendAdvertisement>().bytes);
  if (!adv) std::abort();
  auto in = InboundTransfer::from_advertisement(*adv, 0ms, clock);
  if (!in) std::abort();
  // Holds the receiver's requests that the sender has yet to answer, starting with the first one.
  // If it runs empty before the transfer completes, the loop stops and the check after it aborts
  // instead of spinning forever.
  std::deque<TransferAction> to_sender{in->request_next()};
  bool done = false;
  while (!done && !to_sender.empty()) {
    auto request = std::move(to_sender.front());
    to_sender.pop_front();
    if (!request.is<TransferAction::SendRequest>()) continue;
    for (auto& a : out.handle_request(request.as<TransferAction::SendRequest>().bytes)) {
      // Starts fresh for each action, so an action that is neither a part nor a hashmap update
      // cannot reuse the previous reply and queue its request twice.
      TransferAction reply;
      if (a.is<TransferAction::SendPart>()) {
        reply = in->receive_part(a.as<TransferAction::SendPart>().bytes);
      } else if (a.is<TransferAction::SendHmu>()) {
        auto u = parse_hashmap_update(a.as<TransferAction::SendHmu>().bytes);
        if (!u) std::abort();
        reply = in->hashmap_update(u->segment, u->map_hashes);
      }
      // Completion does not cut the batch short: the remaining actions of this request are still
      // handled, and the outer loop ends afterwards.
      if (reply.is<TransferAction::Complete>()) done = true;
      if (reply.is<TransferAction::SendRequest>()) to_sender.push_back(std::move(reply));
    }
  }
  if (!done) std::abort();
  // Completing yields both the data and a proof, and the proof goes back to the sender, so the
  // timed work covers the whole round. The received data is compared by length only, not byte by
  // byte.
  auto complete = in->complete(link_decryptor(keys()));
  if (!complete || complete->data.size() != payload.size() || !out.handle_proof(complete->proof)) std::abort();
}

void BM_ResourceTransfer(benchmark::State& state) {
  const Bytes& payload = data(state.range(0));
  // Both ends of every transfer share this clock, and the benchmark never advances it.
  platform::ManualClock clock;
  for (auto _ : state) transfer_once(payload, clock);
  // Counts payload bytes, not the bytes sent, so the rates stay comparable whether or not the data
  // was compressed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

// The same without offering the data to bzip2: the protocol's own work alone.
void BM_ResourceTransferUncompressed(benchmark::State& state) {
  const Bytes& payload = data(state.range(0));
  platform::ManualClock clock;
  for (auto _ : state) transfer_once(payload, clock, false);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_Bzip2Compress(benchmark::State& state) {
  const Bytes& payload = data(state.range(0));
  for (auto _ : state) {
    auto packed = compression::try_compress(payload);
    benchmark::DoNotOptimize(packed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_Bzip2Decompress(benchmark::State& state) {
  const Bytes& payload = data(state.range(0));
  // Compressed once before the loop, so only decompression is timed. The rate below is still based
  // on the decompressed size, as in the other benchmarks.
  const Bytes packed = compression::bz2_compress(payload);
  for (auto _ : state) {
    auto plain = compression::bz2_decompress(packed, kMaxDecompressedSize);
    if (!plain) std::abort();
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

BENCHMARK(BM_ResourceTransfer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResourceTransferUncompressed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bzip2Compress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// Registered for the text only, so there is no decompression figure for random data.
BENCHMARK(BM_Bzip2Decompress)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
