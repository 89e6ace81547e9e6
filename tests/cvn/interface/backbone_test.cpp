// Backbone client and server interfaces on loopback, and fast-flap admission on a manual clock.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cvn/interface/backbone.hpp"
#include "cvn/interface/fast_flap.hpp"
#include "cvn/interface/hdlc.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/interface.hpp"

namespace cvn::interface::backbone_test {
namespace {

using namespace std::chrono_literals;
using platform::IpAddr;
using platform::Runtime;

using Fixture = test::InterfaceFixture;

// For literals that are known to parse: the result is unwrapped with value() and no check, so a
// mistyped address ends the test at this point.
IpAddr ip(const char* text) { return IpAddr::parse(text).value(); }

// ---- fast-flap admission ----

struct FlapRig {
  platform::ManualClock clock;
  std::shared_ptr<FastFlapTable> table = std::make_shared<FastFlapTable>();
  // Has to stay below clock and table, because members are initialised in declaration order and
  // this initializer uses both. Time moved through clock is what the admission decisions see.
  FastFlapRuntime runtime{clock, table};

  // One admitted connection from `from` that lasts `lasting`; false when it was refused.
  bool connection(const IpAddr& from, const FastFlapSettings& s, platform::Duration lasting) {
    // The connection's length is just the clock time between admit() and record_disconnect(), so
    // the advance has to sit between the two calls. A refused peer returns early and leaves the
    // clock where it was.
    auto c = runtime.admit(from, s);
    if (!c) return false;
    clock.advance(lasting);
    c->record_disconnect();
    return true;
  }
  // Gives the flap count carried by the refusal, or nullopt when the peer was admitted. An
  // admission made here is dropped without record_disconnect(), so the probe itself adds no flap.
  std::optional<std::uint64_t> refused_with(const IpAddr& from, const FastFlapSettings& s) {
    auto c = runtime.admit(from, s);
    if (c) return std::nullopt;
    return c.error().flaps;
  }
};

// Pins the edges of the block. Six one-second connections make six flaps, one more than the
// default grace of five. At exactly 12h after the sixth flap the peer is still refused, and 1ns
// later it is admitted.
TEST(FastFlap, SixShortConnectionsBlockTheSeventhForTheBlockTime) {
  FlapRig r;
  const FastFlapSettings s;
  const IpAddr peer = ip("203.0.113.7");
  // Successive flaps are 1h 1s apart, far less than the 12h block time, so none expires before the
  // next and the count climbs from 1 to 6. The extra hour after the sixth is why only 12h - 1h is
  // added further down.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(r.connection(peer, s, 1s)) << "connection " << i;
    r.clock.advance(1h);  // well within the block time of the previous flap
  }
  EXPECT_EQ(r.table->entry(peer)->flaps, 6u);
  EXPECT_EQ(r.refused_with(peer, s), std::optional<std::uint64_t>(6));
  EXPECT_EQ(r.runtime.blocked_count(s), 1u);
  // Refusals are not recorded and do not extend the block.
  r.clock.advance(12h - 1h);  // exactly the block time after the sixth flap
  EXPECT_EQ(r.refused_with(peer, s), std::optional<std::uint64_t>(6));
  r.clock.advance(1ns);
  EXPECT_TRUE(r.runtime.admit(peer, s).has_value());
  // Admitting the peer after its block has run out also removes its entry, so a later flap starts
  // again from one instead of continuing at seven.
  EXPECT_FALSE(r.table->entry(peer).has_value());
  EXPECT_EQ(r.runtime.blocked_count(s), 0u);
  // Another address is never affected.
  EXPECT_TRUE(r.runtime.admit(ip("203.0.113.8"), s).has_value());
}

TEST(FastFlap, ThresholdGraceAndOffSwitch) {
  // Each case plays a number of equal connections from one address, then checks the tracked count
  // and whether one more connection gets in.
  struct Case {
    const char* name;
    FastFlapSettings settings;
    int connections;
    platform::Duration lasting;
    std::uint64_t tracked_flaps;  // 0: no entry
    bool next_admitted;
  };
  // The rule behind the cases is that a peer is refused once flaps exceed the grace. With the
  // default of 5, five flaps still admit and six refuse; with grace 0 a single flap is enough,
  // since 1 > 0. A connection is a flap only when it lasts strictly less than 20s.
  FastFlapSettings grace0;
  grace0.fast_flapping_grace = 0;
  FastFlapSettings off;
  off.block_fast_flapping = false;
  const std::vector<Case> cases = {
      {"lasting exactly the threshold is no flap", {}, 6, 20s, 0, true},
      {"just under the threshold is a flap", {}, 1, 19'999ms, 1, true},
      {"five flaps are within the grace", {}, 5, 1s, 5, true},
      {"six flaps are over it", {}, 6, 1s, 6, false},
      {"grace 0: one flap blocks", grace0, 1, 1s, 1, false},
      {"off: nothing tracked, nothing refused", off, 6, 1s, 0, true},
  };
  for (const auto& c : cases) {
    FlapRig r;
    const IpAddr peer = ip("2001:db8::5");
    for (int i = 0; i < c.connections; ++i) ASSERT_TRUE(r.connection(peer, c.settings, c.lasting)) << c.name;
    const auto e = r.table->entry(peer);
    // An absent entry reads as 0 here, which lets the untracked cases share one comparison with
    // the tracked ones.
    EXPECT_EQ(e ? e->flaps : 0, c.tracked_flaps) << c.name;
    EXPECT_EQ(r.runtime.admit(peer, c.settings).has_value(), c.next_admitted) << c.name;
    EXPECT_EQ(r.runtime.blocked_count(c.settings), c.next_admitted ? 0u : 1u) << c.name;
  }
}

// One second is short enough to count as a flap, so a repeated call that got through would raise
// the count. Three calls, one of them on a copy, must leave it at 1.
TEST(FastFlap, ADisconnectIsRecordedOnce) {
  FlapRig r;
  const FastFlapSettings s;
  auto c = r.runtime.admit(ip("198.51.100.1"), s);
  ASSERT_TRUE(c.has_value());
  r.clock.advance(1s);
  c->record_disconnect();
  c->record_disconnect();
  auto copy = *c;  // a copy carries the recorded marker too
  copy.record_disconnect();
  EXPECT_EQ(r.table->entry(ip("198.51.100.1"))->flaps, 1u);
}

TEST(FastFlap, AnIpv6PeerIsOneKeyAcrossItsSlash64) {
  FlapRig r;
  const FastFlapSettings s;
  // Six flaps, each from another address of one /64: one entry, and the whole /64 is refused.
  for (int i = 1; i <= 6; ++i) {
    // Only the lower 64 bits change. For i = 1 the text is 2001:db8:7:9:1003::1 and for i = 6 it
    // is 2001:db8:7:9:6012::6, so the first four groups, which form the /64, stay the same.
    const IpAddr from = ip(fmt::format("2001:db8:7:9:{:x}::{}", i * 4099, i).c_str());
    ASSERT_TRUE(r.connection(from, s, 1s)) << i;
  }
  EXPECT_EQ(r.table->size(), 1u);
  EXPECT_EQ(r.refused_with(ip("2001:db8:7:9:ffff:ffff:ffff:ffff"), s), std::optional<std::uint64_t>(6));
  EXPECT_TRUE(r.runtime.admit(ip("2001:db8:7:a::1"), s).has_value());  // the next /64 is another peer
  // An IPv4 peer seen through an IPv6 socket is the same peer as seen through an IPv4 one.
  ASSERT_TRUE(r.connection(ip("::ffff:198.51.100.9"), s, 1s));
  // The flap was recorded under the mapped address and is looked up under the plain IPv4 one, so
  // this passes only if both are reduced to the same key.
  EXPECT_EQ(r.table->entry(ip("198.51.100.9"))->flaps, 1u);
}

// Every link shares fe80::/64: link-local peers are tracked by address and device, so one
// flapping neighbour blocks neither its other neighbours nor itself on another device.
TEST(FastFlap, LinkLocalPeersAreKeyedByAddressAndScope) {
  FlapRig r;
  const FastFlapSettings s;
  // The last argument is the scope, which names the device. These checks need the SocketAddr form
  // of admit(), since a bare IpAddr has no scope to tell two devices apart.
  const platform::SocketAddr flapper(ip("fe80::1"), 4000, 3);
  for (int i = 0; i < 6; ++i) {
    auto c = r.runtime.admit(flapper, s);
    ASSERT_TRUE(c.has_value()) << i;
    r.clock.advance(1s);
    c->record_disconnect();
  }
  EXPECT_FALSE(r.runtime.admit(flapper, s).has_value());
  EXPECT_TRUE(r.runtime.admit(platform::SocketAddr(ip("fe80::2"), 4000, 3), s).has_value()) << "a neighbour";
  EXPECT_TRUE(r.runtime.admit(platform::SocketAddr(ip("fe80::1"), 4000, 4), s).has_value()) << "another device";
  // A lookup for a link-local peer needs the address and scope together; the /64 grouping used for
  // other IPv6 peers would merge the neighbours admitted above.
  EXPECT_EQ(r.table->entry(AddressKey{ip("fe80::1"), 3})->flaps, 6u);
}

TEST(FastFlap, FullTableAdmitsButDoesNotTrackUntilEntriesExpire) {
  platform::log::MemorySink sink(platform::log::Level::Debug);
  FlapRig r;
  const FastFlapSettings s;
  // Fills the table directly through record_flap(), one flap per address, which is much shorter
  // than playing 4096 connections through admit().
  for (std::uint32_t i = 0; i < FastFlapTable::kCapacity; ++i) {
    // Spreads the index over the last three bytes so that no address repeats: i = 300 becomes
    // 10.0.1.44. A repeat would add a flap to an existing entry and leave the table short of
    // capacity.
    const auto b = std::array<std::uint8_t, 4>{10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                               static_cast<std::uint8_t>(i)};
    ASSERT_TRUE(r.table->record_flap(IpAddr::v4(b), r.clock.now(), s.fast_flapping_block_time));
    // Runs after the flap with index 99 is recorded, so exactly 100 entries (0 to 99) are an hour
    // older than the other 3996.
    if (i == 99) r.clock.advance(1h);  // the first hundred flapped an hour before the rest
  }
  ASSERT_EQ(r.table->size(), FastFlapTable::kCapacity);

  const IpAddr newcomer = ip("192.0.2.1");
  // A full table must not turn peers away: the connection is admitted, and only the recording of
  // its flap is declined, which leaves the log line checked below.
  ASSERT_TRUE(r.connection(newcomer, s, 1s));
  EXPECT_FALSE(r.table->entry(newcomer).has_value());
  const auto rec = sink.find("backbone fast-flap table is full; declining to track new IP");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->field("remote_ip"), "192.0.2.1");
  EXPECT_EQ(rec->field("capacity"), "4096");
  EXPECT_EQ(r.table->size(), FastFlapTable::kCapacity);

  // Once the first hundred are past the block time, the next flap prunes them and is tracked.
  r.clock.advance(12h - 1h);
  ASSERT_TRUE(r.connection(newcomer, s, 1s));
  EXPECT_EQ(r.table->entry(newcomer)->flaps, 1u);
  // By this flap the first hundred are 12h 2s old and get pruned, while the rest are 11h 2s old
  // and stay. With the newcomer added that makes 4096 - 100 + 1 = 3997.
  EXPECT_EQ(r.table->size(), FastFlapTable::kCapacity - 100 + 1);
}

// ---- server rig on the deterministic runtime ----

asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_server(
    BackboneServerConfig cfg, std::shared_ptr<std::atomic<std::uint64_t>> ids, transport::TransportMessageSender main,
    AcceptedSender accepted, FastFlapRuntime flap) {
  // The server takes interface id 1, which its children later report as their parent. The children
  // draw their own ids from the shared counter, so a test can read from it how many were handed
  // out.
  co_return co_await backbone::spawn_backbone_server_with_runtime(std::move(cfg), 1, std::move(ids), std::move(main),
                                                                  std::move(accepted), std::move(flap),
                                                                  Runtime::current()->clock());
}

asio::awaitable<platform::TcpStream> connect_to(std::string host_port) {
  auto s = co_await platform::TcpStream::connect(std::move(host_port));
  // The streamed error() is evaluated only when the check fails, so it is not called on a stream
  // that connected.
  EXPECT_TRUE(s.has_value()) << s.error().message();
  co_return std::move(*s);
}

// Works through a raw pointer, so the caller's stream must outlive the task. End of stream and a
// read error both come back as 0, which lets callers test for "the other side is gone" without
// telling the two apart.
asio::awaitable<std::size_t> read_some(platform::TcpStream* s, std::size_t max) {
  std::vector<std::uint8_t> buf(max);
  auto n = co_await s->read(buf);
  co_return n ? *n : 0;
}

asio::awaitable<void> write_all(platform::TcpStream* s, Bytes data) { (void)co_await s->write_all(data); }

// Runs a server on the fixture's runtime and stands in for the code that would receive its
// children. Member order matters: flap is built from f and table, and on destruction the handles
// go before the runtime in f, with the log sink last.
struct ServerRig {
  platform::log::MemorySink sink{platform::log::Level::Info};
  Fixture f;
  std::shared_ptr<FastFlapTable> table = std::make_shared<FastFlapTable>();
  FastFlapRuntime flap{f.rt.clock(), table};
  std::pair<AcceptedSender, AcceptedReceiver> accepted = platform::mpsc::channel<InterfaceHandle>(64).value();
  // Starts at 10 to keep child ids clear of the parent's 1 and the client ids used in this file.
  // The first child is therefore "client_10", and after six children the counter stands at 16.
  std::shared_ptr<std::atomic<std::uint64_t>> ids = std::make_shared<std::atomic<std::uint64_t>>(10);
  std::optional<InterfaceHandle> parent;
  std::deque<InterfaceHandle> children;  // stable references as it grows

