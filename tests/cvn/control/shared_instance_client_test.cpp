// The authenticated shared-instance client against a fake daemon (the peer script, started and
// killed as a child process) on the deterministic runtime: attachment and adoption, packets both
// ways with their counters, the disconnect and its report, the re-attach schedule at exact
// virtual instants, a rejected key, a silent control endpoint, the first attachment's outcomes and
// shutdown; and the state table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cvn/interface/hdlc.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/control/shared_attachment.hpp"
#include "cvn/control/shared_instance_client.hpp"
#include "shared_attachment_fixture.hpp"

namespace cvn::control::shared_instance_client_test {
namespace {

using namespace cvn::control::shared_attachment_fixture;
using namespace std::chrono_literals;
using node::InstanceMode;
using shared_instance::AuthenticatedClient;
using S = node::SharedInstanceState;
using E = SharedInstanceError;

const Bytes kKey = {'d', 'a', 'e', 'm', 'o', 'n', ' ', 'k', 'e', 'y'};
const Bytes kOtherKey = {'s', 'o', 'm', 'e', ' ', 'o', 't', 'h', 'e', 'r'};
constexpr std::uint64_t kId = 7;

TEST(SharedInstanceStateFor, EachReasonPublishesItsState) {
  const std::vector<std::pair<E, S>> cases{
      {E::ControlServiceUnavailable, S::ControlUnavailable}, {E::InterfaceStatusUnavailable, S::ControlUnavailable},
      {E::RpcKeyRejected, S::KeyRejected},                   {E::PacketServiceUnavailable, S::Disconnected},
      {E::ConnectionTimedOut, S::Disconnected},              {E::InvalidEndpoint, S::Disconnected},
      {E::StartupCancelled, S::Disconnected},
  };
  for (const auto& [reason, state] : cases)
    EXPECT_EQ(shared_instance_state_for(reason), state) << to_text(reason);
  EXPECT_EQ(static_cast<int>(S::Connected), 0);
  EXPECT_EQ(static_cast<int>(S::Stopped), 4);
  EXPECT_EQ(to_string(S::ControlUnavailable), "ControlUnavailable");
}

TEST(SharedInstanceReattachWait, DoublesUpToThirtySeconds) {
  std::vector<std::chrono::seconds> waits{shared_instance::kFirstReattachWait};
  while (waits.size() < 8) waits.push_back(shared_instance::next_reattach_wait(waits.back()));
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
}

// Every published state with the virtual instant it was seen at.
struct StateLog {
  std::vector<std::pair<platform::Instant, S>> entries;
  bool ended = false;
  std::optional<S> last() const {
    if (entries.empty()) return std::nullopt;
    return entries.back().second;
  }
};

asio::awaitable<void> record_states(node::SharedInstanceStateReceiver rx, std::shared_ptr<StateLog> log,
                                    const platform::Clock* clock) {
  for (;;) {
    auto changed = co_await rx.changed();
    if (!changed) break;
    log->entries.emplace_back(clock->now(), rx.borrow());
  }
  log->ended = true;
}

class AuthenticatedClientTest : public AttachmentFixture {
 public:
  std::string instance;
  std::shared_ptr<StateLog> states = std::make_shared<StateLog>();
  // What the test keeps of the interface once adoption has taken the handle.
  std::optional<transport::InterfaceOutboundSender> outbound;
  interface::SharedFlag online;
  interface::SharedCounter rx_bytes;
  interface::SharedCounter tx_bytes;

