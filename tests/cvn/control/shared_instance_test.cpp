// Shared-instance endpoints and credentials: validation, settings round trips, the control check
// and the packet stream against our own control server (real local sockets on the deterministic
// runtime), and the owned control listener.
#include <gtest/gtest.h>

#include <chrono>

#include "cvn/crypto/random.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/control/control_listeners.hpp"
#include "cvn/control/shared_instance.hpp"

namespace cvn::control::shared_instance_test {
namespace {

using namespace std::chrono_literals;
using platform::Runtime;
using transport::TransportMessage;
using E = SharedInstanceError;
using Endpoint = SharedInstanceEndpoint;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
const Bytes kKey = bytes_of("shared instance key");

// Six random bytes become 12 hex digits, giving a valid name of 19 characters. The randomness
// keeps tests that run at the same time from meeting on one socket.
std::string unique_instance() {
  Bytes r(6);
  crypto::fill_random(r);
  return "cvn-si-" + platform::hex::encode(r);
}

TEST(SharedInstanceEndpoint, Validation) {
  // TCP ports must be nonzero and differ from each other; Unix names hold 1 to 64 characters,
  // without slash, space or NUL. The explicit length 3 keeps the embedded NUL: without it the
  // string would end after the first letter and be a valid name.
  const std::pair<Endpoint, bool> cases[] = {
      {Endpoint{Endpoint::Tcp{37428, 37429}}, true},
      {Endpoint{Endpoint::Tcp{37428, 37428}}, false},
      {Endpoint{Endpoint::Tcp{0, 37429}}, false},
      {Endpoint{Endpoint::Tcp{37428, 0}}, false},
      {Endpoint{Endpoint::Unix{"default"}}, true},
      {Endpoint{Endpoint::Unix{std::string(32, 'a') + std::string(30, '9') + "-."}}, true},  // 64 bytes
      {Endpoint{Endpoint::Unix{"a_b"}}, true},
      {Endpoint{Endpoint::Unix{""}}, false},
      {Endpoint{Endpoint::Unix{std::string(65, 'a')}}, false},
      {Endpoint{Endpoint::Unix{"a/b"}}, false},
      {Endpoint{Endpoint::Unix{"a b"}}, false},
      {Endpoint{Endpoint::Unix{std::string("a\0b", 3)}}, false},
  };
  for (const auto& [endpoint, ok] : cases) {
    auto v = endpoint.validate();
    EXPECT_EQ(v.has_value(), ok);
    if (!v) {
      EXPECT_EQ(v.error(), E::InvalidEndpoint);
    }
  }
  EXPECT_EQ(to_text(E::InvalidEndpoint), "invalid local shared-instance endpoint");
  EXPECT_EQ(to_text(E::ControlEndpointOccupied), "the shared control endpoint is already occupied or cannot be bound");
}

TEST(SharedInstanceEndpoint, ApplyAndReadBack) {
  for (const Endpoint& e : {Endpoint{Endpoint::Unix{"other"}}, Endpoint{Endpoint::Tcp{4000, 4001}}}) {
    config::CorvaneConfig config;
    // The starting values are chosen so that a mistake shows: sharing is off, so only apply can
    // have turned it on, and transport is on, so a reset to off would be noticed.
    config.share_instance = false;
    config.enable_transport = true;
    e.apply(config);
    EXPECT_TRUE(config.share_instance);
    EXPECT_TRUE(config.enable_transport);  // nothing else changes
    EXPECT_EQ(Endpoint::from_config(config), e);
  }
  config::CorvaneConfig config;
  config.rpc_key = config::RpcKey(bytes_of("old"));
  auto credentials = SharedInstanceCredentials::create(kKey, Endpoint{Endpoint::Tcp{4000, 4001}}).value();
  credentials.apply(config);
  ASSERT_TRUE(config.rpc_key.has_value());
  EXPECT_EQ(Bytes(config.rpc_key->span().begin(), config.rpc_key->span().end()), kKey);
  EXPECT_EQ(config.shared_instance_type, config::SharedInstanceType::Tcp);
}

// Credentials hold only keys of 1 to 1024 bytes.
TEST(SharedInstanceCredentials, KeySizeBounds) {
  const std::pair<std::size_t, bool> cases[] = {{0, false}, {1, true}, {1024, true}, {1025, false}};
  for (const auto& [size, ok] : cases) {
    auto c = SharedInstanceCredentials::create(Bytes(size, 7), Endpoint{Endpoint::Unix{"default"}});
    EXPECT_EQ(c.has_value(), ok) << size;
    if (!c) {
      EXPECT_EQ(c.error(), E::InvalidRpcKey);
    }
  }
  EXPECT_EQ(to_text(E::InvalidRpcKey), "RPC key must contain 1 to 1024 bytes");
}

// A routing actor that answers interface statistics with one empty list, or (when `refuse`)
// with a failure the server turns into an error reply.
asio::awaitable<void> stats_actor(platform::mpsc::Receiver<TransportMessage> rx) {
  // Ends once the channel yields no more messages. Messages other than queries are dropped, and a
  // failed reply is ignored because the asker may have gone.
  for (;;) {
    auto m = co_await rx.recv();
    if (!m) co_return;
    if (auto* rpc = std::get_if<TransportMessage::Rpc>(&m->value))
      (void)std::move(rpc->reply).send(transport::TransportQueryResponse::InterfaceStatList{});
  }
}

struct Instance {
  // Declared first, so it exists before the clock reference is taken from it and is destroyed
  // after the members that depend on it.
  Runtime rt{Runtime::Deterministic{.seed = 11}};
  platform::ManualClock& clock = rt.manual_clock();
  std::string name = unique_instance();
  platform::ShutdownSignal stop;
  std::pair<transport::TransportMessageSender, platform::mpsc::Receiver<TransportMessage>> channel =
      platform::mpsc::channel<TransportMessage>(8).value();
  std::optional<platform::JoinHandle<void>> server;