  // Starts a server; `main` replaces the fixture's actor channel when given.
  std::uint16_t start(BackboneServerConfig cfg, std::optional<transport::TransportMessageSender> main = {}) {
    // Callers pass port 0, so the system picks a free one; the real port is known only after the
    // server has started and is read back from its log line.
    auto p = f.in_task(spawn_server(std::move(cfg), ids, main.value_or(f.main), accepted.first, flap));
    EXPECT_TRUE(p.has_value()) << p.error().message();
    parent = std::move(*p);
    return listening_addr().port();
  }
  // Scans the whole log and keeps the last match. Once a second server has started, this returns
  // that server's address and no longer the first one's.
  platform::SocketAddr listening_addr() const {
    std::optional<std::string> addr;
    for (const auto& rec : sink.records())
      if (rec.message == "backbone server listening") addr = rec.field("addr");
    return platform::SocketAddr::parse(addr.value()).value();
  }
  // Waits for the next accepted child and registers it as the pump would.
  InterfaceHandle& next_child(bool register_it = true) {
    const std::size_t want = children.size() + 1;
    EXPECT_TRUE(f.rt.run_until(
        [&] {
          // The condition has a side effect: each poll moves at most one handle out of the
          // channel. It stops as soon as the wanted count is reached, so further accepted children
          // stay queued for the next call.
          if (auto h = accepted.second.try_recv()) children.push_back(std::move(*h));
          return children.size() == want;
        },
        1ms));
    if (register_it) {
      EXPECT_TRUE(test::register_handle(f.main, children.back()));
    }
    return children.back();
  }
  transport::InterfaceInspectionSnapshot inspect() const { return parent->inspection(); }
  std::uint64_t clients() const { return inspect().connected_clients.value(); }
  // Also runs when a failed ASSERT leaves the test early, so the server and child tasks are
  // stopped on that path too. Handles the rig does not hold, such as a second server or a client,
  // must be aborted by the test.
  ~ServerRig() {
    if (parent) parent->task.abort();
    for (auto& c : children) c.task.abort();
  }
};

// Drives the admission rule through real sockets. Six connections of about a second each use up
// the grace, and the seventh is accepted by the system but closed by the server before a child
// exists.
TEST(BackboneServer, SeventhFastReconnectIsRefusedOnEveryServerAndCountedAsBlocked) {
  ServerRig rig;
  const std::uint16_t port = rig.start(BackboneServerConfig("bb", "127.0.0.1", 0));
  const std::string target = "127.0.0.1:" + std::to_string(port);
  for (std::size_t i = 0; i < 6; ++i) {
    auto peer = rig.f.in_task(connect_to(target));
    auto& child = rig.next_child();
    EXPECT_EQ(child.name, "bb/client_" + std::to_string(10 + i));
    EXPECT_EQ(rig.clients(), 1u);
    rig.f.rt.advance(1s);
    peer.close();
    // Waiting for the deregistration and then for idle lets the old child's teardown finish before
    // the next connection. Otherwise the client count could still include it, and the next flap
    // might not yet be on record.
    ASSERT_TRUE(rig.f.rt.run_until([&] { return rig.f.actor.deregistered.size() == i + 1; }, 1ms));
    rig.f.rt.run_until_idle();
    EXPECT_EQ(rig.clients(), 0u);
  }
  EXPECT_EQ(rig.inspect().blocked_addresses, std::optional<std::uint64_t>(1));

  auto refused = rig.f.in_task(connect_to(target));
  ASSERT_TRUE(rig.f.rt.run_until(
      [&] { return rig.sink.count("backbone: rejecting fast-flapping connection") == 1; }, 1ms));
  const auto rec = rig.sink.find("backbone: rejecting fast-flapping connection");
  EXPECT_EQ(rec->level, platform::log::Level::Warn);
  EXPECT_EQ(rec->field("remote_ip"), "127.0.0.1");
  EXPECT_EQ(rec->field("flaps"), "6");
  EXPECT_EQ(rig.f.in_task(read_some(&refused, 16)), 0u);  // closed without a child
  EXPECT_EQ(rig.ids->load(), 16u);                          // no id consumed
  EXPECT_EQ(rig.accepted.second.len(), 0u);

  // A second server of the process shares the table.
  auto [acc2_tx, acc2_rx] = platform::mpsc::channel<InterfaceHandle>(kAcceptedChannelCapacity).value();
  auto ids2 = std::make_shared<std::atomic<std::uint64_t>>(100);
  // Passes the same flap runtime but its own id counter and accepted channel, so a refusal here
  // can come only from the shared table, and an unwanted child would show in ids2 or acc2_rx.
  auto second = rig.f.in_task(spawn_server(BackboneServerConfig("bb2", "127.0.0.1", 0), ids2, rig.f.main, acc2_tx, rig.flap));
  ASSERT_TRUE(second.has_value());
  auto refused2 = rig.f.in_task(connect_to("127.0.0.1:" + std::to_string(rig.listening_addr().port())));
  ASSERT_TRUE(rig.f.rt.run_until(
      [&] { return rig.sink.count("backbone: rejecting fast-flapping connection") == 2; }, 1ms));
  EXPECT_EQ(ids2->load(), 100u);
  EXPECT_EQ(acc2_rx.len(), 0u);

  // A refused peer that keeps coming back is refused every time; the first server's warnings are
  // thinned (its refusals 1 to 4, 8 and 16 of 21 are written).
  for (int i = 0; i < 20; ++i) {
    auto again = rig.f.in_task(connect_to(target));
    // Reading until the close makes the rounds strictly sequential: a refusal has been carried out
    // before the next connection is opened.
    EXPECT_EQ(rig.f.in_task(read_some(&again, 16)), 0u);
  }
  // Six warnings come from the first server and one from the second. The thinning is counted per
  // server: a single count over all 22 refusals would also write numbers 1 to 4, 8 and 16, and
  // give 6 instead of 7.
  EXPECT_EQ(rig.sink.count("backbone: rejecting fast-flapping connection"), 7u);
  EXPECT_EQ(rig.ids->load(), 16u);
  second->task.abort();
}

TEST(BackboneServer, ListenOnAnyIpv6TakesBothFamilies) {
  ServerRig rig;
  const std::uint16_t port = rig.start(BackboneServerConfig("bb", "::", 0));
  EXPECT_EQ(rig.listening_addr().to_string(), "[::]:" + std::to_string(port));
  auto v4 = rig.f.in_task(connect_to("127.0.0.1:" + std::to_string(port)));
  // Taking each child before opening the next connection is what ties a to the IPv4 peer and b to
  // the IPv6 peer. The expected order of the logged peers depends on the same sequence.
  auto& a = rig.next_child();
  auto v6 = rig.f.in_task(connect_to("[::1]:" + std::to_string(port)));
  auto& b = rig.next_child();
  EXPECT_EQ(rig.clients(), 2u);

  // Admission keys on the peer as the system reports it: IPv4 peers arrive in mapped form.
  std::vector<IpAddr> peers;
  for (const auto& rec : rig.sink.records()) {
    if (rec.message == "backbone: accepted connection") {
      peers.push_back(platform::SocketAddr::parse(rec.field("peer").value()).value().ip());
    }
  }
  const IpAddr mapped = IpAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1});
  EXPECT_EQ(peers, (std::vector<IpAddr>{mapped, ip("::1")}));

  // The payloads differ so that a packet delivered under the wrong child's id would show. They are
  // framed by hand because the peers here are plain TCP streams.
  rig.f.in_task(write_all(&v4, hdlc::frame(Bytes{0x04})));
  rig.f.in_task(write_all(&v6, hdlc::frame(Bytes{0x06})));
  ASSERT_TRUE(rig.f.rt.run_until([&] { return rig.f.actor.inbound.size() == 2; }, 1ms));
  EXPECT_EQ(rig.f.actor.packets_of(a.interface_id), (std::vector<Bytes>{{0x04}}));
  EXPECT_EQ(rig.f.actor.packets_of(b.interface_id), (std::vector<Bytes>{{0x06}}));
}

