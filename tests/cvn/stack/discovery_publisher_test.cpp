/*
 * Checks how announces for discoverable interfaces are prepared, dispatched, retried and repeated,
 * first over scripted channels on a clock the test moves, then over real sockets with a Python
 * peer. In the scripted half the publisher puts requests in a channel, the test takes them with
 * dispatched() and answers through the reply each one carries, and the publisher acts on that
 * answer at a later tick. The interface list, the stamper and the started flag live in the
 * handle's shared discovery state, so the first two must be set before publishing starts. The live
 * half reads the sent bytes back with Python scripts.
 */
#include "cvn/stack/discovery_publisher.hpp"

#include "../node/handle_fixture.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/node/discovery_runtime.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/discovery_stamper.hpp"
#include "cvn/transport/discovery/app_data.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/header.hpp"
#include "cvn/stack/startup.hpp"
#include "cvn/test/interface.hpp"
#include "cvn/test/support.hpp"
#include "cvn/platform/hex.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include <chrono>
#include <memory>
#include <vector>

namespace cvn::stack::discovery_publisher_test {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;
using platform::Runtime;
using transport::AnnounceDispatchRequest;
using transport::AnnounceDispatchResult;
using transport::TransportMessage;

// Settings of the one interface that the scripted tests announce.
transport::discovery::DiscoveryInterfaceConfig hill() {
  transport::discovery::DiscoveryInterfaceConfig c;
  c.interface_type = "TCPServerInterface";
  c.name = "Hill";
  c.reachable_on = "hill.example";
  c.port = 4242;
  // In seconds, and longer than the 60 s preparation period, so the first test can tell preparing
  // an announce from sending it.
  c.announce_interval = 150;
  c.stamp_value = 6;
  return c;
}

// A runtime with a scripted routing actor (its channel only collects) and a scripted dispatch
// channel the test answers by hand.
struct ScriptedPublisher {
  // First member, so the clock that the handle was built from outlives the handle.
  Runtime rt{Runtime::Deterministic{.seed = 110}};
  log::MemorySink sink{log::Level::Debug};
  // Optional so that a test can reset it, which closes the routing actor's channel from the
  // receiving end.
  std::optional<platform::mpsc::Receiver<TransportMessage>> actor_rx;
  platform::mpsc::Receiver<AnnounceDispatchRequest> dispatch_rx;
  // Has to stay below rt and actor_rx: its initialiser calls fresh_handle(), which uses both.
  node::CorvaneHandle handle;
  // Shared with the interface entry in the handle, so storing to it here is how a test takes the
  // interface on or off line. It starts offline.
  interface::SharedFlag online = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<test::CountingStamper> stamper = std::make_shared<test::CountingStamper>();

  ScriptedPublisher() : ScriptedPublisher(platform::mpsc::channel<AnnounceDispatchRequest>(16).value()) {}
  explicit ScriptedPublisher(std::pair<platform::mpsc::Sender<AnnounceDispatchRequest>,
                                       platform::mpsc::Receiver<AnnounceDispatchRequest>> dispatch)
      : dispatch_rx(std::move(dispatch.second)), handle(fresh_handle()) {
    handle.announce_dispatch = transport::AnnounceDispatchHandle(std::move(dispatch.first));
    auto locals = handle.discovery->local_interfaces.try_lock();
    (*locals)->push_back(node::LocalDiscoveryInterface{.config = hill(), .interface_id = 5, .online = online});
    auto slot = handle.discovery->stamper.try_lock();
    **slot = stamper;
  }

  // Also replaces actor_rx, so registrations() reads the new handle's channel from then on and the
  // previous channel loses its receiver.
  node::CorvaneHandle fresh_handle() {
    auto actor = platform::mpsc::channel<TransportMessage>(64).value();
    actor_rx.emplace(std::move(actor.second));
    return node::handle_fixture::make_handle(actor.first, rt.clock());
  }

