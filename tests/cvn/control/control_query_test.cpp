// Queries through the shared instance: the query and answer mappings, the failure mapping, and a
// client's queries against a fake daemon's control endpoint (the peer script, started as a child
// process) on the deterministic runtime, with the silent endpoint's time-out at an exact instant.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <unistd.h>

#include "cvn/platform/hex.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/control/control_query.hpp"
#include "cvn/node/handle.hpp"
#include "../node/handle_fixture.hpp"

namespace cvn::control::control_query_test {
namespace {

using namespace cvn::node;

using namespace std::chrono_literals;
using handle_fixture::make_handle;
using platform::Runtime;
using transport::TransportMessage;
using transport::TransportQuery;
using transport::TransportQueryResponse;
using R = rpc::RpcRequest;
using P = rpc::RpcResponse;

// Both the manual clocks and the deterministic runtime start here, so absolute expiries can be
// compared exactly. Whole seconds of this size are exact in a double: a lifetime of 60.0 gives
// 1'700'000'060.0 with no rounding.
constexpr double kWallStart = 1'700'000'000.0;

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

wire::DestHash dest_of(std::uint8_t v) {
  wire::DestHash h;
  h.bytes.fill(v);
  return h;
}

// Hashes leave as plain byte strings, so each request is built from filled() bytes with the same
// value as the typed hash in its query.
TEST(ControlQueryMapping, QueriesWithAControlFormBecomeTheirRequests) {
  platform::ManualClock clock(kWallStart);
  const wire::DestHash d = dest_of(0x11);
  const Bytes db = filled(16, 0x11);
  wire::IdentityHash id;
  id.bytes.fill(0x22);
  const Bytes ib = filled(16, 0x22);
  wire::PacketHash ph{};
  ph.fill(0x33);
  // An empty request means the mapping must return nothing, because the control protocol has no
  // form for that query.
  struct Case {
    TransportQuery query;
    std::optional<R> request;
  };
  std::vector<Case> cases;
  cases.push_back({TransportQuery::GetPathTable{}, R::GetPathTable{std::nullopt}});
  cases.push_back({TransportQuery::GetInterfaceStats{}, R::GetInterfaceStats{}});
  cases.push_back({TransportQuery::GetNextHopIfName{d}, R::GetNextHopIfName{db}});
  cases.push_back({TransportQuery::GetPacketQ{ph}, R::GetPacketQ{filled(32, 0x33)}});
  cases.push_back({TransportQuery::FirstHopTimeout{d}, R::GetFirstHopTimeout{db}});
  cases.push_back({TransportQuery::DropAllVia{d.bytes}, R::DropAllVia{db}});
  // The query holds a lifetime, the request an absolute expiry, so the mapping adds the clock's
  // wall time: 60.0 becomes 1'700'000'060.0. With no label given, the reason itself is sent as
  // text, "rate_limit".
  cases.push_back({TransportQuery::BlackholeIdentity{id, 60.0, transport::BlackholeReason::RateLimit, std::nullopt},
                   R::BlackholeIdentity{ib, kWallStart + 60.0, "rate_limit"}});
  // A label takes the place of the reason's own text, so "spam" is sent rather than a word for
  // Manual. A missing lifetime stays missing and is not turned into an expiry of now.
  cases.push_back({TransportQuery::BlackholeIdentity{id, std::nullopt, transport::BlackholeReason::Manual, "spam"},
                   R::BlackholeIdentity{ib, std::nullopt, "spam"}});
  cases.push_back({TransportQuery::UseDestination{d}, R::DestinationDataUsed{db}});
  cases.push_back({TransportQuery::UnretainDestination{d}, R::DestinationDataUnretain{db}});
  cases.push_back({TransportQuery::RetainIdentity{id}, R::IdentityDataRetain{ib}});
  // From here on the queries have no control form. A client must refuse them, as
  // NoControlFormOrNoKeyFailsWithoutConnecting shows for this one.
  cases.push_back({TransportQuery::DropPathTable{}, std::nullopt});
  cases.push_back({TransportQuery::HasPath{d}, std::nullopt});
  cases.push_back({TransportQuery::GetRecentAnnounces{}, std::nullopt});
  cases.push_back({TransportQuery::RemoteStatus{true}, std::nullopt});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query.name()));
    auto r = control::transport_query_to_rpc_request(c.query, clock);
    // Stops the test on a mismatch, so that the expected request can be dereferenced below
    // whenever the mapping returned one.
    ASSERT_EQ(r.has_value(), c.request.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.request) << rpc::to_string(*r);
    }
  }
}

