// Adopting a shared-instance interface: registration, the first state report and its barrier as
// the routing actor sees them (through a recording tap), the peer monitor's reports at exact
// virtual instants, every failure of the report with its roll-back, the roll-back that overruns,
// and the loopback probe for a shared instance on TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cvn/platform/net.hpp"
#include "cvn/control/shared_attachment.hpp"
#include "cvn/node/teardown.hpp"
#include "shared_attachment_fixture.hpp"

namespace cvn::control::shared_attachment_test {
namespace {

using namespace cvn::node;
using namespace cvn::control::shared_attachment_fixture;
using namespace std::chrono_literals;
using platform::Runtime;
using AdoptResult = std::expected<node::InstanceMode, node::CorvaneError>;

// Runs each adoption as a task on a runtime with virtual time and judges it by its result, the
// messages the tap recorded, the logged warnings and what remains in the registry, the controls
// and the actor. The fixture's channel, registry and shutdown signal serve both the adoption and
// the test, so a test can begin a drain or trigger shutdown while the adoption waits. A tap policy
// has to be set before adopting. Elapsed times can be compared exactly because the clock is
// virtual.
constexpr std::uint64_t kId = 41;

std::shared_ptr<std::atomic<bool>> flag(bool v) { return std::make_shared<std::atomic<bool>>(v); }

class SharedAttachment : public AttachmentFixture {
 public:
  platform::JoinHandle<AdoptResult> adopt(interface::InterfaceHandle handle,
                                          std::optional<std::uint64_t> forced_bitrate = std::nullopt) {
    return rt.spawn(adopt_shared_instance_client(std::move(handle), forced_bitrate, std::nullopt, tx, controls,
                                                 registry, shutdown, rt.clock()));
  }
  // With the default limit of zero the adoption has to end without any virtual time passing.
  // Unwrapping removes only the task's join result, so the caller must still check the adoption's
  // own value or error.
  AdoptResult finish(platform::JoinHandle<AdoptResult>& task, platform::Duration limit = 0s) {
    EXPECT_TRUE(rt.run_until([&] { return task.is_finished(); }, limit));
    return task.join_blocking().value();
  }
  // Gives nothing when no such warning was logged and an empty string when it had no error field,
  // so comparing with a text checks both the warning and its reason.
  std::optional<std::string> attach_warning() const {
    auto r = sink.find("failed to attach shared-instance client to transport");
    if (!r) return std::nullopt;
    return r->field("error").value_or("");
  }
  bool registered_anywhere(std::uint64_t id) const {
    return registry.record(id).has_value() || controls.contains(id) || actor->interfaces.contains(id);
  }
};

TEST_F(SharedAttachment, AnOnlineInterfaceIsReportedRestoredBeforeTheBarrierAndTheModeIsClient) {
  auto task = adopt(fake_handle(kId, flag(true)), 8000);
  auto r = finish(task);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, node::InstanceMode::Client);
  // The whole list is compared, so an extra or reordered message fails. The Rpc entry is the
  // barrier: it travels behind the notice, so its answer can't come before the notice was handled.
  EXPECT_EQ(tap->names(), (std::vector<std::string>{"RegisterInterface", "SharedConnectionRestored", "Rpc"}));
  EXPECT_EQ(tap->of("SharedConnectionRestored").at(0).id, kId);
  EXPECT_TRUE(actor->shared_connection_up) << "the barrier's answer proves the actor handled the notice";
  ASSERT_TRUE(actor->interfaces.contains(kId));
  EXPECT_EQ(actor->interfaces.at(kId).role, transport::InterfaceRole::shared_instance_peer);
  EXPECT_EQ(actor->interfaces.at(kId).bitrate, std::optional<std::uint64_t>(8000)) << "the forced bitrate applies";
  ASSERT_TRUE(controls.get(kId).has_value());
  EXPECT_EQ(controls.get(kId)->role, transport::InterfaceRole::shared_instance_peer);
  EXPECT_EQ(controls.get(kId)->ifac_size, 0u);
  EXPECT_FALSE(sink.find("failed to attach shared-instance client to transport"));
}

TEST_F(SharedAttachment, AnOfflineInterfaceIsReportedLostAndTheMonitorFollowsItsFlagEveryHundredMs) {
  auto online = flag(false);
  auto task = adopt(fake_handle(kId, online));
  auto r = finish(task);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, node::InstanceMode::Client);
  EXPECT_EQ(tap->names(), (std::vector<std::string>{"RegisterInterface", "SharedConnectionLost", "Rpc"}));
  const platform::Instant started = now();  // the monitor's first tick is now; then every 100 ms