  // Empties the channel, so a request is returned once. Keep the result while an answer is still
  // owed, because each request owns its reply sender and dropping it drops the reply.
  std::vector<AnnounceDispatchRequest> dispatched() {
    std::vector<AnnounceDispatchRequest> out;
    while (auto r = dispatch_rx.try_recv()) out.push_back(std::move(*r));
    return out;
  }
  // Counts the discovery registrations since the last call. It drains the channel and discards
  // other messages on the way, so a second call starts from zero.
  std::size_t registrations() {
    std::size_t n = 0;
    while (auto m = actor_rx->try_recv()) {
      if (const auto* r = std::get_if<TransportMessage::RegisterDestination>(&m->value)) {
        n += r->app_name == kDiscoveryDestinationName ? 1 : 0;
      }
    }
    return n;
  }
  bool publisher_started() { return **handle.discovery->publisher_started.try_lock(); }
  platform::Instant now() const { return rt.clock().now(); }
};

// Online flag, dispatch answers and their retries, the interval after an admission, and an
// interface that goes offline with a reply pending.
TEST(DiscoveryPublisher, AnnouncesOnceOnlineAndRetriesUntilAdmitted) {
  ScriptedPublisher p;
  p.rt.block_on(start_discovery_publishing(p.handle));
  p.rt.block_on(start_discovery_publishing(p.handle));
  p.rt.run_until_idle();
  EXPECT_EQ(p.registrations(), 1u) << "two starts, one publisher";
  EXPECT_TRUE(p.publisher_started());

  p.rt.advance(3s);
  EXPECT_TRUE(p.dispatched().empty()) << "offline interfaces are not registered";
  // No stamp is computed for an interface that has not been online yet.
  EXPECT_EQ(p.stamper->generate_calls.load(), 0);

  p.online->store(true);
  p.rt.advance(1s);
  auto first = p.dispatched();
  ASSERT_EQ(first.size(), 1u) << "announced on the tick that saw it online";
  // Worked out from the name and the identity, independently of the publisher, to compare with the
  // packet's header.
  const wire::DestHash dest =
      identity::Destination::hash_from_name_and_identity(kDiscoveryDestinationName, p.handle.identity->hash());
  auto header = wire::PacketHeader::unpack(first[0].packet);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->first.packet_type, wire::PacketType::Announce);
  EXPECT_EQ(header->first.dest_hash(), dest);
  EXPECT_FALSE(first[0].target_interface);
  // Exact equality works because the clock stands still between advances, at the tick that sent
  // the request.
  EXPECT_EQ(first[0].deadline, p.now() + 120s);
  // Copied now, because the requests are moved into pending just below.
  const Bytes packet = first[0].packet;

  // Not admitted: one debug line while the answer stays the same, and a new dispatch every tick.
  std::vector<AnnounceDispatchRequest> pending = std::move(first);
  // Each round answers the request in hand, steps one tick and takes the replacement, so the loop
  // ends with a fourth request still unanswered.
  for (int round = 0; round < 3; ++round) {
    (void)std::move(pending[0].reply).send(AnnounceDispatchResult::NoEligibleInterface);
    p.rt.advance(1s);
    pending = p.dispatched();
    ASSERT_EQ(pending.size(), 1u) << "round " << round;
    // Only the size is compared, so the bytes themselves may differ from one round to the next.
    EXPECT_EQ(pending[0].packet.size(), packet.size());
  }
  EXPECT_EQ(p.sink.count("discovery publication not admitted"), 1u);
  auto line = p.sink.find("discovery publication not admitted");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->field("result"), "NoEligibleInterface");
  EXPECT_EQ(line->field("interface_id"), "5");

  (void)std::move(pending[0].reply).send(AnnounceDispatchResult::Admitted);
  p.rt.advance(1s);
  // Read after the tick that picked up the answer, so the 150 s are measured from here.
  const platform::Instant admitted_at = p.now();
  EXPECT_TRUE(p.dispatched().empty());
  // Prepared every 60 s, but not due until 150 s after the admission.
  p.rt.advance(149s);
  EXPECT_TRUE(p.dispatched().empty()) << "no announce within the interval";
  std::vector<AnnounceDispatchRequest> next;
  // Steps one second at a time to find the sending tick. The bound of 300 s, twice the interval,
  // ends the loop if no announce ever comes, and the size check after it then fails.
  while (next.empty() && p.now() < admitted_at + 300s) {
    p.rt.advance(1s);
    next = p.dispatched();
  }
  ASSERT_EQ(next.size(), 1u);
  EXPECT_GE(p.now(), admitted_at + 150s);
  // Five dispatches have gone out by now, the first, three retries and this one, and a single
  // stamp served them all.
  EXPECT_EQ(p.stamper->generate_calls.load(), 1) << "unchanged content keeps its stamp";

  // Offline with the reply pending: the reply is given up, nothing goes out while offline, and the
  // same announce goes out again once it is back.
  p.online->store(false);
  p.rt.advance(1s);
  // The test holds the sending half, so a closed reply means that the publisher let go of the
  // receiving half.
  EXPECT_TRUE(next[0].reply.is_closed()) << "the pending reply was dropped";
  p.rt.advance(5s);
  EXPECT_TRUE(p.dispatched().empty());
  p.online->store(true);
  // The dropped dispatch was never admitted, so no new interval has begun and the announce is out
  // within one tick.
  p.rt.advance(1s);
  auto back = p.dispatched();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].packet.size(), next[0].packet.size());

  p.handle.shutdown.trigger();
  p.rt.advance(1s);
  EXPECT_FALSE(p.publisher_started());
}