  SharedInstanceCredentials credentials(const Bytes& key, std::string name) const {
    return SharedInstanceCredentials::create(key, SharedInstanceEndpoint{SharedInstanceEndpoint::Unix{std::move(name)}})
        .value();
  }
  std::expected<AuthenticatedClient, E> spawn_client(const Bytes& key) {
    auto r = run_still(shared_instance::spawn_authenticated_client(credentials(key, instance), kId, tx, shutdown,
                                                                   rt.clock()));
    EXPECT_TRUE(r.has_value()) << "the first attachment did not finish";
    if (!r) return std::unexpected(E::StartupCancelled);
    return std::move(*r);
  }
  // Spawns against the running daemon and adopts the interface; true when attached.
  bool attach() {
    auto client = spawn_client(kKey);
    if (!client) {
      ADD_FAILURE() << to_text(client.error());
      return false;
    }
    outbound = client->handle.outbound_queue;
    online = client->handle.online;
    rx_bytes = client->handle.rx_bytes;
    tx_bytes = client->handle.tx_bytes;
    rt.spawn(record_states(std::move(client->state), states, &rt.clock())).detach();
    auto mode = run_still(control::adopt_shared_instance_client(std::move(client->handle), std::nullopt, std::nullopt,
                                                               tx, controls, registry, shutdown, rt.clock()));
    return mode && mode->has_value() && **mode == node::InstanceMode::Client;
  }
  // The instants of the publications from `from` on, as differences to the one before each.
  std::vector<platform::Duration> gaps(std::size_t from) const {
    std::vector<platform::Duration> out;
    for (std::size_t i = from + 1; i < states->entries.size(); ++i)
      out.push_back(states->entries[i].first - states->entries[i - 1].first);
    return out;
  }
  bool publishes(std::size_t count) {
    return step_until([&] { return states->entries.size() >= count; }, 120s);
  }
};

Bytes greeting() {
  Bytes b(10000);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i % 256);
  return b;
}

TEST_F(AuthenticatedClientTest, AttachesAndCarriesFramedPacketsBothWaysWithTheirByteCounts) {
  instance = unique_instance("packets");
  ASSERT_TRUE(start_daemon(kKey, instance)) << daemon.text;
  auto client = spawn_client(kKey);
  ASSERT_TRUE(client.has_value()) << to_text(client.error());
  const interface::InterfaceHandle& h = client->handle;
  EXPECT_EQ(h.name, "Authenticated shared instance");
  EXPECT_EQ(h.interface_id, kId);
  EXPECT_EQ(h.bitrate, 1'000'000'000u);
  EXPECT_EQ(h.packet_capacity.clear_mtu, 262'144u);
  EXPECT_EQ(h.packet_capacity.wire_mtu, 262'144u);
  EXPECT_EQ(h.mtu, 524'288u);
  EXPECT_TRUE(h.online->load());
  EXPECT_EQ(client->state.borrow(), S::Connected);
  EXPECT_TRUE(daemon_says("control answered")) << "the key was proved before the stream was handed out";
  outbound = h.outbound_queue;
  rx_bytes = h.rx_bytes;
  tx_bytes = h.tx_bytes;
  // Read before the interface is registered (the actor adds its own count to the same counter once
  // it takes packets, so the client's share is looked at first).
  EXPECT_TRUE(settle([&] { return rx_bytes->load() == greeting_length(); }))
      << rx_bytes->load() << " raw bytes, flags and escapes included";

  auto mode = run_still(control::adopt_shared_instance_client(std::move(client->handle), std::nullopt, std::nullopt,
                                                             tx, controls, registry, shutdown, rt.clock()));
  ASSERT_TRUE(mode && mode->has_value());
  EXPECT_EQ(**mode, node::InstanceMode::Client);
  // The greeting was written before registration; it waited in the client and arrives whole.
  ASSERT_TRUE(settle([&] { return !tap->of("Inbound").empty(); })) << daemon.text;
  // Inbound packets may reach the actor as soon as the registration is current, before the notice.
  std::vector<std::string> names;
  for (const auto& n : tap->names())
    if (n != "Inbound") names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"RegisterInterface", "SharedConnectionRestored", "Rpc"}));
  const auto inbound = tap->of("Inbound");
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(inbound[0].id, kId);
  EXPECT_EQ(inbound[0].packet, greeting()) << "a frame longer than one read, with escapes, reassembled once";

  const Bytes packet{0x7e, 0x01, 0x7d, 0x02};
  ASSERT_TRUE(outbound->try_send(make_shared_bytes(Bytes(packet))));
  EXPECT_TRUE(daemon_says("frame 7e017d02\n")) << daemon.text;
  EXPECT_EQ(tx_bytes->load(), 8u) << "the framed length: two flags, two escaped bytes";

  shutdown.trigger();
  rt.run_until_idle();
  EXPECT_TRUE(daemon_says("packet closed")) << "shutdown closes the stream";
}

TEST_F(AuthenticatedClientTest, AKilledDaemonIsReportedAndReattachedOnTheBackoffScheduleUntilTheKeyIsAccepted) {
  instance = unique_instance("reattach");
  ASSERT_TRUE(start_daemon(kKey, instance)) << daemon.text;
  ASSERT_TRUE(attach()) << daemon.text;
  ASSERT_TRUE(settle([&] { return !tap->of("Inbound").empty(); }));

  ASSERT_TRUE(kill_daemon());
  ASSERT_TRUE(settle([&] { return states->last() == S::Disconnected; })) << "the stream's end is seen";
  const platform::Instant lost_at = states->entries.back().first;
  EXPECT_FALSE(online->load());
  ASSERT_TRUE(rt.run_until([&] { return !tap->of("SharedConnectionLost").empty(); }, 100ms));
  EXPECT_LE(tap->of("SharedConnectionLost").at(0).at - lost_at, 100ms) << "within one monitor period";
  EXPECT_FALSE(actor->shared_connection_up);
  // Handed over while detached: never written, not even after the next attachment.
  ASSERT_TRUE(outbound->try_send(make_shared_bytes(Bytes{'l', 'o', 's', 't'})));

  // Nothing listens: attempts after 1, 2, 4, 8 and 16 s each fail.
  const std::size_t first = states->entries.size() - 1;
  ASSERT_TRUE(publishes(first + 6));
  EXPECT_EQ(gaps(first), (std::vector<platform::Duration>{1s, 2s, 4s, 8s, 16s}));
  for (std::size_t i = first; i < states->entries.size(); ++i)
    EXPECT_EQ(states->entries[i].second, S::Disconnected) << "publication " << i - first;

  // The daemon comes back with another key: the next attempt, 30 s later, is rejected.
  ASSERT_TRUE(start_daemon(kOtherKey, instance));
  ASSERT_TRUE(publishes(first + 7));
  EXPECT_EQ(states->last(), S::KeyRejected);
  EXPECT_TRUE(daemon_says("auth failed")) << daemon.text;
  EXPECT_FALSE(online->load());

  // Back with the right key: the attempt after another 30 s attaches.
  ASSERT_TRUE(kill_daemon());
  ASSERT_TRUE(start_daemon(kKey, instance));
  ASSERT_TRUE(publishes(first + 8));
  EXPECT_EQ(states->last(), S::Connected);
  EXPECT_EQ(gaps(first), (std::vector<platform::Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_TRUE(online->load());
  const platform::Instant back_at = states->entries.back().first;
  ASSERT_TRUE(rt.run_until([&] { return !tap->of("SharedConnectionRestored").empty() &&
                                        tap->of("SharedConnectionRestored").back().at > lost_at; },
                           100ms));
  EXPECT_LE(tap->of("SharedConnectionRestored").back().at - back_at, 100ms);
  EXPECT_TRUE(actor->shared_connection_up);

  ASSERT_TRUE(outbound->try_send(make_shared_bytes(Bytes{'n', 'e', 'w'})));
  EXPECT_TRUE(daemon_says("frame 6e6577\n")) << daemon.text;
  EXPECT_EQ(daemon.text.find("frame 6c6f7374"), std::string::npos) << "the packet handed over while detached";
  EXPECT_TRUE(registry.record(kId).has_value()) << "the interface stayed registered throughout";

  shutdown.trigger();
  ASSERT_TRUE(settle([&] { return states->ended; }));
  EXPECT_EQ(states->last(), S::Stopped);
  EXPECT_FALSE(online->load());
}

TEST_F(AuthenticatedClientTest, ASilentControlEndpointDetachesFifteenSecondsAfterAttachment) {
  instance = unique_instance("silent");
  ASSERT_TRUE(start_daemon(kKey, instance, 1)) << daemon.text;
  ASSERT_TRUE(attach()) << daemon.text;
  const platform::Instant attached_at = now();
  rt.advance(10s);  // the watchdog's first check starts now
  ASSERT_TRUE(daemon_says("control silent")) << daemon.text;
  EXPECT_EQ(now() - attached_at, 10s);
  ASSERT_TRUE(rt.run_until([&] { return states->last() == S::ControlUnavailable; }, 10s));
  EXPECT_EQ(states->entries.back().first - attached_at, 15s);
  EXPECT_FALSE(online->load());
  EXPECT_TRUE(daemon_says("packet closed")) << "the stream is closed on detaching";
}

TEST_F(AuthenticatedClientTest, ShutdownDuringTheBackoffStopsTheClientWithoutAnotherAttempt) {
  instance = unique_instance("stop");
  ASSERT_TRUE(start_daemon(kKey, instance)) << daemon.text;
  ASSERT_TRUE(attach()) << daemon.text;
  ASSERT_TRUE(kill_daemon());
  ASSERT_TRUE(settle([&] { return states->last() == S::Disconnected; }));
  rt.advance(500ms);
  shutdown.trigger();
  ASSERT_TRUE(settle([&] { return states->ended; }));
  EXPECT_EQ(states->last(), S::Stopped);
  const std::size_t published = states->entries.size();
  rt.advance(60s);
  EXPECT_EQ(states->entries.size(), published);
}

TEST_F(AuthenticatedClientTest, TheFirstAttachmentReportsWhyItFailed) {
  const std::string running = unique_instance("first");
  instance = running;
  ASSERT_TRUE(start_daemon(kKey, instance)) << daemon.text;
  auto rejected = spawn_client(kOtherKey);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error(), E::RpcKeyRejected);
  EXPECT_TRUE(daemon_says("auth failed"));

  instance = unique_instance("nobody");
  auto nobody = spawn_client(kKey);
  ASSERT_FALSE(nobody.has_value());
  EXPECT_EQ(nobody.error(), E::PacketServiceUnavailable);

  instance = "not a name";
  auto invalid = spawn_client(kKey);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), E::InvalidEndpoint);

  // Shutdown is looked at before the connection, even one that would succeed.
  instance = running;
  shutdown.trigger();
  auto cancelled = spawn_client(kKey);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), E::StartupCancelled);
}

}  // namespace
}  // namespace cvn::control::shared_instance_client_test