TEST(BackboneServer, ListenAddressTexts) {
  platform::log::MemorySink sink(platform::log::Level::Info);
  struct Case {
    const char* listen_ip;
    std::optional<std::string> device;
    const char* bound;
  };
  for (const auto& c : std::vector<Case>{
           {"0.0.0.0", std::nullopt, "0.0.0.0:4242"},
           {"::", std::nullopt, "[::]:4242"},
           {"[::1]", std::nullopt, "[::1]:4242"},
           {"::ffff:10.0.0.1", std::nullopt, "[::ffff:10.0.0.1]:4242"},
           {"127.0.0.1", "cvn-no-dev0", "127.0.0.1:4242"},
       }) {
    BackboneServerConfig cfg("bb", c.listen_ip, 4242);
    cfg.device = c.device;
    // Nothing is bound; only the text is checked. IPv6 hosts get brackets before the port, a host
    // already in brackets does not get a second pair, and a mapped address keeps its IPv6 form
    // instead of becoming 10.0.0.1.
    EXPECT_EQ(backbone::listen_address_text(backbone::resolve_listen_addr(cfg), cfg.listen_port), c.bound);
  }
  const auto rec = sink.find("backbone: device lookup failed, falling back to listen_ip");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->field("device"), "cvn-no-dev0");
  EXPECT_EQ(rec->field("listen_ip"), "127.0.0.1");
  // One line for five cases: only the case that names a device does a lookup that can fail, and it
  // falls back to its listen_ip.
  EXPECT_EQ(sink.count("backbone: device lookup failed, falling back to listen_ip"), 1u);
}