// The publisher ends when the routing actor's channel closes, clearing its flag; a later start
// runs a new one. A client, or a runtime without discoverable interfaces or stamper, starts none.
TEST(DiscoveryPublisher, StartsAgainAfterItEndedAndNotWithoutItsInputs) {
  ScriptedPublisher p;
  p.rt.block_on(start_discovery_publishing(p.handle));
  p.rt.run_until_idle();
  EXPECT_EQ(p.registrations(), 1u);
  // Destroying the receiver closes the channel, which the publisher takes as its end.
  p.actor_rx.reset();
  p.rt.advance(1s);
  EXPECT_FALSE(p.publisher_started());

  // The copy shares the discovery state with p.handle, which is why p.publisher_started() can
  // follow the publisher started through it.
  node::CorvaneHandle again = p.handle;
  // Only the transport is taken from the new handle. The call also puts the matching receiver in
  // p.actor_rx, so the count below sees the new channel.
  again.transport = p.fresh_handle().transport;
  p.rt.block_on(start_discovery_publishing(again));
  p.rt.run_until_idle();
  EXPECT_EQ(p.registrations(), 1u) << "a new publisher registered the destination";
  EXPECT_TRUE(p.publisher_started());
  again.shutdown.trigger();
  p.rt.run_until_idle();

  struct Case {
    const char* what;
    bool client;
    bool interfaces;
    bool stamper;
  };
  // Each case spoils one input and leaves the other two in order, so that input alone explains why
  // nothing starts.
  for (const Case& c : {Case{"shared-instance client", true, true, true}, Case{"no discoverable interface", false, false, true},
                        Case{"no stamper", false, true, false}}) {
    SCOPED_TRACE(c.what);
    ScriptedPublisher q;
    if (c.client) q.handle.instance_mode = node::InstanceMode::Client;
    if (!c.interfaces) (*q.handle.discovery->local_interfaces.try_lock())->clear();
    if (!c.stamper) (*q.handle.discovery->stamper.try_lock())->reset();
    q.rt.block_on(start_discovery_publishing(q.handle));
    q.rt.run_until_idle();
    EXPECT_EQ(q.registrations(), 0u);
    EXPECT_FALSE(q.publisher_started());
  }
}

// A whole stack on real time and sockets whose discoverable TCP server a Python peer connects to.
struct LiveStack {
  // The worker threads keep the stack running while the test thread is blocked on the peer's
  // output. It is declared first because the port members below and the handle's clock depend on
  // it.
  Runtime rt{Runtime::Options{.worker_threads = 2}};
  log::MemorySink sink{log::Level::Debug};
  test::TempDir tmp;
  std::uint16_t port = rt.block_on(test::free_tcp_port());
  std::uint16_t sealed_port = rt.block_on(test::free_tcp_port());
  // Stays empty when start-up fails, so a test asserts on it before using it.
  std::optional<node::CorvaneHandle> handle;

