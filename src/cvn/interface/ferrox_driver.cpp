// The radio-modem driver's snapshots, their publisher and the process-wide stop registry.
#include "cvn/interface/ferrox_driver.hpp"

#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>

#include "cvn/interface/ferrox_protocol.hpp"

namespace cvn::interface {

namespace {

// Keeps a driver's status as immutable snapshots on a watch channel and records stop senders by
// interface id for the whole process. Each publisher operation copies the current snapshot,
// changes the fields its event touches and publishes the copy if it differs, so readers see whole
// states. Connection events reset the fields projected from the protocol state, and protocol
// effects fill them in again. The stopped operations mark the publisher terminal; one destroyed
// before that reports a driver failure. The registry is guarded by one mutex, and its guards
// remove only entries that are still their own.
std::uint64_t plus_one(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

// Puts the fields that describe one connection back to 0, nothing reported, so that values from an
// earlier modem session do not show after a loss or during a new attempt. transport stays, as it
// belongs to the driver.
void clear_projection(FerroxRuntimeSnapshot& s) {
  s.capability = 0;
  s.detection = 0;
  s.firmware = 0;
  s.settings_check = 0;
  s.radio_state = 0;
  s.ready = 0;
}

// mu guards entries; the functions below hold it for each access to the map.
struct StopRegistry {
  std::mutex mu;
  std::map<std::uint64_t, platform::mpsc::Sender<std::monostate>> entries;
};

// The language runs the initialiser of a local static once, even when several threads make the
// first call together.
StopRegistry& stop_registry() {
  static StopRegistry* registry = new StopRegistry();  // never destroyed: guards may outlive statics
  return *registry;
}

}  // namespace

std::pair<FerroxDriverHandle, platform::mpsc::Receiver<std::monostate>> FerroxDriverHandle::create() {
  auto ch = platform::mpsc::channel<std::monostate>(1);
  // The sending half is destroyed when this function returns, which is why the handle goes on
  // reading the default snapshot.
  auto snapshots = platform::watch::channel(std::make_shared<const FerroxRuntimeSnapshot>());
  return {FerroxDriverHandle(FerroxDriverShutdown::from_stop_sender(std::move(ch->first)), std::move(snapshots.second)),
          std::move(ch->second)};
}

void project_ferrox_protocol_state(FerroxRuntimeSnapshot& p, const FerroxProtocolState& st) {
  // Overwrites the state whatever it was, so a caller that must keep another one, such as
  // ShuttingDown, has to put it back.
  p.state = st.readiness().kind == FerroxReadiness::Kind::Ready ? FerroxDriverState::Ready : FerroxDriverState::Connected;
  p.detection = 0;
  if (auto d = st.detected()) p.detection = *d ? 1 : 2;
  p.firmware = 0;
  if (auto f = st.firmware()) p.firmware = ferrox::firmware_supported(f->first, f->second) ? 1 : 2;
  const FerroxRadioSettings& want = st.configured();
  const auto freq = st.frequency();
  // The smaller value is taken from the larger, so the distance cannot fall below zero: 867999990
  // against 868000000 gives 10, and so does the reverse. An unreported frequency does not count as
  // off.
  const bool freq_off = freq && (*freq > want.frequency ? *freq - want.frequency : want.frequency - *freq) >
                                    ferrox::kFrequencyTolerance;
  const bool differs = freq_off || (st.bandwidth() && *st.bandwidth() != want.bandwidth) ||
                       (st.spreading_factor() && *st.spreading_factor() != want.spreading_factor) ||
                       (st.coding_rate() && *st.coding_rate() != want.coding_rate) ||
                       (st.tx_power() && *st.tx_power() != want.tx_power);
  const bool all = freq && st.bandwidth() && st.spreading_factor() && st.coding_rate() && st.tx_power();
  // A difference wins over missing reports: one wrong value gives 2 even if the others are still
  // unknown. Four matching values with the fifth unreported give 0.
  p.settings_check = differs ? 2 : all ? 1 : 0;
  switch (st.radio_state()) {
    case FerroxRadioState::NotReported: p.radio_state = 0; break;
    case FerroxRadioState::Online: p.radio_state = 1; break;
    case FerroxRadioState::Offline: p.radio_state = 2; break;
  }
  p.ready = 0;
  if (auto r = st.ready()) p.ready = *r ? 1 : 2;
  // reason is written only for a device error. Otherwise the earlier reason survives, and
  // protocol_effect relies on that to find a RadioReset.
  if (st.device_error()) p.reason = FerroxStopReason::DeviceError;
}

FerroxDriverObservation new_ferrox_driver_observation_with_shutdown(std::uint8_t transport,
                                                                   FerroxDriverShutdown shutdown) {
  FerroxRuntimeSnapshot initial;
  initial.transport = transport;
  // Both ends come from one channel, so what the returned publisher sends is what the returned
  // handle reads.
  auto [tx, rx] = platform::watch::channel(std::make_shared<const FerroxRuntimeSnapshot>(initial));
  return FerroxDriverObservation{FerroxSnapshotPublisher(std::move(tx)),
                                 FerroxDriverHandle(std::move(shutdown), std::move(rx))};
}

FerroxSnapshotPublisher::~FerroxSnapshotPublisher() {
  // Moving a publisher marks the source terminal, so the empty shell left behind publishes nothing
  // here.
  if (terminal_) return;
  FerroxRuntimeSnapshot next = current();
  next.state = FerroxDriverState::Stopped;
  next.reason = FerroxStopReason::DriverFailed;
  next.connection_number = 0;
  clear_projection(next);
  publish(next);
}

void FerroxSnapshotPublisher::publish(const FerroxRuntimeSnapshot& next) {
  // An equal snapshot is not sent, so receivers are not woken for an event that changed nothing.
  if (*sender_.borrow() == next) return;
  sender_.send_replace(std::make_shared<const FerroxRuntimeSnapshot>(next));
}

// port_failure is left in place, so the last open failure stays readable during the next attempt.
// The first counter restarts on a connection and the total does not: three attempts, a connection
// and one more attempt give 1 and 4.
void FerroxSnapshotPublisher::reconnect_started() {
  FerroxRuntimeSnapshot next = current();
  next.state = FerroxDriverState::Connecting;
  next.reason.reset();
  next.connection_number = 0;
  next.reconnect_attempts = plus_one(next.reconnect_attempts);
  next.total_reconnect_attempts = plus_one(next.total_reconnect_attempts);
  next.admission_rejection.reset();
  next.configuration_rejection.reset();
  clear_projection(next);
  publish(next);
}

// Only builds the snapshot. Callers must raise connections_ first, or the new connection would
// carry the number of the one before.
FerroxRuntimeSnapshot FerroxSnapshotPublisher::established() const {
  FerroxRuntimeSnapshot next = current();
  next.state = FerroxDriverState::Connected;
  next.reason.reset();
  next.connection_number = connections_;
  next.reconnect_attempts = 0;
  next.admission_rejection.reset();
  next.configuration_rejection.reset();
  next.port_failure.reset();
  clear_projection(next);
  return next;
}

void FerroxSnapshotPublisher::connection_established() {
  connections_ = plus_one(connections_);
  publish(established());
}

// Connection, protocol state and capability go out in one publish, so no reader sees the
// connection without its capability result.
void FerroxSnapshotPublisher::capability_connection_established(const FerroxProtocolState& state,
                                                                std::uint8_t capability) {
  connections_ = plus_one(connections_);
  FerroxRuntimeSnapshot next = established();
  project_ferrox_protocol_state(next, state);
  // Shifted by one because 0 means no check was made: verified, 0, becomes 1 and not locked, 2,
  // becomes 3. It must follow established(), which clears the field.
  next.capability = static_cast<std::uint8_t>(capability + 1);
  publish(next);
}

void FerroxSnapshotPublisher::protocol_effect(const FerroxProtocolState& state, const FerroxApplyResult& effect) {
  if (terminal_) return;
  using K = FerroxApplyResult::Kind;
  if (effect.kind != K::Changed && effect.kind != K::Ready && effect.kind != K::Reset && effect.kind != K::DeviceError) {
    return;
  }
  // The old snapshot is kept beside the new one because the projection overwrites state and may
  // overwrite reason, and the rules below need both.
  const FerroxRuntimeSnapshot cur = current();
  FerroxRuntimeSnapshot next = cur;
  project_ferrox_protocol_state(next, state);
  // A reset outranks a device error. An old RadioReset is cleared only when the radio is Ready
  // again and no device error stands.
  if (effect.kind == K::Reset) {
    next.reason = FerroxStopReason::RadioReset;
  } else if (effect.kind == K::DeviceError || state.device_error()) {
    next.reason = FerroxStopReason::DeviceError;
  } else if (cur.reason == FerroxStopReason::RadioReset && next.state == FerroxDriverState::Ready) {
    next.reason.reset();
  }
  // Frames can still arrive during shutdown. Their reported fields are published, but they may not
  // turn the state back to Connected or replace the reason for stopping.
  if (cur.state == FerroxDriverState::ShuttingDown) {
    next.state = cur.state;
    next.reason = cur.reason;
  }
  publish(next);
}

void FerroxSnapshotPublisher::port_open_failed(FerroxPortFailure failure) {
  FerroxRuntimeSnapshot next = current();
  next.state = FerroxDriverState::Disconnected;
  next.reason = FerroxStopReason::ConnectFailed;
  next.connection_number = 0;
  next.port_failure = failure;
  clear_projection(next);
  publish(next);
}

// Clears port_failure, unlike port_open_failed, so this failure is not shown with the class of an
// earlier one.
void FerroxSnapshotPublisher::connection_attempt_failed() {
  FerroxRuntimeSnapshot next = current();
  next.state = FerroxDriverState::Disconnected;
  next.reason = FerroxStopReason::ConnectFailed;
  next.connection_number = 0;
  next.port_failure.reset();
  clear_projection(next);
  publish(next);
}

void FerroxSnapshotPublisher::connection_lost() {
  FerroxRuntimeSnapshot next = current();
  next.state = FerroxDriverState::Disconnected;
  next.reason = FerroxStopReason::ConnectionLost;
  next.connection_number = 0;
  next.connection_losses = plus_one(next.connection_losses);
  next.port_failure.reset();
  clear_projection(next);
  publish(next);
}

// Keeps the connection number and the projected fields, since the connection has not ended yet;
// the stopped operations clear them.
void FerroxSnapshotPublisher::shutting_down(FerroxStopReason reason) {
  FerroxRuntimeSnapshot next = current();
  next.state = FerroxDriverState::ShuttingDown;
  next.reason = reason;
  publish(next);
}

void FerroxSnapshotPublisher::stopped(FerroxStopReason reason) {
  FerroxRuntimeSnapshot next = current();
  next.state = FerroxDriverState::Stopped;
  next.reason = reason;
  next.connection_number = 0;
  clear_projection(next);
  // From here on protocol_effect and the destructor leave the final snapshot alone.
  terminal_ = true;
  publish(next);
}

void FerroxSnapshotPublisher::stopped_for_admission_rejection(std::uint8_t code) {
  FerroxRuntimeSnapshot next = current();
  next.state = FerroxDriverState::Stopped;
  next.reason = FerroxStopReason::AdmissionRejected;
  next.admission_rejection = code;
  next.connection_number = 0;
  clear_projection(next);
  terminal_ = true;
  publish(next);
}

void FerroxSnapshotPublisher::stopped_for_configuration_rejection(std::uint8_t code) {
  FerroxRuntimeSnapshot next = current();
  next.state = FerroxDriverState::Stopped;
  next.reason = FerroxStopReason::ConfigurationRejected;
  next.configuration_rejection = code;
  next.connection_number = 0;
  clear_projection(next);
  terminal_ = true;
  publish(next);
}

FerroxStopRegistryGuard register_ferrox_stop(std::uint64_t interface_id, platform::mpsc::Sender<std::monostate> stop_tx) {
  StopRegistry& r = stop_registry();
  std::optional<platform::mpsc::Sender<std::monostate>> replaced;  // dropped after the lock
  {
    std::lock_guard lock(r.mu);
    auto [it, inserted] = r.entries.try_emplace(interface_id, stop_tx);
    // try_emplace leaves an existing entry untouched, so the new sender is swapped in here and the
    // old one moved out. Its destruction then does not run with the mutex held.
    if (!inserted) replaced.emplace(std::exchange(it->second, stop_tx));
  }
  return FerroxStopRegistryGuard(interface_id, std::move(stop_tx));
}

FerroxStopRegistryGuard::~FerroxStopRegistryGuard() {
  if (!armed_) return;
  StopRegistry& r = stop_registry();
  std::optional<platform::mpsc::Sender<std::monostate>> removed;
  {
    std::lock_guard lock(r.mu);
    auto it = r.entries.find(id_);
    // The id alone is not enough: if a second driver registered under id 7, the first driver's
    // guard finds the second one's sender there and must leave it.
    if (it != r.entries.end() && it->second.same_channel(stop_tx_)) {
      removed.emplace(std::move(it->second));
      r.entries.erase(it);
    }
  }
}

std::size_t ferrox_stop_registry_len() {
  StopRegistry& r = stop_registry();
  std::lock_guard lock(r.mu);
  return r.entries.size();
}

bool ferrox_stop_registered(std::uint64_t interface_id, const platform::mpsc::Sender<std::monostate>& stop_tx) {
  StopRegistry& r = stop_registry();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(interface_id);
  return it != r.entries.end() && it->second.same_channel(stop_tx);
}

}  // namespace cvn::interface