TEST(BackboneServer, ParentCarriesNothingAndDropsWhatIsQueued) {
  ServerRig rig;
  rig.start(BackboneServerConfig("bb", "127.0.0.1", 0));
  auto& p = *rig.parent;
  EXPECT_EQ(p.bitrate, 1'000'000'000u);
  EXPECT_EQ(p.mtu, 500u);
  EXPECT_FALSE(p.allows_outbound);
  EXPECT_FALSE(p.packet_capacity.link_mtu_growth);
  EXPECT_TRUE(p.online->load());
  // Going idle after each send lets the parent take the packet before the next one is queued, and
  // each of the three leaves its own log line. Dropped packets must not count as sent, hence
  // tx_bytes stays 0.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.outbound_queue.try_send(make_shared_bytes(Bytes{0x01})));
    rig.f.rt.run_until_idle();
  }
  EXPECT_EQ(rig.sink.count("backbone listener tx received unexpected outbound data; dropping"), 3u);
  EXPECT_EQ(p.tx_bytes->load(), 0u);
  BackboneServerConfig off("bb-off", "127.0.0.1", 0);
  off.block_fast_flapping = false;
  ServerRig rig_off;
  rig_off.start(off);
  // With blocking off the field is still present and reads 0, so a reader of the snapshot need not
  // handle a missing value.
  EXPECT_EQ(rig_off.inspect().blocked_addresses, std::optional<std::uint64_t>(0));
  EXPECT_EQ(rig_off.inspect().connected_clients, std::optional<std::uint64_t>(0));
}

