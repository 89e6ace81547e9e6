// The radio-modem driver's status snapshots (publisher operations, projection of the protocol
// state) and the process-wide stop registry.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cvn/interface/ferrox_driver.hpp"
#include "cvn/interface/ferrox_protocol.hpp"
#include "cvn/interface/kiss.hpp"

namespace cvn::interface::ferrox_snapshot_test {
namespace {

using State = FerroxDriverState;
using Reason = FerroxStopReason;

// Default radio settings: 868 MHz, 125 kHz, spreading factor 7, coding rate 5, TX power 14. The
// report tables below reach Ready, or a settings check of 0, only because their values agree with
// these.
FerroxRadioSettings configured() { return FerroxRadioSettings::from(FerroxConfig("modem", "/dev/null")); }

// A publisher over a channel that starts at `initial`, and a receiver that has seen it.
struct Watched {
  explicit Watched(FerroxRuntimeSnapshot initial = {}) {
    auto [tx, rx] = platform::watch::channel(std::make_shared<const FerroxRuntimeSnapshot>(initial));
    // Held in an optional so that a test can destroy the publisher early and watch what its
    // destructor publishes, while the receiver lives on and keeps the last snapshot.
    publisher.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }
  // Whether the last operation published, and the snapshot now.
  bool published() { return receiver->has_changed().value_or(false) && (receiver->borrow_and_update(), true); }
  // Peeks without marking the value as seen, so calling it between an operation and published()
  // does not change the answer of published().
  FerroxRuntimeSnapshot now() const { return *receiver->borrow(); }