  // The control server; with `answering` false the routing actor is gone.
  void serve_control(bool answering = true) {
    if (answering) {
      rt.spawn(stats_actor(std::move(channel.second))).detach();
    } else {
      // Moving the receiver into a local destroys it at the end of this block, so the server's
      // queries to the actor fail while the server itself still accepts clients.
      auto gone = std::move(channel.second);
    }
    server = rt.spawn(control::unix_control_listener_task(node::shared_unix_rpc_socket_path(name),
                                                          crypto::SecretBytes(kKey),
                                                          rpc_server::RpcBackend{channel.first, std::nullopt}, stop,
                                                          clock));
    // Lets the server task bind its socket before a client tries to connect; otherwise the first
    // check could find nobody listening.
    rt.run_until_idle();
  }
  SharedInstanceCredentials credentials(const Bytes& key) const {
    return SharedInstanceCredentials::create(key, Endpoint{Endpoint::Unix{name}}).value();
  }
  std::expected<void, E> check(const Bytes& key) {
    auto c = credentials(key);
    // Credentials are passed by value so that they live in the coroutine's frame. The clock can go
    // by reference because the Instance outlives the joined task.
    auto task = rt.spawn([](SharedInstanceCredentials c, const platform::Clock& clock) -> asio::awaitable<std::expected<void, E>> {
      co_return co_await c.check_control(clock);
    }(std::move(c), clock));
    return task.join_blocking().value();
  }
  std::expected<bool, E> connect(SharedInstanceCredentials c) {
    auto task = rt.spawn([](SharedInstanceCredentials c, const platform::Clock& clock) -> asio::awaitable<std::expected<bool, E>> {
      auto s = co_await c.connect(clock);
      if (!s) co_return std::unexpected(s.error());
      co_return s->is_unix();
    }(std::move(c), clock));
    return task.join_blocking().value();
  }
  ~Instance() {
    stop.trigger();
    if (server) (void)server->join_blocking();
  }
};

TEST(SharedInstanceCheck, AcceptedRejectedAndUnavailable) {
  Instance i;
  EXPECT_EQ(i.check(kKey), std::unexpected(E::ControlServiceUnavailable));  // nobody listens yet
  i.serve_control();
  EXPECT_TRUE(i.check(kKey).has_value());
  EXPECT_EQ(i.check(bytes_of("wrong key")), std::unexpected(E::RpcKeyRejected));

  // A second Instance is needed because the first has already given its receiver to an actor. Here
  // the key is accepted and only the statistics query fails, hence an error other than a rejected
  // key.
  Instance failing;
  failing.serve_control(false);  // answers with an error reply
  EXPECT_EQ(failing.check(kKey), std::unexpected(E::InterfaceStatusUnavailable));
}

TEST(SharedInstanceConnect, PacketStreamOnlyAfterTheKeyIsProved) {
  Instance i;
  i.serve_control();
  // Nothing on the packet endpoint.
  EXPECT_EQ(i.connect(i.credentials(kKey)), std::unexpected(E::PacketServiceUnavailable));
  // The leading NUL puts the name in Linux's abstract socket namespace, which has no file to clean
  // up. Nobody accepts on this listener: the kernel completes connections from its backlog.
  auto packets = i.rt.block_on(platform::UnixListener::bind(std::string(1, '\0') + "cvn/" + i.name)).value();
  EXPECT_EQ(i.connect(i.credentials(kKey)), true);
  EXPECT_EQ(i.connect(i.credentials(bytes_of("wrong key"))), std::unexpected(E::RpcKeyRejected));
  // Creating credentials checks the key but not the endpoint, so the bad name comes to light only
  // on connecting.
  auto invalid = SharedInstanceCredentials::create(kKey, Endpoint{Endpoint::Unix{"no/slash"}}).value();
  EXPECT_EQ(i.connect(std::move(invalid)), std::unexpected(E::InvalidEndpoint));
}

// A control endpoint that accepts but never writes its challenge.
TEST(SharedInstanceConnect, SilentControlEndpointTimesOut) {
  Instance i;
  auto control = i.rt.block_on(rpc_server::bind_unix_rpc_listener(node::shared_unix_rpc_socket_path(i.name))).value();
  auto packets = i.rt.block_on(platform::UnixListener::bind(std::string(1, '\0') + "cvn/" + i.name)).value();
  auto holder = i.rt.spawn([](platform::UnixListener l, const platform::Clock& clock) -> asio::awaitable<void> {
    // Accepted streams are kept open on purpose. Dropping one would close the connection, and the
    // client would see its end at once and not a silence that runs into the 5 s limit.
    std::vector<platform::UnixStream> held;
    for (;;) {
      auto s = co_await l.accept();
      if (!s) co_return;
      held.push_back(std::move(*s));
    }
    (void)clock;
  }(std::move(control), i.clock));
  auto start = i.clock.now();
  EXPECT_EQ(i.check(kKey), std::unexpected(E::ControlServiceUnavailable));
  EXPECT_EQ(i.clock.now() - start, 5s);
  start = i.clock.now();
  // The same silence is reported differently by the two calls: the check calls the control service
  // unavailable, while connecting reports a timeout.
  EXPECT_EQ(i.connect(i.credentials(kKey)), std::unexpected(E::ConnectionTimedOut));
  EXPECT_EQ(i.clock.now() - start, 5s);
  holder.abort();
}

TEST(BoundControlListener, BindsOnceAndServesUntilShutdown) {
  Instance i;
  const config::SharedInstanceRpcEndpoint endpoint{config::SharedInstanceRpcEndpoint::Unix{node::shared_unix_rpc_socket_path(i.name)}};
  auto bound = i.rt.block_on(BoundControlListener::bind(endpoint));
  ASSERT_TRUE(bound.has_value());
  auto again = i.rt.block_on(BoundControlListener::bind(endpoint));
  // Reduces the result to an optional error, so an unexpected successful bind compares as empty
  // and fails the test.
  EXPECT_EQ(again.has_value() ? std::optional<E>() : std::optional(again.error()), E::ControlEndpointOccupied);

  i.rt.spawn(stats_actor(std::move(i.channel.second))).detach();
  auto run = i.rt.spawn(BoundControlListener::run(std::move(*bound), rpc_server::RpcBackend{i.channel.first, std::nullopt},
                                                  crypto::SecretBytes(kKey), i.stop, i.clock));
  EXPECT_TRUE(i.check(kKey).has_value());
  i.stop.trigger();
  EXPECT_TRUE(run.join_blocking().has_value());

  // The TCP form: a port already taken by another listener is occupied.
  auto holder = i.rt.block_on(platform::TcpListener::bind("127.0.0.1", 0)).value();
  // The first listener is still in scope and holds its port, so this bind must fail.
  auto tcp = i.rt.block_on(BoundControlListener::bind(config::SharedInstanceRpcEndpoint{config::SharedInstanceRpcEndpoint::Tcp{holder.local_port()}}));
  EXPECT_EQ(tcp.has_value() ? std::optional<E>() : std::optional(tcp.error()), E::ControlEndpointOccupied);
}

}  // namespace
}  // namespace cvn::control::shared_instance_test