// A child can end in several ways, and each must release its place in the client count. Only ends
// seen on the connection itself, a close or a reset, make the child deregister with the routing
// actor.
TEST(BackboneServer, ClientCountReturnsToZeroAfterEveryKindOfEnd) {
  enum class End { PeerClose, PeerReset, LocalAbort, ActorGone, RegistryClosed };
  struct Case {
    const char* name;
    End end;
    const char* logged;  // the line the end leaves, if any
    bool deregisters;
  };
  for (const auto& c : std::vector<Case>{
           {"peer close", End::PeerClose, "backbone read: EOF", true},
           {"read error (reset)", End::PeerReset, "backbone read error", true},
           {"local teardown", End::LocalAbort, nullptr, false},
           {"routing actor gone", End::ActorGone, "transport channel closed", false},
           {"registry closed", End::RegistryClosed, "backbone handle registry closed", false},
       }) {
    SCOPED_TRACE(c.name);
    ServerRig rig;
    auto gone = platform::mpsc::channel<transport::TransportMessage>(4).value();
    // Moving the receiver into a block-local variable destroys it at the closing brace, which
    // closes the channel. This happens before the server starts, so its very first send to the
    // actor finds nobody there.
    if (c.end == End::ActorGone) { auto drop = std::move(gone.second); }
    // Closes the accepted channel in the same way. The server then fails when it tries to hand
    // over its first child, and next_child() must not be used for this case.
    if (c.end == End::RegistryClosed) { auto drop = std::move(rig.accepted.second); }
    const std::uint16_t port = rig.start(BackboneServerConfig("bb", "127.0.0.1", 0),
                                         c.end == End::ActorGone ? std::optional(gone.first) : std::nullopt);
    { auto drop = std::move(gone.first); }
    auto peer = rig.f.in_task(connect_to("127.0.0.1:" + std::to_string(port)));
    InterfaceHandle* child = nullptr;
    if (c.end != End::RegistryClosed) {
      child = &rig.next_child(c.end != End::ActorGone);
      EXPECT_EQ(rig.clients(), 1u);
    }
    switch (c.end) {
      case End::PeerClose: peer.close(); break;
      case End::PeerReset:
        // Closing with unread bytes resets the connection.
        ASSERT_TRUE(child->outbound_queue.try_send(make_shared_bytes(Bytes{1, 2, 3, 4})));
        // Reading one byte shows that the frame has arrived and leaves the rest unread, since the
        // frame of a four-byte packet is longer than that. The close below needs those unread
        // bytes to become a reset.
        EXPECT_EQ(rig.f.in_task(read_some(&peer, 1)), 1u);
        peer.close();
        break;
      case End::LocalAbort: child->task.abort(); break;
      // The child notices that the actor is gone only when it has something to deliver, so the
      // peer has to send a packet to trigger this end.
      case End::ActorGone: rig.f.in_task(write_all(&peer, hdlc::frame(Bytes{0x01}))); break;
      case End::RegistryClosed: break;
    }
    // When the registry is closed the count may be back at 0 while the parent is still stopping,
    // so that case also waits for the parent's task to finish.
    ASSERT_TRUE(rig.f.rt.run_until(
        [&] { return rig.clients() == 0 && (c.end != End::RegistryClosed || rig.parent->task.is_finished()); }, 1ms));
    if (c.logged) {
      EXPECT_EQ(rig.sink.count(c.logged), 1u);
    }
    EXPECT_EQ(rig.f.actor.deregistered,
              c.deregisters ? std::vector<std::uint64_t>{10} : std::vector<std::uint64_t>{});
    if (child && c.end != End::LocalAbort) {
      EXPECT_FALSE(child->online->load());
    }
    if (c.end == End::RegistryClosed) {
      EXPECT_FALSE(rig.parent->online->load());
      EXPECT_EQ(rig.f.in_task(read_some(&peer, 16)), 0u);  // the child went with its connection
      EXPECT_EQ(rig.ids->load(), 11u);                     // its id stays consumed
    }
  }
}