  std::optional<FerroxSnapshotPublisher> publisher;
  std::optional<FerroxSnapshotReceiver> receiver;
};

// An operation that leaves the snapshot equal must not wake the receivers. Repeating the same open
// failure or the same shutdown therefore publishes once.
TEST(FerroxSnapshots, PublishOnlyOnChangeAndCountReconnects) {
  Watched w;
  FerroxSnapshotPublisher& p = *w.publisher;
  p.port_open_failed(FerroxPortFailure::NotFound);
  EXPECT_TRUE(w.published());
  p.port_open_failed(FerroxPortFailure::NotFound);
  EXPECT_FALSE(w.published());  // nothing differs: the version stays
  EXPECT_EQ(w.now().state, State::Disconnected);
  EXPECT_EQ(w.now().reason, Reason::ConnectFailed);
  EXPECT_EQ(w.now().port_failure, FerroxPortFailure::NotFound);
  EXPECT_EQ(w.now().total_reconnect_attempts, 0u);

  // A failed open does not count as a reconnect; only reconnect_started does. These three rounds
  // bring the current count to 3 and also clear the port failure left by the earlier open.
  for (int i = 0; i < 3; ++i) {
    p.reconnect_started();
    p.connection_attempt_failed();
  }
  EXPECT_EQ(w.now().port_failure, std::nullopt);
  EXPECT_EQ(w.now().reconnect_attempts, 3u);
  p.reconnect_started();
  // Success resets the current run of attempts to 0 but keeps the lifetime total, now 3 + 1 = 4.
  p.connection_established();
  FerroxRuntimeSnapshot s = w.now();
  EXPECT_EQ(s.state, State::Connected);
  EXPECT_EQ(s.reconnect_attempts, 0u);
  EXPECT_EQ(s.total_reconnect_attempts, 4u);
  EXPECT_EQ(s.connection_number, 1u);

  (void)w.published();
  // The published() call just above has consumed the earlier changes, so a change seen from here
  // on comes from the shutdown alone.
  p.shutting_down(Reason::StopRequested);
  EXPECT_TRUE(w.published());
  p.shutting_down(Reason::StopRequested);
  EXPECT_FALSE(w.published());
  // Losing the connection adds to the losses and sets the connection number back to 0, even during
  // shutdown.
  p.connection_lost();
  EXPECT_EQ(w.now().connection_losses, 1u);
  EXPECT_EQ(w.now().connection_number, 0u);
}

TEST(FerroxSnapshots, CountersSaturate) {
  FerroxRuntimeSnapshot full;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // All three counters start at the 64-bit maximum. A plain increment would wrap them to 0, which
  // would look like a driver that never reconnected.
  full.reconnect_attempts = full.total_reconnect_attempts = full.connection_losses = max;
  Watched w(full);
  w.publisher->reconnect_started();
  w.publisher->connection_lost();
  EXPECT_EQ(w.now().reconnect_attempts, max);
  EXPECT_EQ(w.now().total_reconnect_attempts, max);
  EXPECT_EQ(w.now().connection_losses, max);
}

TEST(FerroxSnapshots, TerminalOperationsAndTheDrop) {
  const Bytes reset{0xF8};
  {
    Watched w;
    w.publisher->stopped(Reason::StopRequested);
    EXPECT_TRUE(w.publisher->terminal());
    FerroxProtocolState st(configured());
    // On a live publisher this reset report would show Connected with reason RadioReset, as
    // ProtocolEffects demonstrates. After stopped() it must have no effect, and the final state
    // and reason stay.
    w.publisher->protocol_effect(st, st.apply_frame(0x55, reset));
    (void)w.published();
    w.publisher.reset();  // a terminal publisher's drop publishes nothing
    EXPECT_FALSE(w.published());
    EXPECT_EQ(w.now().state, State::Stopped);
    EXPECT_EQ(w.now().reason, Reason::StopRequested);
  }
  {
    Watched w;
    w.publisher->connection_established();
    // Dropping a publisher that was never told to stop publishes Stopped with DriverFailed, so
    // observers are not left looking at a Connected snapshot of a driver that has gone.
    w.publisher.reset();
    EXPECT_EQ(w.now().state, State::Stopped);
    EXPECT_EQ(w.now().reason, Reason::DriverFailed);
  }
  {
    // The two rejections keep their codes in separate fields and set different reasons, so a
    // reader can tell which field applies.
    Watched w;
    w.publisher->stopped_for_admission_rejection(9);
    EXPECT_EQ(w.now().admission_rejection, std::optional<std::uint8_t>(9));
    EXPECT_EQ(w.now().reason, Reason::AdmissionRejected);
    Watched c;
    c.publisher->stopped_for_configuration_rejection(2);
    EXPECT_EQ(c.now().configuration_rejection, std::optional<std::uint8_t>(2));
    EXPECT_EQ(c.now().reason, Reason::ConfigurationRejected);
  }
}

// Reports fed one by one into a connection's state; what the snapshot shows after each.
TEST(FerroxSnapshots, ProtocolEffects) {
  // Splits the number into big-endian bytes as the modem reports them: 868000000 becomes 33 bc a1
  // 00.
  auto u32 = [](std::uint32_t v) {
    return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                 static_cast<std::uint8_t>(v)};
  };
  // All steps go through one state and one publisher, so order matters. The RadioReset reason
  // outlasts the reset itself: it stays while the reports are gathered again and is cleared only
  // when the state becomes Ready.
  const struct Step {
    const char* what;
    std::uint8_t command;
    Bytes payload;
    bool shut_down_first;
    State state;
    std::optional<Reason> reason;
  } steps[] = {
      {"detected", 0x08, {0x46}, false, State::Connected, std::nullopt},
      {"firmware", 0x50, {0x01, 0x34}, false, State::Connected, std::nullopt},
      {"reset", 0x55, {0xF8}, false, State::Connected, Reason::RadioReset},
      {"detected again", 0x08, {0x46}, false, State::Connected, Reason::RadioReset},
      {"firmware again", 0x50, {0x01, 0x34}, false, State::Connected, Reason::RadioReset},
      {"frequency", 0x01, u32(868'000'000), false, State::Connected, Reason::RadioReset},
      {"bandwidth", 0x02, u32(125'000), false, State::Connected, Reason::RadioReset},
      {"spreading factor", 0x04, {0x07}, false, State::Connected, Reason::RadioReset},
      {"coding rate", 0x05, {0x05}, false, State::Connected, Reason::RadioReset},
      {"radio on", 0x06, {0x01}, false, State::Connected, Reason::RadioReset},
      {"TX power with the radio on: ready clears the reset", 0x03, {0x0E}, false, State::Ready, std::nullopt},
      {"shutting down keeps state and reason", 0x06, {0x00}, true, State::ShuttingDown, Reason::StopRequested},
  };
  Watched w;
  w.publisher->connection_established();
  FerroxProtocolState st(configured());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Once shutdown has begun, the radio-off report, which would otherwise end Ready, can't
    // replace the state or the reason.
    if (step.shut_down_first) w.publisher->shutting_down(Reason::StopRequested);
    w.publisher->protocol_effect(st, st.apply_frame(step.command, step.payload));
    EXPECT_EQ(w.now().state, step.state);
    EXPECT_EQ(w.now().reason, step.reason);
  }
  EXPECT_EQ(w.now().radio_state, 2);  // the projected fields follow even while shutting down
  // A separate protocol state, but the same publisher that is shutting down: even a device error
  // must not overwrite the reason already given.
  FerroxProtocolState broken(configured());
  w.publisher->protocol_effect(broken, broken.apply_frame(0x90, Bytes{0x01}));
  EXPECT_EQ(w.now().reason, Reason::StopRequested);
}

TEST(FerroxSnapshots, ProjectionOfFirmwareAndFrequency) {
  auto u32 = [](std::uint32_t v) {
    return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                 static_cast<std::uint8_t>(v)};
  };
  const struct {
    std::uint8_t command;
    Bytes payload;
    // For firmware, 0 is not reported, 1 is 1.52 or newer and 2 is older. For the settings check,
    // 2 is a frequency more than 100 Hz off; a matching frequency alone stays at 0, since the
    // other settings have not been reported.
    std::uint8_t firmware, settings_check;
  } cases[] = {
      {0x50, {0x01, 0x33}, 2, 0}, {0x50, {0x01, 0x34}, 1, 0}, {0x50, {0x02, 0x00}, 1, 0}, {0x50, {0x00, 0x63}, 2, 0},
      {0x01, u32(868'000'100), 0, 0}, {0x01, u32(867'999'900), 0, 0}, {0x01, u32(868'000'101), 0, 2},
      {0x01, u32(867'999'899), 0, 2},
  };
  for (const auto& c : cases) {
    FerroxProtocolState st(configured());
    (void)st.apply_frame(c.command, c.payload);
    FerroxRuntimeSnapshot p;
    // A value the projection does not produce. Rows without a firmware report expect 0, which
    // proves that the field is written and not merely skipped.
    p.firmware = 9;  // whatever an earlier connection left
    project_ferrox_protocol_state(p, st);
    EXPECT_EQ(p.firmware, c.firmware) << int(c.command);
    EXPECT_EQ(p.settings_check, c.settings_check) << int(c.command);
  }
}

// The other projected fields from their reports, written over what a snapshot held, with the
// fields the projection does not own left alone.
TEST(FerroxSnapshots, ProjectionOfDetectionRadioReadyAndDeviceError) {
  const struct {
    const char* what;
    std::vector<std::pair<std::uint8_t, Bytes>> frames;
    // These three share one scheme: 0 for no report, 1 for the positive answer and 2 for the
    // negative one, so "reported off" stays distinct from "never reported".
    std::uint8_t detection, radio_state, ready;
    std::optional<Reason> reason;
  } cases[] = {
      {"nothing reported", {}, 0, 0, 0, std::nullopt},
      {"detected", {{0x08, {0x46}}}, 1, 0, 0, std::nullopt},
      {"not detected", {{0x08, {0x00}}}, 2, 0, 0, std::nullopt},
      {"radio on", {{0x06, {0x01}}}, 0, 1, 0, std::nullopt},
      {"radio off", {{0x06, {0x00}}}, 0, 2, 0, std::nullopt},
      {"ready", {{0x0F, {0x01}}}, 0, 0, 1, std::nullopt},
      {"not ready", {{0x0F, {0x00}}}, 0, 0, 2, std::nullopt},
      {"device error", {{0x90, {0x01}}}, 0, 0, 0, Reason::DeviceError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FerroxProtocolState st(configured());
    for (const auto& [command, payload] : c.frames) (void)st.apply_frame(command, payload);
    FerroxRuntimeSnapshot p;
    // The 9s must all be overwritten, also where nothing was reported, or values from an earlier
    // connection would linger. The connection number and transport set next belong to the
    // publisher and must survive.
    p.detection = p.radio_state = p.ready = 9;
    p.connection_number = 7;
    p.transport = 1;
    project_ferrox_protocol_state(p, st);
    EXPECT_EQ(p.detection, c.detection);
    EXPECT_EQ(p.radio_state, c.radio_state);
    EXPECT_EQ(p.ready, c.ready);
    EXPECT_EQ(p.reason, c.reason);
    EXPECT_EQ(p.state, FerroxDriverState::Connected);  // readiness needs the whole report set
    EXPECT_EQ(p.connection_number, 7u);
    EXPECT_EQ(p.transport, 1);
  }
}

TEST(FerroxStopRegistry, EntriesOutliveHandlesAndALaterDriverKeepsItsOwn) {
  // The receiver tells how many senders remain: Empty means that at least one is still alive,
  // Closed means that the last one is gone. The test reads the registry's ownership from that
  // difference.
  auto [stop_tx, stop_rx] = platform::mpsc::channel<std::monostate>(1).value();
  // The guard sits in an optional so that the first driver can end while the second is still
  // registered.
  std::optional<FerroxStopRegistryGuard> guard(register_ferrox_stop(4242, stop_tx));
  {
    // Moves the test's own sender into the observation, so after this scope only the registry side
    // can keep the channel open.
    auto observation = new_ferrox_driver_observation_with_shutdown(0, FerroxDriverShutdown::from_stop_sender(std::move(stop_tx)));
  }  // every handle dropped without a stop
  EXPECT_EQ(stop_rx.try_recv().error(), platform::TryRecvError::Empty);  // the guard and the entry keep it open

  auto second = platform::mpsc::channel<std::monostate>(1).value();
  // Same id as the first driver, so this entry takes the place of the earlier one.
  FerroxStopRegistryGuard later = register_ferrox_stop(4242, second.first);
  EXPECT_TRUE(ferrox_stop_registered(4242, second.first));
  // The first guard must remove only an entry that is still its own. Erasing by id alone would
  // drop the second driver's entry, and that driver could no longer be stopped through the
  // registry.
  guard.reset();  // the first driver ends
  EXPECT_TRUE(ferrox_stop_registered(4242, second.first));
  // With the entry replaced and the guard gone, no sender of the first channel is left.
  EXPECT_EQ(stop_rx.try_recv().error(), platform::TryRecvError::Closed);
}

}  // namespace
}  // namespace cvn::interface::ferrox_snapshot_test