  // The monitor ticks at 0, 100 and 200 ms while the flag is still false. It turns true at 250 ms,
  // so the report is due at 300 ms, not at the moment of the change.
  rt.advance(250ms);
  online->store(true);
  ASSERT_TRUE(rt.run_until([&] { return !tap->of("SharedConnectionRestored").empty(); }, 1s));
  EXPECT_EQ(tap->of("SharedConnectionRestored").at(0).at - started, 300ms);
  EXPECT_EQ(tap->of("SharedConnectionRestored").at(0).id, kId);
  EXPECT_TRUE(actor->shared_connection_up);

  // Down and up again between two ticks: nothing to report.
  rt.advance(20ms);
  // The clock reads 320 ms here and 370 ms when the flag is back up, so the ticks at 300 and 400
  // ms both see true. The monitor samples the flag; it doesn't count changes.
  online->store(false);
  rt.advance(50ms);
  online->store(true);
  rt.advance(1s);
  EXPECT_EQ(tap->of("SharedConnectionLost").size(), 1u);
  EXPECT_EQ(tap->of("SharedConnectionRestored").size(), 1u);

  // 300 + 20 + 50 + 1000 puts the clock at 1370 ms, so the tick at 1400 ms is the first to see the
  // loss.
  online->store(false);
  ASSERT_TRUE(rt.run_until([&] { return tap->of("SharedConnectionLost").size() == 2; }, 1s));
  EXPECT_EQ(tap->of("SharedConnectionLost").at(1).at - started, 1400ms) << "the first tick after the change";
  EXPECT_FALSE(actor->shared_connection_up);
}

TEST_F(SharedAttachment, TheMonitorEndsAtShutdownAndLetsGoOfTheActorsChannel) {
  auto [main, rx] = platform::mpsc::channel<TransportMessage>(4).value();
  transport::InterfaceOwner owner;
  auto online = flag(true);
  // The lambda captures nothing and takes what it needs as parameters: these are kept in the
  // coroutine's frame, while captures would live in the temporary lambda object.
  auto spawned = run_still([](transport::InterfaceTransportSender sender, interface::SharedFlag flag,
                              platform::ShutdownSignal signal, const platform::Clock* clock) -> asio::awaitable<bool> {
    spawn_shared_peer_monitor(std::move(sender), kId, std::move(flag), true, std::move(signal), *clock);
    co_return true;
  }(transport::InterfaceTransportSender(owner, main, kId), online, shutdown, &rt.clock()));
  ASSERT_TRUE(spawned.has_value());
  { auto dropped = std::move(main); }
  // The test's own sender was dropped just before, so an answer of Empty and not Closed also shows
  // that the monitor still holds its sender.
  rt.advance(1s);
  EXPECT_EQ(rx.try_recv().error(), platform::TryRecvError::Empty) << "no change, no report";
  shutdown.trigger();
  rt.run_until_idle();
  EXPECT_EQ(rx.try_recv().error(), platform::TryRecvError::Closed) << "the monitor's sender is gone";
}

struct FailureCase {
  const char* name;
  TapPolicy policy;
  const char* error;
  platform::Duration after;  // from the start of adoption to its result
  bool withdrawn;            // the actor could be told, so nothing is left anywhere
};