// ---- client ----

asio::awaitable<InterfaceHandle> spawn_client(BackboneClientConfig cfg, std::uint64_t id,
                                              transport::TransportMessageSender main) {
  // The spawn call itself is not awaited. It sits in a coroutine so that Runtime::current() is
  // read from inside a task on the fixture's runtime.
  co_return backbone::spawn_backbone_client(std::move(cfg), id, std::move(main), Runtime::current()->clock());
}

// Client and server report to the same actor, so the directions are told apart by interface id:
// packets going up arrive under the child's id, packets coming down under the client's id 3.
TEST(Backbone, PacketsCrossAClientServerPairBothWays) {
  ServerRig rig;
  const std::uint16_t port = rig.start(BackboneServerConfig("bb", "127.0.0.1", 0));
  auto client = rig.f.in_task(spawn_client(BackboneClientConfig("up", "127.0.0.1", port), 3, rig.f.main));
  EXPECT_EQ(client.mtu, 16384u);
  EXPECT_EQ(client.packet_capacity.clear_mtu, 16384u);
  EXPECT_EQ(client.packet_capacity.wire_mtu, 262144u);
  EXPECT_EQ(client.bitrate, 100'000'000u);
  ASSERT_TRUE(test::register_handle(rig.f.main, client));
  auto& child = rig.next_child();
  EXPECT_EQ(child.mtu, 16384u);
  EXPECT_EQ(child.parent_interface_id, std::optional<std::uint64_t>(1));
  ASSERT_TRUE(rig.f.rt.run_until([&] { return client.online->load(); }, 1ms));

  // 0x7E and 0x7D are the HDLC flag and escape bytes, so they must be escaped inside a frame. A
  // full 16384-byte packet made only of them is the worst case, roughly doubling on the wire, and
  // must still cross unchanged.
  std::vector<Bytes> up = {Bytes{0x7E, 0x7D, 0x00}, Bytes(16384, 0x7E), Bytes{0x42}};
  std::vector<Bytes> down = {Bytes(16384, 0x7D), Bytes{0x01, 0x02}};
  std::uint64_t up_wire = 0;
  std::uint64_t down_wire = 0;
  for (const auto& p : up) {
    ASSERT_TRUE(client.outbound_queue.try_send(make_shared_bytes(p)));
    up_wire += hdlc::frame(p).size();
  }
  for (const auto& p : down) {
    ASSERT_TRUE(child.outbound_queue.try_send(make_shared_bytes(p)));
    down_wire += hdlc::frame(p).size();
  }
  ASSERT_TRUE(rig.f.rt.run_until([&] { return rig.f.actor.inbound.size() == up.size() + down.size(); }, 1ms));
  EXPECT_EQ(rig.f.actor.packets_of(child.interface_id), up);
  EXPECT_EQ(rig.f.actor.packets_of(3), down);
  // Both ends count bytes on the wire, framing included.
  EXPECT_EQ(client.tx_bytes->load(), up_wire);
  EXPECT_EQ(child.rx_bytes->load(), up_wire);
  EXPECT_EQ(child.tx_bytes->load(), down_wire);
  EXPECT_EQ(client.rx_bytes->load(), down_wire);
  // The rig knows only its parent and children, so the client has to be stopped here.
  client.task.abort();
}