// Each block picks the expected alternative with std::get, which throws if the mapping chose
// another one, so the kind of answer is checked along with its values.
TEST(ControlQueryMapping, AnswersBecomeActorShapedResponses) {
  platform::ManualClock clock(kWallStart);
  {
    SCOPED_TRACE("path table: short hashes left out, hashes cut to 16 bytes");
    // The hash lengths 32, 15 and 16 lie on both sides of the 16-byte limit. The 15-byte row is
    // dropped, so rows[1] below is the third entry given here.
    P answer = P::PathTable{{rpc::PathTableEntry{filled(32, 1), 5.0, filled(20, 2), 3, 9.0, "TCP[a]"},
                             rpc::PathTableEntry{filled(15, 1), 5.0, std::nullopt, 1, 9.0, "short"},
                             rpc::PathTableEntry{filled(16, 4), 6.0, filled(8, 2), 2, 10.0, "UDP"}}};
    auto r = control::rpc_response_to_transport_response(answer, clock);
    const auto& rows = std::get<TransportQueryResponse::PathList>(r.value).entries;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].destination, dest_of(1));
    ASSERT_TRUE(rows[0].next_hop.has_value());
    EXPECT_EQ(rows[0].next_hop->front(), 2);
    EXPECT_EQ(rows[0].hops, 3);
    EXPECT_EQ(rows[0].interface_name, "TCP[a]");
    // The entries above name their interface by text alone, so the id is expected to be 0 and
    // can't be used to find the interface.
    EXPECT_EQ(rows[0].interface_id, 0u);
    EXPECT_FALSE(rows[1].next_hop.has_value()) << "a via shorter than 16 bytes is absent";
  }
  {
    SCOPED_TRACE("hash results");
    // Eight bytes are too few for a hash: the answer is still an OptionalHash, but an empty one,
    // with no padding.
    auto short_hash = control::rpc_response_to_transport_response(P::HashResult{filled(8, 7)}, clock);
    EXPECT_FALSE(std::get<TransportQueryResponse::OptionalHash>(short_hash.value).value.has_value());
    Bytes long_hash = filled(32, 7);
    // Different values at index 15, the last byte kept, and 16, the first one dropped, make a cut
    // that is off by one show up.
    long_hash[15] = 0xEE;
    long_hash[16] = 0xFF;
    auto cut = control::rpc_response_to_transport_response(P::HashResult{long_hash}, clock);
    const auto& h = std::get<TransportQueryResponse::OptionalHash>(cut.value).value;
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(Bytes(h->begin(), h->end()), Bytes(long_hash.begin(), long_hash.begin() + 16));
  }
  {
    SCOPED_TRACE("blackhole list: remaining lifetimes, reasons, sources");
    // The four entries cover an expiry 5 seconds in the past, one 30 seconds ahead, one with no
    // optional values, and an identity of 10 bytes, which is too short and leaves three rows. The
    // sources have 32 and 4 bytes, so the first is kept and the second is absent.
    P answer = P::BlackholeList{{
        rpc::BlackholeEntry{filled(16, 1), filled(32, 9), kWallStart - 5.0, "Rate_Limit"},
        rpc::BlackholeEntry{filled(16, 2), filled(4, 9), kWallStart + 30.0, "spam"},
        rpc::BlackholeEntry{filled(16, 3), std::nullopt, std::nullopt, std::nullopt},
        rpc::BlackholeEntry{filled(10, 4), std::nullopt, std::nullopt, std::nullopt},
    }};
    auto r = control::rpc_response_to_transport_response(answer, clock);
    const auto& rows = std::get<TransportQueryResponse::BlackholeList>(r.value).entries;
    ASSERT_EQ(rows.size(), 3u);
    // The plain difference would be -5.0; a lifetime that has run out is held at 0.0, which stays
    // distinct from an absent one, meaning no expiry.
    EXPECT_EQ(rows[0].ttl, std::optional<double>(0.0)) << "an expiry that has passed";
    // The answer said "Rate_Limit", so known reasons are matched without regard to case.
    EXPECT_EQ(rows[0].reason, transport::BlackholeReason::RateLimit);
    ASSERT_TRUE(rows[0].source.has_value());
    EXPECT_EQ(rows[0].source->bytes.front(), 9);
    EXPECT_EQ(rows[1].ttl, std::optional<double>(30.0));
    // Text that matches no known reason falls back to Manual, and the text itself is kept as the
    // label so that it isn't lost.
    EXPECT_EQ(rows[1].reason, transport::BlackholeReason::Manual);
    EXPECT_EQ(rows[1].reason_label, std::optional<std::string>("spam"));
    EXPECT_FALSE(rows[1].source.has_value());
    EXPECT_FALSE(rows[2].ttl.has_value());
    EXPECT_EQ(rows[2].reason, transport::BlackholeReason::Manual);
  }
  {
    SCOPED_TRACE("scalars");
    EXPECT_EQ(std::get<TransportQueryResponse::Count>(
                  control::rpc_response_to_transport_response(P::IntResult{12}, clock).value)
                  .value,
              12u);
    // Count is unsigned. A negative result has to be held at 0, since a plain conversion of -3
    // would wrap round to a huge number.
    EXPECT_EQ(std::get<TransportQueryResponse::Count>(
                  control::rpc_response_to_transport_response(P::IntResult{-3}, clock).value)
                  .value,
              0u);
    EXPECT_TRUE(std::get<TransportQueryResponse::Flag>(
                    control::rpc_response_to_transport_response(P::BoolResult{true}, clock).value)
                    .value);
    EXPECT_TRUE(control::rpc_response_to_transport_response(P::Ok{}, clock).is<TransportQueryResponse::Done>());
  }
  {
    SCOPED_TRACE("interface statistics");
    rpc::InterfaceStatEntry e;
    // The numbers all differ, so a value copied into the wrong field would be noticed. The client
    // count is the one that moves into the nested inspection part.
    e.id = 4;
    e.name = "Auto";
    e.mtu = 1064;
    e.ifac_size = 8;
    e.clients = 2;
    e.pr_burst_active = true;
    auto r = control::rpc_response_to_transport_response(P::InterfaceStats{{e}}, clock);
    const auto& rows = std::get<TransportQueryResponse::InterfaceStatList>(r.value).entries;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].interface_id, 4u);
    EXPECT_EQ(rows[0].hardware_mtu, 1064u);
    EXPECT_EQ(rows[0].access_code_size, 8u);
    EXPECT_TRUE(rows[0].path_request_burst_active);
    ASSERT_TRUE(rows[0].inspection.has_value());
    EXPECT_EQ(rows[0].inspection->connected_clients, std::optional<std::uint64_t>(2));
  }
}

