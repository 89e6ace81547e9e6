// A want response of 4,096 messages of 8 KiB checked and handed over by the propagation client
// (every element hashed and matched, the buffer retained once, a view and a token per message;
// the link to the node is the tests' scripted actor and responder),
// beside SHA-256 of the same elements alone. Bytes per second of both are comparable.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "client_access.hpp"
#include "client_node.hpp"
#include "cvn/crypto/random.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/platform/clock.hpp"

namespace {

namespace pc = epistra::propagation::propagation_client;
using cvn::Bytes;

constexpr std::size_t kMessages = 4'096;
constexpr std::size_t kMessageSize = 8 * 1024;

struct Response {
  Bytes value;  // dc 10 00, then 4,096 elements c5 20 00 and 8 KiB
  std::vector<epistra::propagation::TransientId> ids;
  Bytes list;   // the list response naming them
};

const Response& response() {
  static const Response r = [] {
    Response out;
    out.value = {0xdc, 0x10, 0x00};
    out.list = {0xdc, 0x10, 0x00};
    for (std::size_t i = 0; i < kMessages; ++i) {
      Bytes m(kMessageSize);
      cvn::crypto::fill_random(m);
      out.ids.push_back(cvn::crypto::sha256(m));
      out.value.insert(out.value.end(), {0xc5, static_cast<std::uint8_t>(kMessageSize >> 8),
                                         static_cast<std::uint8_t>(kMessageSize)});
      out.value.insert(out.value.end(), m.begin(), m.end());
      out.list.insert(out.list.end(), {0xc4, 0x20});
      out.list.insert(out.list.end(), out.ids.back().begin(), out.ids.back().end());
    }
    return out;
  }();
  return r;
}

void BM_WantResponseHandedOver(benchmark::State& state) {
  const auto& r = response();
  cvn::platform::ManualClock clock;
  pc::ClientNode node(clock);
  pc::PropagationClient client(node.actor.first, std::nullopt, std::nullopt, clock);
  client.outbound_node = node.responder.destination().bytes;
  const auto value = cvn::make_shared_bytes(r.value);
  const auto pass = [&] {
    node.pump();
    client.drain_events(node.known);
    client.tick();
    node.pump();
  };
  for (auto _ : state) {
    state.PauseTiming();
    if (!client.start_download()) std::abort();
    pass();
    pass();
    if (!client.handle_response_data(r.list) || client.state() != pc::PropagationTransferState::MessagesRequested) {
      std::abort();
    }
    state.ResumeTiming();
    client.handle_get_response_owned(epistra::message::SharedSlice(value));
    auto downloaded = client.take_downloaded();
    if (downloaded.size() != kMessages) std::abort();
    benchmark::DoNotOptimize(downloaded.data());
    state.PauseTiming();
    downloaded.clear();
    client.cancel_download();
    node.pump();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessages * kMessageSize));
}
BENCHMARK(BM_WantResponseHandedOver)->Unit(benchmark::kMillisecond);

void BM_Sha256OfTheElementsAlone(benchmark::State& state) {
  const auto& r = response();
  for (auto _ : state) {
    std::size_t at = 3;
    for (std::size_t i = 0; i < kMessages; ++i) {
      at += 3;
      auto d = cvn::crypto::sha256(cvn::ByteSpan(r.value).subspan(at, kMessageSize));
      benchmark::DoNotOptimize(d);
      at += kMessageSize;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessages * kMessageSize));
}
BENCHMARK(BM_Sha256OfTheElementsAlone)->Unit(benchmark::kMillisecond);

}  // namespace
