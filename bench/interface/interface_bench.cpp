// 500-byte packets per second through a loopback TCP interface pair (client interface to an
// accepted server child, HDLC framed, up to the routing actor's channel), next to raw TCP carrying
// the same 500-byte writes between two plain streams.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cvn/interface/tcp.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/platform/runtime.hpp"

namespace {

using namespace cvn;
using namespace cvn::interface;
using cvn::platform::Runtime;
using cvn::transport::TransportMessage;

// Compares framed packets through a client and server interface with the same bytes over plain
// TCP. Each iteration is one batch of 2,000 packets: a spawned task sends while the round's own
// coroutine receives, and the round ends once the whole batch has arrived. Connections are set up
// once per benchmark, before timing. The interface path ends in the main channel, which the
// benchmark drains in place of the routing actor, while the raw path counts bytes off the socket.
constexpr std::size_t kPacket = 500;
constexpr std::size_t kBatch = 2000;

SharedBytes bench_packet() {
  Bytes p(kPacket);
  // 131 is odd, so any 256 bytes in a row hold each value once (7, 138, 13, ...). The packet thus
  // contains the HDLC flag and escape bytes, and framing has to escape them.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return make_shared_bytes(std::move(p));
}

asio::awaitable<void> feed(transport::InterfaceOutboundSender out, SharedBytes packet, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) (void)co_await out.send(packet);
}

// Plays the routing actor for one batch: counts the packets the server's child delivers.
asio::awaitable<void> interface_round(transport::InterfaceOutboundSender out,
                                      platform::mpsc::Receiver<TransportMessage>* main_rx, SharedBytes packet) {
  // Sending must run beside the loop below: the main channel holds 1,024 messages and a batch is
  // 2,000, so sending everything first could stall.
  auto feeder = platform::spawn(feed(std::move(out), std::move(packet), kBatch));
  std::size_t got = 0;
  while (got < kBatch) {
    auto m = co_await main_rx->recv();
    // A closed channel ends the round early.
    if (!m) break;
    auto inner = transport::unwrap_event(std::move(*m));
    // Other messages from the interfaces share this channel and don't count towards the batch.
    if (std::holds_alternative<TransportMessage::Inbound>(inner.value)) ++got;
  }
  (void)co_await feeder.join();
}

struct InterfacePair {
  std::pair<transport::TransportMessageSender, platform::mpsc::Receiver<TransportMessage>> main =
      platform::mpsc::channel<TransportMessage>(1024).value();
  std::optional<InterfaceHandle> server;
  std::optional<InterfaceHandle> client;
  std::optional<InterfaceHandle> child;
};

asio::awaitable<void> set_up_pair(InterfacePair* pair) {
  auto [acc_tx, acc_rx] = platform::mpsc::channel<InterfaceHandle>(kAcceptedChannelCapacity).value();
  std::uint16_t port = 0;
  {
    // Port 0 lets the system choose a port, and the server's log entry is where it is read from.
    // The sink must therefore exist before the server starts and must accept Info.
    platform::log::MemorySink sink(platform::log::Level::Info);
    auto server = co_await tcp::spawn_tcp_server(TcpServerConfig("bench", "127.0.0.1", 0),
                                                 std::make_shared<std::atomic<std::uint64_t>>(2), pair->main.first,
                                                 acc_tx, 1);
    if (!server) throw std::runtime_error(server.error().message());
    pair->server = std::move(*server);
    port = platform::SocketAddr::parse(*sink.find("TCP server listening")->field("addr")).value().port();
  }
  auto client = tcp::spawn_tcp_client(TcpClientConfig("bench-client", "127.0.0.1", port), 100, pair->main.first);
  if (!client) throw std::runtime_error(client.error().message());
  pair->client = std::move(*client);
  // The accepted side arrives here once the client has connected, so the client has to be started
  // first.
  auto child = co_await acc_rx.recv();
  pair->child = std::move(*child);
  // What registration would do: the child's inbound packets may now go to the actor.
  pair->child->owner.mark_registered();
}

void BM_TcpInterfacePairHdlc(benchmark::State& state) {
  // Keeps Info messages from the interfaces out of the measured run; the setup captures the one it
  // needs with its own sink.
  platform::log::set_level(platform::log::Level::Warn);
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  InterfacePair pair;
  rt.block_on(set_up_pair(&pair));
  const auto packet = bench_packet();
  for (auto _ : state) {
    rt.block_on(interface_round(pair.client->outbound_queue, &pair.main.second, packet));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kPacket));
  // Stops the interface tasks while the runtime and the channel they use still exist.
  pair.client->task.abort();
  pair.server->task.abort();
  pair.child->task.abort();
}
BENCHMARK(BM_TcpInterfacePairHdlc)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<void> raw_writer(platform::TcpStream* s, SharedBytes packet, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) (void)co_await s->write_all(*packet);
}

asio::awaitable<void> raw_round(platform::TcpStream* a, platform::TcpStream* b, SharedBytes packet) {
  auto writer = platform::spawn(raw_writer(a, packet, kBatch));
  std::vector<std::uint8_t> buf(32768);
  // TCP keeps no write boundaries, so the reader counts bytes: 2,000 × 500 = 1,000,000 per round.
  std::size_t want = kBatch * kPacket;
  while (want > 0) {
    auto n = co_await b->read(buf);
    if (!n || *n == 0) break;
    // The min keeps the unsigned counter from wrapping below zero.
    want -= std::min(want, *n);
  }
  (void)co_await writer.join();
}

struct RawPair {
  std::optional<platform::TcpStream> a;
  std::optional<platform::TcpStream> b;
};

asio::awaitable<void> set_up_raw(RawPair* pair) {
  const std::string any = "127.0.0.1:0";
  auto listener = co_await platform::TcpListener::bind(any);
  const std::string target = "127.0.0.1:" + std::to_string(listener->local_port());
  // The connection can complete before accept is called, because the listening socket queues it.
  // Both ends then turn off Nagle's algorithm, so small writes aren't held back.
  auto a = co_await platform::TcpStream::connect(target);
  auto b = co_await listener->accept();
  (void)a->set_nodelay(true);
  (void)b->set_nodelay(true);
  pair->a = std::move(*a);
  pair->b = std::move(*b);
}

void BM_RawTcpStream(benchmark::State& state) {
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  RawPair pair;
  rt.block_on(set_up_raw(&pair));
  const auto packet = bench_packet();
  // The pointers stay valid because pair outlives every round.
  for (auto _ : state) rt.block_on(raw_round(&*pair.a, &*pair.b, packet));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kPacket));
}
// The work is spread over the runtime's threads, so wall time is used, as for the interface pair.
BENCHMARK(BM_RawTcpStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