// Several RPC failures collapse into one control error: a refused connection and an early end of
// stream both read as unavailable. Serialization and deserialization errors keep their detail.
TEST(ControlQueryMapping, RpcFailuresBecomeControlErrors) {
  using E = rpc::RpcError;
  struct Case {
    E error;
    std::string expected;
  };
  const Case cases[] = {
      {E::serialization("too big"), "control RPC error: serialization error: too big"},
      {E::deserialization("expected map"), "control RPC error: deserialization error: expected map"},
      {E::authentication_failed(), "shared instance authentication failed"},
      {E(E::Connection{"refused"}), "shared instance unavailable"},
      {E::timed_out("response read timeout"), "transport query timed out after 5000 ms"},
      {E::io(platform::IoError(platform::IoError::Kind::UnexpectedEof, "early end of stream")),
       "shared instance unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    // The limit comes from the caller, not from the RPC error, whose own text is dropped: 5s is
    // printed as 5000 ms.
    EXPECT_EQ(control::control_error_from_rpc(c.error, 5s).message(), c.expected);
  }
  // A limit other than the 5s above shows that the argument is carried through and isn't a
  // constant.
  const auto t = control::control_error_from_rpc(E::timed_out("connect timeout"), 7s);
  ASSERT_TRUE(t.is<node::ControlError::Timeout>());
  EXPECT_EQ(t.get_if<node::ControlError::Timeout>()->limit, 7s);
}

TEST(SharedInstanceRpcEndpoint, DisplayForms) {
  config::CorvaneConfig defaults;
  // The escaped backslash makes this a printable backslash and 0, the usual way to write the
  // leading NUL byte of a Linux abstract socket name. A real NUL would not be readable in a
  // message.
  EXPECT_EQ(defaults.shared_rpc_endpoint().display(), "\\0cvn/default/rpc");
  // Changing the type alone is enough to move the default endpoint to the loopback address and its
  // port.
  defaults.shared_instance_type = config::SharedInstanceType::Tcp;
  EXPECT_EQ(defaults.shared_rpc_endpoint().display(), "127.0.0.1:37429");
  EXPECT_EQ((config::SharedInstanceRpcEndpoint{config::SharedInstanceRpcEndpoint::Unix{"/run/cvn.sock"}}.display()), "/run/cvn.sock");
}

// --- a client against a fake daemon ------------------------------------------------------------

const Bytes kKey = {'f', 'a', 'k', 'e', ' ', 'd', 'a', 'e', 'm', 'o', 'n', ' ', 'k', 'e', 'y'};

// The peer script as a child process, and everything it has printed so far.
struct FakeDaemon {
  // Empty when the process could not be started, which is how start() detects the failure.
  std::optional<platform::ChildProcess> child;
  // Taken out of the child once; read_until reads through it, so it must be set before the first
  // read.
  std::optional<platform::ChildStdout> out;
  // Text is only ever appended, so a needle that was printed earlier is found without another
  // read.
  std::string text;
};

// Appends chunks of up to 512 bytes and searches the whole text each time, because a needle may be
// split between two reads. Anything printed after the needle stays in the text for later searches.
// The daemon must outlive the coroutine, while the needle is taken by value because the caller's
// string may be gone when it resumes.
asio::awaitable<bool> read_until(FakeDaemon* d, std::string needle) {
  std::array<std::uint8_t, 512> buf{};
  while (d->text.find(needle) == std::string::npos) {
    auto n = co_await d->out->read(buf);
    // A read of 0 bytes is the end of the output. Without this exit the loop would spin for ever
    // on a peer that has ended.
    if (!n || *n == 0) co_return false;
    d->text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return true;
}

// Waits for the peer's first line before returning. That line tells that the peer is up and, for
// TCP, holds the port that start() parses.
asio::awaitable<FakeDaemon> start_daemon(std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/python3", CVN_TEST_TOOLS_DIR "/rpc_peer.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  FakeDaemon d;
  auto child = co_await platform::ChildProcess::spawn(argv);
  if (!child) co_return d;
  d.child.emplace(std::move(*child));
  d.out = d.child->take_stdout();
  (void)co_await read_until(&d, "\n");
  co_return d;
}

// A client handle whose control endpoint is where the fake daemon listens.
struct ClientFixture {
  // Declared first, so it exists before the handle that uses its clock and is destroyed after all
  // the other members.
  Runtime rt{Runtime::Deterministic{.seed = 9, .wall_start = kWallStart}};
  // The receiver is kept so that the channel stays open and a test can check that nothing was put
  // into it.
  std::pair<transport::TransportMessageSender, platform::mpsc::Receiver<TransportMessage>> actor =
      platform::mpsc::channel<TransportMessage>(8).value();
  node::CorvaneHandle handle = make_handle(actor.first, rt.clock(), node::InstanceMode::Client);
  FakeDaemon daemon;

  // `mode` canned or silent; `family` tcp or unix; each test its own instance name.
  bool start(const std::string& mode, const std::string& family, const std::string& instance,
             const std::string& answer = "", const Bytes& key = kKey) {
    // The peer is always given kKey, while the client gets `key`. Passing a different one is how a
    // test makes the two sides disagree.
    std::vector<std::string> args{mode, platform::hex::encode(kKey), family, instance};
    if (!answer.empty()) args.push_back(answer);
    daemon = rt.block_on(start_daemon(args));
    if (!daemon.child) return false;
    handle.config.rpc_key = config::RpcKey(key);
    handle.config.instance_name = instance;
    if (family == "tcp") {
      handle.config.shared_instance_type = config::SharedInstanceType::Tcp;
      // Skips a four-character prefix in the peer's first line; std::stoi then reads the digits
      // and stops at the line's end. The port is thus known only after start_daemon has waited for
      // that line.
      handle.config.instance_control_port = static_cast<std::uint16_t>(std::stoi(daemon.text.substr(4)));
    }
    return true;
  }
  // The handle is copied into the coroutine's parameter here, so settings must be made before the
  // call. The lambda captures nothing on purpose: parameters live in the coroutine frame, but
  // captures would be lost with the temporary lambda.
  platform::JoinHandle<node::TransportQueryResult> ask(TransportQuery query) {
    return rt.spawn([](node::CorvaneHandle h, TransportQuery q) -> asio::awaitable<node::TransportQueryResult> {
      co_return co_await h.query_control_result(std::move(q));
    }(handle, std::move(query)));
  }
  // Runs with virtual time held still while the real peer talks.
  node::TransportQueryResult finish(platform::JoinHandle<node::TransportQueryResult>& task) {
    // The peer takes real time to answer. With virtual time held still, the query's 5 second limit
    // can't run out however slow the machine is.
    EXPECT_TRUE(rt.run_until([&] { return task.is_finished(); }, 0s));
    return task.join_blocking().value();
  }
  // Returns everything since the peer started, not just the new part. It is meant to be called
  // after the query has finished, as the peer prints its request and "served" while dealing with
  // it.
  std::string rest_of_output() {
    (void)rt.block_on(read_until(&daemon, "\nserved\n"));
    return daemon.text;
  }
};

// Abstract socket names are shared by processes on the machine. The process id keeps parallel runs
// apart, and `what` keeps the tests of one run apart.
std::string unique_instance(const char* what) {
  return std::string("q46-") + what + "-" + std::to_string(::getpid());
}

TEST(ClientQuery, CannedPathTableOverTheAbstractControlName) {
  ClientFixture f;
  ASSERT_TRUE(f.start("canned", "unix", unique_instance("rows"), "path_table"));
  EXPECT_EQ(f.daemon.text.substr(0, 5), "unix ");
  auto task = f.ask(TransportQuery::GetPathTable{});
  auto r = f.finish(task);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& rows = std::get<TransportQueryResponse::PathList>(r->value).entries;
  ASSERT_EQ(rows.size(), 1u) << "the row with a 3-byte hash is left out";
  EXPECT_EQ(rows[0].destination.to_hex(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(rows[0].hops, 3);
  // A quarter of a second is exact in binary, so the timestamp can be compared without a tolerance
  // after its trip through the peer.
  EXPECT_EQ(rows[0].timestamp, 1700000000.25);
  EXPECT_EQ(rows[0].interface_name, "TCPInterface[peer]");
  // This is the request as Python decoded and printed it, so it checks the bytes sent and not just
  // the client's view. An absent hop limit arrives as None.
  EXPECT_NE(f.rest_of_output().find("request {'get': 'path_table', 'max_hops': None}"), std::string::npos)
      << f.daemon.text;
  EXPECT_EQ(f.actor.second.len(), 0u) << "a client's query never reaches its own actor";
}

TEST(ClientQuery, ForcedBitrateRaisesTheFirstHopAnswerOverTcp) {
  ClientFixture f;
  ASSERT_TRUE(f.start("canned", "tcp", unique_instance("hop"), "first_hop_timeout"));
  // Has to be set before ask(), which copies the handle.
  f.handle.config.force_shared_instance_bitrate = 8000;
  auto task = f.ask(TransportQuery::FirstHopTimeout{dest_of(0)});
  auto r = f.finish(task);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::get<TransportQueryResponse::OptionalFloat>(r->value).value, std::optional<double>(6.5));
}

// The exchange itself works here, so the failure must be told apart from an unreachable daemon: it
// is an Rpc error that carries the daemon's text unchanged.
TEST(ClientQuery, TheDaemonsErrorTextIsAnRpcError) {
  ClientFixture f;
  ASSERT_TRUE(f.start("canned", "unix", unique_instance("err"), "error"));
  auto task = f.ask(TransportQuery::DropPath{dest_of(5)});
  auto r = f.finish(task);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<node::ControlError::Rpc>()) << r.error().message();
  EXPECT_EQ(r.error().get_if<node::ControlError::Rpc>()->text, "destination not found");
}

TEST(ClientQuery, AWrongKeyIsAnAuthenticationFailure) {
  ClientFixture f;
  // The peer holds kKey and the client "other", so the exchange fails on the key and the canned
  // answer plays no part.
  ASSERT_TRUE(f.start("canned", "unix", unique_instance("key"), "path_table", Bytes{'o', 't', 'h', 'e', 'r'}));
  auto task = f.ask(TransportQuery::GetLinkCount{});
  auto r = f.finish(task);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<node::ControlError::AuthenticationFailed>()) << r.error().message();
}

TEST(ClientQuery, ASilentDaemonTimesOutExactlyFiveSecondsAfterTheQueryBegan) {
  ClientFixture f;
  ASSERT_TRUE(f.start("silent", "unix", unique_instance("silent")));
  // Taken before the query starts, so that the difference below covers the whole query.
  const auto began = f.rt.manual_clock().now();
  auto task = f.ask(TransportQuery::GetLinkCount{});
  // Virtual time stands still until the daemon has read the request and gone quiet.
  auto quiet = f.rt.spawn(read_until(&f.daemon, "silent\n"));
  ASSERT_TRUE(f.rt.run_until([&] { return quiet.is_finished(); }, 0s)) << f.daemon.text;
  EXPECT_TRUE(quiet.join_blocking().value());
  // Still waiting, which proves that the failure below comes from the clock and not from the
  // connection.
  EXPECT_FALSE(task.is_finished());
  // Without the 0s limit virtual time may now move on to the next timer, so five seconds pass
  // without a real wait.
  EXPECT_TRUE(f.rt.run_until([&] { return task.is_finished(); }));
  auto r = task.join_blocking().value();
  EXPECT_EQ(f.rt.manual_clock().now() - began, 5s);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<node::ControlError::Timeout>()) << r.error().message();
  EXPECT_EQ(r.error().get_if<node::ControlError::Timeout>()->limit, 5s);
  // The earlier reader was joined above, so this is again the sole coroutine reading the daemon's
  // output.
  EXPECT_TRUE(f.rt.block_on(read_until(&f.daemon, "closed\n"))) << "the connection closed with the query";
}