class SharedAttachmentFailure : public SharedAttachment, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SharedAttachmentFailure, TheAttachmentIsRolledBackAndTheModeIsStandalone) {
  const FailureCase& c = GetParam();
  tap->policy = c.policy;
  const platform::Instant began = now();
  auto task = adopt(fake_handle(kId, flag(true)));
  auto r = finish(task, 10s);
  // A failed attachment isn't an error to the caller: after the roll-back, adoption succeeds with
  // Standalone, and the reason appears only in the warning.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, node::InstanceMode::Standalone);
  EXPECT_EQ(now() - began, c.after);
  EXPECT_EQ(attach_warning(), std::optional<std::string>(c.error));
  EXPECT_FALSE(shutdown.is_triggered());
  if (c.withdrawn) {
    EXPECT_FALSE(registered_anywhere(kId));
    EXPECT_EQ(tap->of("DeregisterInterface").size(), 1u);
  } else {
    // The actor is gone: the record stays as a tombstone for the drain.
    ASSERT_TRUE(registry.record(kId).has_value());
    EXPECT_FALSE(controls.contains(kId));
  }
}

// Only the unanswered barrier costs time, its full 5 s limit; a dropped reply and a closed channel
// are noticed at once. In the last case the channel closes after registration, so the notice fails
// and a deregistration can't be delivered either, hence false.
INSTANTIATE_TEST_SUITE_P(
    Barrier, SharedAttachmentFailure,
    ::testing::Values(
        FailureCase{"NeverAnswered", TapPolicy::HoldBarrier, "shared attachment barrier timed out", 5s, true},
        FailureCase{"ReplyDropped", TapPolicy::DropBarrier, "transport closed during shared attachment barrier", 0s,
                    true},
        FailureCase{"ClosedAtTheNotice", TapPolicy::CloseAfterRegister,
                    "transport closed before initial shared attachment", 0s, false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(SharedAttachment, AChannelThatClosesWhileTheBarrierQueryWaitsForRoomFailsBeforeTheBarrier) {
  // The capacity of two matters: the tick sent below takes one slot and the notice the other, so
  // the query after them finds the channel full and has to wait.
  auto [main, rx] = platform::mpsc::channel<TransportMessage>(2).value();
  transport::InterfaceOwner owner;
  ASSERT_TRUE(owner.mark_registered());
  ASSERT_TRUE(main.try_send(TransportMessage::Tick{}));
  auto task = rt.spawn(apply_initial_shared_peer_state(kId, false, transport::InterfaceTransportSender(owner, main, kId),
                                                       shutdown, rt.clock()));
  rt.run_until_idle();
  ASSERT_FALSE(task.is_finished());
  EXPECT_EQ(main.capacity(), 0u) << "the notice went in; the query waits for room";
  { auto gone = std::move(rx); }
  rt.run_until_idle();
  ASSERT_TRUE(task.is_finished());
  // The text names the stage: the notice was queued but the query was not, so it differs from the
  // errors for a channel closed before the notice or during the barrier.
  EXPECT_EQ(task.join_blocking().value(),
            (std::expected<void, std::string_view>(std::unexpect, "transport closed before shared attachment barrier")));
}

TEST_F(SharedAttachment, ShutdownDuringTheBarrierRollsBack) {
  tap->policy = TapPolicy::HoldBarrier;
  auto task = adopt(fake_handle(kId, flag(true)));
  rt.advance(2s);
  ASSERT_FALSE(task.is_finished());
  shutdown.trigger();
  auto r = finish(task);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, node::InstanceMode::Standalone);
  EXPECT_EQ(attach_warning(), std::optional<std::string>("runtime shut down during shared attachment"));
  EXPECT_FALSE(registered_anywhere(kId));
}

TEST_F(SharedAttachment, ARetiredRegistrationThatIsGoneWithinFiveSecondsGivesStandalone) {
  tap->policy = TapPolicy::HoldBarrier;
  auto task = adopt(fake_handle(kId, flag(true)));
  rt.advance(1s);
  ASSERT_FALSE(task.is_finished());
  // A drain begins while the barrier waits: it claims the interface, and finishes within 2 s.
  auto drain = registry.begin_drain();
  ASSERT_TRUE(drain.has_value());
  ASSERT_EQ(drain->shutdowns.size(), 1u);
  rt.run_until_idle();
  // The drain retires the registration, which ends the barrier wait at once, 1 s in, and not at
  // its 5 s limit.
  EXPECT_EQ(attach_warning(), std::optional<std::string>("shared-instance registration owner retired"));
  rt.advance(2s);
  ASSERT_FALSE(task.is_finished()) << "the roll-back waits for the other claim";
  // Completing the drain's claim is what clears the registration. The adoption then finishes
  // without more time passing, 2 s into the 5 s its roll-back may take.
  auto finished = rt.spawn(finish_interface_shutdown(std::move(drain->shutdowns.front()), tx, controls));
  auto r = finish(task);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, node::InstanceMode::Standalone);
  EXPECT_FALSE(registered_anywhere(kId));
  EXPECT_FALSE(shutdown.is_triggered());
}

TEST_F(SharedAttachment, ARollbackThatOverrunsTriggersShutdownAndFailsStartUp) {
  tap->policy = TapPolicy::HoldBarrier;
  auto task = adopt(fake_handle(kId, flag(true)));
  rt.advance(1s);
  auto drain = registry.begin_drain();  // its claim is held and never finished
  ASSERT_TRUE(drain.has_value());
  rt.run_until_idle();
  EXPECT_EQ(attach_warning(), std::optional<std::string>("shared-instance registration owner retired"));
  // Running until idle doesn't move the clock, so this is the instant of retirement. The
  // roll-back's 5 s count from here, which puts the end 6 s after adoption began.
  const platform::Instant retired = now();
  auto r = finish(task, 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(now() - retired, 5s);
  EXPECT_EQ(r.error().message(), "interface error: shared-instance attachment rollback timed out; runtime shutting down");
  EXPECT_TRUE(shutdown.is_triggered());
}

TEST_F(SharedAttachment, ARefusedRegistrationGivesStandaloneWithoutAnyReport) {
  // Begun before the adoption, the drain makes the registry refuse the registration, so neither a
  // notice nor a barrier query is sent and a different warning is logged.
  auto drain = registry.begin_drain();
  ASSERT_TRUE(drain.has_value());
  auto task = adopt(fake_handle(kId, flag(true)));
  auto r = finish(task);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, node::InstanceMode::Standalone);
  auto w = sink.find("failed to register shared-instance client");
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->field("error").has_value());
  EXPECT_TRUE(tap->of("SharedConnectionRestored").empty());
  EXPECT_TRUE(tap->of("Rpc").empty());
  EXPECT_FALSE(attach_warning());
}