std::size_t connect_failures(const platform::log::MemorySink& sink) { return sink.count("backbone connect failed"); }

TEST(BackboneClient, GiveUpRule) {
  struct Case {
    std::optional<std::uint64_t> max_tries;
    // Limits of 0 and 1 both mean a single attempt, because the first connect is made in any case;
    // an absent limit means retrying without end.
    std::size_t attempts_before_give_up;  // 0: never gives up
  };
  for (const auto& c : std::vector<Case>{{0, 1}, {1, 1}, {3, 3}, {std::nullopt, 0}}) {
    SCOPED_TRACE(c.max_tries ? std::to_string(*c.max_tries) : "absent");
    platform::log::MemorySink sink(platform::log::Level::Info);
    Fixture f;
    // Nobody listens on this port, so connects are refused at once and only the retry delay takes
    // up clock time.
    const std::uint16_t port = f.in_task(test::free_tcp_port());
    BackboneClientConfig cfg("up", "127.0.0.1", port);
    cfg.max_reconnect_tries = c.max_tries;
    auto h = f.in_task(spawn_client(cfg, 5, f.main));
    ASSERT_TRUE(test::register_handle(f.main, h));
    f.rt.run_until_idle();
    // One attempt now and one every 5 seconds after.
    for (std::size_t attempt = 1; attempt <= 5; ++attempt) {
      EXPECT_EQ(connect_failures(sink), attempt);
      if (attempt == c.attempts_before_give_up) break;
      // Stopping 1ms short of the delay shows that no attempt comes early, and the last
      // millisecond then triggers it. With a limit of 3 the attempts fall at 0s, 5s and 10s, and
      // the loop ends there.
      f.rt.advance(5s - 1ms);
      EXPECT_EQ(connect_failures(sink), attempt);
      f.rt.advance(1ms);
    }
    f.rt.run_until_idle();
    if (c.attempts_before_give_up != 0) {
      EXPECT_EQ(f.actor.deregistered, (std::vector<std::uint64_t>{5}));
      EXPECT_TRUE(h.task.is_finished());
      // A client still retrying would fit twelve more attempts into this minute, so an unchanged
      // count shows that it has really stopped.
      f.rt.advance(60s);
      EXPECT_EQ(connect_failures(sink), c.attempts_before_give_up);
    } else {
      EXPECT_TRUE(f.actor.deregistered.empty());
      h.task.abort();
    }
    // No connection was ever made here, so the line written after losing one must not appear.
    EXPECT_EQ(sink.count("backbone: reconnecting in 5s"), 0u);
  }
}