TEST(ClientQuery, NoControlFormOrNoKeyFailsWithoutConnecting) {
  Runtime rt(Runtime::Deterministic{.seed = 10});
  auto [tx, rx] = platform::mpsc::channel<TransportMessage>(4).value();
  node::CorvaneHandle client = make_handle(tx, rt.clock(), node::InstanceMode::Client);
  // A port nothing listens on would fail differently: these never get as far as connecting.
  client.config.shared_instance_type = config::SharedInstanceType::Tcp;
  // If the client did try to connect, the refusal would show as an error other than Unsupported in
  // the first query.
  client.config.instance_control_port = 1;
  client.config.rpc_key = config::RpcKey(kKey);
  auto ask = [&](node::CorvaneHandle h, TransportQuery q) {
    return rt.block_on([](node::CorvaneHandle h, TransportQuery q) -> asio::awaitable<node::TransportQueryResult> {
      co_return co_await h.query_control_result(std::move(q));
    }(std::move(h), std::move(q)));
  };
  // The key is still set here, so the refusal can only come from the query having no control form.
  auto unsupported = ask(client, TransportQuery::DropPathTable{});
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_TRUE(unsupported.error().is<node::ControlError::Unsupported>());
  // GetLinkCount does have a control form, as the silent daemon test shows, so taking the key away
  // is what makes it fail.
  client.config.rpc_key.reset();
  auto keyless = ask(client, TransportQuery::GetLinkCount{});
  ASSERT_FALSE(keyless.has_value());
  EXPECT_TRUE(keyless.error().is<node::ControlError::Unavailable>());

  // On a shared instance the same query goes to the routing actor.
  node::CorvaneHandle shared = make_handle(tx, rt.clock(), node::InstanceMode::Shared);
  // Must be spawned before ask(), which blocks until a reply comes. It borrows rx through a
  // pointer, so it is joined before rx goes out of scope.
  auto actor = rt.spawn([](platform::mpsc::Receiver<TransportMessage>* rx) -> asio::awaitable<bool> {
    auto m = co_await rx->recv();
    auto* rpc = std::get_if<TransportMessage::Rpc>(&m->value);
    if (rpc == nullptr || !std::holds_alternative<TransportQuery::DropPathTable>(rpc->query.value)) co_return false;
    (void)std::move(rpc->reply).send(TransportQueryResponse::Done{});
    co_return true;
  }(&rx));
  // The same query that a client had to refuse succeeds here, because a shared instance answers it
  // through its actor.
  auto done = ask(shared, TransportQuery::DropPathTable{});
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_TRUE(done->is<TransportQueryResponse::Done>());
  EXPECT_TRUE(actor.join_blocking().value());
}

}  // namespace
}  // namespace cvn::control::control_query_test