  // `network_identity`: configure one; `sealed_first`: a discoverable server with encrypted
  // announces listed before the plain "Hill"; `hill_encrypt`: Hill's own announces encrypted.
  LiveStack(bool network_identity, bool sealed_first, bool hill_encrypt) {
    std::string text = "[corvane]\nshare_instance = No\n";
    // Names a path without writing a file there; the encrypted test later reads 64 bytes from it,
    // so start-up creates the identity.
    if (network_identity) text += fmt::format("network_identity = {}\n", (tmp.path() / "network").string());
    text += "[interfaces]\n";
    if (sealed_first) {
      text += fmt::format("[[Sealed]]\ntype = TCPServerInterface\nenabled = Yes\nlisten_ip = 127.0.0.1\nlisten_port = {}\n"
                          "discoverable = Yes\ndiscovery_stamp_value = 8\ndiscovery_encrypt = Yes\n",
                          sealed_port);
    }
    text += fmt::format("[[Hill]]\ntype = TCPServerInterface\nenabled = Yes\nlisten_ip = 127.0.0.1\nlisten_port = {}\n"
                        "discoverable = Yes\ndiscovery_stamp_value = 8\ndiscovery_encrypt = {}\n",
                        port, hill_encrypt ? "Yes" : "No");
    std::filesystem::create_directories(tmp.path() / "cfg");
    std::ofstream(tmp.path() / "cfg" / "config", std::ios::binary) << text;
    RuntimeInputs in;
    in.config_dir = tmp.path() / "cfg";
    in.socket_dir = tmp.path();
    // A pointer into rt, which therefore has to outlive the started handle.
    in.clock = &rt.clock();
    auto started = rt.block_on(init(std::move(in)));
    // A constructor cannot use the ASSERT macros, so the failure is recorded here and the test
    // stops at its own check of the handle.
    if (!started) ADD_FAILURE() << started.error().message();
    if (started) handle.emplace(std::move(*started));
  }
  ~LiveStack() {
    // Waits for the stack to end while the runtime, the sink and the temporary directory still
    // exist.
    if (handle) rt.block_on(handle->shutdown_and_wait());
  }

  // Installs the stamper, starts publishing and gives every discovery announce the peer heard.
  std::vector<Bytes> publish_and_listen(const identity::Identity& announcer) {
    const std::string dest =
        identity::Destination::hash_from_name_and_identity(kDiscoveryDestinationName, announcer.hash()).to_hex();
    // Connected first, so the announce has somewhere to go when it is dispatched (until then the
    // actor answers that no interface could take it, and the publisher tries again each second).
    auto peer = test::start_python("discovery_peer.py", fmt::format("listen {} {} 20", port, dest));
    // Blocks until the peer reports its connection, which fixes the order that the comment above
    // asks for.
    EXPECT_EQ(peer->read_line(), "connected");
    **handle->discovery->stamper.try_lock() = std::make_shared<test::CountingStamper>();
    rt.block_on(start_discovery_publishing(*handle));
    // Waits for the peer to exit, so the publisher has the peer's whole listening time in which to
    // announce.
    auto heard = peer->finish();
    std::vector<Bytes> packets;
    std::istringstream lines(heard.output);
    for (std::string line; std::getline(lines, line);) {
      // Lines that are not hexadecimal are passed over, so the counts in the tests cover decoded
      // packets only.
      if (auto bytes = platform::hex::decode(line)) packets.push_back(std::move(*bytes));
    }
    return packets;
  }
};

// The announce payload after its 19-byte header, checked by the Python announce reader; gives the
// application data.
Bytes verified_app_data(const Bytes& packet, const identity::Identity& announcer) {
  const wire::DestHash dest =
      identity::Destination::hash_from_name_and_identity(kDiscoveryDestinationName, announcer.hash());
  const ByteSpan payload = ByteSpan(packet).subspan(19);
  auto verified = test::run_python("announce_crosscheck.py",
                                   fmt::format("verify {} {} 0", dest.to_hex(), platform::hex::encode(payload)));
  EXPECT_EQ(verified.exit_code, 0) << verified.output;
  // The script names the identity as well as its verdict, so this checks who announced and not
  // just that the announce is valid.
  EXPECT_EQ(verified.output, fmt::format("valid {}\n", announcer.hash().to_hex()));
  // The application data begins 148 bytes into the payload, which is byte 167 of the packet (19 +
  // 148), so the packet has to be at least that long.
  return Bytes(payload.begin() + 148, payload.end());
}