// Held by pointer so that the address given to the accepting coroutines stays fixed, and so that a
// test can close the listener at a chosen moment with reset().
asio::awaitable<std::unique_ptr<platform::TcpListener>> listen_on(std::uint16_t port) {
  auto l = co_await platform::TcpListener::bind("127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(l.has_value());
  co_return std::make_unique<platform::TcpListener>(std::move(*l));
}

asio::awaitable<platform::TcpStream> accept_one(platform::TcpListener* l) {
  auto s = co_await l->accept();
  co_return std::move(*s);
}

asio::awaitable<void> accept_and_close(platform::TcpListener* l, std::size_t* closed) {
  for (;;) {
    auto s = co_await l->accept();
    if (!s) co_return;
    s->close();
    ++*closed;
  }
}

// A server refusing at once (as a fast-flap refusal does) uses up the tries like a refused connect.
TEST(BackboneClient, ConnectionsClosedAtOnceCountAsFailedTries) {
  platform::log::MemorySink sink(platform::log::Level::Info);
  Fixture f;
  const std::uint16_t port = f.in_task(test::free_tcp_port());
  auto listener = f.in_task(listen_on(port));
  std::size_t closed = 0;
  auto refuser = f.rt.spawn(accept_and_close(listener.get(), &closed));
  BackboneClientConfig cfg("up", "127.0.0.1", port);
  cfg.max_reconnect_tries = 3;
  auto h = f.in_task(spawn_client(cfg, 6, f.main));
  ASSERT_TRUE(test::register_handle(f.main, h));
  // The connects succeed, but the server closes them at once, so they do not restart the count.
  // Tries at 0s, 5s and 10s use up the limit of 3, and no delay is added after the last because no
  // further try is due.
  for (std::size_t tries = 1; tries <= 3; ++tries) {
    ASSERT_TRUE(f.rt.run_until([&] { return sink.count("backbone read: EOF") == tries; }, 1ms)) << tries;
    f.rt.run_until_idle();
    if (tries < 3) f.rt.advance(5s);
  }
  f.rt.run_until_idle();
  EXPECT_EQ(f.actor.deregistered, (std::vector<std::uint64_t>{6}));
  EXPECT_TRUE(h.task.is_finished());
  f.rt.advance(60s);
  EXPECT_EQ(closed, 3u);
  refuser.abort();
  f.rt.run_until_idle();  // the refuser unwinds before its listener goes
}

TEST(BackboneClient, AConnectRestartsTheCountAndQueuedPacketsWaitForIt) {
  platform::log::MemorySink sink(platform::log::Level::Info);
  Fixture f;
  const std::uint16_t port = f.in_task(test::free_tcp_port());
  BackboneClientConfig cfg("up", "127.0.0.1", port);
  cfg.max_reconnect_tries = 3;
  auto h = f.in_task(spawn_client(cfg, 6, f.main));
  ASSERT_TRUE(test::register_handle(f.main, h));
  f.rt.run_until_idle();
  f.rt.advance(5s);
  ASSERT_EQ(connect_failures(sink), 2u);
  // Queued while nobody listens; they go out on the next connection, in order.
  const std::vector<Bytes> queued = {Bytes{0x01}, Bytes{0x7E}, Bytes{0x03}};
  for (const auto& p : queued) ASSERT_TRUE(h.outbound_queue.try_send(make_shared_bytes(p)));

  // Two of the three tries have failed by now. The listener must be up before the clock moves,
  // because the attempt at 10s is the last one allowed.
  auto listener = f.in_task(listen_on(port));
  f.rt.advance(5s);
  auto server_side = f.in_task(accept_one(listener.get()));
  ASSERT_TRUE(f.rt.run_until([&] { return h.online->load(); }, 1ms));
  Bytes expected;
  for (const auto& p : queued) {
    const Bytes fr = hdlc::frame(p);
    expected.insert(expected.end(), fr.begin(), fr.end());
  }
  Bytes got;
  while (got.size() < expected.size()) {
    std::vector<std::uint8_t> buf(64);
    // Stream and buffer come in as parameters, which are copied into the coroutine's frame;
    // captures would live in the temporary lambda object instead. A read may return part of a
    // frame or several at once, so the loop gathers bytes until the expected total is there.
    auto n = f.in_task([](platform::TcpStream* s, std::vector<std::uint8_t>* b) -> asio::awaitable<std::size_t> {
      auto r = co_await s->read(*b);
      co_return r ? *r : 0;
    }(&server_side, &buf));
    // A read of 0 means the connection ended, and without this check the loop would never finish.
    ASSERT_GT(n, 0u);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  EXPECT_EQ(got, expected);

  // After a connection that lasted, the disconnect is the first failure of a new count.
  f.rt.advance(backbone::kLastingConnection);
  // The listener goes before the connection is closed; otherwise the client's next attempt could
  // succeed and restart the count again.
  listener.reset();
  server_side.close();
  // The lost connection is failure 1 of the new count, and the refused connects 5s and 10s later
  // are failures 2 and 3, after which the client gives up. With the two refusals from the start,
  // the connect failures in the log go from 2 to 3 to 4.
  ASSERT_TRUE(f.rt.run_until([&] { return sink.count("backbone: reconnecting in 5s") == 1; }, 1ms));
  EXPECT_FALSE(h.online->load());
  EXPECT_EQ(sink.count("backbone read: EOF"), 1u);
  f.rt.advance(5s);
  EXPECT_EQ(connect_failures(sink), 3u);
  EXPECT_TRUE(f.actor.deregistered.empty());
  f.rt.advance(5s);
  EXPECT_EQ(connect_failures(sink), 4u);
  f.rt.run_until_idle();
  EXPECT_EQ(f.actor.deregistered, (std::vector<std::uint64_t>{6}));
}

TEST(BackboneClient, ResolveTakesThePreferredFamilyElseTheFirst) {
  Fixture f;
  struct Case {
    const char* host;
    bool prefer_ipv6;
    const char* chosen;
  };
  // A literal host yields one address, so a preference for the other family cannot be met and the
  // only result is taken. The last case shows that brackets around the host are accepted and
  // appear once in the output.
  for (const auto& c : std::vector<Case>{{"127.0.0.1", true, "127.0.0.1:80"},
                                         {"::1", false, "[::1]:80"},
                                         {"[::1]", true, "[::1]:80"}}) {
    auto r = f.in_task(backbone::resolve_target(c.host, 80, c.prefer_ipv6));
    ASSERT_TRUE(r.has_value()) << c.host;
    EXPECT_EQ(r->to_string(), c.chosen);
  }
}

}  // namespace
}  // namespace cvn::interface::backbone_test
