// Two routing actors joined by a real loopback TCP connection (a TCP server interface on one, a
// TCP client interface on the other), each running its own loop and maintenance tick on the
// deterministic runtime: each announces a destination and learns the other's path.
#include <gtest/gtest.h>

#include "cvn/identity/announce.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/interface/tcp.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/interface.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/wire/header.hpp"

namespace cvn::interface::tcp_pair_test {
namespace {

using namespace std::chrono_literals;
using platform::Runtime;
using transport::TransportActor;
using transport::TransportMessage;

// The destination hash is computed from the name and the identity, so both must stay declared
// above it: members are initialised in declaration order.
struct Announcer {
  identity::Identity id = identity::Identity::generate();
  std::string name = "pair.app";
  wire::DestHash dest = identity::Destination::hash_from_name_and_identity(name, id.hash());

  // Builds the raw announce by hand: a packed header carrying the destination hash, followed
  // directly by the packed announce data. The caller supplies the time, which keeps it on the test
  // runtime's clock.
  Bytes packet(std::uint64_t wire_time) const {
    auto data = identity::AnnounceData::create_at(id, name, std::nullopt, std::nullopt, wire_time).value();
    wire::PacketHeader h;
    h.packet_type = wire::PacketType::Announce;
    h.destination_hash = dest.bytes;
    Bytes raw = h.pack();
    const Bytes payload = data.pack();
    raw.insert(raw.end(), payload.begin(), payload.end());
    return raw;
  }
};

// A coroutine so that Runtime::current() is read while the runtime is running it. The listener
// gets id 1, and the counter for accepted connections starts at 10, which keeps the children's ids
// apart from it on the same actor.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> server(std::uint16_t port,
                                                                       transport::TransportMessageSender main,
                                                                       AcceptedSender accepted) {
  auto ids = std::make_shared<std::atomic<std::uint64_t>>(10);
  co_return co_await tcp::spawn_tcp_server(TcpServerConfig("srv", "127.0.0.1", port), std::move(ids), std::move(main),
                                           std::move(accepted), 1, Runtime::current()->clock());
}

// Nothing is awaited: the spawn returns before there is a connection, and the client's own task
// makes it later. Id 1 does not clash with the listener's, because the two register with different
// actors.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> client(std::uint16_t port,
                                                                       transport::TransportMessageSender main) {
  co_return tcp::spawn_tcp_client(TcpClientConfig("cli", "127.0.0.1", port), 1, std::move(main),
                                  Runtime::current()->clock());
}

TEST(TcpPair, TwoActorsExchangeAnnouncesAndLearnEachOthersPaths) {
  Runtime rt{Runtime::Deterministic{.seed = 29}};
  auto x = TransportActor::create_with_capacity(256, 10'000, rt.clock());
  auto y = TransportActor::create_with_capacity(256, 10'000, rt.clock());
  // Senders and dispatch handles are taken before the actors are moved into run; after the moves
  // below, x.actor and y.actor can no longer be used.
  auto x_main = x.sender;
  auto y_main = y.sender;
  auto x_dispatch = x.actor->announce_dispatch_handle();
  auto y_dispatch = y.actor->announce_dispatch_handle();
  auto hx = rt.spawn(TransportActor::run(std::move(x.actor)));
  auto hy = rt.spawn(TransportActor::run(std::move(y.actor)));

  auto [acc_tx, acc_rx] = platform::mpsc::channel<InterfaceHandle>(kAcceptedChannelCapacity).value();
  // The client's config needs the port, so a free one is picked before the server binds to it.
  const std::uint16_t port = rt.block_on(test::free_tcp_port());
  auto listener = rt.block_on(server(port, x_main, acc_tx));
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  ASSERT_TRUE(test::register_handle(x_main, *listener));
  auto cli = rt.block_on(client(port, y_main));
  ASSERT_TRUE(cli.has_value()) << cli.error().message();
  ASSERT_TRUE(test::register_handle(y_main, *cli));
  std::optional<InterfaceHandle> child;
  // Both ends must be up: the server's accepted child has come through the channel and the client
  // reports itself online. The child is stored as soon as it appears, so a later pass of the
  // condition still finds it.
  ASSERT_TRUE(rt.run_until(
      [&] {
        if (auto h = acc_rx.try_recv()) child.emplace(std::move(*h));
        return child.has_value() && cli->online->load();
      },
      1ms));
  // The accepted connection is an interface of its own, and x sends its announce through it, not
  // through the listener. It therefore has to be registered before the dispatch below.
  ASSERT_TRUE(test::register_handle(x_main, *child));
  rt.run_until_idle();

  Announcer on_x, on_y;
  const auto wire_time = static_cast<std::uint64_t>(rt.clock().now_f64());
  // Each side sends out of its own end of the connection: x through the child's id, y through its
  // client, id 1.
  auto x_sent = x_dispatch.try_dispatch(on_x.packet(wire_time), child->interface_id, 60s, rt.clock());
  auto y_sent = y_dispatch.try_dispatch(on_y.packet(wire_time), 1, 60s, rt.clock());
  ASSERT_TRUE(x_sent.has_value() && y_sent.has_value());

  // Both announces cross the connection (counted by the receiving media) before the questions.
  const auto crossed = [&] {
    return child->rx_bytes && cli->rx_bytes && child->rx_bytes->load() > 0 && cli->rx_bytes->load() > 0;
  };
  // The bytes cross a real socket, so they may not be there on the first try. The retries stop
  // after 200 rounds, and the assertion then reports the failure.
  for (int i = 0; i < 200 && !crossed(); ++i) (void)rt.run_until(crossed, 1ms);
  ASSERT_TRUE(crossed());
  // A byte counter moves before the actor has necessarily handled the announce; running until idle
  // lets both actors finish with it.
  rt.run_until_idle();

  // Sends the question to an actor and returns the receiving end, so both questions can be under
  // way before either answer is read.
  auto await_path = [&](transport::TransportMessageSender main, const wire::DestHash& dest) {
    auto [tx, rx] = platform::oneshot::channel<bool>();
    EXPECT_TRUE(main.try_send(TransportMessage::AwaitPath{dest, std::move(tx)}));
    return std::move(rx);
  };
  auto y_knows_x = await_path(y_main, on_x.dest);
  auto x_knows_y = await_path(x_main, on_y.dest);
  rt.run_until_idle();
  std::optional<bool> y_answer, x_answer;
  // try_recv does not wait. A missing answer leaves the optional empty, so it fails the comparison
  // below just as an answer of false does.
  if (auto r = y_knows_x.try_recv()) y_answer = *r;
  if (auto r = x_knows_y.try_recv()) x_answer = *r;
  EXPECT_EQ(y_answer, std::optional<bool>(true));
  EXPECT_EQ(x_answer, std::optional<bool>(true));

  // The actors end on request, while the interface tasks are aborted. The last idle run lets all
  // of this take effect before the test checks that both actor loops have returned.
  ASSERT_TRUE(x_main.try_send(TransportMessage::Shutdown{}));
  ASSERT_TRUE(y_main.try_send(TransportMessage::Shutdown{}));
  listener->task.abort();
  child->task.abort();
  cli->task.abort();
  rt.run_until_idle();
  EXPECT_TRUE(hx.is_finished() && hy.is_finished());
}

}  // namespace
}  // namespace cvn::interface::tcp_pair_test