// Extra arguments in keys are appended as they are, so the string must begin with a space.
nlohmann::json opened(const Bytes& app_data, const std::string& keys = "") {
  auto read = test::run_python("discovery_peer.py", "open " + platform::hex::encode(app_data) + keys);
  EXPECT_EQ(read.exit_code, 0) << read.output;
  // With exceptions turned off, output that is not JSON gives a discarded value instead of a throw
  // from the parser.
  return nlohmann::json::parse(read.output, nullptr, false);
}

TEST(DiscoveryPublisherPeer, APythonPeerHearsTheAnnounceInClear) {
  LiveStack stack(false, true, false);
  ASSERT_TRUE(stack.handle);
  const identity::Identity& transport_identity = *stack.handle->identity;
  // With no network identity configured, the announce is signed by the transport identity.
  auto packets = stack.publish_and_listen(transport_identity);
  ASSERT_EQ(packets.size(), 1u) << "the encrypted interface has no network identity to encrypt to";
  const Bytes app_data = verified_app_data(packets[0], transport_identity);
  ASSERT_FALSE(app_data.empty());
  // The leading byte carries the same value that the script reports as flags: 0 in clear here, 2
  // in the encrypted test.
  EXPECT_EQ(app_data[0], 0);
  const nlohmann::json info = opened(app_data);
  EXPECT_EQ(info["flags"], 0);
  EXPECT_EQ(info["name"], "Hill");
  // Two servers are listening, so the port shows that Hill was announced and not Sealed.
  EXPECT_EQ(info["port"], stack.port);
  EXPECT_EQ(info["transport_id"], transport_identity.hash().to_hex());
  EXPECT_EQ(info["stamp_len"], 32);
  // JSON arrays compare in order, so this pins the sequence of the keys as well as the set.
  EXPECT_EQ(info["keys"], nlohmann::json({0, 1, 254, 255, 3, 4, 5, 2, 6}));
  bool sealed_skipped = false;
  for (const log::Record& r : stack.sink.records()) {
    // Only ticks with both interfaces registered count, and one such tick with a single skip is
    // enough.
    if (r.message == "discovery announcer tick" && r.field("registered") == "2") sealed_skipped |= r.field("skipped") == "1";
  }
  EXPECT_TRUE(sealed_skipped) << "the announcer skipped the encrypted interface";
}

TEST(DiscoveryPublisherPeer, EncryptedAnnouncesComeFromTheNetworkIdentity) {
  LiveStack stack(true, false, true);
  ASSERT_TRUE(stack.handle);
  // Checked before the reference below is taken from the pointer.
  ASSERT_NE(stack.handle->network_identity, nullptr);
  const identity::Identity& network = *stack.handle->network_identity;
  auto packets = stack.publish_and_listen(network);
  ASSERT_EQ(packets.size(), 1u);
  const Bytes app_data = verified_app_data(packets[0], network);
  ASSERT_FALSE(app_data.empty());
  EXPECT_EQ(app_data[0], 2);
  const Bytes secret = test::get_file(stack.tmp.path() / "network");
  ASSERT_EQ(secret.size(), 64u);
  const nlohmann::json info =
      opened(app_data, fmt::format(" {} {}", platform::hex::encode(ByteSpan(secret).first(32)), network.hash().to_hex()));
  EXPECT_EQ(info["flags"], 2);
  EXPECT_EQ(info["name"], "Hill");
  EXPECT_EQ(info["transport_id"], stack.handle->identity->hash().to_hex()) << "the transport identity, not the network's";
  EXPECT_EQ(info["stamp_len"], 32);
}

}  // namespace
}  // namespace cvn::stack::discovery_publisher_test