TEST_F(SharedAttachment, TheProbeFindsAListenerOnLoopbackAndNothingWhereNoneListens) {
  auto listener = run_still(platform::TcpListener::bind(std::string("127.0.0.1"), 0));
  ASSERT_TRUE(listener && *listener);
  const std::uint16_t port = (*listener)->local_addr().value().port();
  // The coroutine borrows the listener through a raw pointer, so the test waits for its end before
  // destroying the listener further down.
  auto accepted = rt.spawn([](platform::TcpListener* l) -> asio::awaitable<bool> {
    auto s = co_await l->accept();
    if (!s) co_return false;
    std::array<std::uint8_t, 8> buf{};
    auto n = co_await s->read(buf);
    co_return n && *n == 0;  // the probe closed its connection at once
  }(&**listener));
  const platform::Instant began = now();
  EXPECT_EQ(run_still(detect_shared_tcp_server(port, rt.clock())), std::optional<bool>(true));
  EXPECT_TRUE(settle([&] { return accepted.is_finished(); }));
  EXPECT_TRUE(accepted.join_blocking().value()) << "the listener saw a connection closed at once";

  { auto closed = std::move(*listener); }
  EXPECT_EQ(run_still(detect_shared_tcp_server(port, rt.clock())), std::optional<bool>(false));
  // The start was taken before the first probe, so this covers both: neither the success nor the
  // refusal took virtual time.
  EXPECT_EQ(now(), began) << "a refused connection is known at once";
}

}  // namespace
}  // namespace cvn::control::shared_attachment_test
